#!/usr/bin/env python3
"""A user's day with the real program, driven only as a user and a screen
reader drive it: AT-SPI actions, selections and texts, and real key presses
through the X server. After each step the window is compared with what the
service double holds, and every control on screen is checked for a role and
a name a screen reader can say.

The day: the first start shows the introduction and the sign-in button; the
sign-in is approved at the double; 10,000 notifications arrive and show by
day; one is opened, one deleted, a selection deleted, all marked read; the
inbox is filtered by application and by priority, searched and cleared; an
alert becomes a desktop notification whose default action opens it; a
"sync" push adds rows live; preferences change one delivery setting (one
write), quiet hours and the row density; the about dialog copies its
diagnostics and opens the acknowledgements; quitting asks first; a restart
comes back at the same size with the inbox from the cache while the double
holds its answer; clear all asks first; sign out.

usage: test_user_day.py SOURCE_ROOT BUILD_ROOT
"""

from __future__ import annotations

import configparser
import os
import re
import shutil
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from user_day_desktop import APP_ID, Desktop, demo_program, wait_until  # noqa: E402

TOTAL = 10_000
TODAY = 4        # the newest ids, dated within the last seconds
YESTERDAY = 3    # then these, dated yesterday noon
APPLICATIONS = ("Backups", "Monitoring", "Deploys", "Builds")
PRIORITIES = ("very_low", "moderate", "normal", "high", "emergency")
PRIORITY_NAMES = {"very_low": "Very low", "moderate": "Moderate", "normal": "Normal", "high": "High",
                  "emergency": "Emergency"}
WIDTH, HEIGHT = 1200, 820
ALERT = ("alert", "dialog")  # a question the program asks
FACET_ROWS = ("Inbox", "Unread", *APPLICATIONS, *PRIORITY_NAMES.values())


def rfc3339(moment: datetime) -> str:
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def seeded_inbox() -> dict[int, dict]:
    """10,000 notifications: a few today, a few yesterday, the rest earlier,
    spread over four applications and the five priorities."""
    now = datetime.now(timezone.utc).replace(microsecond=0)
    midnight = now.replace(hour=0, minute=0, second=0)
    notes = {}
    for nid in range(1, TOTAL + 1):
        age = TOTAL - nid
        if age < TODAY:
            moment = max(now - timedelta(seconds=age + 1), midnight)
        elif age < TODAY + YESTERDAY:
            moment = midnight - timedelta(hours=12, minutes=age)
        else:
            moment = midnight - timedelta(days=3, minutes=age)
        notes[nid] = {"id": nid, "application": APPLICATIONS[nid % len(APPLICATIONS)],
                      "priority": PRIORITIES[nid % len(PRIORITIES)], "event": f"Event {nid}",
                      "description": f"Details of notification {nid}", "date": rfc3339(moment)}
    return notes


def toggle_in(dialog, name: str):
    """The switch of a switch row (the row and its switch share the name;
    the switch is the one that toggles)."""
    import atspi_driver as A
    return A.wait_for(lambda: next((n for n in A.find_all(dialog, "check box", name)
                                    if "toggle" in A.action_names(n)), None), 10, what=f"the switch {name!r}")


def plain(text: str) -> str:
    """A text without the direction marks and isolates the program wraps
    service texts in, and without surrounding space."""
    return re.sub("[\u200e\u200f\u2066-\u2069]", "", text).strip()


def digits(text: str) -> int | None:
    found = re.sub(r"[^0-9]", "", text)
    return int(found) if found else None


