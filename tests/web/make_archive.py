#!/usr/bin/python3
"""Builds an archive of real music for the web app's tests: MIDI files of
Debian's openttd-openmsx, each given Vietnamese words (one syllable on each
of the melody's note onsets, lines of six or seven syllables), packed with
MIDI2ZUM. One more song is packed and then damaged (its lyric section's
length made negative), so it is listed but cannot be converted.

    make_archive.py MIDI2ZUM OUTDIR MIDI...
Writes OUTDIR/QENMUS00.KBX ... and OUTDIR/songs.json: for each song its
number, first line and whether it is the damaged one.
"""
import json
import os
import struct
import subprocess
import sys

import mido

LINES = [
    "Xuân về trên phố nhỏ xinh",
    # Markup in the words must reach the page as text.
    "<b>Hát</b> <img src=x onerror=alert(1)> & vui",
    "Đêm trăng bến cũ đợi chờ",
    "Mùa xuân đến rồi em ơi",
    "Dòng sông quê hương hiền hòa",
    "Hoa đào nở thắm sân nhà",
    "Người đi muôn dặm xa xôi",
    "Ước mơ bay giữa trời xanh",
    "Chiều nghiêng nắng đổ bên thềm",
]
SECOND_LINES = [
    "Gió đưa câu hát ngọt ngào",
    "Lòng ta vui mãi không thôi",
    "Bước chân ai nhẹ qua cầu",
]


def melody_onsets(midi):
    """Onset times (absolute ticks) of the channel with the most notes, drums
    left out, at least a sixth of a beat apart."""
    per_channel = {}
    for track in midi.tracks:
        now = 0
        for message in track:
            now += message.time
            if message.type == "note_on" and message.velocity > 0 and message.channel != 9:
                per_channel.setdefault(message.channel, set()).add(now)
    if not per_channel:
        return []
    channel = max(per_channel, key=lambda c: len(per_channel[c]))
    onsets = []
    for tick in sorted(per_channel[channel]):
        if not onsets or tick - onsets[-1] >= midi.ticks_per_beat // 6:
            onsets.append(tick)
    return onsets


def seconds_to_tick(midi, seconds):
    """The first tick at or after the given time, by the file's tempo map."""
    tempos = []
    for track in midi.tracks:
        now = 0
        for message in track:
            now += message.time
            if message.type == "set_tempo":
                tempos.append((now, message.tempo))
    tempos.sort()
    tick, tempo, elapsed = 0, 500000, 0.0
    for at, value in tempos:
        step = (at - tick) * tempo / midi.ticks_per_beat / 1e6
        if elapsed + step >= seconds:
            break
        elapsed += step
        tick, tempo = at, value
    return tick + int((seconds - elapsed) * 1e6 * midi.ticks_per_beat / tempo)


def add_words(path, first_line, out_path):
    """Writes the file with words added; 0 words when it has words of its own."""
    midi = mido.MidiFile(path)
    if any(m.type == "lyrics" for track in midi.tracks for m in track):
        return 0
    onsets = melody_onsets(midi)
    start = seconds_to_tick(midi, 4.0)  # room for the countdown
    onsets = [t for t in onsets if t >= start]
    lines = [first_line] + SECOND_LINES + [first_line]
    events = []
    at = 0
    for number, line in enumerate(lines):
        words = line.split(" ")
        if at + len(words) > len(onsets):
            break
        for i, word in enumerate(words):
            text = word + ("\r" if i == len(words) - 1 else " ")
            events.append((onsets[at], text))
            at += 1
        at += 3  # a rest between lines
    track = mido.MidiTrack()
    now = 0
    for tick, text in events:
        track.append(mido.MetaMessage("lyrics", text=text, time=tick - now))
        now = tick
    if midi.type == 0:
        midi.type = 1
    midi.tracks.append(track)
    # mido writes meta text as Latin-1 by default; the words are UTF-8 bytes.
    for message in track:
        message.text = message.text.encode("utf-8").decode("latin-1")
    midi.save(out_path)
    return len(events)


def damage(outdir, number):
    """Makes song number's lyric compressed length negative."""
    block, entry = (number - 1) // 256, (number - 1) % 256
    with open(os.path.join(outdir, "QENMUS00.KBX"), "r+b") as f:
        f.seek(512 + 4 * block)
        table = struct.unpack(">I", f.read(4))[0] * 2048
        f.seek(table + 4 * entry)
        song = struct.unpack(">I", f.read(4))[0]
        f.seek(table + song)
        f.write(struct.pack(">I", 0x80000000))


def main():
    midi2zum, outdir, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(outdir, exist_ok=True)
    work = os.path.join(outdir, "midi")
    os.makedirs(work, exist_ok=True)
    songs = []
    files = []
    for source in sources:
        if len(files) == len(LINES) + 1:
            break
        line = LINES[len(files) % len(LINES)]
        out = os.path.join(work, "%02d.mid" % (len(files) + 1))
        if add_words(source, line, out) == 0:
            continue
        files.append(out)
        songs.append({"number": len(files), "title": line, "source": os.path.basename(source),
                      "damaged": False})
    for name in os.listdir(outdir):
        if name.upper().startswith("QENMUS"):
            os.remove(os.path.join(outdir, name))
    subprocess.run([midi2zum, "-q", "-o", outdir] + files, check=True)
    songs[-1]["damaged"] = True
    damage(outdir, songs[-1]["number"])
    with open(os.path.join(outdir, "songs.json"), "w", encoding="utf-8") as f:
        json.dump(songs, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
