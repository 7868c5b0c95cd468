"""The desktop the program finds when the demo starts it: its files in a
throwaway home, and either the user's session bus (when it can serve) or a
private one with the peers the program talks to.

The private bus carries:
- gnome-keyring, unlocked with an empty password, behind the real
  xdg-desktop-portal frontend for the Secret portal (the sealed bearer);
- the portal's own test backends (python-dbusmock templates from
  xdg-desktop-portal-tests) for Access, Background, DynamicLauncher and
  Settings, which answer at once where a desktop would show a dialog;
- a notification server: notification-daemon on a display, or dbusmock's
  notification_daemon template (which only records) when headless.
A "browser" that only writes the addresses it is asked to open into a file
takes the place of the user's browser.
"""

from __future__ import annotations

import ast
import os
import shutil
import subprocess
import time

from processes import Processes

PORTAL = "/usr/libexec/xdg-desktop-portal"
PORTAL_TEMPLATES = "/usr/libexec/installed-tests/xdg-desktop-portal"
KEYRING_PORTAL_FILE = "/usr/share/xdg-desktop-portal/portals/gnome-keyring.portal"
NOTIFICATION_DAEMON = "/usr/lib/notification-daemon/notification-daemon"

# Variables of the caller's desktop session that must not reach a private one.
SESSION_VARIABLES = (
    "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "XDG_SESSION_TYPE",
    "DESKTOP_SESSION", "GIO_USE_PORTALS", "GTK_USE_PORTAL", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK",
    "AT_SPI_BUS_ADDRESS", "XDG_DESKTOP_PORTAL_DIR", "XDG_DESKTOP_PORTAL_TEST_APP_ID",
)


class SessionError(RuntimeError):
    pass


def _gdbus(env: dict[str, str], *args: str, timeout: float = 5.0) -> subprocess.CompletedProcess:
    return subprocess.run(["gdbus", *args], env=env, capture_output=True, text=True, timeout=timeout)


