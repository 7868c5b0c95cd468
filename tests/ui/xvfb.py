"""Helpers shared by the UI tests: a private Xvfb server, waiting for a
window by its title, and screenshots."""
import os
import subprocess
import time


class Xvfb:
    """A private X server on a free display number, stopped on exit."""

    def __init__(self, size: str = "1280x800x24") -> None:
        self.size = size
        self.process = None
        self.display = None

    def __enter__(self) -> str:
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.size, "-nolisten", "tcp"],
            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        return self.display

    def __exit__(self, *exc) -> None:
        if self.process is not None:
            self.process.terminate()
            self.process.wait(timeout=10)


def window_ids(display: str, title: str) -> list[str]:
    out = subprocess.run(["xwininfo", "-root", "-tree"], env={**os.environ, "DISPLAY": display},
                         capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if f'"{title}"' in line]


def wait_for_window(display: str, title: str, timeout: float, process=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return None
        ids = window_ids(display, title)
        if ids:
            return ids[0]
        time.sleep(0.2)
    return None


def screenshot(display: str, path: str) -> None:
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    subprocess.run(["import", "-display", display, "-window", "root", path], check=True)


def unique_colours(path: str) -> int:
    out = subprocess.run(["magick", path, "-format", "%k", "info:"], capture_output=True,
                         text=True, check=True).stdout
    return int(out.strip() or 0)
