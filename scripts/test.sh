#!/usr/bin/env bash
# Builds velmio and runs every test with ctest.
# usage: scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
# The tested form has its debug information (crash reports name source
# lines), also in a folder the release build of main.sh used before.
"$top/scripts/build.sh" "$dir" -DVELMIO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
