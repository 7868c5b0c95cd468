#!/usr/bin/env python3
"""Loopback HTTPS server of a release manifest, for the update-check tests.

Binds 127.0.0.1 on a free port, prints "PORT <n>" and serves until killed.

  GET /linux/latest.json   the manifest as configured: with a forced status,
                           that status and no body; else 304 when the
                           request's If-None-Match equals the configured
                           tag; else 200 with the body and the tag (if any)
                           as ETag. Each request's If-None-Match is recorded.
  PUT /_manifest           configures it from a JSON object
                           {"body": text, "etag": text or null,
                            "status": number or null}; answers 204.
  GET /_requests           the recorded If-None-Match values, one a line
                           ("(none)" for a request without one).
"""

import argparse
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"body": "", "etag": None, "status": None}
SEEN = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=()):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and status not in (204, 304):
            self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                text = "".join(value + "\n" for value in SEEN)
            self._send(200, text.encode())
            return
        if self.path != "/linux/latest.json":
            self._send(404)
            return
        asked = self.headers.get("If-None-Match")
        with LOCK:
            SEEN.append("(none)" if asked is None else asked)
            state = dict(STATE)
        if state["status"] is not None:
            self._send(state["status"])
        elif state["etag"] is not None and asked == state["etag"]:
            self._send(304, headers=[("ETag", state["etag"])])
        else:
            headers = [("Content-Type", "application/json")]
            if state["etag"] is not None:
                headers.append(("ETag", state["etag"]))
            self._send(200, state["body"].encode(), headers)

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        config = json.loads(self.rfile.read(length) or b"{}")
        with LOCK:
            STATE["body"] = config.get("body", "")
            STATE["etag"] = config.get("etag")
            STATE["status"] = config.get("status")
        self._send(204)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
