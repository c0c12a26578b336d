#!/usr/bin/python3
"""Round trip on real music: packs MIDI files with MIDI2ZUM into one archive,
converts every song back with ZUM2MIDI, reads both files with mido and
compares them. Only what MIDI2ZUM's report counts may differ:

  notes        the multiset of (on, off, channel, key, velocity), times in
               archive ticks within one tick of the source's times through its
               tempo map; durations above 255 ticks clamped (and counted)
  controllers  control change, program change, channel pressure and pitch bend
               per channel, in order, within one tick
  lyrics       the lyric bytes, each line ended by a carriage return
  dropped      key pressure and meta events other than tempo and lyrics, as
               counted here and in the report

Also: a malformed file fails with its name and offset and writes nothing,
and --add keeps every song already in the archive byte for byte.

    roundtrip.py MIDI2ZUM ZUM2MIDI WORKDIR FILE.mid...
Prints one line of counts per file; exit status 0 when everything matches.
"""
import collections
import fractions
import os
import re
import shutil
import subprocess
import sys

import mido

ARCHIVE_TICK_US = fractions.Fraction(458752, 27)
META_NAMES = {
    "track_name": "track name", "copyright": "copyright", "text": "text",
    "time_signature": "time signature", "key_signature": "key signature", "marker": "marker",
    "midi_port": "port", "sequencer_specific": "sequencer specific", "cue_marker": "cue point",
    "instrument_name": "instrument name", "smpte_offset": "SMPTE offset",
    "channel_prefix": "channel prefix", "sequence_number": "sequence number",
    "device_name": "device name", "program_name": "program name",
}
failures = []


def fail(name, message):
    failures.append(f"{name}: {message}")


def merged(midi):
    """(absolute tick, message) over all tracks, ties in track order; the
    song's end; the tracks whose text events are karaoke text (every track,
    when some text starts with "@" and there are no lyric events: a header,
    a sung syllable or a label, never a dropped text)."""
    events = []
    end = 0
    karaoke = set()
    for index, track in enumerate(midi.tracks):
        now = 0
        for position, message in enumerate(track):
            now += message.time
            events.append((now, index, position, message))
            if message.type == "text" and message.text.startswith("@"):
                karaoke = set(range(len(midi.tracks)))
        end = max(end, now)
    if any(e[3].type == "lyrics" for e in events):
        karaoke = set()
    events.sort(key=lambda e: (e[0], e[1], e[2]))
    return [(tick, track, message) for tick, track, _, message in events], end, karaoke


def archive_ticks(midi, events):
    """A function from source ticks to archive ticks (exact, round half up)."""
    tempos = [(0, 500000)]
    for tick, message in events:
        if message.type == "set_tempo":
            if tempos[-1][0] == tick:
                tempos[-1] = (tick, message.tempo)
            else:
                tempos.append((tick, message.tempo))
    starts = []
    us = fractions.Fraction(0)
    for i, (tick, tempo) in enumerate(tempos):
        if i > 0:
            us += fractions.Fraction((tick - tempos[i - 1][0]) * tempos[i - 1][1], midi.ticks_per_beat)
        starts.append(us)

    def convert(tick):
        i = max(k for k in range(len(tempos)) if tempos[k][0] <= tick)
        at = starts[i] + fractions.Fraction((tick - tempos[i][0]) * tempos[i][1], midi.ticks_per_beat)
        return int(at / ARCHIVE_TICK_US + fractions.Fraction(1, 2))
    return convert


def notes_of(events, end, convert):
    """FIFO-paired notes (on, off, channel, key, velocity); stray note-offs."""
    sounding = collections.defaultdict(collections.deque)
    notes = []
    stray = 0
    for tick, message in events:
        if message.type == "note_on" and message.velocity > 0:
            sounding[(message.channel, message.note)].append((convert(tick), message.velocity))
        elif message.type in ("note_on", "note_off"):
            queue = sounding[(message.channel, message.note)]
            if not queue:
                stray += 1
                continue
            on, velocity = queue.popleft()
            notes.append((on, convert(tick), message.channel, message.note, velocity))
    unended = 0
    for (channel, key), queue in sounding.items():
        for on, velocity in queue:
            notes.append((on, convert(end), channel, key, velocity))
            unended += 1
    return notes, stray, unended


def controls_of(events, convert):
    out = collections.defaultdict(list)
    for tick, message in events:
        if message.type in ("control_change", "program_change", "aftertouch", "pitchwheel"):
            fields = message.dict()
            fields.pop("time")
            fields.pop("channel")
            out[message.channel].append((convert(tick), tuple(sorted(fields.items()))))
    return out


