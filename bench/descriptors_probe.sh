#!/usr/bin/env bash
# The viewer's descriptors and connections at its bounds, on a Release build, beside an older
# build's `tevik` with BEFORE=DIR. Prints:
#   1. pages: the live viewer's open descriptors after each of 10 rounds of 20 pages on links
#      of 1 MB/s that ask for the files of a run directory of 100,000 entries (a listing of
#      15.8 MB) and close 5 s later, while their listing crosses, and 30 s after the last;
#   2. connections: the archive viewer under a hard limit of 512 open files, 1,000 connections
#      opened at once, then 600 opened one at a time and kept: how many were answered, refused
#      with 503, closed without a reply, and left unanswered (nothing for 10 s).
#   bench/descriptors_probe.sh                          # builds build-rel when needed
#   BEFORE=/work/before/build bench/descriptors_probe.sh [pages] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/live_build.sh
live_build socket.io-client
exec node bench/descriptors_probe.mjs "$@"
