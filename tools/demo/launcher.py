"""tools/run-demo: the real program against the service double, on this
machine alone.

It builds the program in its own build directory with the double as its
service (the build settings service_base_url and extra_ca_file; nothing the
shipped program would read at run time), starts the double with the sample
inbox, sign-ins approved by themselves and an alert and a new notification
every minute, gives the program a throwaway home and a session bus with the
peers it needs, starts it and signs it in. When the program ends, everything
the demo started ends with it.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "ui"))

from processes import Processes  # noqa: E402
from session import DesktopFiles, SessionError, release_mounts, start_private_bus, user_bus_refusal  # noqa: E402
from xvfb import unique_colours  # noqa: E402

DOUBLE = os.path.join(SOURCE_ROOT, "tests", "service", "vorna_double.py")
PREFERRED_PORT = 47443


def say(text: str) -> None:
    try:
        print("demo: " + text, flush=True)
    except OSError:
        pass  # the terminal went away; the demo still cleans up after itself


class DemoError(RuntimeError):
    pass


# --------------------------------------------------------------------- build

def build_options(build_dir: str) -> dict[str, object]:
    try:
        with open(os.path.join(build_dir, "meson-info", "intro-buildoptions.json"), encoding="utf-8") as f:
            return {o["name"]: o["value"] for o in json.load(f)}
    except (OSError, ValueError, KeyError):
        return {}


def port_is_free(port: int) -> bool:
    with socket.socket() as probe:
        # As the double binds: a port whose last connections linger in
        # TIME_WAIT is free for it.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def choose_port(build_dir: str, avoid: int | None = None) -> int:
    """The port the build already names when it is free (no rebuild), else
    the usual one, else any free one."""
    configured = str(build_options(build_dir).get("service_base_url", ""))
    candidates = []
    if configured.startswith("https://127.0.0.1:"):
        candidates.append(int(configured.rsplit(":", 1)[1]))
    candidates.append(PREFERRED_PORT)
    for port in candidates:
        if port != avoid and port_is_free(port):
            return port
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def build(build_dir: str, settings: dict[str, str], jobs: int | None) -> None:
    """Configures the demo build (again only when a setting changed) and
    compiles it. The crash reporter is off: a demo reports nowhere."""
    wanted = dict(settings, crash_report_url="", tests="disabled", benchmarks="disabled")
    defines = [f"-D{name}={value}" for name, value in wanted.items()]
    if not os.path.isfile(os.path.join(build_dir, "build.ninja")):
        command = ["meson", "setup", build_dir, *defines]
    else:
        current = build_options(build_dir)
        changed = [f"-D{n}={v}" for n, v in wanted.items() if str(current.get(n)) != v]
        command = ["meson", "configure", build_dir, *changed] if changed else None
    if command and subprocess.run(command, cwd=SOURCE_ROOT, stdout=subprocess.DEVNULL).returncode != 0:
        raise DemoError(f"configuring {build_dir} failed")
    compile_command = ["meson", "compile", "-C", build_dir] + (["-j", str(jobs)] if jobs else [])
    if subprocess.run(compile_command, cwd=SOURCE_ROOT).returncode != 0:
        raise DemoError(f"building {build_dir} failed")


# -------------------------------------------------------------------- double

class Double:
    def __init__(self, processes: Processes, port: int, tls_dir: str, approve_after: float, live_every: float,
                 env: dict[str, str]) -> None:
        # A fresh CA every run at the same place: the build names the file.
        shutil.rmtree(tls_dir, ignore_errors=True)
        self.process = processes.start(
            "service-double",
            [sys.executable, DOUBLE, "--port", str(port), "--tls-dir", tls_dir, "--demo", "--approve-after",
             str(approve_after), "--live-every", str(live_every), "--exit-on-stdin-eof"],
            env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        if not line:
            raise DemoError(f"the service double did not start on port {port} (see its log)")
        self.info = json.loads(line)
        self.control_url = self.info["control_url"] + "/control"

    def control(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control_url + path, data=data, method=method,
                                         headers={"content-type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=30) as reply:
            return json.loads(reply.read() or b"null")

    def requests(self, since: int = 0) -> list[dict]:
        return self.control("GET", f"/requests?since={since}")


class SignInWatch:
    """What the program has done at the double so far, read from its records."""

    def __init__(self, double: Double) -> None:
        self.double = double
        self.seen: list[dict] = []

    def refresh(self) -> None:
        self.seen += self.double.requests(len(self.seen))

    def synced(self) -> bool:
        return any(r["endpoint"] == "/sync" and r["answer"] == 200 for r in self.seen)

    def last_sync_time(self) -> float:
        return max((r["time"] for r in self.seen if r["endpoint"] == "/sync"), default=0.0)


# ------------------------------------------------------------------- program

def start_xvfb(processes: Processes, size: str, env: dict[str, str]) -> str:
    """A private X server on a free display number; returns the display."""
    read_fd, write_fd = os.pipe()
    processes.start("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp"],
                    env, pass_fds=(write_fd,))
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        raise DemoError("Xvfb did not start")
    return ":" + number


def find_window(display: str, pid: int) -> str | None:
    done = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                          env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)
    ids = done.stdout.split()
    return ids[-1] if ids else None


def window_action_paths(env: dict[str, str], app_id: str) -> list[str]:
    """The object paths of the windows' action groups: GtkApplication exports
    each window's actions at APP_PATH/window/N."""
    base = "/" + app_id.replace(".", "/") + "/window"
    try:
        done = subprocess.run(["gdbus", "introspect", "--session", "-d", app_id, "-o", base], env=env,
                              capture_output=True, text=True, timeout=5)
    except subprocess.TimeoutExpired:
        return []
    # The children of that node ("node 1 {"), not the node itself.
    return [f"{base}/{line.split()[1]}" for line in done.stdout.splitlines()
            if line.strip().startswith("node ") and not line.split()[1].startswith("/")]


