#!/usr/bin/env bash
# Benchmark of the download with a chunk index and of resumption (not a test).
# Makes a package of about 200 MB (2,000 files, half of them incompressible,
# one of 50 MB) and versions derived from it, each with its chunk index, serves
# them from the loopback test server, which counts the bytes that it sends, and
# downloads each new version with DownloadUpdate under wine as the updater of
# the version before it would (its package as the seed), printing every figure
# against its target. Counted: the manifest, the index and every range (this
# build fetches no signature). The packages are ZIP files of deflated entries,
# stored where deflate does not make them smaller, in sorted order with fixed
# times, as pack writes them.
# Usage: scripts/bench_delta.sh [windows build folder, default build/windows] [host build, default build/host]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows}
host=${2:-build/host}
[ -f "$build/CMakeCache.txt" ] || cmake --preset windows >/dev/null
[ -f "$host/CMakeCache.txt" ] || cmake --preset host >/dev/null
cmake --build "$build" --target delta_bench >/dev/null
cmake --build "$host" --target chunk_index_writer >/dev/null

state="$build/bench-delta-server"
server=tests/support/test_server.py
python3 "$server" start "$state"
trap 'python3 "$server" stop "$state"; rm -rf "$state/www/delta" "$state/out"; bash scripts/end-wine.sh "$build/wineprefix"' EXIT
www="$state/www/delta"
mkdir -p "$www" "$state/out"
port=$(cat "$state/port")
base="http://127.0.0.1:$port/delta"

# The versions: v1 is the base; v0 is two releases older than v2.
python3 - "$www" "$base" <<'PY'
import hashlib, io, json, os, random, sys, zipfile, zlib
www, base = sys.argv[1:]
rng = random.Random(1)

