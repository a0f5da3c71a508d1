#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (into build-fuzz/) and runs each one
# for SECONDS seconds (default 60), starting from its seed corpus in fuzz/corpus/.
# New inputs and crash reproducers stay under build-fuzz/runs/<target>/. Exits
# non-zero when the build fails or any target crashes, leaks, hangs, runs out of
# memory or gets a sanitizer report; the failing targets are named at the end.
# Needs the packages of `scripts/install-test-deps.sh --all`.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

cd "$(dirname "${BASH_SOURCE[0]}")/.."
if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "clang++-14 not found: run scripts/install-test-deps.sh --all first" >&2
  exit 1
fi

build="build-fuzz"
CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DPELLIX_FUZZ=ON -DPELLIX_TESTS=OFF -DPELLIX_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target pellix_fuzzers -j 2

# Every report ends the run with an error; stacks come out symbolized.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

failed=()
for seeds in fuzz/corpus/*/; do
  target="$(basename "$seeds")"
  runs="$build/runs/$target"
  # The seeds are copied so that the inputs libFuzzer adds stay out of the repository.
  mkdir -p "$runs/corpus"
  cp "$seeds"* "$runs/corpus/"
  log="$runs/log"
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$runs/" "$runs/corpus" >"$log" 2>&1; then
    echo "$target: ok, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') inputs"
  else
    echo "$target: FAILED (log: $log)" >&2
    grep -E -A40 '^==[0-9]+== ?ERROR|runtime error|SUMMARY|^artifact_prefix|Test unit written' "$log" | tail -60 >&2 || tail -40 "$log" >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
