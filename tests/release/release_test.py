#!/usr/bin/env python3
"""harrowmere-release with the programs of this build.

Version folders are laid out from the end-to-end programs (signed by the test
signer "a"), changed one way per case; signatures are read against the test
root (--ca-file).
"""
import hashlib
import json
import os
import pty
import re
import shutil
import struct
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
            ("other-signer", {"helper.exe": signed(program("Harrowmere.exe"), "b")}, {}, 'helper.exe: signed by "Other '
             'Test Signer"', 'signed by another signer than "Harrowmere Test Signer" as updater.exe'),
            # Outside texts cannot forge lines: a signer's name and a file name with line ends.
            ("signer-line-end", {"helper.exe": signed(program("Harrowmere.exe"), "c")}, {}, 'signed by "Third\\r\\nSigner"',
             "another signer"),
            ("name-line-end", {"data/evil\n\x1b[2J.txt": b"x"}, {}, "evil\\n\\x1B[2J.txt", "holds a control character"),
            ("no-main-program", {"Harrowmere.exe": None}, {}, "no-main-program",
             "holds no Harrowmere.exe (the main program, which the launcher starts) at its top level"),
            ("no-programs", {"Harrowmere.exe": None, "updater.exe": None}, {}, "no-programs",
             "holds no updater.exe, no Harrowmere.exe (the main program"),
            ("url-without-file-name", {}, {"url": "https://updates.example/packages/"}, "--url",
             "its path ends in no file name"),
            ("unsigned-updater", {"updater.exe": read(os.environ["RELEASE_UNSIGNED_UPDATER"]),
                                  "Tool.EXE": read(os.environ["E2E_UNSIGNED"])}, {},
             "updater.exe: it carries no signature", "2 programs with no valid signature: "),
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

    def test_names_every_program_of_a_fault_in_one_line(self):
        folder = version_folder(os.path.join(WORK, "faults", "4.0.1"), {
            "Tool.EXE": read(os.environ["E2E_UNSIGNED"]), "more.exe": read(os.environ["E2E_UNSIGNED"]),
            "helper.exe": signed(program("Harrowmere.exe"), "b")})
        code, stdout, stderr = pack(folder, os.path.join(WORK, "faults", "out"))
        self.assertEqual((code, stdout, stderr.count("\n")), (1, "", 1), stderr)
        self.assertIn("2 programs with no valid signature: ", stderr)
        for name in ("Tool.EXE: it carries no signature", "more.exe: it carries no signature",
                     '1 program signed by another signer than "Harrowmere Test Signer" as updater.exe: ',
                     'helper.exe: signed by "Other Test Signer"'):
            self.assertIn(name, stderr)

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
        chunks = archive + ".chunks"
        index = read(chunks)
        self.assertEqual(stdout, "wrote %s (%d bytes, SHA-256 %s)\nwrote %s (%d bytes)\nwrote %s\nnote: the manifest is "
                         "not signed; an updater that requires a signature refuses it until harrowmere-release "
                         "sign-manifest signs it\n"
                         % (archive, os.path.getsize(archive), digest, chunks, len(index), manifest_path))
        self.assertFalse(os.path.exists(manifest_path + ".p7s"))
        self.assertEqual(json.loads(read(manifest_path)),
                         {"Version": "4.0.1", "Packages": {"Win": {
                             "Url": URL, "Sha256": digest, "ChunksUrl": URL + ".chunks",
                             "ChunksSha256": hashlib.sha256(index).hexdigest()}}})
        self.assertEqual(tree(folder), before)
        # The index: its rule, then the package's bytes as consecutive chunks, each with its SHA-256.
        magic, version, low, average, high, length, count = struct.unpack_from("<8sIIIIQQ", index)
        self.assertEqual((magic, version, low, average, high, length), (b"HMCHUNKS", 1, 8192, 32768, 131072,
                                                                        os.path.getsize(archive)))
        self.assertEqual(len(index), 40 + 44 * count)
        package_bytes, at = read(archive), 0
        for i in range(count):
            offset, size, sha = struct.unpack_from("<QI32s", index, 40 + 44 * i)
            self.assertEqual(offset, at)
            self.assertEqual(sha, hashlib.sha256(package_bytes[offset:offset + size]).digest())
            at += size
        self.assertEqual(at, len(package_bytes))

        # Every file and folder at the archive's top level, in the order of
        # their names' bytes (each folder before what it holds), the top-level
        # programs last, with one time stamp and MS-DOS attributes.
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
            names = [i.filename for i in infos]
            programs = ["Harrowmere.exe", "launcher.exe", "updater.exe"]
            self.assertEqual(names, sorted((n for n in names if n not in programs), key=lambda n: n.encode()) + programs)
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
        # The package is judged all the same when the manifest offers the version given.
        self.assertEqual(check("--from", "4.0.1"),
                         (0, "no update: an updater of 4.0.1 finds its own version in the manifest; the package is "
                          "judged as an updater of another version would take it\n" +
                          install.replace("an updater of 4.0.0", "an updater of another version"), ""))
        self.assertIn(b"No errors detected", subprocess.run(["unzip", "-t", archive], capture_output=True).stdout)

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
            ("chunks-digest", {"ChunksSha256": "0" * 64}, None, 1,
             'would log "download: the chunk index\'s SHA-256 %s differs from the manifest\'s %s; fetching the '
             'whole package"' % (hashlib.sha256(index).hexdigest(), "0" * 64)),
            ("chunks-no-digest", {"ChunksSha256": None}, None, 1,
             "the manifest gives no ChunksSha256 for the chunk index"),
            ("chunks-of-another-package", {"Sha256": hashlib.sha256(read(archive) + b"x").hexdigest()}, read(archive) + b"x", 1,
             "chunk index: it describes %d bytes, the package holds %d" % (len(package_bytes), len(package_bytes) + 1),
             None, chunks),
        ]
        for case, change, package, status, expected, *rest in cases:
            installed = rest[:1] if rest and rest[0] else []
            given_index = rest[1:]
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
                extra = ("--chunks", given_index[0]) if given_index else ()
                code, stdout, stderr = check("--from", installed[0] if installed else "4.0.0", *extra, manifest=path,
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

        # Judged also when there is no update, and a package that would not start is said.
        write(os.path.join(WORK, "whole", "damaged.zip"), bytes(damaged))
        code, stdout, _ = check("--from", "4.0.1", package=os.path.join(WORK, "whole", "damaged.zip"))
        self.assertEqual(code, 1)
        self.assertTrue(stdout.startswith("no update: an updater of 4.0.1"), stdout)
        self.assertIn("differs from the manifest's", stdout)
        no_main = os.path.join(WORK, "whole", "no-main.zip")
        with zipfile.ZipFile(archive) as z, zipfile.ZipFile(no_main, "w") as out:
            for info in z.infolist():
                if info.filename != "Harrowmere.exe":
                    out.writestr(info, z.read(info))
        m = json.loads(json.dumps(manifest))
        m["Packages"]["Win"].pop("Sha256")
        write(os.path.join(WORK, "whole", "no-main.json"), json.dumps(m).encode())
        code, stdout, _ = check("--from", "4.0.0", manifest=os.path.join(WORK, "whole", "no-main.json"),
                                package=no_main)
        self.assertEqual(code, 1)
        self.assertTrue(stdout.endswith("but the package holds no Harrowmere.exe at its top level: the launcher, "
                                        "which starts it, would fail on every start\n"), stdout)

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
        key = ["--sign-cert", os.path.join(SIGNING, "chain-a.pem"), "--sign-key", os.path.join(SIGNING, "signer-a.key")]

        def signed_pack(name, *more, env=None):
            out = os.path.join(WORK, "sign", name)
            shutil.rmtree(out, ignore_errors=True)
            r = subprocess.run([TOOL, "pack", folder, "--version", "4.0.1", "--url", URL, "--out", out, "--ca-file",
                                ROOTS, *key, *more], stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                               env=dict(os.environ, **(env or {})))
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            return read(os.path.join(out, "4.0.1.zip"))

        package = signed_pack("out")
        self.assertEqual(tree(folder), before)
        out = os.path.join(WORK, "sign", "out")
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

        # With a signing time, the same folder and key give the same bytes;
        # SOURCE_DATE_EPOCH gives it when --sign-time does not.
        at = signed_pack("at", "--sign-time", "1765843200")
        self.assertEqual(signed_pack("at-again", "--sign-time", "1765843200"), at)
        self.assertEqual(signed_pack("epoch", env={"SOURCE_DATE_EPOCH": "1765843200"}), at)
        self.assertNotEqual(signed_pack("later", "--sign-time", "1765843201"), at)
        self.assertNotEqual(package, at)

        # A key of another certificate, in one line, before anything is signed.
        code, stdout, stderr = pack(folder, os.path.join(WORK, "sign", "wrong"), "4.0.1", URL, "--sign-cert",
                                    os.path.join(SIGNING, "chain-a.pem"), "--sign-key",
                                    os.path.join(SIGNING, "signer-b.key"))
        self.assertEqual((code, stdout, stderr.count("\n")), (2, "", 1), stderr)
        self.assertIn("signer-b.key: is not the key of the certificate", stderr)
        self.assertIn("CN=Harrowmere Test Signer", stderr)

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
            ("missing", body, None, (), 1, refused + "there is no signature at {sig}"),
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
            # An updater of 4.0.1 asks for no signature; the package is still judged as
            # an updater of another version takes it, which refuses a missing one.
            ("no-update", body, None, ("--from", "4.0.1"), 1, "no update: an updater of 4.0.1"),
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

    def test_names_the_package_by_its_address_and_keeps_the_manifests_other_keys(self):
        folder = version_folder(os.path.join(WORK, "named", "4.0.1"))
        out = os.path.join(WORK, "named", "out")
        shutil.rmtree(out, ignore_errors=True)
        base = os.path.join(WORK, "named", "served.json")
        write(base, b'{"Name": "Harrowmere",\n  "Version": "4.0.0",\n  "ManifestUrl": "x",\n'
                    b'  "Packages": {"Mac": {"Url": "https://m.example/4.0.0.dmg"}, "Win": {"Url": "old"}},\n'
                    b'  "Notes": "\\u00e9t\\u00e9 1.50"}\n')
        url = "https://updates.example/packages/harrowmere%204.0.1.zip?channel=prod"
        code, stdout, stderr = pack(folder, out, "4.0.1", url, "--manifest", base)
        self.assertEqual((code, stderr), (0, ""))
        archive = os.path.join(out, "harrowmere 4.0.1.zip")
        self.assertEqual(sorted(os.listdir(out)),
                         ["autoupdate_package.json", "harrowmere 4.0.1.zip", "harrowmere 4.0.1.zip.chunks"])
        digest = hashlib.sha256(read(archive)).hexdigest()
        index_digest = hashlib.sha256(read(archive + ".chunks")).hexdigest()
        index_url = url.replace(".zip?", ".zip.chunks?")
        self.assertEqual(read(os.path.join(out, "autoupdate_package.json")),
                         b'{"Name": "Harrowmere",\n  "Version": "4.0.1",\n  "ManifestUrl": "x",\n'
                         b'  "Packages": {"Mac": {"Url": "https://m.example/4.0.0.dmg"}, "Win": {"Url": "' +
                         url.encode() + b'", "Sha256": "' + digest.encode() + b'", "ChunksUrl": "' +
                         index_url.encode() + b'", "ChunksSha256": "' + index_digest.encode() + b'"}},\n'
                         b'  "Notes": "\\u00e9t\\u00e9 1.50"}\n')
        # A manifest that the updater cannot read is refused, and so is one given for a pack that goes nowhere.
        write(base, b'{"Version": 4}')
        code, _, stderr = pack(folder, out, "4.0.1", url, "--manifest", base)
        self.assertEqual(code, 1)
        self.assertIn("served.json: the updater cannot read it", stderr)

    def test_memory_does_not_grow_with_an_entrys_size(self):
        def peak(*args):
            """The tool's exit status and peak resident memory (KB), run alone in a child. The
            sanitizer's quarantine of freed memory, which would hide what the tool itself
            holds, is kept small."""
            env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4")
            r = subprocess.run([sys.executable, "-c", "import resource, subprocess, sys\n"
                                "code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode\n"
                                "print(code, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)", TOOL, *args],
                               capture_output=True, text=True, timeout=300, check=True, env=env)
            return tuple(int(n) for n in r.stdout.split())

        def make_big(path):
            with open(path, "wb") as f:
                block = (b"one large entry " * 70000)[:1 << 20]
                for _ in range(320):
                    f.write(block)

        figures = {}
        for case, changes in (("small", {}), ("big", {"data/big.bin": make_big})):
            folder = version_folder(os.path.join(WORK, "memory", case, "4.0.1"), changes)
            out = os.path.join(WORK, "memory", case, "out")
            shutil.rmtree(out, ignore_errors=True)
            packed = peak("pack", folder, "--version", "4.0.1", "--url", URL, "--out", out, "--ca-file", ROOTS)
            checked = peak("check", os.path.join(out, "autoupdate_package.json"), os.path.join(out, "4.0.1.zip"),
                           "--from", "4.0.0", "--ca-file", ROOTS, "--unsigned")
            self.assertEqual((packed[0], checked[0]), (0, 0), case)
            figures[case] = packed[1], checked[1]
            shutil.rmtree(folder)
        # 320 MB of content held whole would show; the pieces in flight may.
        self.assertLess(figures["big"][0], figures["small"][0] + 80_000, figures)
        self.assertLess(figures["big"][1], figures["small"][1] + 16_000, figures)

    def test_progress_in_bytes_on_a_terminal_only(self):
        folder = version_folder(os.path.join(WORK, "progress", "4.0.1"), {"data/big.bin": os.urandom(3 << 20)})
        total = sum(len(d) for d in tree(folder).values() if d is not None)
        for quiet in ([], ["--quiet"]):
            with self.subTest(quiet=quiet):
                out = os.path.join(WORK, "progress", "out")
                shutil.rmtree(out, ignore_errors=True)
                main, terminal = pty.openpty()
                try:
                    r = subprocess.run([TOOL, "pack", folder, "--version", "4.0.1", "--url", URL, "--out", out,
                                        "--ca-file", ROOTS, *quiet], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=terminal, timeout=300)
                    os.close(terminal)
                    shown = b""
                    while True:
                        try:
                            piece = os.read(main, 65536)
                        except OSError:
                            break
                        if not piece:
                            break
                        shown += piece
                finally:
                    os.close(main)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith(b"wrote "))
                if quiet:
                    self.assertEqual(shown, b"")
                else:
                    self.assertIn(b"writing ", shown)
                    self.assertIn(b": 100%% (%d of %d bytes)" % (total, total), shown)

    def test_command_line(self):
        code, stdout, _ = run("--help")
        self.assertEqual(code, 0)
        self.assertTrue(stdout.startswith("usage: harrowmere-release pack <version folder>"), stdout)
        for args, start in ((["pack", "--help"], "usage: harrowmere-release pack <version folder> --version V"),
                            (["check", "--help"], "usage: harrowmere-release check <manifest address>"),
                            (["check", "m.json", "--help"], "usage: harrowmere-release check <manifest address>"),
                            (["--version"], "harrowmere-release 1.1.0 (for the application Harrowmere)\n")):
            with self.subTest(args=args):
                code, stdout, stderr = run(*args)
                self.assertEqual((code, stderr), (0, ""))
                self.assertTrue(stdout.startswith(start), stdout)
        for args in (["pack", "folder", "--version", "4.0.1", "--url", URL], ["pack"], ["check", "manifest"],
                     ["pack", "f", "--version", "4.0.1", "--url", URL, "--out", "o", "--sign-cert", "c"],
                     ["check", "m", "p", "--frm", "4.0.0"], ["publish"], [],
                     ["pack", "f", "--version", "4.0.1", "--url", URL, "--out", "o", "--sign-cert", "c", "--sign-key",
                      "k", "--sign-time", "yesterday"],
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


class Served(unittest.TestCase):
    """check of a manifest address: what the loopback test server serves."""

    @classmethod
    def setUpClass(cls):
        state = os.environ["TEST_SERVER_STATE"]
        with open(os.path.join(state, "port")) as f:
            cls.port = int(f.read())
        cls.www = os.path.join(state, "www", "release")
        shutil.rmtree(cls.www, ignore_errors=True)
        folder = version_folder(os.path.join(WORK, "served", "4.0.1"))
        out = os.path.join(WORK, "served", "out")
        shutil.rmtree(out, ignore_errors=True)
        code, _, stderr = pack(folder, out)
        assert code == 0, stderr
        cls.package = read(os.path.join(out, "4.0.1.zip"))
        cls.digest = hashlib.sha256(cls.package).hexdigest()

    def serve(self, case, package=None, sha256=True, url=None, manifest=None, params=None, unsigned_file=False):
        """Publishes a manifest (and a package) under /release/<case>/; gives the manifest's address."""
        base = "http://127.0.0.1:%d/release/%s/" % (self.port, case)
        if package is not None:
            write(os.path.join(self.www, case, "4.0.1.zip"), package)
        win = {"Url": url or base + "4.0.1.zip"}
        if sha256:
            win["Sha256"] = self.digest
        body = manifest if manifest is not None else json.dumps({"Version": "4.0.1", "Packages": {"Win": win}}).encode()
        manifest_path = os.path.join(self.www, case, "autoupdate_package.json")
        write(manifest_path, body)
        # Signed by the signer of the package's programs, as a release is.
        if unsigned_file:
            if os.path.exists(manifest_path + ".p7s"):
                os.remove(manifest_path + ".p7s")
        else:
            subprocess.run(["bash", os.path.join(SOURCE, "tests", "support", "signing.sh"), "cms", SIGNING, "a",
                            manifest_path, manifest_path + ".p7s"], check=True, stdin=subprocess.DEVNULL)
        if params:
            write(os.path.join(self.www, case, "autoupdate_package.json.params"), params.encode())
        return base + "autoupdate_package.json"

    def check(self, address, *options, env=None):
        r = subprocess.run([TOOL, "check", address, "--from", "4.0.0", "--ca-file", ROOTS, *options],
                           stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=300, env=dict(os.environ, **(env or {})))
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def test_judges_what_the_server_serves(self):
        stale = bytearray(self.package)
        stale[len(stale) // 3] ^= 1
        page = b"<html><body>Not here</body></html>"
        panic = '"New version available 4.0.1", then "Panic recovered in tryUpdate : '
        differs = "download: package SHA-256 %s differs from the manifest's " + self.digest
        cases = [
            # (case, serve's arguments, status, lines expected in the output)
            ("good", dict(package=self.package), 0, ['an updater of 4.0.0 would log "New version available 4.0.1" '
                                                     'and install 4.0.1',
                                                     "signature http://127.0.0.1:%d/release/good/autoupdate_package.json"
                                                     '.p7s: signed by "%s"' % (self.port, SIGNER)]),
            ("signature-404", dict(package=self.package, params=None, unsigned_file=True), 1,
             ["note: the signature address http://127.0.0.1:%d/release/signature-404/autoupdate_package.json.p7s "
              "answered 404 Not Found" % self.port,
              'would log "Panic recovered in tryUpdate : manifest signature http://127.0.0.1:%d/release/signature-404/'
              'autoupdate_package.json.p7s: it is no CMS signature' % self.port]),
            ("wrong-address", dict(package=self.package, url="http://127.0.0.1:%d/release/nowhere/4.0.1.zip"
                                   % self.port), 1,
             ["note: the package address http://127.0.0.1:%d/release/nowhere/4.0.1.zip answered 404 Not Found"
              % self.port, "note: the package at http://127.0.0.1:%d/release/nowhere/4.0.1.zip is not the package "
              "whose digest the manifest gives" % self.port, panic + differs % "*" +
              ' (the server answered 404 Not Found)"']),
            ("stale", dict(package=bytes(stale)), 1,
             ["is not the package whose digest the manifest gives",
              panic + differs % hashlib.sha256(stale).hexdigest() + '"']),
            ("page-with-200", dict(package=None, sha256=False, url="http://127.0.0.1:%d/release/x?body=%s"
                                   % (self.port, page.decode().replace(" ", "%20"))), 1,
             [panic + 'zip: not a valid zip file"']),
            ("page-with-500", dict(package=None, sha256=False, url="http://127.0.0.1:%d/release/x?status=500&body=oops"
                                   % self.port), 1,
             ["answered 500 Internal Server Error", panic + 'zip: not a valid zip file (the server answered 500 '
              'Internal Server Error)"']),
            ("redirected", dict(package=self.package, url="http://127.0.0.1:%d/release/redirected/4.0.1.zip"
                                "?redirect=9" % self.port), 0, ["and install 4.0.1"]),
            ("redirected-too-often", dict(package=self.package, url="http://127.0.0.1:%d/release/redirected-too-often/"
                                          "4.0.1.zip?redirect=10" % self.port), 1,
             [panic + "download read error: get http://127.0.0.1:%d/release/redirected-too-often/4.0.1.zip?redirect=1: "
              "stopped after 10 redirects" % self.port]),
            ("password", dict(package=self.package, url="http://publisher:S3cret@127.0.0.1:%d/release/nowhere/4.0.1.zip"
                              % self.port), 1, ["http://publisher:xxxxx@127.0.0.1:%d/release/nowhere" % self.port]),
            ("manifest-404", dict(manifest=b"<html>gone</html>", params="status=404"), 1,
             ["every updater would log", ' (the server answered 404 Not Found)" and end with status 1']),
        ]
        for case, arguments, status, expected in cases:
            with self.subTest(case):
                # A manifest without Sha256 is judged for an updater that asks for no signature.
                unsigned = ("--unsigned",) if arguments.get("sha256") is False else ()
                code, stdout, stderr = self.check(self.serve(case, **arguments), *unsigned)
                self.assertEqual((code, stderr), (status, ""), stdout)
                for line in expected:
                    if "*" in line:
                        before, after = line.split("*")
                        self.assertRegex(stdout, re.escape(before) + "[0-9a-f]{64}" + re.escape(after))
                    else:
                        self.assertIn(line, stdout)
                self.assertNotIn("S3cret", stdout)

    def test_through_the_proxy_of_the_environment(self):
        address = self.serve("proxied", package=self.package, url="http://updates.test/release/proxied/4.0.1.zip")
        code, stdout, _ = self.check(address.replace("127.0.0.1:%d" % self.port, "updates.test"),
                                     env={"HTTP_PROXY": "http://127.0.0.1:%d" % self.port, "NO_PROXY": ""})
        self.assertEqual(code, 0, stdout)
        self.assertIn("and install 4.0.1", stdout)
        # Without the proxy the name does not resolve, and the manifest's fetch fails.
        code, stdout, _ = self.check("http://updates.test/release/proxied/autoupdate_package.json",
                                     env={"HTTP_PROXY": "", "http_proxy": ""})
        self.assertEqual(code, 1)
        self.assertIn('would log "Panic recovered in tryUpdate : get http://updates.test/release/proxied/', stdout)


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    unittest.main(verbosity=2)
