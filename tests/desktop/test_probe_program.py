"""`vorna --probe-notification`, the real program, under Xvfb on the private
session bus this test runs on, against python-dbusmock's freedesktop
notification server: what it prints, what the server received, the clicks it
reports, the withdrawal at 25 s and the exit at 30 s.

    dbus-run-session -- python3 test_probe_program.py PROGRAM
"""
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui"))
from xvfb import Xvfb  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

SERVER = "org.freedesktop.Notifications"
SERVER_PATH = "/org/freedesktop/Notifications"
MOCK = "org.freedesktop.DBus.Mock"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def call(bus, name, path, interface, method, args, reply_type=None):
    return bus.call_sync(name, path, interface, method, args,
                         GLib.VariantType(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def wait_for_server(bus, deadline):
    # dbusmock owns the name before its template's methods exist: wait for an answer.
    while time.monotonic() < deadline:
        try:
            call(bus, SERVER, SERVER_PATH, SERVER, "GetServerInformation", None, "(ssss)")
            return True
        except GLib.Error:
            time.sleep(0.05)
    return False


def activate_action(bus, action, parameter):
    call(bus, "com.vornaapp.Vorna", "/com/vornaapp/Vorna", "org.freedesktop.Application", "ActivateAction",
         GLib.Variant("(sava{sv})", (action, parameter, {})))


def method_calls(bus, method):
    reply = call(bus, SERVER, SERVER_PATH, MOCK, "GetMethodCalls", GLib.Variant("(s)", (method,)),
                 "(a(tav))")
    return [[arg for arg in args] for _, args in reply.unpack()[0]]


class Lines:
    """The program's standard output, line by line, as it arrives."""

    def __init__(self, stream):
        self.seen = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, wanted, timeout):
        deadline = time.monotonic() + timeout
        while wanted not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                return False
            if line is None:
                return wanted in self.seen
            self.seen.append(line)
        return True


def main():
    program = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    server = subprocess.Popen([sys.executable, "-m", "dbusmock", "--template", "notification_daemon"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for_server(bus, time.monotonic() + 20):
            print("the fake notification server did not come up")
            return 1
        with Xvfb() as display, tempfile.TemporaryDirectory() as home:
            env = dict(os.environ)
            for name in ("WAYLAND_DISPLAY", "GIO_USE_PORTALS", "GNOTIFICATION_BACKEND", "APPIMAGE"):
                env.pop(name, None)
            # GTK would start the portal on the bus for its own settings; the
            # probe's presence lines are about what the desktop provides.
            env.update(DISPLAY=display, GDK_BACKEND="x11", GDK_DEBUG="no-portals", ADW_DISABLE_PORTAL="1", GSK_RENDERER="cairo", NO_AT_BRIDGE="1",
                       XDG_CURRENT_DESKTOP="GNOME", HOME=home, XDG_CONFIG_HOME=home + "/config",
                       XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache")
            started = time.monotonic()
            # "--hidden" has no effect on a probe run.
            probe = subprocess.Popen([program, "--probe-notification", "--hidden"], env=env,
                                     stdout=subprocess.PIPE, text=True)
            try:
                return run_probe(bus, probe, started)
            finally:
                if probe.poll() is None:
                    probe.kill()
                    probe.wait()
    finally:
        server.terminate()
        server.wait()


def run_probe(bus, probe, started):
    lines = Lines(probe.stdout)
    hint = ("probe: watch the wire for a refusal \u2014 dbus-monitor --session "
            "\"interface='org.gtk.Notifications'\"")
    if not lines.wait_for(hint, 20):
        print("the probe did not announce its notification; it printed:", lines.seen)
        return 1
    check(lines.seen == [
        'probe: XDG_CURRENT_DESKTOP=Some("GNOME")',
        "probe: org.gtk.Notifications present=false",
        "probe: org.freedesktop.Notifications present=true",
        "probe: org.freedesktop.portal.Desktop present=false",
        "probe: sent (id=probe, priority=High, 2 buttons)",
        hint,
    ], f"the opening lines: {lines.seen}")

    # The notification as the server received it.
    deadline = time.monotonic() + 10
    notifies = method_calls(bus, "Notify")
    while not notifies and time.monotonic() < deadline:
        time.sleep(0.05)
        notifies = method_calls(bus, "Notify")
    check(len(notifies) == 1, f"one Notify call, got {notifies}")
    if notifies:
        app_name, replaces, _icon, summary, body, actions, hints, expire = notifies[0]
        check(app_name == "vorna", f"app name {app_name!r}")
        check(replaces == 0, f"replaces id {replaces}")
        check(summary == "Vorna notification probe", f"summary {summary!r}")
        check(body == "Click the body, then each button. Withdrawn shortly.", f"body {body!r}")
        check(list(actions) == ["default", "", "app.probe-button::first", "First",
                                "app.probe-button::second", "Second"], f"actions {actions!r}")
        check(hints.get("desktop-entry") == "com.vornaapp.Vorna", f"hints {hints!r}")
        check(int(hints.get("urgency", -1)) == 1, f"urgency of a high priority {hints!r}")
        check(expire == -1, f"expire timeout {expire}")

    # Clicks, as a desktop delivers them: through the application's own
    # actions. (A click reported by this server makes GIO forget the
    # notification, and the withdrawal below would then not reach the server.)
    activate_action(bus, "probe-activate", [])
    check(lines.wait_for("probe: DEFAULT ACTION fired", 10), f"the body click: {lines.seen}")
    activate_action(bus, "probe-button", [GLib.Variant("s", "second")])
    check(lines.wait_for("probe: BUTTON fired, target='second'", 10), f"the button click: {lines.seen}")

    # Withdrawn after 25 s, gone after 30 s with the normal exit status.
    check(lines.wait_for("probe: withdrawn", 40), f"the withdrawal: {lines.seen}")
    withdrawn_at = time.monotonic() - started
    check(withdrawn_at >= 24, f"withdrawn after {withdrawn_at:.1f} s")
    check(method_calls(bus, "CloseNotification") == [[1]],
          f"CloseNotification: {method_calls(bus, 'CloseNotification')}")
    try:
        status = probe.wait(timeout=15)
    except subprocess.TimeoutExpired:
        status = None
    ended_at = time.monotonic() - started
    check(status == 0, f"exit status {status}")
    check(29 <= ended_at <= 40, f"ended after {ended_at:.1f} s")
    lines.wait_for("(end)", 1)
    check(lines.seen[-1] == "probe: withdrawn", f"nothing after the withdrawal: {lines.seen}")

    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
