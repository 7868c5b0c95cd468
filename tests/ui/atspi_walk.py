"""The real program against the service double, with its accessibility tree
on the bus, for tests that drive it with real key events only.

`KeyboardSession` starts what the demo starts (the double with its sample
inbox, a private X server and session bus with the portals, the keyring and
a notification server) but leaves the program on the accessibility bus, and
sends keys through the X server (xdotool), as a keyboard would.

`FocusWatch` follows the focused accessible through the toolkit's own
"focused" state events and checks each node it lands on against the tree.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tools", "demo"))

from launcher import Double, build, build_options, choose_port, find_window, start_xvfb  # noqa: E402, F401
from processes import Processes  # noqa: E402
from session import DesktopFiles, release_mounts, start_private_bus  # noqa: E402

# Filled by KeyboardSession.start: the accessibility library reads the
# session bus and the display once, when it is first loaded.
Atspi = None
GLib = None


class WalkFailure(AssertionError):
    pass


def wait_for(predicate, timeout: float, what: str, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except GLibError():  # a node went away while it was read: ask again
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise WalkFailure(f"timed out after {timeout:g} s waiting for {what}")
        pump(interval)


def GLibError():  # noqa: N802 - the exception class once GLib is loaded
    return GLib.Error if GLib is not None else RuntimeError


def pump(seconds: float) -> None:
    """Runs the accessibility events that came in, for `seconds`."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.01))


