#!/usr/bin/env bash
# The worker's event loop and computing threads against competition: runs
# bench/worker_priority.cpp alone, then beside one CPU-bound process per core at normal
# priority. Usage: bench/worker_priority.sh [path/to/worker_priority]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-}
if [ -z "$bin" ]; then
  build="$root/build/bench"
  if [ ! -f "$build/build.ninja" ]; then (cd "$root" && cmake --preset bench >/dev/null); fi
  cmake --build "$build" --target worker_priority >/dev/null
  bin="$build/bench/worker_priority"
fi

hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap stop_hogs EXIT

echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== alone, normal priority"; "$bin"
for ((i = 0; i < $(nproc); i++)); do yes >/dev/null & hogs+=($!); done
sleep 1
echo "== beside $(nproc) x yes"; "$bin"
stop_hogs
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
