#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`: clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for a bounded time:
# FUZZ_SECONDS each (default 30). Any crash, leak or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-30}"
build=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j "$(nproc)"

read -r -a fuzzers <"$build/fuzzers.txt"
status=0
for name in "${fuzzers[@]}"; do
  corpus="$build/corpus/$name"
  seeds="$build/seeds/$name"
  rm -rf "$seeds"
  mkdir -p "$corpus" "$seeds"
  if [ -x "$build/bin/${name}_seeds" ]; then "$build/bin/${name}_seeds" "$seeds"; fi
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$seeds/"; fi
  echo "fuzz: $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/bin/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$build/" "$corpus" "$seeds" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; see $build/$name.log"
    tail -n 40 "$build/$name.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$name.log" | sed "s/^/fuzz: $name /"
  fi
done
exit "$status"
