#!/usr/bin/env bash
# The live page's Files tree on a run directory of 50,000 entries in headless chromium, on a
# Release build (`tevik logs view --liveview` with the tests' steered reporter); see
# bench/live_files_tree.mjs for what it prints.
#   bench/live_files_tree.sh                 # builds build-rel when needed
#   BUILD=DIR REPEATS=11 bench/live_files_tree.sh 100000
#   BEFORE=DIR bench/live_files_tree.sh      # beside an older build, with the ratios
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build playwright-core
exec node bench/live_files_tree.mjs "$@"
