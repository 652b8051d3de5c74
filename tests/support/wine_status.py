#!/usr/bin/env python3
"""How a wine process ended: the program's own exit status, a crash of ours,
or a death of wine.

Under wine a Windows program's crash mostly ends with a Windows status
(0xC0000005 and the like). Its wine process can also die of a Unix signal:
when the program ruined its own stack, wine's signal handler faults on it, and
wine's 32-bit loader itself now and then faults in a thread that it tears
down while the process ends, most often in programs that used WinHTTP. The
signal does not tell the two apart; where the fault lies does. So each signal
death leaves a core file (the runners lift the limit on its size), which gdb
reads: the crashing thread's frames and the modules mapped at them.
- A frame in a module of ours (a Windows image that is not wine's) on that
  thread, or a fault, or a frame that a signal interrupted, outside wine's own
  modules and the system's libraries that it loads, is a crash of ours.
- Only a fault within wine's own code, with no frame of ours on that thread,
  is a death of wine. So is a loader that gave up, on the Unix side, before
  the process bore its program's name (it ends with status 1 then).
- A death with no core file to read is taken as a crash of ours.
A process ended from outside (a test's own kill, an interruption) is neither.

A death of wine says nothing about the program, so the tests run it again,
once, and say so; a crash of ours fails at once, with its evidence. A death
excuses only the failure that it caused:
- the program's own wine process died: its run says nothing;
- wine died in a process of a child's tree, that is of a program that the
  tests' program started through the test support, whose result the test
  then took (test_support writes a line to the journal named by
  HARROWMERE_TREE_JOURNAL for each such result, naming the tree by the token
  that its processes carry in HARROWMERE_TREE): only a failed run of the
  program runs again;
- a death in a process whose result nobody took excuses nothing.

Each death's evidence, and a line for each run again, go to the folder named
by HARROWMERE_WINE_DEATHS when it is set (the test command counts the runs
again from its reruns.txt).

Run as a program, this is the runner of build/<preset>/wine-run:

    wine_status.py <wine loader> <program> [<argument>...]

runs the program under wine, its standard input the null device and its
output going through files (so that a caller reading a pipe sees the end as
soon as the program has ended, even though wine's background processes keep
the streams they inherited), runs it again once after a death of wine as
above, and ends with the program's exit status.
"""
import ctypes
import os
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time

# Signals that end a process from outside: a kill of a test's own, or an
# interruption of the whole run. Any other signal that ends a wine process
# is a death, of wine or of ours.
FROM_OUTSIDE = frozenset({signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP})

# The names that a process has after its exec of wine's loader (or, for a
# 32-bit one on a machine that runs no 32-bit code, of the emulator), until
# wine gives it its program's name; the kernel keeps 15 bytes of a name.
LOADER_NAMES = frozenset(n[:15] for n in ("wine", "wine64", "wine-preloader", "wine64-preloader",
                                          "qemu-i386", "qemu-i386-static"))

# The status with which wine's loader gives up, on the Unix side, on starting
# a program: it never tells the wine server, so the parent's CreateProcess
# fails with "Internal error." (1359). A program that wine could not load (a
# missing DLL, say) ends with its Windows status instead: 0xC0000135, 53 to
# Unix.
LOADER_GAVE_UP = 1
INTERNAL_ERROR = 1359

TREE_VARIABLE = "HARROWMERE_TREE"
JOURNAL_VARIABLE = "HARROWMERE_TREE_JOURNAL"
DEATHS_VARIABLE = "HARROWMERE_WINE_DEATHS"

# Where wine's own modules and the system's libraries that its loader maps
# lie; a prefix's Windows folders hold wine's own DLLs too.
WINE_SIDE = ("/usr/lib/", "/lib/", "/lib32/", "/lib64/", "/usr/lib32/", "/usr/lib64/", "/usr/share/wine/",
             "/usr/local/lib/", "/opt/wine")


def wine_side(path):
    return path.startswith(WINE_SIDE) or "/drive_c/windows/" in path.lower()


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def death_signal(returncode):
    """The signal that ended a process that died of one, given its return code
    as subprocess gives it; None when it ended with an exit status or was
    ended from outside."""
    if returncode is None or returncode >= 0 or -returncode in FROM_OUTSIDE:
        return None
    return -returncode


