#!/usr/bin/env python3
"""Runs an in-process UI test program on a private X server.

usage: run_in_xvfb.py PROGRAM [ARGS...]

Run it inside dbus-run-session, so the toolkit gets a private session bus
(without one GDBus would start a bus of its own that outlives the test).
The program gets a fresh Xvfb, the cairo renderer, no portals, in-memory
settings, throwaway XDG directories, the C.UTF-8 locale (the test main forces
the English catalogue from it), UTC until a test pins another zone, and
criticals made fatal. Its exit status is this script's.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Xvfb  # noqa: E402


def main() -> int:
    program, *args = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="vorna-ui-") as home, Xvfb("1600x1200x24") as display:
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("LANGUAGE", None)
        env.update({
            "DISPLAY": display,
            "GDK_BACKEND": "x11",
            "GSK_RENDERER": "cairo",
            "ADW_DISABLE_PORTAL": "1",
            # The toolkit's test accessibility backend: properties and states
            # can be read back, and nothing goes on the accessibility bus.
            "GTK_A11Y": "test",
            "GSETTINGS_BACKEND": "memory",
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "LC_ALL": "C.UTF-8",
            "TZ": "UTC",
            "G_DEBUG": "fatal-criticals",
        })
        return subprocess.run([program, *args], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
