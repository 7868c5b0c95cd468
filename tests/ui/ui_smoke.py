#!/usr/bin/env python3
"""Starts the real program under Xvfb, waits for its window, saves a
screenshot and checks that something was drawn.

usage: ui_smoke.py PROGRAM SCREENSHOT.png [PROGRAM ARGS...]

Run it inside dbus-run-session so the application gets a private bus.
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import Xvfb, wait_for_window, screenshot, unique_colours  # noqa: E402


def main() -> int:
    program, shot, *program_args = sys.argv[1:]
    with Xvfb() as display:
        env = dict(os.environ)
        env.update({
            "DISPLAY": display,
            "GDK_BACKEND": "x11",
            "GSK_RENDERER": "cairo",
            "GTK_A11Y": "none",  # no accessibility bus on a private test bus
            # The program logs warnings by design (no desktop entry, no
            # introduction); a critical is a fault.
            "G_DEBUG": "fatal-criticals",
            "GSETTINGS_BACKEND": "memory",
            "XDG_DATA_HOME": os.path.join(os.path.dirname(shot), "ui-smoke-data"),
        })
        app = subprocess.Popen([program, *program_args], env=env)
        try:
            window = wait_for_window(display, "Vorna", timeout=30, process=app)
            if window is None:
                print("the main window did not appear", file=sys.stderr)
                return 1
            time.sleep(1.0)  # let the first frames settle before the shot
            screenshot(display, shot)
            colours = unique_colours(shot)
            print(f"screenshot {shot}: {colours} colours")
            if colours < 8:
                print("the screenshot is blank", file=sys.stderr)
                return 1
            if app.poll() is not None:
                print(f"the program ended early with status {app.returncode}", file=sys.stderr)
                return 1
        finally:
            if app.poll() is None:
                app.send_signal(signal.SIGTERM)
                try:
                    app.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    app.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
