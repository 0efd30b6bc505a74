#!/usr/bin/env bash
# Requests per second of the dev server for the worker's poll call on loopback, with wrk
# (apt-get install wrk). Bounded: one 10 s run against a server started here and stopped after.
# usage: tests/devserver/loadtest.sh [path/to/zelvo-devserver] [seconds] [connections]
set -euo pipefail
BIN="${1:-build/release/zelvo-devserver}"
SECS="${2:-10}"
CONNS="${3:-16}"
work="$(mktemp -d)"
pw="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
"$BIN" --port 0 --user "load:$pw" --task-interval 0 >"$work/server.log" 2>&1 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
url=""
for _ in $(seq 100); do
  url="$(grep -o 'http://[^ ]*' "$work/server.log" || true)"
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/server.log" >&2; exit 1; }
token="$(curl -sf -XPOST "$url/api/auth/login" -d "{\"username\":\"load\",\"password\":\"$pw\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
node="$(curl -sf -XPOST "$url/api/devices/register" -H "Authorization: Bearer $token" -d '{}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["node_id"])')"
timeout $((SECS + 20)) wrk -t2 -c"$CONNS" -d"${SECS}s" -H "Authorization: Bearer $token" \
  "$url/api/tasks/pool/assigned/$node"
