#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the portable code
# natively (with sanitizers), then the Windows programs and their tests under
# wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
ctest --preset host
# The fuzz targets, for FUZZ_SECONDS each (default 30).
bash scripts/fuzz.sh

# The shipped 32-bit programs are always built.
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
if /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  windows_preset=windows
else
  # This machine's kernel runs no 32-bit code, so wine cannot run the 32-bit
  # build: the Windows tests run on the same sources built for x86-64.
  echo "test: this machine cannot run 32-bit programs; running the Windows tests on the x86-64 build"
  windows_preset=windows-x64
  cmake --preset windows-x64 >/dev/null
  cmake --build --preset windows-x64 -j "$jobs"
fi
ctest --preset "$windows_preset"
