#!/usr/bin/env bash
# Makes the folders with symbolic links that the file-system tests under
# wine use: <scratch>/links/<name>.
set -euo pipefail
root="$1/links"
rm -rf "$root"
mk() { mkdir -p "$(dirname "$1")"; printf '%s' "$2" >"$1"; }

mk "$root/stat/plain.txt" 12345
mkdir -p "$root/stat/sub"
ln -s sub "$root/stat/to-sub"
ln -s plain.txt "$root/stat/to-plain"
ln -s gone "$root/stat/dangling"

mk "$root/list/f.txt" 0123456789
mkdir -p "$root/list/d"
ln -s d "$root/list/l"

for name in removeall directory; do
  mk "$root/$name/outside/keep.txt" keep
  mk "$root/$name/tree/own.txt" x
  ln -s ../outside "$root/$name/tree/link"
  ln -s outside "$root/$name/link"
done