class WineDeath(Exception):
    """Wine died in the process of `program`: of `signal` in its own code, or
    (`signal` None) its loader gave up before it had started the program;
    `started_by` names who started it, when that was a program of the test."""

    def __init__(self, program, signal_number, started_by=None, evidence=None):
        if signal_number is None:
            how = "ended with status %d before wine had started its program" % LOADER_GAVE_UP
        elif started_by is None:
            how = "died of %s in wine's own code before the program ended" % signal_name(signal_number)
        else:
            how = "died of %s in wine's own code" % signal_name(signal_number)
        who = program if started_by is None else "%s, which %s started," % (program, started_by)
        super().__init__("the wine process of %s %s" % (who, how))
        self.program = program
        self.signal = signal_number
        self.evidence = evidence


class CrashOfOurs(AssertionError):
    """The process of `program` died of `signal`, and the evidence puts the
    fault in our code, or there is none: a failure, never run again."""

    def __init__(self, program, signal_number, evidence, started_by=None):
        who = program if started_by is None else "%s, which %s started," % (program, started_by)
        super().__init__("the wine process of %s died of %s, a crash of ours: %s"
                         % (who, signal_name(signal_number), evidence))
        self.program = program
        self.signal = signal_number
        self.evidence = evidence


# ---- The evidence of a signal death ------------------------------------

def allow_core_files():
    """Lets this process and those that it starts leave core files."""
    _, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


def core_file(pid, cwd):
    """Where the kernel writes the core file of process `pid`, whose current
    folder was `cwd`; None when it writes none that we can find."""
    try:
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        with open("/proc/sys/kernel/core_uses_pid") as f:
            uses_pid = f.read().strip() == "1"
    except OSError:
        return None
    if not pattern or pattern.startswith("|") or re.search(r"%[^p%]", pattern):
        return None
    name = pattern.replace("%p", str(pid)).replace("%%", "%")
    if uses_pid and "%p" not in pattern:
        name += ".%d" % pid
    if not os.path.isabs(name):
        if cwd is None:
            return None
        name = os.path.join(cwd, name)
    return name