def match_notes(expected, actual):
    """Unmatched counts after pairing equal tuples, then tuples within one tick."""
    left = collections.Counter(expected)
    right = collections.Counter(actual)
    common = left & right
    left -= common
    right -= common
    rest = list(right.elements())
    unmatched = 0
    for on, off, channel, key, velocity in left.elements():
        for i, (on2, off2, channel2, key2, velocity2) in enumerate(rest):
            if (channel, key, velocity) == (channel2, key2, velocity2) and abs(on - on2) <= 1 \
                    and abs(off - off2) <= 1:
                del rest[i]
                break
        else:
            unmatched += 1
    return unmatched, len(rest)


def parse_reports(text):
    """Song number -> {"file", "changed", "dropped"} from MIDI2ZUM's output."""
    reports = {}
    current = None
    for line in text.splitlines():
        head = re.match(r"Song (\d+): (\S+)", line)
        if head:
            current = {"file": head.group(2), "changed": "", "dropped": {}}
            reports[int(head.group(1))] = current
        elif current and line.startswith("  changed: "):
            current["changed"] = line[len("  changed: "):]
        elif current and line.startswith("  dropped: "):
            for count, kind in re.findall(r"(\d+) ([^,]+)", line[len("  dropped: "):]):
                current["dropped"][kind] = int(count)
    return reports


def changed_count(changed, what):
    found = re.search(r"(\d+) (?:note|notes) " + what, changed)
    return int(found.group(1)) if found else 0


def expected_lyrics(midi, events):
    """Lyric bytes as the archive gives them back, for ASCII and Latin-1 lyrics."""
    text = "".join(m.text for _, m in events if m.type == "lyrics")
    return (text.replace("\r", "").replace("\n", "\r") + "\r").encode("latin-1")


def songs_of(path):
    """Song number -> bytes, read through the archive's index."""
    data = open(os.path.join(path, "QENMUS00.KBX"), "rb").read()
    songs = {}
    for block in range(256):
        sector = int.from_bytes(data[512 + 4 * block:516 + 4 * block], "big")
        if sector == 0:
            continue
        table = sector * 2048
        entries = [int.from_bytes(data[table + 4 * k:table + 4 * k + 4], "big") for k in range(256)]
        for k in range(256):
            start = table + entries[k]
            if k < 255:
                end = table + entries[k + 1]
            else:
                cl = int.from_bytes(data[start:start + 4], "big")
                cl2 = int.from_bytes(data[start + 12 + cl:start + 16 + cl], "big")
                if cl == 0 and cl2 == 0:
                    continue
                end = start + 24 + cl + cl2
            if end > start:
                songs[block * 256 + k + 1] = data[start:end]
    return songs


