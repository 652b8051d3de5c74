#!/usr/bin/env bash
# Benchmark of the update pass under wine (not a test): a pass that finds no
# new version against a bare program that does the same one WinHTTP GET, and
# the same for an updater with a maximum age for the manifest (two requests
# and a signature verified on every pass), and the time and peak memory of a
# pass that installs a 150 MB package.
# Usage: scripts/bench_pass.sh [build folder, default build/windows-x64]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows-x64}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset windows-x64 -B "$build" >/dev/null
fi
cmake --build "$build" --target e2e_updater e2e_updater_max_age e2e_trust_root e2e_launcher_401 e2e_main recorder \
  winhttp_get >/dev/null
build=$(cd "$build" && pwd)
server=/usr/bin/wineserver
[ -x /usr/lib/wine/wineserver64 ] && server=/usr/lib/wine/wineserver64
E2E_BUILD_DIR="$build" E2E_SOURCE_DIR="$(pwd)" E2E_WINE=/usr/lib/wine/wine64 E2E_WINESERVER=$server \
  E2E_TRIVIAL="$build/bin/recorder.exe" E2E_BARE_GET="$build/bin/winhttp_get.exe" \
  exec python3 tests/e2e/bench_pass.py
