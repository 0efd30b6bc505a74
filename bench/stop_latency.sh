#!/usr/bin/env bash
# How long a foreground worker takes to end after SIGTERM: runs zelvo-devserver, logs in,
# then N times starts `zelvo start -f`, waits until the node is registered and the worker
# has been idle for a moment, sends SIGTERM and times the exit. Prints each sample, then
# the median and the worst. Everything runs under a temporary HOME.
# Usage: bench/stop_latency.sh [N] [build dir]   (defaults: 20, build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-20}
bin=${2:-$root/build/release}
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"

"$bin/zelvo-devserver" --port 0 --db "$work/platform.db" --user "bench:bench-password" \
  --task-interval 0 >"$work/server.log" 2>&1 &
server_pid=$!
url=""
for _ in $(seq 100); do
  url=$(grep -o 'http://[^ ]*' "$work/server.log" || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the dev server did not start" >&2; exit 1; }
"$bin/zelvo" login -s "$url" -u bench -p bench-password >/dev/null

samples=()
for ((i = 1; i <= n; i++)); do
  "$bin/zelvo" start -f >"$work/worker.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    grep -q '节点\(恢复\|.*注册\)成功' "$work/worker.log" && break
    sleep 0.1
  done
  sleep 1.5  # idle: the loops are in their pauses
  t0=$(date +%s.%N)
  kill -TERM "$pid"
  wait "$pid" || true
  t1=$(date +%s.%N)
  s=$(echo "$t1 - $t0" | bc -l)
  samples+=("$s")
  printf 'stop %2d: %.2f s\n' "$i" "$s"
done
printf '%s\n' "${samples[@]}" | sort -n | awk '
  { v[NR] = $1 }
  END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median %.2f s, worst %.2f s over %d stops\n", m, v[NR], NR }'
