#!/usr/bin/env bash
# Audio rendering speed and memory, on real music: Debian's openttd-openmsx
# songs packed by MIDI2ZUM into one archive.
#
#   bash bench/audio_benchmark.sh [CPU] [SOUNDFONT]
#
# CPU (default 11): the one processor every timed command is pinned to.
# SOUNDFONT (default /usr/share/sounds/sf2/FluidR3_GM.sf2).
# Measures, with public tools only (taskset, hyperfine, /usr/bin/time):
#   - ZUM2MIDI --all --audio -j1 over the whole archive: seconds of music
#     rendered to MP3 per second of processor time (real time per core);
#   - one song: ZUM2MIDI --audio against the pipeline a user would script,
#     ZUM2MIDI + `fluidsynth -F song.wav` + `lame song.wav`, alternating
#     runs on the same core (hyperfine);
#   - peak memory of one song's render with each installed General MIDI
#     SoundFont (/usr/bin/time -v).
set -euo pipefail

CPU=${1:-11}
SOUNDFONT=${2:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/release"
OPENMSX=/usr/share/games/openttd/baseset/openmsx
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zum-audio-bench.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

for tool in /usr/bin/time hyperfine fluidsynth lame taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

echo "== building the release preset"
(cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
ZUM2MIDI="$BUILD/src/driver/ZUM2MIDI"
MIDI2ZUM="$BUILD/src/packer/MIDI2ZUM"

mkdir -p "$SCRATCH/archive" "$SCRATCH/out"
"$MIDI2ZUM" -q -o "$SCRATCH/archive" "$OPENMSX"/*.mid
SONGS=$(ls "$OPENMSX"/*.mid | wc -l)
MUSIC=$("$ZUM2MIDI" --archive "$SCRATCH/archive" --list --format tsv |
  awk -F'\t' 'NR > 1 { s += $11 } END { printf "%.1f", s }')
echo "archive: $SONGS songs, $MUSIC s of music; SoundFont $SOUNDFONT; pinned to CPU $CPU"

echo "== whole archive to MP3, one job"
/usr/bin/time -f "%e %U %S %M" \
  taskset -c "$CPU" "$ZUM2MIDI" --archive "$SCRATCH/archive" --output-dir "$SCRATCH/out" --all \
  -j1 -q --audio --soundfont "$SOUNDFONT" 2>"$SCRATCH/time.txt"
tail -1 "$SCRATCH/time.txt" | awk -v music="$MUSIC" '{
  printf "%s s wall, %s s user, %s s system, %s KB peak\n", $1, $2, $3, $4
  printf "%.1fx real time per core (music seconds / cpu seconds)\n", music / ($2 + $3) }'

# The song of median length.
SONG=$("$ZUM2MIDI" --archive "$SCRATCH/archive" --list --format tsv |
  awk -F'\t' 'NR > 1 { print $11, $1 }' | sort -n | awk '{ a[NR] = $2 } END { print a[int((NR + 1) / 2)] }')
echo "== one song ($SONG) to MP3: ZUM2MIDI --audio against ZUM2MIDI + fluidsynth -F + lame"
mkdir -p "$SCRATCH/one"
cp "$SCRATCH"/archive/* "$SCRATCH/one/"
cd "$SCRATCH/one"
hyperfine -N --warmup 1 --runs 7 \
  -n "ZUM2MIDI --audio" \
  "taskset -c $CPU $ZUM2MIDI --output-dir . --audio --soundfont $SOUNDFONT -q $SONG" \
  -n "fluidsynth -F + lame" \
  "taskset -c $CPU sh -c '$ZUM2MIDI $SONG >/dev/null && fluidsynth -q -n -i -F $SONG.wav $SOUNDFONT $SONG.mid >/dev/null && lame --quiet $SONG.wav $SONG.mp3'"

echo "== peak memory of one song's render, by SoundFont"
for font in /usr/share/sounds/sf2/*.sf2 /usr/share/sounds/sf3/*.sf3; do
  [[ -f $font && ! -L $font ]] || continue
  /usr/bin/time -f "%M" "$ZUM2MIDI" --output-dir . --audio --soundfont "$font" -q "$SONG" \
    2>"$SCRATCH/mem.txt" || true
  echo "$(tail -1 "$SCRATCH/mem.txt") KB peak  $(du -h "$font" | cut -f1)  $font"
done
