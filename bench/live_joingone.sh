#!/usr/bin/env bash
# A page opened on a run whose job's reporter died: how long its head said "Live", and when it
# said that the reporter is gone (see bench/live_joingone.mjs).
#   bench/live_joingone.sh [STEPS]          # builds build-rel (Release) when needed
#   BEFORE=DIR RUNS=3 bench/live_joingone.sh  # beside an older build's viewer
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/live_build.sh
live_build playwright-core
exec node bench/live_joingone.mjs "$@"
