#!/usr/bin/env bash
# Whole-process benchmarks, each against its anchor, printed as one table.
#
#   bash bench/run_benchmarks.sh [SONGS] [ROUNDS]
#
# SONGS (default 65536): songs in the benchmark archive, made from real music:
# the MIDI files of Debian's openttd-openmsx, packed as MIDI2ZUM packs them
# and varied song by song (transposed, velocities and controllers moved,
# later starts, lyric parts of 1,000 to 2,000 characters), no two songs alike.
# ROUNDS (default 5, at least 5): rounds of every pair.
#
# Every figure is measured the same way: the command and its anchor run one
# after the other in each round (A B A B ...), both pinned by taskset to the
# same cores, each from a fresh output directory made before its timing
# starts; the table gives the median of the rounds for each and the ratio of
# the medians. Wall time comes from the clock around the process, CPU time
# and peak memory from /usr/bin/time.
#
# Environment: ZUM_BENCH_CORES (the two cores of the two-core rows, default
# 11,12), ZUM_BENCH_CORES4 (four cores, default 11-14), ZUM_BENCH_MIDI (the
# MIDI files, default /usr/share/games/openttd/baseset/openmsx),
# ZUM_BENCH_DATA (where archives are kept between runs, default
# build/bench-data), ZUM_BENCH_OUT (scratch for outputs, default /dev/shm),
# ZUM_BENCH_LZW_MB (decoder comparison size, default 32).
set -euo pipefail

SONGS=${1:-65536}
ROUNDS=${2:-5}
((ROUNDS >= 5)) || ROUNDS=5
CORES=${ZUM_BENCH_CORES:-11,12}
CORES4=${ZUM_BENCH_CORES4:-11-14}
CORE1=${CORES%%,*}
MIDI=${ZUM_BENCH_MIDI:-/usr/share/games/openttd/baseset/openmsx}
LZW_MB=${ZUM_BENCH_LZW_MB:-32}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/release"
DATA=${ZUM_BENCH_DATA:-$ROOT/build/bench-data}
if [[ -z ${ZUM_BENCH_OUT:-} ]]; then
  if [[ -d /dev/shm && -w /dev/shm ]]; then ZUM_BENCH_OUT=/dev/shm; else ZUM_BENCH_OUT=$DATA; fi
fi
SCRATCH=$(mktemp -d "$ZUM_BENCH_OUT/zum-bench.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

for tool in /usr/bin/time taskset compress; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/setup.sh)" >&2; exit 1; }
done
[[ -d $MIDI ]] || { echo "missing $MIDI (Debian package openttd-openmsx)" >&2; exit 1; }

echo "== building the release preset"
(cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
ZUM="$BUILD/src/driver/ZUM2MIDI"
TOOLS="$BUILD/bench"

# make_archive DIR COUNT [ARGS...]: the archive is kept between runs; it
# depends only on its arguments and the generator.
make_archive() {
  local dir=$1 count=$2
  shift 2
  local id
  id="$(sha1sum "$TOOLS/zum_bench_archive" | cut -c1-12) $count $* $(ls "$MIDI" | sha1sum | cut -c1-12)"
  if [[ ! -f $dir/.made-by || $(cat "$dir/.made-by") != "$id" ]]; then
    echo "== writing an archive of $count songs to $dir"
    rm -rf "$dir" && mkdir -p "$dir"
    "$TOOLS/zum_bench_archive" "$dir" "$count" 1 --real "$MIDI" --sizes "$dir/midi-sizes.txt" "$@" >/dev/null
    echo "$id" >"$dir/.made-by"
  fi
  cat "$dir"/QENMUS*.KBX >/dev/null  # into the page cache
}

ARCHIVE="$DATA/real-$SONGS"
make_archive "$ARCHIVE" "$SONGS"
DATA_BYTES=$(cat "$ARCHIVE"/QENMUS*.KBX | wc -c)
MIDI_BYTES=$(awk '{s += $1} END {print s}' "$ARCHIVE/midi-sizes.txt")
echo "== archive: $SONGS songs, $((DATA_BYTES / 1000000)) MB of data files, $((MIDI_BYTES / 1000000)) MB of MIDI files"

median() { sort -g | awk '{v[NR] = $1} END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# run_once NAME CORES PREP COMMAND...: runs PREP (untimed), then COMMAND pinned
# to CORES with its output thrown away; appends "wall user system peak-kB" to
# $SCRATCH/NAME.runs.
run_once() {
  local name=$1 cores=$2 prep=$3
  shift 3
  eval "$prep"
  local report="$SCRATCH/$name.time" start end
  start=$(date +%s%N)
  if ! taskset -c "$cores" /usr/bin/time -f '%U %S %M' -o "$report" "$@" >/dev/null 2>"$SCRATCH/$name.err"; then
    echo "  $name failed: $*" >&2
    tail -3 "$SCRATCH/$name.err" >&2
  fi
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 )) $(tail -1 "$report")" >>"$SCRATCH/$name.runs"
}

