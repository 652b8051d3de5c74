#!/usr/bin/env bash
# Benchmark of the download with a chunk index and of resumption (not a test).
# Makes a version folder of about 200 MB (2,000 files, half of them
# incompressible, one of 50 MB) and versions derived from it, packs each with
# `harrowmere-release pack` (its package, chunk index, manifest and the
# manifest's signature), serves them from the loopback test server, which
# counts the bytes that it sends, and downloads each new version with
# DownloadUpdate under wine as the updater of the version before it would (its
# package as the seed), printing every figure against its target. Counted:
# the manifest, its signature, the index and every range.
# The three programs are the test build's, each with its code and debug
# sections made anew by every build of the benchmark (so a rebuild changes
# them throughout); pack signs them with the test signer at a fixed time.
# Every derived version keeps the version text of the base (the launcher's
# version resource is the same), so that it differs from the base by its own
# change alone; the download is told that another version is installed.
# Usage: scripts/bench_delta.sh [windows build folder, default build/windows]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/windows}
[ -f "$build/CMakeCache.txt" ] || cmake --preset windows >/dev/null
cmake --build "$build" --target delta_bench updater_e2e launcher_e2e_401 recorder signing_keys >/dev/null
echo "bench: building the release tool (preset release)"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
tool=$root/build/release/bin/harrowmere-release
signing=$build/signing

state="$build/bench-delta-server"
server=tests/support/test_server.py
python3 "$server" start "$state"
trap 'python3 "$server" stop "$state"; rm -rf "$state/www/delta" "$state/out" "$state/folders"; bash scripts/end-wine.sh "$build/wineprefix"' EXIT
www="$state/www/delta"
folders="$state/folders"
rm -rf "$www" "$folders"
mkdir -p "$www" "$state/out" "$folders"
port=$(cat "$state/port")
base="http://127.0.0.1:$port/delta"
versions=(v1 a b c d v0 v2)

# The version folders: v1 is the base; v0 is two releases older than v2.
# Files that a version shares with v1 are hard links to v1's.
python3 - "$folders" "$build/variants/e2e/updater.exe" "$build/variants/e2e-4.0.1/launcher.exe" \
  "$build/bin/recorder.exe" <<'PY2'
import os, random, struct, sys
sys.path.insert(0, "scripts")
from bench_data import Data
folders, updater, launcher, main = sys.argv[1:]
rng = random.Random(1)
data = Data(rng)

tree = {}
for i in range(2000):
    size = rng.randint(20_000, 200_000)
    name = "data/%02d/file%04d.%s" % (i % 40, i, "bin" if i % 2 else "txt")
    tree[name] = data.noise(size) if i % 2 else data.text(size)
tree["data/big/huge.bin"] = data.noise(50 * 2**20)
tree["data/20/drop.bin"] = data.noise(10 * 2**20)
templates = {"updater.exe": updater, "launcher.exe": launcher, "Harrowmere.exe": main}

def built(template):
    """The program as another build of it: its code and debug sections anew."""
    pe = bytearray(open(template, "rb").read())
    header = struct.unpack_from("<I", pe, 0x3C)[0]
    sections = struct.unpack_from("<H", pe, header + 6)[0]
    table = header + 24 + struct.unpack_from("<H", pe, header + 20)[0]
    for i in range(sections):
        name, _, _, size, at = struct.unpack_from("<8sIIII", pe, table + 40 * i)
        if name.rstrip(b"\0") == b".text" or name.startswith(b"/"):
            pe[at:at + size] = data.program(size)
    return bytes(pe)

def programs():
    return {name: built(path) for name, path in templates.items()}

def edited(files, **changes):
    out = dict(files)
    out.update(changes)
    return out

v1 = edited(tree, **programs())
huge = bytearray(tree["data/big/huge.bin"]); huge[30 * 2**20:30 * 2**20 + 64] = rng.randbytes(64)
rebuilt = programs()
versions = {
    "v1": v1,
    "a": edited(v1, **{"data/big/huge.bin": bytes(huge)}),
    "b": edited(v1, **rebuilt),
    "c": edited(v1, **{"data/19/added.bin": data.noise(2**20)}),
    "d": {k: v for k, v in v1.items() if k != "data/20/drop.bin"},
}
versions["v0"] = edited(v1, **programs(),
                        **{"data/%02d/file%04d.bin" % (i % 40, i): data.noise(50_000) for i in range(1, 400, 2)})
