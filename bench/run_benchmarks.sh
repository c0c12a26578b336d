#!/usr/bin/env bash
# Whole-archive benchmarks, side by side, each printed as a ratio.
#
#   bash bench/run_benchmarks.sh [SONGS] [SAMPLE]
#
# SONGS (default 65536): songs in the synthetic archive; SAMPLE (default
# 2000): songs converted by the one-process-per-song shell loop. Environment:
# ZUM_BENCH_DATA (where the archive is kept between runs, default
# build/bench-data), ZUM_BENCH_OUT (scratch for timed outputs, default
# /dev/shm when it exists), ZUM_BENCH_LZW_MB (decoder comparison size, 32).
#
# Measures, with public tools only (/usr/bin/time, hyperfine, Google
# Benchmark, ncompress):
#   - ZUM2MIDI --all with 1 and 2 jobs: time, songs/s, MB/s, peak memory;
#   - the I/O floor: reading the data files and writing as many files of the
#     same sizes with no conversion;
#   - a shell loop starting ZUM2MIDI once per song on SAMPLE songs;
#   - decodeLzw against `compress -dc` (Debian ncompress, data compressed
#     with `compress -b 12`), song-like and random data;
#   - in-process conversion of one song (Google Benchmark).
set -euo pipefail

SONGS=${1:-65536}
SAMPLE=${2:-2000}
LZW_MB=${ZUM_BENCH_LZW_MB:-32}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/release"
DATA=${ZUM_BENCH_DATA:-$ROOT/build/bench-data}
if [[ -z ${ZUM_BENCH_OUT:-} ]]; then
  if [[ -d /dev/shm && -w /dev/shm ]]; then ZUM_BENCH_OUT=/dev/shm; else ZUM_BENCH_OUT=$DATA; fi
fi
SCRATCH=$(mktemp -d "$ZUM_BENCH_OUT/zum-bench.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

for tool in /usr/bin/time hyperfine compress; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/setup.sh)" >&2; exit 1; }
done

echo "== building the release preset"
(cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release -j"$(nproc)" >/dev/null)
ZUM="$BUILD/src/driver/ZUM2MIDI"
TOOLS="$BUILD/bench"

# The archive is kept between runs; it depends only on the song count and
# the generator.
ARCHIVE="$DATA/archive-$SONGS"
STAMP="$ARCHIVE/.made-by"
GENERATOR_ID=$(sha1sum "$TOOLS/zum_bench_archive" | cut -c1-12)
if [[ ! -f $STAMP || $(cat "$STAMP") != "$GENERATOR_ID" ]]; then
  echo "== writing a synthetic archive of $SONGS songs to $ARCHIVE"
  rm -rf "$ARCHIVE" && mkdir -p "$ARCHIVE"
  "$TOOLS/zum_bench_archive" "$ARCHIVE" "$SONGS" 1 --sizes "$ARCHIVE/midi-sizes.txt"
  echo "$GENERATOR_ID" >"$STAMP"
fi
DATA_BYTES=$(cat "$ARCHIVE"/QENMUS*.KBX | wc -c)
MIDI_BYTES=$(awk '{s += $1} END {print s}' "$ARCHIVE/midi-sizes.txt")
# Warm the page cache so every row reads the data from memory.
cat "$ARCHIVE"/QENMUS*.KBX >/dev/null

# timed NAME COMMAND...: runs COMMAND under /usr/bin/time -v; sets SECONDS_<NAME>
# and RSS_<NAME> (kB).
timed() {
  local name=$1
  shift
  local report="$SCRATCH/time-$name.txt"
  /usr/bin/time -v -o "$report" "$@" >/dev/null 2>"$SCRATCH/stderr-$name.txt" || {
    echo "  $name failed:" >&2
    tail -5 "$SCRATCH/stderr-$name.txt" >&2
    return 1
  }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$report")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$report")
  printf -v "SECONDS_$name" '%s' "$(awk -v t="$wall" 'BEGIN {
    n = split(t, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; printf "%.3f", s }')"
  printf -v "RSS_$name" '%s' "$rss"
}

fresh() { rm -rf "$SCRATCH/out" && mkdir -p "$SCRATCH/out"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
row() {  # name seconds songs rss
  awk -v n="$1" -v t="$2" -v s="$3" -v r="$4" -v mb="$DATA_BYTES" -v songs="$SONGS" 'BEGIN {
    printf "  %-28s %8.3f s %10.0f songs/s %8.1f MB/s %8.1f MB peak %8.1f us/song\n",
      n, t, s / t, (mb * s / songs) / t / 1e6, r / 1024, t / s * 1e6 }'
}

echo
echo "== archive: $SONGS songs, $((DATA_BYTES / 1000000)) MB of data files, $((MIDI_BYTES / 1000000)) MB of MIDI files"

echo "== I/O floor (read the data files, write $SONGS files of the same sizes)"
fresh
timed floor "$TOOLS/zum_io_floor" "$ARCHIVE" "$SCRATCH/out" "$ARCHIVE/midi-sizes.txt"
row "I/O floor" "$SECONDS_floor" "$SONGS" "$RSS_floor"
fresh

