#!/usr/bin/env python3
"""One whole update cycle on this machine, shown step by step (scripts/main-job.sh).

Publishes version 4.0.1 with harrowmere-release (the package, the manifest and its signature) on the
loopback update server, installs version 4.0.0
into a fresh application folder, runs its starter script with the Script Host
and shows what the updater did; then starts the start program.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BUILD = os.environ["E2E_BUILD_DIR"]
PROGRAMS = os.path.join(BUILD, "e2e", "programs")


def program(name):
    return os.path.join(PROGRAMS, name)


def show_tree(title, folder):
    print("\n== %s: %s" % (title, h.windows_path(folder)))
    for rel, data in sorted(h.snapshot(folder).items()):
        print("   %-40s %s" % (rel.replace(os.sep, "\\") + ("\\" if data is None else ""),
                                "" if data is None else "%d bytes" % len(data)))


def main():
    work = tempfile.mkdtemp(prefix="harrowmere-main-job-")
    wine = h.Wine(os.path.join(BUILD, "main-job", "wineprefix"), os.environ["E2E_WINE"], os.environ["E2E_WINESERVER"])
    server = h.Server(os.path.join(os.environ["E2E_SOURCE_DIR"], "tests", "support", "test_server.py"),
                      os.path.join(work, "server"))
    try:
        started = time.monotonic()
        wine.start()
        # The publisher's root, which Windows trusts on a customer's machine.
        wine.trust_test_root(program("trust-root.exe"))
        server.start()
        env = {"HTTP_PROXY": server.proxy}
        print("update server: http://updates.test/ reached through HTTP_PROXY=%s" % server.proxy)

        # The vendor publishes 4.0.1: harrowmere-release checks the signed
        # version folder and writes its package and manifest.
        files = {"updater.exe": h.read(program("updater.exe")), "launcher.exe": h.read(program("launcher-4.0.1.exe")),
                 "Harrowmere.exe": h.read(program("Harrowmere.exe")), "data/readme.txt": b"Harrowmere 4.0.1\n"}
        release = os.path.join(work, "release", "4.0.1")
        for name, data in files.items():
            h.write(os.path.join(release, name), data)
        out = os.path.join(server.state, "www", "packages")
        command = [os.environ["E2E_RELEASE_TOOL"], "pack", release, "--version", "4.0.1",
                   "--url", "http://updates.test/packages/4.0.1.zip", "--out", out,
                   "--ca-file", os.path.join(BUILD, "signing", "root.crt")]
        print("\n== harrowmere-release pack %s" % " ".join(command[2:]))
        sys.stdout.flush()
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL)
        manifest = os.path.join(out, "autoupdate_package.json")
        command = [os.environ["E2E_RELEASE_TOOL"], "sign-manifest", manifest,
                   "--sign-cert", os.path.join(h.SIGNING_DIR, "chain-a.pem"),
                   "--sign-key", os.path.join(h.SIGNING_DIR, "signer-a.key")]
        print("\n== harrowmere-release sign-manifest %s" % " ".join(command[2:]))
        sys.stdout.flush()
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL)
        server.put(h.MANIFEST_PATH, h.read(manifest))
        server.put(h.SIGNATURE_PATH, h.read(manifest + ".p7s"))
        print("published:   %s" % h.read(os.path.join(server.state, "www", h.MANIFEST_PATH)).decode())
        print("             %s (%d bytes, its signature)" % (h.SIGNATURE_PATH, len(h.read(manifest + ".p7s"))))
        command = [os.environ["E2E_RELEASE_TOOL"], "check", manifest, os.path.join(out, "4.0.1.zip"), "--from", "4.0.0",
                   "--ca-file", os.path.join(BUILD, "signing", "root.crt")]
        print("\n== harrowmere-release check %s" % " ".join(command[2:]))
        sys.stdout.flush()
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL)

        # The installer put 4.0.0 into a fresh application folder.
        app = os.path.join(work, "Harrowmere")
        v400 = os.path.join(app, "4.0.0")
        for name, source in (("updater.exe", "updater.exe"), ("launcher.exe", "launcher-4.0.0.exe"),
                             ("Harrowmere.exe", "Harrowmere.exe")):
            h.write(os.path.join(v400, name), h.read(program(source)))
        h.write(os.path.join(v400, "refcode.dat"), b"customer-0815")
        h.write(os.path.join(v400, "qz_versioninfo.txt"), b"")
        h.write(os.path.join(v400, "update.vbs"), h.starter_script(h.windows_path(v400)))
        shutil.copy(os.path.join(v400, "update.vbs"), os.path.join(app, "update.vbs"))
        shutil.copy(program("launcher-4.0.0.exe"), os.path.join(app, "harrowmere.exe"))
        wine.reg_add_key(h.LAYERS_KEY)
        show_tree("application folder before", app)

        print("\n== running %s with wscript.exe" % h.windows_path(os.path.join(app, "update.vbs")))
        statuses = wine.run_starter_script(os.path.join(app, "update.vbs"), env=env)
        print("   the updater it started ended with status %s" % ", ".join(map(str, statuses)))
        print("\n== requests the update server answered")
        for request in server.requests():
            print("   " + request)
        print("\n== log of the 4.0.0 updater")
        for name in sorted(os.listdir(v400)):
            if name.startswith("log_"):
                sys.stdout.write("   " + name + ":\n   " + h.read(os.path.join(v400, name)).decode().replace("\n", "\n   "))
        show_tree("application folder after", app)
        downloads = os.path.join(wine.temp_dir(), "Harrowmere")
        show_tree("download folder after", downloads)
        print("\n== administrator marks")
        for name, (kind, data) in sorted(wine.reg_values(h.LAYERS_KEY).items()):
            if name == "(Default)":
                continue
            print("   %s = %s %s" % (name, kind, data))
        print("\n== application folder's update.vbs")
        print("   " + h.read(os.path.join(app, "update.vbs")).decode().replace("\n\r", "\n   "))

        print("\n== starting the start program %s" % h.windows_path(os.path.join(app, "harrowmere.exe")))
        record = os.path.join(work, "started.txt")
        wine.reap()
        code, _, _ = wine.run(h.windows_path(os.path.join(app, "harrowmere.exe")),
                              env={"RECORD_FILE": h.windows_path(record)})
        wine.wait_for_programs("Harrowmere.exe", 30)
        print("   start program ended with status %d; the main program it started had the command line" % code)
        print("   " + h.read(record).decode().split("|")[0])
        print("\nwhole cycle: %.1f s" % (time.monotonic() - started))
    finally:
        server.stop()
        wine.reg_delete_key(h.LAYERS_KEY)
        shutil.rmtree(os.path.join(wine.temp_dir(), "Harrowmere"), ignore_errors=True)
        wine.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    # Each run starts from fresh folders; a run in which wine died runs again.
    h.once_more_after_wine_death("main job", main)
