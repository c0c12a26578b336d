#!/usr/bin/python3
"""Prints what an independent MIDI reader (mido) sees in a file, one line per
message, for the end-to-end tests to compare:

    format F tracks N ticks T
    track I
    ABSTIME TYPE field=value ...

Lyric text is shown as hexadecimal bytes (the text is VNI, not Latin-1).
"""
import sys

import mido


def describe(message):
    if message.type == "lyrics":
        data = message.text.encode("latin-1")
        return "lyrics " + data.hex()
    fields = message.dict()
    fields.pop("type")
    fields.pop("time")
    return message.type + "".join(f" {key}={fields[key]}" for key in sorted(fields))


def main(path):
    midi = mido.MidiFile(path)
    print(f"format {midi.type} tracks {len(midi.tracks)} ticks {midi.ticks_per_beat}")
    for index, track in enumerate(midi.tracks):
        print(f"track {index}")
        now = 0
        for message in track:
            now += message.time
            print(f"{now} {describe(message)}")


if __name__ == "__main__":
    main(sys.argv[1])
