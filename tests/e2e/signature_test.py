#!/usr/bin/env python3
"""The update manifest's signature under wine, through the shipped programs.

The updater fetches the manifest's signature (the manifest's address + ".p7s")
from the loopback update server and acts on the manifest only when the
signature is the running updater's signer's. The test root is trusted in this
suite's wine prefix; the identities are those of tests/support/signing.sh.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BUILD = os.environ["E2E_BUILD_DIR"]
SOURCE = os.environ["E2E_SOURCE_DIR"]
PROGRAMS = os.path.join(BUILD, "e2e", "programs")
CASES = os.path.join(BUILD, "e2e", "signature-cases")
PANIC = "Panic recovered in tryUpdate : "
REFUSED = PANIC + "manifest signature http://updates.test/" + h.SIGNATURE_PATH + ": "
NEW = "New version available 4.0.1"
LOGS = r".*log_\d\d_\d\d_\d{4}\.txt"
DAY = 86400


def program(name):
    return h.read(os.path.join(PROGRAMS, name))


def package_files(version):
    return {"updater.exe": program("updater.exe"), "launcher.exe": program("launcher-%s.exe" % version),
            "Harrowmere.exe": program("Harrowmere.exe"), "data/readme.txt": b"Harrowmere " + version.encode()}


class ManifestSignature(h.UpdateServerCase):
    FOLDER = "signature-"

    def install(self, case, updater="updater.exe"):
        """An application folder with 4.0.0 installed, whose updater is `updater`
        (a file of the end-to-end programs, or bytes)."""
        app = os.path.join(CASES, case, "app")
        shutil.rmtree(os.path.dirname(app), ignore_errors=True)
        shutil.rmtree(self.downloads, ignore_errors=True)
        folder = os.path.join(app, "4.0.0")
        files = package_files("4.0.0")
        files["launcher.exe"] = program("launcher-4.0.0.exe")
        files["updater.exe"] = updater if isinstance(updater, bytes) else program(updater)
        for name, data in files.items():
            h.write(os.path.join(folder, name), data)
        h.write(os.path.join(folder, "qz_versioninfo.txt"), b"")
        h.write(os.path.join(folder, "update.vbs"), h.starter_script(h.windows_path(folder)))
        h.write(os.path.join(app, "update.vbs"), h.starter_script(h.windows_path(folder)))
        h.write(os.path.join(app, "harrowmere.exe"), program("launcher-4.0.0.exe"))
        return app

    def manifest(self, case, version="4.0.1", sha256=True):
        """The bytes of a manifest of `version` whose package, a proper one,
        lies at packages/<case>/ on the server."""
        relative = "packages/%s/%s.zip" % (case, version)
        path = os.path.join(self.server.state, "www", relative)
        h.make_package(path, package_files("4.0.1"), ["data/"])
        win = {"Url": "http://updates.test/" + relative}
        if sha256:
            win["Sha256"] = hashlib.sha256(h.read(path)).hexdigest()
        return json.dumps({"Name": "Harrowmere", "Version": version, "Packages": {"Win": win}}).encode()

    def run_pass(self, app):
        """Runs the 4.0.0 updater once; gives its log lines and the requests it made."""
        before = len(self.server.requests())
        folder = os.path.join(app, "4.0.0")
        code, out, err = self.wine.run(h.windows_path(os.path.join(folder, "updater.exe")), env=self.env)
        self.assertEqual((code, out), (0, b""), h.why(folder, err, app))
        return h.log_lines(folder), self.server.requests()[before:]

    def assertRefusedBeforeThePackage(self, case, app, before, logged, requests, reason):
        self.assertEqual(len(logged), 1, logged)
        self.assertTrue(logged[0].startswith(REFUSED) and reason in logged[0], logged[0])
        self.assertTrue(any(h.SIGNATURE_PATH in r for r in requests), requests)
        self.assertFalse(any("/packages/%s/" % case in r for r in requests), requests)
        self.assertEqual(h.snapshot(app, skip=[LOGS]), before)
        self.assertFalse(os.path.exists(self.downloads))

    def test_a_good_signature_installs_and_the_rest_are_refused_before_the_package(self):
        unsigned_updater = h.read(os.path.join(BUILD, "variants", "e2e", "updater.exe"))
        # (case, the signature's bytes from the manifest's bytes, part of the
        #  refusal; None for a pass that installs; the manifest without Sha256;
        #  the running updater)
        changed = lambda m: m.replace(b'"Harrowmere"', b'"Harrowmare"')  # noqa: E731
        cases = [
            ("good", lambda m: h.sign_manifest(m), None),
            ("missing", lambda m: None, "it is no CMS signature"),
            ("other-signer", lambda m: h.sign_manifest(m, "b"),
             'signed by "Other Test Signer", not by "Harrowmere Test Signer" as the running updater'),
            ("look-alike", lambda m: h.sign_manifest(m, "lookalike"), "does not lead to a trusted root"),
            ("foreign-root", lambda m: h.sign_manifest(m, "foreign"), "does not lead to a trusted root"),
            ("no-code-signing", lambda m: h.sign_manifest(m, "nocode"), "not for code signing"),
            ("changed", "changed", "it is not over these bytes"),
            ("other-manifest", lambda m: h.sign_manifest(m.replace(b"4.0.1", b"4.0.9")), "it is not over these bytes"),
            ("garbage", lambda m: b"<html>no signature</html>", "it is no CMS signature"),
            ("truncated", lambda m: h.sign_manifest(m)[:-100], "it is no CMS signature"),
            ("empty", lambda m: b"", "it is no CMS signature"),
            ("huge", lambda m: b"0" * (10 * 1024 * 1024), "longer than 65536 bytes"),
            ("no-sha256", "no-sha256", "gives no Packages.Win.Sha256"),
            ("unsigned-updater", "unsigned-updater", "the running updater carries no valid signature"),
        ]
        for case, signature, reason in cases:
            with self.subTest(case):
                app = self.install(case, unsigned_updater if signature == "unsigned-updater" else "updater.exe")
                before = h.snapshot(app)
                manifest = self.manifest(case, sha256=signature != "no-sha256")
                if signature == "changed":
                    served, signature_bytes = changed(manifest), h.sign_manifest(manifest)
                elif isinstance(signature, str):
                    served, signature_bytes = manifest, h.sign_manifest(manifest)
                else:
                    served, signature_bytes = manifest, signature(manifest)
                self.server.put(h.MANIFEST_PATH, served)
                self.server.put(h.SIGNATURE_PATH, signature_bytes)
                logged, requests = self.run_pass(app)
                if reason is None:
                    self.assertEqual(logged, [NEW])
                    self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
                    self.assertTrue(any("/packages/%s/" % case in r for r in requests), requests)
                else:
                    self.assertRefusedBeforeThePackage(case, app, before, logged, requests, reason)
                    if case == "missing":
                        self.assertIn("(the server answered 404 Not Found)", logged[0])

    def sign_at(self, manifest, when):
        """The manifest's signature by the release tool, signed at `when`."""
        folder = os.path.join(CASES, "signing")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "autoupdate_package.json")
        h.write(path, manifest)
        r = subprocess.run([os.environ["E2E_RELEASE_TOOL"], "sign-manifest", path,
                            "--sign-cert", os.path.join(h.SIGNING_DIR, "chain-a.pem"),
                            "--sign-key", os.path.join(h.SIGNING_DIR, "signer-a.key"), "--sign-time", str(int(when))],
                           stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return h.read(path + ".p7s")

    def test_a_maximum_age_refuses_old_and_future_signatures_on_every_pass(self):
        now = time.time()
        # (case, signing time, the advertised version, part of the refusal or
        #  None for a pass that goes on)
        cases = [
            ("old-update", now - 31 * DAY, "4.0.1", "more than 30 days before this computer's clock"),
            ("old-no-update", now - 31 * DAY, "4.0.0", "more than 30 days before this computer's clock"),
            ("future-update", now + 2 * DAY, "4.0.1", "more than 1 day after this computer's clock"),
            ("future-no-update", now + 2 * DAY, "4.0.0", "more than 1 day after this computer's clock"),
            ("fresh-no-update", now - 29 * DAY, "4.0.0", None),
            ("fresh-update", now - 29 * DAY, "4.0.1", None),
        ]
        for case, when, version, reason in cases:
            with self.subTest(case):
                app = self.install(case, "updater-max-age.exe")
                before = h.snapshot(app)
                manifest = self.manifest(case, version)
                self.server.put(h.MANIFEST_PATH, manifest)
                self.server.put(h.SIGNATURE_PATH, self.sign_at(manifest, when))
                logged, requests = self.run_pass(app)
                self.assertTrue(any(h.SIGNATURE_PATH in r for r in requests), requests)
                if reason is not None:
                    self.assertRefusedBeforeThePackage(case, app, before, logged, requests, reason)
                elif version == "4.0.0":
                    self.assertEqual(logged, [])
                    self.assertEqual(h.snapshot(app, skip=[LOGS]), before)
                else:
                    self.assertEqual(logged, [NEW])
                    self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))

    def test_no_signature_is_asked_for_without_a_need(self):
        # Without a maximum age a pass that finds no update makes one request.
        app = self.install("no-update")
        manifest = self.manifest("no-update", "4.0.0")
        self.server.put(h.MANIFEST_PATH, manifest)
        self.server.put(h.SIGNATURE_PATH, None)
        logged, requests = self.run_pass(app)
        self.assertEqual(logged, [])
        gets = [r for r in requests if r.startswith("GET")]
        self.assertEqual(len(gets), 1, gets)
        self.assertTrue(gets[0].endswith("/%s HTTP/1.1" % h.MANIFEST_PATH), gets)

        # An updater built with the setting off installs an unsigned manifest's
        # package and never asks for a signature.
        app = self.install("off", "updater-off.exe")
        self.server.put(h.MANIFEST_PATH, self.manifest("off", sha256=False))
        logged, requests = self.run_pass(app)
        self.assertEqual(logged, [NEW])
        self.assertEqual(h.read(os.path.join(app, "harrowmere.exe")), program("launcher-4.0.1.exe"))
        self.assertFalse(any(".p7s" in r for r in requests), requests)
        self.assertTrue(any("/packages/off/" in r for r in requests), requests)


if __name__ == "__main__":
    import unittest
    unittest.main(verbosity=2)
