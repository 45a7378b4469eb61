#!/usr/bin/env bash
# Socket.IO broadcast: the Socket.IO layer (bench_sio_serve) and the reference JavaScript server
# (npm socket.io 4.x, installed for this run into a temporary folder only) side by side, each
# broadcasting to 1, 10 and 100 socket.io-client clients over WebSocket (bench/sio/driver.mjs).
# Prints deliveries per second, latency percentiles and the ratio of the rates.
#   bench/sio_broadcast.sh       # configures and builds build-bench (Release) itself
# Environment: BUILD (build folder), REPEATS, ROUND, SIZE, ROUNDS_1/10/100, STALL_MS (driver.mjs).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
echo "building $BUILD/bench/bench_sio_serve (Release)"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTEVIK_BENCH=ON -DTEVIK_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_sio_serve -j3 >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tevik-sio-bench.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/reference"
cp bench/sio/reference-server.mjs "$WORK/reference/"
echo "installing npm socket.io@4 into a temporary folder"
(cd "$WORK/reference" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error socket.io@4 >/dev/null)

# The port a server printed as "port N", once it has; fails with its error output.
port_of() { # NAME PID
  for _ in $(seq 100); do
    if grep -q '^port ' "$WORK/$1.out"; then
      awk '/^port /{print $2; exit}' "$WORK/$1.out"
      return
    fi
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "the $1 server did not start:" >&2
  cat "$WORK/$1.err" >&2
  return 1
}
"$BUILD/bench/bench_sio_serve" >"$WORK/ours.out" 2>"$WORK/ours.err" &
PIDS+=($!)
OURS_PID=$!
OURS_PORT=$(port_of ours $!)
node "$WORK/reference/reference-server.mjs" >"$WORK/reference.out" 2>"$WORK/reference.err" &
PIDS+=($!)
REFERENCE_PID=$!
REFERENCE_PORT=$(port_of reference $!)

echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
# The driver bounds each of its waits; this bounds the whole run all the same.
OURS_PID=$OURS_PID REFERENCE_PID=$REFERENCE_PID timeout 900 node bench/sio/driver.mjs "http://127.0.0.1:$OURS_PORT" "http://127.0.0.1:$REFERENCE_PORT"
