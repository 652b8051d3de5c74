#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the portable code
# natively (with sanitizers), then the Windows programs and their tests under
# wine, and the shipped suite (scripts/shipped-suite.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# Whatever the end, no wine server or program of this build stays behind.
trap 'bash scripts/end-wine.sh' EXIT
bash scripts/setup.sh

# Each run again after a death of wine leaves a line in the build's
# wine-deaths/reruns.txt (tests/support/wine_status.py); the last lines count
# them and name each. More than 3 in one run is red: a fault of ours that
# strikes now and then shows as a rising count.
max_reruns=3
for preset in windows windows-x64; do rm -rf "build/$preset/wine-deaths"; done
verdict() {
  local status=$1 lines
  lines=$(cat build/windows/wine-deaths/reruns.txt build/windows-x64/wine-deaths/reruns.txt 2>/dev/null || true)
  local count=0
  [ -n "$lines" ] && count=$(printf '%s\n' "$lines" | wc -l)
  echo "test: $count run(s) again after a death of wine (at most $max_reruns)"
  [ -n "$lines" ] && printf '%s\n' "$lines" | sed 's/^/  /'
  if [ "$count" -gt "$max_reruns" ]; then
    echo "test: FAILED: more than $max_reruns runs again"
    status=1
  fi
  return "$status"
}

jobs=$(nproc)
# The Windows tests mostly wait for wine, so they run twice as many at once as
# there are cores, and at most 8 (4 on a machine of 2 cores).
test_jobs=$((jobs * 2 < 8 ? jobs * 2 : 8))
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host
# The fuzz targets, for FUZZ_SECONDS each (default 30).
bash scripts/fuzz.sh

# The shipped 32-bit programs are always built.
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
# Decided before any emulator is registered for 32-bit programs.
if bash scripts/shipped-suite.sh native; then
  # The whole Windows suite on the shipped build, the shipped suite included.
  build/windows/wine-run cmd /c exit
  status=0
  ctest --preset windows -j "$test_jobs" || status=1
  verdict $status
  exit
fi

# This machine's kernel runs no 32-bit code, so the Windows tests run on the
# same sources built for x86-64, and then the shipped suite runs the shipped
# build under an emulator, after the other Windows tests: while the emulator
# is registered, every new wine prefix sets up its 32-bit half slowly.
echo "test: this machine cannot run 32-bit programs; running the Windows tests on the x86-64 build"
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 -j "$jobs"
# The build's wine prefix is made before the tests are listed, so that listing
# them does not wait for it on a loaded machine.
build/windows-x64/wine-run cmd /c exit
status=0
ctest --preset windows-x64 -j "$test_jobs" || status=1
shipped=0
bash scripts/shipped-suite.sh || shipped=$?
case $shipped in
  0) echo "test: the shipped suite passed" ;;
  3) ;; # skipped, and said so in one line
  *) echo "test: the shipped suite FAILED"; status=1 ;;
esac
verdict $status