class Day:
    """The window as the test reads it, and the checks made after each step."""

    def __init__(self, desktop: Desktop, notes: dict[int, dict]) -> None:
        import atspi_driver

        self.A = atspi_driver
        self.desktop = desktop
        self.notes = notes
        self.double = desktop.double
        self.violations: dict[str, list[str]] = {}
        self.timings: list[tuple[str, float]] = []
        self.app = None
        self.nodes: dict = {}
        self.process = None
        self.window = None

    # ---------------------------------------------------------------- start
    def start_program(self) -> None:
        self.nodes = {}
        self.process = self.desktop.start()
        self.window = wait_until(lambda: self.desktop.window_of(self.process.pid), 30, "the program's window")
        self.app = self.A.application("vorna")
        self.A.find(self.app, "frame", "Vorna", timeout=20)

    def key(self, *keys: str) -> None:
        self.desktop.key(self.window, *keys)

    def move_focus(self, candidates: list, name: str) -> None:
        """Moves the keyboard focus to the candidate called `name`: Tab (or
        Shift+Tab) until a candidate has it, then the arrows along a list,
        and Tab to the next list where one ends."""
        A = self.A

        def focused():
            return next((A.accessible_name(n) for n in candidates if A.has(n, A.S.FOCUSED)), None)

        order = [A.accessible_name(n) for n in candidates]
        for _ in range(20):
            if focused():
                break
            self.key("shift+Tab")
            time.sleep(0.05)
        A.wait_for(focused, 3, what=f"the focus among {order}")
        forward = True
        for _ in range(40):
            at = focused()
            if at == name:
                return
            if at is None:  # between two lists
                self.key("Tab" if forward else "shift+Tab")
                time.sleep(0.05)
                continue
            forward = order.index(at) < order.index(name)
            self.key("Down" if forward else "Up")
            try:
                A.wait_for(lambda: focused() != at, 0.6, what="")
            except AssertionError:  # the end of one list: on to the next
                self.key("Tab" if forward else "shift+Tab")
                time.sleep(0.05)
        raise AssertionError(f"the focus is on {focused()}, not {name}")

    # ------------------------------------------------------------ reading
    def audit(self, step: str) -> None:
        if self.process is None or self.process.poll() is not None:
            return  # nothing on screen to audit
        found = self.A.unnamed_controls(self.app)
        if found:
            self.violations.setdefault(step, []).extend(found)

    def cached(self, key: str, find, check=lambda node: True):
        """A node found once and kept while it stays on screen: each walk of
        the whole window costs hundreds of round trips."""
        node = self.nodes.get(key)
        try:
            if node is not None and self.A.showing(node) and check(node):
                return node
        except self.A.gi.repository.GLib.Error:
            pass
        node = find()
        self.nodes[key] = node
        return node

    def inbox_list(self):
        return self.cached("inbox", self.find_inbox_list, lambda n: n.get_role_name() == "list")

    def find_inbox_list(self):
        # The inbox is the list whose items are the day headings and rows;
        # the filter lists hold folders, applications and priorities.
        def look():
            for node in self.A.find_all(self.app, "list"):
                names = [self.A.safe_name(c) for c in self.A.children(node)]
                if any(n in ("Today", "Yesterday", "Earlier") or n.startswith("Event ") for n in names):
                    return node
            return None
        return self.A.wait_for(look, 20, what="the inbox list")

    def shown_items(self) -> list[str]:
        """The names of the inbox list's items the toolkit has made, in order."""
        return [self.A.safe_name(c) for c in self.A.children(self.inbox_list())]

    def shown_ids(self) -> list[int]:
        """The ids of the rows the toolkit has made, by their titles."""
        ids = {note["event"]: nid for nid, note in self.notes.items()}
        return [ids[n] for n in self.shown_items() if n in ids]

    def facet_count(self, name: str) -> int | None:
        """The count beside a folder, application or priority of the filters."""
        def look():
            found = self.A.find_all(self.app, "list item", name)
            return found[0] if found else None
        item = self.cached("facet " + name, look, lambda n: self.A.safe_name(n) == name)
        if item is not None:
            texts = [t for t in self.A.texts_under(item) if digits(t) is not None and plain(t) != name]
            if texts:
                return digits(texts[-1])
            return 0
        return None

    def detail_texts(self) -> list[str]:
        detail = self.cached("detail", lambda: self.A.find(self.app, "grouping", "Notification"),
                             lambda n: self.A.safe_name(n) == "Notification")
        return [plain(t) for t in self.A.texts_under(detail)]

    def server_ids(self) -> set[int]:
        return set(self.double.state()["notifications"])

    def requests_since(self, mark: int) -> list[dict]:
        return self.double.requests(mark)

    def request_mark(self) -> int:
        return len(self.double.requests(0))

    def expect_shown_ids_match_server(self) -> None:
        """The realised rows are the server's newest notifications, newest
        first, with nothing deleted among them."""
        server = self.server_ids()
        def agree():
            shown = self.shown_ids()
            newest = sorted(server, reverse=True)[:len(shown)]
            return shown and shown == newest
        try:
            self.A.wait_for(agree, 20, what="the rows to be the server's newest")
        except AssertionError as failure:
            raise AssertionError(f"{failure}: shows {self.shown_items()[:8]}, the double's newest are "
                                 f"{sorted(server, reverse=True)[:8]}") from None

    def expect_total(self, total: int) -> None:
        self.A.wait_for(lambda: self.facet_count("Inbox") == total, 60,
                        what=f"the inbox count {total} (shows {self.facet_count('Inbox')})")

    def expect_unread(self, unread: int) -> None:
        self.A.wait_for(lambda: self.facet_count("Unread") == unread, 30,
                        what=f"the unread count {unread} (shows {self.facet_count('Unread')})")


