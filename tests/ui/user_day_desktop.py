"""The desktop a user's day with the real program runs on: the program built
with the service double as its service (the demo's build directory, shared
with the `demo` test), the double itself with an inbox of the test's
choosing, a private X server, and the demo's private session bus with the
real portal frontend, gnome-keyring, the portal's test backends and a
notification server that records what it is sent. Unlike the demo, the
program keeps its accessibility bridge, so the test reads the window over
AT-SPI.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import urllib.request

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tools", "demo"))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "ui"))

from launcher import DOUBLE, build, build_options, choose_port, start_xvfb  # noqa: E402
from processes import Processes  # noqa: E402
from session import DesktopFiles, start_private_bus  # noqa: E402
from waiting import wait_for as wait_until  # noqa: E402

APP_ID = "com.vornaapp.Vorna"
WINDOW_ACTIONS = "/com/vornaapp/Vorna/window/1"
SCREEN = "1400x900x24"


def demo_program(build_root: str, jobs: int = 3) -> tuple[str, str, int]:
    """The demo's build beside BUILD_ROOT, made current for a free port:
    (program, build directory, port)."""
    build_dir = build_root.rstrip("/") + "-demo-test"
    port = choose_port(build_dir)
    build(build_dir, {"service_base_url": f"https://127.0.0.1:{port}",
                      "extra_ca_file": os.path.join(build_dir, "demo-tls", "ca.pem")}, jobs)
    app_id = str(build_options(build_dir).get("app_id", APP_ID))
    if app_id != APP_ID:
        raise AssertionError(f"the demo build has the application id {app_id}")
    return os.path.join(build_dir, "src", "app", "vorna"), build_dir, port


class Double:
    """The service double on the port and with the CA file the build names,
    started empty: the test seeds the inbox it checks against."""

    def __init__(self, processes: Processes, port: int, tls_dir: str, env: dict[str, str]) -> None:
        shutil.rmtree(tls_dir, ignore_errors=True)
        self.process = processes.start(
            "service-double",
            [sys.executable, DOUBLE, "--port", str(port), "--tls-dir", tls_dir, "--exit-on-stdin-eof"],
            env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError(f"the service double did not start on port {port}")
        self.info = json.loads(line)
        self.control_url = self.info["control_url"] + "/control"
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def control(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control_url + path, data=data, method=method,
                                         headers={"content-type": "application/json"})
        with self.opener.open(request, timeout=60) as reply:
            return json.loads(reply.read() or b"null")

    def state(self) -> dict:
        return self.control("GET", "/state")

    def requests(self, since: int = 0) -> list[dict]:
        return self.control("GET", f"/requests?since={since}")


class Desktop:
    def __init__(self, root: str, program: str, build_dir: str, port: int) -> None:
        self.root = root
        self.program = program
        self.processes = Processes(root)
        base = {k: v for k, v in os.environ.items() if not k.startswith("MESON_")}
        base["no_proxy"] = base["NO_PROXY"] = "127.0.0.1,localhost"
        self.double = Double(self.processes, port, os.path.join(build_dir, "demo-tls"), base)
        self.display = start_xvfb(self.processes, SCREEN, base)
        base.update({"DISPLAY": self.display, "GDK_BACKEND": "x11", "GSK_RENDERER": "cairo", "LC_ALL": "C.UTF-8"})
        for name in ("WAYLAND_DISPLAY", "GTK_A11Y", "LANGUAGE"):
            base.pop(name, None)
        self.files = DesktopFiles(os.path.join(root, "desktop"), APP_ID,
                                  os.path.join(build_dir, "data", APP_ID + ".desktop"),
                                  os.path.join(SOURCE_ROOT, "resources", "icons", APP_ID + ".svg"), program)
        env = self.files.env(base, private_bus=True)
        self.env, _ = start_private_bus(self.processes, self.files, env, recorded_notifications=True)
        self.notifications_log = os.path.join(self.files.root, "notifications.log")
        self.runs = 0

    # ------------------------------------------------------------ the program
    def start(self, *args: str) -> subprocess.Popen:
        self.runs += 1
        return self.processes.start(f"vorna-{self.runs}", [self.program, *args], self.env)

    def log_of(self, run: int) -> str:
        try:
            with open(os.path.join(self.root, f"vorna-{run}.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def gdbus(self, *args: str, timeout: float = 10) -> subprocess.CompletedProcess:
        return subprocess.run(["gdbus", *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def bus_names(self) -> str:
        return self.gdbus("call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                          "-m", "org.freedesktop.DBus.ListNames").stdout

    def x(self, *argv: str) -> str:
        done = subprocess.run(list(argv), env=dict(self.env, DISPLAY=self.display), capture_output=True,
                              text=True, timeout=20)
        return done.stdout

    def window_of(self, pid: int) -> str | None:
        for window in self.x("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split():
            if self.x("xdotool", "getwindowname", window).strip() == "Vorna":
                return window
        return None

    def size_of(self, window: str) -> tuple[int, int]:
        values = {}
        for line in self.x("xwininfo", "-id", window).splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return int(values["Width"]), int(values["Height"])

    def key(self, window: str, *keys: str) -> None:
        """Real key presses, as X delivers them to the focused window."""
        self.x("xdotool", "windowfocus", "--sync", window)
        self.x("xdotool", "key", "--clearmodifiers", *keys)

    def stop(self, app: subprocess.Popen) -> None:
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
            app.wait(timeout=15)
        wait_until(lambda: APP_ID not in self.bus_names(), 10, "the program to leave the bus")

    # ------------------------------------------------- the notification server
    def notify_calls(self) -> list[str]:
        """The Notify calls the recording notification server got, as its
        log lines."""
        try:
            with open(self.notifications_log, encoding="utf-8", errors="replace") as f:
                return [line for line in f if " Notify " in line]
        except FileNotFoundError:
            return []

    def invoke_notification_action(self, notification_id: int, action: str = "default") -> None:
        """What a desktop sends when the user clicks a notification: the
        server's ActionInvoked signal, from the server's own connection."""
        done = self.gdbus("call", "--session", "-d", "org.freedesktop.Notifications", "-o",
                          "/org/freedesktop/Notifications", "-m", "org.freedesktop.DBus.Mock.EmitSignal",
                          "org.freedesktop.Notifications", "ActionInvoked", "us",
                          f"[<uint32 {notification_id}>, <'{action}'>]")
        if done.returncode != 0:
            raise AssertionError(f"ActionInvoked could not be sent: {done.stderr}")

    def clipboard(self) -> str:
        return self.x("xclip", "-selection", "clipboard", "-o")
