#!/usr/bin/env bash
# The worker's log lines under systemd: when JOURNAL_STREAM names the worker's standard
# output, lines carry the journal's priority prefix and no time stamp of their own; when
# it names some other stream (inherited by a shell in a desktop session), they keep the
# usual layout. The worker runs in its own network namespace (the agent's fixed port),
# where the platform cannot be reached: a failed restore (WARNING), then a failed
# registration (ERROR) end it.
set -euo pipefail
zelvo=$1
unshare -n true 2>/dev/null || { echo "SKIP: cannot create a network namespace"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$scratch/home/.zelvo"
echo '{"server": "http://127.0.0.1:9", "token": "tok", "username": "alice", "upstream": {}}' \
  >"$scratch/home/.zelvo/config.json"
run_worker() {  # run_worker OUTPUT_FILE JOURNAL_STREAM_VALUE
  local status=0
  HOME=$scratch/home JOURNAL_STREAM=$2 unshare -n "$zelvo" start -f >"$1" 2>"$scratch/err" || status=$?
  [ $status -eq 1 ] || fail "the worker ended with $status, want 1: $(cat "$1" "$scratch/err")"
}

echo '{"node_id": 5}' >"$scratch/home/.zelvo/state.json"
journal=$scratch/journal.txt
: >"$journal"
run_worker "$journal" "$(stat -c '%d:%i' "$journal")"
for want in '<6>\[zelvo.worker\] INFO: =====' '<4>\[zelvo.worker\] WARNING:   节点恢复失败，重新注册' \
            '<3>\[zelvo.worker\] ERROR: Worker 异常: '; do
  grep -q "^$want" "$journal" || fail "no line '$want' in: $(cat "$journal")"
done
grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2} ' "$journal" && fail "a time-stamped line went to the journal: $(cat "$journal")"

echo '{"node_id": 5}' >"$scratch/home/.zelvo/state.json"
terminal=$scratch/terminal.txt other=$scratch/other.txt
: >"$other"
run_worker "$terminal" "$(stat -c '%d:%i' "$other")"
grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2} \[zelvo.worker\] ERROR: Worker 异常: ' "$terminal" ||
  fail "no time-stamped ERROR line with a foreign JOURNAL_STREAM: $(cat "$terminal")"
grep -q '^<[0-9]>' "$terminal" && fail "a priority prefix with a foreign JOURNAL_STREAM: $(cat "$terminal")"
exit $((failures > 0))
