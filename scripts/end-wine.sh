#!/usr/bin/env bash
# Ends the wine server of each wine prefix under the given folders (default:
# build), and with it every wine program and background process of that
# prefix: what the tests, the benchmarks and the main job leave running, also
# after a failure or an interruption. A prefix whose server has ended already
# is passed over.
cd "$(dirname "$0")/.."
server=/usr/bin/wineserver
[ -x /usr/lib/wine/wineserver64 ] && server=/usr/lib/wine/wineserver64
find "${@:-build}" -maxdepth 3 -type d -name wineprefix -prune -print 2>/dev/null |
  while read -r prefix; do
    WINEPREFIX=$(realpath "$prefix") "$server" -k </dev/null >/dev/null 2>&1 || true
  done
exit 0