def make_own_files(directory):
    """Files of our own with Vietnamese lyrics (expected lyric bytes in VNI)."""
    own = []
    # UTF-8 lyric events; a tempo change, a note longer than 255 archive
    # ticks, a gap longer than 255 ticks, key pressure, sysex, bends, and a
    # character without an archive code.
    midi = mido.MidiFile(type=1, ticks_per_beat=480)
    tempo, music = mido.MidiTrack(), mido.MidiTrack()
    midi.tracks += [tempo, music]
    tempo.append(mido.MetaMessage("set_tempo", tempo=400000, time=0))
    tempo.append(mido.MetaMessage("set_tempo", tempo=750000, time=1920))
    words = [("Xin ", 0), ("chào\n", 480), ("Việt ", 960), ("Nam €", 1440), ("người\n", 4800)]
    previous = 0
    for word, tick in words:
        tempo.append(mido.MetaMessage("lyrics", text=word.encode("utf-8").decode("latin-1"),
                                      time=tick - previous))
        previous = tick
    music.append(mido.Message("program_change", program=5, time=0))
    music.append(mido.Message("note_on", note=60, velocity=90, time=0))
    music.append(mido.Message("polytouch", note=60, value=30, time=100))
    music.append(mido.Message("pitchwheel", pitch=-2000, time=100))
    music.append(mido.Message("note_off", note=60, velocity=0, time=280))
    music.append(mido.Message("sysex", data=[0x7E, 0x7F, 0x09, 0x01], time=0))
    music.append(mido.Message("note_on", note=64, velocity=70, time=0))
    music.append(mido.Message("note_off", note=64, velocity=0, time=5000))  # long
    music.append(mido.Message("control_change", control=7, value=100, time=9000))  # gap
    music.append(mido.Message("note_on", note=67, velocity=80, time=10))
    music.append(mido.Message("note_off", note=67, velocity=0, time=240))
    path = os.path.join(directory, "viet-utf8.mid")
    midi.save(path)
    own.append((path, b"Xin ch" + b"a\xf8o\rVi" + b"e\xe4t Nam " + b"ng\xf6\xf4\xf8i\r"))

    # VNI karaoke text events with "@" headers and "/" and "\" marks.
    midi = mido.MidiFile(type=1, ticks_per_beat=96)
    header, words_track, music = mido.MidiTrack(), mido.MidiTrack(), mido.MidiTrack()
    midi.tracks += [header, words_track, music]
    header.append(mido.MetaMessage("text", text="@KMIDI KARAOKE FILE", time=0))
    for text in ["@LVIET", "@TMua xu\xe2n"]:
        words_track.append(mido.MetaMessage("text", text=text, time=0))
    vni = [b"\\Xin ", b"ch" + b"a\xf8o", b"/Vi" + b"e\xe4t ", b"Nam"]
    for i, word in enumerate(vni):
        words_track.append(mido.MetaMessage("text", text=word.decode("latin-1"), time=96))
    for key in (60, 62, 64, 65):
        music.append(mido.Message("note_on", note=key, velocity=100, time=0))
        music.append(mido.Message("note_off", note=key, velocity=0, time=96))
    path = os.path.join(directory, "viet-vni-karaoke.mid")
    midi.save(path)
    own.append((path, b"Xin ch" + b"a\xf8o\rVi" + b"e\xe4t Nam\r"))

    # Latin-1 lyric events.
    midi = mido.MidiFile(type=0, ticks_per_beat=120)
    track = mido.MidiTrack()
    midi.tracks.append(track)
    for i, word in enumerate(["H\xe9 ", "l\xf4\r", "\xe0 \xf3"]):
        track.append(mido.MetaMessage("lyrics", text=word, time=0 if i == 0 else 120))
        track.append(mido.Message("note_on", note=70 + i, velocity=60, time=0))
        track.append(mido.Message("note_off", note=70 + i, velocity=0, time=100))
    path = os.path.join(directory, "latin1.mid")
    midi.save(path)
    own.append((path, b"H" + b"e\xf9 l" + b"o\xe2\r" + b"a\xf8 " + b"o\xf9\r"))
    return own


# Lyrics of our own, as lines of syllables: every tone and most vowels.
OWN_LINES = [["Xin ", "chào ", "các ", "bạn"], ["Mùa ", "xuân ", "đã ", "về ", "trên ", "quê ", "hương"],
             ["Người ", "ơi ", "hãy ", "nhớ ", "những ", "ngày ", "tươi ", "đẹp"],
             ["Gió ", "thổi ", "lá ", "rơi ", "bên ", "dòng ", "sông ", "xưa"]]


