#!/usr/bin/env bash
# The live page's Files tree on a run directory of 50,000 entries in headless chromium, on a
# Release build (`tevik logs view --liveview` with the tests' steered reporter); see
# bench/live_files_tree.mjs for what it prints.
#   bench/live_files_tree.sh                 # builds build-rel when needed
#   BUILD=DIR REPEATS=11 bench/live_files_tree.sh 100000
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-rel}
if [ ! -e "$BUILD" ] || [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTEVIK_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target tevik live_reporter -j4 >/dev/null
fi
[ -d node_modules/playwright-core ] || { echo "node_modules is missing (scripts/setup)" >&2; exit 1; }
TEVIK_BUILD_DIR="$(cd "$BUILD" && pwd)" exec node bench/live_files_tree.mjs "$@"
