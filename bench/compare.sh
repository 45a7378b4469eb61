#!/usr/bin/env bash
# The viewer against its anchors, side by side in one run, with the ratios:
#   1. the demo's section-log window route at 64 connections, and nginx serving a static file
#      of the same size (requests/s, p99);
#   2. a section window of the 20,000-section archive against a demo window (latency);
#   3. the first and the later GETs of the 20,000-section result, and PyYAML's C loader
#      loading the same results.yaml;
#   4. the command split of a 200 MB task log, first and later requests, and grep -c '+++';
#   5. a 100-line window near the end of a 1 GB span, first and later requests;
#   6. with BROWSER_BENCH=1: the front end on the 20,000-section result (bench/frontend_load.mjs).
# The archives are generated for the run (bench/make_fixtures.py: about 2.6 GB in TMPDIR) and
# removed with it. Release build in build-rel (BUILD overrides); DURATION, CONNECTIONS override.
#   bench/compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-rel}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}

. bench/http_anchor.sh
require_tools wrk curl grep nginx
# PyYAML with its C loader: Debian's python3-yaml.
PYTHON=/usr/bin/python3
"$PYTHON" -c 'import yaml; yaml.CSafeLoader' 2>/dev/null || PYTHON=python3
"$PYTHON" -c 'import yaml; yaml.CSafeLoader' || { echo "PyYAML's C loader is missing (python3-yaml)" >&2; exit 1; }

build_bench tevik demo_archive

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tevik-compare.XXXXXX")
SERVER_PID=""
NGINX_PID=""
stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}
cleanup() {
  stop_server
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "Generating the archives in $WORK ..."
"$PYTHON" bench/make_fixtures.py "$WORK/fixtures" >/dev/null
# The catalogue numbers the archives oldest first: demo LOG0000001, big 2, logs 3.
mkdir -p "$WORK/archives/archive" "$WORK/home" "$WORK/tmp"
cp "$BUILD/demo.zip" "$WORK/archives/archive/demo.zip"
mv "$WORK/fixtures/big.zip" "$WORK/fixtures/logs.zip" "$WORK/archives/archive/"
touch -d '2024-01-01 00:00:01' "$WORK/archives/archive/demo.zip"
touch -d '2024-01-01 00:00:02' "$WORK/archives/archive/big.zip"
touch -d '2024-01-01 00:00:03' "$WORK/archives/archive/logs.zip"

# `tevik logs view` on the demo; the catalogue indexes the other two beside it.
start_server() {
  : >"$WORK/server.out"
  HOME="$WORK/home" TMPDIR="$WORK/tmp" TEVIK_ARCHIVES_DIR="$WORK/archives" VIRTUAL_ENV="$WORK/venv" \
    TEVIK_CONFIG="$WORK/none.conf" \
    "$BUILD/tevik" logs view "$WORK/archives/archive/demo.zip" --no-browser --host 127.0.0.1 --port 0 \
    >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 200); do
    grep -q 'http://' "$WORK/server.out" 2>/dev/null && break
    sleep 0.05
  done
  ORIGIN=$(grep -o 'http://[^ /]*' "$WORK/server.out" | head -1)
  [ -n "$ORIGIN" ] || { echo "the viewer did not start:" >&2; cat "$WORK/server.out" >&2; exit 1; }
  API="$ORIGIN/private/v1/standalone/results"
}

# Seconds of one request, the body to $WORK/body; a failed request ends the run.
once() {
  local code seconds
  read -r code seconds < <(curl -s -o "$WORK/body" -w '%{http_code} %{time_total}\n' "$1")
  if [ "$code" != 200 ]; then
    echo "GET $1 answered $code: $(head -c 300 "$WORK/body")" >&2
    exit 1
  fi
  echo "$seconds"
}
# Mean seconds of the later requests: one connection for 3 s.
latency() {
  wrk -t1 -c1 -d3s --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    END { if (rps > 0) printf "%.6f\n", 1 / rps; else print "nan" }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.3f ms", s * 1000 }'; }
seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}
json() { "$PYTHON" -c "import json, sys; d = json.load(open('$WORK/body')); print($1)"; }

start_server
DEMO="$API/LOG0000001"
BIG="$API/LOG0000002"
LOGS="$API/LOG0000003"

