#!/usr/bin/python3
"""Songs to sing, made from real music: the first seconds of Standard MIDI
Files, with a syllable of Vietnamese lyrics on each clear note onset of the
busiest melodic channel, written as format-0 files for MIDI2ZUM.

Usage: make_sung_songs.py OUT_DIR SECONDS [--no-lyrics FILE] FILE.mid...

Writes OUT_DIR/NN.mid (in the order given, from 01) and OUT_DIR/expected.json:
for every file, the melody channel (0-based) and each syllable's time in
seconds with the MIDI key of the note it was put on (none for a file given
after --no-lyrics).
"""
import json
import sys

import mido

WORDS = ["Mùa ", "xuân ", "đã ", "về ", "trên ", "phố ", "núi ", "xa ",
         "Em ", "ơi ", "hát ", "nữa ", "đi ", "cho ", "đời ", "vui "]
SYLLABLES_PER_LINE = 6
# Onsets of other notes of the melody channel this close make the note sung
# at a syllable ambiguous; syllables closer than this to each other are left out.
CLEAR = 0.06
MIN_GAP = 0.15
TICKS_PER_BEAT = 480
TEMPO = 500000  # microseconds a quarter note: 960 ticks a second


def excerpt(path, seconds):
    """(seconds, message) pairs of the file's first seconds, tracks merged."""
    events = []
    now = 0.0
    for message in mido.MidiFile(path):
        now += message.time
        if now >= seconds:
            break
        if not message.is_meta and message.type != "sysex":
            events.append((now, message.copy(time=0)))
    # Release what still sounds at the cut.
    sounding = set()
    for _, m in events:
        if m.type == "note_on" and m.velocity > 0:
            sounding.add((m.channel, m.note))
        elif m.type in ("note_off", "note_on"):
            sounding.discard((m.channel, m.note))
    for channel, note in sorted(sounding):
        events.append((seconds, mido.Message("note_off", channel=channel, note=note)))
    return events


def syllables(events):
    """The melody channel and (seconds, key) of each clear onset on it."""
    counts = {}
    for _, m in events:
        if m.type == "note_on" and m.velocity > 0 and m.channel != 9:
            counts[m.channel] = counts.get(m.channel, 0) + 1
    channel = max(sorted(counts), key=lambda c: counts[c])
    onsets = [(t, m.note) for t, m in events
              if m.type == "note_on" and m.velocity > 0 and m.channel == channel]
    chosen = []
    for i, (t, key) in enumerate(onsets):
        neighbours = [u for j, (u, _) in enumerate(onsets) if j != i and abs(u - t) < CLEAR]
        if neighbours or (chosen and t - chosen[-1][0] < MIN_GAP):
            continue
        chosen.append((t, key))
    return channel, chosen


def write(path, events, lyrics):
    track = mido.MidiTrack()
    track.append(mido.MetaMessage("set_tempo", tempo=TEMPO, time=0))
    timed = [(t, 0, m) for t, m in events] + [(t, 1, m) for t, m in lyrics]
    timed.sort(key=lambda item: (item[0], item[1]))
    last = 0
    for t, _, m in timed:
        tick = round(t * TICKS_PER_BEAT * 1e6 / TEMPO)
        track.append(m.copy(time=tick - last))
        last = tick
    song = mido.MidiFile(type=0, ticks_per_beat=TICKS_PER_BEAT, charset="utf-8")
    song.tracks.append(track)
    song.save(path)


def main():
    out_dir, seconds = sys.argv[1], float(sys.argv[2])
    files = []
    lyricless = set()
    arguments = sys.argv[3:]
    i = 0
    while i < len(arguments):
        if arguments[i] == "--no-lyrics":
            lyricless.add(len(files))
            files.append(arguments[i + 1])
            i += 2
        else:
            files.append(arguments[i])
            i += 1
    expected = []
    for n, path in enumerate(files):
        events = excerpt(path, seconds)
        entry = {"source": path, "melodyChannel": None, "syllables": []}
        lyrics = []
        if n not in lyricless:
            channel, chosen = syllables(events)
            entry["melodyChannel"] = channel
            for k, (t, key) in enumerate(chosen):
                text = WORDS[k % len(WORDS)]
                if k % SYLLABLES_PER_LINE == SYLLABLES_PER_LINE - 1 or k == len(chosen) - 1:
                    text = text.rstrip() + "\r"
                lyrics.append((t, mido.MetaMessage("lyrics", text=text)))
                entry["syllables"].append({"seconds": t, "key": key})
        write(f"{out_dir}/{n + 1:02d}.mid", events, lyrics)
        expected.append(entry)
    with open(f"{out_dir}/expected.json", "w", encoding="utf-8") as out:
        json.dump(expected, out, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
