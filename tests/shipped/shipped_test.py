#!/usr/bin/env python3
"""The shipped 32-bit programs on 64-bit Windows.

Runs the i686 build (build/windows) in a 64-bit wine prefix, so that the
programs run as 32-bit programs do on 64-bit Windows: under WoW64, with its
file-system and registry views. Their self-tests, a placeholder build, and one
whole update cycle 4.0.0 -> 4.0.1 started by the application folder's starter
script, with the signed i686 variants of the end-to-end suite.

On a machine whose kernel runs no 32-bit code, 32-bit wine runs under qemu's
i386 emulator (scripts/shipped-suite.sh registers it) and each 32-bit process
takes about a minute to start, so the self-tests start at class set-up and
run beside the update cycle.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness as h  # noqa: E402

BUILD = os.environ["E2E_BUILD_DIR"]
SOURCE = os.environ["E2E_SOURCE_DIR"]
PROGRAMS = os.path.join(BUILD, "e2e", "programs")
HOME = os.path.join(BUILD, "shipped")
CASES = os.path.join(HOME, "cases")
# Every wait is bounded by this, far beyond what the slowest run needs.
BOUND = 900


def program(name):
    return h.read(os.path.join(PROGRAMS, name))


def fresh(case):
    folder = os.path.join(CASES, case)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def package_files(version):
    return {"updater.exe": program("updater.exe"), "launcher.exe": program("launcher-%s.exe" % version),
            "Harrowmere.exe": program("Harrowmere.exe"), "data/readme.txt": b"Harrowmere " + version.encode()}


class Started:
    """A program started in the background in a fresh folder, its output going
    to files."""

    def __init__(self, wine, case, source, *args):
        self.wine, self.case, self.source, self.args = wine, case, source, args
        self.outcome = None
        self._start()

    def _start(self):
        path = os.path.join(fresh(self.case), os.path.basename(self.source))
        shutil.copy(self.source, path)
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.process = self.wine.popen(h.windows_path(path), *self.args, stdin=subprocess.DEVNULL, stdout=self.out,
                                       stderr=self.err)

    def result(self):
        """(exit status, stdout bytes, stderr bytes) once it has ended. When
        wine died in it, it starts again, for the test case's next run."""
        if self.outcome is None:
            try:
                code = self.process.wait(BOUND)
            except h.WineDeath:
                self.close()
                self._start()
                raise
            self.out.seek(0)
            self.err.seek(0)
            self.outcome = code, self.out.read(), self.err.read()
        return self.outcome

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()
        self.err.close()


