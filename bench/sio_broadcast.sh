#!/usr/bin/env bash
# Socket.IO broadcast: the Socket.IO layer (bench_sio_serve) and the reference JavaScript server
# (npm socket.io 4.x, installed for this run into a temporary folder only) side by side, each
# broadcasting to 1, 10 and 100 socket.io-client clients over WebSocket (bench/sio/driver.mjs).
# Prints deliveries per second, latency percentiles and the ratio of the rates.
#   bench/sio_broadcast.sh            # builds build-bench (Release) when needed
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTEVIK_BENCH=ON -DTEVIK_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_sio_serve -j"$(nproc)" >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tevik-sio-bench.XXXXXX")
OURS=""
REFERENCE=""
cleanup() {
  for pid in $OURS $REFERENCE; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/reference"
cp bench/sio/reference-server.mjs "$WORK/reference/"
(cd "$WORK/reference" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error socket.io@4 >/dev/null)

port_of() { # FILE PID
  for _ in $(seq 100); do
    grep -q '^port ' "$1" 2>/dev/null && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  awk '/^port /{print $2}' "$1"
}
"$BUILD/bench/bench_sio_serve" >"$WORK/ours.out" 2>"$WORK/ours.err" &
OURS=$!
node "$WORK/reference/reference-server.mjs" >"$WORK/reference.out" 2>"$WORK/reference.err" &
REFERENCE=$!
OURS_PORT=$(port_of "$WORK/ours.out" "$OURS")
REFERENCE_PORT=$(port_of "$WORK/reference.out" "$REFERENCE")
[ -n "$OURS_PORT" ] && [ -n "$REFERENCE_PORT" ] || { cat "$WORK"/*.err >&2; exit 1; }
echo "socket.io $(node -p "require('$WORK/reference/node_modules/socket.io/package.json').version") as the reference"
node bench/sio/driver.mjs "http://127.0.0.1:$OURS_PORT" "http://127.0.0.1:$REFERENCE_PORT"
