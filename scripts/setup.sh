#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, and
# the further packages named as arguments (scripts/shipped-suite.sh asks for
# qemu-user-static on a machine whose kernel runs no 32-bit code).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  cmake g++ make ninja-build
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  libz-mingw-w64-dev zlib1g-dev nlohmann-json3-dev googletest
  wine wine32:i386 wine64
  osslsigncode openssl python3 unicode-data unzip zip curl gdb
  clang libclang-rt-14-dev
  liblief-dev libssl-dev libcurl4-openssl-dev
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
