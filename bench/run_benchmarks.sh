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
# ZUM_BENCH_LZW_MB (decoder comparison size, default 32), ZUM_BENCH_TODAY
# (a build to compare with, see below).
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
# Today's figures: with ZUM_BENCH_TODAY (a release build directory of the
# code to compare with: src/driver/ZUM2MIDI and bench/zum_lzw_tool), every
# product row is also measured with that build, in the same rounds.
TODAY=${ZUM_BENCH_TODAY:-}
TODAY_ZUM="$TODAY/src/driver/ZUM2MIDI"
TODAY_TOOLS="$TODAY/bench"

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

# run_once NAME CORES PREP COMMAND: runs PREP (untimed), then the shell
# command COMMAND pinned to CORES with its output thrown away; appends
# "wall-us user system peak-kB" to $SCRATCH/NAME.runs.
run_once() {
  local name=$1 cores=$2 prep=$3 command=$4
  eval "$prep"
  local report="$SCRATCH/$name.time" start end
  start=$(date +%s%N)
  if ! taskset -c "$cores" /usr/bin/time -f '%U %S %M' -o "$report" sh -c "exec $command" \
      >/dev/null 2>"$SCRATCH/$name.err"; then
    echo "  $name failed: $command" >&2
    tail -3 "$SCRATCH/$name.err" >&2
  fi
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 )) $(tail -1 "$report")" >>"$SCRATCH/$name.runs"
}

# field NAME COLUMN: the median of one column of NAME's runs (1 wall in
# seconds, 2 user, 3 system, 4 peak MB, 5 CPU = user + system).
field() {
  local name=$1 column=$2
  [[ -s $SCRATCH/$name.runs ]] || { echo 0; return; }
  awk -v c="$column" '{ if (c == 1) print $1 / 1e6; else if (c == 4) print $4 / 1024;
                         else if (c == 5) print $2 + $3; else print $c }' "$SCRATCH/$name.runs" | median
}

