#!/usr/bin/env python3
"""A loopback HTTP server for the tests: files, an HTTP proxy, and misbehaviour on request.

Commands
  test_server.py start STATE_DIR   start a server in the background, wait until it listens, exit 0
  test_server.py stop STATE_DIR    stop the server that `start` left in STATE_DIR
  test_server.py serve STATE_DIR   run in the foreground (what `start` runs)

STATE_DIR holds, once `start` has returned:
  www/        the files served; tests write theirs here (each test in a folder of its own)
  port        the HTTP port, as decimal text (the server listens on 127.0.0.1 only)
  tls_port    an HTTPS port whose certificate, for "localhost", "updates.test" and
              "secure.test" (no other name, not 127.0.0.1), is signed by the test root
  tls_untrusted_port  an HTTPS port whose certificate is self-signed (no trusted root)
  silent_port a port that accepts connections and never sends a byte
  auth_proxy_port  a port like `port`, but as a proxy it asks for a login (PROXY_USER and
              PROXY_PASSWORD as Basic credentials): a proxy request without them, or with
              others, is answered 407 with a Proxy-Authenticate challenge and PROXY_DENIED
  root.der    the test root certificate (DER), for the tests to add to the trusted roots
  pid, server.log

The same port answers as an HTTP proxy: a request whose target is an absolute address
("GET http://updates.test/x HTTP/1.1") is served like one for its path ("/x"), whatever its
host, and CONNECT host:port tunnels to 127.0.0.1:port whatever the host. So a program that
fetches http://updates.test/update/... through HTTP_PROXY=http://127.0.0.1:<port> gets the
file www/update/....

Query parameters (on any path, combinable) shape the answer:
  status=N        answer with status N (the body is still the file, or a short text)
  redirect=N      answer 302 (or code=301|303|307|308) with a relative Location to the same
                  address with redirect=N-1; redirect=0 serves the file. abs=1 makes the
                  Location absolute (http://127.0.0.1:<port>/...)
  mode=length     (default) declare Content-Length
  mode=chunked    send the body in chunks of 64 KiB and a last chunk
  mode=unframed   declare neither; close the connection after the body
  gzip=1          send the body gzip-compressed with Content-Encoding: gzip
  coding=NAME     declare Content-Encoding: NAME, but send the body as it is
  short=K         send only the first K bytes of the body, then close the connection
                  (for mode=length and mode=chunked this is a body that ends early)
  stall=S         after `after` bytes of the body (default 0), wait S seconds before going on
  after=K         see stall
  gate=NAME       with stall: go on as soon as the file www/NAME exists (S seconds at most), so
                  that a test decides when a stalled answer goes on
  seen=NAME       make the file www/NAME when the request arrives, before it is answered, so
                  that a test knows that a program is waiting for its answer
  body=TEXT       the body is TEXT instead of a file (no file needed)
  rate=N          send the body at N bytes per second at most
  location=URL    answer 302 (or code=...) with this Location, as it is (its UTF-8 bytes)
  etag=none|weak  a file's answer carries no ETag, or a weak one (by default a strong ETag
                  made from the file's length and time, and from the text of etagsalt=TEXT)
  lastmod=none    a file's answer carries no Last-Modified (by default the file's time)
  ranges=MODE     how a request with "Range: bytes=a-b" (or "a-") is answered; by default
                  with 206 and the bytes asked, or 200 and the whole file when an If-Range
                  names no validator of the file as it is now, or 416 past the end:
                    ignore   200 and the whole file
                    garble   206 and the right Content-Range, but the bytes asked with each
                             one inverted
                    shift    206 with the bytes and Content-Range of the range one byte on
                  short=K then cuts the range's body after K bytes
A file F may have a sidecar F.params holding such a query (for example "status=404&mode=chunked");
it applies when the request for F carries no query of its own, so that fixed addresses (the
updater's manifest) can misbehave too.
Special paths:
  /__echo         the body is the request line and headers exactly as received (so is
                  that of any path below /__echo/)
  /__denials?of=K the number of 407 answers that auth_proxy_port gave so far for K: a
                  proxied GET's path (without its query), or "CONNECT host:port"
  /__missing      a 404 with a short text (so is any file that does not exist)
  /__sent         the number of body bytes that the server has sent since it started, or
                  since the last /__sent?reset=1 (which answers the count before the reset)
  /__ranges?of=P  the Range header of each request for path P so far, one per line ("-" for
                  none), then forgets them
"""
import base64
import email.utils
import gzip
import hashlib
import http.server
import os
import re
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

CHUNK = 64 * 1024
PROXY_USER = "updater"
PROXY_PASSWORD = "s3cr:t@pw"
PROXY_DENIED = b"407 proxy login required\n"
DENIALS = {}
DENIALS_LOCK = threading.Lock()
SENT = [0]
RANGES = {}
COUNT_LOCK = threading.Lock()


