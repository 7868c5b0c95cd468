#!/usr/bin/env python3
"""A portal peer for the desktop tests, on the session bus of the test.

It owns org.freedesktop.portal.Desktop and serves the Secret, Background and
DynamicLauncher interfaces the way the real frontend does: a request object
path computed from the caller's unique name and its handle token, and a
`Response` signal sent from this connection. Knobs (set through
org.vorna.test.FakePortal.Configure, as JSON) choose how each method answers;
every call is recorded and handed back by Calls() as JSON.

It also serves the host registry (org.freedesktop.host.portal.Registry) the
way the real frontend does: a connection may register an application id once,
and only before its first portal call. Register calls are kept apart from the
portal calls and handed back by Registrations(); every entry of both logs
carries "seq", one counter across both, so a test can tell their order.

Prints "READY" once the name is owned and every interface is exported.
"""

import base64
import json
import os
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
REQUEST_PREFIX = PORTAL_PATH + "/request"
REQUEST_IFACE = "org.freedesktop.portal.Request"
SECRET_IFACE = "org.freedesktop.portal.Secret"
BACKGROUND_IFACE = "org.freedesktop.portal.Background"
LAUNCHER_IFACE = "org.freedesktop.portal.DynamicLauncher"
REGISTRY_IFACE = "org.freedesktop.host.portal.Registry"
CONTROL_IFACE = "org.vorna.test.FakePortal"

DEFAULTS = {
    # call: "ok" | "fail" | "hang"; response: "code" | "code-only" |
    # "malformed" | "none" | "twice"
    "secret": {"call": "ok", "response": "code", "code": 0, "length": 64, "seed": 1, "write": "all"},
    "background": {"call": "ok", "response": "code", "code": 0,
                   "results": {"background": True, "autostart": True}},
    "setstatus": {"call": "ok"},
    "prepare": {"call": "ok", "response": "code", "code": 0, "results": {"token": "launcher-token-1"}},
    "install": {"call": "ok"},
    "close": {"call": "ok"},
    # call: "ok" | "fail" (refused like a frontend without our desktop file) |
    # "missing" (an older frontend without the registry) | "hang"
    "registry": {"call": "ok"},
}