echo
echo "== 3. The result of 20,000 sections: first GET, later GETs, PyYAML's C loader"
BIG_FIRST=$(once "$BIG")
SECTIONS=$(json 'sum(len(s.get("sections", [])) for s in d["scripts"])')
BIG_LATER=$(latency "$BIG")
PYYAML=$("$PYTHON" -c '
import sys, time, yaml
text = open(sys.argv[1]).read()
start = time.perf_counter()
yaml.load(text, Loader=yaml.CSafeLoader)
print("%.6f" % (time.perf_counter() - start))' "$WORK/fixtures/big-results.yaml")
echo "   section records served:    $SECTIONS"
echo "   tevik first GET:           $(ms "$BIG_FIRST")"
echo "   tevik later GET:           $(ms "$BIG_LATER")"
echo "   PyYAML C loader, load:     $(ms "$PYYAML")"
echo "   ratio first:  PyYAML / tevik = $(ratio "$PYYAML" "$BIG_FIRST")   (goal >= 20)"
echo "   ratio later:  PyYAML / tevik = $(ratio "$PYYAML" "$BIG_LATER")   (goal >= 100)"

echo
echo "== 2. A section window of the 20,000-section archive against a demo window"
# The demo's section with the largest span, and a section in the middle of the big result.
once "$DEMO" >/dev/null
DEMO_SECTION=$(json 'max((s for t in d["scripts"] for s in t.get("sections", []) if s.get("log_file")), key=lambda s: int(s.get("log_size", 0)))["id"]')
once "$BIG" >/dev/null
BIG_SECTION=$(json '[s for t in d["scripts"] for s in t.get("sections", []) if s.get("log_file")][10000]["id"]')
DEMO_WINDOW="$DEMO/sections/$DEMO_SECTION/log"
BIG_WINDOW="$BIG/sections/$BIG_SECTION/log"
BIG_WINDOW_FIRST=$(once "$BIG_WINDOW")
DEMO_WINDOW_LAT=$(latency "$DEMO_WINDOW")
BIG_WINDOW_LAT=$(latency "$BIG_WINDOW")
echo "   demo window (section $DEMO_SECTION):        $(ms "$DEMO_WINDOW_LAT")"
echo "   big-archive window (section $BIG_SECTION): $(ms "$BIG_WINDOW_LAT")   (first request $(ms "$BIG_WINDOW_FIRST"))"
echo "   ratio: big / demo = $(ratio "$BIG_WINDOW_LAT" "$DEMO_WINDOW_LAT")   (goal <= 2)"

echo
echo "== 1. The demo window route at $CONNECTIONS connections, and nginx with a static file of the same size"
once "$DEMO_WINDOW" >/dev/null
mkdir -p "$WORK/static"
cp "$WORK/body" "$WORK/static/window.json"
start_nginx "$WORK/nginx" "$WORK/static" window.json
load() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { p99 = $2 }
    /Non-2xx|Socket errors/ { errors = errors " " $0 }
    END { print rps, p99, errors }'
}
read -r TEVIK_RPS TEVIK_P99 TEVIK_ERR < <(load "$DEMO_WINDOW")
read -r NGINX_RPS NGINX_P99 NGINX_ERR < <(load "http://127.0.0.1:$NGINX_PORT/window.json")
echo "   reply size: $(wc -c <"$WORK/static/window.json") bytes"
echo "   tevik window route: $TEVIK_RPS requests/s, p99 $TEVIK_P99 ${TEVIK_ERR:-}"
echo "   nginx static file:  $NGINX_RPS requests/s, p99 $NGINX_P99 ${NGINX_ERR:-}"
echo "   ratio: tevik / nginx = $(ratio "$TEVIK_RPS" "$NGINX_RPS")   (goal >= 0.5, p99 < 10 ms)"

echo
echo "== 4. The command split of a 200 MB task log, and grep -c '+++'"
once "$LOGS/files" >/dev/null # the whole extraction, outside the figures
once "$LOGS" >/dev/null
SPLIT_SECTION=$(json '[s["id"] for t in d["scripts"] for s in t.get("sections", []) if s.get("section_name") == "whole_log"][0]')
SPAN_SECTION=$(json '[s["id"] for t in d["scripts"] for s in t.get("sections", []) if s.get("section_name") == "whole_span"][0]')
SPLIT_FIRST=$(once "$LOGS/sections/$SPLIT_SECTION/commands")
EXECUTIONS=$(json 'len(d)')
SPLIT_LATER=$(latency "$LOGS/sections/$SPLIT_SECTION/commands")
GREP=$(seconds_of grep -c '+++' "$WORK/fixtures/split.log")
echo "   executions:              $EXECUTIONS"
echo "   tevik first request:     $(ms "$SPLIT_FIRST")"
echo "   tevik later request:     $(ms "$SPLIT_LATER")"
echo "   grep -c '+++':           $(ms "$GREP")"
echo "   ratio first: tevik / grep = $(ratio "$SPLIT_FIRST" "$GREP")   (goal <= 3)"
echo "   ratio later: tevik / grep = $(ratio "$SPLIT_LATER" "$GREP")"

echo
echo "== 5. A 100-line window near the end of a 1 GB span"
SPAN_LINES=$(cat "$WORK/fixtures/span.lines")
NEAR_END="$LOGS/sections/$SPAN_SECTION/logline?offset=$((SPAN_LINES - 200))&limit=100"
SPAN_FIRST=$(once "$NEAR_END")
SPAN_LATER=$(latency "$NEAR_END")
echo "   lines of the span:       $SPAN_LINES"
echo "   first request:           $(ms "$SPAN_FIRST")"
echo "   later request:           $(ms "$SPAN_LATER")   (goal < 5 ms)"

if [ "${BROWSER_BENCH:-0}" = 1 ]; then
  echo
  echo "== 6. The front end on the 20,000-section result"
  node bench/frontend_load.mjs "$ORIGIN/results/LOG0000002"
fi
