#!/usr/bin/env python3
"""The whole update cycle under wine, through the shipped programs only.

An application folder with version 4.0.0 installed as an installer leaves it;
the update server (the loopback test server, reached as http://updates.test
through HTTP_PROXY) publishes a manifest and a signed package; the
application folder's starter script is run with the Script Host, as the
application does, and what the updater it starts leaves behind is checked.
"""
import hashlib
import json
import os
import re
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


class UpdateCycle(h.UpdateServerCase):
    FOLDER = ""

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

    def offer(self, case, version, files=None, folders=("data/",), params=None, sha256=lambda digest: digest):
        """Publishes `version` with a package of `files` (a proper one by default)
        and a signed manifest, and gives the package's SHA-256. The manifest's
        Sha256 is what the function `sha256` makes of that digest."""
        relative = "packages/%s/%s.zip" % (case, version)
        path = os.path.join(self.server.state, "www", relative)
        h.make_package(path, package_files(version) if files is None else files, folders)
        if params:
            h.write(path + ".params", params.encode())
        digest = hashlib.sha256(h.read(path)).hexdigest()
        self.server.publish(version, "http://updates.test/" + relative, sha256=sha256 and sha256(digest))
        return digest

    def offer_packed(self, case, version, files):
        """Publishes `version` as the vendor does: harrowmere-release packs a
        version folder of `files` into the package and the manifest, and
        signs the manifest with sign-manifest."""
        folder = os.path.join(CASES, case, "release", version)
        shutil.rmtree(folder, ignore_errors=True)
        for name, data in files.items():
            h.write(os.path.join(folder, name), data)
        relative = "packages/%s" % case
        out = os.path.join(self.server.state, "www", relative)
        r = subprocess.run([os.environ["E2E_RELEASE_TOOL"], "pack", folder, "--version", version,
                            "--url", "http://updates.test/%s/%s.zip" % (relative, version), "--out", out,
                            "--ca-file", os.path.join(BUILD, "signing", "root.crt")],
                           stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        manifest = os.path.join(out, "autoupdate_package.json")
        r = subprocess.run([os.environ["E2E_RELEASE_TOOL"], "sign-manifest", manifest,
                            "--sign-cert", os.path.join(h.SIGNING_DIR, "chain-a.pem"),
                            "--sign-key", os.path.join(h.SIGNING_DIR, "signer-a.key")],
                           stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.server.put(h.MANIFEST_PATH, h.read(manifest))
        self.server.put(h.SIGNATURE_PATH, h.read(manifest + ".p7s"))

    def assert_start_program_starts(self, app, version_folder, record):
        """The start program starts the main program of `version_folder` with
        one empty argument, which the main program writes into `record`."""
        self.wine.reap()
        code, _, err = self.wine.run(h.windows_path(os.path.join(app, "harrowmere.exe")),
                                     env={"RECORD_FILE": h.windows_path(record)})
        self.assertEqual(code, 0, h.why(err=err, app=app))
        self.assertEqual(self.wine.wait_for_programs("Harrowmere.exe", 600), [7], h.why(app=os.path.dirname(record)))
        self.assertEqual(h.read(record).decode().split("|")[0],
                         h.windows_path(os.path.join(version_folder, "Harrowmere.exe")) + ' ""')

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
        self.offer_packed("cycle", "4.0.1", package_files("4.0.1", refcode__dat=b"package 4.0.1"))

        self.assertEqual(self.wine.run_starter_script(os.path.join(app, "update.vbs"), env=self.env), [0],
                         h.why(v400, app=app))

        # No seed yet: the chunk index's chunks all come by range requests.
        lines = h.log_lines(v400)
        self.assertEqual(lines[0], "New version available 4.0.1")
        self.assertRegex(lines[1], r"^download: fetched \d+ bytes, took 0 from the seed and 0 from the partial download$")
        self.assertEqual(len(lines), 2)
        expected = h.installed_folder(package_files("4.0.1"), b"ref-cycle", v401)
        self.assertEqual(h.snapshot(v401), expected)
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
        self.assertEqual(h.read(os.path.join(app, "update.vbs")), expected["update.vbs"])
        self.assertEqual(os.listdir(os.path.join(self.downloads, "version_4.0.1_files")), [])
        self.assertFalse(os.path.exists(os.path.join(self.downloads, "version4.0.1.zip")))
        # The package stays as the seed of the next update.
        self.assertEqual(h.read(os.path.join(self.downloads, "seed_4.0.1.zip")),
                         h.read(os.path.join(self.server.state, "www", "packages", "cycle", "4.0.1.zip")))
        marks = self.wine.reg_values(h.LAYERS_KEY)
        for name in ("updater.exe", "makefile.exe"):
            self.assertEqual(marks.get(h.windows_path(v401) + "\\" + name), ("REG_SZ", "RUNASADMIN"))
        self.assertTrue(os.path.exists(os.path.join(v400, "qz_versioninfo.txt")))

        # The start program now starts 4.0.1's main program.
        self.assert_start_program_starts(app, v401, os.path.join(CASES, "cycle", "record.txt"))

        # The next cycle runs 4.0.1's updater, which removes the marked 4.0.0
        # and leaves what it did not install alone.
        # A running version without refcode.dat leaves the package's own, and a
        # lock file made by no pass (as a power loss left one before) is taken
        # and stays.
        h.write(os.path.join(app, "installer", "setup.log"), b"installed")
        h.write(os.path.join(app, "notes.txt"), b"notes")
        h.write(os.path.join(app, LOCK_FILE), b"")
        os.remove(os.path.join(v401, "refcode.dat"))
        self.offer_packed("cycle", "4.0.2", package_files("4.0.2", refcode__dat=b"package 4.0.2"))
        self.assertEqual(self.wine.run_starter_script(os.path.join(app, "update.vbs"), env=self.env), [0],
                         h.why(v401, app=app))
        lines = h.log_lines(v401)
        self.assertEqual(lines[0], "New version available 4.0.2")
        fetched, seeded = map(int, re.fullmatch(
            r"download: fetched (\d+) bytes, took (\d+) from the seed and 0 from the partial download", lines[1]).groups())
        self.assertGreater(seeded, fetched)  # the programs that did not change, and more
        self.assertEqual(len(lines), 2)
        self.assertEqual(sorted(os.listdir(self.downloads)), ["seed_4.0.2.zip", "version_4.0.1_files",
                                                              "version_4.0.2_files"])
        self.assertEqual(sorted(os.listdir(app)),
                         [LOCK_FILE, "4.0.1", "4.0.2", "harrowmere.exe", "installer", "notes.txt", "update.vbs"])
        self.assertEqual(h.read(os.path.join(v402, "refcode.dat")), b"package 4.0.2")
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.2.exe"))
        self.assertEqual(h.read(os.path.join(app, "update.vbs")), h.starter_script(h.windows_path(v402)))
        self.assertEqual(h.read(os.path.join(app, "installer", "setup.log")), b"installed")

    def test_a_package_whose_installed_paths_pass_300_characters_installs_and_starts(self):
        # The application folder as deep as wine lets its programs start from
        # (no program path past MAX_PATH), and a package file whose path in
        # the version folder, and in the scratch folder too, passes that.
        tail = "\\app\\4.0.1\\Harrowmere.exe"
        case = "long-" + "c" * (255 - len(h.windows_path(CASES)) - 1 - len("long-") - len(tail))
        app = self.install(case)
        v400, v401 = (os.path.join(app, v) for v in ("4.0.0", "4.0.1"))
        deep = "data/" + "d" * 120 + "/" + "e" * 110 + ".txt"
        self.assertGreater(len(h.windows_path(os.path.join(v401, deep))), 300)
        self.assertGreater(len(h.windows_path(os.path.join(self.downloads, "version_4.0.1_files", deep))), 260)
        files = package_files("4.0.1", **{deep: b"deep"})
        self.offer_packed(case, "4.0.1", files)
        self.run_updater(v400, status=0)
        lines = h.log_lines(v400)
        self.assertEqual(lines[0], "New version available 4.0.1")
        self.assertRegex("\n".join(lines[1:]), r"^download: fetched \d+ bytes, took 0 from the seed")
        expected = h.installed_folder(files, b"ref-" + case.encode(), v401)
        expected[os.path.dirname(deep)] = None
        self.assertEqual(h.snapshot(v401), expected)
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
        self.assertEqual(os.listdir(os.path.join(self.downloads, "version_4.0.1_files")), [])

        self.assert_start_program_starts(app, v401, os.path.join(CASES, case, "record.txt"))

    def test_failures_leave_the_installation_as_it_was(self):
        panic = "Panic recovered in tryUpdate : "
        new = "New version available 4.0.1"
        unsigned = h.read(os.environ["E2E_UNSIGNED"])
        # Texts from the server with a line end and a forged log line in them.
        forged = "\n2026/12/15 10:00:00 forged"
        lf_url = json.dumps({"Version": "4.0.1",
                             "Packages": {"Win": {"Url": "http://updates.test/p" + forged + ".zip",
                                                  "Sha256": "0" * 64}}}).encode()
        error_page = json.dumps({"Version": "4.0.1", "Packages": {"Win": {
            "Url": "http://updates.test/packages/gone.zip?status=404&body=gone", "Sha256": "0" * 64}}}).encode()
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
            # The status that the body came with ends the line; it decides nothing.
            ("error-page", "4.0.0", "4.0.1", None, (), error_page, 0,
             [new, (panic + "download: package SHA-256 ", "differs from the manifest's " + "0" * 64 +
                    " (the server answered 404 Not Found)")]),
            ("url-lf", "4.0.0", "4.0.1", None, (), lf_url, 0,
             [new, (panic + "download read error: get http://updates.test/p\\n2026/12/15 10:00:00 forged.zip: ",
                    "control character")]),
        ]
        for case, installed, version, files, folders, manifest, status, lines in cases:
            with self.subTest(case):
                app = self.install(case, installed)
                before = h.snapshot(app)
                if version is None:  # a manifest without a version
                    self.server.publish(None, "http://updates.test/packages/%s/4.0.1.zip" % case, sha256="0" * 64)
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
                # A pass that got as far as its lock leaves the lock file, and no
                # other does.
                skip = [r".*log_\d\d_\d\d_\d{4}\.txt"] + ([re.escape(LOCK_FILE)] if logged[:1] == [new] else [])
                self.assertEqual(h.snapshot(app, skip=skip), before)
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
        self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt", re.escape(LOCK_FILE)]), before)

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
        self.assertTrue(os.path.exists(os.path.join(app, LOCK_FILE)))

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

    def start_updater(self, folder):
        """Starts the folder's updater with no argument; the caller ends it."""
        return self.wine.popen(h.windows_path(os.path.join(folder, "updater.exe")), env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end(self, *processes):
        for process in processes:
            if process is not None and process.poll() is None:
                try:
                    process.wait(600)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def test_a_run_that_waited_for_its_manifest_while_a_pass_installed_changes_nothing(self):
        app = self.install("overtaken")
        v400, v401 = (os.path.join(app, v) for v in ("4.0.0", "4.0.1"))
        new = "New version available 4.0.1"
        # A's package and then B's manifest are held back until the test opens
        # their gates.
        self.offer("overtaken", "4.0.1", params="stall=100&gate=gates/overtaken-package")
        first = second = None
        try:
            first = self.start_updater(v400)
            h.wait_until(lambda: h.log_lines(v400) == [new], 600, "the first pass under way")
            self.server.hold(h.MANIFEST_PATH, "gates/overtaken-manifest", "gates/overtaken-asked")
            second = self.start_updater(v400)
            h.wait_until(lambda: self.server.was_seen("gates/overtaken-asked"), 600, "the second run's manifest asked")
            self.server.open_gate("gates/overtaken-package")
            self.assertEqual(first.wait(600), 0)
            installed = h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt"])
            self.assertEqual(installed[os.path.join("4.0.1", "data", "readme.txt")], b"Harrowmere 4.0.1")
            # 4.0.1 runs and holds its main program open; only then does the
            # second run hear of 4.0.1.
            with h.held_open(self.wine, os.path.join(PROGRAMS, "holder.exe"), os.path.join(v401, "Harrowmere.exe")):
                self.assertIsNone(second.poll())  # still waiting for its manifest
                self.server.open_gate("gates/overtaken-manifest")
                self.assertEqual(second.wait(600), 0)
        finally:
            self.server.open_gate("gates/overtaken-package")
            self.server.open_gate("gates/overtaken-manifest")
            self.end(first, second)
        self.assertEqual(h.log_lines(v400), [new])
        self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt"]), installed)

        # The run that the starter script starts now is 4.0.1's, which finds its
        # own version advertised, and writes nothing.
        self.assertEqual(self.wine.run_starter_script(os.path.join(app, "update.vbs"), env=self.env), [0])
        self.assertEqual(h.log_lines(v401), [])
        self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt"]), installed)

    def test_the_application_folders_starter_script_decides_whether_a_pass_goes_on(self):
        # (case, the application folder's update.vbs for the folders app, 4.0.0
        #  and alias (a link to app), whether the pass installs 4.0.1)
        cases = [
            ("names-running", lambda app, v400, alias: h.starter_script(h.windows_path(v400)), True),
            ("names-running-in-other-case",
             lambda app, v400, alias: h.starter_script(h.windows_path(v400).upper()), True),
            ("names-running-through-a-link",
             lambda app, v400, alias: h.starter_script(h.windows_path(os.path.join(alias, "4.0.0"))), True),
            ("names-a-missing-updater",
             lambda app, v400, alias: h.starter_script(h.windows_path(os.path.join(app, "4.0.1"))), True),
            ("missing", lambda app, v400, alias: None, True),
            ("another-form",  # lines ended by CR LF: no line this updater wrote
             lambda app, v400, alias: h.starter_script(h.windows_path(os.path.join(app, "3.9.0")))
             .replace(b"\n\r", b"\r\n"), True),
            ("names-another-updater",
             lambda app, v400, alias: h.starter_script(h.windows_path(os.path.join(app, "3.9.0"))), False),
        ]
        for case, script, installs in cases:
            with self.subTest(case):
                app = self.install(case)
                v400 = os.path.join(app, "4.0.0")
                alias = os.path.join(os.path.dirname(app), "alias")
                os.symlink("app", alias)
                h.write(os.path.join(app, "3.9.0", "updater.exe"), program("updater.exe"))
                data = script(app, v400, alias)
                if data is None:
                    os.remove(os.path.join(app, "update.vbs"))
                else:
                    h.write(os.path.join(app, "update.vbs"), data)
                before = h.snapshot(app)
                self.offer(case, "4.0.1")
                self.run_updater(v400, status=0)
                if installs:
                    self.assertEqual(h.log_lines(v400), ["New version available 4.0.1"])
                    self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
                else:
                    self.assertEqual(h.log_lines(v400), [])
                    self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt", re.escape(LOCK_FILE)]),
                                     before)
                    self.assertFalse(os.path.exists(self.downloads))

    def test_a_reader_of_the_lock_file_keeps_no_later_pass_out(self):
        app = self.install("lock-reader")
        v400, v401 = (os.path.join(app, v) for v in ("4.0.0", "4.0.1"))
        lock = os.path.join(app, LOCK_FILE)
        self.offer("lock-reader", "4.0.1", params="stall=100&gate=gates/lock-reader")
        first = None
        try:
            first = self.start_updater(v400)
            h.wait_until(lambda: h.log_lines(v400) == ["New version available 4.0.1"], 600, "the first pass under way")
            # Any reader of the folder may open the lock file for its attributes.
            with h.held_open(self.wine, os.path.join(PROGRAMS, "holder.exe"), lock, attributes=True):
                self.server.open_gate("gates/lock-reader")
                self.assertEqual(first.wait(600), 0)
                self.assertTrue(os.path.exists(lock))
                self.offer("lock-reader", "4.0.2")
                self.run_updater(v401, status=0)
                self.assertEqual(h.log_lines(v401), ["New version available 4.0.2"])
                self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.2.exe"))
        finally:
            self.server.open_gate("gates/lock-reader")
            self.end(first)
        # Nothing was left pending deletion for the reader to hold up.
        self.assertTrue(os.path.exists(lock))

    def test_what_the_chunk_index_cannot_serve_costs_only_a_bigger_download(self):
        """Each case ends with 4.0.1 installed, or with the application folder as
        it was and the next pass installing it."""
        link_target = os.path.join(CASES, "elsewhere.bin")
        cases = [
            # (case, change to the manifest's Packages.Win, the package's .params, seed, the line logged before)
            ("index-digest", {"ChunksSha256": "0" * 64}, None, None, "download: the chunk index's SHA-256 "),
            ("range-ignored", {}, "ranges=ignore", None, "download: the server answered the range request "),
            ("range-garbled", {}, "ranges=garble", None, "download: the bytes "),
            ("seed-garbage", {}, None, b"garbage" * 100000, None),
            ("seed-link", {}, None, "link", None),
            ("cut-mid-range", {}, "short=300000", None, None),
        ]
        for case, change, params, seed, fallback in cases:
            with self.subTest(case):
                app = self.install("index-" + case)
                folder, new = os.path.join(app, "4.0.0"), os.path.join(app, "4.0.1")
                # A big incompressible file, so that the chunks are many.
                self.offer_packed("index-" + case, "4.0.1",
                                  package_files("4.0.1", data_slash_big__bin=os.urandom(600000)))
                manifest = json.loads(h.read(os.path.join(self.server.state, "www", h.MANIFEST_PATH)))
                manifest["Packages"]["Win"].update(change)
                self.server.publish(None, None, raw=json.dumps(manifest).encode())
                package = os.path.join(self.server.state, "www", "packages", "index-" + case, "4.0.1.zip")
                if params:
                    h.write(package + ".params", params.encode())
                os.makedirs(self.downloads, exist_ok=True)
                seed_path = os.path.join(self.downloads, "seed_4.0.0.zip")
                if seed == "link":
                    h.write(link_target, b"another file")
                    os.symlink(link_target, seed_path)
                elif seed:
                    h.write(seed_path, seed)
                before = h.snapshot(app)
                self.run_updater(folder, status=0)
                lines = h.log_lines(folder)
                self.assertEqual(lines[0], "New version available 4.0.1")
                if case == "cut-mid-range":
                    self.assertTrue(lines[1].startswith(PANIC + "download read error: "), lines)
                    self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt", re.escape(LOCK_FILE)]),
                                     before)
                    os.remove(package + ".params")
                    self.run_updater(folder, status=0)
                    lines = h.log_lines(folder)[2:]
                    self.assertRegex(lines[1], r"from the seed and [1-9]\d* from the partial download$")
                elif fallback:
                    self.assertTrue(lines[1].startswith(fallback), lines)
                    self.assertTrue(lines[1].endswith("; fetching the whole package"), lines)
                    self.assertRegex(lines[2], r"^download: fetched ")
                else:
                    self.assertRegex(lines[1], r"^download: fetched \d+ bytes, took 0 from the seed")
                self.assertEqual(h.snapshot(new)["data/readme.txt"], b"Harrowmere 4.0.1")
                self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
                # (Wine shows a link to a file as the file, and deleting it deletes
                # the file: the clean-up leaves a seed alone that Windows shows as a
                # link, which wine cannot show.)

    def test_a_package_with_the_manifests_digest_installs(self):
        app = self.install("digest-right")
        folder, new = os.path.join(app, "4.0.0"), os.path.join(app, "4.0.1")
        self.offer("digest-right", "4.0.1", sha256=str.upper)  # any letter case
        self.run_updater(folder, status=0)
        self.assertEqual(h.log_lines(folder), ["New version available 4.0.1"])
        self.assertEqual(h.snapshot(new), h.installed_folder(package_files("4.0.1"), b"ref-digest-right", new))
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
        self.assertEqual(os.listdir(self.downloads), ["version_4.0.1_files"])

    def test_a_package_whose_digest_differs_is_not_unpacked(self):
        app = self.install("digest-wrong")
        folder = os.path.join(app, "4.0.0")
        before = h.snapshot(app)
        want = "0123456789ABCDEF" * 4
        got = self.offer("digest-wrong", "4.0.1", sha256=lambda _: want)
        self.run_updater(folder, status=0)
        self.assertEqual(h.log_lines(folder), [
            "New version available 4.0.1",
            PANIC + "download: package SHA-256 %s differs from the manifest's %s" % (got, want)])
        # No archive, no partial file, no scratch folder, no new version folder.
        self.assertEqual(os.listdir(self.downloads), [])
        self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt", re.escape(LOCK_FILE)]), before)

    def test_a_digest_that_is_no_hex_text_is_refused_before_the_download(self):
        refused = "manifest: Packages.Win.Sha256 is no SHA-256 digest: "
        # (case, the manifest's Sha256 value, exit status, expected log line: text, or part of the decoder's)
        for case, sha256, status, line in [
            ("digest-short", "abc", 0, PANIC + refused + "3 bytes where 64 hexadecimal digits belong"),
            ("digest-empty", "", 0, PANIC + refused + "0 bytes where 64 hexadecimal digits belong"),
            ("digest-not-hex", "g" * 64, 0,
             PANIC + refused + '"%s" holds a character that is no hexadecimal digit' % ("g" * 64)),
            ("digest-number", 12345, 1, ("Packages.Win.Sha256 holds a number",)),
        ]:
            with self.subTest(case):
                app = self.install(case)
                folder = os.path.join(app, "4.0.0")
                before = h.snapshot(app)
                self.offer(case, "4.0.1", sha256=lambda _: sha256)
                self.run_updater(folder, status=status)
                logged = h.log_lines(folder)
                self.assertEqual(len(logged), 1, logged)
                if isinstance(line, tuple):  # the decoder's own message, and no handler line
                    self.assertIn(line[0], logged[0])
                    self.assertFalse(logged[0].startswith(PANIC), logged)
                else:
                    self.assertEqual(logged[0], line)
                self.assertFalse(os.path.exists(self.downloads))
                self.assertEqual(h.snapshot(app, skip=[r".*log_\d\d_\d\d_\d{4}\.txt"]), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