def with_own_lyrics(source, directory, name, encoding, layout):
    """A real song (source) with the lines above added: as lyric events in a
    track of their own ("lyrics"), as karaoke text with the "@" headers in
    the syllables' own track ("karaoke-one-track"), or with the headers in a
    track of their own and the syllables beside the notes of the track with
    the most notes ("karaoke-beside-notes"). Returns the path and the lyric
    bytes ZUM2MIDI --lyrics utf8 gives back."""
    midi = mido.MidiFile(source)
    ticks = [sum(m.time for m in track) for track in midi.tracks]
    length = max(ticks) or midi.ticks_per_beat * 16
    syllables = [s for line in OWN_LINES for s in line]
    step = max(1, length // (len(syllables) + 2))

    def encoded(text):
        # The C library's iconv, as ZUM2MIDI uses it (it also decomposes the
        # letters CP1258 spells with a combining tone).
        out = subprocess.run(["iconv", "-f", "UTF-8", "-t", encoding], input=text.encode("utf-8"),
                             capture_output=True, check=True).stdout
        return out.decode("latin-1")

    timed = []  # (absolute tick, text)
    for number, line in enumerate(OWN_LINES):
        for position, syllable in enumerate(line):
            text = syllable
            if layout != "lyrics" and position == 0:
                text = ("\\" if number % 2 == 0 else "/") + text
            elif layout == "lyrics" and position == len(line) - 1:
                text += "\n"
            timed.append((step * (len(timed) + 1), text))

    def track_with(messages, into=None):
        """Absolute-timed meta messages merged into a track (or a new one)."""
        absolute = []
        if into is not None:
            now = 0
            for message in into:
                now += message.time
                absolute.append((now, 1, message))
        absolute += [(tick, 0, message) for tick, message in messages]
        absolute.sort(key=lambda e: (e[0], e[1]))
        track = mido.MidiTrack()
        now = 0
        for tick, _, message in absolute:
            if message.type == "end_of_track":
                continue
            track.append(message.copy(time=tick - now))
            now = tick
        return track

    if layout == "lyrics":
        midi.tracks.append(track_with([(t, mido.MetaMessage("lyrics", text=encoded(x)))
                                       for t, x in timed]))
    else:
        headers = [(0, mido.MetaMessage("text", text="@KMIDI KARAOKE FILE")),
                   (0, mido.MetaMessage("text", text=encoded("@TBài ca của chúng ta")))]
        words = [(t, mido.MetaMessage("text", text=encoded(x))) for t, x in timed]
        if layout == "karaoke-one-track":
            midi.tracks.append(track_with(headers + words))
        else:
            busiest = max(range(len(midi.tracks)),
                          key=lambda i: sum(1 for m in midi.tracks[i] if m.type == "note_on"))
            midi.tracks[0] = track_with(headers, midi.tracks[0]) if busiest != 0 else midi.tracks[0]
            midi.tracks[busiest] = track_with(words + (headers if busiest == 0 else []),
                                              midi.tracks[busiest])
    path = os.path.join(directory, name)
    midi.save(path)
    back = "".join("".join(line) + "\r" for line in OWN_LINES)
    return path, back.encode("utf-8")


def make_lyric_files(directory, sources):
    """Real songs with lyrics of our own in the layouts and encodings that
    ZUM2MIDI writes and other writers use."""
    # Songs without words of their own, so the words back are ours alone.
    sources = [path for path in sources
               if not any(m.type == "lyrics" or (m.type == "text" and m.text.startswith("@"))
                          for m in mido.MidiFile(path))]
    if len(sources) < 5:
        return []
    kinds = [("UTF-8", "lyrics"), ("CP1258", "lyrics"), ("VISCII", "karaoke-one-track"),
             ("UTF-8", "karaoke-beside-notes"), ("CP1258", "karaoke-beside-notes")]
    return [with_own_lyrics(sources[i], directory, f"own-{layout}-{encoding}.mid", encoding, layout)
            for i, (encoding, layout) in enumerate(kinds)]


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True,
                          encoding="latin-1")


