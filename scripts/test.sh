#!/usr/bin/env bash
# Sets up, builds and runs every test. With "asan" as argument, the sanitizer build; any
# further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
# Paths relative to the checkout, so that ccache serves a fresh clone too.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# The tests talk to 127.0.0.1 only and some bind the agent's fixed port: where a private
# network namespace can be had, run them in one, so that they neither meet a real agent on
# this machine nor reach anything beyond the loopback interface.
netns=(unshare -n)
[ "$(id -u)" -eq 0 ] || netns=(unshare -rn)
if "${netns[@]}" ip link set lo up 2>/dev/null; then
  exec "${netns[@]}" bash -c 'ip link set lo up && exec ctest --preset "$@"' bash "$preset" "$@"
fi
ctest --preset "$preset" "$@"
