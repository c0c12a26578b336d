#!/usr/bin/python3
"""Plays a karaoke video of ZUM2MIDI in headless Chromium: a song made from
real music (sung_song.py), packed by MIDI2ZUM, converted with --video, loaded
into a <video> element of a page; its metadata must load with the file's
duration, playback must advance, and no media error may occur.

  play_in_chromium.py MIDI2ZUM ZUM2MIDI WORKDIR SOURCE.mid

Chromium and chromedriver are found on PATH (chromium, chromedriver), or
where the CHROMIUM and CHROMEDRIVER variables say."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service


def main():
    midi2zum, zum2midi, work, source = [os.path.abspath(a) for a in sys.argv[1:5]]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["/usr/bin/python3", os.path.join(here, "sung_song.py"), source, "song.mid",
                    "--seconds", "8", "--intro", "1"], cwd=work, check=True)
    subprocess.run([midi2zum, "-q", "song.mid"], cwd=work, check=True)
    subprocess.run([zum2midi, "-q", "--video", "--video-size", "320x180", "1"], cwd=work,
                   check=True)
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-show_format", "-of", "json", "1.mp4"], cwd=work,
        check=True, capture_output=True).stdout)
    duration = float(probe["format"]["duration"])
    with open(os.path.join(work, "page.html"), "w") as page:
        page.write('<!doctype html><video id="v" src="1.mp4" muted preload="auto"></video>\n')

    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    driver_path = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver_path:
        print("chromium or chromedriver not found (packages chromium, chromium-driver)")
        return 1
    options = Options()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--autoplay-policy=no-user-gesture-required"):
        options.add_argument(flag)
    profile = tempfile.mkdtemp(prefix="chromium-profile-")
    options.add_argument("--user-data-dir=" + profile)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    browser = webdriver.Chrome(options=options, service=Service(driver_path))
    failures = []
    try:
        browser.get("file://" + os.path.join(os.path.abspath(work), "page.html"))
        support = browser.execute_script(
            'return document.createElement("video").canPlayType('
            '"video/mp4; codecs=\\"avc1.640028, mp4a.40.2\\"")')
        print("canPlayType(H.264 High + AAC):", repr(support))
        state = None
        deadline = time.time() + 20
        while time.time() < deadline:
            state = browser.execute_script(
                'const v = document.getElementById("v");'
                'return {ready: v.readyState, duration: v.duration,'
                ' error: v.error && (v.error.code + " " + v.error.message)};')
            if state["ready"] >= 1 or state["error"]:
                break
            time.sleep(0.1)
        print("metadata:", state)
        if state["error"]:
            failures.append("media error " + state["error"])
        elif state["ready"] < 1:
            failures.append("metadata did not load")
        elif abs(state["duration"] - duration) > 0.05:
            failures.append("duration %.3f s, the file's is %.3f s" % (state["duration"], duration))
        if not failures:
            browser.execute_script('document.getElementById("v").play();')
            deadline = time.time() + 20
            while time.time() < deadline:
                state = browser.execute_script(
                    'const v = document.getElementById("v");'
                    'return {time: v.currentTime, paused: v.paused,'
                    ' error: v.error && (v.error.code + " " + v.error.message)};')
                if state["time"] > 1.0 or state["error"]:
                    break
                time.sleep(0.1)
            print("playing:", state)
            if state["error"]:
                failures.append("media error " + state["error"])
            elif state["time"] <= 1.0:
                failures.append("playback did not advance past 1 s")
    finally:
        browser.quit()
        shutil.rmtree(profile, ignore_errors=True)
    for failure in failures:
        print("FAILED:", failure)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