def image_size(path):
    """SizeOfImage of a Windows image, or None for any other file."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
        if head[:2] != b"MZ":
            return None
        pe = struct.unpack_from("<I", head, 0x3C)[0]
        if head[pe:pe + 4] != b"PE\0\0":
            return None
        return struct.unpack_from("<I", head, pe + 24 + 56)[0]
    except (OSError, struct.error):
        return None


FRAME = re.compile(r"^#(\d+)\s+(?:(0x[0-9a-f]+) in )?(.*)$")
MAPPING = re.compile(r"^\s*(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+(/.*)$")


def read_core(core, loader):
    """gdb's account of a core file: its text, the process id, the crashing
    thread's frames [(address or None, text)], the modules mapped
    [(start, end, path)], Windows images at their whole extent, and the
    address that the fault concerned."""
    commands = ("core-file " + core, "info inferiors", "p/x $pc", "p $_siginfo._sifields._sigfault.si_addr",
                "bt 64", "info proc mappings", "thread apply all bt 30")
    done = subprocess.run(["gdb", "-nx", "-batch"] + [a for c in commands for a in ("-ex", c)]
                          + [loader_image(core, loader)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    text = done.stdout.decode("utf-8", "replace")
    found = re.search(r"^\*\s+\d+\s+process (\d+)", text, re.M)
    pid = int(found.group(1)) if found else None
    pc = re.search(r"^\$1 = (0x[0-9a-f]+)$", text, re.M)
    data = re.search(r"^\$2 = \(void \*\) (0x[0-9a-f]+)", text, re.M)
    frames, spans = [], {}
    part = text.split("Mapped address spaces:", 1)
    for line in part[0].splitlines():
        m = FRAME.match(line)
        if m and int(m.group(1)) == len(frames):
            address = m.group(2) or (pc.group(1) if pc and not frames else None)
            frames.append((int(address, 16) if address else None, m.group(3)))
    if len(part) == 2:
        for line in part[1].splitlines():
            m = MAPPING.match(line)
            if m:
                start, end, offset, path = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), m.group(4)
                lo, hi, base = spans.get(path, (start, end, None))
                if offset == 0 and base is None:
                    base = start
                spans[path] = (min(lo, start), max(hi, end), base)
    modules = []
    for path, (lo, hi, base) in spans.items():
        size = image_size(path) if base is not None else None
        if size:
            lo, hi = base, base + size
        modules.append((lo, hi, path))
    return text, pid, frames, modules, data.group(1) if data else "unknown"


def place(address, text, modules):
    """(side, where) of a frame: side "wine" (wine's own code and the system's
    libraries), "ours" (any other module) or None (no module)."""
    if address is not None:
        for lo, hi, path in modules:
            if lo <= address < hi:
                return ("wine" if wine_side(path) else "ours"), os.path.basename(path)
    if text.startswith("__kernel_vsyscall"):
        return "wine", "the kernel's entry"
    m = re.search(r" from (/\S+)$", text)
    if m:
        return ("wine" if wine_side(m.group(1)) else "ours"), os.path.basename(m.group(1))
    return None, "no module"


def judge_frames(frames, modules):
    """(whether the fault lies in wine's own code, the reason) from the
    crashing thread's frames, innermost first: each must lie in wine's own
    code (the chain may end in a frame at address 0), unless no Windows image
    of ours is mapped in the process at all."""
    if not any(wine_side(path) for _, _, path in modules):
        return False, "gdb found no module of wine's in the process"
    if not any(image_size(path) and not wine_side(path) for _, _, path in modules):
        return True, "no image of ours is mapped in the process: it ran only wine's programs"
    if frames and frames[-1][0] == 0:
        frames = frames[:-1]
    described = []
    for i, (address, text) in enumerate(frames):
        if text.startswith("<signal handler called>"):
            continue
        side, where = place(address, text, modules)
        at = "0x%08x" % address if address is not None else "?"
        described.append("%s in %s" % (at, where))
        if side == "ours":
            return False, "frame #%d of the crashing thread, %s, is in our code (%s)" % (i, at, where)
        if side is None:
            return False, "frame #%d of the crashing thread, %s, lies in no module" % (i, at)
    if not described:
        return False, "gdb found no frame of the crashing thread"
    return True, "fault at %s, with no frame of ours on the crashing thread (%s)" % (
        described[0], "; ".join(described[:12]))


def loader_image(core, loader):
    """The loader's ELF image for gdb: `loader` itself, or, when that is a
    script, wine's loader of the core's word size."""
    real = os.path.realpath(loader) if loader else ""
    try:
        with open(real, "rb") as f:
            if f.read(4) == b"\x7fELF":
                return real
    except OSError:
        pass
    with open(core, "rb") as f:
        wide = f.read(5)[4:] == b"\x02"
    for candidate in (("/usr/lib/wine/wine64",) if wide else ("/usr/lib/wine/wine", "/usr/lib/i386-linux-gnu/wine/wine")):
        if os.path.exists(candidate):
            return candidate
    return real


def judge_by_core(pid, cwd, loader):
    """(whether wine died in its own code, the evidence) for process `pid`
    that died of a signal in folder `cwd`; a missing core is no evidence."""
    core = core_file(pid, cwd)
    if core is None or not os.path.exists(core):
        return False, "no core file to show where the fault lies (%s)" % (core or "the kernel writes none here")
    try:
        text, core_pid, frames, modules, data = read_core(core, loader)
    except (OSError, subprocess.SubprocessError) as failure:
        return False, "gdb could not read %s: %s" % (core, failure)
    if core_pid != pid:
        return False, "the core file %s is of another process (%s)" % (core, core_pid)
    wines, reason = judge_frames(frames, modules)
    reason += "; the fault's address %s" % data
    CORE_TOKENS[pid] = token_in_core(core)
    kept = keep_evidence_file(pid)
    if kept:
        with open(kept, "w") as f:
            f.write("%s: %s\n\n%s" % ("wine's" if wines else "ours", reason, text))
        reason += "; gdb's account in " + kept
    try:
        os.remove(core)
    except OSError:
        pass
    return wines, reason


# The tree token in the environment of each process whose core was read.
CORE_TOKENS = {}


def token_in_core(core):
    """The tree token in the environment that a core file holds, or None."""
    try:
        with open(core, "rb") as f:
            data = f.read()
    except OSError:
        return None
    m = re.search(rb"\0" + TREE_VARIABLE.encode() + rb"=([\x21-\x7e]+)\0", data)
    if m:
        return m.group(1).decode()
    # The Windows environment block, which a program's children inherit.
    m = re.search(("\0" + TREE_VARIABLE + "=").encode("utf-16-le") + rb"((?:[\x21-\x7e]\0)+)\0\0", data)
    return m.group(1).decode("utf-16-le") if m else None


def keep_evidence_file(pid):
    folder = os.environ.get(DEATHS_VARIABLE)
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, "%s-%d.txt" % (time.strftime("%Y%m%d-%H%M%S"), pid))


# The judge of a signal death; the harness's own tests put a stand-in here.
judge = judge_by_core


def end_of(program, returncode, name=None, pid=None, cwd=None, loader=None, started_by=None):
    """How the process of `program` ended with `returncode` (as subprocess
    gives it), given the name `name` that it bore at its end: None for an
    exit status of the program's own or a kill from outside, else the
    WineDeath or CrashOfOurs."""
    number = death_signal(returncode)
    if number is None:
        if returncode == LOADER_GAVE_UP and name in LOADER_NAMES:
            return WineDeath(program, None, started_by=started_by)
        return None
    if pid is None:
        wines, evidence = False, "no process to look for a core file of"
    else:
        wines, evidence = judge(pid, cwd, loader)
    if wines:
        return WineDeath(program, number, started_by=started_by, evidence=evidence)
    return CrashOfOurs(program, number, evidence, started_by=started_by)


def check(program, returncode, name=None, pid=None, cwd=None, loader=None):
    """Gives the return code, or raises the WineDeath or CrashOfOurs."""
    end = end_of(program, returncode, name, pid, cwd, loader)
    if end is not None:
        raise end
    return returncode


def note_rerun(line):
    """Adds a run again to the count that the test command gives."""
    folder = os.environ.get(DEATHS_VARIABLE)
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "reruns.txt"), "a") as f:
            f.write(line.replace("\n", " ") + "\n")


# ---- Processes -----------------------------------------------------------

def process_name(pid):
    """The Unix process name of a process (an ended one keeps its last name
    until it is collected), or None when there is none."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        return stat[stat.index("(") + 1:stat.rindex(")")]
    except (OSError, ValueError):
        return None


def children():
    """(pid, process name) of this process's children, ended ones included."""
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
                if int(stat[stat.rindex(")") + 1:].split()[1]) == me:
                    yield int(entry), stat[stat.index("(") + 1:stat.rindex(")")]
            except (OSError, IndexError, ValueError):
                pass


# The current folder and tree token of each live child seen, by pid: a dead
# one's are gone with it, and its core file is written in that folder.
SEEN = {}


_last_noted = [0.0]


def note_children(skip=(), every=0.2):
    """Notes the current folder and tree token of this process's live
    children, at most once in `every` seconds: a look at every process of the
    machine is not cheap."""
    now = time.monotonic()
    if now - _last_noted[0] < every:
        return
    _last_noted[0] = now
    for pid, _ in children():
        if pid in skip:
            continue
        try:
            cwd = os.readlink("/proc/%d/cwd" % pid)
        except OSError:
            continue
        known = SEEN.get(pid)
        token = known[1] if known else None
        if token is None:
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    for item in f.read().split(b"\0"):
                        if item.startswith(TREE_VARIABLE.encode() + b"="):
                            token = item.split(b"=", 1)[1].decode(errors="replace")
            except OSError:
                pass
        SEEN[pid] = (cwd, token)


def wait_named(process, timeout=None, watch=None):
    """Waits for a subprocess.Popen process to end; gives its return code and
    the name it bore at its end, read before it is collected. Past `timeout`
    seconds it is killed and TimeoutExpired raised, as subprocess.run does.
    watch(), when given, runs now and then while it waits."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        if deadline is not None and time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise subprocess.TimeoutExpired(process.args, timeout)
        if watch is not None:
            watch()
        time.sleep(0.005)
    name = process_name(process.pid)
    return process.wait(), name


PF_EXITING, PF_DUMPCORE = 0x4, 0x200


def dying(pid):
    """Whether a child of ours is ending but cannot be collected yet: a
    thread of it has begun to end (or to write the core file) while another
    still runs."""
    try:
        if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            return False
    except ChildProcessError:
        return False
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] in ("Z", "X") or int(fields[6]) & (PF_EXITING | PF_DUMPCORE):
            return True
    return False


def wait_for_dying_children(skip=(), timeout=60):
    """Waits until this process's children that are ending (writing their core
    file, say) can be collected. A parent under wine sees its child end as
    soon as the child's connection to the wine server closes, which is before
    the kernel has ended all of the dying process's threads."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and any(dying(pid) for pid, _ in children() if pid not in skip):
        time.sleep(0.01)


