#!/usr/bin/env bash
# The viewer's server under pressure, beside nginx serving the same window reply as a static file,
# in one run over loopback (`tevik logs view` on the demo archive, a Release build):
#   1. descriptors and resident memory before and after 10,000 requests (50 keep-alive clients),
#   2. 1,000 busy keep-alive connections on the window route (wrk) and meanwhile a fresh client
#      every 0.1 s (its latency and failures),
#   3. 300 slow clients (a header byte a second) and meanwhile the fresh client again.
# Prints both sides and the ratios (ours / nginx). DURATION (seconds, default 10) bounds each load.
#   bench/server_probe.sh            # builds build-bench (Release) when needed
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build-bench}
DURATION=${DURATION:-10}

source bench/http_anchor.sh
require_tools wrk nginx python3
# 1,000 connections, 300 slow ones and the fresh client need more than the usual 1,024 descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge 4096 ] || { echo "ulimit -n is below 4096" >&2; exit 1; }

build_bench tevik demo_archive

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tevik-probe.XXXXXX")
OURS=""
NGINX_PID=""
cleanup() {
  for pid in $OURS $NGINX_PID; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
CLIENT="python3 bench/probe_client.py"

# The viewer, with its archive locations, configuration and temporary folder kept in $WORK.
mkdir -p "$WORK/home" "$WORK/archives" "$WORK/tmp"
HOME="$WORK/home" TEVIK_ARCHIVES_DIR="$WORK/archives" VIRTUAL_ENV="$WORK/venv" TEVIK_CONFIG="$WORK/none.conf" \
  TMPDIR="$WORK/tmp" "$BUILD/tevik" logs view "$BUILD/demo.zip" --no-browser --host 127.0.0.1 --port 0 \
  >/dev/null 2>"$WORK/ours.err" &
OURS=$!
PORT=""
for _ in $(seq 100); do
  PORT=$(sed -n 's|^ *http://[^:]*:\([0-9]*\)/$|\1|p' "$WORK/ours.err")
  [ -n "$PORT" ] && break
  kill -0 "$OURS" 2>/dev/null || break
  sleep 0.1
done
[ -n "$PORT" ] || { echo "the viewer did not start:" >&2; cat "$WORK/ours.err" >&2; exit 1; }
API="/private/v1/standalone/results/LOG0000001"

# Extract the archive once, then take the window of the section with the largest span of its log.
get "http://127.0.0.1:$PORT$API/files" >/dev/null
read -r SECTION _ < <(largest_section "http://127.0.0.1:$PORT$API")
WINDOW="$API/sections/$SECTION/log"

# nginx, the anchor: one worker process serving the same reply body as a static file.
mkdir -p "$WORK/nginx/root"
get "http://127.0.0.1:$PORT$WINDOW" >"$WORK/nginx/root/window.json"
start_nginx "$WORK/nginx" "$WORK/nginx/root" window.json

# Descriptors and resident memory (KiB) of a process, as JSON.
usage() { python3 -c '
import json, os, sys
pid = sys.argv[1]
rss = next(int(line.split()[1]) for line in open(f"/proc/{pid}/status") if line.startswith("VmRSS:"))
print(json.dumps({"fds": len(os.listdir(f"/proc/{pid}/fd")), "rss_kib": rss}))' "$1"; }

# wrk's figures as JSON.
busy() { # PORT PATH
  wrk -t4 -c1000 -d"${DURATION}s" --timeout 15s --latency "http://127.0.0.1:$1$2" | python3 -c '
import json, re, sys
text = sys.stdin.read()
def unit(value):
    number, suffix = float(re.match(r"[\d.]+", value).group()), re.sub(r"[\d.]", "", value)
    return round(number * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[suffix], 1)
out = {"per_second": round(float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)))}
for p in ("50", "99"):
    out["p" + p + "_ms"] = unit(re.search(r"^\s+" + p + r"%\s+(\S+)", text, re.M).group(1))
errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
out["errors"] = sum(map(int, errors.groups())) if errors else 0
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
out["non_2xx"] = int(non2xx.group(1)) if non2xx else 0
print(json.dumps(out))'
}

probe() { # NAME PID PORT PATH
  local name=$1 pid=$2 port=$3 path=$4 out="$WORK/$1"
  mkdir -p "$out"
  usage "$pid" >"$out/before.json"
  $CLIENT burst 127.0.0.1 "$port" "$path" 10000 >"$out/burst.json"
  usage "$pid" >"$out/after.json"
  busy "$port" "$path" >"$out/busy.json" &
  local load=$!
  sleep 1
  $CLIENT fresh 127.0.0.1 "$port" "$path" $((DURATION - 2)) >"$out/fresh_busy.json"
  wait "$load"
  $CLIENT slow 127.0.0.1 "$port" 300 "$DURATION" >"$out/slow.json" &
  load=$!
  sleep 2
  $CLIENT fresh 127.0.0.1 "$port" "$path" $((DURATION - 4)) >"$out/fresh_slow.json"
  wait "$load"
  usage "$pid" >"$out/end.json"
  echo "$name done" >&2
}
probe ours "$OURS" "$PORT" "$WINDOW"
probe nginx "$NGINX_PID" "$NGINX_PORT" /window.json

python3 - "$WORK" "$WINDOW" <<'EOF'
import json, os, sys
work, window = sys.argv[1], sys.argv[2]
load = lambda side, name: json.load(open(os.path.join(work, side, name + ".json")))
rows = [
    ("fds before", "before", "fds"), ("RSS KiB before", "before", "rss_kib"),
    ("10,000 requests: failures", "burst", "failures"),
    ("fds after 10,000", "after", "fds"), ("RSS KiB after 10,000", "after", "rss_kib"),
    ("1,000 busy: requests per second", "busy", "per_second"), ("1,000 busy: p50 ms", "busy", "p50_ms"),
    ("1,000 busy: p99 ms", "busy", "p99_ms"), ("1,000 busy: socket errors", "busy", "errors"),
    ("1,000 busy: non-2xx", "busy", "non_2xx"),
    ("fresh client meanwhile: requests", "fresh_busy", "requests"),
    ("fresh client meanwhile: p50 ms", "fresh_busy", "p50_ms"),
    ("fresh client meanwhile: p99 ms", "fresh_busy", "p99_ms"),
    ("fresh client meanwhile: max ms", "fresh_busy", "max_ms"),
    ("fresh client meanwhile: failures", "fresh_busy", "failures"),
    ("300 slow: connected", "slow", "connected"), ("300 slow: refused", "slow", "refused"),
    ("fresh client beside them: p50 ms", "fresh_slow", "p50_ms"),
    ("fresh client beside them: max ms", "fresh_slow", "max_ms"),
    ("fresh client beside them: failures", "fresh_slow", "failures"),
    ("fds at the end", "end", "fds"), ("RSS KiB at the end", "end", "rss_kib"),
]
print(f"window route: {window}\n")
print(f"{'':38} {'ours':>12} {'nginx':>12} {'ours/nginx':>11}")
for label, name, key in rows:
    ours, nginx = load("ours", name)[key], load("nginx", name)[key]
    if isinstance(ours, dict):
        ours, nginx = sum(ours.values()), sum(nginx.values())
    ratio = f"{ours / nginx:.2f}" if isinstance(ours, (int, float)) and isinstance(nginx, (int, float)) and nginx else "-"
    print(f"{label:38} {str(ours):>12} {str(nginx):>12} {ratio:>11}")
statuses = {side: load(side, "fresh_busy")["statuses"] for side in ("ours", "nginx")}
print(f"\nfresh client statuses meanwhile: {statuses}")
EOF
