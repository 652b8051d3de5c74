#!/usr/bin/env bash
# Throwaway code-signing identities for the tests, and signing with them.
#
#   signing.sh keys <dir>
#       Makes, once, in <dir>: a root "Harrowmere Test Root" (root.crt) and
#       three code signers issued by it: "a" = "Harrowmere Test Signer",
#       "b" = "Other Test Signer" and "c" = "Third" CR LF "Signer", a name
#       that holds a line end (signer-<x>.key, signer-<x>.crt, and
#       chain-<x>.pem = the signer's certificate followed by the root's).
#       The keys are made fresh for each build folder and never leave it;
#       what is there already is kept.
#   signing.sh sign <dir> <a|b|c> <in.exe> <out.exe>
#       Writes <out.exe>, a copy of <in.exe> with an embedded signature of
#       that signer (SHA-256, no time stamp). <out.exe> may be <in.exe>.
#
# From CMake, tests/support/signing.cmake wraps both (see there).
set -euo pipefail

keys() {
  local dir=$1
  mkdir -p "$dir"
  cd "$dir"
  cat >ext.cnf <<'CNF'
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  if [ ! -e root.crt ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -days 3650 \
      -subj "/O=Harrowmere Tests/CN=Harrowmere Test Root" -extensions root -config <(cat /etc/ssl/openssl.cnf ext.cnf) \
      2>/dev/null
  fi
  local x cn
  for x in a b c; do
    [ -e "chain-$x.pem" ] && continue
    case "$x" in
      a) cn="Harrowmere Test Signer" ;;
      b) cn="Other Test Signer" ;;
      c) cn="$(printf 'Third\r\nSigner')" ;;
    esac
    openssl req -newkey rsa:2048 -nodes -keyout "signer-$x.key" -out "signer-$x.csr" \
      -subj "/O=Harrowmere Tests/CN=$cn" 2>/dev/null
    openssl x509 -req -in "signer-$x.csr" -CA root.crt -CAkey root.key -CAcreateserial -days 3650 \
      -extfile ext.cnf -extensions signer -out "signer-$x.crt" 2>/dev/null
    cat "signer-$x.crt" root.crt >"chain-$x.pem"
    rm -f "signer-$x.csr"
  done
  touch .ready
}

sign() {
  local dir=$1 who=$2 in=$3 out=$4
  local tmp="$out.signing.$$"
  mkdir -p "$(dirname "$out")"
  osslsigncode sign -certs "$dir/chain-$who.pem" -key "$dir/signer-$who.key" -h sha256 \
    -n "Harrowmere" -in "$in" -out "$tmp" >/dev/null
  mv -f "$tmp" "$out"
}

case "${1:-}" in
  keys) keys "$2" ;;
  sign) sign "$2" "$3" "$4" "$5" ;;
  *) echo "usage: signing.sh keys <dir> | sign <dir> <a|b|c> <in> <out>" >&2; exit 2 ;;
esac
