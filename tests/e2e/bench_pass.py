#!/usr/bin/env python3
"""Benchmark of the update pass under wine (scripts/bench_pass.sh; not a test).

1. A pass that finds no new version (the updater's cost on every start of the
   application), against a bare program that does the same one WinHTTP GET of
   the manifest through the same proxy under wine, measured in the same run:
   median wall times and their ratio (target: at most 1.5). A trivial
   program's start and python's own loopback request are shown beside them.
   Then the same pass of an updater built with a maximum age for the manifest,
   which fetches the manifest's signature too and verifies it on every pass
   (target: at most 2.2 times the bare GET).
2. A whole pass that installs a 150 MB package: wall time and peak memory
   above an idle run (a pass that finds no new version); target under 32 MB.
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

RUNS = 10
PACKAGE_MB = 150


def measure(wine, program, env, *args):
    """(wall seconds, peak resident KiB) of one run, in a process of its own so
    that the peak is this run's alone; a run in which wine died runs again."""
    return h.once_more_after_wine_death("bench", lambda: measure_once(wine, program, env, *args))


def measure_once(wine, program, env, *args):
    script = ("import resource, subprocess, sys, time, json\n"
              "t = time.monotonic()\n"
              "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,"
              " stderr=subprocess.DEVNULL)\n"
              "code = p.wait()\n"
              "print(json.dumps([code, time.monotonic() - t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,"
              " p.pid]))\n")
    out = subprocess.run([sys.executable, "-c", script, wine.loader, program, *args], env={**wine.env, **env},
                         stdout=subprocess.PIPE, check=True).stdout
    code, wall, peak, pid = eval(out)
    h.check(program, code, pid=pid, cwd=os.getcwd(), loader=wine.loader)
    if code not in (0, 3):
        raise SystemExit("%s ended with status %d" % (program, code))
    return wall, peak


def main():
    build = os.environ["E2E_BUILD_DIR"]
    programs = os.path.join(build, "e2e", "programs")
    work = tempfile.mkdtemp(prefix="harrowmere-bench-")
    wine = h.Wine(os.path.join(build, "bench", "wineprefix"), os.environ["E2E_WINE"], os.environ["E2E_WINESERVER"])
    server = h.Server(os.path.join(os.environ["E2E_SOURCE_DIR"], "tests", "support", "test_server.py"),
                      os.path.join(work, "server"))
    try:
        wine.start()
        server.start()
        env = {"HTTP_PROXY": server.proxy}
        app = os.path.join(work, "Harrowmere")
        folder = os.path.join(app, "4.0.0")
        h.write(os.path.join(folder, "updater.exe"), h.read(os.path.join(programs, "updater.exe")))
        h.write(os.path.join(folder, "qz_versioninfo.txt"), b"")
        updater = h.windows_path(os.path.join(folder, "updater.exe"))
        aged_folder = os.path.join(work, "Aged", "4.0.0")
        h.write(os.path.join(aged_folder, "updater.exe"), h.read(os.path.join(programs, "updater-max-age.exe")))
        aged = h.windows_path(os.path.join(aged_folder, "updater.exe"))
        wine.trust_test_root(os.path.join(programs, "trust-root.exe"))
        trivial = os.environ["E2E_TRIVIAL"]  # returns at once
        bare = os.environ["E2E_BARE_GET"]  # one WinHTTP GET, no checks
        manifest = "http://updates.test/" + h.MANIFEST_PATH  # as the updater asks for it
        url = "http://127.0.0.1:%d/%s" % (server.port, h.MANIFEST_PATH)

        server.publish("4.0.0", "http://updates.test/packages/big.zip")
        for _ in range(2):  # warm the prefix, the server and the file cache
            measure(wine, updater, env)
            measure(wine, bare, env, manifest)
            measure(wine, trivial, {})
            measure(wine, aged, env)
        passes, gets, starts, requests, aged_passes = [], [], [], [], []
        for _ in range(RUNS):
            passes.append(measure(wine, updater, env)[0])
            aged_passes.append(measure(wine, aged, env)[0])
            gets.append(measure(wine, bare, env, manifest)[0])
            starts.append(measure(wine, trivial, {})[0])
            t = time.monotonic()
            urllib.request.urlopen(url).read()
            requests.append(time.monotonic() - t)
        if h.log_lines(aged_folder):
            raise SystemExit("the pass with a maximum age logged: %r" % h.log_lines(aged_folder))
        p, g, s, r, a = (statistics.median(x) for x in (passes, gets, starts, requests, aged_passes))
        print("no-update pass:        %.3f s (median of %d)" % (p, RUNS))
        print("bare WinHTTP GET:      %.3f s (the same request by a program that does only that)" % g)
        print("trivial program:       %.3f s (a reference)" % s)
        print("loopback request:      %.4f s (python's own, a reference)" % r)
        print("ratio pass / bare GET: %.2f (target <= 1.5)" % (p / g))
        print("no-update pass, maximum age set: %.3f s (two requests and the signature's verification)" % a)
        print("ratio that pass / bare GET: %.2f (target <= 2.2)" % (a / g))
        idle_peak = max(measure(wine, updater, env)[1] for _ in range(3))

        # A package of 150 MB: the programs and one stored file of random bytes.
        package = os.path.join(server.state, "www", "packages", "big.zip")
        files = {"updater.exe": h.read(os.path.join(programs, "updater.exe")),
                 "launcher.exe": h.read(os.path.join(programs, "launcher-4.0.1.exe")),
                 "Harrowmere.exe": h.read(os.path.join(programs, "Harrowmere.exe"))}
        h.make_package(package, files)
        with __import__("zipfile").ZipFile(package, "a", __import__("zipfile").ZIP_STORED) as z:
            size = PACKAGE_MB * 1024 * 1024 - os.path.getsize(package)
            z.writestr("data.bin", os.urandom(size))
        with open(package, "rb") as f:
            digest = __import__("hashlib").file_digest(f, "sha256").hexdigest()
        server.publish("4.0.1", "http://updates.test/packages/big.zip", sha256=digest)
        wall, peak = measure(wine, updater, env)
        lines = h.log_lines(folder)
        if lines[-1:] != ["New version available 4.0.1"] or not os.path.exists(os.path.join(app, "4.0.1", "data.bin")):
            raise SystemExit("the pass did not install the package: %r" % lines)
        print("150 MB pass:           %.2f s" % wall)
        print("peak memory:           %.1f MB, idle run %.1f MB, above idle %.1f MB (target < 32 MB)"
              % (peak / 1024, idle_peak / 1024, (peak - idle_peak) / 1024))
    finally:
        server.stop()
        shutil.rmtree(os.path.join(wine.temp_dir(), "Harrowmere"), ignore_errors=True)
        wine.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
