#!/usr/bin/env python3
"""The real program, started as a user starts it: under a private X server
and a private session bus carrying the real portal frontend with
gnome-keyring and the portal's test backends (the demo's desktop), against
the service double, built with the double as its service (the demo's build
directory, shared with the `demo` test). Each surface of the window is
reached and photographed at 360 and 1000 pixels:

- signed out on a fresh start, authorizing after "log-in" (the stand-in
  browser is sent to the approval page), signed in once the double approves;
- starting, while the keyring does not answer yet;
- locked, when the keyring is locked and cannot ask for its password, and
  signed in after "retry-unlock" once it is unlocked;
- unavailable, when a file stands where the data directory belongs, with
  the CRITICAL line, and the about dialog's links still open;
- a second start presents the running window and ends; "--hidden" keeps
  the program running without a window on screen until the next start
  shows it.

What the window shows is read over the bus: GtkApplication exports the
window's actions, and each surface enables its own (the session actions
exist only once the core is wired). The stand-in browser writes down every
address it is asked to open; the test checks exactly which ones.

usage: test_program.py SOURCE_ROOT BUILD_ROOT
       test_program.py SOURCE_ROOT BUILD_ROOT --core-failure PROGRAM

The second form runs only the unavailable surface, with PROGRAM (any build of
the program: it never reaches the service there), for builds that have no
build pointed at the double, such as the sanitizer build.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tools", "demo"))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "ui"))

from launcher import Double, build, build_options, choose_port, find_window, start_xvfb  # noqa: E402
from processes import Processes  # noqa: E402
from session import DesktopFiles, release_mounts, start_private_bus  # noqa: E402
from waiting import wait_for  # noqa: E402
from xvfb import unique_colours  # noqa: E402

APP_ID = "com.vornaapp.Vorna"
WINDOW_ACTIONS = "/com/vornaapp/Vorna/window/1"


def gdbus(env: dict[str, str], *args: str, timeout: float = 10) -> subprocess.CompletedProcess:
    return subprocess.run(["gdbus", *args], env=env, capture_output=True, text=True, timeout=timeout)


class Desktop:
    """Xvfb, the private bus with its peers, the double and the files of one
    home; programs are started into it one after another."""

    def __init__(self, root: str, program: str, build_dir: str, port: int | None, screenshots: str) -> None:
        """With `port`, the double serves there with the certificate the demo
        build trusts (BUILD_DIR/demo-tls); without, there is no service."""
        self.root = root
        self.program = program
        self.screenshot_dir = screenshots
        self.processes = Processes(root)
        base = {k: v for k, v in os.environ.items() if not k.startswith("MESON_")}
        base["no_proxy"] = base["NO_PROXY"] = "127.0.0.1,localhost"
        self.double = None
        if port is not None:
            self.double = Double(self.processes, port, os.path.join(build_dir, "demo-tls"), 3600, 3600, base)
        self.display = start_xvfb(self.processes, "1400x900x24", base)
        base.update({"DISPLAY": self.display, "GDK_BACKEND": "x11", "GSK_RENDERER": "cairo"})
        base.pop("WAYLAND_DISPLAY", None)
        self.desktop_file = os.path.join(build_dir, "data", APP_ID + ".desktop")
        self.files = self.home("desktop")
        env = self.files.env(base, private_bus=True)
        self.env, _ = start_private_bus(self.processes, self.files, env, recorded_notifications=True)
        # No accessibility bus on a private one: the test backend keeps the
        # accessible state in the process (with "none", GTK 4.18 leaks the
        # mnemonic-label lists it hands to accessibility, which the
        # sanitizer build's leak check would report at every exit).
        self.env["GTK_A11Y"] = "test"
        self.runs = 0

    def home(self, name: str) -> DesktopFiles:
        """The files of a home under the root, the program installed in it."""
        return DesktopFiles(os.path.join(self.root, name), APP_ID, self.desktop_file,
                            os.path.join(SOURCE_ROOT, "resources", "icons", APP_ID + ".svg"), self.program)

    def control(self, method: str, path: str, body=None):
        return self.double.control(method, path, body)

    def start(self, *args: str, env: dict[str, str] | None = None) -> subprocess.Popen:
        self.runs += 1
        return self.processes.start(f"vorna-{self.runs}", [self.program, *args], env or self.env)

    def log_of(self, run: int) -> str:
        with open(os.path.join(self.root, f"vorna-{run}.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, app: subprocess.Popen) -> None:
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
            app.wait(timeout=15)
        # The name is released with the process; the next start must own it.
        wait_for(lambda: APP_ID not in self.bus_names(), 10, "the program to leave the bus")

    def bus_names(self) -> str:
        return gdbus(self.env, "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                     "-m", "org.freedesktop.DBus.ListNames").stdout

    # What the window shows, from the actions it exports.
    def actions(self) -> dict[str, bool] | None:
        done = gdbus(self.env, "call", "--session", "-d", APP_ID, "-o", WINDOW_ACTIONS, "-m",
                     "org.gtk.Actions.DescribeAll")
        if done.returncode != 0:
            return None
        return {name: enabled == "true" for name, enabled in re.findall(r"'([a-z-]+)': \((true|false)", done.stdout)}

    def surface(self) -> str | None:
        actions = self.actions()
        if not actions:
            return None
        if "log-in" not in actions:
            return "unavailable"  # never wired: the core did not open
        for action, page in (("preferences", "signed-in"), ("cancel-log-in", "authorizing"),
                             ("log-in", "signed-out"), ("retry-unlock", "locked")):
            if actions.get(action):
                return page
        return "starting"

    def wait_surface(self, page: str, timeout: float = 20) -> None:
        wait_for(lambda: self.surface() == page, timeout, f"the {page} surface (now {self.surface()})")

    def activate(self, action: str, target: str = WINDOW_ACTIONS) -> None:
        done = gdbus(self.env, "call", "--session", "-d", APP_ID, "-o", target, "-m", "org.gtk.Actions.Activate",
                     action, "[]", "{}")
        assert done.returncode == 0, done.stderr

    def visible_windows(self, app: subprocess.Popen) -> list[str]:
        done = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.pid)],
                              env=dict(self.env, DISPLAY=self.display), capture_output=True, text=True)
        return done.stdout.split()

    def screenshots(self, app: subprocess.Popen, name: str) -> None:
        window = wait_for(lambda: find_window(self.display, app.pid), 10, "the window on screen")
        x = dict(self.env, DISPLAY=self.display)
        for width in (360, 1000):
            subprocess.run(["xdotool", "windowsize", "--sync", window, str(width), "700"], env=x, capture_output=True,
                           timeout=10)
            time.sleep(0.8)  # the new layout tier settles over a few frames
            path = os.path.join(self.screenshot_dir, f"program-{name}-{width}.png")
            subprocess.run(["import", "-display", self.display, "-window", window, path], check=True, env=x)
            assert unique_colours(path) >= 8, f"{path} is blank"

    def newest_user_code(self) -> str:
        grants = self.control("GET", "/state")["grants"]
        return grants[-1]["user_code"] if grants else ""


def set_activation_display(env: dict[str, str], display: str) -> None:
    """What programs the bus starts itself (the keyring's password prompt)
    take as their display."""
    done = gdbus(env, "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                 "org.freedesktop.DBus.UpdateActivationEnvironment", f"{{'DISPLAY': '{display}'}}")
    assert done.returncode == 0, done.stderr


def keyring(env: dict[str, str], method: str, *args: str, interface: str = "org.freedesktop.Secret.Service",
            path: str = "/org/freedesktop/secrets") -> str:
    done = gdbus(env, "call", "--session", "-d", "org.freedesktop.secrets", "-o", path, "-m",
                 f"{interface}.{method}", *args)
    assert done.returncode == 0, f"{method}: {done.stderr}"
    return done.stdout


def lock_keyring(env: dict[str, str]) -> None:
    keyring(env, "Lock", "[objectpath '/org/freedesktop/secrets/collection/login']")


def unlock_keyring(env: dict[str, str]) -> None:
    """Unlocks "login" with its (empty) password, as the desktop's unlock
    dialog would. The secret travels in a plain session, which lives as long
    as the connection that opened it: one connection for both calls."""
    from gi.repository import Gio, GLib

    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(env["DBUS_SESSION_BUS_ADDRESS"], flags, None, None)
    try:
        _, session = bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                   "org.freedesktop.Secret.Service", "OpenSession",
                                   GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))), None,
                                   Gio.DBusCallFlags.NONE, 10000, None).unpack()
        # The demo's keyring was made from the line it was given: a newline.
        secret = GLib.Variant("(oayays)", (session, b"", b"\n", "text/plain"))
        bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets",
                      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                      GLib.Variant.new_tuple(GLib.Variant("o", "/org/freedesktop/secrets/collection/login"), secret),
                      None, Gio.DBusCallFlags.NONE, 10000, None)
    finally:
        bus.close_sync(None)


def signal_keyring(desktop: Desktop, number: int) -> None:
    pid = desktop.processes.pids()["gnome-keyring"]
    os.kill(pid, number)


def signed_in_program(desktop: Desktop, photograph: bool = True) -> subprocess.Popen:
    """A fresh start signs in: signed out, authorizing with the approval page
    sent to the browser, signed in once approved."""
    desktop.control("POST", "/config", {"auto_approve_ms": None, "device_interval": 1})
    app = desktop.start()
    desktop.wait_surface("signed-out")
    assert desktop.visible_windows(app), "the window is not on screen"
    if photograph:
        desktop.screenshots(app, "signed-out")

    desktop.activate("log-in")
    desktop.wait_surface("authorizing")
    wait_for(lambda: desktop.files.opened_addresses(), 10, "the approval page in the browser")
    code = desktop.newest_user_code()
    base = desktop.double.info["base_url"]
    assert desktop.files.opened_addresses() == [f"{base}/device?user_code={code}"], desktop.files.opened_addresses()
    if photograph:
        desktop.screenshots(app, "authorizing")

    desktop.control("POST", "/device/approve", {})
    approved = time.monotonic()
    desktop.wait_surface("signed-in", 10)
    assert time.monotonic() - approved < 1 + 1.5, "not signed in within one polling interval"
    if photograph:
        desktop.screenshots(app, "signed-in")
    return app


def demo_build(build_root: str) -> tuple[str, int, str]:
    """The demo's build beside BUILD_ROOT (shared with the `demo` test),
    configured for a double on a free port and compiled when out of date:
    its directory, the port and the program."""
    build_dir = build_root.rstrip("/") + "-demo-test"
    port = choose_port(build_dir)
    base_url = f"https://127.0.0.1:{port}"
    build(build_dir, {"service_base_url": base_url,
                      "extra_ca_file": os.path.join(build_dir, "demo-tls", "ca.pem")}, 4)
    app_id = str(build_options(build_dir).get("app_id", APP_ID))
    assert app_id == APP_ID, app_id
    return build_dir, port, os.path.join(build_dir, "src", "app", "vorna")


HELP_PAGE = "https://vornaapp.com/help"


def sign_in_and_start_again(desktop: Desktop) -> None:
    """Fresh start, sign-in, help; a second start only presents the window."""
    app = signed_in_program(desktop)
    desktop.activate("help")
    wait_for(lambda: len(desktop.files.opened_addresses()) == 2, 10, "the help page in the browser")
    assert desktop.files.opened_addresses()[1] == HELP_PAGE, desktop.files.opened_addresses()
    second = desktop.start()
    assert second.wait(timeout=20) == 0, f"the second start ended with {second.returncode}"
    assert app.poll() is None, "the first program ended"
    assert desktop.visible_windows(app), "the window is not on screen"
    names = gdbus(desktop.env, "introspect", "--session", "-d", APP_ID, "-o", "/com/vornaapp/Vorna/window").stdout
    assert re.findall(r"node (\d+) ", names) == ["1"], names
    desktop.stop(app)


def starting_while_the_keyring_is_silent(desktop: Desktop) -> None:
    """The stored sign-in waits for the keyring, which does not answer yet."""
    signal_keyring(desktop, signal.SIGSTOP)
    try:
        app = desktop.start()
        wait_for(lambda: desktop.surface() == "starting", 20, "the starting surface")
        time.sleep(1.0)
        assert desktop.surface() == "starting", desktop.surface()
        desktop.screenshots(app, "starting")
    finally:
        signal_keyring(desktop, signal.SIGCONT)
    desktop.wait_surface("signed-in")
    desktop.stop(app)


def locked_then_unlocked(desktop: Desktop) -> None:
    """The keyring is locked and its password prompt cannot show (the bus
    starts prompts on a display that does not exist)."""
    set_activation_display(desktop.env, ":2147483")
    lock_keyring(desktop.env)
    app = desktop.start()
    desktop.wait_surface("locked")
    desktop.screenshots(app, "locked")
    unlock_keyring(desktop.env)
    desktop.activate("retry-unlock")
    desktop.wait_surface("signed-in")
    set_activation_display(desktop.env, desktop.display)
    desktop.stop(app)


def unavailable(desktop: Desktop) -> None:
    """A file stands where the data directory belongs: the core cannot open,
    the window says so, and its about dialog's links still open."""
    broken = desktop.home("broken")
    with open(os.path.join(broken.data, "vorna"), "w", encoding="utf-8") as f:
        f.write("not a directory\n")
    env = dict(desktop.env, XDG_DATA_HOME=broken.data, XDG_CONFIG_HOME=broken.config)
    app = desktop.start(env=env)
    desktop.wait_surface("unavailable")
    run = desktop.runs
    wait_for(lambda: "nothing can run without the core (" in desktop.log_of(run), 10, "the CRITICAL line")
    assert "CRITICAL" in desktop.log_of(run), desktop.log_of(run)
    desktop.screenshots(app, "unavailable")
    # Its links still open, through the window's own opener.
    desktop.activate("about")
    time.sleep(1.0)
    x = dict(desktop.env, DISPLAY=desktop.display)
    window = find_window(desktop.display, app.pid)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=x, capture_output=True, timeout=10)
    # The dialog opens with the focus on its first row, the help page.
    subprocess.run(["xdotool", "key", "Return"], env=x, capture_output=True, timeout=10)
    wait_for(lambda: broken.opened_addresses(), 10, "the help page in the browser")
    assert broken.opened_addresses() == [HELP_PAGE], broken.opened_addresses()
    desktop.stop(app)