# field NAME COLUMN: the median of one column of NAME's runs (1 wall in
# seconds, 2 user, 3 system, 4 peak MB, 5 CPU = user + system).
field() {
  local name=$1 column=$2
  awk -v c="$column" '{ if (c == 1) print $1 / 1e6; else if (c == 4) print $4 / 1024;
                         else if (c == 5) print $2 + $3; else print $c }' "$SCRATCH/$name.runs" | median
}

# pair A B CORES PREP_A PREP_B CMD_A -- CMD_B: ROUNDS rounds of A then B.
pair() {
  local a=$1 b=$2 cores=$3 prepA=$4 prepB=$5
  shift 5
  local -a cmdA=() cmdB=()
  while [[ $1 != -- ]]; do cmdA+=("$1"); shift; done
  shift
  cmdB=("$@")
  rm -f "$SCRATCH/$a.runs" "$SCRATCH/$b.runs"
  for ((round = 0; round < ROUNDS; ++round)); do
    run_once "$a" "$cores" "$prepA" "${cmdA[@]}"
    run_once "$b" "$cores" "$prepB" "${cmdB[@]}"
  done
}

OUT="$SCRATCH/out"
FRESH="rm -rf '$OUT' && mkdir -p '$OUT'"
FLOOR=("$TOOLS/zum_io_floor" "$ARCHIVE" "$OUT" "$ARCHIVE/midi-sizes.txt")
all() { echo "$ZUM" --archive "$ARCHIVE" --output-dir "$OUT" --all --quiet --jobs "$1"; }

echo "== --all -j2 and the I/O floor on cores $CORES"
# shellcheck disable=SC2046
pair all2 floor2 "$CORES" "$FRESH" "$FRESH" $(all 2) -- "${FLOOR[@]}"
written=$(find "$OUT" -name '*.mid' | wc -l)
echo "== --all -j1 and the I/O floor on cores $CORES"
# shellcheck disable=SC2046
pair all1 floor1 "$CORES" "$FRESH" "$FRESH" $(all 1) -- "${FLOOR[@]}"
echo "== --all -j4 and the I/O floor on cores $CORES4"
# shellcheck disable=SC2046
pair all4 floor4 "$CORES4" "$FRESH" "$FRESH" $(all 4) -- "${FLOOR[@]}"
echo "== --list --format=tsv -j2 and --all -j2 on cores $CORES"
# shellcheck disable=SC2046
pair list2 all2b "$CORES" "$FRESH" "$FRESH" \
  "$ZUM" --archive "$ARCHIVE" --list --format=tsv --jobs 2 -- $(all 2)
rm -rf "$OUT"

echo "== decodeLzw against compress -dc ($LZW_MB MB each) on core $CORE1"
SIZE=$((LZW_MB * 1048576))
for kind in random song; do
  "$TOOLS/zum_lzw_tool" data "$kind" "$SIZE" "$SCRATCH/$kind.raw"
  compress -b 12 -c -f <"$SCRATCH/$kind.raw" >"$SCRATCH/$kind.Z"
  "$TOOLS/zum_lzw_tool" encode "$SCRATCH/$kind.raw" "$SCRATCH/$kind.lzw"
  rm -f "$SCRATCH/$kind.raw"
  pair "lzw-$kind" "compress-$kind" "$CORE1" : : \
    sh -c "exec '$TOOLS/zum_lzw_tool' decode '$SCRATCH/$kind.lzw' $SIZE >/dev/null" -- \
    sh -c "exec compress -dc <'$SCRATCH/$kind.Z' >/dev/null"
  # In memory: the decoder's own clock over repeated decodes, against the
  # anchor's whole process.
  inmem=()
  for ((round = 0; round < ROUNDS; ++round)); do
    inmem+=("$(taskset -c "$CORE1" "$TOOLS/zum_lzw_tool" speed "$SCRATCH/$kind.lzw" "$SIZE" 5)")
  done
  printf -v "INMEM_$kind" '%s' "$(printf '%s\n' "${inmem[@]}" | median)"
  rm -f "$SCRATCH/$kind".*
done

echo "== one song as a process, against /bin/true, on core $CORE1"
SINGLE="$SCRATCH/single"
mkdir -p "$SINGLE"
for file in "$ARCHIVE"/QENMUS*.KBX; do ln -s "$file" "$SINGLE/"; done
STARTS=200
cat >"$SCRATCH/single.sh" <<LOOP
cd "$SINGLE"
for ((n = 0; n < $STARTS; ++n)); do "\$@" >/dev/null; done
LOOP
pair single true "$CORE1" : : bash "$SCRATCH/single.sh" "$ZUM" 5 -- bash "$SCRATCH/single.sh" /bin/true
SYSCALLS=n/a
if command -v strace >/dev/null; then
  SYSCALLS=$(cd "$SINGLE" && strace -f -c -o "$SCRATCH/strace.txt" "$ZUM" 5 >/dev/null && awk '/total/ {print $3}' "$SCRATCH/strace.txt")