class Steps:
    def __init__(self, day: Day) -> None:
        self.day = day

    def run(self, name: str, body) -> None:
        started = time.monotonic()
        try:
            body()
        except AssertionError as failure:
            raise AssertionError(f"step '{name}': {failure}") from None
        self.day.audit(name)
        self.day.timings.append((name, time.monotonic() - started))
        print(f"  {name}: {time.monotonic() - started:.1f} s", flush=True)


def main() -> int:
    source_root, build_root = (os.path.abspath(p) for p in sys.argv[1:3])
    program, build_dir, port = demo_program(build_root)
    root = tempfile.mkdtemp(prefix="vorna-day-")
    desktop = None
    ok = False
    began = time.monotonic()
    try:
        desktop = Desktop(root, program, build_dir, port)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = desktop.env["DBUS_SESSION_BUS_ADDRESS"]
        os.environ["DISPLAY"] = desktop.display
        double = desktop.double
        notes = seeded_inbox()
        double.control("POST", "/config", {"auto_approve_ms": None, "device_interval": 1, "page_size": 1000})
        double.control("POST", "/notifications", {"notifications": list(notes.values())})
        day = Day(desktop, notes)
        A = day.A
        steps = Steps(day)
        print(f"desktop ready in {time.monotonic() - began:.1f} s", flush=True)

        # -------------------------------------------------- first start
        def first_start():
            day.start_program()
            A.find(day.app, "heading", "Get notified everywhere")
            A.find(day.app, "button", "Sign In")
            assert not double.state()["grants"], "a sign-in was asked before the button was pressed"
            day.desktop.x("xdotool", "windowsize", "--sync", day.window, str(WIDTH), str(HEIGHT))
        steps.run("first start", first_start)

        # -------------------------------------------------- sign in
        def sign_in():
            A.do(A.find(day.app, "button", "Sign In"))
            A.find(day.app, "button", "Cancel")
            grants = wait_until(lambda: double.state()["grants"], 10, "the sign-in grant at the double")
            code = grants[-1]["user_code"]
            base = double.info["base_url"]
            wait_until(lambda: desktop.files.opened_addresses(), 10, "the approval page in the browser")
            assert desktop.files.opened_addresses() == [f"{base}/device?user_code={code}"], \
                desktop.files.opened_addresses()
            double.control("POST", "/device/approve", {"user_code": code})
            A.find(day.app, "toggle button", "Search", timeout=20)
            state = double.state()
            assert len(state["destinations"]) == 1, state["destinations"]
        steps.run("sign in", sign_in)

        # -------------------------------------------------- the inbox synced
        def synced():
            day.expect_total(TOTAL)
            day.expect_unread(TOTAL)
            for app_name in APPLICATIONS:
                want = sum(1 for n in notes.values() if n["application"] == app_name)
                assert day.facet_count(app_name) == want, (app_name, day.facet_count(app_name), want)
            for priority, label in PRIORITY_NAMES.items():
                want = sum(1 for n in notes.values() if n["priority"] == priority)
                assert day.facet_count(label) == want, (label, day.facet_count(label), want)
            # The first pages hold the oldest notifications: the list, at its
            # top, stays there while newer ones arrive above them.
            A.wait_for(lambda: day.shown_items()[:1] == ["Today"], 10,
                       what=f"the newest rows in view (shows {day.shown_items()[:3]})")
            # The keyboard focus is where the first page put it: Home takes it
            # to the top.
            day.key("Home")
            A.wait_for(lambda: day.shown_items()[:1] == ["Today"], 10,
                       what=f"the top of the list (shows {day.shown_items()[:3]})")
            items = day.shown_items()
            # By day: today's rows under "Today", then "Yesterday", then "Earlier".
            today = items.index("Today")
            yesterday = items.index("Yesterday")
            earlier = items.index("Earlier")
            assert today == 0 and yesterday == TODAY + 1 and earlier == TODAY + YESTERDAY + 2, items[:20]
            assert items[1:TODAY + 1] == [f"Event {TOTAL - i}" for i in range(TODAY)], items[:12]
            day.expect_shown_ids_match_server()
            assert len(double.state()["notifications"]) == TOTAL
        steps.run("10,000 synced by day", synced)

        # -------------------------------------------------- select, read
        def select_and_read():
            # The focus is on the heading at the top; Down selects the first row.
            day.key("Down")
            newest = max(day.server_ids())
            A.wait_for(lambda: f"Event {newest}" in day.detail_texts(), 10, what="the newest in the detail")
            assert notes[newest]["description"] in day.detail_texts(), day.detail_texts()
            assert notes[newest]["application"] in day.detail_texts(), day.detail_texts()
        steps.run("select and read", select_and_read)

        # -------------------------------------------------- delete one
        def delete_one():
            newest = max(day.server_ids())
            mark = day.request_mark()
            A.do(A.find(day.app, "button", "Delete"))
            wait_until(lambda: newest not in day.server_ids(), 10, "the delete at the double")
            deletes = [r for r in day.requests_since(mark) if r["method"] == "DELETE"]
            assert [r["endpoint"] for r in deletes] == [f"/notifications/{newest}"], deletes
            A.wait_for(lambda: f"Event {newest}" not in day.shown_items(), 10, what="the deleted row to go")
            day.expect_total(TOTAL - 1)
            day.expect_shown_ids_match_server()
        steps.run("delete one", delete_one)

        # -------------------------------------------------- delete a selection
        def delete_selection():
            first, second = sorted(day.server_ids(), reverse=True)[:2]
            # The list keeps the focus; Shift+Down from the first row selects two.
            items = day.shown_items()
            A.Atspi.Selection.select_child(day.inbox_list(), items.index(f"Event {first}"))
            A.wait_for(lambda: f"Event {first}" in day.detail_texts(), 10, what="the first selected")
            day.key("Up", "Down", "shift+Down")
            A.wait_for(lambda: any("2" in t and "elected" in t for t in day.detail_texts()), 10,
                       what=f"two selected (detail shows {day.detail_texts()})")
            mark = day.request_mark()
            day.key("Delete")
            wait_until(lambda: not ({first, second} & day.server_ids()), 10, "both deletes at the double")
            deleted = sorted(r["endpoint"] for r in day.requests_since(mark) if r["method"] == "DELETE")
            assert deleted == sorted([f"/notifications/{first}", f"/notifications/{second}"]), deleted
            day.expect_total(TOTAL - 3)
            day.expect_shown_ids_match_server()
        steps.run("delete a selection", delete_selection)

        # -------------------------------------------------- mark all read
        def mark_all_read():
            menu = A.find(day.app, "toggle button", "Main Menu")
            A.do(menu)
            A.do(A.find(day.app, "menu item", lambda n: n.lower().startswith("mark all")))
            top = max(day.server_ids())
            wait_until(lambda: double.state()["watermarks"].get("read_watermark") == top, 10,
                       "the read watermark at the double")
            day.expect_unread(0)
        steps.run("mark all read", mark_all_read)

        # -------------------------------------------------- filters and search
        def filters_and_search():
            def activate_facet(name):
                # From the search entry backwards into the filter lists, then
                # along the list to the row; Enter picks it.
                day.key("ctrl+f")
                A.wait_for(lambda: A.find_all(day.app, "entry", "Search"), 10, what="the search entry")
                facets = [n for n in A.find_all(day.app, "list item") if A.safe_name(n) in FACET_ROWS]
                day.move_focus(facets, name)
                day.key("Return")

            def expect_rows(keep, what):
                def agree():
                    shown = day.shown_ids()
                    wanted = sorted((i for i in day.server_ids() if keep(notes_now[i])), reverse=True)
                    return shown and shown == wanted[:len(shown)]
                A.wait_for(agree, 15, what=f"the rows of {what} (shows {day.shown_ids()[:6]})")

            notes_now = dict(notes)
            activate_facet("Backups")
            expect_rows(lambda n: n["application"] == "Backups", "Backups")
            activate_facet("High")
            expect_rows(lambda n: n["application"] == "Backups" and n["priority"] == "high", "Backups, high")
            activate_facet("Backups")
            activate_facet("High")
            expect_rows(lambda n: True, "every application and priority")

            day.key("ctrl+f")
            A.wait_for(lambda: A.find_all(day.app, "entry", "Search"), 10, what="the search entry")
            day.desktop.x("xdotool", "type", "--delay", "20", "Event 999")
            expect_rows(lambda n: "Event 999" in n["event"], "the search")
            day.key("ctrl+a", "BackSpace")
            expect_rows(lambda n: True, "the whole inbox after the search is cleared")
            day.key("Escape")
        steps.run("filters and search", filters_and_search)

        # -------------------------------------------------- a desktop alert
        def desktop_alert():
            destination = double.state()["destinations"][0]["id"]
            before = len(desktop.notify_calls())
            alert = {"event": "Disk full on db1", "application": "Monitoring", "priority": "high",
                     "description": "The volume /var has no space left.",
                     "date": rfc3339(datetime.now(timezone.utc))}
            added = double.control("POST", "/alert", {"destination_id": destination, "notification": alert})
            notes[added["id"]] = dict(alert, id=added["id"])
            calls = wait_until(lambda: len(desktop.notify_calls()) > before and desktop.notify_calls(), 15,
                               "the desktop notification")
            # The alert's title and body, as the double sent them.
            assert '"Monitoring" "The volume /var has no space left."' in calls[-1], calls[-1]
            # The server numbers its notifications from 1 in the order it got them.
            desktop.invoke_notification_action(len(calls))
            A.wait_for(lambda: "Disk full on db1" in day.detail_texts(), 10,
                       what=f"the alert opened in the window (detail shows {day.detail_texts()})")
            assert alert["description"] in day.detail_texts(), day.detail_texts()
            day.expect_shown_ids_match_server()
        steps.run("desktop alert opens its notification", desktop_alert)

        # ------------------------------- the application action over the bus
        def open_notification_action():
            # What a desktop does with a notification's default action when
            # the program is not the one that raised it: the application's
            # "open-notification" with the id as an int64, and nothing for
            # any other parameter type.
            target = sorted(day.server_ids())[-7]
            event = notes[target]["event"]
            application_path = "/" + APP_ID.replace(".", "/")

            def activate(parameter: str):
                return desktop.gdbus("call", "--session", "-d", APP_ID, "-o", application_path, "-m",
                                     "org.freedesktop.Application.ActivateAction", "open-notification",
                                     parameter, "{}")
            shown = day.detail_texts()
            activate(f"[<'{target}'>]")
            activate(f"[<int32 {target}>]")
            time.sleep(1)
            assert day.detail_texts() == shown, day.detail_texts()
            done = activate(f"[<int64 {target}>]")
            assert done.returncode == 0, done.stderr
            A.wait_for(lambda: event in day.detail_texts(), 10,
                       what=f"notification {target} opened (detail shows {day.detail_texts()})")
        steps.run("open-notification over the bus", open_notification_action)

        # -------------------------------------------------- a live "sync" push
        def live_sync():
            total = day.facet_count("Inbox")
            fresh = [{"event": f"Live {i}", "application": "Builds", "priority": "normal",
                      "description": f"Pushed row {i}", "date": rfc3339(datetime.now(timezone.utc))}
                     for i in (1, 2)]
            added = double.control("POST", "/notifications", {"notifications": fresh, "push": True})
            for nid, fields in zip(added["ids"], fresh):
                notes[nid] = dict(fields, id=nid)
            A.wait_for(lambda: {"Live 1", "Live 2"} <= set(day.shown_items()), 15,
                       what=f"the pushed rows (shows {day.shown_items()[:6]})")
            day.expect_total(total + 2)
        steps.run("live sync push", live_sync)

        # -------------------------------------------------- preferences
        def preferences():
            day.key("ctrl+comma")
            dialog = A.find(day.app, "dialog", "Preferences")
            dnd = toggle_in(dialog, "Do Not Disturb")
            mark = day.request_mark()
            A.do(dnd, "toggle")
            wait_until(lambda: double.state()["destinations"][0]["dnd"] is True, 10, "Do Not Disturb at the double")
            time.sleep(1.5)  # any second write would come within the debounce
            puts = [r for r in day.requests_since(mark) if r["method"] == "PUT"]
            assert [r["endpoint"] for r in puts] == ["/destinations/current"], puts

            quiet = toggle_in(dialog, "Quiet Hours")
            A.do(quiet, "toggle")
            wait_until(lambda: double.state()["destinations"][0]["quiet_hours"].get("enabled") is True, 10,
                       "quiet hours at the double")
            hours = double.state()["destinations"][0]["quiet_hours"]
            spins = [round(A.Atspi.Value.get_current_value(n)) for n in A.find_all(dialog, "spin button")]
            assert len(spins) >= 4, spins
            start = f"{spins[0]:02d}:{spins[1]:02d}"
            end = f"{spins[2]:02d}:{spins[3]:02d}"
            assert (hours.get("start"), hours.get("end")) == (start, end), (hours, spins)

            A.do(A.find(dialog, "radio button", "Compact"))
            keyfile = os.path.join(desktop.files.config, "glib-2.0", "settings", "keyfile")
            def density():
                parser = configparser.ConfigParser(interpolation=None)
                parser.read(keyfile)
                return parser.get("com/vornaapp/Vorna", "row-density", fallback=None)
            wait_until(lambda: density() == "'compact'", 10, "the compact density stored")
            day.audit("preferences")
            day.key("Escape")
            A.gone(day.app, "dialog", "Preferences")
        steps.run("preferences", preferences)

        # -------------------------------------------------- about
        def about():
            A.do(A.find(day.app, "toggle button", "Main Menu"))
            A.do(A.find(day.app, "menu item", "About Vorna"))
            dialog = A.find(day.app, "dialog", lambda n: "About" in n or n == "Vorna")
            shown = A.find(dialog, "button", "Copy Diagnostics")
            A.do(shown)
            copied = wait_until(lambda: desktop.clipboard().strip(), 10, "the diagnostics on the clipboard")
            # What was copied is what the dialog shows, whole.
            texts = [plain(t) for t in A.texts_under(dialog)]
            assert plain(copied) in texts, (copied[:300], texts)
            assert len(copied.splitlines()) >= 3, copied
            for token in double.state()["tokens"]:
                assert token not in copied, "the diagnostics carry a bearer"
            day.audit("about")
            row = A.find(dialog, "list item", lambda n: n.startswith("Acknowledgements"))
            rows = A.find_all(dialog, "list item")
            first_page = {A.accessible_name(n) for n in rows}
            day.move_focus(rows, A.accessible_name(row))
            day.key("Return")
            A.gone(dialog, "button", "Copy Diagnostics")
            # The components this build is made of, each a row of its own.
            components = A.wait_for(lambda: [A.accessible_name(n) for n in A.find_all(dialog, "list item")
                                             if A.accessible_name(n) not in first_page], 10,
                                    what="the acknowledgements' components")
            assert all(components), components
            day.audit("acknowledgements")
            # Escape goes back to the dialog's first page, then closes it;
            # where the page's slide has not settled yet, the first press
            # back on it goes to the slide, and a user presses again.
            day.key("Escape")
            A.find(dialog, "button", "Copy Diagnostics")
            for press in range(3):
                day.key("Escape")
                try:
                    A.gone(day.app, "dialog", lambda n: "About" in n or n == "Vorna", timeout=3)
                    break
                except Exception:
                    if press == 2:
                        raise
            print(f"  the about dialog closed after {press + 1} Escape(s) on its first page", flush=True)
        steps.run("about", about)

        # -------------------------------------------------- quit, restart
        def quit_with_confirmation():
            day.key("ctrl+q")
            dialog = A.find(day.app, ALERT, "Quit Vorna?")
            day.audit("quit confirmation")
            A.do(A.find(dialog, "button", "Quit"))
            assert day.process.wait(timeout=20) == 0, f"the program ended with {day.process.returncode}"
        steps.run("quit with its confirmation", quit_with_confirmation)

        def restart_from_cache():
            double.control("POST", "/faults", {"method": "*", "path": "/sync", "count": -1, "action": "hold"})
            try:
                day.start_program()
                assert desktop.size_of(day.window) == (WIDTH, HEIGHT), desktop.size_of(day.window)
                A.wait_for(lambda: day.shown_ids(), 20, what="rows from the cache")
                assert double.state()["held"] >= 1, "the rows came after the double answered"
                day.key("Home")
                day.expect_shown_ids_match_server()
                day.audit("restart")
            finally:
                double.control("DELETE", "/faults")
                double.control("POST", "/release")
        steps.run("restart from the cache", restart_from_cache)

        # -------------------------------------------------- clear all
        def clear_all():
            A.do(A.find(day.app, "toggle button", "Main Menu"))
            A.do(A.find(day.app, "menu item", lambda n: n.startswith("Clear All")))
            dialog = A.find(day.app, ALERT, lambda n: "Clear" in n)
            day.audit("clear all confirmation")
            A.do(A.find(dialog, "button", lambda n: n.replace("_", "") == "Clear All"))
            top = max(day.server_ids())
            wait_until(lambda: double.state()["watermarks"].get("delete_watermark") == top, 10,
                       "the delete watermark at the double")
            day.expect_total(0)
            A.wait_for(lambda: not day.A.find_all(day.app, "list item", lambda n: n.startswith("Event ")), 10,
                       what="the rows to go")
        steps.run("clear all", clear_all)

        # -------------------------------------------------- sign out
        def sign_out():
            tokens = set(double.state()["tokens"])
            day.key("ctrl+comma")
            dialog = A.find(day.app, "dialog", "Preferences")
            A.do(A.find(dialog, "button", "Sign Out"))
            confirm = A.find(day.app, ALERT, "Sign Out?")
            day.audit("sign-out confirmation")
            A.do(A.find(confirm, "button", "Sign Out"))
            A.find(day.app, "button", "Sign In", timeout=20)
            wait_until(lambda: set(double.state()["tokens"]) < tokens, 10, "the bearer revoked at the double")
        steps.run("sign out", sign_out)

        slowest = max(day.timings, key=lambda t: t[1])
        print(f"day done in {time.monotonic() - began:.1f} s (slowest step: {slowest[0]}, {slowest[1]:.1f} s)")
        if day.violations:
            lines = [f"{step}: {v}" for step, found in day.violations.items() for v in found]
            raise AssertionError("controls without a role or a name:\n  " + "\n  ".join(lines))
        ok = True
    finally:
        if desktop is not None:
            desktop.processes.stop_all()
            if not ok:
                for name in sorted(os.listdir(root)):
                    if name.endswith(".log") and name.startswith(("vorna", "service")):
                        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                            print(f"--- {name}\n{f.read()[-4000:]}", file=sys.stderr)
        if ok:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"files kept in {root}", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
