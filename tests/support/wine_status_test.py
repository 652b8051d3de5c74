#!/usr/bin/env python3
"""wine-run and the end-to-end harness with a program whose wine process, or
its child's, dies of a Unix signal: in wine's own code, or of a ruined stack
of the program's own.

wine_status_test.py <wine-run> <wine_death.exe> <scratch folder> <wine loader> <wine server> <wine prefix>
"""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import unittest

WINE_RUN, PROGRAM, SCRATCH, LOADER, SERVER, PREFIX = sys.argv[1:7]
del sys.argv[1:7]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness as h  # noqa: E402

# Under 64-bit wine a ruined stack ends with a Windows status, as other
# crashes do: wine's handler does not fault on it.
with open(PROGRAM, "rb") as f:
    image = f.read(4096)
WIDE = image[image.index(b"PE\0\0") + 4:][:2] == b"\x64\x86"


def smashed(signal_row, status_row):
    """The row of a crash of the program's own on its ruined stack."""
    return status_row if WIDE else signal_row


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineRun(unittest.TestCase):
    def test_only_a_death_of_wine_that_caused_the_failure_runs_again(self):
        own = "wine-run: the wine process of %s died of SIGSEGV" % PROGRAM
        again = own + " in wine's own code before the program ended"
        child = "wine-run: the wine process of wine_death.exe, which %s started, died of SIGSEGV" % PROGRAM
        again_child = child + " in wine's own code"
        ours = "a crash of ours: frame #"
        # (mode, exit status, standard output, runs, the start of each of
        # wine-run's lines on standard error, the runs again counted)
        for mode, status, out, runs, lines, counted in [
            ("once", 0, b"ok", 2, [again + "; running it again"], 1),
            ("die", 128 + 11, b"", 2, [again + "; running it again", again + " again"], 1),
            # A ruined stack of the program's own fails at once, also when
            # the next run would pass.
            smashed(("smash", 128 + 11, b"", 1, [own + ", " + ours], 0), ("smash", None, None, 1, [], 0)),
            smashed(("smash-once", 128 + 11, b"", 1, [own + ", " + ours], 0), ("smash-once", None, None, 1, [], 0)),
            # A crash that wine ends with a Windows status (None: any but a
            # signal's), after its debugger has written its report to
            # standard output.
            ("crash", None, None, 1, [], 0),
            # The program took the result of a child in which wine died.
            ("child-once", 0, b"ok", 2, [again_child + "; running it again"], 1),
            ("child-die", 1, b"", 2, [again_child + "; running it again", again_child + " again"], 1),
            smashed(("child-smash", 1, b"", 1, [child + ", " + ours], 0), ("child-smash", 1, b"", 1, [], 0)),
            smashed(("child-smash-once", 1, b"", 1, [child + ", " + ours], 0), ("child-smash-once", 1, b"", 1, [], 0)),
            ("child-crash", 1, b"", 1, [], 0),
            # The program fails for a reason of its own beside a child whose
            # result it ignored: the death there excuses nothing.
            ("ignore-die", 1, b"", 1, [again_child + ", in a process whose result the program did not take"], 0),
        ]:
            with self.subTest(mode):
                folder = os.path.join(SCRATCH, mode)
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                count = os.path.join(folder, "count.txt")
                deaths = os.path.join(folder, "deaths")
                done = subprocess.run([WINE_RUN, PROGRAM, windows_path(count), mode], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=600, cwd=folder,
                                      env={**os.environ, "HARROWMERE_WINE_DEATHS": deaths})
                err = done.stderr.decode(errors="replace")
                if status is None:
                    self.assertLess(done.returncode, 128, err)
                else:
                    self.assertEqual(done.returncode, status, err)
                if out is not None:
                    self.assertEqual(done.stdout, out, err)
                with open(count) as f:
                    self.assertEqual(f.read(), "run\n" * runs)
                said = [l for l in err.splitlines() if l.startswith("wine-run:")]
                self.assertEqual(len(said), len(lines), err)
                for line, start in zip(said, lines):
                    self.assertTrue(line.startswith(start), line)
                reruns = os.path.join(deaths, "reruns.txt")
                with open(reruns) if os.path.exists(reruns) else open(os.devnull) as f:
                    self.assertEqual(len(f.read().splitlines()), counted)
                # Each death (here each line) left its evidence, and no core file stays.
                kept = [n for n in os.listdir(deaths) if n != "reruns.txt"] if os.path.isdir(deaths) else []
                self.assertEqual(len(kept), len(lines), kept)
                self.assertFalse([n for n in os.listdir(folder) if n.startswith("core")])


class Harness(unittest.TestCase):
    def test_a_test_case_runs_again_only_after_a_death_in_wines_own_code(self):
        os.environ.pop("HARROWMERE_WINE_DEATHS", None)  # these runs again count for nothing
        wine = h.Wine(PREFIX, LOADER, SERVER)
        wine.start()
        folder = os.path.join(SCRATCH, "harness")

        class Case(h.WineTestCase):
            mode = None

            def test_run(self):
                code, out, err = wine.run(PROGRAM, h.windows_path(os.path.join(folder, "count.txt")), self.mode)
                self.assertEqual((code, out), (0, b"ok"), err)

        # (mode, outcome, runs, part of the failure)
        for mode, passes, runs, failure in [
            ("once", True, 2, None),
            ("die", False, 2, "in wine's own code before the program ended again"),
            smashed(("smash", False, 1, "died of SIGSEGV, a crash of ours: frame #"), ("smash", False, 1, None)),
            smashed(("smash-once", False, 1, "died of SIGSEGV, a crash of ours: frame #"), ("smash-once", False, 1, None)),
            ("child-once", True, 2, None),
            smashed(("child-smash-once", False, 1, "which %s started, died of SIGSEGV, a crash of ours" % PROGRAM),
                    ("child-smash-once", False, 1, None)),
        ]:
            with self.subTest(mode):
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                Case.mode = mode
                result = unittest.TestResult()
                with contextlib.redirect_stderr(io.StringIO()), contextlib.chdir(folder):
                    Case("test_run").run(result)
                problems = [text for _, text in result.failures + result.errors]
                self.assertEqual(not problems, passes, problems)
                if failure:
                    self.assertIn(failure, problems[0])
                with open(os.path.join(folder, "count.txt")) as f:
                    self.assertEqual(f.read(), "run\n" * runs)
                self.assertFalse([n for n in os.listdir(folder) if n.startswith("core")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