def count_sent(n):
    with COUNT_LOCK:
        SENT[0] += n


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestServer/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def proxy_login_refused(self, key):
        """Answers 407 when this server asks proxy requests for a login that this one lacks."""
        if not self.server.proxy_login:
            return False
        expected = "Basic " + base64.b64encode(("%s:%s" % (PROXY_USER, PROXY_PASSWORD)).encode()).decode()
        if self.headers.get("Proxy-Authorization") == expected:
            return False
        with DENIALS_LOCK:
            DENIALS[key] = DENIALS.get(key, 0) + 1
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="test proxy"')
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(PROXY_DENIED)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(PROXY_DENIED)
        self.wfile.flush()
        self.close_connection = True
        return True

    def do_CONNECT(self):
        if self.proxy_login_refused("CONNECT " + self.path):
            return
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except (OSError, ValueError):
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        sockets = [self.connection, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 60)
                if not readable:
                    break
                for s in readable:
                    data = s.recv(CHUNK)
                    if not data:
                        raise EOFError
                    (upstream if s is self.connection else self.connection).sendall(data)
        except (EOFError, OSError):
            pass
        finally:
            upstream.close()
        self.close_connection = True

    def do_GET(self):
        target = self.path
        if "://" in target.split("?", 1)[0]:
            parts = urllib.parse.urlsplit(target)
            if self.proxy_login_refused(parts.path or "/"):
                return
            target = parts.path or "/"
            if parts.query:
                target += "?" + parts.query
        path, _, query = target.partition("?")
        local = os.path.realpath(os.path.join(self.server.root, urllib.parse.unquote(path).lstrip("/")))
        if not local.startswith(self.server.root + os.sep):
            local = None
        if not query and local and os.path.isfile(local + ".params"):
            with open(local + ".params") as f:
                query = f.read().strip()
        # Bytes that are no UTF-8 survive as surrogates, and go out as they came.
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True, errors="surrogateescape"))

        if "seen" in params:
            seen = os.path.join(self.server.root, params["seen"])
            os.makedirs(os.path.dirname(seen), exist_ok=True)
            open(seen, "wb").close()

        if "location" in params:
            self.send_response(int(params.get("code", "302")))
            self.send_header("Location", params["location"].encode("utf-8", "surrogateescape").decode("latin-1"))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        redirect = int(params.get("redirect", "0"))
        if redirect > 0:
            params["redirect"] = str(redirect - 1)
            location = path + "?" + urllib.parse.urlencode(params)
            location = location.rsplit("/", 1)[1] if "/" in location else location  # relative
            if params.get("abs") == "1":
                location = "http://127.0.0.1:%d%s?%s" % (self.server.server_address[1], path,
                                                         urllib.parse.urlencode(params))
            self.send_response(int(params.get("code", "302")))
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        status = 200
        extra = []
        with COUNT_LOCK:
            if not path.startswith("/__"):
                RANGES.setdefault(path, []).append(self.headers.get("Range", "-"))
        if path == "/__sent":
            with COUNT_LOCK:
                body = str(SENT[0]).encode()
                if params.get("reset") == "1":
                    SENT[0] = 0
        elif path == "/__ranges":
            with COUNT_LOCK:
                body = "".join(r + "\n" for r in RANGES.pop(params.get("of", ""), [])).encode()
        elif path == "/__denials":
            with DENIALS_LOCK:
                body = str(DENIALS.get(params.get("of", ""), 0)).encode()
        elif path == "/__echo" or path.startswith("/__echo/"):
            head = [self.requestline] + ["%s: %s" % item for item in self.headers.items()]
            body = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        elif "body" in params:
            body = params["body"].encode("utf-8", "surrogateescape")
        else:
            if local and os.path.isfile(local):
                status, body, extra = self.ranged(local, params)
            else:
                status, body = 404, b"404 page not found\n"
        status = int(params.get("status", status))

        mode = params.get("mode", "length")
        if params.get("gzip") == "1":
            body = gzip.compress(body)
        short = int(params["short"]) if "short" in params else None
        stall = float(params.get("stall", "0"))
        after = int(params.get("after", "0"))

        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        for name, value in extra:
            self.send_header(name, value)
        if params.get("gzip") == "1":
            self.send_header("Content-Encoding", "gzip")
        elif "coding" in params:
            self.send_header("Content-Encoding", params["coding"])
        if mode == "length":
            self.send_header("Content-Length", str(len(body)))
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

        limit = len(body) if short is None else min(short, len(body))
        first = min(after, limit) if stall else limit

        rate = float(params.get("rate", "0"))
        started = time.monotonic()
        emitted = [0]

        def emit(data):
            for i in range(0, len(data), CHUNK):
                piece = data[i:i + CHUNK]
                if rate:
                    emitted[0] += len(piece)
                    time.sleep(max(0.0, started + emitted[0] / rate - time.monotonic()))
                if mode == "chunked":
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                count_sent(len(piece))

        try:
            emit(body[:first])
            if stall:
                self.wfile.flush()
                gate = os.path.join(self.server.root, params["gate"]) if "gate" in params else None
                deadline = time.monotonic() + stall
                while time.monotonic() < deadline and not (gate and os.path.exists(gate)):
                    time.sleep(min(0.02, max(0.0, deadline - time.monotonic())))
                emit(body[first:limit])
            if mode == "chunked" and short is None:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            return
        if short is not None:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


    def ranged(self, local, params):
        """The status, body and headers of a file's answer, by its Range and If-Range;
        of a range, only its bytes are read."""
        info = os.stat(local)
        size = info.st_size
        stamp = "%d-%d-%s" % (size, info.st_mtime_ns, params.get("etagsalt", ""))
        etag = '"%s"' % hashlib.sha256(stamp.encode()).hexdigest()[:16]
        if params.get("etag") == "weak":
            etag = "W/" + etag
        modified = email.utils.formatdate(info.st_mtime, usegmt=True)
        headers = [("Accept-Ranges", "bytes")]
        if params.get("etag") != "none":
            headers.append(("ETag", etag))
        if params.get("lastmod") != "none":
            headers.append(("Last-Modified", modified))

        def read(first=0, count=None):
            with open(local, "rb") as f:
                f.seek(first)
                return f.read() if count is None else f.read(count)

        asked = self.headers.get("Range")
        mode = params.get("ranges", "")
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", asked or "")
        if not match or mode == "ignore":
            return 200, read(), headers
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range not in ((etag,) if not etag.startswith("W/") else ()) + (modified,):
            return 200, read(), headers
        first = int(match.group(1))
        last = min(int(match.group(2)) if match.group(2) else size - 1, size - 1)
        if first >= size or last < first:
            return 416, b"", headers + [("Content-Range", "bytes */%d" % size)]
        if mode == "shift":
            first, last = first + 1, min(last + 1, size - 1)
        body = read(first, last + 1 - first)
        if mode == "garble":
            body = bytes(b ^ 0xFF for b in body)
        return 206, body, headers + [("Content-Range", "bytes %d-%d/%d" % (first, last, size))]


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, root, context=None, proxy_login=False):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = os.path.realpath(root)
        self.proxy_login = proxy_login
        if context is not None:
            self.socket = context.wrap_socket(self.socket, server_side=True)


