#!/usr/bin/env python3
"""Loopback HTTP(S) server for the transport tests.

Binds 127.0.0.1 on a free port, prints "PORT <n>" and serves until killed.
Every request except /_stats is recorded so that a test can check what went
out on the wire: method, path, header lines as received, body.

  /echo            200, the request as received, one item a line:
                   "method M", "path P", "header Name: value" (in order),
                   "body_hex H", "peer_port N"
  /status/<code>   that status; 3xx carry a location header
  /close           204, then the server closes the connection
  /truncated       a body cut short by a hang-up
  /garbage         an answer that is not HTTP
  /bad-gzip        a body marked gzip that is not
  /gzip            a gzip-encoded body
  /gzip-members    the same text in two gzip members, coding "x-gzip"
  /br              a body with a coding that was not asked for
  /zeros/<n>       <n> zero bytes, length announced
  /zeros-chunked/<n>  <n> zero bytes, chunked (length not announced)
  /gzip-zeros/<n>  <n> zero bytes gzip-encoded (a few KiB on the wire per MiB)
  /endless         zero bytes, chunked, until the client hangs up
  /gzip-endless    the same, gzip-encoded
  /dup             duplicate, non-ASCII and tab-holding header values
  /slow/<ms>       answers after <ms> milliseconds
  /hold            never answers; records when the client goes away
  CONNECT host:port  a proxy tunnel, to 127.0.0.1 only (anything else is
                   refused with 403: the tests never reach beyond loopback)
  /_stats?path=P   "requests_to_path N", "total_requests N", "connections N",
                   "holds_closed N", one a line
"""

import argparse
import gzip
import select
import socket
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []
CONNECTIONS = [0]
HOLDS_CLOSED = [0]
GZIP_TEXT = b"vorna gzip body " * 64


BLOCK = bytes(65536)
GZIP_ZEROS = {}


def _zero_blocks(total):
    """Blocks of zero bytes adding up to `total`, or for ever when None."""
    left = total
    while left is None or left > 0:
        size = len(BLOCK) if left is None else min(left, len(BLOCK))
        yield BLOCK[:size]
        if left is not None:
            left -= size


def _gzip_blocks(blocks):
    encoder = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    for block in blocks:
        yield encoder.compress(block) + encoder.flush(zlib.Z_SYNC_FLUSH)
    yield encoder.flush()


def _gzip_zeros(total):
    with LOCK:
        if total not in GZIP_ZEROS:
            GZIP_ZEROS[total] = b"".join(_gzip_blocks(_zero_blocks(total)))
        return GZIP_ZEROS[total]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with LOCK:
            CONNECTIONS[0] += 1

    def log_message(self, *args):
        pass

    def _read_body(self):
        length = int(self.headers.get("content-length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, body=b"", headers=()):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304) and not 100 <= status < 200:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and status not in (204, 304):
            self.wfile.write(body)

    def _send_chunked(self, blocks, headers=()):
        """Sends the blocks as chunks; stops quietly when the client hangs up."""
        self.send_response_only(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for block in blocks:
                if block:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            self.close_connection = True

    def _handle(self):
        body = self._read_body()
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body_hex": body.hex(),
            "peer_port": self.client_address[1],
        }
        path = self.path
        if path.startswith("/_stats"):
            wanted = path.partition("?path=")[2]
            with LOCK:
                lines = [
                    "requests_to_path %d" % sum(1 for r in REQUESTS if r["path"] == wanted),
                    "total_requests %d" % len(REQUESTS),
                    "connections %d" % CONNECTIONS[0],
                    "holds_closed %d" % HOLDS_CLOSED[0],
                ]
            self._send(200, ("\n".join(lines) + "\n").encode(), [("Content-Type", "text/plain")])
            return
        with LOCK:
            REQUESTS.append(record)
        if path == "/echo":
            lines = ["method " + record["method"], "path " + record["path"]]
            lines += ["header %s: %s" % (k, v) for k, v in record["headers"]]
            lines += ["body_hex " + record["body_hex"], "peer_port %d" % record["peer_port"]]
            self._send(200, ("\n".join(lines) + "\n").encode("latin-1"), [("Content-Type", "text/plain")])
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            headers = [("Location", "/echo")] if 300 <= code < 400 else []
            self._send(code, b"status %d" % code, headers)
        elif path == "/close":
            self._send(204, b"", [("Connection", "close")])
        elif path == "/truncated":
            # Promises 100 bytes, sends 10, hangs up.
            self.send_response_only(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/garbage":
            self.wfile.write(b"NOT HTTP AT ALL\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/bad-gzip":
            self._send(200, b"this is not gzip", [("Content-Encoding", "gzip")])
        elif path == "/gzip":
            self._send(200, gzip.compress(GZIP_TEXT), [("Content-Encoding", "gzip")])
        elif path == "/gzip-members":
            half = len(GZIP_TEXT) // 2
            body = gzip.compress(GZIP_TEXT[:half]) + gzip.compress(GZIP_TEXT[half:])
            self._send(200, body, [("Content-Encoding", "x-gzip")])
        elif path.startswith("/zeros/"):
            self._send(200, bytes(int(path.split("/")[2])))
        elif path.startswith("/zeros-chunked/"):
            self._send_chunked(_zero_blocks(int(path.split("/")[2])))
        elif path.startswith("/gzip-zeros/"):
            self._send(200, _gzip_zeros(int(path.split("/")[2])), [("Content-Encoding", "gzip")])
        elif path == "/endless":
            self._send_chunked(_zero_blocks(None))
        elif path == "/gzip-endless":
            self._send_chunked(_gzip_blocks(_zero_blocks(None)), [("Content-Encoding", "gzip")])
        elif path == "/br":
            # Not asked for: handed back as it came.
            self._send(200, b"raw bytes", [("Content-Encoding", "br")])
        elif path == "/dup":
            self._send(200, b"dup", [
                ("X-Dup", "one"),
                ("Set-Cookie", "a=1"),
                ("X-Dup", "two"),
                ("X-Latin", "caf\u00e9"),
                ("X-Tab", "a\tb"),
                ("x-dup", "three"),
            ])
        elif path.startswith("/slow/"):
            time.sleep(int(path.split("/")[2]) / 1000.0)
            self._send(200, b"slow")
        elif path == "/hold":
            # Wait for the client to give up: the socket turns readable at EOF.
            sock = self.connection
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                ready, _, _ = select.select([sock], [], [], 0.05)
                if ready:
                    try:
                        chunk = sock.recv(1)
                    except (OSError, ssl.SSLError):
                        chunk = b""
                    if not chunk:
                        break
            with LOCK:
                HOLDS_CLOSED[0] += 1
            self.close_connection = True
        else:
            self._send(404, b"not found")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle

    def do_CONNECT(self):
        with LOCK:
            REQUESTS.append({"method": "CONNECT", "path": self.path, "headers": [], "body_hex": "",
                             "peer_port": self.client_address[1]})
        host, _, port = self.path.rpartition(":")
        if host != "127.0.0.1":
            self._send(403, b"loopback only")
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=5)
        except OSError:
            self._send(502, b"no upstream")
            return
        self.send_response_only(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        client = self.connection
        sockets = [client, upstream]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 30)
                if not ready:
                    break
                for sock in ready:
                    data = sock.recv(65536)
                    if not data:
                        raise EOFError
                    (upstream if sock is client else client).sendall(data)
        except (EOFError, OSError):
            pass
        upstream.close()
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    context = None

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context is not None:
            # The handshake runs in the handler's thread, so a client that
            # never speaks TLS cannot stall the accept loop.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.context = context
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