def action_enabled(env: dict[str, str], app_id: str, path: str, action: str) -> bool:
    try:
        done = subprocess.run(["gdbus", "call", "--session", "-d", app_id, "-o", path, "-m",
                               "org.gtk.Actions.Describe", action], env=env, capture_output=True, text=True,
                              timeout=5)
    except subprocess.TimeoutExpired:
        return False
    # "((true, signature '', @av []),)"
    return done.returncode == 0 and done.stdout.strip().startswith("((true")


def activate_log_in(env: dict[str, str], app_id: str) -> bool:
    """Activates the window's "log-in" action over the bus, as a press of
    its sign-in button would, once the window offers it (the session has
    settled on signed out). A disabled action ignores an activation, so this
    answers True only when it was enabled and the call went through."""
    for path in window_action_paths(env, app_id):
        if not action_enabled(env, app_id, path, "log-in"):
            continue
        try:
            called = subprocess.run(["gdbus", "call", "--session", "-d", app_id, "-o", path, "-m",
                                     "org.gtk.Actions.Activate", "log-in", "[]", "{}"], env=env,
                                    capture_output=True, text=True, timeout=5)
        except subprocess.TimeoutExpired:
            continue
        if called.returncode == 0:
            return True
    return False


def screenshot(display: str, window: str | None, path: str) -> int:
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    target = window if window else "root"
    subprocess.run(["import", "-display", display, "-window", target, path], check=True)
    return unique_colours(path)


# ---------------------------------------------------------------------- main

