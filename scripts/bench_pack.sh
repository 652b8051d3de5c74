#!/usr/bin/env bash
# Benchmarks `harrowmere-release pack` against `zip -X -r -6` on one
# deterministic version folder of about 200 MB in about 2,000 files, half of
# its bytes incompressible (text, program-like binaries, random data, a few
# large files), in the same run: on one core (taskset -c 0) and on every core,
# and the sizes of the packages and of plain level-6 deflate without restarts.
# Not a test: it prints figures against their targets. It needs the signed
# programs of a Windows build (build/windows, as scripts/test.sh leaves it).
# BENCH_RUNS sets the runs per side (default 3; the fastest counts).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=build/bench-pack
runs="${BENCH_RUNS:-3}"
programs=build/windows/e2e/programs
roots=build/windows/signing/root.crt
for f in "$programs/updater.exe" "$programs/launcher-4.0.1.exe" "$programs/Harrowmere.exe" "$roots"; do
  [ -f "$f" ] || { echo "bench: $f is missing: build the windows preset first"; exit 2; }
done
mkdir -p "$work"

echo "bench: building the release tool (preset release)"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
tool=$root/build/release/bin/harrowmere-release

folder="$work/4.0.1"
if [ ! -f "$work/folder.done" ] || [ "$work/folder.done" -ot "$0" ]; then
  echo "bench: making the version folder"
  rm -rf "$folder"
  python3 - "$folder" <<'PY'
import os, random, sys
sys.path.insert(0, 'scripts')
from bench_data import Data
root = sys.argv[1]
rng = random.Random(20261216)
data = Data(rng)
text, noise, program = data.text, data.noise, data.program

def write(name, data):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)

folders = ['res/%02d' % i for i in range(40)] + ['lib', 'lib/plugins', 'data/\u00e9t\u00e9']
kinds = [('txt', text, 5_000, 110_000, 480), ('dat', noise, 10_000, 140_000, 1000),
         ('dll', program, 20_000, 200_000, 480)]
for ext, make, lo, hi, count in kinds:
    for i in range(count):
        write('%s/%s_%04d.%s' % (rng.choice(folders), ext, i, ext), make(rng.randint(lo, hi)))
write('data/big.log', text(16 << 20))
write('data/media.pak', noise(24 << 20))
write('lib/engine.dll', program(10 << 20))
PY
  cp "$programs/updater.exe" "$folder/updater.exe"
  cp "$programs/launcher-4.0.1.exe" "$folder/launcher.exe"
  cp "$programs/Harrowmere.exe" "$folder/Harrowmere.exe"
  touch "$work/folder.done"
fi
files=$(find "$folder" -type f | wc -l)
bytes=$(du -sb --apparent-size "$folder" | cut -f1)
incompressible=$(find "$folder" -type f \( -name '*.dat' -o -name '*.pak' \) -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "bench: $files files, $bytes bytes, $((incompressible * 100 / bytes))% of them random"

# The fastest of $runs runs of a command, in seconds.
fastest() {
  local best="" t
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" "$work/zip.zip"
    sync
    t=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>&1; } 2>&1 | tail -1)
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$t; fi
  done
  echo "$best"
}
pack=("$tool" pack "$folder" --version 4.0.1 --url https://updates.example/packages/4.0.1.zip --out "$work/out"
      --ca-file "$roots" --quiet)
zip6=(bash -c 'cd "$1" && zip -X -r -6 -q "$2" .' zip "$folder" "$root/$work/zip.zip")

pack1=$(fastest taskset -c 0 "${pack[@]}")
zip1=$(fastest taskset -c 0 "${zip6[@]}")
packn=$(fastest "${pack[@]}")
zipn=$(fastest "${zip6[@]}")
"${pack[@]}" >/dev/null
"${zip6[@]}"
pack_size=$(stat -c %s "$work/out/4.0.1.zip")
zip_size=$(stat -c %s "$work/zip.zip")
# Plain level-6 deflate of each file, without restarts (stored where it does
# not help), against the pack's entries.
read -r plain entries < <(python3 - "$folder" "$work/out/4.0.1.zip" <<'PY'
import os, sys, zipfile, zlib
folder, archive = sys.argv[1], sys.argv[2]
plain = 0
for base, _, files in os.walk(folder):
    for name in files:
        data = open(os.path.join(base, name), 'rb').read()
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        packed = len(c.compress(data) + c.flush())
        plain += min(packed, len(data))
with zipfile.ZipFile(archive) as z:
    entries = sum(i.compress_size for i in z.infolist())
print(plain, entries)
PY
)
verdict() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN {r = a / b; printf "%.3fx (target <= %s: %s)", r, t, (r <= t ? "met" : "MISSED")}'; }
echo "bench: 1 core:  pack ${pack1} s, zip -6 ${zip1} s: $(verdict "$pack1" "$zip1" 1.0)"
echo "bench: $(nproc) cores: pack ${packn} s, zip -6 ${zipn} s: $(verdict "$packn" "$zipn" 0.35)"
echo "bench: package: pack $pack_size bytes, zip -6 $zip_size bytes: $(verdict "$pack_size" "$zip_size" 1.005)"
echo "bench: restarts: entries $entries bytes, plain level 6 $plain bytes: $(verdict "$entries" "$plain" 1.01)"
