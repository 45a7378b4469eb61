#!/usr/bin/env bash
# A page reloaded on a running job of about 250,000 sections (the job simulator, held), beside a
# plain socket.io-client, on a Release build; see bench/live_reload.mjs for what it prints.
#   bench/live_reload.sh                          # builds build-rel when needed
#   BEFORE=DIR REPEATS=5 bench/live_reload.sh     # beside an older build, with the ratio
#   BUILD=DIR bench/live_reload.sh -t 4 -s 1000   # the job simulator's options
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build playwright-core
exec node bench/live_reload.mjs "$@"