class StateFile:
    """A JSON file the demo keeps current for whoever watches it (the test)."""

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.state: dict[str, object] = {}

    def update(self, **values) -> None:
        self.state.update(values)
        if self.path:
            tmp = self.path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(self.state, f)
            os.replace(tmp, self.path)


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="tools/run-demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--headless", action="store_true", help="run on a private X server (Xvfb)")
    parser.add_argument("--screenshot", metavar="FILE", help="write a screenshot of the window once it is "
                        "signed in (or after --timeout); headless, the demo then ends")
    parser.add_argument("--width", type=int, default=800, help="window width for the screenshot (headless)")
    parser.add_argument("--height", type=int, default=640, help="window height for the screenshot (headless)")
    parser.add_argument("--timeout", type=float, default=45, help="seconds to wait for the sign-in")
    parser.add_argument("--keep-running", action="store_true", help="headless: go on after the screenshot")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_ROOT, "build-demo"))
    parser.add_argument("--jobs", type=int, help="parallel compile jobs")
    parser.add_argument("--live-every", type=float, default=60, help="seconds between live alerts")
    parser.add_argument("--approve-after", type=float, default=3, help="seconds until a sign-in is approved")
    parser.add_argument("--no-sign-in", action="store_true", help="leave the sign-in button to the user")
    parser.add_argument("--private-bus", action="store_true", help="never use the desktop's session bus")
    parser.add_argument("--state-file", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.screenshot and not args.headless and (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        parser.error("--screenshot takes the picture on the demo's own X server: add --headless")
    args.build_dir = os.path.abspath(args.build_dir)
    return args


def run(args: argparse.Namespace) -> int:
    has_display = bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    if not args.headless and not has_display:
        args.headless = True
        args.screenshot = args.screenshot or os.path.join(args.build_dir, "demo.png")
        say(f"no display here: running on a private X server; the screenshot goes to {args.screenshot}")

    state = StateFile(args.state_file)
    tls_dir = os.path.join(args.build_dir, "demo-tls")

    def build_against(port: int) -> str:
        base_url = f"https://127.0.0.1:{port}"
        say(f"building {args.build_dir} against {base_url}, trusting {tls_dir}/ca.pem")
        build(args.build_dir, {"service_base_url": base_url, "extra_ca_file": os.path.join(tls_dir, "ca.pem")},
              args.jobs)
        return base_url

    port = choose_port(args.build_dir)
    base_url = build_against(port)
    options = build_options(args.build_dir)
    app_id = str(options.get("app_id", "com.vornaapp.Vorna"))
    program = os.path.join(args.build_dir, "src", "app", "vorna")

    root = tempfile.mkdtemp(prefix="vorna-demo-")
    processes = Processes(root)

    def on_signal(_number, _frame):
        raise KeyboardInterrupt

    # A closed terminal ends the demo the same way.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, on_signal)
    status = 0
    try:
        base_env = {k: v for k, v in os.environ.items() if not k.startswith("MESON_")}
        base_env["no_proxy"] = base_env["NO_PROXY"] = "127.0.0.1,localhost"
        try:
            double = Double(processes, port, tls_dir, args.approve_after, args.live_every, base_env)
        except DemoError:
            # Another demo took the port since it was found free.
            port = choose_port(args.build_dir, avoid=port)
            base_url = build_against(port)
            double = Double(processes, port, tls_dir, args.approve_after, args.live_every, base_env)
        count = len(double.control("GET", "/state")["notifications"])
        say(f"service double on {base_url}: {count} notifications; sign-ins approved "
            f"{args.approve_after:g} s after they are asked; an alert and a new notification every "
            f"{args.live_every:g} s (logs in {root})")
        state.update(root=root, api_base=base_url, control_url=double.control_url,
                     ca_file=double.info["ca_file"], build_dir=args.build_dir, program=program)

        display_env: dict[str, str] = {}
        if args.headless:
            width, height = max(args.width, 960) + 64, max(args.height, 640) + 64
            display = start_xvfb(processes, f"{width}x{height}x24", base_env)
            display_env = {"DISPLAY": display, "GDK_BACKEND": "x11", "GSK_RENDERER": "cairo"}
            base_env.pop("WAYLAND_DISPLAY", None)
            state.update(display=display)
        env = dict(base_env, **display_env)

        files = DesktopFiles(root, app_id, os.path.join(args.build_dir, "data", app_id + ".desktop"),
                             os.path.join(SOURCE_ROOT, "resources", "icons", app_id + ".svg"), program)
        refusal = "headless" if args.headless else (
            "asked for" if args.private_bus else user_bus_refusal(env, app_id))
        if refusal is None:
            env = files.env(env, private_bus=False)
            say("using this desktop's session bus")
        else:
            env = files.env(env, private_bus=True)
            env, lines = start_private_bus(processes, files, env, recorded_notifications=args.headless)
            say(f"{lines[0]} ({refusal}) with " + "; ".join(lines[1:]))
            # No accessibility bus on a private one.
            env["GTK_A11Y"] = "none"

        state.update(session_bus=env.get("DBUS_SESSION_BUS_ADDRESS", ""))
        say(f"starting {program} with its data and settings in {files.home}")
        app = processes.start("vorna", [program], env, stdout=None, stderr=None)
        state.update(pids=processes.pids(), phase="started")

        if not args.headless:
            say("quit the program (Ctrl+Q) or press Ctrl+C here to end the demo")
        watch = SignInWatch(double)
        window = None
        started = time.monotonic()
        deadline = started + args.timeout
        log_in_sent = False
        last_try = 0.0
        shot_taken = False
        signed_in_said = False
        first_sync = 0.0
        while app.poll() is None:
            time.sleep(0.25)
            now = time.monotonic()
            watch.refresh()
            if args.headless and window is None:
                window = find_window(display_env["DISPLAY"], app.pid)
                if window is not None:
                    subprocess.run(["xdotool", "windowsize", window, str(args.width), str(args.height)],
                                   env=dict(os.environ, DISPLAY=display_env["DISPLAY"]), capture_output=True)
                    state.update(window=window)
            ready = window is not None or not args.headless
            # Asked of the program itself, not read from the double's records:
            # another client's sign-in there is not the program's.
            if not args.no_sign_in and ready and not log_in_sent and now - last_try > 1:
                last_try = now
                log_in_sent = activate_log_in(env, app_id)
            if watch.synced() and not signed_in_said:
                signed_in_said = True
                first_sync = now
                state.update(signed_in=True)
                say("signed in: the program fetched the inbox")
                for address in files.opened_addresses():
                    say(f"the program asked the browser to open {address}")
            # Settled: the inbox pull has gone quiet, or the live news keeps
            # it busy and it has had a while.
            settled = signed_in_said and (time.time() - watch.last_sync_time() > 1.5 or now - first_sync > 8)
            if args.screenshot and not shot_taken and ((ready and settled) or now > deadline):
                if not settled:
                    say(f"not signed in after {args.timeout:g} s; the screenshot shows the window as it is")
                time.sleep(1.0)  # the last frame
                colours = screenshot(display_env["DISPLAY"], window, args.screenshot)
                shot_taken = True
                state.update(screenshot=os.path.abspath(args.screenshot), screenshot_colours=colours,
                             screenshot_signed_in=settled)
                say(f"screenshot {args.screenshot} ({colours} colours)")
                if args.headless and not args.keep_running:
                    break
            if args.screenshot is None and now > deadline and not signed_in_said:
                if not args.no_sign_in:
                    say(f"not signed in after {args.timeout:g} s: the program did not take up its sign-in action")
                deadline = float("inf")
        if app.poll() is not None:
            say(f"the program ended with status {app.returncode}")
            state.update(program_status=app.returncode)
            # Ended by a signal to stop is an ending like quitting; anything
            # else is the program's failure.
            if app.returncode not in (0, -signal.SIGTERM, -signal.SIGINT, -signal.SIGHUP):
                status = 1
    except KeyboardInterrupt:
        say("stopping")
    except (DemoError, SessionError, OSError, subprocess.SubprocessError) as error:
        say(f"failed: {error} (logs in {root})")
        status = 1
    finally:
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        processes.stop_all()
        if release_mounts(root) and status == 0:
            shutil.rmtree(root, ignore_errors=True)
        else:
            say(f"its files and logs stay in {root}")
        state.update(phase="stopped")
        say("everything the demo started has stopped")
    return status


def main(argv: list[str] | None = None) -> int:
    try:
        return run(parse_args(sys.argv[1:] if argv is None else argv))
    except DemoError as error:
        say(f"failed: {error}")
        return 1