def make_certificates(state):
    """The test root, a server certificate it signs, and a self-signed one."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=state)

    if os.path.exists(os.path.join(state, "root.der")):
        return
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=Test Root",
            "-keyout", "root.key", "-out", "root.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(state, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,DNS:updates.test,DNS:secure.test\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
            "-out", "server.csr")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
            "-days", "3650", "-extfile", "server.ext", "-out", "server.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost,DNS:updates.test,DNS:secure.test",
            "-keyout", "untrusted.key", "-out", "untrusted.pem")
    openssl("x509", "-in", "root.pem", "-outform", "DER", "-out", "root.der.tmp")
    os.replace(os.path.join(state, "root.der.tmp"), os.path.join(state, "root.der"))


def hold_connections(listener):
    """Accepts connections and never answers (nor reads): a server that hangs."""
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def serve(state):
    www = os.path.join(state, "www")
    os.makedirs(www, exist_ok=True)
    make_certificates(state)
    servers = {"port": Server(www), "auth_proxy_port": Server(www, proxy_login=True)}
    for name, cert in (("tls_port", "server"), ("tls_untrusted_port", "untrusted")):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(state, cert + ".pem"), os.path.join(state, cert + ".key"))
        servers[name] = Server(www, context)
    for name, server in servers.items():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    silent = socket.create_server(("127.0.0.1", 0))
    threading.Thread(target=hold_connections, args=(silent,), daemon=True).start()
    write_atomic(os.path.join(state, "silent_port"), str(silent.getsockname()[1]))
    for name, server in servers.items():
        write_atomic(os.path.join(state, name), str(server.server_address[1]))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()


def stop(state):
    pid_file = os.path.join(state, "pid")
    try:
        pid = int(open(pid_file).read())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            os.kill(pid, 0)
            time.sleep(0.05)
    except ProcessLookupError:
        pass
    os.remove(pid_file)


def start(state):
    os.makedirs(state, exist_ok=True)
    stop(state)
    for name in ("port", "auth_proxy_port", "tls_port", "tls_untrusted_port", "silent_port"):
        if os.path.exists(os.path.join(state, name)):
            os.remove(os.path.join(state, name))
    log = open(os.path.join(state, "server.log"), "ab")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", state], stdin=subprocess.DEVNULL,
                             stdout=log, stderr=log, start_new_session=True)
    write_atomic(os.path.join(state, "pid"), str(child.pid))
    deadline = time.time() + 30
    while not os.path.exists(os.path.join(state, "tls_untrusted_port")):
        if child.poll() is not None or time.time() > deadline:
            sys.exit("test server did not start; see " + os.path.join(state, "server.log"))
        time.sleep(0.05)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop", "serve"):
        sys.exit(__doc__)
    {"start": start, "stop": stop, "serve": serve}[sys.argv[1]](os.path.abspath(sys.argv[2]))
