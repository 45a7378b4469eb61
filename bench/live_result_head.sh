#!/usr/bin/env bash
# The move from the live page to the run's result, on a Release build; see
# bench/live_result_head.mjs for what it prints.
#   bench/live_result_head.sh                          # -t 8 -s 1000; builds build-rel when needed
#   BEFORE=DIR THROTTLE=4 bench/live_result_head.sh    # beside the build in DIR, the page at 4x
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build playwright-core
exec node bench/live_result_head.mjs "$@"