class ShippedPrograms(h.WineTestCase):
    @classmethod
    def setUpClass(cls):
        # The 64-bit loader makes the prefix and runs wine's own 64-bit tools
        # (reg.exe, wscript.exe); the 32-bit loader runs our programs, so that
        # each is the process that we start and its exit status is its own.
        prefix, server = os.path.join(HOME, "wineprefix"), os.environ["E2E_WINESERVER"]
        cls.wine = h.Wine(prefix, os.environ["E2E_WINE"], server)
        cls.wine.start()
        cls.wine32 = h.Wine(prefix, os.environ["E2E_WINE32"], server)
        cls.started = {}
        try:
            bin_dir = os.path.join(BUILD, "bin")
            cls.started = {
                "updater": Started(cls.wine32, "updater-test", os.path.join(bin_dir, "updater.exe"), "test"),
                "launcher": Started(cls.wine32, "launcher-test", os.path.join(bin_dir, "launcher.exe"), "test"),
                "placeholder": Started(cls.wine32, "placeholder",
                                       os.path.join(BUILD, "variants", "updater-no-env", "updater.exe"), "test"),
                # The test root, trusted in the registry view that the 32-bit
                # updater reads, for the manifest's signature.
                "trust-root": Started(cls.wine32, "trust-root", os.path.join(PROGRAMS, "trust-root.exe"),
                                      h.windows_path(os.path.join(h.SIGNING_DIR, "root.der"))),
            }
            cls.server = h.Server(os.path.join(SOURCE, "tests", "support", "test_server.py"),
                                  os.path.join(HOME, "server"))
            cls.server.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # Ends every program still running in the prefix, those that the
        # programs started included.
        cls.wine.stop()
        for started in cls.started.values():
            started.close()
        if hasattr(cls, "server"):
            cls.server.stop()

    def test_an_update_cycle_through_the_starter_script(self):
        case = fresh("cycle")
        app = os.path.join(case, "app")
        v400, v401 = os.path.join(app, "4.0.0"), os.path.join(app, "4.0.1")
        for name, data in package_files("4.0.0").items():
            h.write(os.path.join(v400, name), data)
        h.write(os.path.join(v400, "refcode.dat"), b"ref-shipped")
        h.write(os.path.join(v400, "qz_versioninfo.txt"), b"")
        h.write(os.path.join(v400, "update.vbs"), h.starter_script(h.windows_path(v400)))
        h.write(os.path.join(app, "update.vbs"), h.starter_script(h.windows_path(v400)))
        h.write(os.path.join(app, "harrowmere.exe"), program("launcher-4.0.0.exe"))
        downloads = os.path.join(self.wine.temp_dir(), "Harrowmere")
        shutil.rmtree(downloads, ignore_errors=True)
        # A 32-bit program that opens the key with no view flag reaches the
        # 32-bit view of the registry.
        self.wine.reg_add_key(h.LAYERS_KEY, view=32)
        package = os.path.join(self.server.state, "www", "packages", "shipped", "4.0.1.zip")
        h.make_package(package, package_files("4.0.1"), ["data/"])
        # A signed manifest, whose signature leads to the root that the
        # prefix trusts.
        self.assertEqual(self.started["trust-root"].result(), (0, b"", b""))
        self.server.publish("4.0.1", "http://updates.test/packages/shipped/4.0.1.zip",
                            sha256=hashlib.sha256(h.read(package)).hexdigest())

        env = {"HTTP_PROXY": self.server.proxy}
        self.assertEqual(self.wine.run_starter_script(os.path.join(app, "update.vbs"), env=env, timeout=BOUND), [0],
                         h.why(v400, app=app))

        self.assertEqual(h.log_lines(v400), ["New version available 4.0.1"])
        self.assertTrue(any(h.SIGNATURE_PATH in r for r in self.server.requests()))
        expected = h.installed_folder(package_files("4.0.1"), b"ref-shipped", v401)
        self.assertEqual(h.snapshot(v401), expected)
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
        self.assertEqual(h.read(os.path.join(app, "update.vbs")), expected["update.vbs"])
        marks = self.wine.reg_values(h.LAYERS_KEY, view=32)
        for name in ("updater.exe", "makefile.exe"):
            self.assertEqual(marks.get(h.windows_path(v401) + "\\" + name), ("REG_SZ", "RUNASADMIN"), marks)

        # The start program now starts 4.0.1's main program.
        record = os.path.join(case, "record.txt")
        self.wine.reap()
        code, _, err = self.wine32.run(h.windows_path(os.path.join(app, "harrowmere.exe")),
                                       env={"RECORD_FILE": h.windows_path(record)}, timeout=BOUND)
        self.assertEqual(code, 0, h.why(err=err, app=app))
        self.assertEqual(self.wine.wait_for_programs("Harrowmere.exe", BOUND), [7], h.why(app=case))
        self.assertEqual(h.read(record).decode().split("|")[0],
                         h.windows_path(os.path.join(v401, "Harrowmere.exe")) + ' ""')

    def test_self_tests_and_a_placeholder_build(self):
        self.assertEqual(self.started["updater"].result(), (0, b"ok", b""))
        self.assertEqual(self.started["launcher"].result(), (0, b"ok", b""))
        self.assertEqual(self.started["placeholder"].result(), (2, b"", b"No env provided"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
