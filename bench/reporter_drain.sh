#!/usr/bin/env bash
# The job reporter's end with a subscriber that reads slowly, on a Release build; see
# bench/reporter_drain.py for what it prints.
#   bench/reporter_drain.sh                              # builds build-rel when needed
#   BEFORE=/work/before/build bench/reporter_drain.sh [RATE_KB/S:TASKS:CASES ...]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${BUILD:-}" ]; then
    cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTEVIK_TESTS=OFF >/dev/null
    cmake --build build-rel -j4 --target tevik-jobsim >/dev/null
    export BUILD=build-rel
fi
exec python3 bench/reporter_drain.py "$@"
