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

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/setup)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTEVIK_BENCH=ON -DTEVIK_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_server_serve demo_archive -j"$(nproc)" >/dev/null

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
curl_get() { python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "$1"; }
curl_get "$BASE/files" >/dev/null
read -r SECTION LOGFILE < <(curl_get "$BASE" | python3 -c '
import json, sys
model = json.load(sys.stdin)
best = max((s for script in model["scripts"] for s in script.get("sections", []) if s.get("log_file")),
           key=lambda s: int(s.get("log_size", 0)))
print(best["id"], best["log_file"])')

# nginx, the reference: the same task log as a static file.
NGINX_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $PWD/examples/demo-archive;
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do
  python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1])' \
    "http://127.0.0.1:$NGINX_PORT/$LOGFILE" 2>/dev/null && break
  sleep 0.1
done

run() {
  echo "== $1"
  echo "   $2"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$2" | grep -E 'Requests/sec|Transfer/sec|^ +(50|75|90|99)%|Non-2xx|errors'
  echo
}
run "section-log window (section $SECTION of $LOGFILE)" "$BASE/sections/$SECTION/log"
run "result (parsed on every request)" "$BASE"
run "nginx: the task log as a static file (reference)" "http://127.0.0.1:$NGINX_PORT/$LOGFILE"
