#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang with the address and
# undefined-behaviour sanitizers) and runs each on its seed corpus in fuzz/corpus for
# SECONDS (default 20). Inputs it finds go to a scratch directory, not into the repo.
# Exits non-zero when any target crashes; the crashing input is kept in build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
# Paths relative to the checkout, so that ccache serves a fresh clone too.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
scripts/setup.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake --preset fuzz "${launcher[@]}" >/dev/null
cmake --build --preset fuzz

# The agent reads request heads of up to 64 KiB, and must be seen going past that.
max_len() {
  case "$1" in
    agent_request) echo 70000 ;;
    *) echo 4096 ;;
  esac
}

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0 failed=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  scratch=$(mktemp -d)
  log=build/fuzz/fuzz_$name.log
  if build/fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/fuzz/crash-"$name"- \
      "$scratch" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$name: ${runs:-?} runs, no crash"
    passed=$((passed + 1))
  else
    echo "fuzz_$name: FAILED (log: $log)"
    grep -A30 -m1 'ERROR\|==ERROR\|runtime error\|deadly signal' "$log" || tail -40 "$log"
    failed=$((failed + 1))
  fi
  rm -rf "$scratch"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
