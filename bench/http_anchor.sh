# Sourced by the HTTP load scripts (server_load.sh, server_probe.sh) from the checkout's root:
# the tools they need, the Release build, a GET, and nginx as the anchor.
#   require_tools wrk nginx python3
#   build_bench TARGET...               # $BUILD, Release
#   get URL                             # the body on stdout
#   largest_section RESULT_URL          # "ID LOG_FILE" of the section with the largest log span
#   start_nginx DIR ROOT PATH           # sets NGINX_PID and NGINX_PORT once ROOT/PATH is served

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/setup)" >&2; exit 1; }
  done
}

build_bench() {
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTEVIK_BENCH=ON -DTEVIK_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target "$@" -j"$(nproc)" >/dev/null
}

get() { python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "$1"; }

largest_section() {
  get "$1" | python3 -c '
import json, sys
model = json.load(sys.stdin)
best = max((s for script in model["scripts"] for s in script.get("sections", []) if s.get("log_file")),
           key=lambda s: int(s.get("log_size", 0)))
print(best["id"], best["log_file"])'
}

# One nginx process on a free loopback port, with room for a few thousand connections and no
# limit on the requests of a kept-alive one (the viewer's server has none either).
start_nginx() {
  local dir=$1 root=$2 path=$3
  NGINX_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 8192;
pid $dir/nginx.pid;
error_log $dir/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    root $root;
  }
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$dir" -c "$dir/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 50); do
    get "http://127.0.0.1:$NGINX_PORT/$path" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$dir/logs/error.log" >&2
  exit 1
}
