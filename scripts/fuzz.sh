#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time.
# usage: scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
dir=$top/build-fuzz
CC=clang CXX=clang++ "$top/scripts/build.sh" "$dir" -DVELMIO_FUZZ=ON -DVELMIO_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug
mapfile -t targets < <(find "$dir" -maxdepth 3 -type f -executable -name 'fuzz_*' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  seeds=$top/tests/fuzz/$name
  [ -d "$seeds" ] || seeds=
  echo "fuzz: $name for ${secs}s"
  (cd "$dir" && "$t" -max_total_time="$secs" -print_final_stats=0 "$corpus" $seeds 2>&1 | tail -n 3)
done
