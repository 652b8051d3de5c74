#!/usr/bin/env python3
"""The harness's own logic, with stand-ins for wine's processes (no wine).

- wait_for_programs: processes forked the way wine starts a program (a double
  fork, the grandchild adopted by us, its name set only after exec), with a
  fork that lingers before its exec so that the listing falls in that window.
- WineTestCase: a test case runs again, once and said, after a death of wine
  in a program that it ran or in that program's tree while it ran, and never
  after a crash of ours, a program's own status, a kill of ours, a timeout,
  or a failure beside a death in a process whose result nobody took.

A stand-in that dies of a signal leaves, instead of a core file, a file
verdict.<pid> in its current folder that says whose fault it was: "wine" or
"ours"; none is no evidence.
"""
import contextlib
import io
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402


def judge(pid, cwd, loader):
    try:
        with open(os.path.join(cwd, "verdict.%d" % pid)) as f:
            return f.read().strip() == "wine", "verdict.%d" % pid
    except OSError:
        return False, "no core file"


h.wine_status.judge = judge
h.allow_core_files = lambda: None

# A python named as wine's loader, so that a stand-in bears the loader's name
# from its exec until it names itself.
LOADER = os.path.join(tempfile.mkdtemp(prefix="harness-test-"), "wine64")
os.symlink(sys.executable, LOADER)

# Starts a stand-in "updater.exe" as wine starts a program, and ends once it
# runs (as wscript.exe does): forks twice, so that the grandchild is adopted
# by us, the subreaper. The stand-in names itself after its first argument
# (after a while under the loader's name when asked), starts its own
# stand-in "conhost.exe" the same way, whose fork lingers under the parent's
# name before its exec and then lives until the stand-in has ended, tells the
# starter that it runs, then ends as its second argument says.
STARTER = textwrap.dedent(r"""
    import ctypes, os, signal, sys, time
    name, end, loader = sys.argv[1], sys.argv[2], sys.argv[3]
    libc = ctypes.CDLL(None)
    def set_name(text):
        libc.prctl(15, text.encode(), 0, 0, 0)  # PR_SET_NAME
    def double_fork():
        if os.fork():
            os.wait()
            return False
        if os.fork():
            os._exit(0)
        return True
    ready_r, ready_w = os.pipe()
    if not double_fork():
        os.read(ready_r, 1)
        sys.exit(0)
    # The stand-in program.
    if name.startswith("late:"):
        set_name("wine64")
        time.sleep(0.3)
        name = name[5:]
    set_name(name)
    me = os.getpid()
    if end == "wait":
        os.write(ready_w, b"x")
        time.sleep(600)
    if double_fork():
        # The console's fork: the program's name until its exec.
        os.write(ready_w, b"x")
        time.sleep(0.5)
        os.execv(loader, [loader, "-c",
            "import ctypes, os, time\n"
            "ctypes.CDLL(None).prctl(15, b'conhost.exe', 0, 0, 0)\n"
            "def running():\n"
            "    try:\n"
            "        return open('/proc/%d/stat').read().split(')')[1].split()[0] != 'Z'\n"
            "    except OSError:\n"
            "        return False\n"
            "while running():\n"
            "    time.sleep(0.02)\n"
            "os._exit(1)\n" % me])
    time.sleep(0.2)
    if end == "segv":
        open("verdict.%d" % me, "w").write("wine")
        os.kill(me, signal.SIGSEGV)
    os._exit(int(end))
""")


