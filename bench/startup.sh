#!/usr/bin/env bash
# How long a built checkout takes to serve: seconds from `scripts/run logs view build/demo.zip
# --no-browser` to the viewer's address printed, beside `build/tevik` alone (the rest is
# scripts/run's own checks: setup's one dpkg query, the configure check, Ninja's build with
# nothing to do), RUNS times each (5), with the machine's load.
#   bench/startup.sh          # builds build/ through scripts/run first when needed
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/run --help >/dev/null
exec node bench/startup.mjs "${RUNS:-5}"
