#!/usr/bin/python3
"""The web app in Debian's headless Chromium, against a server on 127.0.0.1
over an archive of real music (make_archive.py):

  - the song list loads with every song;
  - the search finds songs whatever the case and the Vietnamese accents;
  - a song plays: the audio clock advances, and the syllable lit is the one
    the timeline gives for the audio's time, at several times while it plays
    and at seeks while it is paused;
  - songs queued in one browser session appear in another, and its player
    screen plays them in order;
  - the damaged song shows its error on the player screen and in the list.

    browser_test.py --zum2midi EXE --midi2zum EXE --work DIR MIDI... [--screenshot PNG]
Chromium is found on PATH (chromium, chromium-browser) or given by
--chromium / $CHROMIUM; chromedriver likewise (--chromedriver /
$CHROMEDRIVER). Exit status 0 when everything holds, 1 otherwise, 77 when
no Chromium or chromedriver is installed.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)
    return condition


def fold(text):
    """What the app's search compares: no case, no marks, đ as d."""
    text = text.replace("đ", "d").replace("Đ", "d")
    text = "".join(c for c in unicodedata.normalize("NFD", text) if not unicodedata.combining(c))
    return " ".join(text.lower().split())


def start_server(zum2midi, archive):
    process = subprocess.Popen([zum2midi, "--serve", "--archive", archive, "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.time() + 60
    lines = []
    while time.time() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line)
        match = re.search(r"Open http://127\.0\.0\.1:(\d+)/", line)
        if match:
            return process, int(match.group(1))
    process.kill()
    raise SystemExit("the server did not start:\n" + "".join(lines))


def browser(chromium, chromedriver, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--autoplay-policy=no-user-gesture-required",
                 "--user-data-dir=" + profile, "--window-size=1280,800"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(chromedriver), options=options)


def wait_for(driver, condition, seconds=20, what="a condition"):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.1).until(lambda d: condition(d))
    except Exception:
        check(False, "timed out waiting for " + what)
        return None


def listed_numbers(driver):
    return [int(row.get_attribute("data-number"))
            for row in driver.find_elements(By.CSS_SELECTOR, "#songs tbody tr")]


def test_list_and_search(driver, base, songs):
    driver.get(base + "/")
    wait_for(driver, lambda d: len(listed_numbers(d)) == len(songs), what="the song list")
    check(listed_numbers(driver) == [s["number"] for s in songs],
          "the list shows every song in order: %s" % listed_numbers(driver))
    titles = [row.find_element(By.CSS_SELECTOR, ".title").text
              for row in driver.find_elements(By.CSS_SELECTOR, "#songs tbody tr")]
    check(titles[0].startswith(songs[0]["title"]), "the first song's line: %r" % titles[0])
    # Words holding markup are shown as text, in the list and in the details.
    for song in songs:
        if "<" not in song["title"]:
            continue
        row = driver.find_element(By.CSS_SELECTOR, '#songs tr[data-number="%d"]' % song["number"])
        check(row.find_element(By.CSS_SELECTOR, ".title").text == song["title"],
              "markup shown as text: %r" % row.text)
        row.click()
        wait_for(driver, lambda d: d.find_element(By.ID, "details-title").text.endswith(song["title"]),
                 10, "the details of song %d" % song["number"])
        check(driver.execute_script("return document.querySelectorAll('main img, main b').length")
              == 0, "no element made from the words")
    search = driver.find_element(By.ID, "search")
    for query in ["xuan ve", "XUÂN", "d", "dong song", "hoa dao", "uoc mo", "nothing at all"]:
        words = fold(query).split()
        expected = [s["number"] for s in songs
                    if all(w in fold(str(s["number"]) + " " + (s["title"] if not s["damaged"] else ""))
                           for w in words)]
        search.clear()
        search.send_keys(query)
        answered = wait_for(driver, lambda d: d.find_element(
            By.CSS_SELECTOR, "#songs tbody").get_attribute("data-query") == query, 10,
            "the answer to the search %r" % query)
        if answered:
            check(listed_numbers(driver) == expected,
                  "search %r gives %s, not %s" % (query, expected, listed_numbers(driver)))
    check(listed_numbers(driver) == [], "an unmatched search lists nothing")
    check(not driver.find_element(By.ID, "more").is_displayed(), "no 'More songs' when all are shown")
    search.clear()


