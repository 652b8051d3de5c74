#!/usr/bin/env python3
"""wine-run with a program whose wine process, or its child's, dies of a Unix
signal: in wine's own code, or of a ruined stack of the program's own.

wine_status_test.py <wine-run> <wine_death.exe> <scratch folder>
"""
import os
import shutil
import subprocess
import sys
import unittest

WINE_RUN, PROGRAM, SCRATCH = sys.argv[1:4]
del sys.argv[1:4]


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
            ("smash", 128 + 11, b"", 1, [own + ", " + ours], 0),
            ("smash-once", 128 + 11, b"", 1, [own + ", " + ours], 0),
            # A crash that wine ends with a Windows status (None: any but a
            # signal's), after its debugger has written its report to
            # standard output.
            ("crash", None, None, 1, [], 0),
            # The program took the result of a child in which wine died.
            ("child-once", 0, b"ok", 2, [again_child + "; running it again"], 1),
            ("child-die", 1, b"", 2, [again_child + "; running it again", again_child + " again"], 1),
            ("child-smash", 1, b"", 1, [child + ", " + ours], 0),
            ("child-smash-once", 1, b"", 1, [child + ", " + ours], 0),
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
