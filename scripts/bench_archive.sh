#!/usr/bin/env bash
# Benchmarks the ZIP reader and ExtractArchive on a deterministic package of
# about 150 MB in about 2,000 files (text, already-compressed data,
# program-like binaries). Not a test: it prints ratios and peak memory.
#   (a) the host build reading every entry (inflate and CRC-32, output
#       discarded) against a bare zlib loop, the limit, and `unzip -tq`;
#   (b) the Windows build's ExtractArchive under wine (x86-64 build) into an
#       emptied folder against its limit, measured in the same run: one bare
#       unzip program under wine doing the same work with no checks (the
#       central directory read whole, then for each entry its folders, the
#       file, its data read through one 256 KB window as ExtractArchive reads
#       it, inflate or copy in 256 KB pieces, CRC-32 and the writes, in one
#       process),
#       whose tree must equal ExtractArchive's; and beside them native
#       `unzip -oq`, which pays none of wine's cost per call, as a reference.
# BENCH_RUNS sets the runs per side (default 3; the fastest counts).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=build/bench
runs="${BENCH_RUNS:-3}"
mkdir -p "$work"
# The benchmark's wine server and programs end with it.
trap 'bash scripts/end-wine.sh build/bench-w64' EXIT

echo "bench: building (host release, windows-x64 release)"
cmake -S . -B build/bench-host -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARROWMERE_SANITIZE=OFF >/dev/null
cmake --build build/bench-host --target archive_read_bench >/dev/null
cmake --preset windows-x64 -B build/bench-w64 >/dev/null
cmake --build build/bench-w64 --target extract_bench >/dev/null

package="$work/package.zip"
if [ ! -f "$package" ] || [ "$package" -ot "$0" ]; then
  echo "bench: making the package"
  python3 - "$package" <<'PY'
import random, sys, zipfile
sys.path.insert(0, 'scripts')
from bench_data import Data
rng = random.Random(20261215)
data = Data(rng)
text, compressed, program = data.text, data.noise, data.program

kinds = [('txt', text, 5_000, 110_000, 700), ('dat', compressed, 10_000, 140_000, 600), ('dll', program, 20_000, 200_000, 700)]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    folders = ['res/%02d/' % i for i in range(40)]
    for f in folders:
        z.writestr(zipfile.ZipInfo(f, (2026, 12, 15, 0, 0, 0)), b'')
    total = 0
    for ext, make, lo, hi, count in kinds:
        for i in range(count):
            data = make(rng.randint(lo, hi))
            total += len(data)
            name = rng.choice(folders) + '%s_%04d.%s' % (ext, i, ext)
            info = zipfile.ZipInfo(name, (2026, 12, 15, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
print('bench: package of %d files, %.1f MB unpacked' % (sum(k[4] for k in kinds), total / 1e6))
PY
fi

# run <label> <command..>: the fastest of $runs runs; sets $best (seconds),
# $peak (KB) and, for a program that prints the seconds of its own work as
# its last line, $inner (the fastest of those).
run() {
  local label=$1
  shift
  best=
  inner=
  peak=0
  for _ in $(seq "$runs"); do
    [ -n "${before:-}" ] && eval "$before"
    local start end kb own
    start=$(date +%s.%N)
    /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >"$work/out.txt"
    end=$(date +%s.%N)
    kb=$(tail -n 1 "$work/time.txt")
    own=$(tail -n 1 "$work/out.txt" | tr -d '\r' | awk 'NF == 1 && $1 ~ /^[0-9]+\.[0-9]+$/ { print $1 }')
    local t
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    if [ -n "$own" ] && { [ -z "$inner" ] || [ "$(echo "$own < $inner" | bc -l)" = 1 ]; }; then inner=$own; fi
    if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
  done
  local own_text=
  [ -n "$inner" ] && own_text=$(printf '  own %6.3f s' "$inner")
  printf 'bench: %-34s %7.3f s  %7.1f MB/s  peak %6.1f MB%s\n' "$label" "$best" \
    "$(echo "$bytes / $best / 1000000" | bc -l)" "$(echo "$peak / 1024" | bc -l)" "$own_text"
}

bytes=$(build/bench-host/bin/archive_read_bench reader "$package" | cut -d' ' -f1)
echo "bench: $(unzip -Z1 "$package" | wc -l) entries, $(stat -c %s "$package") bytes packed, $bytes unpacked"

echo "bench: (a) reading every entry on the host"
before=
run "bare zlib loop" build/bench-host/bin/archive_read_bench zlib "$package"; zlib_t=$best
run "ZIP reader" build/bench-host/bin/archive_read_bench reader "$package"; reader_t=$best; reader_peak=$peak
run "unzip -tq" unzip -tq "$package"; unzip_t=$best
run "empty run" build/bench-host/bin/archive_read_bench empty "$package"; empty_peak=$peak

echo "bench: (b) unpacking into an emptied folder"
dest="$root/$work/out"
bare_dest="$root/$work/out-bare"
win_package="Z:$(echo "$root/$package" | tr / '\\')"
wine=build/bench-w64/wine-run
"$wine" build/bench-w64/bin/extract_bench.exe empty >/dev/null  # the prefix and the wine server
before='rm -rf "$dest"; mkdir -p "$dest"; sync'
run "ExtractArchive under wine" "$wine" build/bench-w64/bin/extract_bench.exe extract "$win_package" \
  "Z:$(echo "$dest" | tr / '\\')"
extract_t=$best; extract_own=$inner; extract_peak=$peak
before='rm -rf "$bare_dest"; mkdir -p "$bare_dest"; sync'
run "bare unzip under wine" "$wine" build/bench-w64/bin/extract_bench.exe bare "$win_package" \
  "Z:$(echo "$bare_dest" | tr / '\\')"
bare_t=$best; bare_own=$inner
diff -r "$dest" "$bare_dest" >/dev/null || { echo "bench: the bare unzip's tree differs from ExtractArchive's"; exit 1; }
before='rm -rf "$dest"; mkdir -p "$dest"; sync'
run "unzip -oq (native)" unzip -oq "$package" -d "$dest"; unzipo_t=$best
before=
run "ExtractArchive empty run" "$wine" build/bench-w64/bin/extract_bench.exe empty; extract_empty_peak=$peak
rm -rf "$dest" "$bare_dest"

ratio() { echo "$1 / $2" | bc -l; }
printf 'bench: (a) ZIP reader / bare zlib loop   = %.3f (target <= 1.15)\n' "$(ratio "$reader_t" "$zlib_t")"
printf 'bench: (a) ZIP reader / unzip -tq        = %.3f\n' "$(ratio "$reader_t" "$unzip_t")"
printf 'bench: (a) peak memory above empty run   = %.1f MB (target <= 16)\n' \
  "$(echo "($reader_peak - $empty_peak) / 1024" | bc -l)"
printf "bench: (b) ExtractArchive / bare unzip  = %.3f in the programs' own time (target <= 1.1)\n" \
  "$(ratio "$extract_own" "$bare_own")"
printf 'bench: (b) ExtractArchive / bare unzip  = %.3f in wall time, wine start included\n' \
  "$(ratio "$extract_t" "$bare_t")"
printf 'bench: (b) ExtractArchive / unzip -oq   = %.3f (native, a reference)\n' "$(ratio "$extract_t" "$unzipo_t")"
printf 'bench: (b) peak memory above empty run   = %.1f MB (target <= 16)\n' \
  "$(echo "($extract_peak - $extract_empty_peak) / 1024" | bc -l)"
