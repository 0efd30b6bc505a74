#!/usr/bin/env bash
# Sets up, builds and runs the main job on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
build/release/zelvo detect --json
