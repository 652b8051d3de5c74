#!/usr/bin/env python3
"""harrowmere-release with the programs of this build.

Version folders are laid out from the end-to-end programs (signed by the test
signer "a"), changed one way per case; signatures are read against the test
root (--ca-file).
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest
import zipfile

TOOL = os.environ["RELEASE_TOOL"]
BUILD = os.environ["E2E_BUILD_DIR"]
SOURCE = os.environ["E2E_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from harness import read, write  # noqa: E402
PROGRAMS = os.path.join(BUILD, "e2e", "programs")
SIGNING = os.path.join(BUILD, "signing")
ROOTS = os.path.join(SIGNING, "root.crt")
WORK = os.path.join(BUILD, "test-scratch", "release")
URL = "https://updates.example/packages/4.0.1.zip"
SIGNER = "Harrowmere Test Signer"
SCRATCH = r"%TEMP%\Harrowmere\version_4.0.1_files"


def program(name):
    return read(os.path.join(PROGRAMS, name))


def signed(data, who):
    """The program's bytes signed by test signer `who`."""
    source, target = os.path.join(WORK, "to-sign.exe"), os.path.join(WORK, "signed.exe")
    write(source, data)
    subprocess.run(["bash", os.path.join(SOURCE, "tests", "support", "signing.sh"), "sign", SIGNING, who, source,
                    target], check=True)
    return read(target)


def version_folder(path, changes=None):
    """A version folder 4.0.1 of signed programs; `changes` maps relative
    paths to bytes (None removes one, a function makes it given its path)."""
    shutil.rmtree(path, ignore_errors=True)
    files = {"updater.exe": program("updater.exe"), "launcher.exe": program("launcher-4.0.1.exe"),
             "Harrowmere.exe": program("Harrowmere.exe"), "data/readme.txt": b"Harrowmere 4.0.1\n"}
    files.update(changes or {})
    for name, data in files.items():
        if callable(data):
            data(os.path.join(path, name))
        elif data is not None:
            write(os.path.join(path, name), data)
    return path


