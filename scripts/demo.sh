#!/usr/bin/env bash
# The main job: installs what is missing, builds the release preset, builds
# the demo archive from demo/*.song into build/demo, converts one song there
# with the real converter and shows what came out.
#   scripts/demo.sh       converts demo song 2
#   scripts/demo.sh N     converts demo song N (the demo songs are 1, 2 and 300)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
song="${1:-2}"
case "$song" in
  '' | *[!0-9]*)
    echo "usage: scripts/demo.sh [SONG_NUMBER]" >&2
    exit 2
    ;;
esac

converter="$root/build/release/src/driver/ZUM2MIDI"
demo_tool="$root/build/release/tools/zum_demo"
scratch="$root/build/demo"

cd "$root"
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release

echo
echo "== Building the demo archive in build/demo =="
mkdir -p "$scratch"
rm -f "$scratch"/QENMUS*.KBX "$scratch"/*.mid
"$demo_tool" build "$scratch" demo/*.song

echo
echo "== ZUM2MIDI $song =="
cd "$scratch"
status=0
"$converter" "$song" || status=$?
# 3: converted, but a part of the song was damaged; the file is still shown.
if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
  echo >&2
  echo "ZUM2MIDI ended with status $status. The demo songs are:" >&2
  grep -h '^song ' "$root"/demo/*.song >&2
  exit 1
fi

echo
echo "== zum_demo summary $song.mid =="
"$demo_tool" summary "$song.mid"
echo
echo "The file is $scratch/$song.mid"