def _bus_names(env: dict[str, str], method: str) -> list[str] | None:
    try:
        done = _gdbus(env, "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                      "-m", "org.freedesktop.DBus." + method, timeout=3.0)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0:
        return None
    try:
        return list(ast.literal_eval(done.stdout.strip())[0])
    except (ValueError, SyntaxError, IndexError):
        return None


def user_bus_refusal(env: dict[str, str], app_id: str) -> str | None:
    """Why the caller's session bus cannot serve the demo, or None when it can:
    it must answer, offer the desktop portal, and not already carry the
    program (a second start would only show the running instance)."""
    if not env.get("DBUS_SESSION_BUS_ADDRESS"):
        return "there is no session bus"
    names = _bus_names(env, "ListNames")
    if names is None:
        return "the session bus does not answer"
    activatable = _bus_names(env, "ListActivatableNames") or []
    if "org.freedesktop.portal.Desktop" not in names + activatable:
        return "the session bus has no desktop portal"
    if app_id in names:
        return f"{app_id} already runs on this session bus"
    return None


def _wait(predicate, timeout: float, what: str, process: subprocess.Popen | None = None) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if process is not None and process.poll() is not None:
            raise SessionError(f"{what}: the process ended with status {process.returncode}")
        if time.monotonic() > deadline:
            raise SessionError(f"{what}: no answer within {timeout:.0f} s")
        time.sleep(0.1)


def _answers(env: dict[str, str], name: str, path: str, method: str, *args: str) -> bool:
    try:
        return _gdbus(env, "call", "--session", "-d", name, "-o", path, "-m", method, *args).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def _write(path: str, text: str, mode: int = 0o644) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def desktop_entry_for(desktop_file: str, program: str) -> str:
    """The installed desktop file, starting `program`. The shipped entry
    starts "vorna" from PATH, where an install puts it; the demo's program
    is not on PATH, and GLib lists no entry whose program it cannot find,
    so the program would find no entry of its own and turn alerting off."""
    # Quoted as the Exec key wants it, then escaped as a key file value.
    quoted = '"' + "".join("\\" + c if c in '"`$\\' else c for c in program) + '"'
    quoted = quoted.replace("\\", "\\\\")
    lines = []
    with open(desktop_file, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("Exec="):
                arguments = line[len("Exec="):].split(" ", 1)
                line = "Exec=" + " ".join([quoted] + arguments[1:])
            elif line.startswith("TryExec="):
                line = "TryExec=" + program
            lines.append(line)
    return "\n".join(lines) + "\n"


class DesktopFiles:
    """The throwaway home: XDG directories, the program's desktop file and
    icon as an install would place them, and the recording "browser"."""

    def __init__(self, root: str, app_id: str, desktop_file: str, icon_file: str, program: str) -> None:
        self.root = root
        self.home = os.path.join(root, "home")
        self.runtime = os.path.join(root, "runtime")
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.opened_log = os.path.join(root, "opened-addresses.log")
        for directory in (self.config, self.data, os.path.join(self.home, ".cache"),
                          os.path.join(self.home, ".local", "state")):
            os.makedirs(directory, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        applications = os.path.join(self.data, "applications")
        os.makedirs(applications, exist_ok=True)
        if os.path.isfile(desktop_file):
            _write(os.path.join(applications, app_id + ".desktop"), desktop_entry_for(desktop_file, program))
        if os.path.isfile(icon_file):
            icons = os.path.join(self.data, "icons", "hicolor", "scalable", "apps")
            os.makedirs(icons, exist_ok=True)
            shutil.copy(icon_file, os.path.join(icons, app_id + ".svg"))
        browser = os.path.join(root, "bin", "demo-browser")
        _write(browser, f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened_log}'\n", 0o755)
        _write(os.path.join(applications, "vorna-demo-browser.desktop"),
               "[Desktop Entry]\nType=Application\nName=Demo browser\nNoDisplay=true\n"
               f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        _write(os.path.join(self.config, "mimeapps.list"),
               "[Default Applications]\nx-scheme-handler/https=vorna-demo-browser.desktop\n"
               "x-scheme-handler/http=vorna-demo-browser.desktop\n")
        # No animations: the window settles sooner for a screenshot.
        _write(os.path.join(self.config, "gtk-4.0", "settings.ini"), "[Settings]\ngtk-enable-animations=0\n")

    def env(self, base: dict[str, str], *, private_bus: bool) -> dict[str, str]:
        """The variables for the program (and, on a private bus, its peers):
        its data, settings and caches all in the throwaway home, settings in a
        key file there rather than the user's dconf database."""
        env = dict(base)
        env.update({
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": self.data,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "GSETTINGS_BACKEND": "keyfile",
        })
        for name in ("GSETTINGS_SCHEMA_DIR", "APPIMAGE", "FLATPAK_ID"):
            env.pop(name, None)
        if private_bus:
            for name in SESSION_VARIABLES:
                env.pop(name, None)
            wayland = env.get("WAYLAND_DISPLAY")
            if wayland and not os.path.isabs(wayland) and env.get("XDG_RUNTIME_DIR"):
                # The runtime directory changes below; the display stays where it is.
                env["WAYLAND_DISPLAY"] = os.path.join(env["XDG_RUNTIME_DIR"], wayland)
            env.update({"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime, "NO_AT_BRIDGE": "1"})
        return env

    def opened_addresses(self) -> list[str]:
        try:
            with open(self.opened_log, encoding="utf-8") as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []


def start_private_bus(processes: Processes, files: DesktopFiles, env: dict[str, str], *,
                      recorded_notifications: bool) -> tuple[dict[str, str], list[str]]:
    """Starts the private bus and its peers. Returns the environment with the
    bus address and a line per peer for the user."""
    for needed in (PORTAL, KEYRING_PORTAL_FILE, PORTAL_TEMPLATES + "/tests/templates"):
        if not os.path.exists(needed):
            raise SessionError(f"{needed} is missing (run the demo through tools/devenv)")
    if not recorded_notifications and not os.path.exists(NOTIFICATION_DAEMON):
        raise SessionError(f"{NOTIFICATION_DAEMON} is missing (run the demo through tools/devenv)")

    bus = processes.start("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                          "--address=unix:path=" + os.path.join(files.runtime, "bus")],
                          env, stdout=subprocess.PIPE)
    address = bus.stdout.readline().decode().strip()
    if not address:
        raise SessionError("the private session bus did not start")
    env = dict(env, DBUS_SESSION_BUS_ADDRESS=address)
    lines = ["a private session bus"]

    keyring = processes.start("gnome-keyring", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                                "--components=secrets"], env, stdin=subprocess.PIPE)
    # An empty password and a newline create and unlock the "login" keyring.
    keyring.stdin.write(b"\n")
    keyring.stdin.close()
    _wait(lambda: "org.freedesktop.secrets" in (_bus_names(env, "ListNames") or []), 15,
          "gnome-keyring", keyring)

    templates = os.path.join(PORTAL_TEMPLATES, "tests", "templates")
    mock_env = dict(env, PYTHONPATH=PORTAL_TEMPLATES)
    mock = processes.start("portal-backends", ["python3", "-m", "dbusmock", "--template",
                                               os.path.join(templates, "settings.py"), "-p",
                                               '{"settings": {"org.gnome.desktop.interface": '
                                               '{"clock-format": "24h"}}}'], mock_env)
    # The name is taken before the template is loaded: wait for an answer.
    _wait(lambda: _answers(env, "org.freedesktop.impl.portal.Test", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.DBus.Mock.GetCalls"), 15, "the portal test backends", mock)
    for template in ("access", "background", "dynamiclauncher"):
        if not _answers(env, "org.freedesktop.impl.portal.Test", "/org/freedesktop/portal/desktop",
                        "org.freedesktop.DBus.Mock.AddTemplate", os.path.join(templates, template + ".py"),
                        "{'delay': <10>}"):
            raise SessionError(f"the portal test backend {template} did not load")

    portals = os.path.join(files.root, "portals")
    os.makedirs(portals, exist_ok=True)
    shutil.copy(KEYRING_PORTAL_FILE, portals)
    _write(os.path.join(portals, "test.portal"),
           "[portal]\nDBusName=org.freedesktop.impl.portal.Test\nInterfaces=org.freedesktop.impl.portal.Access;"
           "org.freedesktop.impl.portal.Background;org.freedesktop.impl.portal.DynamicLauncher;"
           "org.freedesktop.impl.portal.Settings;\n")
    _write(os.path.join(portals, "test-portals.conf"),
           "[preferred]\ndefault=test\norg.freedesktop.impl.portal.Secret=gnome-keyring\n")
    # The frontend reads only that directory. bwrap cannot run in the build
    # root, so the icon and sound validators run unconfined.
    portal_env = dict(env, XDG_CURRENT_DESKTOP="test", XDG_DESKTOP_PORTAL_DIR=portals,
                      XDP_VALIDATE_ICON_INSECURE="1", XDP_VALIDATE_SOUND_INSECURE="1")
    frontend = processes.start("xdg-desktop-portal", [PORTAL], portal_env)
    _wait(lambda: "org.freedesktop.portal.Desktop" in (_bus_names(env, "ListNames") or []), 20,
          "xdg-desktop-portal", frontend)
    lines.append("xdg-desktop-portal with gnome-keyring for Secret (unlocked, empty password) and its "
                 "test backends for Access, Background, DynamicLauncher and Settings")

    if recorded_notifications:
        log = os.path.join(files.root, "notifications.log")
        server = processes.start("notifications", ["python3", "-m", "dbusmock", "--template",
                                                   "notification_daemon", "-l", log], env)
        _wait(lambda: _answers(env, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications.GetServerInformation"), 15,
              "the notification server", server)
        lines.append(f"a notification server that records what it is sent ({log})")
    else:
        server = processes.start("notifications", [NOTIFICATION_DAEMON, "-r"], env)
        _wait(lambda: _answers(env, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications.GetServerInformation"), 15,
              "notification-daemon", server)
        lines.append("notification-daemon for desktop notifications")
    lines.append(f"a browser stand-in that writes the addresses it is given to {files.opened_log}")
    return env, lines


def release_mounts(root: str) -> bool:
    """Unmounts what the document portal may have mounted under `root`;
    True when nothing is mounted there any more."""
    def mounted() -> list[str]:
        with open("/proc/self/mounts", encoding="utf-8") as f:
            points = [line.split()[1].encode().decode("unicode_escape") for line in f]
        return [p for p in points if p == root or p.startswith(root.rstrip("/") + "/")]

    for point in mounted():
        for command in (["fusermount3", "-u", "-z", point], ["umount", "-l", point]):
            if shutil.which(command[0]) and subprocess.run(command, capture_output=True).returncode == 0:
                break
    return not mounted()
