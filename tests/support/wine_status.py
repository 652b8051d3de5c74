#!/usr/bin/env python3
"""How a wine process ended: the program's own exit status, or a death of wine.

Under wine a Windows program ends with an exit status, also when it crashes
(0xC0000005 and the like): its wine process never ends by a Unix signal of its
own making. Wine's own loader, though, now and then dies of one (SIGSEGV)
before the program's end, most often in 32-bit programs that used WinHTTP.
Such a run says nothing about the program, so the tests run it again, once,
and say so; a second death fails the test. A process ended from outside (a
test's own kill, an interruption) is no such death.

Run as a program, this is the runner of build/<preset>/wine-run:

    wine_status.py <wine loader> <program> [<argument>...]

runs the program under wine, its standard input the null device and its
output going through files (so that a caller reading a pipe sees the end as
soon as the program has ended, even though wine's background processes keep
the streams they inherited), runs it again once after a death of wine, and
ends with the program's exit status.
"""
import signal
import subprocess
import sys
import tempfile

# Signals that end a process from outside: a kill of a test's own, or an
# interruption of the whole run. Any other signal that ends a wine process
# is a death of wine itself.
FROM_OUTSIDE = frozenset({signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP})


def wine_death(returncode):
    """The signal that ended a wine process when wine itself died, given the
    process's return code as subprocess gives it; None when the program ended
    with an exit status or the process was ended from outside."""
    if returncode is None or returncode >= 0 or -returncode in FROM_OUTSIDE:
        return None
    return -returncode


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


class WineDeath(Exception):
    """The wine process of `program` died of `signal` before the program ended."""

    def __init__(self, program, signal_number):
        super().__init__("the wine process of %s died of %s before the program ended"
                         % (program, signal_name(signal_number)))
        self.program = program
        self.signal = signal_number


def check(program, returncode):
    """Gives the return code, or raises WineDeath when wine died."""
    number = wine_death(returncode)
    if number is not None:
        raise WineDeath(program, number)
    return returncode


def once_more_after_wine_death(what, attempt, say=None):
    """Calls attempt(); after a WineDeath says so in one line and calls it once
    more. A second death is raised as an AssertionError, which fails a test."""
    say = say or (lambda line: print(line, file=sys.stderr, flush=True))
    try:
        return attempt()
    except WineDeath as death:
        say("%s: %s; running it again" % (what, death))
    try:
        return attempt()
    except WineDeath as death:
        raise AssertionError("%s: %s again" % (what, death)) from None


def run(argv):
    """wine-run: argv is the wine loader, the program and its arguments."""
    program = argv[1]
    result = {}

    def attempt():
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        code = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err).returncode
        result.update(code=code, out=out, err=err)
        return check(program, code)

    try:
        once_more_after_wine_death("wine-run", attempt)
        status = result["code"]
    except AssertionError as failure:
        print(failure, file=sys.stderr)
        status = 128 - result["code"]
    for stream, target in ((result["out"], sys.stdout.buffer), (result["err"], sys.stderr.buffer)):
        stream.seek(0)
        target.write(stream.read())
        target.flush()
    if status < 0:  # ended from outside: end the same way, as the shell reports it
        status = 128 - status
    return status


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: wine_status.py <wine loader> <program> [<argument>...]")
    sys.exit(run(sys.argv[1:]))
