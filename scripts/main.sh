#!/usr/bin/env bash
# The main job: builds velmio in release form.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
echo "main: built into $top/build"
