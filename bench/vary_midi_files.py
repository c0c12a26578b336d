#!/usr/bin/python3
"""Writes COUNT distinct Standard MIDI Files made from real music, and a list
of their names, as inputs for timing MIDI2ZUM.

usage: /usr/bin/python3 bench/vary_midi_files.py COUNT OUTDIR [SOURCEDIR]

Each file of SOURCEDIR (default: Debian's openttd-openmsx set) is transposed
by one of twelve steps, -6 to +5 semitones (the drum channel is left alone),
with mido; variant k of those is then written with every tempo event's value
raised by 37 * k microseconds, so that no two files are alike. OUTDIR gets
song00000.mid onward and list.txt (one path a line, for --files-from).
"""
import glob
import io
import os
import re
import sys

import mido

TEMPO = re.compile(rb'\xff\x51\x03(...)', re.S)


def variants(source):
    out = []
    for path in sorted(glob.glob(os.path.join(source, '*.mid'))):
        base = mido.MidiFile(path)
        for step in range(-6, 6):
            song = mido.MidiFile(type=base.type, ticks_per_beat=base.ticks_per_beat)
            for track in base.tracks:
                moved = mido.MidiTrack()
                for msg in track:
                    if msg.type in ('note_on', 'note_off') and msg.channel != 9:
                        msg = msg.copy(note=min(127, max(0, msg.note + step)))
                    moved.append(msg)
                song.tracks.append(moved)
            buffer = io.BytesIO()
            song.save(file=buffer)
            out.append(buffer.getvalue())
    return out


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    count = int(sys.argv[1])
    outdir = sys.argv[2]
    source = sys.argv[3] if len(sys.argv) == 4 else '/usr/share/games/openttd/baseset/openmsx'
    made = variants(source)
    if not made:
        sys.exit(f'no .mid files in {source}')
    os.makedirs(outdir, exist_ok=True)
    names = []
    for i in range(count):
        k = i // len(made)

        def shifted(match):
            tempo = min(0xFFFFFF, int.from_bytes(match.group(1), 'big') + 37 * k)
            return b'\xff\x51\x03' + tempo.to_bytes(3, 'big')

        name = os.path.join(outdir, f'song{i:05d}.mid')
        with open(name, 'wb') as f:
            f.write(TEMPO.sub(shifted, made[i % len(made)]))
        names.append(name)
    with open(os.path.join(outdir, 'list.txt'), 'w') as f:
        f.write('\n'.join(names) + '\n')


if __name__ == '__main__':
    main()