# measure CORES PREP NAME COMMAND [NAME COMMAND]...: ROUNDS rounds, each
# running every command once in the order given. A NAME of today's build
# (ending in -today) is skipped when there is none.
measure() {
  local cores=$1 prep=$2
  shift 2
  local -a names=() commands=()
  while (($# > 0)); do
    if [[ $1 != *-today || -n $TODAY ]]; then names+=("$1"); commands+=("$2"); fi
    shift 2
  done
  for name in "${names[@]}"; do rm -f "$SCRATCH/$name.runs"; done
  for ((round = 0; round < ROUNDS; ++round)); do
    for i in "${!names[@]}"; do run_once "${names[$i]}" "$cores" "$prep" "${commands[$i]}"; done
  done
}

OUT="$SCRATCH/out"
FRESH="rm -rf '$OUT' && mkdir -p '$OUT'"
FLOOR="'$TOOLS/zum_io_floor' '$ARCHIVE' '$OUT' '$ARCHIVE/midi-sizes.txt'"
all() { echo "'$1' --archive '$ARCHIVE' --output-dir '$OUT' --all --quiet --jobs $2"; }
list() { echo "'$1' --archive '$ARCHIVE' --list --format=tsv --jobs $2"; }

echo "== --all -j2 and the I/O floor on cores $CORES"
measure "$CORES" "$FRESH" all2 "$(all "$ZUM" 2)" floor2 "$FLOOR" all2-today "$(all "$TODAY_ZUM" 2)"
written=$(find "$OUT" -name '*.mid' | wc -l)
echo "== --all -j1 and the I/O floor on cores $CORES"
measure "$CORES" "$FRESH" all1 "$(all "$ZUM" 1)" floor1 "$FLOOR" all1-today "$(all "$TODAY_ZUM" 1)"
echo "== --all -j4 and the I/O floor on cores $CORES4"
measure "$CORES4" "$FRESH" all4 "$(all "$ZUM" 4)" floor4 "$FLOOR" all4-today "$(all "$TODAY_ZUM" 4)"
echo "== --list --format=tsv -j2 and --all -j2 on cores $CORES"
measure "$CORES" "$FRESH" list2 "$(list "$ZUM" 2)" all2b "$(all "$ZUM" 2)" \
  list2-today "$(list "$TODAY_ZUM" 2)" all2b-today "$(all "$TODAY_ZUM" 2)"
rm -rf "$OUT"

echo "== decodeLzw against compress -dc ($LZW_MB MB each) on core $CORE1"
SIZE=$((LZW_MB * 1048576))
for kind in random song; do
  "$TOOLS/zum_lzw_tool" data "$kind" "$SIZE" "$SCRATCH/$kind.raw"
  compress -b 12 -c -f <"$SCRATCH/$kind.raw" >"$SCRATCH/$kind.Z"
  "$TOOLS/zum_lzw_tool" encode "$SCRATCH/$kind.raw" "$SCRATCH/$kind.lzw"
  rm -f "$SCRATCH/$kind.raw"
  measure "$CORE1" : "lzw-$kind" "'$TOOLS/zum_lzw_tool' decode '$SCRATCH/$kind.lzw' $SIZE" \
    "compress-$kind" "compress -dc <'$SCRATCH/$kind.Z'" \
    "lzw-$kind-today" "'$TODAY_TOOLS/zum_lzw_tool' decode '$SCRATCH/$kind.lzw' $SIZE"
  # In memory: the decoder's own clock over repeated decodes, against the
  # anchor's whole process.
  for tools in "$TOOLS" ${TODAY:+"$TODAY_TOOLS"}; do
    inmem=()
    for ((round = 0; round < ROUNDS; ++round)); do
      inmem+=("$(taskset -c "$CORE1" "$tools/zum_lzw_tool" speed "$SCRATCH/$kind.lzw" "$SIZE" 5)")
    done
    suffix=$([[ $tools == "$TOOLS" ]] && echo "" || echo _today)
    printf -v "INMEM_$kind$suffix" '%s' "$(printf '%s\n' "${inmem[@]}" | median)"
  done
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
measure "$CORE1" : single "bash '$SCRATCH/single.sh' '$ZUM' 5" true "bash '$SCRATCH/single.sh' /bin/true" \
  single-today "bash '$SCRATCH/single.sh' '$TODAY_ZUM' 5"
# system_calls ZUM: system calls and page faults of one single-song run.
process_counts() {
  local calls=n/a faults
  if command -v strace >/dev/null; then
    calls=$(cd "$SINGLE" && strace -f -c -o "$SCRATCH/strace.txt" "$1" 5 >/dev/null && awk '/total/ {print $4}' "$SCRATCH/strace.txt")
  fi
  faults=$(cd "$SINGLE" && /usr/bin/time -f '%R' -o "$SCRATCH/faults.txt" "$1" 5 >/dev/null && tail -1 "$SCRATCH/faults.txt")
  echo "$calls system calls, $faults page faults"
}
COUNTS=$(process_counts "$ZUM")
[[ -n $TODAY ]] && COUNTS_TODAY=$(process_counts "$TODAY_ZUM")

echo "== a 10 MB song against ten 1 MB songs, per byte, on core $CORE1"
make_archive "$DATA/long-1" 10 --repeat 143
make_archive "$DATA/long-10" 1 --repeat 1430
BYTES_1=$(cat "$DATA/long-1"/QENMUS*.KBX | wc -c)
BYTES_10=$(cat "$DATA/long-10"/QENMUS*.KBX | wc -c)
long() { echo "'$1' --archive '$DATA/long-$2' --output-dir '$OUT' --songs $3 --jobs 1 --quiet"; }
measure "$CORE1" "$FRESH" long10 "$(long "$ZUM" 10 1)" long1 "$(long "$ZUM" 1 1-10)" \
  long10-today "$(long "$TODAY_ZUM" 10 1)" long1-today "$(long "$TODAY_ZUM" 1 1-10)"
rm -rf "$OUT"

# ---- the table ----
w() { field "$1" 1; }
us_per_song() { awk -v t="$1" -v n="$SONGS" 'BEGIN { printf "%.0f", t / n * 1e6 }'; }
mbs() { awk -v t="$1" -v s="$SIZE" 'BEGIN { printf "%.0f", s / t / 1e6 }'; }
secs() { awk -v t="$1" 'BEGIN { printf "%.2f s", t }'; }
mb() { awk -v m="$1" 'BEGIN { printf "%.1f MB", m }'; }
# row FIGURE TODAY NEW ANCHOR TODAY-RATIO NEW-RATIO GOAL
row() {
  if [[ -n $TODAY ]]; then
    echo "| $1 | $2 | $3 | $4 | $5 | $6 | $7 |"
  else
    echo "| $1 | $3 | $4 | $6 | $7 |"
  fi
}
cpu_text() { echo "$(us_per_song "$(field "$1" 5)") µs ($(us_per_song "$(field "$1" 2)") user, $(us_per_song "$(field "$1" 3)") system)"; }
# time_row FIGURE NEW ANCHOR GOAL: a row of wall times; today's build under NEW-today.
time_row() {
  row "$1" "$(secs "$(w "$2-today")")" "$(secs "$(w "$2")")" "$(secs "$(w "$3")")" \
    "$(ratio "$(w "$2-today")" "$(w "$3")")" "$(ratio "$(w "$2")" "$(w "$3")")" "$4"
}

echo
echo "== figures ($ROUNDS rounds each, medians; ratios of the medians)"
echo "archive: $SONGS songs from real music, $((DATA_BYTES / 1000000)) MB of data files, $((MIDI_BYTES / 1000000)) MB of MIDI files; $written files written by --all -j2"
echo
if [[ -n $TODAY ]]; then
  echo "| Figure | Today | New | Anchor | Today's ratio | New ratio | Goal |"
  echo "|---|---|---|---|---|---|---|"
else
  echo "| Figure | Product | Anchor | Ratio | Goal |"
  echo "|---|---|---|---|---|"
fi
time_row "\`--all -j2\` vs the I/O floor (cores $CORES)" all2 floor2 "1.5"
time_row "\`--all -j1\` vs the same floor (cores $CORES)" all1 floor1 "3"
time_row "\`--all -j4\` vs the same floor (cores $CORES4)" all4 floor4 ""
row "CPU per song at -j2" "$(cpu_text all2-today)" "$(cpu_text all2)" "floor $(us_per_song "$(field floor2 5)") µs" "" "" ""
row "peak memory, \`--all -j2\`" "$(mb "$(field all2-today 4)")" "$(mb "$(field all2 4)")" "floor $(mb "$(field floor2 4)")" "" "" "< 32 MB"
row "\`--list --format=tsv -j2\` vs \`--all -j2\`" "$(secs "$(w list2-today)") vs $(secs "$(w all2b-today)")" \
  "$(secs "$(w list2)")" "$(secs "$(w all2b)")" "$(ratio "$(w list2-today)" "$(w all2b-today)")" \
  "$(ratio "$(w list2)" "$(w all2b)")" "0.2"
for kind in random song; do
  c=$(mbs "$(w "compress-$kind")")
  var="INMEM_$kind" var_today="INMEM_${kind}_today"
  p=$(mbs "$(w "lzw-$kind")") m=$(printf '%.0f' "${!var}")
  pt=$(mbs "$(w "lzw-$kind-today")") mt=$(printf '%.0f' "${!var_today:-0}")
  row "decoder, $kind data, as processes / in memory (MB/s)" "$pt / $mt" "$p / $m" "\`compress -dc\` $c" \
    "$(ratio "$pt" "$c") / $(ratio "$mt" "$c")" "$(ratio "$p" "$c") / $(ratio "$m" "$c")" "≥ 1"
  row "decoder peak memory, $kind data" "$(mb "$(field "lzw-$kind-today" 4)")" "$(mb "$(field "lzw-$kind" 4)")" \
    "$(mb "$(field "compress-$kind" 4)")" "" "" ""
done
per_start() { awk -v t="$(w "$1")" -v n="$STARTS" 'BEGIN { printf "%.2f", t / n * 1e3 }'; }
row "one song as a process (ms)" "$(per_start single-today) (${COUNTS_TODAY:-})" "$(per_start single) ($COUNTS)" \
  "\`/bin/true\` $(per_start true)" "$(ratio "$(per_start single-today)" "$(per_start true)")" \
  "$(ratio "$(per_start single)" "$(per_start true)")" "1.5"
per_byte() { awk -v t="$(w "$1")" -v b="$2" 'BEGIN { printf "%.2f", t / b * 1e9 }'; }
row "a $((BYTES_10 / 1000000)) MB song vs ten $((BYTES_1 / 10000000)) MB songs, ns per byte" \
  "$(per_byte long10-today "$BYTES_10") vs $(per_byte long1-today "$BYTES_1")" \
  "$(per_byte long10 "$BYTES_10")" "$(per_byte long1 "$BYTES_1")" \
  "$(awk -v a="$(per_byte long10-today "$BYTES_10")" -v b="$(per_byte long1-today "$BYTES_1")" 'BEGIN { if (b > 0) printf "%+.0f %%", (a / b - 1) * 100 }')" \
  "$(awk -v a="$(per_byte long10 "$BYTES_10")" -v b="$(per_byte long1 "$BYTES_1")" 'BEGIN { printf "%+.0f %%", (a / b - 1) * 100 }')" ""