versions["v2"] = edited(versions["b"], **{"data/big/huge.bin": bytes(huge)})
for version, files in versions.items():
    for name, content in files.items():
        path = os.path.join(folders, version, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if version != "v1" and content is v1.get(name):
            os.link(os.path.join(folders, "v1", name), path)
        else:
            with open(path, "wb") as f:
                f.write(content)
PY2
sign=(--sign-cert "$signing/chain-a.pem" --sign-key "$signing/signer-a.key" --sign-time 1765000000)
for v in "${versions[@]}"; do
  "$tool" pack "$folders/$v" --version 4.0.1 --url "$base/$v/4.0.1.zip" --out "$www/$v" "${sign[@]}" \
    --ca-file "$signing/root.crt" --quiet >/dev/null
  # The same package without its index, for the downloads that take none.
  python3 - "$www/$v" <<'PY2'
import json, os, sys
manifest = json.load(open(os.path.join(sys.argv[1], "autoupdate_package.json")))
for key in ("ChunksUrl", "ChunksSha256"):
    del manifest["Packages"]["Win"][key]
json.dump(manifest, open(os.path.join(sys.argv[1], "plain.json"), "w"))
PY2
  "$tool" sign-manifest "$www/$v/plain.json" "${sign[@]}" >/dev/null
done
python3 - "$www" <<'PY2'
import json, os, sys, zipfile
www = sys.argv[1]
sizes = {v: os.path.getsize(os.path.join(www, v, "4.0.1.zip")) for v in ("v1", "a", "b", "c", "d", "v0", "v2")}
# The three programs' compressed size in package b, for target (b).
with zipfile.ZipFile(os.path.join(www, "b", "4.0.1.zip")) as z:
    sizes["b_programs"] = sum(z.getinfo(e).compress_size for e in ("updater.exe", "launcher.exe", "Harrowmere.exe"))
json.dump(sizes, open(os.path.join(www, "sizes.json"), "w"))
PY2
rm -rf "$folders"

run="$build/wine-run"
exe="$build/bin/delta_bench.exe"
out="$state/out"
winout="Z:$(realpath "$out" | tr / '\\')"
"$run" "$exe" idle >/dev/null
idle_ws=$("$run" "$exe" idle | sed -n 's/.*peak_working_set=\([0-9]*\).*/\1/p')
sent() { curl -s "http://127.0.0.1:$port/__sent?reset=1"; }

# One download: <version>[/plain] <seed version or -> [package params]; the
# manifest is <version>/autoupdate_package.json, or <version>/plain.json
# without the index, the installed version 4.0.0 and its seed the seed
# version's package. Prints "<bytes sent> <seconds> <peak working set>".
download() {
  local manifest=$1/autoupdate_package.json
  [ "${1#*/}" != plain ] || manifest=${1%/plain}/plain.json
  rm -rf "$out/Harrowmere"; mkdir -p "$out/Harrowmere"
  [ "$2" = - ] || cp "$www/$2/4.0.1.zip" "$out/Harrowmere/seed_4.0.0.zip"
  rm -f "$www"/*/*.params
  [ -z "${3:-}" ] || for f in "$www"/*/4.0.1.zip; do printf '%s' "$3" >"$f.params"; done
  sent >/dev/null
  local line
  line=$("$run" "$exe" "$base/$manifest" "$winout" 4.0.0 2>>"$out/log.txt" || true)
  echo "$(sent) $(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line") $(sed -n 's/.*peak_working_set=\([0-9]*\).*/\1/p' <<<"$line")"
}
verify() { cmp -s "$www/$1/4.0.1.zip" "$out/Harrowmere/version4.0.1.zip" || { echo "bench: the archive of $1 differs"; exit 1; }; }

read -r whole_plain_b _ whole_plain_ws < <(download v1/plain -); verify v1
read -r whole_index_b _ whole_index_ws < <(download v1 -); verify v1
read -r a_b _ a_ws < <(download a v1); verify a
# The times: the best of three runs of each, taken in turns, over loopback and
# at 100 Mbit/s (12.5 MB/s), where the whole package takes some 15 s.
best() { python3 -c 'import sys; print(min(map(float, sys.argv[1:])))' "$@"; }
plain_runs=() index_runs=() a_runs=()
for _ in 1 2 3; do
  plain_runs+=("$(download v1/plain - | cut -d' ' -f2)")
  index_runs+=("$(download v1 - | cut -d' ' -f2)")
  a_runs+=("$(download a v1 | cut -d' ' -f2)")
