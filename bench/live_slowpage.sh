#!/usr/bin/env bash
# A live page on a slow machine opened at once on a fast job, on a Release build; see
# bench/live_slowpage.mjs for what it prints.
#   bench/live_slowpage.sh                        # -t 8 -s 1000; builds build-rel when needed
#   BUILD=DIR THROTTLE=6 bench/live_slowpage.sh -t 34 -s 100
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build playwright-core
cmake --build "$BUILD" --target tevik-jobsim -j4 >/dev/null
exec node bench/live_slowpage.mjs "$@"
