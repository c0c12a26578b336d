#!/usr/bin/python3
"""Makes a song to sing from real music: a Standard MIDI File (such as one of
Debian's openttd-openmsx files) cut to a length, with Vietnamese words put on
the onsets of its melody (the channel with the most notes, drums aside), a
line of five syllables at a time, an instrumental intro before the first line
and a break without singing in the middle.

  sung_song.py SOURCE.mid OUT.mid [--seconds S] [--intro S] [--break-at S]
               [--break-length S] [--variant N] [--no-words]

--variant N shifts the words and transposes the music by N semitones (mod 5),
so one source gives several distinct songs."""

import argparse

import mido

WORDS = ("Đêm trăng bến cũ mưa xuân phố núi hạt mưa đầu hạ ửng hồng đôi má em thẹn "
         "thùng cười đỗ quyên rực rỡ khắp đồi xuân về phố núi mờ sương tiếng "
         "chuông ngân vọng").split()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--intro", type=float, default=5.0)
    parser.add_argument("--break-at", type=float, default=None)
    parser.add_argument("--break-length", type=float, default=9.0)
    parser.add_argument("--variant", type=int, default=0)
    parser.add_argument("--no-words", action="store_true", help="the music alone")
    args = parser.parse_args()

    source = mido.MidiFile(args.source)
    # Every message at its time in seconds, through the file's tempo map.
    timed = []
    now = 0.0
    for message in source:
        now += message.time
        if now > args.seconds:
            break
        if not message.is_meta or message.type == "set_tempo":
            timed.append((now, message))

    counts = {}
    for _, m in timed:
        if m.type == "note_on" and m.velocity > 0 and m.channel != 9:
            counts[m.channel] = counts.get(m.channel, 0) + 1
    melody = max(counts, key=counts.get)

    # Syllables on the melody's onsets, at least 0.25 s apart.
    onsets = []
    for t, m in timed:
        if m.type == "note_on" and m.velocity > 0 and m.channel == melody:
            if t < args.intro or (onsets and t - onsets[-1] < 0.25):
                continue
            if args.break_at is not None and args.break_at <= t < args.break_at + args.break_length:
                continue
            if t > args.seconds - 1.0:
                continue
            onsets.append(t)
    lyrics = []
    if args.no_words:
        onsets = []
    for i, t in enumerate(onsets):
        end_of_line = i % 5 == 4 or i + 1 == len(onsets) or (
            args.break_at is not None and onsets[i + 1] >= args.break_at > t)
        word = WORDS[(i + 7 * args.variant) % len(WORDS)]
        lyrics.append((t, word + ("\n" if end_of_line else " ")))

    # One track, 480 ticks a beat at the source's first tempo; times kept in
    # seconds by writing every tempo change as it was.
    out = mido.MidiFile(type=0, ticks_per_beat=480)
    track = mido.MidiTrack()
    out.tracks.append(track)
    events = [(t, 0, m) for t, m in timed]
    events += [(t, 1, mido.MetaMessage("lyrics", text=w.encode("utf-8").decode("latin-1")))
               for t, w in lyrics]
    events.sort(key=lambda e: (e[0], e[1]))
    tempo = 500000
    last = 0.0
    ticks_done = 0.0
    shift = args.variant % 5
    sounding = set()
    for t, _, m in events:
        ticks = (t - last) * 1e6 / tempo * 480 + ticks_done
        delta = int(round(ticks))
        ticks_done = ticks - delta
        last = t
        if m.type == "set_tempo":
            tempo = m.tempo
        if not m.is_meta and m.type in ("note_on", "note_off") and m.channel != 9:
            m = m.copy(note=min(127, m.note + shift))
        if not m.is_meta and m.type in ("note_on", "note_off"):
            key = (m.channel, m.note)
            if m.type == "note_on" and m.velocity > 0:
                sounding.add(key)
            else:
                sounding.discard(key)
        track.append(m.copy(time=delta))
    # Notes still sounding at the cut end there.
    for i, (channel, note) in enumerate(sorted(sounding)):
        track.append(mido.Message("note_off", channel=channel, note=note, velocity=0,
                                  time=240 if i == 0 else 0))
    out.save(args.out)


if __name__ == "__main__":
    main()
