#!/usr/bin/env bash
# Builds velmio and runs every test with ctest.
# usage: scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
"$top/scripts/build.sh" "$dir" -DVELMIO_WERROR=ON "$@"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