def become_subreaper():
    """Makes this process the one that adopts its descendants whose parent
    ended, as wine's double fork leaves each program that a program starts."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def collect_ended_children():
    """Collects this process's children that have ended: (pid, name, return
    code as subprocess gives it) of each."""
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
        ended.append((info.si_pid, name, os.waitstatus_to_exitcode(status)))
    return ended


def once_more_after_wine_death(what, attempt, say=None):
    """Calls attempt(); after a WineDeath says so in one line, counts it and
    calls it once more. A second death is raised as an AssertionError, which
    fails a test; so is a CrashOfOurs, at once."""
    say = say or (lambda line: print(line, file=sys.stderr, flush=True))
    try:
        return attempt()
    except WineDeath as death:
        line = "%s: %s; running it again" % (what, death)
        say(line)
        note_rerun(line)
    try:
        return attempt()
    except WineDeath as death:
        raise AssertionError("%s: %s again" % (what, death)) from None


def read_journal(path):
    """The trees whose result the test took: {token: "taken" or "failed start"}."""
    trees = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] == "taken":
                    trees.setdefault(parts[1], "taken")
                elif len(parts) >= 3 and parts[0] == "failed-start" and parts[2] == str(INTERNAL_ERROR):
                    trees[parts[1]] = "failed start"
    except OSError:
        pass
    return trees


def run(argv):
    """wine-run: argv is the wine loader, the program and its arguments."""
    loader, program = argv[0], argv[1]
    result = {}
    become_subreaper()
    allow_core_files()

    def attempt():
        SEEN.clear()
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        journal = tempfile.NamedTemporaryFile(prefix="wine-run-trees-", delete=False)
        journal.close()
        env = dict(os.environ)
        env[JOURNAL_VARIABLE] = "Z:" + journal.name.replace("/", "\\")
        env.pop(TREE_VARIABLE, None)
        try:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
            code, name = wait_named(process, watch=lambda: note_children(skip=(process.pid,)))
            result.update(code=code, out=out, err=err)
            wait_for_dying_children()
            ended = collect_ended_children()
            trees = read_journal(journal.name)
        finally:
            os.remove(journal.name)
        check(program, code, name, pid=process.pid, cwd=os.getcwd(), loader=loader)
        # The processes that wine started for the program and that have ended
        # by now. A crash of ours among them fails the run; a death of wine
        # excuses the program's failure when it struck a tree whose result the
        # program took, or kept a program of it from starting.
        excuse = None
        for pid, child, child_code in ended:
            cwd, token = SEEN.get(pid, (os.getcwd(), None))
            end = end_of(child, child_code, child, pid=pid, cwd=cwd, loader=loader, started_by=program)
            token = token or CORE_TOKENS.get(pid)
            if isinstance(end, CrashOfOurs):
                raise end
            if isinstance(end, WineDeath):
                if (token in trees) if end.signal is not None else ("failed start" in trees.values()):
                    excuse = excuse or end
                else:
                    print("wine-run: %s, in a process whose result the program did not take" % end,
                          file=sys.stderr, flush=True)
        if code != 0 and excuse is not None:
            raise excuse
        return code

    try:
        once_more_after_wine_death("wine-run", attempt)
    except AssertionError as failure:
        print("wine-run: %s" % failure if not str(failure).startswith("wine-run:") else failure, file=sys.stderr)
        if isinstance(failure, CrashOfOurs) and result.get("code", 0) == 0:
            result["code"] = 1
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
