#!/usr/bin/env bash
# A followed file written fast, on the live page in headless chromium beside a plain
# socket.io-client script, on a Release build (`tevik logs view --liveview` with the tests'
# steered reporter, tests/live/reporter.cpp); see bench/live_follow.mjs for what it prints.
#   bench/live_follow.sh                  # 2,000 and 20,000 lines/s; builds build-rel when needed
#   BUILD=DIR bench/live_follow.sh 5000   # the tevik and live_reporter of DIR, at 5,000 lines/s
#   REPEATS=5 WRITE_SECONDS=20 bench/live_follow.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-rel}
if [ ! -e "$BUILD" ] || [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTEVIK_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target tevik live_reporter -j4 >/dev/null
fi
[ -d node_modules/playwright-core ] || { echo "node_modules is missing (scripts/setup)" >&2; exit 1; }
TEVIK_BUILD_DIR="$(cd "$BUILD" && pwd)" exec node bench/live_follow.mjs "$@"
