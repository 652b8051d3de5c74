"""Running the shipped programs under wine as a user's machine would.

A wine prefix of its own (so its temporary folder, registry and server are the
harness's alone), the loopback update server reached as http://updates.test
through HTTP_PROXY, application folders laid out as an installer leaves them,
and packages built as a vendor publishes them.
"""
import contextlib
import functools
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine_status  # noqa: E402
from wine_status import (LOADER_GAVE_UP, LOADER_NAMES, CrashOfOurs, WineDeath,  # noqa: E402,F401
                         allow_core_files, become_subreaper, check, death_signal, end_of, note_children,
                         once_more_after_wine_death, process_name, wait_for_dying_children, wait_named)

LAYERS_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers"
MANIFEST_PATH = "update/prod/harrowmere/autoupdate_package.json"
SIGNATURE_PATH = MANIFEST_PATH + ".p7s"  # the manifest's signature, beside it
# The test signing identities (tests/support/signing.sh) of the build.
SIGNING_DIR = os.path.join(os.environ.get("E2E_BUILD_DIR", ""), "signing")
SIGNING_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "signing.sh")


def windows_path(unix_path):
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def starter_script(app_directory):
    """The starter script's bytes for a version folder given as a Windows path."""
    return (b'dim path\n\rpath = "' + app_directory.encode() + b'\\updater.exe"\n\r'
            b'CreateObject("Wscript.Shell").Run """" & path & """" , 0, False')


def installed_folder(files, refcode, folder):
    """What a version folder holds once a pass installed the package `files`
    (with its folder entry data/) into `folder`, carrying `refcode` over."""
    expected = {name.replace("/", os.sep): data for name, data in files.items()}
    expected.update({"data": None, "refcode.dat": refcode, "qz_versioninfo.txt": b"",
                     "update.vbs": starter_script(windows_path(folder))})
    return expected


