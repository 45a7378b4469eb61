#!/usr/bin/env bash
# A followed file written fast, on the live page in headless chromium beside a plain
# socket.io-client script, on a Release build (`tevik logs view --liveview` with the tests'
# steered reporter, tests/live/reporter.cpp); see bench/live_follow.mjs for what it prints.
#   bench/live_follow.sh                  # 2,000 and 20,000 lines/s; builds build-rel when needed
#   BUILD=DIR bench/live_follow.sh 5000   # the tevik and live_reporter of DIR, at 5,000 lines/s
#   REPEATS=5 WRITE_SECONDS=20 bench/live_follow.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build playwright-core
exec node bench/live_follow.mjs "$@"
