#!/usr/bin/env bash
# Throwaway code-signing identities for the tests, and signing with them.
#
#   signing.sh keys <dir>
#       Makes, once, in <dir>: a root "Harrowmere Test Root" (root.crt) and
#       three code signers issued by it: "a" = "Harrowmere Test Signer",
#       "b" = "Other Test Signer" and "c" = "Third" CR LF "Signer", a name
#       that holds a line end (signer-<x>.key, signer-<x>.crt, and
#       chain-<x>.pem = the signer's certificate followed by the root's).
#       Besides, three that bear signer a's name: "lookalike", self-signed
#       (no root leads to it), "nocode", issued by the root for e-mail
#       protection instead of code signing, and "foreign", issued by another
#       root of the same name that no signature carries (foreign-root.crt).
#       The keys are made fresh for each build folder and never leave it;
#       what is there already is kept.
#   signing.sh sign <dir> <a|b|c> <in.exe> <out.exe>
#       Writes <out.exe>, a copy of <in.exe> with an embedded signature of
#       that signer (SHA-256, no time stamp). <out.exe> may be <in.exe>.
#   signing.sh cms <dir> <who> <in> <out.p7s> [openssl cms options..]
#       Writes a detached CMS signature (DER) of <in> by that identity, with
#       its certificates up to the root and the signed attributes that
#       openssl gives (content type, signing time, message digest).
#   signing.sh manifest-signatures <dir> <out dir>
#       Writes into <out dir> a manifest and the signatures that the tests of
#       manifest signatures judge (see there).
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
[lookalike]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
[nocode]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = emailProtection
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
  if [ ! -e chain-lookalike.pem ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout signer-lookalike.key -out signer-lookalike.crt -days 3650 \
      -subj "/O=Harrowmere Tests/CN=Harrowmere Test Signer" -extensions lookalike \
      -config <(cat /etc/ssl/openssl.cnf ext.cnf) 2>/dev/null
    cp signer-lookalike.crt chain-lookalike.pem
  fi
  if [ ! -e chain-nocode.pem ]; then
    openssl req -newkey rsa:2048 -nodes -keyout signer-nocode.key -out signer-nocode.csr \
      -subj "/O=Harrowmere Tests/CN=Harrowmere Test Signer" 2>/dev/null
    openssl x509 -req -in signer-nocode.csr -CA root.crt -CAkey root.key -CAcreateserial -days 3650 \
      -extfile ext.cnf -extensions nocode -out signer-nocode.crt 2>/dev/null
    cat signer-nocode.crt root.crt >chain-nocode.pem
    rm -f signer-nocode.csr
  fi
  if [ ! -e chain-foreign.pem ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout foreign-root.key -out foreign-root.crt -days 3650 \
      -subj "/O=Harrowmere Tests/CN=Harrowmere Test Root" -extensions root -config <(cat /etc/ssl/openssl.cnf ext.cnf) \
      2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout signer-foreign.key -out signer-foreign.csr \
      -subj "/O=Harrowmere Tests/CN=Harrowmere Test Signer" 2>/dev/null
    openssl x509 -req -in signer-foreign.csr -CA foreign-root.crt -CAkey foreign-root.key -CAcreateserial \
      -days 3650 -extfile ext.cnf -extensions signer -out signer-foreign.crt 2>/dev/null
    cp signer-foreign.crt chain-foreign.pem
    rm -f signer-foreign.csr
  fi
  [ -e root.der ] || openssl x509 -in root.crt -outform DER -out root.der
  touch .ready
}

cms() {
  local dir=$1 who=$2 in=$3 out=$4
  shift 4
  local extra=()
  case "$who" in lookalike | foreign) ;; *) extra=(-certfile "$dir/root.crt") ;; esac
  openssl cms -sign -binary -md sha256 -in "$in" -signer "$dir/signer-$who.crt" -inkey "$dir/signer-$who.key" \
    "${extra[@]}" -outform DER -out "$out.tmp" "$@"
  mv -f "$out.tmp" "$out"
}

# The manifest, and its signatures: good (signer a), other-signer (b),
# lookalike, nocode and foreign (a's name), other-manifest (a, of another manifest),
# no-attributes (a, without signed attributes), sha1 (a, SHA-1 digest),
# truncated (good less its last 100 bytes) and garbage.
manifest_signatures() {
  local dir=$1 out=$2
  mkdir -p "$out"
  printf '{"Version": "4.0.1", "Packages": {"Win": {"Url": "http://updates.test/p.zip", "Sha256": "%s"}}}\n' \
    "$(printf %064d 0)" >"$out/manifest.json"
  printf '{"Version": "4.0.2"}\n' >"$out/other.json"
  cms "$dir" a "$out/manifest.json" "$out/good.p7s"
  cms "$dir" b "$out/manifest.json" "$out/other-signer.p7s"
  cms "$dir" lookalike "$out/manifest.json" "$out/lookalike.p7s"
  cms "$dir" nocode "$out/manifest.json" "$out/nocode.p7s"
  cms "$dir" foreign "$out/manifest.json" "$out/foreign.p7s"
  cms "$dir" a "$out/other.json" "$out/other-manifest.p7s"
  cms "$dir" a "$out/manifest.json" "$out/no-attributes.p7s" -noattr
  openssl cms -sign -binary -md sha1 -in "$out/manifest.json" -signer "$dir/signer-a.crt" \
    -inkey "$dir/signer-a.key" -certfile "$dir/root.crt" -outform DER -out "$out/sha1.p7s"
  head -c -100 "$out/good.p7s" >"$out/truncated.p7s"
  printf 'this is no signature\n' >"$out/garbage.p7s"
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
  cms) shift; cms "$@" ;;
  manifest-signatures) manifest_signatures "$2" "$3" ;;
  *) echo "usage: signing.sh keys <dir> | sign <dir> <a|b|c> <in> <out> | cms <dir> <who> <in> <out>" \
          "| manifest-signatures <dir> <out dir>" >&2; exit 2 ;;
esac
