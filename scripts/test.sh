#!/usr/bin/env bash
# Sets up, builds and runs every test. With "asan" as argument, the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
# Paths relative to the checkout, so that ccache serves a fresh clone too.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
