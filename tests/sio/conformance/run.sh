#!/usr/bin/env bash
# Runs both conformance suites against the conformance server (tests/sio/servers/conformance.cpp)
# on port 3000, which the suites fix. Each suite is copied to a temporary folder and installed
# there with npm ci, so this folder stays as it came.
#   tests/sio/conformance/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/tevik-conformance.XXXXXX")
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/sio_conformance" 3000 >"$work/server.out" 2>"$work/server.err" &
server=$!
for _ in $(seq 100); do
  grep -q '^port ' "$work/server.out" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
grep -q '^port ' "$work/server.out" || { echo "the conformance server did not start" >&2; exit 1; }

status=0
for suite in engine.io-test-suite socket.io-test-suite; do
  cp -r "$here/$suite" "$work/$suite" && chmod -R u+w "$work/$suite"
  (cd "$work/$suite" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "== $suite"
  (cd "$work/$suite" && npx mocha --timeout 10000 --retries 2 test-suite.js) || status=1
done
exit $status
