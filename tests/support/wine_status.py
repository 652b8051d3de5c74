#!/usr/bin/env python3
"""How a wine process ended: the program's own exit status, or a death of wine.

Under wine a Windows program ends with an exit status, also when it crashes
(0xC0000005 and the like): its wine process never ends by a Unix signal of its
own making. Wine's own loader, though, now and then dies of one (SIGSEGV)
before the program's end, most often in 32-bit programs that used WinHTTP.
Now and then the loader also gives up, on the Unix side, before the process
bears the program's name, and ends with status 1. Such a run says nothing
about the program, so the tests run it again, once, and say so; a second
death fails the test. A process ended from outside (a
test's own kill, an interruption) is no such death.

Wine starts a program's child by a double fork, so the child's wine process
is adopted by the nearest subreaper among its ancestors. A test that becomes
one sees the deaths of wine in the children too: a child whose wine process
dies while wine starts it (of a signal, or its loader giving up with status
1 before the child bears its program's name) fails its parent's
CreateProcess with "Internal error.", and one that dies later leaves its
parent an exit status of 0. A test that failed while wine died in one of them
runs again the same way.

Run as a program, this is the runner of build/<preset>/wine-run:

    wine_status.py <wine loader> <program> [<argument>...]

runs the program under wine, its standard input the null device and its
output going through files (so that a caller reading a pipe sees the end as
soon as the program has ended, even though wine's background processes keep
the streams they inherited), runs it again once after a death of wine in it,
or in a child of its when it failed, and ends with the program's exit status.
"""
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

# Signals that end a process from outside: a kill of a test's own, or an
# interruption of the whole run. Any other signal that ends a wine process
# is a death of wine itself.
FROM_OUTSIDE = frozenset({signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP})


# The names that a process has after its exec of wine's loader (or, for a
# 32-bit one on a machine that runs no 32-bit code, of the emulator), until
# wine gives it its program's name; the kernel keeps 15 bytes of a name.
LOADER_NAMES = frozenset(n[:15] for n in ("wine", "wine64", "wine-preloader", "wine64-preloader",
                                          "qemu-i386", "qemu-i386-static"))

# The status with which wine's loader gives up, on the Unix side, on starting
# a program: it never tells the wine server, so the parent's CreateProcess
# fails with "Internal error.". A program that wine could not load (a missing
# DLL, say) ends with its Windows status instead: 0xC0000135, 53 to Unix.
LOADER_GAVE_UP = 1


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
    """The wine process of `program` died of `signal` before the program ended,
    or (`signal` None) wine's loader gave up before it had started the program;
    `started_by` names who started it, when that was a program of the test."""

    def __init__(self, program, signal_number, started_by=None):
        if signal_number is None:
            how = "ended with status %d before wine had started its program" % LOADER_GAVE_UP
        elif started_by is None:
            how = "died of %s before the program ended" % signal_name(signal_number)
        else:
            how = "died of %s" % signal_name(signal_number)
        who = program if started_by is None else "%s, which %s started," % (program, started_by)
        super().__init__("the wine process of %s %s" % (who, how))
        self.program = program
        self.signal = signal_number


def death_of_wine(program, returncode, name=None, started_by=None):
    """The WineDeath of a process of `program` that ended with `returncode`
    (as subprocess gives it), when wine died in it: of a Unix signal not from
    outside, or, given the name `name` that it bore at its end, in its loader,
    which gave up before the process bore its program's name; else None."""
    number = wine_death(returncode)
    if number is not None or (returncode == LOADER_GAVE_UP and name in LOADER_NAMES):
        return WineDeath(program, number, started_by=started_by)
    return None


def check(program, returncode, name=None):
    """Gives the return code, or raises the WineDeath when wine died."""
    death = death_of_wine(program, returncode, name)
    if death is not None:
        raise death
    return returncode


def wait_named(process, timeout=None):
    """Waits for a subprocess.Popen process to end; gives its return code and
    the name it bore at its end, read before it is collected. Past `timeout`
    seconds it is killed and TimeoutExpired raised, as subprocess.run does."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        if deadline is not None and time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise subprocess.TimeoutExpired(process.args, timeout)
        time.sleep(0.005)
    name = process_name(process.pid)
    return process.wait(), name


def become_subreaper():
    """Makes this process the one that adopts its descendants whose parent
    ended, as wine's double fork leaves each program that a program starts."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def process_name(pid):
    """The Unix process name of a process (an ended one keeps its last name
    until it is collected), or None when there is none."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        return stat[stat.index("(") + 1:stat.rindex(")")]
    except (OSError, ValueError):
        return None


def collect_ended_children():
    """Collects this process's children that have ended: (name, return code
    as subprocess gives it) of each."""
    ended = []
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            break
        if info is None:
            break
        name = process_name(info.si_pid)
        _, status = os.waitpid(info.si_pid, 0)
        ended.append((name, os.waitstatus_to_exitcode(status)))
    return ended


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
    become_subreaper()

    def attempt():
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        code, name = wait_named(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err))
        result.update(code=code, out=out, err=err)
        check(program, code, name)
        # The children that wine started for the program and that have ended
        # by now; a program that failed while wine died in one of them says
        # nothing either.
        deaths = [death for death in (death_of_wine(name, child_code, name, started_by=program)
                                      for name, child_code in collect_ended_children()) if death]
        if code != 0 and deaths:
            raise deaths[0]
        return code

    try:
        once_more_after_wine_death("wine-run", attempt)
    except AssertionError as failure:
        print(failure, file=sys.stderr)
    status = result["code"]
    for stream, target in ((result["out"], sys.stdout.buffer), (result["err"], sys.stderr.buffer)):
        stream.seek(0)
        target.write(stream.read())
        target.flush()
    if status < 0:  # a signal's end: end the same way, as the shell reports it
        status = 128 - status
    return status


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: wine_status.py <wine loader> <program> [<argument>...]")
    sys.exit(run(sys.argv[1:]))