fi
FAULTS=$(cd "$SINGLE" && /usr/bin/time -f '%R' -o "$SCRATCH/faults.txt" "$ZUM" 5 >/dev/null && tail -1 "$SCRATCH/faults.txt")

echo "== a 10 MB song against a 1 MB song, per byte, on core $CORE1"
make_archive "$DATA/long-1" 1 --repeat 100
make_archive "$DATA/long-10" 1 --repeat 1000
BYTES_1=$(cat "$DATA/long-1"/QENMUS*.KBX | wc -c)
BYTES_10=$(cat "$DATA/long-10"/QENMUS*.KBX | wc -c)
pair long10 long1 "$CORE1" "$FRESH" "$FRESH" \
  "$ZUM" --archive "$DATA/long-10" --output-dir "$OUT" --songs 1 --quiet -- \
  "$ZUM" --archive "$DATA/long-1" --output-dir "$OUT" --songs 1 --quiet
rm -rf "$OUT"

# ---- the table ----
w() { field "$1" 1; }
us_per_song() { awk -v t="$1" -v n="$SONGS" 'BEGIN { printf "%.0f", t / n * 1e6 }'; }
mbs() { awk -v t="$1" -v s="$SIZE" 'BEGIN { printf "%.0f", s / t / 1e6 }'; }
s3() { awk -v t="$1" 'BEGIN { printf "%.2f s", t }'; }

echo
echo "== figures ($ROUNDS rounds each, medians; ratios of the medians)"
echo "archive: $SONGS songs from real music, $((DATA_BYTES / 1000000)) MB of data files, $((MIDI_BYTES / 1000000)) MB of MIDI files written; $written files written by --all -j2"
echo
echo "| Figure | Product | Anchor | Ratio | Goal |"
echo "|---|---|---|---|---|"
echo "| \`--all -j2\` vs the I/O floor ($CORES) | $(s3 "$(w all2)") | $(s3 "$(w floor2)") | $(ratio "$(w all2)" "$(w floor2)") | 1.5 |"
echo "| \`--all -j1\` vs the same floor ($CORES) | $(s3 "$(w all1)") | $(s3 "$(w floor1)") | $(ratio "$(w all1)" "$(w floor1)") | 3 |"
echo "| \`--all -j4\` vs the same floor ($CORES4) | $(s3 "$(w all4)") | $(s3 "$(w floor4)") | $(ratio "$(w all4)" "$(w floor4)") | |"
echo "| CPU per song at -j2 | $(us_per_song "$(field all2 5)") µs ($(us_per_song "$(field all2 2)") user, $(us_per_song "$(field all2 3)") system) | floor $(us_per_song "$(field floor2 5)") µs | | |"
echo "| peak memory, \`--all -j2\` | $(field all2 4 | xargs printf '%.1f') MB | | | < 32 MB |"
echo "| \`--list --format=tsv -j2\` vs \`--all -j2\` | $(s3 "$(w list2)") | $(s3 "$(w all2b)") | $(ratio "$(w list2)" "$(w all2b)") | 0.2 |"
for kind in random song; do
  p=$(mbs "$(w "lzw-$kind")") c=$(mbs "$(w "compress-$kind")") var="INMEM_$kind"
  echo "| decoder, $kind data, as processes / in memory | $p / $(printf '%.0f' "${!var}") MB/s | \`compress -dc\` $c MB/s | $(ratio "$p" "$c") / $(ratio "${!var}" "$c") | ≥ 1 |"
  echo "| decoder peak memory, $kind data | $(field "lzw-$kind" 4 | xargs printf '%.1f') MB | $(field "compress-$kind" 4 | xargs printf '%.1f') MB | | |"
done
single=$(awk -v t="$(w single)" -v n="$STARTS" 'BEGIN { printf "%.2f", t / n * 1e3 }')
true_=$(awk -v t="$(w true)" -v n="$STARTS" 'BEGIN { printf "%.2f", t / n * 1e3 }')
echo "| one song as a process | $single ms ($SYSCALLS system calls, $FAULTS page faults) | \`/bin/true\` $true_ ms | $(ratio "$single" "$true_") | 1.5 |"
per10=$(awk -v t="$(w long10)" -v b="$BYTES_10" 'BEGIN { print t / b }')
per1=$(awk -v t="$(w long1)" -v b="$BYTES_1" 'BEGIN { print t / b }')
echo "| a $((BYTES_10 / 1000000)) MB song vs $((BYTES_1 / 1000000)) MB, per byte | $(awk -v a="$per10" 'BEGIN { printf "%.1f ns/B", a * 1e9 }') | $(awk -v a="$per1" 'BEGIN { printf "%.1f ns/B", a * 1e9 }') | $(awk -v a="$per10" -v b="$per1" 'BEGIN { printf "%+.0f %%", (a / b - 1) * 100 }') | |"
