#!/usr/bin/env bash
# Benchmark of the package download (not a test): downloads a 200 MB package
# from the loopback test server with DownloadUpdate under wine and prints
#   - the peak memory of that run above an idle run of the same program, which
#     must stay under 16 MB, and
#   - its download time against a bare WinHTTP read loop writing to a file
#     under wine, measured in the same run, as a ratio (target <= 1.1), and
#     beside `curl -o` from the same server, which pays none of wine's costs,
#     as a reference, and
#   - the download time with the package's SHA-256 given beside the time
#     without it, the best of five runs of each, taken in turns.
# Usage: scripts/bench_download.sh [build folder, default build/windows-x64]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows-x64}
size_mb=200
limit_mb=16

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset windows-x64 -B "$build" >/dev/null
fi
cmake --build "$build" --target download_bench winhttp_get >/dev/null

state="$build/bench-server"
server=tests/support/test_server.py
python3 "$server" start "$state"
# The server, the files and the build prefix's wine server and programs end with it.
trap 'python3 "$server" stop "$state"; rm -rf "$state/www/bench" "$state/out"; bash scripts/end-wine.sh "$build/wineprefix"' EXIT
mkdir -p "$state/www/bench" "$state/out"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$state/www/bench/package.zip"
url="http://127.0.0.1:$(cat "$state/port")/bench/package.zip"
winpath() { echo "Z:$(realpath "$1")" | tr / '\\'; }

# Runs the command and prints "<max resident KiB> <wall seconds>" of it.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
out = subprocess.run(sys.argv[1:], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
wall = time.monotonic() - start
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, "%.3f" % wall, out)
PY
}

run="$build/wine-run"
exe="$build/bin/download_bench.exe"
"$run" "$exe" idle >/dev/null  # the prefix and the wine server are ready from here on

read -r idle_kb _ idle_out < <(measure "$run" "$exe" idle)
read -r dl_kb dl_wall dl_out < <(measure "$run" "$exe" "$url" "$(winpath "$state/out")")
cmp -s "$state/www/bench/package.zip" "$state/out/Harrowmere/versionbench.zip" || { echo "bench: archive differs"; exit 1; }
read -r _ bare_wall bare_out < <(measure "$run" "$build/bin/winhttp_get.exe" "$url" "$(winpath "$state/out")\\bare.zip")
cmp -s "$state/www/bench/package.zip" "$state/out/bare.zip" || { echo "bench: the bare loop's file differs"; exit 1; }
curl_start=$(date +%s.%N)
curl -s -o "$state/out/curl.zip" "$url"
curl_end=$(date +%s.%N)

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
dl_seconds=$(field seconds "$dl_out")

sha256=$(sha256sum "$state/www/bench/package.zip" | cut -d' ' -f1)
plain_runs=() digest_runs=()
for _ in 1 2 3 4 5; do
  plain_runs+=("$(field seconds "$("$run" "$exe" "$url" "$(winpath "$state/out")")")")
  digest_runs+=("$(field seconds "$("$run" "$exe" "$url" "$(winpath "$state/out")" "$sha256")")")
  cmp -s "$state/www/bench/package.zip" "$state/out/Harrowmere/versionbench.zip" || { echo "bench: archive differs"; exit 1; }
done
python3 - "$idle_kb" "$dl_kb" "$dl_seconds" "$dl_wall" "$curl_start" "$curl_end" "$limit_mb" "$size_mb" \
  "$(field seconds "$bare_out")" "$bare_wall" \
  "$(field peak_working_set "$idle_out")" "$(field peak_working_set "$dl_out")" \
  "$(field peak_private "$idle_out")" "$(field peak_private "$dl_out")" <<'PY'
import sys
idle_kb, dl_kb, dl_s, dl_wall, c0, c1, limit, size, bare_s, bare_wall = map(float, sys.argv[1:11])
ws_idle, ws_dl, priv_idle, priv_dl = (int(x) / 2**20 for x in sys.argv[11:15])
curl_s = c1 - c0
above = (dl_kb - idle_kb) / 1024
print(f"package: {size:.0f} MB over loopback HTTP")
print(f"peak resident memory (host view): idle {idle_kb/1024:.1f} MB, download {dl_kb/1024:.1f} MB, above idle {above:.1f} MB (limit {limit:.0f} MB)")
print(f"peak working set (Windows view): idle {ws_idle:.1f} MB, download {ws_dl:.1f} MB; peak private bytes: idle {priv_idle:.1f} MB, download {priv_dl:.1f} MB")
print(f"download time: DownloadUpdate {dl_s:.2f} s ({size/dl_s:.0f} MB/s; {dl_wall:.2f} s with wine start-up), "
      f"bare WinHTTP loop {bare_s:.2f} s ({size/bare_s:.0f} MB/s; {bare_wall:.2f} s with wine start-up), "
      f"curl -o {curl_s:.2f} s ({size/curl_s:.0f} MB/s)")
print(f"ratio DownloadUpdate / bare WinHTTP loop: {dl_s/bare_s:.2f} (target <= 1.1)")
print(f"ratio DownloadUpdate / curl: {dl_s/curl_s:.2f} (native, a reference)")
if above >= limit:
    sys.exit(f"bench: peak memory {above:.1f} MB above idle is over {limit:.0f} MB")
PY
python3 - "${plain_runs[*]}" "${digest_runs[*]}" <<'PY'
import sys
plain, digest = (min(map(float, runs.split())) for runs in sys.argv[1:3])
print(f"download time, best of 5: without digest {plain:.2f} s, with digest {digest:.2f} s")
print(f"ratio with digest / without: {digest/plain:.2f} (target <= 1.1)")
PY
