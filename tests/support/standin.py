#!/usr/bin/env python3
"""A stand-in HTTPS server for tests: answers from a route table, serves test pages, records
every request. Python 3 standard library only; loopback addresses only.

As a command
------------
    standin.py make-ca DIR [NAME...]
        Makes (or reuses) a throw-away test CA and a server certificate for the NAMEs
        (default: localhost 127.0.0.1) in DIR and prints their paths as one JSON object:
        {"ca_cert", "ca_key", "cert", "key"}.

    standin.py serve --tls-dir DIR [--names N,N,...] [--host 127.0.0.1] [--port 0]
                     [--routes routes.json] [--static FOLDER] [--log requests.jsonl]
                     [--reports reports.jsonl] [--port-file FILE] [--max-seconds S]
        Serves HTTPS. The first line on standard output is the bound port (port 0 picks a
        free one); --port-file also writes it to FILE (atomically). Stops cleanly on SIGTERM
        or SIGINT, and by itself after --max-seconds (default 600). Exit status 0.

As a module
-----------
    import standin
    paths = standin.make_test_ca(folder, ["panel.velmo.io", "127.0.0.1"])
    with standin.StandIn(tls_dir=folder, names=[...], routes=[...], static_dir=...) as s:
        s.port; s.set_routes([...]); s.requests(); s.reports()

Route table
-----------
A JSON list, re-read from the routes file on every request (write it atomically: the module's
set_routes does). The first route that matches answers; nothing matching falls through to the
static files. Matching fields (all optional):
    "method": "POST"            exact method; absent matches any
    "path": "/api/x"            exact path; with a "?" in it, the exact path and query
    "prefix": "/api/"           path begins with this
    "host": "panel.velmo.io"    Host header, without its port
    "times": N                  the route matches only its first N requests (per content of
                                the routes file), then later routes get their turn
Answer fields:
    "status": 200               default 200
    "headers": {"Name": "value"}
    "body": "text" | "json": VALUE | "body_base64": "..."     default: empty body
    "content_type": "..."       default text/plain, or application/json with "json"
    "delay": SECONDS            wait before answering
    "drip": {"interval": SECONDS, "bytes": N}   send the body N bytes (default 1) at a time
    "hang": true                read the request, never answer (until the peer or server goes)
    "reset": true               read the request, then close the connection with a TCP reset
    "huge": BYTES               a body of that many "x" bytes (default 8 MiB with true)
    "no_length": true           no Content-Length: the body ends when the connection closes
Without a matching route GET and HEAD serve files from --static (index.html for folders);
anything else is 404. POST "/__report" appends its JSON body as one line to the reports file
(pages send their results this way) and answers 204, with CORS allowed.

Request records
---------------
One JSON object per line in the log file (and in memory): "time", "method", "version"
("HTTP/1.1"), "target" (path and
query as sent), "path", "query", "host", "headers" ([name, value] pairs in order), "body" (text;
"body_base64" instead when not UTF-8), "route" (index, "static", "report" or null), "tls"
({"version", "cipher", "alpn": the protocol chosen from the client's ALPN offer or null, "sni":
the server name the client sent or null}).
"""

import argparse
import base64
import fcntl
import hashlib
import http.server
import ipaddress
import json
import mimetypes
import os
import select
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

DEFAULT_NAMES = ["localhost", "127.0.0.1"]
HUGE_DEFAULT = 8 << 20
CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".htm": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".txt": "text/plain; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".wasm": "application/wasm",
}


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _san(names):
    parts = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            parts.append("IP:" + name)
        except ValueError:
            parts.append("DNS:" + name)
    return ",".join(parts)


