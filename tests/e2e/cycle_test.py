#!/usr/bin/env python3
"""The whole update cycle under wine, through the shipped programs only.

An application folder with version 4.0.0 installed as an installer leaves it;
the update server (the loopback test server, reached as http://updates.test
through HTTP_PROXY) publishes a manifest and a signed package; the
application folder's starter script is run with the Script Host, as the
application does, and what the updater it starts leaves behind is checked.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BUILD = os.environ["E2E_BUILD_DIR"]
SOURCE = os.environ["E2E_SOURCE_DIR"]
PROGRAMS = os.path.join(BUILD, "e2e", "programs")
LOCK_FILE = "%harrowmere.exe.lock"  # the pass lock, in the application folder
PANIC = "Panic recovered in tryUpdate : "
CASES = os.path.join(BUILD, "e2e", "cases")


def program(name):
    return h.read(os.path.join(PROGRAMS, name))


def package_files(version, **changes):
    """The files of a proper package of `version`; a change of None drops one."""
    files = {
        "updater.exe": program("updater.exe"),
        "launcher.exe": program("launcher-%s.exe" % (version if version in ("4.0.1", "4.0.2") else "4.0.1")),
        "Harrowmere.exe": program("Harrowmere.exe"),
        "data/readme.txt": b"Harrowmere " + version.encode(),
    }
    for name, data in changes.items():
        name = name.replace("__", ".").replace("_slash_", "/")
        if data is None:
            files.pop(name, None)
        else:
            files[name] = data
    return files


class UpdateCycle(h.WineTestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = h.Wine(os.path.join(BUILD, "e2e", "wineprefix"), os.environ["E2E_WINE"],
                          os.environ["E2E_WINESERVER"])
        cls.wine.start()
        cls.server = h.Server(os.path.join(SOURCE, "tests", "support", "test_server.py"),
                              os.path.join(BUILD, "e2e", "server"))
        cls.server.start()
        cls.env = {"HTTP_PROXY": cls.server.proxy}
        cls.downloads = os.path.join(cls.wine.temp_dir(), "Harrowmere")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.wine.stop()

    # An application folder with `version` installed: start program, starter
    # script, and the version folder with its programs, marker and refcode.dat.
    def install(self, case, version="4.0.0"):
        app = os.path.join(CASES, case, "app")
        shutil.rmtree(os.path.dirname(app), ignore_errors=True)
        shutil.rmtree(self.downloads, ignore_errors=True)
        folder = os.path.join(app, version)
        for name, data in package_files("4.0.0").items():
            h.write(os.path.join(folder, name), data)
        h.write(os.path.join(folder, "refcode.dat"), b"ref-" + case.encode())
        self.wine.reap()
        h.write(os.path.join(folder, "qz_versioninfo.txt"), b"")
        script = h.starter_script(h.windows_path(folder))
        h.write(os.path.join(folder, "update.vbs"), script)
        h.write(os.path.join(app, "update.vbs"), script)
        shutil.copy(os.path.join(PROGRAMS, "launcher-4.0.0.exe"), os.path.join(app, "harrowmere.exe"))
        return app

    def offer(self, case, version, files=None, folders=("data/",), params=None):
        """Publishes `version` with a package of `files` (a proper one by default)."""
        relative = "packages/%s/%s.zip" % (case, version)
        path = os.path.join(self.server.state, "www", relative)
        h.make_package(path, package_files(version) if files is None else files, folders)
        if params:
            h.write(path + ".params", params.encode())
        self.server.publish(version, "http://updates.test/" + relative)

    def run_updater(self, folder, status=None):
        """Runs the folder's updater with no argument; gives its exit status, or
        checks it against `status`."""
        code, out, err = self.wine.run(h.windows_path(os.path.join(folder, "updater.exe")), env=self.env)
        self.assertEqual(out, b"", err)
        self.err = err  # for the failure messages
        if status is not None:
            self.assertEqual(code, status, h.why(folder, err, os.path.dirname(folder)))
        return code

    def test_update_cycle_and_start(self):
        app = self.install("cycle")
        v400, v401, v402 = (os.path.join(app, v) for v in ("4.0.0", "4.0.1", "4.0.2"))
        self.wine.reg_add_key(h.LAYERS_KEY)
        # The running version's refcode.dat replaces the package's own.
        self.offer("cycle", "4.0.1", package_files("4.0.1", refcode__dat=b"package 4.0.1"))

        self.assertEqual(self.wine.run_starter_script(os.path.join(app, "update.vbs"), env=self.env), [0],
                         h.why(v400, app=app))

        self.assertEqual(h.log_lines(v400), ["New version available 4.0.1"])
        expected = h.installed_folder(package_files("4.0.1"), b"ref-cycle", v401)
        self.assertEqual(h.snapshot(v401), expected)
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
        self.assertEqual(h.read(os.path.join(app, "update.vbs")), expected["update.vbs"])
        self.assertEqual(os.listdir(os.path.join(self.downloads, "version_4.0.1_files")), [])
        self.assertFalse(os.path.exists(os.path.join(self.downloads, "version4.0.1.zip")))
        marks = self.wine.reg_values(h.LAYERS_KEY)
        for name in ("updater.exe", "makefile.exe"):
            self.assertEqual(marks.get(h.windows_path(v401) + "\\" + name), ("REG_SZ", "RUNASADMIN"))
        self.assertTrue(os.path.exists(os.path.join(v400, "qz_versioninfo.txt")))

        # The start program now starts 4.0.1's main program.
        record = os.path.join(CASES, "cycle", "record.txt")
        self.wine.reap()
        code, _, err = self.wine.run(h.windows_path(os.path.join(app, "harrowmere.exe")),
                                     env={"RECORD_FILE": h.windows_path(record)})
        self.assertEqual(code, 0, h.why(err=err, app=app))
        self.assertEqual(self.wine.wait_for_programs("Harrowmere.exe", 600), [7], h.why(app=os.path.dirname(record)))
        self.assertEqual(h.read(record).decode().split("|")[0],
                         h.windows_path(os.path.join(v401, "Harrowmere.exe")) + ' ""')

        # The next cycle runs 4.0.1's updater, which removes the marked 4.0.0
        # and leaves what it did not install alone.
        # A running version without refcode.dat leaves the package's own, and a
        # lock file that a pass left behind (a power loss) is taken and goes.
        h.write(os.path.join(app, "installer", "setup.log"), b"installed")
        h.write(os.path.join(app, "notes.txt"), b"notes")
        h.write(os.path.join(app, LOCK_FILE), b"")
        os.remove(os.path.join(v401, "refcode.dat"))
        self.offer("cycle", "4.0.2", package_files("4.0.2", refcode__dat=b"package 4.0.2"))
        self.assertEqual(self.wine.run_starter_script(os.path.join(app, "update.vbs"), env=self.env), [0],
                         h.why(v401, app=app))
        self.assertEqual(h.log_lines(v401), ["New version available 4.0.2"])
        self.assertEqual(sorted(os.listdir(app)),
                         ["4.0.1", "4.0.2", "harrowmere.exe", "installer", "notes.txt", "update.vbs"])
        self.assertEqual(h.read(os.path.join(v402, "refcode.dat")), b"package 4.0.2")
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.2.exe"))
        self.assertEqual(h.read(os.path.join(app, "update.vbs")), h.starter_script(h.windows_path(v402)))
        self.assertEqual(h.read(os.path.join(app, "installer", "setup.log")), b"installed")

    def test_failures_leave_the_installation_as_it_was(self):
        panic = "Panic recovered in tryUpdate : "
        new = "New version available 4.0.1"
        unsigned = h.read(os.environ["E2E_UNSIGNED"])
        # Texts from the server with a line end and a forged log line in them.
        forged = "\n2026/12/15 10:00:00 forged"
        lf_url = json.dumps({"Version": "4.0.1",
                             "Packages": {"Win": {"Url": "http://updates.test/p" + forged + ".zip"}}}).encode()
        # (case, installed, version, package files, folder entries, manifest bytes,
        #  exit status, expected log lines: texts, or (prefix, part) pairs)
        cases = [
            ("same-version", "4.0.0", "4.0.0", None, (), None, 0, []),
            ("case-twin", "4.0.0-rc", "4.0.0-RC", None, (), None, 0,
             [panic + 'version "4.0.0-RC" cannot name a version folder: '
                      "it is the installed version in other letter case"]),
            ("nul", "4.0.0", "nul", None, (), None, 0,
             [panic + 'version "nul" cannot name a version folder: it names a device']),
            ("lpt3", "4.0.0", "lpt3.2.0", None, (), None, 0,
             [panic + 'version "lpt3.2.0" cannot name a version folder: it names a device']),
            ("empty", "4.0.0", None, None, (), None, 0,
             [panic + 'version "" cannot name a version folder: it is empty']),
            ("not-json", "4.0.0", "4.0.1", None, (), b"<html>Service Unavailable</html>", 1, None),
            ("evil-entry", "4.0.0", "4.0.1", package_files("4.0.1", **{"../evil.txt": b"evil"}), (), None, 0,
             [new, (panic, "../evil.txt")]),
            ("unsigned-exe", "4.0.0", "4.0.1", package_files("4.0.1", **{"Extra.EXE": unsigned}), (), None, 0,
             [new, (panic, "Extra.EXE")]),
            ("failing-self-test", "4.0.0", "4.0.1",
             package_files("4.0.1", updater__exe=program("updater-no-env.exe")), (), None, 0,
             [new, (panic + "Error running ", "updater.exetest ")]),
            ("no-launcher", "4.0.0", "4.0.1", package_files("4.0.1", launcher__exe=None), (), None, 0,
             [new, panic + "no updater.exe or launcher.exe found it archive"]),
            ("entry-lf", "4.0.0", "4.0.1", package_files("4.0.1", **{"a" + forged + ".txt": b"x"}), (), None, 0,
             [new, panic + 'archive entry "a\\n2026/12/15 10:00:00 forged.txt" is refused: '
                           "it holds a control character"]),
            ("url-lf", "4.0.0", "4.0.1", None, (), lf_url, 0,
             [new, (panic + "download read error: get http://updates.test/p\\n2026/12/15 10:00:00 forged.zip: ",
                    "control character")]),
        ]
        for case, installed, version, files, folders, manifest, status, lines in cases:
            with self.subTest(case):
                app = self.install(case, installed)
                before = h.snapshot(app)
                if version is None:  # a manifest without a version
                    self.server.publish(None, "http://updates.test/packages/%s/4.0.1.zip" % case)
                elif manifest is None:
                    self.offer(case, version, files, ("data/",) + folders)
                else:
                    self.server.publish(None, "", raw=manifest)
                folder = os.path.join(app, installed)
                code = self.run_updater(folder)
                self.assertEqual(code, status, h.why(folder, self.err, app))
                logged = h.log_lines(folder)
                if lines is None:  # the decoder's own message, and no handler line
                    self.assertEqual(len(logged), 1, logged)
                    self.assertFalse(logged[0].startswith("Panic") or logged[0].startswith("New"), logged)
                else:
                    self.assertEqual(len(logged), len(lines), logged)
                    for got, want in zip(logged, lines):
                        if isinstance(want, tuple):
                            self.assertTrue(got.startswith(want[0]) and want[1] in got, got)
                        else:
                            self.assertEqual(got, want)
                self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt"]), before)
                if version and not logged[:1] == [new]:  # refused before the download
                    self.assertFalse(os.path.exists(self.downloads))
                self.assertFalse(os.path.exists(os.path.join(self.downloads, "evil.txt")))
                self.assertFalse(os.path.exists(os.path.join(app, "evil.txt")))

    def test_installation_failures_keep_the_running_version(self):
        panic = "Panic recovered in tryUpdate : "
        # A new version folder that is the running one under another name.
        app = self.install("alias")
        os.symlink("4.0.0", os.path.join(app, "4.0.1"))
        before = h.snapshot(os.path.join(app, "4.0.0"))
        self.offer("alias", "4.0.1")
        self.run_updater(os.path.join(app, "4.0.0"), status=0)
        logged = h.log_lines(os.path.join(app, "4.0.0"))
        self.assertEqual(logged[0], "New version available 4.0.1")
        self.assertTrue(logged[1].startswith(panic + "install: ") and "running version folder" in logged[1], logged)
        self.assertEqual(h.snapshot(os.path.join(app, "4.0.0"), skip=[r"log_.*"]), before)

        # A failure while unpacking into the new version folder (a file in its
        # place) leaves the start program and both starter scripts as they were.
        app = self.install("unpack")
        h.write(os.path.join(app, "4.0.1"), b"no folder")
        before = h.snapshot(app)
        self.offer("unpack", "4.0.1")
        self.run_updater(os.path.join(app, "4.0.0"), status=0)
        logged = h.log_lines(os.path.join(app, "4.0.0"))
        self.assertEqual(len(logged), 2, logged)
        self.assertTrue(logged[1].startswith(panic) and "4.0.1" in logged[1], logged)
        self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt"]), before)

        # A refcode.dat that cannot be carried over fails the pass before the
        # switch-over: the new folder has a folder in its place.
        app = self.install("refcode")
        self.offer("refcode", "4.0.1", folders=("data/", "refcode.dat/"))
        self.run_updater(os.path.join(app, "4.0.0"), status=0)
        logged = h.log_lines(os.path.join(app, "4.0.0"))
        self.assertEqual(len(logged), 2, logged)
        self.assertIn("refcode.dat", logged[1])
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.0.exe"))
        self.assertFalse(os.path.exists(os.path.join(app, "4.0.1", "qz_versioninfo.txt")))

    def test_a_folder_in_use_stays_marked_and_fails_the_removal(self):
        app = self.install("in-use")
        old = os.path.join(app, "3.9.0")
        h.write(os.path.join(old, "Harrowmere.exe"), b"old main program")
        h.write(os.path.join(old, "qz_versioninfo.txt"), b"")
        self.offer("in-use", "4.0.1")
        holder = self.wine.popen(os.path.join(PROGRAMS, "holder.exe"), h.windows_path(os.path.join(old, "Harrowmere.exe")),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            self.run_updater(os.path.join(app, "4.0.0"), status=0)
        finally:
            holder.stdin.close()
            holder.wait(600)
            holder.stdout.close()
        logged = h.log_lines(os.path.join(app, "4.0.0"))
        self.assertEqual(logged[0], "New version available 4.0.1")
        self.assertTrue(logged[1].startswith("Panic recovered in tryUpdate : ") and "3.9.0" in logged[1], logged)
        self.assertTrue(os.path.exists(os.path.join(old, "Harrowmere.exe")))
        self.assertEqual(h.read(os.path.join(old, "qz_versioninfo.txt")), b"")
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))

    def test_a_second_run_during_a_pass_ends_at_once(self):
        app = self.install("second-run")
        folder = os.path.join(app, "4.0.0")
        # The first pass's download stalls until the test opens the gate (and
        # at most 100 s, within the updater's stall bound).
        gate = os.path.join(self.server.state, "www", "gates", "second-run")
        self.offer("second-run", "4.0.1", params="stall=100&gate=gates/second-run")
        first = self.wine.popen(h.windows_path(os.path.join(folder, "updater.exe")), env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 600
            while h.log_lines(folder) != ["New version available 4.0.1"] and time.monotonic() < deadline:
                time.sleep(0.05)
            self.run_updater(folder, status=0)
            self.assertIsNone(first.poll())  # it did not wait for the pass under way
            self.assertEqual(h.log_lines(folder), ["New version available 4.0.1"])
        finally:
            h.write(gate, b"")
        self.assertEqual(first.wait(600), 0, h.why(folder, app=app))
        self.assertEqual(h.log_lines(folder), ["New version available 4.0.1"])
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
        self.assertFalse(os.path.exists(os.path.join(app, LOCK_FILE)))

    def test_a_pass_lock_that_cannot_be_taken_ends_the_pass(self):
        # (case, how the lock file is kept from the pass, expected log lines)
        for case, folder_in_place, lines in [
            ("lock-held", False, []),                 # held open by another program: not a word
            ("lock-folder", True, [(PANIC, LOCK_FILE)]),  # a folder in its place: one line
        ]:
            with self.subTest(case):
                app = self.install(case)
                folder = os.path.join(app, "4.0.0")
                lock = os.path.join(app, LOCK_FILE)
                if folder_in_place:
                    os.makedirs(lock)
                else:
                    h.write(lock, b"")
                before = h.snapshot(app)
                self.offer(case, "4.0.1")
                holder = None
                if not folder_in_place:
                    holder = self.wine.popen(os.path.join(PROGRAMS, "holder.exe"), h.windows_path(lock),
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL)
                try:
                    if holder:
                        self.assertEqual(holder.stdout.readline(), b"held\n")
                    self.run_updater(folder, status=0)
                finally:
                    if holder:
                        holder.stdin.close()
                        holder.wait(30)
                        holder.stdout.close()
                logged = h.log_lines(folder)
                self.assertEqual(len(logged), len(lines), logged)
                for got, (prefix, part) in zip(logged, lines):
                    self.assertTrue(got.startswith(prefix) and part in got, got)
                self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt"]), before)
                self.assertFalse(os.path.exists(self.downloads))

if __name__ == "__main__":
    unittest.main(verbosity=2)