def text(n):
    words = [b"harrow", b"mere", b"update", b"chunk", b"index", b"seed", b"range", b"window", b"data"]
    return b" ".join(rng.choice(words) for _ in range(n // 6))[:n]

tree = {}
for i in range(2000):
    size = rng.randint(20_000, 200_000)
    name = "data/%02d/file%04d.%s" % (i % 40, i, "bin" if i % 2 else "txt")
    tree[name] = rng.randbytes(size) if i % 2 else text(size)
tree["data/big/huge.bin"] = rng.randbytes(50 * 2**20)
tree["data/20/drop.bin"] = rng.randbytes(10 * 2**20)
for exe in ("updater.exe", "launcher.exe", "Harrowmere.exe"):
    tree[exe] = rng.randbytes(400_000) + text(600_000)

def package(name, files):
    path = os.path.join(www, name + ".zip")
    with zipfile.ZipFile(path, "w") as z:
        for entry in sorted(files, key=lambda n: n.encode()):
            info = zipfile.ZipInfo(entry, (1980, 1, 1, 0, 0, 0))
            data = files[entry]
            deflated = zlib.compressobj(6, zlib.DEFLATED, -15)
            small = deflated.compress(data) + deflated.flush()
            info.compress_type = zipfile.ZIP_DEFLATED if len(small) < len(data) else zipfile.ZIP_STORED
            z.writestr(info, data, compresslevel=6)
    return path

def edited(files, **changes):
    out = dict(files)
    out.update(changes)
    return out

v1 = tree
huge = bytearray(tree["data/big/huge.bin"]); huge[30 * 2**20:30 * 2**20 + 64] = rng.randbytes(64)
rebuilt = {exe: rng.randbytes(400_000) + text(600_000) for exe in ("updater.exe", "launcher.exe", "Harrowmere.exe")}
versions = {
    "v1": v1,
    "a": edited(v1, **{"data/big/huge.bin": bytes(huge)}),
    "b": edited(v1, **rebuilt),
    "c": edited(v1, **{"data/19/added.bin": rng.randbytes(2**20)}),
    "d": {k: v for k, v in v1.items() if k != "data/20/drop.bin"},
}
versions["v0"] = edited(v1, **{exe: rng.randbytes(400_000) + text(600_000) for exe in rebuilt},
                        **{"data/%02d/file%04d.bin" % (i % 40, i): rng.randbytes(50_000) for i in range(1, 400, 2)})
versions["v2"] = edited(versions["b"], **{"data/big/huge.bin": bytes(huge)})
sizes = {}
for name, files in versions.items():
    path = package(name, files)
    sizes[name] = os.path.getsize(path)
    # The three programs' compressed size in package b, for target (b).
with zipfile.ZipFile(os.path.join(www, "b.zip")) as z:
    sizes["b_programs"] = sum(z.getinfo(e).compress_size for e in rebuilt)
json.dump(sizes, open(os.path.join(www, "sizes.json"), "w"))
PY
"$host/bin/chunk_index_writer" "$www"/*.zip
for v in v1 a b c d v0 v2; do
  sha=$(sha256sum "$www/$v.zip" | cut -d' ' -f1)
  csha=$(sha256sum "$www/$v.zip.chunks" | cut -d' ' -f1)
  printf '{"Version": "%s", "Packages": {"Win": {"Url": "%s/%s.zip", "Sha256": "%s", "ChunksUrl": "%s/%s.zip.chunks", "ChunksSha256": "%s"}}}\n' \
    "$v" "$base" "$v" "$sha" "$base" "$v" "$csha" >"$www/$v.json"
  printf '{"Version": "%s", "Packages": {"Win": {"Url": "%s/%s.zip", "Sha256": "%s"}}}\n' \
    "$v" "$base" "$v" "$sha" >"$www/$v-plain.json"
done

run="$build/wine-run"
exe="$build/bin/delta_bench.exe"
out="$state/out"
winout="Z:$(realpath "$out" | tr / '\\')"
"$run" "$exe" idle >/dev/null
idle_ws=$("$run" "$exe" idle | sed -n 's/.*peak_working_set=\([0-9]*\).*/\1/p')
sent() { curl -s "http://127.0.0.1:$port/__sent?reset=1"; }

# One download: <manifest> <installed version> <seed package or -> [package params];
# prints "<bytes sent> <seconds> <peak working set>".
download() {
  rm -rf "$out/Harrowmere"; mkdir -p "$out/Harrowmere"
  [ "$3" = - ] || cp "$www/$3.zip" "$out/Harrowmere/seed_$2.zip"
  rm -f "$www"/*.params
  [ -z "${4:-}" ] || for f in "$www"/*.zip; do printf '%s' "$4" >"$f.params"; done
  sent >/dev/null
  local line
  line=$("$run" "$exe" "$base/$1.json" "$winout" "$2" 2>>"$out/log.txt" || true)
  echo "$(sent) $(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line") $(sed -n 's/.*peak_working_set=\([0-9]*\).*/\1/p' <<<"$line")"
}
verify() { cmp -s "$www/$1.zip" "$out/Harrowmere/version$1.zip" || { echo "bench: the archive of $1 differs"; exit 1; }; }

read -r whole_plain_b _ whole_plain_ws < <(download v1-plain v0 -); verify v1
read -r whole_index_b _ whole_index_ws < <(download v1 v0 -); verify v1
read -r a_b _ a_ws < <(download a v1 v1); verify a
# The times: the best of three runs of each, taken in turns, over loopback and
# at 100 Mbit/s (12.5 MB/s), where the whole package takes some 15 s.
best() { python3 -c 'import sys; print(min(map(float, sys.argv[1:])))' "$@"; }
plain_runs=() index_runs=() a_runs=()
for _ in 1 2 3; do
  plain_runs+=("$(download v1-plain v0 - | cut -d' ' -f2)")
  index_runs+=("$(download v1 v0 - | cut -d' ' -f2)")
  a_runs+=("$(download a v1 v1 | cut -d' ' -f2)")
done
whole_plain_s=$(best "${plain_runs[@]}") whole_index_s=$(best "${index_runs[@]}") a_s=$(best "${a_runs[@]}")
slow_plain_s=$(download v1-plain v0 - rate=12500000 | cut -d' ' -f2); verify v1
slow_a_s=$(download a v1 v1 rate=12500000 | cut -d' ' -f2); verify a
read -r b_b _ b_ws < <(download b v1 v1); verify b
read -r c_b _ c_ws < <(download c v1 v1); verify c
read -r d_b _ d_ws < <(download d v1 v1); verify d
read -r f_b _ f_ws < <(download v2 v0 v0); verify v2
read -r g_b _ g_ws < <(download a v1 v1 "ranges=ignore"); verify a
# (e): a whole download cut at 90 %, then the next pass.
size_v1=$(stat -c %s "$www/v1.zip")
download v1-plain v0 - "short=$((size_v1 * 9 / 10))" >/dev/null
rm -f "$www"/*.params; sent >/dev/null
"$run" "$exe" "$base/v1-plain.json" "$winout" v0 >/dev/null 2>>"$out/log.txt"; e_b=$(sent); verify v1

python3 - "$www" "$idle_ws" "$whole_plain_b" "$whole_plain_s" "$whole_index_b" "$whole_index_s" "$a_b" "$a_s" \
  "$b_b" "$c_b" "$d_b" "$e_b" "$f_b" "$g_b" "$whole_plain_ws" "$whole_index_ws" "$a_ws" "$b_ws" "$c_ws" "$d_ws" \
  "$f_ws" "$g_ws" "$slow_plain_s" "$slow_a_s" <<'PY'
import json, os, sys, zipfile
www = sys.argv[1]
idle_ws, plain_b, plain_s, index_b, index_s, a_b, a_s, b_b, c_b, d_b, e_b, f_b, g_b = map(float, sys.argv[2:15])
peaks = [int(x) for x in sys.argv[15:23] if x]
slow_plain, slow_a = map(float, sys.argv[23:25])
sizes = json.load(open(os.path.join(www, "sizes.json")))
index = lambda v: os.path.getsize(os.path.join(www, v + ".zip.chunks"))
manifest = lambda v: os.path.getsize(os.path.join(www, v + ".json"))
def central(v):
    with open(os.path.join(www, v + ".zip"), "rb") as f:
        data = f.read()
    at = data.rfind(b"PK\x05\x06")
    return int.from_bytes(data[at + 12:at + 16], "little") + (len(data) - at)
KiB, MB = 1024, 10**6
def chunks(v):
    raw = open(os.path.join(www, v + ".zip.chunks"), "rb").read()
    n = int.from_bytes(raw[32:40], "little")
    return [(int.from_bytes(raw[40 + 44 * i + 8:40 + 44 * i + 12], "little"), raw[40 + 44 * i + 12:40 + 44 * i + 44])
            for i in range(n)]
def lacking(new, old):
    """The bytes of `new`'s chunks that `old` lacks: what any download by these chunks fetches."""
    have = {h for _, h in chunks(old)}
    return sum(n for n, h in chunks(new) if h not in have)
def row(name, got, target, note=""):
    print(f"{name:<58} {got/KiB:>10.0f} KiB  target <= {target/KiB:>8.0f} KiB  {'ok' if got <= target else 'MISSED'} {note}")
print(f"package v1: {sizes['v1']/MB:.1f} MB, index {index('v1')/KiB:.0f} KiB; every figure counts manifest, index and ranges")
row("(a) 64 bytes changed in place in the 50 MB file", a_b, 512 * KiB, f"(chunks the seed lacks {lacking('a', 'v1')/KiB:.0f} KiB)")
row("(b) three programs rebuilt", b_b, 1.1 * sizes["b_programs"] + index("b") + manifest("b"),
    f"(their compressed size {sizes['b_programs']/KiB:.0f} KiB; chunks the seed lacks {lacking('b', 'v1')/KiB:.0f} KiB)")
row("(c) a 1 MB file added in the middle", c_b, 1.1 * MB + index("c") + central("c") + manifest("c"),
    f"(central directory {central('c')/KiB:.0f} KiB; chunks the seed lacks {lacking('c', 'v1')/KiB:.0f} KiB)")
row("(d) a 10 MB file removed", d_b, index("d") + central("d") + 64 * KiB + manifest("d"),
    f"(chunks the seed lacks {lacking('d', 'v1')/KiB:.0f} KiB)")
row("(e) the pass after a download cut at 90 %", e_b, 0.1 * sizes["v1"] + 256 * KiB + manifest("v1-plain"))
# (f): the ideal is what v2 shares with no chunk of v0.
ideal = lacking("v2", "v0")
print(f"{'(f) from a version two releases older':<58} {f_b/KiB:>10.0f} KiB  ideal (chunks v0 lacks) {ideal/KiB:.0f} KiB"
      f" + index {index('v2')/KiB:.0f} KiB")
ok = g_b >= sizes["a"]
print(f"{'(g) a server that ignores Range: whole download, installs':<58} {g_b/KiB:>10.0f} KiB  whole package {sizes['a']/KiB:.0f} KiB  {'ok' if ok else 'MISSED'}")
print(f"time of (a)'s download: {a_s:.2f} s against {plain_s:.2f} s for the whole package without an index: "
      f"{a_s/plain_s:.2f} over loopback; {slow_a:.2f} s against {slow_plain:.2f} s: {slow_a/slow_plain:.2f} at 100 Mbit/s"
      f" (target <= 0.5; the download step only)")
print(f"whole download with an index and no seed: {index_s:.2f} s against {plain_s:.2f} s without: "
      f"{index_s/plain_s:.2f} over loopback, best of three each (target <= 1.05)")
above = (max(peaks) - idle_ws) / 2**20
names = ["whole, no index", "whole, index", "a", "b", "c", "d", "f", "g"]
print(f"peak working set: idle {idle_ws/2**20:.1f} MB, highest download {max(peaks)/2**20:.1f} MB, above idle {above:.1f} MB"
      f" (target <= 16 MB) {'ok' if above <= 16 else 'MISSED'}; each above idle: " +
      ", ".join(f"{n} {(p - idle_ws)/2**20:.1f}" for n, p in zip(names, peaks)))
PY
