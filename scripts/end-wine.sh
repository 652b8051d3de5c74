#!/usr/bin/env bash
# Ends the wine server of each wine prefix under the given folders (default:
# build), and with it every wine program and background process of that
# prefix: what the tests, the benchmarks and the main job leave running, also
# after a failure or an interruption. A wine program still starting (one that
# the emulator takes a minute to start) is not yet known to the server: it is
# ended by its process id, found by the prefix in its environment, before it
# can start a server of its own. A prefix whose server has ended already is
# passed over.
cd "$(dirname "$0")/.."
server=/usr/bin/wineserver
[ -x /usr/lib/wine/wineserver64 ] && server=/usr/lib/wine/wineserver64
find "${@:-build}" -maxdepth 3 -type d -name wineprefix -prune -print 2>/dev/null |
  while read -r prefix; do
    prefix=$(realpath "$prefix")
    WINEPREFIX=$prefix "$server" -k </dev/null >/dev/null 2>&1
    for environ in $(grep -lzxF "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null); do
      pid=${environ#/proc/}
      pid=${pid%/environ}
      [ "$pid" = $$ ] || kill -KILL "$pid" 2>/dev/null
    done
    WINEPREFIX=$prefix "$server" -k </dev/null >/dev/null 2>&1
  done
exit 0