done
whole_plain_s=$(best "${plain_runs[@]}") whole_index_s=$(best "${index_runs[@]}") a_s=$(best "${a_runs[@]}")
slow_plain_s=$(download v1/plain - rate=12500000 | cut -d' ' -f2); verify v1
slow_a_s=$(download a v1 rate=12500000 | cut -d' ' -f2); verify a
read -r b_b _ b_ws < <(download b v1); verify b
read -r c_b _ c_ws < <(download c v1); verify c
read -r d_b _ d_ws < <(download d v1); verify d
read -r f_b _ f_ws < <(download v2 v0); verify v2
read -r g_b _ g_ws < <(download a v1 "ranges=ignore"); verify a
# (e): a whole download cut at 90 %, then the next pass.
size_v1=$(stat -c %s "$www/v1/4.0.1.zip")
download v1/plain - "short=$((size_v1 * 9 / 10))" >/dev/null
rm -f "$www"/*/*.params; sent >/dev/null
"$run" "$exe" "$base/v1/plain.json" "$winout" 4.0.0 >/dev/null 2>>"$out/log.txt"; e_b=$(sent); verify v1

python3 - "$www" "$idle_ws" "$whole_plain_b" "$whole_plain_s" "$whole_index_b" "$whole_index_s" "$a_b" "$a_s" \
  "$b_b" "$c_b" "$d_b" "$e_b" "$f_b" "$g_b" "$whole_plain_ws" "$whole_index_ws" "$a_ws" "$b_ws" "$c_ws" "$d_ws" \
  "$f_ws" "$g_ws" "$slow_plain_s" "$slow_a_s" <<'PY'
import json, os, sys, zipfile
www = sys.argv[1]
idle_ws, plain_b, plain_s, index_b, index_s, a_b, a_s, b_b, c_b, d_b, e_b, f_b, g_b = map(float, sys.argv[2:15])
peaks = [int(x) for x in sys.argv[15:23] if x]
slow_plain, slow_a = map(float, sys.argv[23:25])
sizes = json.load(open(os.path.join(www, "sizes.json")))
index = lambda v: os.path.getsize(os.path.join(www, v, "4.0.1.zip.chunks"))
# The manifest and its signature.
manifest = lambda v, name="autoupdate_package.json": sum(
    os.path.getsize(os.path.join(www, v, name + suffix)) for suffix in ("", ".p7s"))
def central(v):
    with open(os.path.join(www, v, "4.0.1.zip"), "rb") as f:
        data = f.read()
    at = data.rfind(b"PK\x05\x06")
    return int.from_bytes(data[at + 12:at + 16], "little") + (len(data) - at)
KiB, MB = 1024, 10**6
def chunks(v):
    raw = open(os.path.join(www, v, "4.0.1.zip.chunks"), "rb").read()
    n = int.from_bytes(raw[32:40], "little")
    return [(int.from_bytes(raw[40 + 44 * i + 8:40 + 44 * i + 12], "little"), raw[40 + 44 * i + 12:40 + 44 * i + 44])
            for i in range(n)]
def lacking(new, old):
    """The bytes of `new`'s chunks that `old` lacks: what any download by these chunks fetches."""
    have = {h for _, h in chunks(old)}
    return sum(n for n, h in chunks(new) if h not in have)
def row(name, got, target, note=""):
    print(f"{name:<58} {got/KiB:>10.0f} KiB  target <= {target/KiB:>8.0f} KiB  {'ok' if got <= target else 'MISSED'} {note}")
print(f"package v1: {sizes['v1']/MB:.1f} MB, index {index('v1')/KiB:.0f} KiB, manifest and signature"
      f" {manifest('v1')} bytes; every figure counts manifest, signature, index and ranges")
row("(a) 64 bytes changed in place in the 50 MB file", a_b, 512 * KiB, f"(chunks the seed lacks {lacking('a', 'v1')/KiB:.0f} KiB)")
row("(b) three programs rebuilt", b_b, 1.1 * sizes["b_programs"] + index("b") + manifest("b"),
    f"(their compressed size {sizes['b_programs']/KiB:.0f} KiB; chunks the seed lacks {lacking('b', 'v1')/KiB:.0f} KiB)")
row("(c) a 1 MB file added in the middle", c_b, 1.1 * MB + index("c") + central("c") + manifest("c"),
    f"(central directory {central('c')/KiB:.0f} KiB; chunks the seed lacks {lacking('c', 'v1')/KiB:.0f} KiB)")
row("(d) a 10 MB file removed", d_b, index("d") + central("d") + 64 * KiB + manifest("d"),
    f"(chunks the seed lacks {lacking('d', 'v1')/KiB:.0f} KiB)")
row("(e) the pass after a download cut at 90 %", e_b, 0.1 * sizes["v1"] + 256 * KiB + manifest("v1", "plain.json"))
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