class Wine:
    def __init__(self, prefix, loader, server):
        self.prefix = prefix
        self.loader = loader
        self.server = server
        self.env = dict(os.environ)
        for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"):
            self.env.pop(name, None)
        self.env.update(WINEPREFIX=prefix, WINESERVER=server, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")

    def start(self):
        """Makes the prefix on first use and keeps one wine server running."""
        if not os.path.exists(os.path.join(self.prefix, ".ready")):
            os.makedirs(self.prefix, exist_ok=True)
            subprocess.run([self.loader, "wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            subprocess.run([self.server, "-w"], env=self.env, check=True)
            open(os.path.join(self.prefix, ".ready"), "w").close()
        subprocess.run([self.server, "-p", "60"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.become_subreaper()

    @staticmethod
    def become_subreaper():
        """The updater that the starter script starts outlives the script:
        become the subreaper of our descendants so that it can be waited for,
        and so that their deaths are seen; each signal death leaves a core
        file that tells where the fault lies."""
        become_subreaper()
        allow_core_files()

    def stop(self):
        subprocess.run([self.server, "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def trust_test_root(self, trust_root_program):
        """Adds the build's test root to the prefix's machine Root store once,
        with trust-root.exe run by this wine's loader, so that the manifest's
        signature leads to a trusted root as on a publisher's customer's
        Windows."""
        done = os.path.join(self.prefix, ".test-root-trusted")
        if os.path.exists(done):
            return
        code, out, err = self.run(trust_root_program, windows_path(os.path.join(SIGNING_DIR, "root.der")))
        if code != 0:
            raise AssertionError("trust-root failed: %d %r %r" % (code, out, err))
        open(done, "w").close()

    def temp_dir(self):
        """The prefix's own temporary folder (GetTempPathW), as a Unix path."""
        found = [d for d in glob.glob(os.path.join(self.prefix, "drive_c/users/*/Temp")) if "/Public/" not in d]
        return found[0]

    def run(self, program, *args, env=None, timeout=600):
        """Runs a Windows program and gives (exit status, stdout bytes, stderr
        bytes). Raises WineDeath when wine died in it, or in a process that
        ended while it ran (one of its tree), and CrashOfOurs on a crash of
        ours there."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen([self.loader, program, *args], env={**self.env, **(env or {})},
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            code, name = wait_named(process, timeout, watch=_note_adopted)
            check(program, code, name, pid=process.pid, cwd=os.getcwd(), loader=self.loader)
            _tree_ended(program, self.loader)
            out.seek(0)
            err.seek(0)
            return code, out.read(), err.read()

    def popen(self, program, *args, env=None, **kwargs):
        """Starts a Windows program; the caller waits for it (reap() and
        wait_for_programs() leave it alone). Its wait() raises WineDeath when
        wine died before the program ended."""
        process = WineProcess(program, self.loader, [self.loader, program, *args], env={**self.env, **(env or {})},
                              **kwargs)
        STARTED.add(process.pid)
        return process

    def run_starter_script(self, script, env=None, timeout=600):
        """Runs update.vbs with the Script Host and waits for the updater that it
        starts, giving the exit statuses of the updaters it started."""
        self.reap()
        code, out, err = self.run("wscript.exe", windows_path(script), env=env, timeout=timeout)
        if code != 0:
            raise AssertionError("wscript failed: %d %r %r" % (code, out, err))
        return self.wait_for_programs("updater.exe", timeout)

    def reap(self):
        """Collects the ended processes that we adopted (programs that the
        programs we ran started and left behind) outside any run of ours: a
        death of wine there excuses nothing, a crash of ours fails."""
        _tree_ended(None, self.loader)

    def wait_for_programs(self, name, timeout):
        """Waits for the processes that run the program `name` (a file name)
        among those that we adopted since the last reap(); gives their exit
        statuses, and raises WineDeath when wine died in one of them.

        Wine names a process after its program (the Unix process name), but
        only once it has exec'd wine's loader: a process that wine has forked
        and not yet exec'd carries its parent's name, and one that has exec'd
        carries the loader's name until wine names it. So each process that
        bears the name, or no program's name yet, is watched until it has
        ended or bears another program's name; one that ended counts by the
        name it had at its end. conhost.exe, which wine forks from a console
        program, and a child that had not yet exec'd, never count. The
        other processes that end meanwhile are of the programs' tree: a
        death there raises as in run()."""
        wanted = name.lower()[:15]  # the kernel keeps 15 bytes of a name
        watched = [pid for pid, comm in adopted_children() if comm.lower() == wanted or _unnamed(comm)]
        statuses = []
        deadline = time.monotonic() + timeout
        while watched:
            _note_adopted()
            for pid in list(watched):
                try:
                    ended = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
                except ChildProcessError:  # collected meanwhile by a wait of its own
                    watched.remove(pid)
                    continue
                comm = process_name(pid)  # an ended one keeps its last name until reaped
                if ended:
                    watched.remove(pid)
                    status = os.waitpid(pid, 0)[1]
                    if comm is not None and comm.lower() == wanted:
                        statuses.append((pid, os.waitstatus_to_exitcode(status)))
                    else:
                        _ENDED.append((pid, comm, os.waitstatus_to_exitcode(status)))
                elif comm is None or (comm.lower() != wanted and not _unnamed(comm)):
                    watched.remove(pid)  # it runs another program
            if watched:
                if time.monotonic() > deadline:
                    raise AssertionError("%s still runs after %s s" % (name, timeout))
                time.sleep(0.02)
        for pid, status in statuses:
            check(name, status, pid=pid, cwd=_cwd_of(pid), loader=self.loader)
        _tree_ended(name, self.loader)
        return [status for _, status in statuses]

    # The registry tools take `view` 32 or 64 for one view of a 64-bit
    # prefix's registry (/reg:32, /reg:64), and None for their own.
    @staticmethod
    def _view(view):
        return () if view is None else ("/reg:%d" % view,)

    def reg_add_key(self, key, view=None):
        self.run("reg.exe", "add", key, "/f", *self._view(view))

    def reg_delete_key(self, key, view=None):
        self.run("reg.exe", "delete", key, "/f", *self._view(view))

    def reg_values(self, key, view=None):
        """{name: (type, data)} of a key's values."""
        code, out, _ = self.run("reg.exe", "query", key, *self._view(view))
        values = {}
        for line in out.decode("utf-8", "replace").splitlines():
            m = re.match(r"^    (.*?)    (REG_\w+)    (.*)$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values


# The processes that Wine.popen started: their Popen objects wait for them.
STARTED = set()


class WineProcess(subprocess.Popen):
    """A Windows program started under wine, whose wait() raises WineDeath
    when wine died in it, and CrashOfOurs on a crash of ours."""

    def __init__(self, program, loader, *args, **kwargs):
        self.program = program
        self.loader = loader
        self.cwd = os.path.abspath(kwargs.get("cwd") or os.getcwd())
        super().__init__(*args, **kwargs)

    def wait(self, timeout=None):
        code = super().wait(timeout)
        if not hasattr(self, "end"):  # judged once: reading the core file removes it
            self.end = end_of(self.program, code, pid=self.pid, cwd=self.cwd, loader=self.loader)
        if self.end is not None:
            raise self.end
        return code


# The adopted processes that ended and were collected by a wait for other
# ones: (pid, name, return code), until the end of the call that collected them.
_ENDED = []

# The deaths of wine in processes whose result nobody took, since the current
# test case began: shown beside a failure, which they never excuse.
IGNORED_DEATHS = []


def _note_adopted():
    note_children(skip=STARTED)


def _cwd_of(pid):
    return wine_status.SEEN.get(pid, (os.getcwd(), None))[0]


def _tree_ended(program, loader):
    """Collects the adopted processes that have ended. Called at the end of a
    run of `program`, it collects those that died, which are of its tree: a
    death of wine there raises WineDeath, since the run's result says nothing
    then. With `program` None it collects all, whose result nobody took: a
    death of wine is only noted. A crash of ours raises CrashOfOurs either
    way."""
    wait_for_dying_children(skip=STARTED)
    for pid, comm in adopted_children():
        try:
            info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            continue
        if info is None:
            continue
        code = info.si_status if info.si_code == os.CLD_EXITED else -info.si_status
        # A run leaves the other ends to the waits that follow it.
        if program is None or death_signal(code) is not None or (code == LOADER_GAVE_UP and comm in LOADER_NAMES):
            os.waitpid(pid, 0)
            _ENDED.append((pid, comm, code))
    ended, _ENDED[:] = list(_ENDED), []
    death = None
    for pid, comm, code in ended:
        end = end_of(comm, code, comm, pid=pid, cwd=_cwd_of(pid), loader=loader,
                     started_by=program or "a program of the test")
        wine_status.SEEN.pop(pid, None)
        if isinstance(end, CrashOfOurs):
            raise end
        if isinstance(end, WineDeath):
            if program is None:
                IGNORED_DEATHS.append(end)
            else:
                death = death or end
    if death is not None:
        raise death


def _unnamed(comm):
    """Whether a process bears no program's name yet."""
    return comm in LOADER_NAMES


class WineTestCase(unittest.TestCase):
    """A test case whose test methods run again, once and said, when wine died
    in one of the programs they ran, or in its tree while it ran (WineDeath);
    a second death fails the test, and so does a crash of ours (CrashOfOurs),
    a timeout or any other failure, at once. Each test method starts from
    fresh folders of its own, so running it again is running the test case
    again. Its subTest() lets a WineDeath through to the test method, so that
    the whole test case runs again."""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for attribute, method in list(vars(cls).items()):
            if attribute.startswith("test") and callable(method):
                setattr(cls, attribute, _once_more_after_wine_death(method))

    @contextlib.contextmanager
    def subTest(self, msg=unittest.case._subtest_msg_sentinel, **params):
        death = None
        with super().subTest(msg, **params):
            try:
                yield
            except WineDeath as raised:
                death = raised
        if death is not None:
            raise death


class UpdateServerCase(WineTestCase):
    """A WineTestCase with a wine prefix that trusts the test root and a
    loopback update server, both for the whole class: `FOLDER` names them
    under the build's e2e folder ("<FOLDER>wineprefix", "<FOLDER>server")."""
    FOLDER = ""

    @classmethod
    def setUpClass(cls):
        build, source = os.environ["E2E_BUILD_DIR"], os.environ["E2E_SOURCE_DIR"]
        cls.wine = Wine(os.path.join(build, "e2e", cls.FOLDER + "wineprefix"), os.environ["E2E_WINE"],
                        os.environ["E2E_WINESERVER"])
        cls.wine.start()
        cls.wine.trust_test_root(os.path.join(build, "e2e", "programs", "trust-root.exe"))
        cls.server = Server(os.path.join(source, "tests", "support", "test_server.py"),
                            os.path.join(build, "e2e", cls.FOLDER + "server"))
        cls.server.start()
        cls.env = {"HTTP_PROXY": cls.server.proxy}
        cls.downloads = os.path.join(cls.wine.temp_dir(), "Harrowmere")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.wine.stop()


def _once_more_after_wine_death(method):
    @functools.wraps(method)
    def test(self):
        def attempt():
            _tree_ended(None, None)
            IGNORED_DEATHS.clear()
            try:
                return method(self)
            except WineDeath:
                raise
            except Exception as failure:
                with contextlib.suppress(AssertionError):
                    _tree_ended(None, None)
                if IGNORED_DEATHS:
                    failure.add_note("beside it, which excuses nothing: " + "; ".join(map(str, IGNORED_DEATHS)))
                raise
        return once_more_after_wine_death(self.id(), attempt)
    return test


def why(folder=None, err=None, app=None):
    """What a failure message shows: the program's standard error, the log
    lines of the version folder `folder` and the files of `app` (or of
    `folder`)."""
    parts = []
    if err is not None:
        parts.append("standard error: %r" % err)
    if folder is not None:
        try:
            parts.append("log: %r" % log_lines(folder))
        except (OSError, AssertionError) as failure:
            parts.append("log: unreadable (%s)" % failure)
    tree = app or folder
    if tree is not None:
        parts.append("files of %s: %r" % (tree, sorted(snapshot(tree))))
    return "; ".join(parts)


def adopted_children():
    """(pid, process name) of this process's children, ended ones included,
    but for those that Wine.popen started."""
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in STARTED:
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
                comm = stat[stat.index("(") + 1:stat.rindex(")")]
                if int(stat[stat.rindex(")") + 1:].split()[1]) == me:
                    yield int(entry), comm
            except (OSError, IndexError, ValueError):
                pass


class Server:
    """The loopback test server, in a state folder of its own."""

    def __init__(self, script, state):
        self.script = script
        self.state = state

    def start(self):
        shutil.rmtree(self.state, ignore_errors=True)
        subprocess.run(["python3", self.script, "start", self.state], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.state, "port")) as f:
            self.port = int(f.read())
        self.proxy = "http://127.0.0.1:%d" % self.port

    def stop(self):
        subprocess.run(["python3", self.script, "stop", self.state], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def put(self, relative, data, params=None):
        """Serves `data` under `relative`, or serves nothing there when it is None."""
        path = os.path.join(self.state, "www", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if data is None:
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
        else:
            with open(path, "wb") as f:
                f.write(data)
        sidecar = path + ".params"
        if params:
            with open(sidecar, "w") as f:
                f.write(params)
        elif os.path.exists(sidecar):
            os.remove(sidecar)

    def hold(self, relative, gate, seen):
        """Holds back every answer for www/`relative`, whose file stays as it is,
        until the gate www/`gate` is opened (100 s at most, within the updater's
        stall bound), and makes www/`seen` when a request for it arrives."""
        with open(os.path.join(self.state, "www", relative + ".params"), "w") as f:
            f.write("stall=100&gate=%s&seen=%s" % (gate, seen))

    def open_gate(self, gate):
        write(os.path.join(self.state, "www", gate), b"")

    def was_seen(self, seen):
        return os.path.exists(os.path.join(self.state, "www", seen))

    def publish(self, version, package_url, raw=None, sha256=None, signer="a"):
        """Serves the update manifest (or `raw` bytes in its place) and its
        signature by `signer` (an identity of signing.sh; None serves no
        signature); `sha256`, when given, is the JSON value of the Windows
        package's Sha256."""
        if raw is None:
            manifest = {"Name": "Harrowmere", "ManifestUrl": "", "Packages": {"Mac": {"Url": ""},
                                                                               "Win": {"Url": package_url}}}
            if version is not None:
                manifest["Version"] = version
            if sha256 is not None:
                manifest["Packages"]["Win"]["Sha256"] = sha256
            raw = json.dumps(manifest).encode()
        self.put(MANIFEST_PATH, raw)
        if signer is None:
            self.put(SIGNATURE_PATH, None)
        else:
            self.put(SIGNATURE_PATH, sign_manifest(raw, signer))

    def requests(self):
        """The request lines that the server logged so far."""
        try:
            text = read(os.path.join(self.state, "server.log")).decode("latin-1")
        except FileNotFoundError:
            return []
        return re.findall(r'"((?:GET|CONNECT) [^"]*)"', text)


def sign_manifest(manifest, signer="a", *options):
    """A detached CMS signature (DER) of the bytes `manifest` by that test
    identity, made with openssl (signing.sh cms); `options` go to openssl cms."""
    with tempfile.TemporaryDirectory() as scratch:
        source, signature = os.path.join(scratch, "m.json"), os.path.join(scratch, "m.p7s")
        write(source, manifest)
        subprocess.run(["bash", SIGNING_SCRIPT, "cms", SIGNING_DIR, signer, source, signature, *options], check=True,
                       stdin=subprocess.DEVNULL)
        return read(signature)


def wait_until(condition, timeout, what):
    """Waits until condition() holds; raises naming `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s: not so after %s s" % (what, timeout))
        time.sleep(0.02)


@contextlib.contextmanager
def held_open(wine, holder, path, attributes=False):
    """Keeps `path` open in the holder program (holder.cpp) while the block
    runs: as a running program holds its files, or for its attributes alone."""
    args = ("attributes", windows_path(path)) if attributes else (windows_path(path),)
    process = wine.popen(holder, *args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        if process.stdout.readline() != b"held\n":
            raise AssertionError("the holder could not open " + path)
        yield
    finally:
        process.stdin.close()
        process.wait(600)
        process.stdout.close()


def make_package(path, files, folders=()):
    """A ZIP archive: folder entries first, then {name: bytes} files, deflated."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for folder in folders:
            z.writestr(zipfile.ZipInfo(folder), b"")
        for name, data in files.items():
            z.writestr(zipfile.ZipInfo(name), data, zipfile.ZIP_DEFLATED)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def snapshot(folder, skip=()):
    """{relative path: bytes, or None for a folder} of everything below `folder`."""
    result = {}
    for root, dirs, files in os.walk(folder):
        rel_root = os.path.relpath(root, folder)
        for d in dirs:
            result[os.path.normpath(os.path.join(rel_root, d))] = None
        for f in files:
            rel = os.path.normpath(os.path.join(rel_root, f))
            if not any(re.fullmatch(s, rel) for s in skip):
                result[rel] = read(os.path.join(root, f))
    return result


def log_lines(version_dir):
    """The lines of the updater's log files in a version folder, prefixes checked
    and removed."""
    lines = []
    for name in sorted(glob.glob(os.path.join(version_dir, "log_*.txt"))):
        text = read(name).decode()
        assert text == "" or text.endswith("\n"), repr(text)
        for line in text.splitlines():
            m = re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)", line)
            assert m, repr(line)
            lines.append(m.group(1))
    return lines