def run(*args):
    """(exit status, standard output, standard error) of the tool."""
    r = subprocess.run([TOOL, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def pack(folder, out, version="4.0.1", url=URL, *more):
    return run("pack", folder, "--version", version, "--url", url, "--out", out, "--ca-file", ROOTS, *more)


def tree(folder):
    """{relative name: bytes, or None for a folder}."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(root, d), folder) + "/"] = None
        for f in files:
            found[os.path.relpath(os.path.join(root, f), folder)] = read(os.path.join(root, f))
    return found


class Pack(unittest.TestCase):
    def test_refuses_what_the_updater_would_refuse(self):
        tampered = bytearray(program("Harrowmere.exe"))
        tampered[1000] ^= 1
        cases = [
            # (case, changes of the folder, pack arguments, the file or text named, the reason)
            ("version-text", {}, {"version": "4.0.1 "}, '"4.0.1 "', "cannot name a version folder"),
            ("version-device", {}, {"version": "lpt3.2.0"}, '"lpt3.2.0"', "names a device"),
            ("relative-url", {}, {"url": "packages/4.0.1.zip"}, "--url", "not an absolute address"),
            ("ftp-url", {}, {"url": "ftp://updates.example/4.0.1.zip"}, "--url", 'unsupported protocol scheme "ftp"'),
            ("no-updater", {"updater.exe": None}, {}, "no-updater", "holds no updater.exe at its top level"),
            ("launcher-below", {"launcher.exe": None, "bin/launcher.exe": program("launcher-4.0.1.exe")}, {},
             "launcher-below", "holds no launcher.exe at its top level"),
            ("updater-folder", {"updater.exe": None, "updater.exe/x.txt": b"x"}, {}, "updater.exe",
             "is a folder, where the updater runs a program"),
            ("device-name", {"data/aux.txt": b"x"}, {}, "data/aux.txt", "an element names a device"),
            ("final-dot", {"notes.": b"x"}, {}, "notes.", "ends in a dot or a blank"),
            ("forbidden-char", {"data/a?b.txt": b"x"}, {}, "a?b.txt", "a character Windows forbids"),
            ("backslash", {"a\\b.txt": b"x"}, {}, "a\\b.txt", "holds a backslash"),
            ("letter-case", {"data/README.txt": b"x"}, {}, "readme.txt", "differ only in letter case"),
            ("not-utf8", {"data/latin1": lambda p: write(p.encode()[:-len("latin1")] + b"\xe9t\xe9.txt", b"x")}, {},
             "data/", "its name is no UTF-8 text"),
            ("symbolic-link", {"link.exe": lambda p: os.symlink("updater.exe", p)}, {}, "link.exe",
             "is neither a file nor a folder"),
            ("unsigned", {"Tool.EXE": read(os.environ["E2E_UNSIGNED"])}, {}, "Tool.EXE", "carries no signature"),
            ("other-signer", {"helper.exe": signed(program("Harrowmere.exe"), "b")}, {}, "helper.exe",
             'signed by "Other Test Signer", not by "Harrowmere Test Signer" as updater.exe'),
            ("unsigned-updater", {"updater.exe": read(os.environ["RELEASE_UNSIGNED_UPDATER"])}, {}, "updater.exe",
             "no valid signature: it carries no signature"),
            ("tampered", {"Harrowmere.exe": bytes(tampered)}, {}, "Harrowmere.exe",
             "signature does not match its contents"),
            ("launcher-version", {"launcher.exe": program("launcher-4.0.2.exe")}, {}, "launcher.exe",
             'its version resource gives "4.0.2", not "4.0.1"'),
            ("launcher-without-version", {"launcher.exe": program("Harrowmere.exe")}, {}, "launcher.exe",
             "carries no version resource"),
        ]
        for case, changes, arguments, named, reason in cases:
            with self.subTest(case):
                folder = version_folder(os.path.join(WORK, "refused", case), changes)
                out = os.path.join(WORK, "refused", case + "-out")
                shutil.rmtree(out, ignore_errors=True)
                code, stdout, stderr = pack(folder, out, arguments.get("version", "4.0.1"), arguments.get("url", URL))
                self.assertEqual(code, 1, stderr)
                self.assertEqual(stdout, "")
                self.assertEqual(stderr.count("\n"), 1, stderr)
                self.assertTrue(stderr.startswith("harrowmere-release: "), stderr)
                self.assertIn(named, stderr)
                self.assertIn(reason, stderr)
                self.assertFalse(os.path.exists(out))

    def test_pack_then_check(self):
        # Beside the signed programs: an unsigned program below the top level,
        # an unsigned library, an empty folder and names beyond ASCII.
        folder = version_folder(os.path.join(WORK, "whole", "4.0.1"), {
            "bin/tool.exe": read(os.environ["E2E_UNSIGNED"]), "helper.dll": b"MZ not signed",
            "donn\u00e9es/\u00e9t\u00e9.txt": b"summer"})
        os.makedirs(os.path.join(folder, "empty"))
        before = tree(folder)
        out = os.path.join(WORK, "whole", "out")
        shutil.rmtree(out, ignore_errors=True)
        code, stdout, stderr = pack(folder, out)
        self.assertEqual((code, stderr), (0, ""))
        archive = os.path.join(out, "4.0.1.zip")
        manifest_path = os.path.join(out, "autoupdate_package.json")
        digest = hashlib.sha256(read(archive)).hexdigest()
        self.assertEqual(stdout, "wrote %s (%d bytes, SHA-256 %s)\nwrote %s\nnote: the manifest is not signed; an updater "
                         "that requires a signature refuses it until harrowmere-release sign-manifest signs it\n"
                         % (archive, os.path.getsize(archive), digest, manifest_path))
        self.assertFalse(os.path.exists(manifest_path + ".p7s"))
        self.assertEqual(json.loads(read(manifest_path)),
                         {"Version": "4.0.1", "Packages": {"Win": {"Url": URL, "Sha256": digest}}})
        self.assertEqual(tree(folder), before)

        # Every file and folder at the archive's top level, in the order of
        # their names' bytes (each folder before what it holds), with one
        # time stamp and MS-DOS attributes.
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
            names = [i.filename for i in infos]
            self.assertEqual(names, sorted(names, key=lambda n: n.encode()))
            self.assertEqual({n: (None if n.endswith("/") else z.read(n)) for n in names},
                             {n.replace(os.sep, "/"): d for n, d in before.items()})
            for i in infos:
                self.assertEqual((i.date_time, i.create_system), ((1980, 1, 1, 0, 0, 0), 0), i.filename)
                self.assertEqual(i.external_attr, 0x10 if i.is_dir() else 0x20, i.filename)

        # As an updater that checks no signature reads them.
        def check(*args, manifest=manifest_path, package=archive):
            return run("check", manifest, package, "--ca-file", ROOTS, "--unsigned", *args)

        install = ('an updater of 4.0.0 would log "New version available 4.0.1" and install 4.0.1 once the test '
                   'runs of updater.exe and launcher.exe answer "ok" (this check does not run them); it takes the '
                   'running updater to be signed by "%s" as the package\'s updater.exe\n' % SIGNER)
        self.assertEqual(check("--from", "4.0.0"), (0, install, ""))
        self.assertEqual(check("--from", "4.0.1"),
                         (0, "no update: an updater of 4.0.1 finds its own version in the manifest\n", ""))

        # What the updater would log for a manifest or package gone wrong.
        manifest = json.loads(read(manifest_path))
        damaged = bytearray(read(archive))
        damaged[len(damaged) // 2] ^= 1
        no_folder_entry = os.path.join(WORK, "whole", "no-folder-entry.zip")
        with zipfile.ZipFile(no_folder_entry, "w") as z:
            for name in ("updater.exe", "launcher.exe"):
                z.writestr(name, read(os.path.join(folder, name)))
            z.writestr("data/readme.txt", b"x")
        panic = 'an updater of 4.0.0 would log "New version available 4.0.1", then "Panic recovered in tryUpdate : '
        cases = [
            ("decoder", b'{"Version": 401}', None, 1, 'every updater would log "'),
            ("version-case", None, None, 1, "it is the installed version in other letter case", "4.0.1-RC"),
            ("digest-text", {"Sha256": "abc"}, None, 1, "Packages.Win.Sha256 is no SHA-256 digest"),
            ("url", {"Url": "packages/4.0.1.zip"}, None, 1,
             panic + 'download read error: get packages/4.0.1.zip: parse address'),
            ("digest", None, bytes(damaged), 1,
             panic + "download: package SHA-256 %s differs from the manifest's %s\"\n"
             % (hashlib.sha256(damaged).hexdigest(), digest)),
            ("folder-entry", {"Sha256": None}, read(no_folder_entry), 1,
             panic + "open %s\\data\\readme.txt: The system cannot find the path specified.\"\n" % SCRATCH),
            ("no-digest", {"Sha256": None}, None, 0, "note: the manifest gives no Packages.Win.Sha256"),
        ]
        for case, change, package, status, expected, *installed in cases:
            with self.subTest(case):
                body = change if isinstance(change, bytes) else None
                if body is None:
                    m = json.loads(json.dumps(manifest))
                    if installed:
                        m["Version"] = installed[0].lower()
                    for key, value in (change or {}).items():
                        if value is None:
                            m["Packages"]["Win"].pop(key)
                        else:
                            m["Packages"]["Win"][key] = value
                    body = json.dumps(m).encode()
                path = os.path.join(WORK, "whole", case + ".json")
                write(path, body)
                package_path = archive
                if package is not None:
                    package_path = os.path.join(WORK, "whole", case + ".zip")
                    write(package_path, package)
                code, stdout, stderr = check("--from", installed[0] if installed else "4.0.0", manifest=path,
                                             package=package_path)
                self.assertEqual((code, stderr), (status, ""), stdout)
                self.assertIn(expected, stdout)

        # A launcher that starts another version installs all the same.
        m = json.loads(json.dumps(manifest))
        m["Version"] = "4.0.2"
        write(os.path.join(WORK, "whole", "other.json"), json.dumps(m).encode())
        code, stdout, _ = check("--from", "4.0.0", manifest=os.path.join(WORK, "whole", "other.json"))
        self.assertEqual(code, 1)
        self.assertIn("would log \"New version available 4.0.2\" and install 4.0.2", stdout)
        self.assertTrue(stdout.endswith('but the package\'s launcher.exe gives the version "4.0.1": as the start '
                                        'program it would not start the main program of 4.0.2\n'), stdout)

    def test_the_same_folder_gives_the_same_bytes(self):
        folder = version_folder(os.path.join(WORK, "same", "4.0.1"))
        first, second = os.path.join(WORK, "same", "first"), os.path.join(WORK, "same", "second")
        for out in (first, second):
            shutil.rmtree(out, ignore_errors=True)
        self.assertEqual(pack(folder, first)[0], 0)
        # Other times and permission bits, and a folder listed in another order.
        for name in ("updater.exe", "data/readme.txt"):
            os.utime(os.path.join(folder, name), (1_000_000_000, 1_000_000_000))
        os.chmod(os.path.join(folder, "Harrowmere.exe"), 0o600)
        moved = os.path.join(WORK, "same", "moved")
        shutil.rmtree(moved, ignore_errors=True)
        os.rename(os.path.join(folder, "data"), moved)
        os.rename(moved, os.path.join(folder, "data"))
        self.assertEqual(pack(folder, second)[0], 0)
        self.assertEqual(pack(folder, second)[0], 0)  # over its own output
        for name in ("4.0.1.zip", "autoupdate_package.json"):
            self.assertEqual(read(os.path.join(first, name)), read(os.path.join(second, name)), name)

    def test_signs_a_copy_and_never_the_folder_given(self):
        folder = version_folder(os.path.join(WORK, "sign", "4.0.1"), {
            "updater.exe": read(os.environ["RELEASE_UNSIGNED_UPDATER"]),
            "launcher.exe": read(os.environ["RELEASE_UNSIGNED_LAUNCHER"]),
            "Harrowmere.exe": read(os.environ["E2E_UNSIGNED"]),
            "bin/tool.exe": read(os.environ["E2E_UNSIGNED"])})
        before = tree(folder)
        out = os.path.join(WORK, "sign", "out")
        shutil.rmtree(out, ignore_errors=True)
        code, _, stderr = pack(folder, out, "4.0.1", URL, "--sign-cert", os.path.join(SIGNING, "chain-a.pem"),
                               "--sign-key", os.path.join(SIGNING, "signer-a.key"))
        self.assertEqual((code, stderr), (0, ""))
        self.assertEqual(tree(folder), before)
        with zipfile.ZipFile(os.path.join(out, "4.0.1.zip")) as z:
            for name in ("updater.exe", "launcher.exe", "Harrowmere.exe"):
                self.assertNotEqual(z.read(name), before[name], name)
            self.assertEqual(z.read("bin/tool.exe"), before[os.path.join("bin", "tool.exe")])
        code, stdout, _ = run("check", os.path.join(out, "autoupdate_package.json"), os.path.join(out, "4.0.1.zip"),
                              "--from", "4.0.0", "--ca-file", ROOTS)
        self.assertEqual(code, 0, stdout)
        self.assertIn('signed by "%s"' % SIGNER, stdout)
        self.assertTrue(stdout.startswith("signature %s.p7s: signed by \"%s\" at " % (
            os.path.join(out, "autoupdate_package.json"), SIGNER)), stdout)

    def test_signed_manifests(self):
        folder = version_folder(os.path.join(WORK, "signed", "4.0.1"))
        out = os.path.join(WORK, "signed", "out")
        shutil.rmtree(out, ignore_errors=True)
        self.assertEqual(pack(folder, out)[0], 0)
        manifest, archive = os.path.join(out, "autoupdate_package.json"), os.path.join(out, "4.0.1.zip")
        key = ("--sign-cert", os.path.join(SIGNING, "chain-a.pem"), "--sign-key", os.path.join(SIGNING, "signer-a.key"))
        code, stdout, stderr = run("sign-manifest", manifest, *key, "--sign-time", "1765000000")
        self.assertEqual((code, stdout, stderr),
                         (0, "wrote %s.p7s (signed at 2025-12-06 05:46:40 UTC)\n" % manifest, ""))
        good = read(manifest + ".p7s")
        # The same time gives the same bytes, from the option or the environment.
        r = subprocess.run([TOOL, "sign-manifest", manifest, *key], env={**os.environ, "SOURCE_DATE_EPOCH": "1765000000"},
                           stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(manifest + ".p7s"), good)
        second = os.path.join(WORK, "signed", "second")
        shutil.rmtree(second, ignore_errors=True)
        # pack signs the manifest it writes, and openssl reads that as a
        # detached signature of the manifest's bytes.
        code, stdout, _ = pack(folder, second, "4.0.1", URL, *key, "--sign-time", "1765000000")
        signed_manifest = os.path.join(second, "autoupdate_package.json")
        self.assertEqual(code, 0)
        self.assertTrue(stdout.endswith("wrote %s.p7s (signed at 2025-12-06 05:46:40 UTC)\n" % signed_manifest), stdout)
        verified = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                   signed_manifest + ".p7s", "-content", signed_manifest, "-CAfile", ROOTS,
                                   "-purpose", "any", "-out", os.devnull], capture_output=True)
        self.assertEqual(verified.returncode, 0, verified.stderr)

        def signature_of(data, who, *options):
            source = os.path.join(WORK, "signed", "other.json")
            write(source, data)
            target = os.path.join(WORK, "signed", "other.p7s")
            subprocess.run(["bash", os.path.join(SOURCE, "tests", "support", "signing.sh"), "cms", SIGNING, who, source,
                            target, *options], check=True)
            return read(target)

        body = read(manifest)
        changed = body.replace(b"4.0.1.zip", b"4.0.9.zip")
        refused = 'an updater of 4.0.0 would log "Panic recovered in tryUpdate : manifest signature %s: '
        # (case, manifest bytes, signature bytes or None for none, check options, status, expected text)
        cases = [
            ("good", body, good, (), 0, 'signature %s: signed by "%s" at 2025-12-06 05:46:40 UTC; an updater that '
                                        'requires a signature accepts it\n' % ("{sig}", SIGNER)),
            ("missing", body, None, (), 1, refused + "there is no signature file {sig}"),
            ("other-signer", body, signature_of(body, "b"), (), 1,
             refused + 'signed by "Other Test Signer", not by "%s" as the running updater' % SIGNER),
            ("changed", changed, good, (), 1, refused + "it is not over these bytes"),
            ("look-alike", body, signature_of(body, "lookalike"), (), 1,
             refused + "the signing certificate does not lead to a trusted root"),
            ("no-code-signing", body, signature_of(body, "nocode"), (), 1,
             refused + "the signing certificate is not for code signing"),
            ("no-attributes", body, signature_of(body, "a", "-noattr"), (), 1,
             refused + "it carries no messageDigest signed attribute"),
            ("garbage", body, b"no signature", (), 1, refused + "it is no CMS signature"),
            ("too-old", body, good, ("--max-age-days", "30"), 1, refused + "signed at 2025-12-06 05:46:40 UTC, more "
                                                                     "than 30 days before this computer's clock"),
            ("no-update-too-old", body, good, ("--max-age-days", "30", "--from", "4.0.1"), 1, "more than 30 days"),
            ("no-update", body, None, ("--from", "4.0.1"), 0, "no update: an updater of 4.0.1"),
            ("unsigned", body, None, ("--unsigned",), 0, 'would log "New version available 4.0.1" and install'),
        ]
        for case, data, signature, options, status, expected in cases:
            with self.subTest(case):
                path = os.path.join(WORK, "signed", case + ".json")
                sig = os.path.join(WORK, "signed", case + ".sig")
                write(path, data)
                if os.path.exists(sig):
                    os.remove(sig)
                if signature is not None:
                    write(sig, signature)
                if "--from" not in options:
                    options += ("--from", "4.0.0")
                code, stdout, stderr = run("check", path, archive, "--ca-file", ROOTS, "--signature", sig, *options) \
                    if "--unsigned" not in options else run("check", path, archive, "--ca-file", ROOTS, *options)
                self.assertEqual((code, stderr), (status, ""), stdout)
                expected = expected.replace("{sig}", sig)
                self.assertIn(expected % sig if "%s" in expected else expected, stdout)

        # A manifest that an updater would refuse once signed is not signed.
        no_digest = os.path.join(WORK, "signed", "no-digest.json")
        write(no_digest, json.dumps({"Version": "4.0.1", "Packages": {"Win": {"Url": URL}}}).encode())
        code, stdout, stderr = run("sign-manifest", no_digest, *key)
        self.assertEqual((code, stdout), (1, ""))
        self.assertIn("gives no Packages.Win.Sha256", stderr)
        self.assertFalse(os.path.exists(no_digest + ".p7s"))

    def test_command_line(self):
        code, stdout, _ = run("--help")
        self.assertEqual(code, 0)
        self.assertTrue(stdout.startswith("usage: harrowmere-release pack <version folder>"), stdout)
        for args in (["pack", "folder", "--version", "4.0.1", "--url", URL], ["pack"], ["check", "manifest"],
                     ["pack", "f", "--version", "4.0.1", "--url", URL, "--out", "o", "--sign-cert", "c"],
                     ["check", "m", "p", "--frm", "4.0.0"], ["publish"], [],
                     ["sign-manifest", "m", "--sign-cert", "c"], ["check", "m", "p", "--unsigned", "--signature", "s"]):
            with self.subTest(args=args):
                code, stdout, stderr = run(*args)
                self.assertEqual((code, stdout), (2, ""))
                self.assertTrue(stderr.startswith("harrowmere-release: ") and stderr.endswith("--help)\n"), stderr)
        # An output folder inside the version folder would be packed the next time.
        folder = version_folder(os.path.join(WORK, "inside", "4.0.1"))
        code, _, stderr = pack(folder, os.path.join(folder, "out"))
        self.assertEqual(code, 2)
        self.assertIn("lies inside the version folder", stderr)
        self.assertFalse(os.path.exists(os.path.join(folder, "out")))
        # Files that cannot be read are named.
        code, _, stderr = run("check", os.path.join(WORK, "missing.json"), os.path.join(WORK, "missing.zip"))
        self.assertEqual(code, 2)
        self.assertIn("missing.json: cannot be read", stderr)


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    unittest.main(verbosity=2)
