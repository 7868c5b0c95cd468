"""The child processes of the demo, kept by process id so that every one of
them, and only those, is stopped at the end."""

from __future__ import annotations

import ctypes
import os
import signal
import subprocess
import time

_PR_SET_PDEATHSIG = 1


def _end_with_parent() -> None:
    # Runs in the child before exec: should the demo itself be killed
    # outright, its children are told to end all the same.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class Processes:
    def __init__(self, log_dir: str) -> None:
        self.log_dir = log_dir
        self.started: list[tuple[str, subprocess.Popen]] = []

    def start(self, name: str, args: list[str], env: dict[str, str], **popen) -> subprocess.Popen:
        """Starts a child in a session of its own (a Ctrl-C in the terminal
        reaches the demo, which then stops the children in order). Its output
        goes to LOG_DIR/NAME.log unless the caller redirects it."""
        with open(os.path.join(self.log_dir, name + ".log"), "ab") as log:
            popen.setdefault("stdout", log)
            popen.setdefault("stderr", subprocess.STDOUT if popen["stdout"] is log else log)
            process = subprocess.Popen(args, env=env, start_new_session=True, preexec_fn=_end_with_parent,
                                       **popen)
        self.started.append((name, process))
        return process

    def pids(self) -> dict[str, int]:
        return {name: process.pid for name, process in self.started}

    def stop_all(self, grace: float = 5.0) -> None:
        """Stops the children in the reverse order of their start: SIGTERM,
        then SIGKILL to whichever has not ended after `grace` seconds."""
        for _name, process in reversed(self.started):
            if process.poll() is None:
                try:
                    process.send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
                deadline = time.monotonic() + grace
                while process.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.05)
                if process.poll() is None:
                    process.kill()
                    process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        self.started.clear()
