#!/usr/bin/env bash
# A stop signal (SIGINT, SIGTERM) at each step of `tevik logs view`'s start, RUNS times (3):
# how long after it the viewer ended, how (its status, or the signal), the extraction folders
# it left, whether the browser was started and the CI callback posted. The parts:
#   instant        at the command's first instant
#   walk           while it walks an archive location of 60,000 folders
#   lookup         while a resolver that never answers holds the look-up of the host to listen
#                  on (a network namespace of its own: needs root and iproute2)
#   callback       0.3 s after "Post data back to quillan", a CI service that answers after 10 s
#   callbacknever  the same, a service that never answers
#   bench/start_stop.sh [PART...]     # BEFORE=DIR: beside an older build (its tevik, live_reporter, demo.zip)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/live_build.sh
live_build socket.io-client
cmake --build "$BUILD" --target example_archives -j3 >/dev/null
before=()
if [ -n "${BEFORE:-}" ]; then before=("$(cd "$BEFORE" && pwd)"); fi
exec node bench/start_stop.mjs "$TEVIK_BUILD_DIR" "${before[@]}" "$@"
