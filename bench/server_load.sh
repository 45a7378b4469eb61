#!/usr/bin/env bash
# Load on the log viewer's server, opened on the demo archive, over loopback:
#   1. the section-log window route (20480 characters of the demo's largest section),
#   2. the result route (the archive is parsed anew on every request),
# and, as the reference, nginx serving the same task log as a static file.
# Each run is bounded: wrk with 2 threads, 4 connections, 10 s (DURATION, CONNECTIONS override).
#   bench/server_load.sh            # builds build-bench (Release) when needed
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-4}
THREADS=${THREADS:-2}

source bench/http_anchor.sh
require_tools wrk nginx python3
build_bench bench_server_serve demo_archive

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tevik-load.XXXXXX")
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The catalogue indexes the archive locations too: keep them empty.
mkdir -p "$WORK/archives"
TEVIK_ARCHIVES_DIR="$WORK/archives" VIRTUAL_ENV="$WORK/venv" \
  "$BUILD/bench/bench_server_serve" "$BUILD/demo.zip" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q '^port ' "$WORK/server.out" 2>/dev/null && break
  sleep 0.1
done
PORT=$(awk '/^port /{print $2}' "$WORK/server.out")
[ -n "$PORT" ] || { echo "the server did not start:" >&2; cat "$WORK/server.err" >&2; exit 1; }
BASE="http://127.0.0.1:$PORT/private/v1/standalone/results/LOG0000001"

# Extract the archive once, then pick the section with the largest span of its task log.
get "$BASE/files" >/dev/null
read -r SECTION LOGFILE < <(largest_section "$BASE")

# nginx, the reference: the same task log as a static file.
start_nginx "$WORK/nginx" "$PWD/examples/demo-archive" "$LOGFILE"

run() {
  echo "== $1"
  echo "   $2"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$2" | grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Non-2xx|errors'
  echo
}
run "section-log window (section $SECTION of $LOGFILE)" "$BASE/sections/$SECTION/log"
run "result (parsed on every request)" "$BASE"
run "nginx: the task log as a static file (reference)" "http://127.0.0.1:$NGINX_PORT/$LOGFILE"
