#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# any of them is missing. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  googletest libgtest-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libcpp-httplib-dev
  python3 python3-mido midicsv
  hyperfine ncompress timidity recode openttd-openmsx
  chromium chromium-driver python3-selenium wrk
  pkg-config libfluidsynth-dev libsndfile1-dev libmp3lame-dev timgm6mb-soundfont fonts-dejavu-core
  fluidsynth lame
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libass-dev libfontconfig-dev ffmpeg
  chromium chromium-driver python3-selenium
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