class WaitForPrograms(unittest.TestCase):
    def setUp(self):
        os.chdir(tempfile.mkdtemp(prefix="harness-test-"))  # where the stand-ins leave their verdicts
        self.wine = h.Wine("/nonexistent", "/bin/false", "/bin/false")
        self.wine.reap()
        # Adopted processes that live on, as the wine server and wine's own
        # programs do: no wait waits for them.
        self.others = []
        for name in ("wineserver64", "winedevice.exe"):
            self.start(name, "wait")
        self.others = [pid for pid, comm in h.adopted_children() if comm in ("wineserver64", "winedevice.exe")]

    def tearDown(self):
        for pid in self.others:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        self.wine.reap()

    def start(self, name, end):
        subprocess.run([sys.executable, "-c", STARTER, name, end, LOADER], check=True, timeout=60)

    def test_counts_each_process_that_runs_the_program_by_its_own_end(self):
        # (name the stand-in takes, how it ends, statuses, or the signal wine died of)
        for name, end, expected in [
            ("updater.exe", "0", [0]),               # its console's fork is no updater
            ("updater.exe", "3", [3]),               # a status of the program's own
            ("late:updater.exe", "0", [0]),          # under the loader's name at first
            ("Harrowmere.exe", "7", [7]),
            ("updater.exe", "segv", signal.SIGSEGV),  # wine died
        ]:
            with self.subTest(name=name, end=end):
                self.start(name, end)
                program = name.split(":")[-1]
                if isinstance(expected, list):
                    self.assertEqual(self.wine.wait_for_programs(program, 60), expected)
                else:
                    with self.assertRaises(h.WineDeath) as raised:
                        self.wine.wait_for_programs(program, 60)
                    self.assertEqual(raised.exception.signal, expected)

    def test_a_program_that_outlasts_the_time_fails_the_wait(self):
        self.start("updater.exe", "wait")
        self.others += [pid for pid, comm in h.adopted_children() if comm == "updater.exe"]
        with self.assertRaisesRegex(AssertionError, "updater.exe still runs after 0.1 s"):
            self.wine.wait_for_programs("updater.exe", 0.1)


# A stand-in for wine's loader: each run takes the next line of the plan file
# named by its program argument, and ends as it says: <n> with status n, once
# it bears its program's name as wine's processes do; loader<n> with status n
# under the loader's name; segv, ours and nocore of SIGSEGV, judged wine's,
# ours, or without evidence; kill of SIGKILL; hang never. A step
# child-<end>-<then> first starts a child the way wine starts one (a double
# fork: the test, the subreaper, adopts it), which ends by the signal <end>
# (SEGV judged wine's, OURS judged ours, KILL) or, for loader<n>, with status
# n while it bears the loader's name, and once the child has ended ends as
# <then> says (a status, or hang). late-<then> starts a child that dies of
# wine's SIGSEGV half a second later, and ends as <then> says at once.
FAKE_LOADER = textwrap.dedent("""\
    #!/bin/sh
    plan=$1
    step=$(head -n 1 "$plan")
    sed -i 1d "$plan"
    echo "$step" >>"$plan.runs"
    end() {
      [ "$1" = hang ] && exec sleep 30
      exec python3 -c "import ctypes, os, sys; ctypes.CDLL(None).prctl(15, b'program.exe', 0, 0, 0); os._exit(int(sys.argv[1]))" "$1"
    }
    die() {  # die <verdict or nothing> <signal>
      [ -n "$1" ] && echo "$1" >"verdict.$$"
      kill -"$2" $$
    }
    child() {  # runs the child's command; waits until it has ended
      pid=$( ("$@" >/dev/null 2>&1 & echo $!) )
      while [ -e /proc/$pid ] && [ "$(cut -d' ' -f3 /proc/$pid/stat)" != Z ]; do sleep 0.01; done
    }
    then=$(echo "$step" | cut -d- -f3)
    case $step in
      loader*) exit "$(echo "$step" | cut -c7-)" ;;
      segv) die wine SEGV ;;
      ours) die ours SEGV ;;
      nocore) die "" SEGV ;;
      kill) kill -KILL $$ ;;
      hang) exec sleep 30 ;;
      child-loader*)
        status=$(echo "$step" | cut -d- -f2 | cut -c7-)
        child python3 -c "import ctypes, os; ctypes.CDLL(None).prctl(15, b'wine64', 0, 0, 0); os._exit($status)"
        end "$then" ;;
      child-SEGV-*) child sh -c 'echo wine >verdict.$$; kill -SEGV $$'; end "$then" ;;
      child-OURS-*) child sh -c 'echo ours >verdict.$$; kill -SEGV $$'; end "$then" ;;
      child-*) child sh -c "kill -$(echo "$step" | cut -d- -f2) \\$\\$"; end "$then" ;;
      late-*)
        (sh -c 'sleep 0.5; echo wine >verdict.$$; kill -SEGV $$' >/dev/null 2>&1 &)
        end "$(echo "$step" | cut -d- -f2)" ;;
      *) end "$step" ;;
    esac
""")


