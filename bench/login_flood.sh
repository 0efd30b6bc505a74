#!/usr/bin/env bash
# The dev server under an 8-thread login flood: valid logins of eight accounts, then
# wrong passwords for one, each while /health is asked every 20 ms (bench/login_flood.cpp).
# Usage: bench/login_flood.sh [path/to/zelvo-devserver] [path/to/login_flood] [SECONDS]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
server=${1:-$root/build/release/zelvo-devserver}
driver=${2:-}
seconds=${3:-10}
if [ -z "$driver" ]; then
  build="$root/build/bench"
  if [ ! -f "$build/build.ninja" ]; then (cd "$root" && cmake --preset bench >/dev/null); fi
  cmake --build "$build" --target login_flood >/dev/null
  driver="$build/bench/login_flood"
fi

run() {
  local out pid url
  out=$(mktemp)
  users=()
  for i in 1 2 3 4 5 6 7 8; do users+=(--user "flood$i:flood-password"); done
  "$server" --port 0 --task-interval 0 "${users[@]}" >"$out" &
  pid=$!
  for _ in $(seq 100); do grep -q http:// "$out" && break; sleep 0.1; done
  url=$(grep -o 'http://[^ ]*' "$out" | head -1)
  "$driver" "$url" "$@"
  kill "$pid"
  wait "$pid" || true
  rm -f "$out"
}

echo "== valid logins"
run flood flood-password 8 "$seconds"
echo "== wrong passwords for one account"
run flood1 - 8 "$seconds"