class KeyboardSession:
    def __init__(self, build_root: str, width: int = 1280, height: int = 800, approve_after: float = 3.0) -> None:
        self.approve_after = approve_after
        self.demo_build = os.path.abspath(build_root).rstrip("/") + "-demo-test"
        self.width, self.height = width, height
        self.root = tempfile.mkdtemp(prefix="vorna-keys-")
        self.processes = Processes(self.root)
        self.program = os.path.join(self.demo_build, "src", "app", "vorna")
        self.app = None
        self.window = None
        self.env: dict[str, str] = {}
        self.display = ""
        self.double = None
        self.files = None
        self.failed = False

    # ------------------------------------------------------------ start, stop

    def start(self, jobs: int = 3) -> None:
        global Atspi, GLib
        port = choose_port(self.demo_build)
        tls_dir = os.path.join(self.demo_build, "demo-tls")
        # The demo's build: compiled by the first of its users, current after.
        build(self.demo_build, {"service_base_url": f"https://127.0.0.1:{port}",
                                "extra_ca_file": os.path.join(tls_dir, "ca.pem")}, jobs)
        app_id = str(build_options(self.demo_build).get("app_id", "com.vornaapp.Vorna"))
        self.app_id = app_id
        base_env = {k: v for k, v in os.environ.items() if not k.startswith("MESON_")}
        base_env["no_proxy"] = base_env["NO_PROXY"] = "127.0.0.1,localhost"
        base_env.pop("WAYLAND_DISPLAY", None)
        base_env.pop("GTK_A11Y", None)
        # No live pushes, so that the list holds still.
        self.double = Double(self.processes, port, tls_dir, self.approve_after, 0, base_env)
        self.display = start_xvfb(self.processes, f"{self.width + 64}x{self.height + 64}x24", base_env)
        env = dict(base_env, DISPLAY=self.display, GDK_BACKEND="x11", GSK_RENDERER="cairo", LC_ALL="C.UTF-8")
        self.files = DesktopFiles(self.root, app_id, os.path.join(self.demo_build, "data", app_id + ".desktop"),
                                  os.path.join(SOURCE_ROOT, "resources", "icons", app_id + ".svg"), self.program)
        env = self.files.env(env, private_bus=True)
        env, _lines = start_private_bus(self.processes, self.files, env, recorded_notifications=True)
        self.env = env
        # This process reads the program's tree from the same bus.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = env["DBUS_SESSION_BUS_ADDRESS"]
        os.environ["DISPLAY"] = self.display
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi as atspi
        from gi.repository import GLib as glib
        Atspi, GLib = atspi, glib
        Atspi.init()

        self.app = self.processes.start("vorna", [self.program], dict(env, G_DEBUG="fatal-criticals"))
        deadline = time.monotonic() + 30
        while self.window is None:
            if self.app.poll() is not None:
                raise WalkFailure(f"the program ended with status {self.app.returncode}")
            if time.monotonic() > deadline:
                raise WalkFailure("the program showed no window")
            self.window = find_window(self.display, self.app.pid)
            time.sleep(0.1)
        self.xdotool("windowsize", "--sync", self.window, str(self.width), str(self.height))
        self.xdotool("windowfocus", "--sync", self.window)

    def stop(self) -> None:
        self.processes.stop_all()
        if release_mounts(self.root) and not self.failed:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print(f"logs kept in {self.root}")

    def program_log(self) -> str:
        try:
            with open(os.path.join(self.root, "vorna.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # ------------------------------------------------------------------ input

    def xdotool(self, *args: str) -> str:
        done = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=10)
        if done.returncode != 0:
            raise WalkFailure(f"xdotool {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def key(self, keys: str) -> None:
        """One real key press (a chord such as ctrl+comma) on the X server."""
        if self.app.poll() is not None:
            raise WalkFailure(f"the program ended (status {self.app.returncode}) before the key {keys}")
        self.xdotool("key", "--clearmodifiers", keys)

    # ------------------------------------------------------------------ tree

    def application(self, timeout: float = 20.0):
        name = os.path.basename(self.program)

        def look():
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                child = desktop.get_child_at_index(i)
                if child is not None and child.get_name() == name and child.get_process_id() == self.app.pid:
                    return child
            return None

        return wait_for(look, timeout, "the program on the accessibility bus")


def has(node, state) -> bool:
    return node.get_state_set().contains(state)


def walk(node, showing_only: bool = True):
    """The node and its descendants; with showing_only, the subtrees that
    are not on screen are skipped."""
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if showing_only and not has(child, Atspi.StateType.SHOWING):
            continue
        yield from walk(child, showing_only)


def still_showing(node) -> bool:
    """Whether a node is still there and on screen."""
    try:
        return has(node, Atspi.StateType.SHOWING) and node.get_role() != Atspi.Role.INVALID
    except GLib.Error:
        return False


def ancestors(node) -> list:
    chain = []
    parent = node.get_parent()
    while parent is not None and parent.get_role() != Atspi.Role.APPLICATION:
        chain.append(parent)
        parent = parent.get_parent()
    return chain


def describe(node) -> str:
    if node is None:
        return "nothing"
    try:
        return f"[{node.get_role_name()}] {node.get_name()!r}"
    except GLibError():
        return "a node that went away"


def find_now(root, role: str | None = None, name=None):
    """The first showing node with that role and name, or None."""
    for node in walk(root):
        if role is not None and node.get_role_name() != role:
            continue
        if name is not None and not (name(node.get_name()) if callable(name) else node.get_name() == name):
            continue
        return node
    return None


def find(root, role: str | None = None, name=None, timeout: float = 5.0):
    return wait_for(lambda: find_now(root, role, name), timeout,
                    f"[{role}] {name if not callable(name) else 'a match'}")


class FocusWatch:
    """The focused node, from the toolkit's "focused" events, checked against
    the node's own states."""

    def __init__(self, session: KeyboardSession) -> None:
        self.session = session
        self.last = None
        self.events = 0
        self.listener = Atspi.EventListener.new(self._on_event)
        self.listener.register("object:state-changed:focused")

    def _on_event(self, event) -> None:
        if event.detail1 == 1 and event.source is not None:
            try:
                if event.source.get_process_id() != self.session.app.pid:
                    return
            except GLibError():
                return
            self.last = event.source
            self.events += 1

    def close(self) -> None:
        self.listener.deregister("object:state-changed:focused")

    def current(self, app, settle: float = 0.1):
        """The focused node once events have been quiet for `settle`; None
        when no node of the program holds the focus."""
        # A question to the program is answered after the key that came
        # before it was handled, and after the events that key sent. (The
        # window's extents: a question the library never answers from a
        # cache of its own.)
        try:
            window = app.get_child_at_index(0)
            if window is not None and window.get_component_iface() is not None:
                Atspi.Component.get_extents(window, Atspi.CoordType.WINDOW)
        except GLib.Error:
            pass  # the window went away: what is focused, if anything, says so below
        seen = -1
        while seen != self.events:
            seen = self.events
            pump(settle)
        node = self.last
        if node is not None:
            try:
                if has(node, Atspi.StateType.FOCUSED):
                    return node
            except GLibError():
                pass
        # The last event's node lost the focus without a new one telling:
        # look through what is on screen.
        for found in walk(app):
            if has(found, Atspi.StateType.FOCUSED) and found.get_role() not in (
                    Atspi.Role.FRAME, Atspi.Role.WINDOW, Atspi.Role.APPLICATION):
                self.last = found
                return found
        return None