class JudgeFrames(unittest.TestCase):
    def test_only_frames_all_in_wines_own_code_make_a_death_of_wine(self):
        program = sys.executable  # stands for an image of ours: a file outside wine's folders
        modules = [(0x1000, 0x2000, "/usr/lib/i386-linux-gnu/wine/i386-unix/ntdll.so"),
                   (0x3000, 0x4000, "/lib/i386-linux-gnu/libc.so.6")]
        ours = [(0x400000, 0x401000, program)]
        handler = (None, "<signal handler called>")
        # (frames innermost first, modules, whose fault)
        for frames, mapped, wines in [
            ([(0x1010, "?? () from /usr/lib/x/ntdll.so"), handler, (0x3010, "read () from /lib/libc.so.6")],
             modules + ours, True),
            ([(0x1010, "??"), (0x3010, "??"), (0, "?? ()")], modules + ours, True),  # the chain ends at 0
            ([(None, "__kernel_vsyscall ()"), (0x3010, "??")], modules + ours, True),
            ([(0x1010, "??"), handler, (0x400010, "??")], modules + ours, False),  # the interrupted frame
            ([(0x1010, "??"), (0x3010, "??"), (0x400010, "??")], modules + ours, False),  # any frame of ours
            ([(0x1010, "??"), handler, (0x41414141, "??")], modules + ours, False),  # in no module
            ([(0x1010, "??"), (0x9000, "??"), (0x3010, "??")], modules + ours, False),
            ([], modules + ours, False),
            ([(0x1010, "??")], [], False),  # gdb showed no mapping: no evidence
            ([(0x9000, "??")], modules, True),  # only wine's programs run there
        ]:
            with self.subTest(frames=frames, mapped=len(mapped)), \
                    mock.patch.object(h.wine_status, "image_size", lambda path: 0x1000 if path == program else None):
                self.assertEqual(h.wine_status.judge_frames(frames, mapped)[0], wines)