def make_test_ca(folder, names=None):
    """Makes a test CA and a server certificate for names in folder, reusing what is there
    (the server certificate is made anew when the names differ). Safe for parallel callers."""
    names = list(names or DEFAULT_NAMES)
    for name in names:
        if not name or any(c in name for c in ",\n\r /") or name.startswith("-"):
            raise ValueError("bad certificate name: %r" % name)
    os.makedirs(folder, exist_ok=True)
    paths = {key: os.path.join(folder, file) for key, file in
             (("ca_cert", "ca.pem"), ("ca_key", "ca.key"), ("cert", "server.pem"),
              ("key", "server.key"))}
    names_file = os.path.join(folder, "server.names")
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        old_umask = os.umask(0o077)
        try:
            if not (os.path.exists(paths["ca_cert"]) and os.path.exists(paths["ca_key"])):
                _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", paths["ca_key"],
                         "-out", paths["ca_cert"], "-days", "3650", "-subj", "/CN=velmo test CA",
                         "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
                if os.path.exists(names_file):
                    os.unlink(names_file)
            current = None
            if os.path.exists(names_file) and os.path.exists(paths["cert"]):
                with open(names_file) as f:
                    current = f.read().split("\n")
            if current != names:
                csr = os.path.join(folder, "server.csr")
                ext = os.path.join(folder, "server.ext")
                with open(ext, "w") as f:
                    f.write("basicConstraints=CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n"
                            "subjectAltName=%s\n" % _san(names))
                _openssl("req", "-new", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", paths["key"],
                         "-out", csr, "-subj", "/CN=" + names[0])
                _openssl("x509", "-req", "-in", csr, "-CA", paths["ca_cert"], "-CAkey",
                         paths["ca_key"], "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                         "-days", "825", "-sha256", "-extfile", ext, "-out", paths["cert"])
                os.unlink(csr)
                os.unlink(ext)
                with open(names_file, "w") as f:
                    f.write("\n".join(names))
        finally:
            os.umask(old_umask)
    for key in ("ca_cert", "cert"):
        os.chmod(paths[key], 0o644)
    return paths


def _note_sni(conn, name, context):
    conn.sni_name = name


def _write_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, context, routes_path, static_dir, log_path, reports_path):
        self.context = context
        self.routes_path = routes_path
        self.static_dir = os.path.realpath(static_dir) if static_dir else None
        self.log_path = log_path
        self.reports_path = reports_path
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.records = []
        self.report_lines = []
        self.route_counts = {}
        self.routes_digest = None
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # TLS is set up here, on the connection's own thread, so that a client that never
        # finishes its handshake holds up nothing else.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request.settimeout(30)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def load_routes(self):
        """The route list and its digest; raises ValueError for a broken file."""
        if not self.routes_path or not os.path.exists(self.routes_path):
            return [], None
        with open(self.routes_path, "rb") as f:
            data = f.read()
        routes = json.loads(data.decode("utf-8")) if data.strip() else []
        if not isinstance(routes, list) or not all(isinstance(r, dict) for r in routes):
            raise ValueError("the route table must be a JSON list of objects")
        return routes, hashlib.sha256(data).hexdigest()

    def pick_route(self, routes, digest, method, path, query, host):
        with self.lock:
            if digest != self.routes_digest:
                self.routes_digest = digest
                self.route_counts = {}
            for index, route in enumerate(routes):
                if "method" in route and route["method"] != method:
                    continue
                want = route.get("path")
                if want is not None:
                    if "?" in want:
                        if want != path + ("?" + query if query is not None else ""):
                            continue
                    elif want != path:
                        continue
                if "prefix" in route and not path.startswith(route["prefix"]):
                    continue
                if "host" in route and route["host"] != host:
                    continue
                if "times" in route:
                    if self.route_counts.get(index, 0) >= route["times"]:
                        continue
                    self.route_counts[index] = self.route_counts.get(index, 0) + 1
                return index, route
        return None, None

    def record(self, entry):
        self._append(self.records, self.log_path, entry)

    def add_report(self, value):
        self._append(self.report_lines, self.reports_path, value)

    def _append(self, memory, path, value):
        line = json.dumps(value, ensure_ascii=False)
        with self.lock:
            memory.append(value)
            if path:
                with open(path, "a", encoding="utf-8") as f:
                    f.write(line + "\n")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "velmo-standin"

    def log_message(self, format, *args):  # requests carry tokens: nothing on the terminal
        pass

    def _handle(self):
        body = self._read_body()
        target = self.path
        split = urllib.parse.urlsplit(target)
        path = split.path
        query = split.query if "?" in target else None
        host = (self.headers.get("Host") or "")
        if host.startswith("["):
            host = host[:host.find("]") + 1]
        else:
            host = host.rsplit(":", 1)[0]
        entry = {"time": time.time(), "method": self.command, "version": self.request_version,
                 "target": target, "path": path,
                 "query": query, "host": host, "headers": [[k, v] for k, v in self.headers.items()],
                 "route": None, "tls": self._tls()}
        try:
            entry["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_base64"] = base64.b64encode(body).decode("ascii")

        if path == "/__report":
            entry["route"] = "report"
            self.server.record(entry)
            return self._report(body)
        try:
            routes, digest = self.server.load_routes()
        except (OSError, ValueError) as e:
            self.server.record(entry)
            print("standin: bad route table: %s" % e, file=sys.stderr, flush=True)
            return self._send(500, {}, b"bad route table\n", "text/plain")
        index, route = self.server.pick_route(routes, digest, self.command, path, query, host)
        if route is None:
            if self.command in ("GET", "HEAD") and self.server.static_dir:
                entry["route"] = "static"
                self.server.record(entry)
                return self._static(path)
            self.server.record(entry)
            return self._send(404, {}, b"not found\n", "text/plain")
        entry["route"] = index
        self.server.record(entry)
        self._answer(route)

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _tls(self):
        conn = self.connection
        return {"version": conn.version(), "cipher": (conn.cipher() or [None])[0],
                "alpn": conn.selected_alpn_protocol(), "sni": getattr(conn, "sni_name", None)}

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle

    def do_OPTIONS(self):
        if urllib.parse.urlsplit(self.path).path == "/__report":
            return self._send(204, self._cors(), b"", None)
        self._handle()

    def _cors(self):
        return {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Methods": "POST",
                "Access-Control-Allow-Headers": "content-type"}

    def _report(self, body):
        try:
            value = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return self._send(400, self._cors(), b"report must be JSON\n", "text/plain")
        self.server.add_report(value)
        self._send(204, self._cors(), b"", None)

    def _answer(self, route):
        stopping = self.server.stopping
        if route.get("delay"):
            if stopping.wait(float(route["delay"])):
                return self._close()
        if route.get("hang"):
            return self._hang()
        if route.get("reset"):
            return self._reset()
        status = int(route.get("status", 200))
        content_type = route.get("content_type")
        if "json" in route:
            body = json.dumps(route["json"], separators=(",", ":")).encode("utf-8")
            content_type = content_type or "application/json"
        elif "body_base64" in route:
            body = base64.b64decode(route["body_base64"])
        else:
            body = str(route.get("body", "")).encode("utf-8")
        headers = route.get("headers", {})
        no_length = bool(route.get("no_length"))
        if route.get("huge"):
            size = HUGE_DEFAULT if route["huge"] is True else int(route["huge"])
            return self._send_huge(status, headers, size, content_type or "text/plain", no_length)
        drip = route.get("drip")
        self._send(status, headers, body, content_type or "text/plain", drip, no_length)

    def _head(self, status, headers, content_type, length):
        """Status line and headers; length None: no Content-Length, close after the body."""
        self.send_response(status)
        if content_type and not any(k.lower() == "content-type" for k in headers):
            self.send_header("Content-Type", content_type)
        for name, value in headers.items():
            self.send_header(name, value)
        if length is None:
            self.close_connection = True
            self.send_header("Connection", "close")
        elif not any(k.lower() == "content-length" for k in headers):
            self.send_header("Content-Length", str(length))
        self.end_headers()
        return self.command != "HEAD" and status not in (204, 304)

    def _send(self, status, headers, body, content_type, drip=None, no_length=False):
        if not self._head(status, headers, content_type, None if no_length else len(body)):
            return
        if not drip:
            self.wfile.write(body)
            return
        self.wfile.flush()
        step = max(1, int(drip.get("bytes", 1)))
        interval = float(drip.get("interval", 0.1))
        for start in range(0, len(body), step):
            if start and self.server.stopping.wait(interval):
                return self._close()
            self.wfile.write(body[start:start + step])
            self.wfile.flush()

    def _send_huge(self, status, headers, size, content_type, no_length):
        if not self._head(status, headers, content_type, None if no_length else size):
            return
        chunk = b"x" * 65536
        sent = 0
        while sent < size and not self.server.stopping.is_set():
            part = chunk[:min(len(chunk), size - sent)]
            self.wfile.write(part)
            sent += len(part)

    def _hang(self):
        self.close_connection = True
        self.wfile.flush()
        while not self.server.stopping.wait(0.1):
            readable, _, _ = select.select([self.connection], [], [], 0)
            if readable:
                try:
                    if not self.connection.recv(4096):
                        return
                except (ssl.SSLError, OSError):
                    return

    def _reset(self):
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self._close()

    def _close(self):
        self.close_connection = True
        try:
            self.connection.close()
        except OSError:
            pass

    def _static(self, path):
        root = self.server.static_dir
        rel = urllib.parse.unquote(path).lstrip("/")
        full = os.path.realpath(os.path.join(root, rel))
        if full != root and not full.startswith(root + os.sep):
            return self._send(404, {}, b"not found\n", "text/plain")
        if os.path.isdir(full):
            full = os.path.join(full, "index.html")
        if not os.path.isfile(full):
            return self._send(404, {}, b"not found\n", "text/plain")
        ext = os.path.splitext(full)[1].lower()
        content_type = CONTENT_TYPES.get(ext) or mimetypes.guess_type(full)[0] \
            or "application/octet-stream"
        with open(full, "rb") as f:
            body = f.read()
        self._send(200, {"Cache-Control": "no-store"}, body, content_type)


