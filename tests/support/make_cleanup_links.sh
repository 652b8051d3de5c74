#!/usr/bin/env bash
# Makes, on the host, an application folder whose entries include symbolic
# links to marked version folders (wine makes no links of its own):
# <scratch>/cleanup-links/{app,outside}.
set -euo pipefail
root="$1/cleanup-links"
rm -rf "$root"
for dir in "$root/outside/4.0.0" "$root/app/3.0.0" "$root/app/4.0.1"; do
  mkdir -p "$dir/sub"
  printf 'data' >"$dir/sub/data.bin"
  : >"$dir/qz_versioninfo.txt"
done
ln -s ../outside/4.0.0 "$root/app/linked-outside"
