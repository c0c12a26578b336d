#!/usr/bin/env bash
# Builds the project and runs every test. With --sanitize, the same tests are
# built with clang under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh              g++ debug build, warnings as errors
#   scripts/test.sh --sanitize   clang, ASan + UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

preset=dev
if [ "${1:-}" = "--sanitize" ]; then preset=sanitize; fi
cmake --workflow --preset "$preset"