def hidden_then_shown(desktop: Desktop) -> None:
    """"--hidden": running, wired, nothing on screen; the next start shows it."""
    app = desktop.start("--hidden")
    desktop.wait_surface("signed-in")
    time.sleep(3)
    assert app.poll() is None, f"the hidden program ended with {app.returncode}"
    assert not desktop.visible_windows(app), "a hidden start showed its window"
    second = desktop.start()
    assert second.wait(timeout=20) == 0, f"the second start ended with {second.returncode}"
    wait_for(lambda: desktop.visible_windows(app), 10, "the hidden window to show")
    assert app.poll() is None
    desktop.stop(app)


def run_desktop(root: str, program: str, build_dir: str, port: int | None, screenshots: str, steps) -> bool:
    """Runs the steps on one desktop; True when all passed. The root (logs
    and homes) goes when they did."""
    desktop = None
    ok = False
    try:
        desktop = Desktop(root, program, build_dir, port, screenshots)
        started = time.monotonic()
        for step in steps:
            step(desktop)
        print(f"{len(steps)} steps passed in {time.monotonic() - started:.1f} s")
        ok = True
    finally:
        if desktop is not None:
            desktop.processes.stop_all()
        if release_mounts(root) and ok:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"logs in {root}")
    return ok


def main() -> int:
    build_root = os.path.abspath(sys.argv[2])
    screenshots = os.path.join(build_root, "screenshots")
    os.makedirs(screenshots, exist_ok=True)
    root = tempfile.mkdtemp(prefix="vorna-program-")
    if sys.argv[3:4] == ["--core-failure"]:
        program = os.path.abspath(sys.argv[4])
        return 0 if run_desktop(root, program, build_root, None, screenshots, [unavailable]) else 1
    build_dir, port, program = demo_build(build_root)
    steps = [sign_in_and_start_again, starting_while_the_keyring_is_silent, locked_then_unlocked, unavailable,
             hidden_then_shown]
    return 0 if run_desktop(root, program, build_dir, port, screenshots, steps) else 1


if __name__ == "__main__":
    sys.exit(main())
