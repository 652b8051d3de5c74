#!/usr/bin/env bash
# Runs the shipped suite (build/windows/tests/shipped: the 32-bit programs of
# build/windows in a 64-bit wine prefix, as 32-bit programs run on 64-bit
# Windows) on a machine whose kernel runs no 32-bit code.
#
# 32-bit wine then runs under qemu's i386 user-mode emulator, registered with
# the kernel's binfmt_misc under a name of our own for as long as the suite
# runs, and removed when it ends, also after a failure or an interruption.
# While the entry exists, every new wine prefix on this machine sets up its
# 32-bit half slowly, so nothing else should make prefixes meanwhile.
#
# Exit status: 0 when the suite passed, 1 when it failed, 3 when the emulator
# could not be registered (the suite did not run; one line says why).
# Needs root; the build folder build/windows must have been built.
#
#   shipped-suite.sh native
#       Exits 0 when this machine's kernel runs 32-bit programs itself (then
#       the whole Windows suite runs on the shipped build, this suite with
#       it), 1 otherwise. An emulator registered for 32-bit programs, ours
#       left by a killed run or any other, does not count.
set -euo pipefail
cd "$(dirname "$0")/.."

binfmt=/proc/sys/fs/binfmt_misc
entry=harrowmere-test-i386
emulator=/usr/bin/qemu-i386-static
# 32-bit x86 ELF programs and shared objects (e_type 2 or 3, e_machine 3).
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

skip() {
  echo "shipped suite: SKIPPED, so the shipped 32-bit programs were not tested: $*"
  exit 3
}

remove_entry() {
  if [ -e "$binfmt/$entry" ]; then
    echo -1 >"$binfmt/$entry" || echo "shipped suite: could not remove the emulator entry $binfmt/$entry" >&2
  fi
}

# Whether an enabled binfmt_misc entry (an emulator) takes 32-bit x86 programs.
emulated() {
  local f
  for f in "$binfmt"/*; do
    case ${f##*/} in register | status) continue ;; esac
    [ "$(head -n 1 "$f" 2>/dev/null)" = enabled ] && grep -q '^magic 7f454c4601.\{26\}0300' "$f" &&
      return 0
  done
  return 1
}

if [ "${1:-}" = native ]; then
  remove_entry
  /lib/ld-linux.so.2 --version >/dev/null 2>&1 && ! emulated
  exit
fi

[ -x "$emulator" ] || bash scripts/setup.sh qemu-user-static >/dev/null
[ -x "$emulator" ] || skip "$emulator is missing"
mounted=
if ! mountpoint -q "$binfmt"; then
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || skip "binfmt_misc cannot be mounted on $binfmt"
  mounted=1
fi
# An entry left by a run that was killed goes first.
remove_entry
trap 'remove_entry; [ -z "$mounted" ] || umount "$binfmt" 2>/dev/null || true' EXIT
# On a signal the whole suite ends: ctest, the python test and the wine
# programs of its process group, then the suite prefix's wine server, which
# ends the wine programs that left the group, and the suite's test server.
suite=
end_suite() {
  [ -z "$suite" ] || kill -KILL -- "-$suite" 2>/dev/null
  bash scripts/end-wine.sh build/windows/shipped
  python3 tests/support/test_server.py stop build/windows/shipped/server
}
trap 'end_suite; exit 130' INT TERM HUP
printf '%s' ":$entry:M::$magic:$mask:$emulator:F" >"$binfmt/register" 2>/dev/null ||
  skip "the emulator cannot be registered with binfmt_misc"
/lib/ld-linux.so.2 --version >/dev/null 2>&1 || skip "32-bit programs do not run through the registered emulator"

started=$(date +%s)
status=0
# In the background and in a session of its own (so in a process group of
# its own), so that a signal removes the entry at once and ends the group.
# A suite that found no test fails.
setsid ctest --test-dir build/windows/tests/shipped --output-on-failure --no-tests=error &
suite=$!
wait "$suite" || status=1
suite=
# A test that ctest ended at its time limit left its wine programs running.
bash scripts/end-wine.sh build/windows/shipped
echo "shipped suite: $(($(date +%s) - started)) s"
exit $status
