#!/usr/bin/env bash
# One whole update cycle on this machine: builds the programs, publishes
# version 4.0.1 with harrowmere-release (a signed package, its manifest and
# the manifest's signature, which the updater checks first)
# on the loopback update server, installs version 4.0.0 into a fresh
# application folder, runs its starter script under wine and shows the log,
# the folders before and after and the start program starting the new
# version. Everything but the build is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null

# The shipped build is 32-bit; a machine that cannot run 32-bit code runs the
# same sources built for x86-64.
if /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  preset=windows loader=/usr/bin/wine
else
  preset=windows-x64 loader=/usr/lib/wine/wine64
fi
build=${MAIN_JOB_BUILD_DIR:-build/$preset}
server=/usr/bin/wineserver
[ -x /usr/lib/wine/wineserver64 ] && server=/usr/lib/wine/wineserver64
cmake --preset "$preset" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target e2e_updater e2e_launcher_400 e2e_launcher_401 e2e_main recorder \
  e2e_trust_root release_tool_host >/dev/null

# Whatever the end, the cycle's wine server and programs go with it.
trap 'bash scripts/end-wine.sh "$build/main-job"' EXIT
E2E_BUILD_DIR="$(pwd)/$build" E2E_SOURCE_DIR="$(pwd)" E2E_WINE=$loader E2E_WINESERVER=$server \
  E2E_RELEASE_TOOL="$(pwd)/$build/host-tools/bin/harrowmere-release" python3 tests/e2e/main_job.py
