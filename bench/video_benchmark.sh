#!/usr/bin/env bash
# The karaoke video against the pipeline a user would script with the same
# settings: `fluidsynth -F` renders the song to WAV, then the ffmpeg command
# line draws the same subtitle script with its subtitles filter over a plain
# colour and encodes libx264 (same preset, options and CRF) and AAC (same
# coder and bit rate) into an MP4 with its index first.
#
#   bash bench/video_benchmark.sh [ROUNDS] [CPUS]
#
# ROUNDS (default 5) alternating runs of each side, both pinned to CPUS
# (default 11,12: two cores); medians of the wall time and the peak memory
# (/usr/bin/time). The song: 240 s of Debian's openttd-openmsx
# run_for_your_life.mid with words put on its melody (tests/video/sung_song.py),
# packed by MIDI2ZUM. Prints each round and the medians; the speed as a
# multiple of real time and the ratio of the two sides.
set -euo pipefail

ROUNDS=${1:-5}
CPUS=${2:-11,12}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/release"
SOURCE=/usr/share/games/openttd/baseset/openmsx/run_for_your_life.mid
SOUNDFONT=${ZUM_SOUNDFONT:-/usr/share/sounds/sf2/TimGM6mb.sf2}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

for tool in /usr/bin/time fluidsynth ffmpeg taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/setup.sh)" >&2; exit 1; }
done
(cd "$ROOT" && cmake --preset release >/dev/null &&
  cmake --build --preset release -j"$(nproc)" --target ZUM2MIDI MIDI2ZUM zum_karaoke_script >/dev/null)

cd "$WORK"
/usr/bin/python3 "$ROOT/tests/video/sung_song.py" "$SOURCE" song.mid --seconds 240 --intro 8 \
  --break-at 100 --break-length 14
"$BUILD/src/packer/MIDI2ZUM" -q song.mid
"$BUILD/src/driver/ZUM2MIDI" 1 >/dev/null          # 1.mid, the converted song
"$BUILD/bench/zum_karaoke_script" . 1 >1.ass
cat >ours.sh <<SH
exec taskset -c "$CPUS" "$BUILD/src/driver/ZUM2MIDI" -q --video --soundfont "$SOUNDFONT" --output-dir ours 1
SH
cat >scripted.sh <<SH
set -e
taskset -c "$CPUS" fluidsynth -q -ni -F song.wav -r 44100 "$SOUNDFONT" 1.mid >/dev/null 2>&1
exec taskset -c "$CPUS" ffmpeg -v error -y -f lavfi -i color=c=0x1E1B46:s=1280x720:r=30 \\
  -i song.wav -vf subtitles=1.ass -c:v libx264 -preset ultrafast \\
  -x264-params cabac=1:8x8dct=1:deblock=1 -crf 23 -profile:v high -pix_fmt yuv420p \\
  -c:a aac -aac_coder fast -b:a 160k -ar 44100 -ac 2 -shortest -movflags +faststart scripted.mp4
SH
measure() {  # prints "wall_seconds peak_kb cpu_seconds"
  /usr/bin/time -f "%e %M %U %S" -o time.txt bash "$1"
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' time.txt
}
rm -f results.txt
for round in $(seq "$ROUNDS"); do
  rm -rf ours scripted.mp4 song.wav
  read -r ow om oc < <(measure ours.sh)
  read -r sw sm sc < <(measure scripted.sh)
  echo "round $round: ZUM2MIDI --video ${ow} s (${oc} CPU s, ${om} KB peak);" \
    "scripted pipeline ${sw} s (${sc} CPU s, ${sm} KB peak)"
  echo "$ow $om $sw $sm $oc $sc" >>results.txt
done
LENGTH=$(ffprobe -v error -show_entries format=duration -of csv=p=0 ours/1.mp4)
/usr/bin/python3 - "$LENGTH" <<'PY'
import statistics, sys
length = float(sys.argv[1])
rows = [list(map(float, line.split())) for line in open("results.txt")]
ow, om, sw, sm, oc, sc = (statistics.median(r[i] for r in rows) for i in range(6))
ratios = statistics.median(r[2] / r[0] for r in rows)
print(f"song length {length:.1f} s, 1280x720 at 30 fps")
print(f"ZUM2MIDI --video:  median {ow:.2f} s = {length / ow:.1f}x real time, {oc:.1f} CPU s, peak {om / 1024:.0f} MB")
print(f"scripted pipeline: median {sw:.2f} s = {length / sw:.1f}x real time, {sc:.1f} CPU s, peak {sm / 1024:.0f} MB")
print(f"scripted / ZUM2MIDI (median of the rounds' ratios): {ratios:.2f}")
PY
