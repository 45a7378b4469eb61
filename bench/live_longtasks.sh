#!/usr/bin/env bash
# The live page's long tasks while a fast job streams, on a Release build; see
# bench/live_longtasks.mjs for what it prints.
#   bench/live_longtasks.sh                          # -t 8 -s 1000; builds build-rel when needed
#   BEFORE=DIR THROTTLE=4 bench/live_longtasks.sh -t 8 -s 1000
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build playwright-core
exec node bench/live_longtasks.mjs "$@"
