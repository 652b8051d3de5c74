#!/usr/bin/env python3
"""wine-run with a program whose wine process, or its child's, dies of a Unix
signal.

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
    def test_a_death_of_wine_is_run_again_once_and_said(self):
        again = "wine-run: the wine process of %s died of SIGSEGV before the program ended" % PROGRAM
        # The program's own child, started by wine, is adopted by wine-run.
        again_child = "wine-run: the wine process of wine_death.exe, which %s started, died of SIGSEGV" % PROGRAM
        # (mode, exit status, standard output, runs, wine-run's lines on standard error)
        for mode, status, out, runs, lines in [
            ("once", 0, b"ok", 2, [again + "; running it again"]),
            ("die", 128 + 11, b"", 2, [again + "; running it again", again + " again"]),
            # A crash of the program's own ends with the exit status that wine
            # gives it (None: any but a signal's), after wine's debugger has
            # written its report to standard output: no retry.
            ("crash", None, None, 1, []),
            # The program fails because wine died in its child.
            ("child-once", 0, b"ok", 2, [again_child + "; running it again"]),
            ("child-die", 1, b"", 2, [again_child + "; running it again", again_child + " again"]),
            ("child-crash", 1, b"", 1, []),
        ]:
            with self.subTest(mode):
                folder = os.path.join(SCRATCH, mode)
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                count = os.path.join(folder, "count.txt")
                done = subprocess.run([WINE_RUN, PROGRAM, windows_path(count), mode], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=600)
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
                self.assertEqual(said, lines, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