def main(midi2zum, zum2midi, work, sources):
    midi2zum, zum2midi, work = map(os.path.abspath, (midi2zum, zum2midi, work))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    own = make_own_files(work)
    lyric_bytes = {os.path.basename(p): b for p, b in own}
    lyric_files = make_lyric_files(work, list(sources))
    utf8_lyrics = {os.path.basename(p): b for p, b in lyric_files}
    files = list(sources) + [p for p, _ in own] + [p for p, _ in lyric_files]
    archive = os.path.join(work, "archive")
    os.makedirs(archive, exist_ok=True)
    packed = run([midi2zum, "--output-dir", archive] + files, work)
    if packed.returncode != 0:
        fail("MIDI2ZUM", f"status {packed.returncode}: {packed.stderr}")
        return
    reports = parse_reports(packed.stdout)
    if "(U+20AC) x1" not in packed.stdout:
        fail("MIDI2ZUM", "the character without an archive code is not reported")
    if len(reports) != len(files):
        fail("MIDI2ZUM", f"{len(reports)} song lines for {len(files)} files")
        return

    for number, path in enumerate(files, start=1):
        name = os.path.basename(path)
        report = reports[number]
        converted = run([zum2midi, str(number)], archive)
        if converted.returncode != 0:
            fail(name, f"ZUM2MIDI status {converted.returncode}")
            continue
        source = mido.MidiFile(path)
        output = mido.MidiFile(os.path.join(archive, f"{number}.mid"))
        with_tracks, end, karaoke = merged(source)
        events = [(tick, m) for tick, _, m in with_tracks]
        convert = archive_ticks(source, events)
        out_with_tracks, out_end, _ = merged(output)
        out_events = [(tick, m) for tick, _, m in out_with_tracks]

        expected, stray, unended = notes_of(events, end, convert)
        clamped = sum(1 for on, off, *_ in expected if off - on > 255)
        expected = [(on, min(off, on + 255), *rest) for on, off, *rest in expected]
        actual, out_stray, _ = notes_of(out_events, out_end, lambda t: t)
        missing, extra = match_notes(expected, actual)
        if missing or extra or out_stray:
            fail(name, f"{missing} notes missing, {extra} extra, {out_stray} stray note-offs")
        if clamped != changed_count(report["changed"], "clamped"):
            fail(name, f"{clamped} notes clamped, the report says: {report['changed']}")
        if unended != changed_count(report["changed"], "without a note-off"):
            fail(name, f"{unended} unended notes, the report says: {report['changed']}")

        want, got = controls_of(events, convert), controls_of(out_events, lambda t: t)
        for channel in set(want) | set(got):
            a, b = want.get(channel, []), got.get(channel, [])
            same = len(a) == len(b) and all(x[1] == y[1] and abs(x[0] - y[0]) <= 1
                                            for x, y in zip(a, b))
            if not same:
                fail(name, f"channel {channel}: {len(a)} controller events, {len(b)} back")

        dropped = collections.Counter()
        for _, track, message in with_tracks:
            if message.type == "polytouch":
                dropped["key pressure"] += 1
            elif message.type == "text" and track in karaoke:
                if message.text.startswith("@"):
                    dropped["karaoke header"] += 1
            elif message.type in META_NAMES:
                dropped[META_NAMES[message.type]] += 1
        if stray:
            dropped["note-off without note-on"] = stray
        reported = dict(report["dropped"])
        if dict(dropped) != reported:
            fail(name, f"dropped {dict(dropped)}, the report says {reported}")

        lyrics = b"".join(m.text.encode("latin-1") for _, m in out_events if m.type == "lyrics")
        want_lyrics = lyric_bytes.get(name)
        if name in utf8_lyrics:
            # Every sung syllable back, read as UTF-8.
            again = run([zum2midi, "--lyrics", "utf8", str(number)], archive)
            back = mido.MidiFile(os.path.join(archive, f"{number}.mid"))
            lyrics = b"".join(m.text.encode("latin-1") for m in back if m.type == "lyrics")
            want_lyrics = utf8_lyrics[name]
            if again.returncode != 0:
                fail(name, f"ZUM2MIDI --lyrics utf8 status {again.returncode}")
        elif want_lyrics is None:
            want_lyrics = expected_lyrics(source, events)
        if lyrics != want_lyrics:
            fail(name, f"lyrics {lyrics!r}, expected {want_lyrics!r}")

        sysex = sum(1 for _, m in events if m.type == "sysex")
        bridges = re.search(r"(\d+) empty system records? bridging", report["changed"])
        unrecognized = converted.stdout.count("Unrecognize code F7")
        if unrecognized != (int(bridges.group(1)) if bridges else 0):
            fail(name, f"{unrecognized} bridges in ZUM2MIDI's output, report: {report['changed']}")
        if converted.stdout.count("Unrecognize code F0") != sysex:
            fail(name, f"{sysex} sysex messages, not all became system records")
        print(f"{name}: {len(expected)} notes ({clamped} clamped, {unended} unended), "
              f"{sum(len(v) for v in want.values())} controller events, "
              f"{len(lyrics)} lyric bytes, {sysex} sysex, "
              f"{bridges.group(1) if bridges else 0} bridges, dropped {dict(sorted(dropped.items()))}")

    # --add keeps the songs byte for byte and takes the first free numbers.
    before = songs_of(archive)
    files_before = len(files)
    added = run([midi2zum, "--add", "--first", "3", "--output-dir", archive, own[0][0]], work)
    after = songs_of(archive)
    if added.returncode != 0 or any(after.get(n) != b for n, b in before.items()):
        fail("--add", f"status {added.returncode}, existing songs changed")
    if sorted(set(after) - set(before)) != [files_before + 1]:
        fail("--add", f"new songs {sorted(set(after) - set(before))}")

    # A malformed file: its name and offset, status 1, nothing changed.
    broken = os.path.join(work, "broken.mid")
    with open(broken, "wb") as out:
        out.write(b"MThd\0\0\0\6\0\1\0\1\0\x60MTrk\0\0\0\6\0\x90\x3c\xc0\0\0")
    stamp = open(os.path.join(archive, "QENMUS00.KBX"), "rb").read()
    result = run([midi2zum, "--add", "--output-dir", archive, own[1][0], broken], work)
    if result.returncode != 1 or "broken.mid" not in result.stderr or "byte 0x16" not in result.stderr:
        fail("malformed", f"status {result.returncode}: {result.stderr}")
    if open(os.path.join(archive, "QENMUS00.KBX"), "rb").read() != stamp or \
            any(f.startswith(".") for f in os.listdir(archive)):
        fail("malformed", "the archive changed or a temporary file stayed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:])
    for line in failures:
        print("FAIL " + line)
    sys.exit(1 if failures else 0)
