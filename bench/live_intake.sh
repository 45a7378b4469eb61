#!/usr/bin/env bash
# The events a second the live viewer takes from a reporter that publishes as fast as it can,
# and its CPU time an event, with 0, 1 and 10 pages following the task log, on a Release build
# beside an older one; see bench/live_intake.mjs for what it prints.
#   BEFORE=DIR bench/live_intake.sh                  # -t 8 -s 1000; builds build-rel when needed
#   BEFORE=DIR BUSY=8 JOB_TOO=1 bench/live_intake.sh -t 4 -s 1000   # every core busy too
#   BUILD=DIR PAGES=1 REPEATS=5 bench/live_intake.sh
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build socket.io-client
cmake --build "$BUILD" --target tevik-jobsim -j4 >/dev/null
exec node bench/live_intake.mjs "$@"
