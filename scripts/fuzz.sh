#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, checks that every object of every
# library in that build carries coverage guards and AddressSanitizer checks
# (a fuzzer is blind to code built without them), then runs each target for a
# short time. A target that fails prints its whole report here; its crashing
# input is kept in build-fuzz/artifacts/ and its log in build-fuzz/logs/.
# usage: scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
dir=$top/build-fuzz
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DVELMIO_FUZZ=ON -DVELMIO_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -j "$(nproc)" --target velmio_fuzzers

mapfile -t libs < <(find "$dir" -name 'lib*.a' -not -path '*/_deps/*' | sort)
if [ ${#libs[@]} -eq 0 ]; then
  echo "fuzz: no libraries in $dir"
  exit 1
fi
blind=0
for lib in "${libs[@]}"; do
  refs=$(nm -A -u "$lib" 2>/dev/null || true)
  # Objects with code of their own (not only the sanitizers' module hooks);
  # an object of data alone has nothing to guard.
  coded=$(nm -A --defined-only "$lib" 2>/dev/null |
    awk '$(NF-1) ~ /^[TtWw]$/ && $NF !~ /^(asan|sancov)\.module_/ { split($1, a, ":"); print a[2] }' | sort -u)
  for obj in $(ar t "$lib"); do
    syms=__asan_init
    if grep -qx "$obj" <<<"$coded"; then syms="$syms __sanitizer_cov_8bit_counters_init"; fi
    for sym in $syms; do
      if ! grep -q "^$lib:$obj: *U $sym\$" <<<"$refs"; then
        echo "fuzz: ${lib#"$dir"/}($obj) has no $sym: built without -fsanitize=fuzzer-no-link,address"
        blind=1
      fi
    done
  done
  if ! grep -q ' U __ubsan_handle_' <<<"$refs"; then
    echo "fuzz: ${lib#"$dir"/} has no UndefinedBehaviorSanitizer checks"
    blind=1
  fi
done
[ "$blind" -eq 0 ] || exit 1
echo "fuzz: ${#libs[@]} libraries carry coverage guards and sanitizer checks"

mapfile -t targets < <(find "$dir" -maxdepth 3 -type f -executable -name 'fuzz_*' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 1
fi
mkdir -p "$dir/artifacts" "$dir/logs"
failed=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$dir/corpus/$name
  log=$dir/logs/$name.log
  mkdir -p "$corpus"
  seeds=$top/tests/fuzz/$name
  [ -d "$seeds" ] || seeds=
  echo "fuzz: $name for ${secs}s"
  if (cd "$dir" && "$t" -max_total_time="$secs" -print_final_stats=0 \
      -artifact_prefix="$dir/artifacts/$name-" "$corpus" $seeds >"$log" 2>&1); then
    grep -E '^#[0-9]+' "$log" | tail -n 1 || true
    tail -n 1 "$log"
  else
    echo "fuzz: $name FAILED; its whole report:"
    cat "$log"
    echo "fuzz: $name kept its input in:"
    ls -1 "$dir/artifacts/$name-"* 2>/dev/null || echo "  (no input file)"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
