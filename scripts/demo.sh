#!/usr/bin/env bash
# Sets up, builds and runs the main job on this machine: a local platform service
# (zelvo-devserver) with a demo account, a login, the worker in the foreground until it has
# completed a few tasks, then the earnings report, the dashboard and one forge conversation.
# Everything runs under a temporary HOME, so the real ~/.zelvo is left alone.
# With --serve it then keeps the dev server (and its console page) up until Ctrl+C.
set -euo pipefail
serve=0
for arg in "$@"; do
  case "$arg" in
    --serve) serve=1 ;;
    -h | --help)
      echo "usage: scripts/demo.sh [--serve]   (--serve: keep the console page up until Ctrl+C)"
      exit 0
      ;;
    *)
      echo "usage: scripts/demo.sh [--serve]" >&2
      exit 2
      ;;
  esac
done
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release

BIN="$PWD/build/release"
WANT_TASKS="${DEMO_TASKS:-3}"
work="$(mktemp -d)"
server_pid=""
worker_pid=""
agent_pid=""
cleanup() {
  [ -z "$worker_pid" ] || kill -TERM "$worker_pid" 2>/dev/null || true
  [ -z "$agent_pid" ] || kill -TERM "$agent_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
mkdir -p "$HOME"

# A fresh random password for the throw-away demo account.
password="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
"$BIN/zelvo-devserver" --port 0 --db "$work/platform.db" --user "demo:$password" \
  --task-interval 2 --rate 200 >"$work/server.log" 2>&1 &
server_pid=$!
url=""
for _ in $(seq 100); do
  url="$(grep -o 'http://[^ ]*' "$work/server.log" || true)"
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "the dev server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "== dev server on $url, account 'demo'"

"$BIN/zelvo" login -s "$url" -u demo -p "$password"

echo
echo "== the worker runs in the foreground until it has completed $WANT_TASKS tasks"
"$BIN/zelvo" start -f &
worker_pid=$!
state="$HOME/.zelvo/state.json"
deadline=$((SECONDS + 300))
until python3 -c 'import json, sys; sys.exit(0 if json.load(open(sys.argv[1])).get("tasks_completed", 0) >= int(sys.argv[2]) else 1)' \
  "$state" "$WANT_TASKS" 2>/dev/null; do
  if ! kill -0 "$worker_pid" 2>/dev/null; then
    echo "the worker ended before completing $WANT_TASKS tasks" >&2
    exit 1
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "no $WANT_TASKS tasks completed within 5 minutes" >&2
    exit 1
  fi
  sleep 1
done
echo
echo "== stopping the worker (it ends at once; a task in hand gets up to 10 s to finish)"
kill -TERM "$worker_pid"
wait "$worker_pid"
worker_pid=""

echo
echo "== zelvo earnings"
"$BIN/zelvo" earnings
echo
echo "== zelvo stats"
"$BIN/zelvo" stats
echo
echo "== one forge conversation"
created="$("$BIN/zelvo" forge new research)"
printf '%s\n' "$created"
conv="$(printf '%s\n' "$created" | sed -n 's/^ *ID: *//p')"
"$BIN/zelvo" forge chat "$conv" "如何写好一篇文献综述？"
"$BIN/zelvo" forge chat "$conv" "Which sources should come first?"
"$BIN/zelvo" forge summary "$conv"
"$BIN/zelvo" forge points

if [ "$serve" = 1 ]; then
  # The hardware agent on its usual port, for the page's hardware button.
  "$BIN/zelvo-agent" >"$work/agent.log" 2>&1 &
  agent_pid=$!
  sleep 0.5
  echo
  echo "== the console page: $url/"
  echo "   sign in as 'demo' with the password $password"
  if kill -0 "$agent_pid" 2>/dev/null; then
    echo "   the hardware agent listens on 127.0.0.1:19527"
  else
    agent_pid=""
    echo "   no hardware agent started here (port 19527 taken):"
    sed 's/^/   /' "$work/agent.log"
  fi
  echo "   Ctrl+C stops the dev server"
  trap 'exit 0' INT TERM
  wait "$server_pid" || true
fi