class StandIn:
    """The server on a thread of this process. routes: a list written to the routes file."""

    def __init__(self, tls_dir, names=None, host="127.0.0.1", port=0, routes=None,
                 routes_path=None, static_dir=None, log_path=None, reports_path=None):
        if not ipaddress.ip_address(host).is_loopback:
            raise ValueError("the stand-in serves loopback addresses only")
        self.paths = make_test_ca(tls_dir, names)
        self.own_routes = routes_path is None
        if self.own_routes:
            fd, routes_path = tempfile.mkstemp(prefix="routes-", suffix=".json", dir=tls_dir)
            os.close(fd)
        self.routes_path = routes_path
        if routes is not None:
            self.set_routes(routes)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.paths["cert"], self.paths["key"])
        # Offering ALPN lets the record show whether the client asked for a protocol.
        context.set_alpn_protocols(["http/1.1"])
        context.sni_callback = _note_sni
        self.server = _Server((host, port), context, self.routes_path, static_dir, log_path,
                              reports_path)
        self.port = self.server.server_address[1]
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.server.stopping.set()
        if self.thread:
            self.server.shutdown()
            self.thread.join(5)
            self.thread = None
        self.server.server_close()
        if self.own_routes and os.path.exists(self.routes_path):
            os.unlink(self.routes_path)

    def set_routes(self, routes):
        _write_atomically(self.routes_path, json.dumps(routes))

    def requests(self):
        with self.server.lock:
            return list(self.server.records)

    def reports(self):
        with self.server.lock:
            return list(self.server.report_lines)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _serve(args):
    names = [n for n in args.names.split(",") if n] if args.names else None
    standin = StandIn(args.tls_dir, names, args.host, args.port, routes_path=args.routes,
                      static_dir=args.static, log_path=args.log, reports_path=args.reports)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    standin.start()
    if args.port_file:
        _write_atomically(args.port_file, "%d\n" % standin.port)
    print(standin.port, flush=True)
    if not done.wait(args.max_seconds):
        print("standin: --max-seconds reached, stopping", file=sys.stderr, flush=True)
    standin.stop()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="stand-in HTTPS server for tests")
    sub = parser.add_subparsers(dest="command", required=True)
    ca = sub.add_parser("make-ca", help="make or reuse the test CA and server certificate")
    ca.add_argument("dir")
    ca.add_argument("names", nargs="*")
    serve = sub.add_parser("serve", help="serve HTTPS")
    serve.add_argument("--tls-dir", required=True)
    serve.add_argument("--names", help="comma-separated certificate names")
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=0)
    serve.add_argument("--routes")
    serve.add_argument("--static")
    serve.add_argument("--log")
    serve.add_argument("--reports")
    serve.add_argument("--port-file")
    serve.add_argument("--max-seconds", type=float, default=600)
    args = parser.parse_args(argv)
    if args.command == "make-ca":
        print(json.dumps(make_test_ca(args.dir, args.names or None)))
        return 0
    return _serve(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