class TestCaseRunsAgainAfterAWineDeath(unittest.TestCase):
    def test_only_a_death_of_wine_in_the_tree_of_a_run_runs_the_test_case_again(self):
        work = tempfile.mkdtemp(prefix="harness-test-")
        os.chdir(work)  # where the stand-ins leave their verdicts
        loader = os.path.join(work, "wine")
        with open(loader, "w") as f:
            f.write(FAKE_LOADER)
        os.chmod(loader, 0o755)
        wine = h.Wine(os.path.join(work, "prefix"), loader, "/bin/false")
        plan = os.path.join(work, "plan")
        said = "the wine process of %s died of SIGSEGV in wine's own code before the program ended" % plan
        said_child = "the wine process of sh, which %s started, died of SIGSEGV in wine's own code" % plan
        said_loader = ("the wine process of wine64, which %s started, ended with status 1 "
                       "before wine had started its program" % plan)
        said_own_loader = "the wine process of %s ended with status 1 before wine had started its program" % plan
        ours = "died of SIGSEGV, a crash of ours: "

        class Case(h.WineTestCase):
            def test_one_run(self):
                self.assertEqual(wine.run(plan, timeout=2)[0], 0)

            def test_two_subtests(self):
                for n in range(2):
                    with self.subTest(n):
                        self.assertEqual(wine.run(plan, timeout=2)[0], 0)

            def test_a_failure_of_its_own(self):
                self.assertEqual(wine.run(plan, timeout=2)[0], 0)
                time.sleep(1)  # the child that the program left dies meanwhile
                self.fail("a reason of its own")

        # (test, plan, outcome: "pass", "fail" or "error", runs, deaths said, part of the failure)
        for test, steps, outcome, runs, deaths, failure in [
            ("test_one_run", ["segv", "0"], "pass", 2, [said], None),
            ("test_one_run", ["segv", "segv"], "fail", 2, [said], said + " again"),
            # A crash of ours, or a death with no evidence, fails at once.
            ("test_one_run", ["ours", "0"], "fail", 1, [], ours + "verdict."),
            ("test_one_run", ["nocore", "0"], "fail", 1, [], ours + "no core file"),
            ("test_one_run", ["5"], "fail", 1, [], "5 != 0"),            # a program's status
            ("test_one_run", ["kill"], "fail", 1, [], "-9 != 0"),        # a kill of a test's own
            ("test_one_run", ["hang"], "error", 1, [], "TimeoutExpired"),
            # A death in a subtest runs the whole test case again.
            ("test_two_subtests", ["0", "segv", "0", "0"], "pass", 4, [said], None),
            # Wine died in the tree of a run: the run says nothing.
            ("test_one_run", ["child-SEGV-1", "0"], "pass", 2, [said_child], None),
            ("test_one_run", ["child-SEGV-0", "0"], "pass", 2, [said_child], None),
            ("test_one_run", ["child-SEGV-1", "child-SEGV-1"], "fail", 2, [said_child], said_child + " again"),
            ("test_two_subtests", ["0", "child-SEGV-1", "0", "0"], "pass", 4, [said_child], None),
            ("test_one_run", ["child-OURS-0", "0"], "fail", 1, [], ours + "verdict."),
            ("test_one_run", ["child-KILL-1"], "fail", 1, [], "1 != 0"),  # a kill from outside
            # A timeout is never excused.
            ("test_one_run", ["child-SEGV-hang", "0"], "error", 1, [], "which excuses nothing"),
            # A death of wine beside a failure of the test's own, in a process
            # whose result nobody took, excuses nothing.
            ("test_a_failure_of_its_own", ["late-0", "0"], "fail", 1, [], "which excuses nothing"),
            # Wine's loader gave up before the child bore its program's name;
            # a Windows status there (0xC0000135) is the program's own.
            ("test_one_run", ["child-loader1-1", "0"], "pass", 2, [said_loader], None),
            ("test_one_run", ["child-loader53-1"], "fail", 1, [], "1 != 0"),
            ("test_one_run", ["loader1", "0"], "pass", 2, [said_own_loader], None),
            ("test_one_run", ["loader1", "loader1"], "fail", 2, [said_own_loader], said_own_loader + " again"),
            ("test_one_run", ["loader53"], "fail", 1, [], "53 != 0"),
        ]:
            with self.subTest(test=test, steps=steps):
                with open(plan, "w") as f:
                    f.write("".join(s + "\n" for s in steps))
                with contextlib.suppress(FileNotFoundError):
                    os.remove(plan + ".runs")
                result = unittest.TestResult()
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    Case(test).run(result)
                problems = [text for _, text in result.failures + result.errors]
                got = "pass" if not problems else "fail" if result.failures else "error"
                self.assertEqual(got, outcome, problems)
                if failure:
                    self.assertIn(failure, problems[0])
                with open(plan + ".runs") as f:
                    self.assertEqual(len(f.read().splitlines()), runs)
                lines_said = stderr.getvalue().splitlines()
                self.assertEqual(len(lines_said), len(deaths), lines_said)
                for line, death in zip(lines_said, deaths):
                    self.assertTrue(line.endswith(": " + death + "; running it again"), line)
                    self.assertIn(test, line)


if __name__ == "__main__":
    h.Wine.become_subreaper()
    unittest.main(verbosity=2)
