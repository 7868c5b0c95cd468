#!/usr/bin/env python3
"""The real program's window across starts, on a private X server and the
private session bus of dbus-run-session, with its settings in a keyfile in a
throwaway directory:

  hidden    a start with "--hidden" shows no window and is still running ten
            seconds later; a later start of the program presents the running
            instance's window; Ctrl+Q then quits it (signed out: no question).
  geometry  the window resized by the X server, quit with Ctrl+Q and started
            again comes back at that size; a stored maximized state brings it
            back maximized, and that start's size is not stored over the
            normal one.

usage: program_window.py hidden|geometry PROGRAM

The program is never signed in here, so it talks to no service; all proxies
point at a closed port on loopback all the same, so that nothing it might try
leaves the machine.
"""
import configparser
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import waiting  # noqa: E402
from xvfb import Xvfb  # noqa: E402

APP_ID = "com.vornaapp.Vorna"
SCHEMA_GROUP = "com/vornaapp/Vorna"


class Failure(Exception):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise Failure(what)


def wait_for(predicate, timeout: float, what: str, interval: float = 0.2):
    return waiting.wait_for(predicate, timeout, what, interval, failure=Failure)


class Desktop:
    """The display, the environment and the helpers the program is driven with."""

    def __init__(self, display: str, home: str) -> None:
        self.display = display
        self.home = home
        self.env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "LANGUAGE", "GTK_USE_PORTAL", "GIO_USE_PORTALS"):
            self.env.pop(name, None)
        closed_port = "http://127.0.0.1:9"
        self.env.update({
            "DISPLAY": display,
            "GDK_BACKEND": "x11",
            "GSK_RENDERER": "cairo",
            # No accessibility bus here: the test backend keeps the
            # accessible state in the process (with "none", GTK 4.18 leaks
            # the mnemonic-label lists it hands to accessibility).
            "GTK_A11Y": "test",
            "G_DEBUG": "fatal-criticals",
            "GSETTINGS_BACKEND": "keyfile",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "LC_ALL": "C.UTF-8",
            "http_proxy": closed_port, "https_proxy": closed_port, "all_proxy": closed_port,
            "HTTP_PROXY": closed_port, "HTTPS_PROXY": closed_port, "ALL_PROXY": closed_port,
        })
        self.env.pop("no_proxy", None)
        self.env.pop("NO_PROXY", None)
        self.logs = []

    def start(self, program: str, *args: str) -> subprocess.Popen:
        log = open(os.path.join(self.home, f"program-{len(self.logs)}.log"), "w+")
        self.logs.append(log)
        return subprocess.Popen([program, *args], env=self.env, stdout=log, stderr=subprocess.STDOUT)

    def tool(self, *argv: str) -> str:
        done = subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=20)
        return done.stdout

    def visible_windows(self, pid: int) -> list[str]:
        return self.tool("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split()

    def program_window(self, pid: int) -> str | None:
        """The program's main window: the visible one titled "Vorna"."""
        for window in self.visible_windows(pid):
            if self.tool("xdotool", "getwindowname", window).strip() == "Vorna":
                return window
        return None

    def size_of(self, window: str) -> tuple[int, int]:
        info = self.tool("xwininfo", "-id", window)
        values = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return int(values["Width"]), int(values["Height"])

    def window_state(self, window: str) -> str:
        return self.tool("xprop", "-id", window, "_NET_WM_STATE")

    def press(self, window: str, keys: str) -> None:
        self.tool("xdotool", "windowfocus", "--sync", window)
        self.tool("xdotool", "key", "--clearmodifiers", keys)

    def stored(self) -> dict[str, str]:
        """The program's keys in the settings keyfile."""
        path = os.path.join(self.home, "config", "glib-2.0", "settings", "keyfile")
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        if os.path.exists(path):
            parser.read(path)
        return dict(parser[SCHEMA_GROUP]) if parser.has_section(SCHEMA_GROUP) else {}

    def store(self, key: str, value: str) -> None:
        done = subprocess.run(["gsettings", "set", APP_ID, key, value], env=self.env, capture_output=True,
                              text=True, timeout=20)
        check(done.returncode == 0, f"gsettings could not set {key}: {done.stderr}")

    def dump_logs(self) -> None:
        for log in self.logs:
            log.flush()
            log.seek(0)
            text = log.read()
            if text.strip():
                print(f"--- {log.name}\n{text}", file=sys.stderr)


def wait_for_exit(process: subprocess.Popen, timeout: float, what: str) -> int:
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure(f"{what}: the program was still running after {timeout:.0f} s") from None


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def hidden_start(desktop: Desktop, program: str) -> None:
    app = desktop.start(program, "--hidden")
    try:
        # It comes up on the bus and wires its window, never showing it.
        wait_for(lambda: desktop.tool("gdbus", "introspect", "--session", "--dest", APP_ID, "--object-path",
                                      "/" + APP_ID.replace(".", "/")).strip(),
                 30, "the program on the bus")
        started = time.monotonic()
        while time.monotonic() - started < 10:
            check(app.poll() is None, f"a hidden start ended after {time.monotonic() - started:.1f} s "
                                      f"with status {app.returncode}")
            check(not desktop.visible_windows(app.pid), "a hidden start showed a window")
            time.sleep(0.5)
        check(app.poll() is None, "a hidden start ended within ten seconds")
        print("hidden start: still running after 10 s, no window shown")

        # A later start hands over to the running instance, which shows its window.
        second = desktop.start(program)
        check(wait_for_exit(second, 30, "the second start") == 0, "the second start failed")
        window = wait_for(lambda: desktop.program_window(app.pid), 15, "the running instance's window")
        check(app.poll() is None, "the running instance ended on the second start")
        print(f"a later start showed the window {window}")

        # Signed out, Ctrl+Q quits without asking.
        time.sleep(0.5)
        desktop.press(window, "ctrl+q")
        check(wait_for_exit(app, 15, "Ctrl+Q") == 0, f"the program ended with status {app.returncode}")
        print("Ctrl+Q quit the program")
    finally:
        stop(app)


def run_until_quit(desktop: Desktop, program: str, act) -> tuple[int, int]:
    """Starts the program, waits for its window, lets `act` do its part, quits
    it with Ctrl+Q and answers the window's size as it was before quitting."""
    app = desktop.start(program)
    try:
        window = wait_for(lambda: desktop.program_window(app.pid), 30, "the window")
        time.sleep(0.5)
        act(window)
        size = desktop.size_of(window)
        desktop.press(window, "ctrl+q")
        check(wait_for_exit(app, 15, "Ctrl+Q") == 0, f"the program ended with status {app.returncode}")
        return size
    finally:
        stop(app)


def geometry(desktop: Desktop, program: str) -> None:
    # First start: the X server resizes the window, as a window manager would.
    def resize(window: str) -> None:
        desktop.tool("xdotool", "windowsize", "--sync", window, "900", "640")
        wait_for(lambda: desktop.size_of(window) == (900, 640), 10, "the new size")
        # The size is saved 400 ms after the last change.
        time.sleep(1.0)

    first = run_until_quit(desktop, program, resize)
    check(first == (900, 640), f"the window was {first} before quitting")
    stored = desktop.stored()
    print(f"first start: {first}, stored {stored}")
    check(int(stored.get("window-width", "0")) > 0 and int(stored.get("window-height", "0")) > 0,
          f"no size was stored: {stored}")
    check(stored.get("window-maximized", "false") == "false", f"stored as maximized: {stored}")

    # Second start: the same size.
    seen = {}

    def look(window: str) -> None:
        seen["size"] = desktop.size_of(window)
        seen["state"] = desktop.window_state(window)

    run_until_quit(desktop, program, look)
    print(f"second start: {seen['size']}")
    check(seen["size"] == first, f"the window came back at {seen['size']}, not {first}")
    check("MAXIMIZED" not in seen["state"], f"the window came back maximized: {seen['state']}")
    check(desktop.stored().get("window-width") == stored["window-width"], "the size changed on its own")

    # A maximized window (stored by the window's own handler when a window
    # manager maximizes it; this display has none, so the key is set here)
    # comes back maximized, and its start stores no size of its own.
    desktop.store("window-maximized", "true")
    run_until_quit(desktop, program, look)
    print(f"maximized start: {seen['state'].strip()}")
    check("_NET_WM_STATE_MAXIMIZED_VERT" in seen["state"] and "_NET_WM_STATE_MAXIMIZED_HORZ" in seen["state"],
          f"the window did not come back maximized: {seen['state']}")
    after = desktop.stored()
    check(after.get("window-width") == stored["window-width"] and
          after.get("window-height") == stored["window-height"],
          f"the maximized start changed the stored size: {after}")
    check(after.get("window-maximized") == "true", f"the maximized state was lost: {after}")


def main() -> int:
    mode, program = sys.argv[1:3]
    with tempfile.TemporaryDirectory(prefix="vorna-program-") as home, Xvfb("1280x1024x24") as display:
        desktop = Desktop(display, home)
        try:
            {"hidden": hidden_start, "geometry": geometry}[mode](desktop, program)
        except Failure as failure:
            desktop.dump_logs()
            print(f"FAILED: {failure}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
