"""Runs the GTK browser-launcher test on a private X server and session bus:
GTK needs a display to build the launch context."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["VORNA_SOURCE_ROOT"], "tests", "ui"))
from xvfb import Xvfb  # noqa: E402


def main() -> int:
    binary = sys.argv[1]
    with Xvfb() as display:
        env = {**os.environ, "DISPLAY": display, "GDK_BACKEND": "x11", "GSK_RENDERER": "cairo",
               "GTK_A11Y": "none"}
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("GTK_USE_PORTAL", None)
        return subprocess.run(["dbus-run-session", "--", binary], env=env, timeout=120).returncode


if __name__ == "__main__":
    sys.exit(main())