def test_damaged_song(driver, base, damaged):
    driver.get(base + "/player#%d" % damaged["number"])
    box = wait_for(driver, lambda d: d.find_element(By.ID, "player-error").is_displayed()
                   and d.find_element(By.ID, "player-error"), what="the damaged song's error")
    if box:
        check("Bad lyric compressed length" in box.text, "the player names the fault: %r" % box.text)
    driver.get(base + "/")
    wait_for(driver, lambda d: len(listed_numbers(d)) > 0, what="the list")
    row = driver.find_element(By.CSS_SELECTOR, '#songs tr[data-number="%d"]' % damaged["number"])
    check("failed" in row.text, "the list marks the damaged song: %r" % row.text)
    row.click()
    problem = wait_for(driver, lambda d: d.find_element(By.ID, "details-problem").is_displayed()
                       and d.find_element(By.ID, "details-problem"), what="the song's problem")
    if problem:
        check("Bad lyric compressed length" in problem.text, "details name the fault: %r" % problem.text)


def expected_syllable(timeline, t):
    for l, line in enumerate(timeline["lines"]):
        for s, syllable in enumerate(line["syllables"]):
            if syllable["start"] <= t < syllable["end"]:
                return [l, s]
    return None


# Reads, in an animation frame after the page has drawn, the audio's time
# and the syllable lit in that frame.
READ_LIT = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => {
  const audio = document.getElementById('audio');
  const lit = document.querySelectorAll('.syl.singing');
  done({t: audio.currentTime, paused: audio.paused,
        lit: Array.from(lit).map(n => [Number(n.dataset.line), Number(n.dataset.syllable)]),
        fill: lit.length ? getComputedStyle(lit[0]).getPropertyValue('--fill') : null});
});
"""


def test_playing(driver, base, song, screenshot):
    with urllib.request.urlopen(base + "/api/songs/%d/timeline" % song["number"]) as response:
        timeline = json.load(response)
    driver.get(base + "/player#%d" % song["number"])
    wait_for(driver, lambda d: d.execute_script(
        "return document.body.dataset.state === 'playing' && !document.getElementById('audio').paused"),
        60, "song %d to play" % song["number"])
    first = driver.execute_script("return document.getElementById('audio').currentTime")
    time.sleep(1.5)
    later = driver.execute_script("return document.getElementById('audio').currentTime")
    check(later - first > 0.8, "the audio clock advances: %.2f s then %.2f s" % (first, later))

    # While it plays: jump just before lines and sample as the clock runs.
    driver.execute_script("document.getElementById('audio').currentTime = arguments[0]",
                          max(0.0, timeline["lines"][0]["start"] - 0.3))
    lit_samples = 0
    deadline = time.time() + 15
    while lit_samples < 4 and time.time() < deadline:
        seen = driver.execute_async_script(READ_LIT)
        if seen["paused"]:
            break
        expected = expected_syllable(timeline, seen["t"])
        check(seen["lit"] == ([expected] if expected else []),
              "at %.3f s (playing) the lit syllable is %s, the timeline gives %s"
              % (seen["t"], seen["lit"], expected))
        if expected:
            lit_samples += 1
        time.sleep(0.05)
    check(lit_samples >= 4, "syllables were lit while playing (%d samples)" % lit_samples)

    # Paused, at the middle of syllables across the song.
    driver.execute_script("document.getElementById('audio').pause()")
    syllables = [(l, s, syl) for l, line in enumerate(timeline["lines"])
                 for s, syl in enumerate(line["syllables"])]
    for l, s, syllable in [syllables[i] for i in
                           sorted({0, 3, len(syllables) // 2, len(syllables) - 1})]:
        middle = (syllable["start"] + syllable["end"]) / 2
        driver.execute_script("document.getElementById('audio').currentTime = arguments[0]", middle)
        wait_for(driver, lambda d: abs(d.execute_script(
            "return document.getElementById('audio').currentTime") - middle) < 0.01, 10, "the seek")
        seen = driver.execute_async_script(READ_LIT)
        check(seen["lit"] == [[l, s]], "at %.3f s (paused) the lit syllable is %s, the timeline "
              "gives %s (%r)" % (seen["t"], seen["lit"], [l, s], syllable["text"]))
        line_text = driver.execute_script(
            "return Array.from(document.querySelectorAll('.line')).map(n => n.textContent)")
        check(any(t.strip() == timeline["lines"][l]["text"] for t in line_text),
              "line %d is on screen: %s" % (l, line_text))
        if l + 1 < len(timeline["lines"]):
            check(any(t.strip() == timeline["lines"][l + 1]["text"] for t in line_text),
                  "the next line is shown ahead: %s" % line_text)
    # A countdown before the first line.
    driver.execute_script("document.getElementById('audio').currentTime = arguments[0]",
                          timeline["lines"][0]["start"] - 1.5)
    time.sleep(0.3)
    check(driver.find_element(By.ID, "countdown").text == "2",
          "the countdown shows 2 at 1.5 s before the first line: %r"
          % driver.find_element(By.ID, "countdown").text)
    if screenshot:
        l, s, syllable = syllables[3]
        driver.execute_script("document.getElementById('audio').currentTime = arguments[0]",
                              syllable["start"] + 0.6 * (syllable["end"] - syllable["start"]))
        time.sleep(0.5)
        driver.save_screenshot(screenshot)


def queue_entries(driver):
    return [int(n.get_attribute("data-song"))
            for n in driver.find_elements(By.CSS_SELECTOR, "#queue .entry")]


def test_queue(one, other, base, songs):
    good = [s["number"] for s in songs if not s["damaged"]]
    first, second = good[2], good[1]  # not in song order
    one.get(base + "/")
    wait_for(one, lambda d: len(listed_numbers(d)) > 0, what="the list")
    one.find_element(By.ID, "singer").send_keys("Lan")
    for number in (first, second):
        one.find_element(By.CSS_SELECTOR, '#songs tr[data-number="%d"] button.add' % number).click()
    wait_for(one, lambda d: queue_entries(d) == [first, second], 10,
             "the queue in the first session (%r)" % one.find_element(By.ID, "queue-error").text)

    other.get(base + "/")
    wait_for(other, lambda d: queue_entries(d) == [first, second], 10,
             "the queue to appear in the second session")
    singers = [n.text for n in other.find_elements(By.CSS_SELECTOR, "#queue .singer")]
    check(singers == ["Lan", "Lan"], "the singer's name comes along: %s" % singers)

    other.get(base + "/player")
    wait_for(other, lambda d: d.execute_script("return document.body.dataset.song") == str(first)
             and d.execute_script("return document.body.dataset.state") == "playing",
             60, "the player to play the first queued song")
    wait_for(one, lambda d: queue_entries(d) == [second], 10,
             "the first session to see the queue move on")
    # The song ends: the player goes on to the next one.
    other.execute_script("const a = document.getElementById('audio'); a.currentTime = a.duration - 0.3;")
    wait_for(other, lambda d: d.execute_script("return document.body.dataset.song") == str(second)
             and d.execute_script("return document.body.dataset.state") == "playing",
             60, "the player to go on to the second queued song")
    wait_for(one, lambda d: queue_entries(d) == [], 10, "the queue to empty")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zum2midi", required=True)
    parser.add_argument("--midi2zum", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--chromium", default=os.environ.get("CHROMIUM"))
    parser.add_argument("--chromedriver", default=os.environ.get("CHROMEDRIVER"))
    parser.add_argument("--screenshot")
    parser.add_argument("midi", nargs="+")
    args = parser.parse_args()
    chromium = args.chromium or shutil.which("chromium") or shutil.which("chromium-browser")
    chromedriver = args.chromedriver or shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print("SKIP: no chromium or chromedriver")
        return 77

    archive = os.path.join(args.work, "archive")
    subprocess.run([sys.executable, os.path.join(HERE, "make_archive.py"), args.midi2zum, archive]
                   + args.midi, check=True)
    with open(os.path.join(archive, "songs.json"), encoding="utf-8") as f:
        songs = json.load(f)
    damaged = [s for s in songs if s["damaged"]][0]

    server, port = start_server(args.zum2midi, archive)
    base = "http://127.0.0.1:%d" % port
    drivers = []
    try:
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as one_profile, \
                tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as other_profile:
            drivers.append(browser(chromium, chromedriver, one_profile))
            drivers.append(browser(chromium, chromedriver, other_profile))
            one, other = drivers
            test_list_and_search(one, base, songs)
            test_damaged_song(one, base, damaged)
            test_playing(one, base, songs[0], args.screenshot)
            test_queue(one, other, base, songs)
            logs = [entry for entry in one.get_log("browser") if entry["level"] == "SEVERE"
                    and "404" not in entry["message"] and "422" not in entry["message"]]
            check(not logs, "no errors in the page (a refused script or style shows here): %s" % logs)
    finally:
        for driver in drivers:
            driver.quit()
        server.terminate()
        server.wait(10)
    check(server.returncode == 128 + 15, "SIGTERM stops the server with status 143, not %s"
          % server.returncode)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("web app: all browser checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
