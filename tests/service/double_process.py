"""Starts and scripts the service double from Python tests (the UI tests, the self-test).

    with DoubleProcess() as double:
        token = double.control("POST", "/tokens")["token"]
        double.control("POST", "/notifications", {"count": 5})
        env = double.client_env()   # SSL_CERT_FILE and no_proxy for the program under test
        ...

The double runs as a child process with a throwaway CA in a temporary
directory; it exits when this object stops it or when this process goes away
(its stdin is a pipe held here).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "vorna_double.py")


class DoubleProcess:
    def __init__(self, *, tls: bool = True, extra_args=()) -> None:
        """`extra_args` go to the double's command line (e.g. "--demo")."""
        self.tmp = tempfile.TemporaryDirectory(prefix="vorna-double-")
        args = [sys.executable, SCRIPT, "--exit-on-stdin-eof", *extra_args]
        args += ["--tls-dir", os.path.join(self.tmp.name, "tls")] if tls else ["--no-tls"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.stop()
            raise RuntimeError("the service double did not start")
        self.info = json.loads(line)
        self.base_url: str = self.info["base_url"]
        self.ca_file: str | None = self.info["ca_file"]
        self.control_url: str = self.info["control_url"] + "/control"

    def __enter__(self) -> "DoubleProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def api_url(self, path: str) -> str:
        return f"{self.base_url}/{self.info['api_version']}{path}"

    def client_env(self) -> dict[str, str]:
        """Environment for a client process that should trust the double."""
        env = {"no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost"}
        if self.ca_file:
            env["SSL_CERT_FILE"] = self.ca_file
        return env

    def control(self, method: str, path: str, body=None, timeout: float = 60.0):
        """One control call; returns the decoded JSON reply, raises on a refusal."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control_url + path, data=data, method=method,
                                         headers={"content-type": "application/json"})
        # The control port is on loopback: never through a proxy.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=timeout) as reply:
            return json.loads(reply.read() or b"null")

    def stop(self) -> None:
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()  # the double exits when its stdin closes
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdout and not self.proc.stdout.closed:
            self.proc.stdout.close()
        self.tmp.cleanup()
