#!/usr/bin/env bash
# Whether a worker outlives a platform outage: runs zelvo-devserver on a fixed loopback
# port with a database file, starts `zelvo start -f`, waits for its first completed task,
# stops the dev server for MINUTES, starts it again on the same port and database, and
# measures how long after the return the worker completes its next task. Prints the
# worker's outage lines and the result. Everything runs under a temporary HOME; run it in
# a network namespace (unshare -n) when a real agent may hold port 19527.
# Usage: bench/outage.sh [MINUTES] [build dir]   (defaults: 20, build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-20}
bin=${2:-$root/build/release}
work=$(mktemp -d)
server_pid="" worker_pid=""
cleanup() {
  for p in $worker_pid $server_pid; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

serve() {
  "$bin/zelvo-devserver" --port "$port" --db "$work/platform.db" --user "bench:bench-password" \
    --task-interval 2 --task-mix compute=1 >>"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "the dev server did not start" >&2
  exit 1
}
tasks() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("tasks_completed", 0))' \
  "$HOME/.zelvo/state.json" 2>/dev/null || echo 0; }
wait_for_task_after() {
  local before=$1 limit=$2
  for ((s = 0; s < limit; s++)); do
    [ "$(tasks)" -gt "$before" ] && { echo "$s"; return; }
    sleep 1
  done
  echo "none"
}

serve
"$bin/zelvo" login -s "http://127.0.0.1:$port" -u bench -p bench-password >/dev/null
"$bin/zelvo" start -f >"$work/worker.log" 2>&1 &
worker_pid=$!
first=$(wait_for_task_after 0 120)
[ "$first" != none ] || { echo "no task before the outage" >&2; cat "$work/worker.log" >&2; exit 1; }

kill -TERM "$server_pid"; wait "$server_pid" 2>/dev/null || true
echo "platform down for $minutes min at $(date +%T)"
sleep $((minutes * 60))
kill -0 "$worker_pid" 2>/dev/null || { echo "RESULT: the worker ended during the outage"; exit 1; }
done_before=$(tasks)
serve
echo "platform back at $(date +%T)"
after=$(wait_for_task_after "$done_before" 120)
grep -E '心跳连接断开|心跳异常|恢复|轮询断开' "$work/worker.log" | sed -n '1,3p;$p'
echo "warning lines during the outage: $(grep -c WARNING "$work/worker.log")"
if [ "$after" = none ]; then
  echo "RESULT: worker alive, but no task within 120 s of the platform's return"
  exit 1
fi
echo "RESULT: worker alive; next task completed ${after} s after the platform's return"