BATCH=0
if "$ZUM" --help >/dev/null 2>&1; then
  BATCH=1
  for jobs in 1 2; do
    echo "== ZUM2MIDI --all --jobs $jobs --quiet"
    fresh
    timed "jobs$jobs" "$ZUM" --archive "$ARCHIVE" --output-dir "$SCRATCH/out" --all --jobs "$jobs" --quiet
    written=$(find "$SCRATCH/out" -name '*.mid' | wc -l)
    var="SECONDS_jobs$jobs" rss="RSS_jobs$jobs"
    row "--all --jobs $jobs" "${!var}" "$SONGS" "${!rss}"
    [[ $written -eq $SONGS ]] || echo "  warning: $written files written, $SONGS expected"
    fresh
  done
else
  echo "== ZUM2MIDI --all: skipped (this ZUM2MIDI has no batch command line: --help fails)"
fi

echo "== shell loop: one ZUM2MIDI process per song, $SAMPLE songs"
LOOP_DIR="$SCRATCH/loop"
mkdir -p "$LOOP_DIR"
for file in "$ARCHIVE"/QENMUS*.KBX; do ln -s "$file" "$LOOP_DIR/"; done
LIMIT=$((SAMPLE < SONGS ? SAMPLE : SONGS))
cat >"$SCRATCH/loop.sh" <<LOOP
cd "$LOOP_DIR"
for ((n = 1; n <= $LIMIT; ++n)); do "$ZUM" \$n >/dev/null; done
LOOP
timed loop bash "$SCRATCH/loop.sh" || true
rm -f "$LOOP_DIR"/*.mid
if [[ -n ${SECONDS_loop:-} ]]; then
  row "shell loop ($LIMIT songs)" "$SECONDS_loop" "$LIMIT" "$RSS_loop"
fi

echo "== decodeLzw against ncompress ($LZW_MB MB each, decoded to memory / written to /dev/null)"
SIZE=$((LZW_MB * 1048576))
for kind in song random; do
  "$TOOLS/zum_lzw_tool" data "$kind" "$SIZE" "$SCRATCH/$kind.raw"
  compress -b 12 -c -f <"$SCRATCH/$kind.raw" >"$SCRATCH/$kind.Z"
  "$TOOLS/zum_lzw_tool" encode "$SCRATCH/$kind.raw" "$SCRATCH/$kind.lzw"
  rm -f "$SCRATCH/$kind.raw"
  hyperfine -N -w 3 -r 10 --export-json "$SCRATCH/$kind.json" \
    -n compress "sh -c 'exec compress -dc < $SCRATCH/$kind.Z > /dev/null'" \
    -n decodeLzw "sh -c 'exec $TOOLS/zum_lzw_tool decode $SCRATCH/$kind.lzw $SIZE > /dev/null'" \
    >/dev/null 2>"$SCRATCH/hyperfine-$kind.txt"
  read -r tc td < <(/usr/bin/python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results']; print(r[0]['mean'], r[1]['mean'])" "$SCRATCH/$kind.json")
  inmem=$("$TOOLS/zum_lzw_tool" speed "$SCRATCH/$kind.lzw" "$SIZE" 10)
  ncompress=$(awk -v s="$SIZE" -v t="$tc" 'BEGIN { printf "%.1f", s / t / 1e6 }')
  process=$(awk -v s="$SIZE" -v t="$td" 'BEGIN { printf "%.1f", s / t / 1e6 }')
  printf "  %-7s compress -dc %7.1f MB/s | decodeLzw process %7.1f MB/s (%sx) | in memory %7.1f MB/s (%sx)\n" \
    "$kind" "$ncompress" "$process" "$(ratio "$process" "$ncompress")" "$inmem" "$(ratio "$inmem" "$ncompress")"
  rm -f "$SCRATCH/$kind".*
done

echo "== in process (Google Benchmark, trace discarded)"
"$TOOLS/zum_benchmarks" --benchmark_filter='BM_ConvertSong|BM_ConvertVariedSongs|BM_Stage|BM_Events|BM_Claimed' \
  --benchmark_format=console 2>/dev/null | grep -E '^BM_' | sed 's/^/  /'

echo
echo "== ratios"
if [[ $BATCH -eq 1 ]]; then
  echo "  --all -j2 / I/O floor (time):          $(ratio "$SECONDS_jobs2" "$SECONDS_floor")  (goal: at most 1.5)"
  echo "  --all -j1 / I/O floor (time):          $(ratio "$SECONDS_jobs1" "$SECONDS_floor")"
  echo "  --all -j1 / --all -j2 (time):          $(ratio "$SECONDS_jobs1" "$SECONDS_jobs2")"
  if [[ -n ${SECONDS_loop:-} ]]; then
    echo "  shell loop / --all -j2 (per song):     $(awk -v l="$SECONDS_loop" -v n="$LIMIT" -v b="$SECONDS_jobs2" -v s="$SONGS" 'BEGIN { printf "%.1f", (l / n) / (b / s) }')  (goal: at least 10)"
  fi
  echo "  --all -j2 peak memory:                 $((RSS_jobs2 / 1024)) MB  (goal: under 100)"
fi
if [[ -n ${SECONDS_loop:-} ]]; then
  echo "  shell loop / I/O floor (per song):     $(awk -v l="$SECONDS_loop" -v n="$LIMIT" -v f="$SECONDS_floor" -v s="$SONGS" 'BEGIN { printf "%.1f", (l / n) / (f / s) }')"
fi