def plain(value):
    """D-Bus values as JSON-friendly values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte,)):
        return int(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        return {"bytes": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (int, float)):
        return value
    return repr(value)


def typed_results(results):
    out = dbus.Dictionary({}, signature="sv")
    for key, value in results.items():
        if isinstance(value, bool):
            out[key] = dbus.Boolean(value, variant_level=1)
        elif isinstance(value, int):
            out[key] = dbus.UInt32(value, variant_level=1)
        else:
            out[key] = dbus.String(value, variant_level=1)
    return out


def secret_bytes(length, seed):
    return bytes((seed + 7 * i) % 256 for i in range(length))


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.knobs = json.loads(json.dumps(DEFAULTS))
        self.calls = []
        self.kept_fds = []
        self.registrations = []
        self.seq = 0
        # What the frontend remembers per connection, for the connection's
        # life: not cleared by Reset.
        self.registered = {}
        self.callers = set()

    def next_seq(self):
        self.seq += 1
        return self.seq

    # --- helpers -------------------------------------------------------
    def request_path(self, sender, options):
        token = str(options.get("handle_token", ""))
        part = sender.lstrip(":").replace(".", "_")
        return "%s/%s/%s" % (REQUEST_PREFIX, part, token)

    def record(self, interface, method, sender, args):
        self.callers.add(sender)
        self.calls.append({"interface": interface, "method": method, "sender": sender, "args": plain(args),
                           "seq": self.next_seq()})

    def send_response(self, path, knob):
        kind = knob.get("response", "code")
        if kind == "none":
            return
        msg = dbus.lowlevel.SignalMessage(path, REQUEST_IFACE, "Response")
        if kind == "malformed":
            msg.append("not a code", signature="s")
        elif kind == "code-only":
            msg.append(dbus.UInt32(knob.get("code", 0)), signature="u")
        else:
            msg.append(dbus.UInt32(knob.get("code", 0)), typed_results(knob.get("results", {})), signature="ua{sv}")
        self.bus.send_message(msg)
        if kind == "twice":
            second = dbus.lowlevel.SignalMessage(path, REQUEST_IFACE, "Response")
            second.append(dbus.UInt32(1), typed_results({}), signature="ua{sv}")
            self.bus.send_message(second)

    def answer(self, knob, path, reply, error, before_reply=None):
        call = knob.get("call", "ok")
        if call == "hang":
            return
        if call == "fail":
            error(dbus.exceptions.DBusException("the fake portal refuses this call",
                                                name="org.freedesktop.portal.Error.Failed"))
            return
        if before_reply:
            before_reply()
        # Like the real portal, the answer may come before the method's reply.
        self.send_response(path, knob)
        reply(dbus.ObjectPath(path))

    # --- Secret --------------------------------------------------------
    @dbus.service.method(SECRET_IFACE, in_signature="ha{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def RetrieveSecret(self, fd, options, sender=None, reply=None, error=None):
        knob = self.knobs["secret"]
        self.record(SECRET_IFACE, "RetrieveSecret", sender, [options])
        raw = fd.take()
        path = self.request_path(sender, options)

        def write():
            if knob.get("code", 0) != 0 or knob.get("write") == "never" or knob.get("response") in ("none", "malformed"):
                self.kept_fds.append(raw)  # never written, never closed
                return
            data = secret_bytes(knob.get("length", 64), knob.get("seed", 1))
            os.write(raw, data)
            os.close(raw)

        if knob.get("call", "ok") != "ok":
            os.close(raw)
        self.answer(knob, path, reply, error, before_reply=write)

    # --- Background ----------------------------------------------------
    @dbus.service.method(BACKGROUND_IFACE, in_signature="sa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def RequestBackground(self, parent, options, sender=None, reply=None, error=None):
        self.record(BACKGROUND_IFACE, "RequestBackground", sender, [parent, options])
        self.answer(self.knobs["background"], self.request_path(sender, options), reply, error)

    @dbus.service.method(BACKGROUND_IFACE, in_signature="a{sv}", out_signature="", sender_keyword="sender")
    def SetStatus(self, options, sender=None):
        self.record(BACKGROUND_IFACE, "SetStatus", sender, [options])
        if self.knobs["setstatus"].get("call") == "fail":
            raise dbus.exceptions.DBusException("Only sandboxed applications can set background status",
                                                name="org.freedesktop.portal.Error.NotAllowed")

    # --- DynamicLauncher -------------------------------------------------
    @dbus.service.method(LAUNCHER_IFACE, in_signature="ssva{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def PrepareInstall(self, parent, name, icon, options, sender=None, reply=None, error=None):
        self.record(LAUNCHER_IFACE, "PrepareInstall", sender, [parent, name, icon, options])
        self.answer(self.knobs["prepare"], self.request_path(sender, options), reply, error)

    @dbus.service.method(LAUNCHER_IFACE, in_signature="sssa{sv}", out_signature="", sender_keyword="sender")
    def Install(self, token, desktop_file_id, entry, options, sender=None):
        self.record(LAUNCHER_IFACE, "Install", sender, [token, desktop_file_id, entry, options])
        if self.knobs["install"].get("call") == "fail":
            raise dbus.exceptions.DBusException("the fake launcher refuses to install",
                                                name="org.freedesktop.portal.Error.Failed")

    # --- host registry -------------------------------------------------
    @dbus.service.method(REGISTRY_IFACE, in_signature="sa{sv}", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Register(self, app_id, options, sender=None, reply=None, error=None):
        entry = {"sender": sender, "app_id": str(app_id), "options": plain(options), "seq": self.next_seq()}
        self.registrations.append(entry)
        call = self.knobs["registry"].get("call", "ok")
        if call == "hang":
            entry["answer"] = "none"
            return
        if call == "missing":
            entry["answer"] = "missing"
            error(dbus.exceptions.DBusException(
                "No such interface \u201c%s\u201d on object at path %s" % (REGISTRY_IFACE, PORTAL_PATH),
                name="org.freedesktop.DBus.Error.UnknownMethod"))
            return
        if call == "fail":
            reason = "App info not found for '%s'" % app_id
        elif sender in self.registered or sender in self.callers:
            reason = "Connection already associated with an application ID"
        else:
            reason = None
        if reason is not None:
            entry["answer"] = "refused"
            error(dbus.exceptions.DBusException("Could not register app ID: " + reason,
                                                name="org.freedesktop.portal.Error.Failed"))
            return
        self.registered[sender] = str(app_id)
        entry["answer"] = "registered"
        reply()

    # --- control -------------------------------------------------------
    @dbus.service.method(CONTROL_IFACE, in_signature="s", out_signature="")
    def Configure(self, text):
        for key, value in json.loads(text).items():
            self.knobs[key].update(value)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="s")
    def Registrations(self):
        return json.dumps(self.registrations)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="")
    def Reset(self):
        self.knobs = json.loads(json.dumps(DEFAULTS))
        self.calls = []
        self.registrations = []
        for raw in self.kept_fds:
            os.close(raw)
        self.kept_fds = []


class Requests(dbus.service.FallbackObject):
    """Every request object below the request prefix: answers Close."""

    def __init__(self, bus, portal):
        super().__init__(bus, REQUEST_PREFIX)
        self.portal = portal

    @dbus.service.method(REQUEST_IFACE, in_signature="", out_signature="", rel_path_keyword="rel",
                         sender_keyword="sender")
    def Close(self, rel=None, sender=None):
        self.portal.record(REQUEST_IFACE, "Close", sender, [REQUEST_PREFIX + rel])
        if self.portal.knobs["close"].get("call") == "fail":
            raise dbus.exceptions.DBusException("the fake request will not close",
                                                name="org.freedesktop.portal.Error.Failed")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    portal.requests = Requests(bus, portal)
    name = dbus.service.BusName(PORTAL_NAME, bus, do_not_queue=True)
    print("READY", flush=True)
    loop = GLib.MainLoop()
    # The test closes our standard input when it ends, however it ends.
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_ERR | GLib.IO_IN, lambda *a: loop.quit() or False)
    try:
        loop.run()
    finally:
        del name


if __name__ == "__main__":
    main()
