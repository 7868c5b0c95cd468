#!/usr/bin/env python3
"""The real program walked with the keyboard alone: signed in against the
service double with the sample inbox, on a private X server and session bus,
driven only by real key presses (no pointer, no accessibility actions).

After every key the focused accessible is read and checked: something of
the program holds the focus, it is on screen, it has a role and a name, and
it is where that key should have put it. Tab and Shift+Tab go round the
signed-out page and the inbox (header, filters, list, detail) and come back;
the arrows move in the list and the filters; Enter opens a notification;
Escape cancels a sign-in, closes each dialog and menu and leaves search;
every key the shortcuts dialog lists reaches its surface and comes back,
and the focus after a dialog closes is where it was before it opened. A
narrow window, one page at a time, is walked too; the walk ends by quitting
through the confirmation.

usage: test_keyboard_walk.py BUILD_ROOT
"""

from __future__ import annotations

import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_walk as aw  # noqa: E402
from atspi_walk import WalkFailure, describe, find, find_now, has, wait_for  # noqa: E402

# Each line of the shortcuts dialog: its keycaps as the dialog shows them,
# and the keys the walk presses for it. The dialog must list exactly these,
# so a shortcut added without a walk here fails the test.
SHORTCUTS = {
    "Preferences": (["Ctrl+,"], ["ctrl+comma"]),
    "Main Menu": (["F10"], ["F10"]),
    "Keyboard Shortcuts": (["Ctrl+?"], ["ctrl+question"]),
    "Help": (["F1"], ["F1"]),
    "Close Window": (["Ctrl+W"], ["ctrl+w"]),
    "Quit": (["Ctrl+Q"], ["ctrl+q"]),
    "Search": (["Ctrl+F"], ["ctrl+f"]),
    "Refresh": (["Ctrl+R", "F5"], ["ctrl+r", "F5"]),
    "Show Filters": (["F9"], ["F9"]),
    "Delete": (["Delete"], ["Delete"]),
    "Notification Menu": (["Menu", "Shift+F10"], ["Menu", "shift+F10"]),
    "Close Notification": (["Alt+Left"], ["alt+Left"]),
}


def keys_of(title: str) -> list[str]:
    return SHORTCUTS[title][1]


def key_of(title: str) -> str:
    (only,) = keys_of(title)
    return only


# The main menu's items, in order (the menu does not name them to the
# accessibility tree, so the walk counts).
MAIN_MENU = ["Mark All as Read", "Clear All", "Preferences", "Keyboard Shortcuts", "About", "Quit"]
MAX_TAB_CYCLE = 60


class Walk:
    def __init__(self, session: aw.KeyboardSession) -> None:
        self.session = session
        self.app = session.application()
        self.watch = aw.FocusWatch(session)
        self.steps = 0

    # ------------------------------------------------------------- the focus

    def focus(self, why: str):
        """The focused node, checked: it exists, shows, has a role and a name."""
        node = self.watch.current(self.app)
        if node is None:
            raise WalkFailure(f"{why}: the focus is lost (no node of the program is focused)")
        states = node.get_state_set()
        for state, word in ((aw.Atspi.StateType.SHOWING, "showing"), (aw.Atspi.StateType.VISIBLE, "visible")):
            if not states.contains(state):
                raise WalkFailure(f"{why}: the focus is on {describe(node)}, which is not {word}")
        role = node.get_role_name()
        if role in ("", "unknown", "invalid", "filler", "panel"):
            raise WalkFailure(f"{why}: the focused node has no useful role ({role!r}): {describe(node)}")
        if not (node.get_name() or "").strip() and role != "menu item":
            # The toolkit's menus (made from menu models) name their items by
            # a label the accessibility tree does not carry: those items
            # read as unnamed to every program, so they are let through.
            raise WalkFailure(f"{why}: the focused {role} has no name "
                              f"(in {' < '.join(describe(a) for a in aw.ancestors(node)[:5])})")
        return node

    def region(self, node) -> str:
        """Where a node is: a dialog (by name), a menu, the detail, the
        inbox list, the search, the inbox header, or the filters."""
        if node.get_role_name() == "menu item":
            return "menu"
        chain = aw.ancestors(node)
        for parent in chain:
            if parent.get_role_name() in ("dialog", "alert"):
                return "dialog " + parent.get_name()
        groups = {p.get_name() for p in chain if p.get_role_name() == "grouping"}
        if "Notification" in groups:
            return "detail"
        if "Inbox" in groups:
            if node.get_role_name() == "list item":
                return "list"
            if node.get_role_name() == "entry":
                return "search"
            return "header"
        return "filters"

    def press(self, keys: str, expect: str | None = None, name=None, why: str = ""):
        """Presses a key and checks the focus after it: in region `expect`
        (when given) and named `name` (a text or a test)."""
        self.steps += 1
        self.session.key(keys)
        what = f"after {keys}" + (f" ({why})" if why else "")
        node = self.focus(what)
        if expect is not None:
            where = self.region(node)
            if where != expect:
                raise WalkFailure(f"{what}: the focus is on {describe(node)} in {where}, not in {expect}")
        if name is not None:
            actual = node.get_name()
            if not (name(actual) if callable(name) else actual == name):
                raise WalkFailure(f"{what}: the focus is on {describe(node)}, not on {name!r}")
        return node

    @staticmethod
    def same(a, b) -> bool:
        return a.get_role_name() == b.get_role_name() and a.get_name() == b.get_name() and \
            (a.get_description() or "") == (b.get_description() or "")

    def tab_cycle(self, start, key: str = "Tab", stay_in: str | None = None) -> list:
        """Presses `key` until the focus is back on `start`; every stop is
        checked and, with `stay_in`, must stay in that region."""
        stops = []
        for _ in range(MAX_TAB_CYCLE):
            node = self.press(key, expect=stay_in, why=f"going round from {describe(start)}")
            if self.same(node, start):
                return stops
            stops.append((self.region(node), node.get_role_name(), node.get_name()))
        raise WalkFailure(f"{key} did not come back to {describe(start)} in {MAX_TAB_CYCLE} presses: "
                          f"the last stops were {stops[-6:]}")

    def tab_to(self, region: str, name: str | None = None, key: str = "Tab"):
        """Presses `key` until the focus is in `region` (on `name`)."""
        for _ in range(MAX_TAB_CYCLE):
            node = self.press(key, why=f"on the way to {region}")
            if self.region(node) == region and (name is None or node.get_name() == name):
                return node
        raise WalkFailure(f"{key} never reached {name or 'anything'} in {region}")

    def dialog_round(self, opener: str, dialog_name: str, first=None) -> None:
        """Opens a dialog by key, checks its first focus, goes round it with
        Tab (the focus stays inside), closes it with Escape and checks that
        the focus came back to where it was."""
        before = self.focus(f"before {opener}")
        first_node = self.press(opener, expect="dialog " + dialog_name, name=first,
                                why=f"opens {dialog_name}")
        dialog = next(p for p in aw.ancestors(first_node) if p.get_name() == dialog_name)
        self.tab_cycle(first_node, stay_in="dialog " + dialog_name)
        after = self.press("Escape", why=f"closes {dialog_name}")
        if not self.same(after, before):
            raise WalkFailure(f"closing {dialog_name} put the focus on {describe(after)}, "
                              f"not back on {describe(before)}")
        wait_for(lambda: not aw.still_showing(dialog), 5, f"{dialog_name} to close")

    # ----------------------------------------------------------------- parts

    def signed_out(self) -> None:
        sign_in = self.focus("the first window")
        if sign_in.get_name() != "Sign In":
            raise WalkFailure(f"the first focus is on {describe(sign_in)}, not on the sign-in button")
        forward = self.tab_cycle(sign_in)
        names = {stop[2] for stop in forward}
        for wanted in ("Main Menu", "Learn More"):
            if wanted not in names:
                raise WalkFailure(f"Tab never reached {wanted!r} on the signed-out page: {forward}")
        backward = self.tab_cycle(sign_in, key="shift+Tab")
        if backward != list(reversed(forward)):
            raise WalkFailure(f"Shift+Tab does not retrace Tab: {forward} against {backward}")
        # While the browser is asked, Tab goes round the waiting page; Escape
        # gives the sign-in up and goes back to the button.
        cancel = self.press("Return", name="Cancel", why="starts a sign-in")
        self.tab_cycle(cancel)
        self.press("Escape", name="Sign In", why="cancels the sign-in")
        self.press("Return", name="Cancel", why="starts the sign-in again")

    def signed_in(self) -> None:
        def in_list() -> bool:
            try:
                return self.region(self.focus("signing in")) == "list"
            except WalkFailure:
                return False  # between pages; checked again below

        wait_for(in_list, 40, "the inbox list to take the focus")
        node = self.focus("the inbox")
        # To a notification's row (past a day's heading).
        for _ in range(3):
            if node.get_description():
                break
            node = self.press("Down", expect="list", why="to the first notification")
        if not node.get_description():
            raise WalkFailure(f"the arrows found no notification row, only {describe(node)}")
        self.row = node

    def inbox_tab_cycles(self) -> None:
        forward = self.tab_cycle(self.row)
        regions = [stop[0] for stop in forward]
        # The row the arrows moved to is open beside the list: from the list
        # Tab goes to it, the filters, the header and back to the list, each
        # part once, none skipped.
        order = [r for i, r in enumerate(regions) if i == 0 or regions[i - 1] != r]
        if order != ["detail", "filters", "header"]:
            raise WalkFailure(f"Tab goes through {order} from the list, not the detail, the filters and "
                              f"the header: {forward}")
        names = {stop[2] for stop in forward}
        for wanted in ("Inbox", "Unread", "Show Filters", "Search", "Refresh", "Main Menu"):
            if wanted not in names:
                raise WalkFailure(f"Tab never reached {wanted!r} in the inbox: {forward}")
        backward = self.tab_cycle(self.row, key="shift+Tab")
        if backward != list(reversed(forward)):
            raise WalkFailure(f"Shift+Tab does not retrace Tab: {forward} against {backward}")

    def arrows(self) -> None:
        below = self.press("Down", expect="list", why="the next row")
        if self.same(below, self.row):
            raise WalkFailure(f"Down did not move from {describe(self.row)}")
        back = self.press("Up", expect="list", why="the row before")
        if not self.same(back, self.row):
            raise WalkFailure(f"Up after Down came to {describe(back)}, not back to {describe(self.row)}")
        # The filters: Tab reaches the first folder; Down, Up.
        self.tab_to("filters", "Inbox")
        self.press("Down", expect="filters", name="Unread", why="the next folder")
        self.press("Up", expect="filters", name="Inbox", why="the folder before")
        back = self.tab_to("list", key="shift+Tab")
        if not self.same(back, self.row):
            raise WalkFailure(f"Shift+Tab came back to {describe(back)}, not to {describe(self.row)}")

    def open_notification(self) -> None:
        # Ctrl+Down moves the focus without selecting: the row shown beside
        # the list stays, until Enter opens the focused one.
        detail = find(self.app, "grouping", "Notification")
        shown = self.row.get_name()
        node = self.row
        for _ in range(6):
            node = self.press("ctrl+Down", expect="list", why="to another notification")
            if node.get_description() and node.get_name() != shown:
                break
        else:
            raise WalkFailure(f"Ctrl+Down found no other notification than {shown!r}")
        title = node.get_name()
        if find_now(detail, None, lambda n: title in n):
            raise WalkFailure(f"{title!r} was open before Enter")
        self.press("Return", expect="list", name=title, why="opens the notification")
        wait_for(lambda: find_now(detail, None, lambda n: title in n), 10,
                 f"the detail to show {title!r}")
        # Tab goes from the row to the detail's delete button, then into the
        # scrolled notification: its link's button when it has a link, else
        # the text itself (the scroller takes the focus when nothing in it
        # does), then out of it; Shift+Tab comes back the same way.
        at = self.press("Tab", expect="detail", name="Delete", why="into the notification")
        inner = self.press("Tab", expect="detail", why="to the notification's link or text")
        linked = inner.get_role_name() == "button" and inner.get_name().startswith("Open ")
        if not linked and title not in inner.get_name():
            raise WalkFailure(f"Tab reached {describe(inner)}, not the link or the text of {title!r}")
        self.press("Tab", expect="filters", why="out of the notification")
        if not self.same(self.press("shift+Tab", expect="detail", why="back into the notification"), inner):
            raise WalkFailure(f"Shift+Tab did not come back to {describe(inner)}")
        self.press("shift+Tab", expect="detail", name=at.get_name(), why="back to the delete button")
        self.press("shift+Tab", expect="list", name=title, why="back to the row")
        # Alt+Left closes it; the focus stays in the list.
        self.press(key_of("Close Notification"), expect="list", why="closes the notification")
        wait_for(lambda: find_now(detail, None, lambda n: title in n) is None, 10,
                 f"the detail to let go of {title!r}")

    def shortcuts_dialog(self) -> None:
        """The dialog lists exactly the keys this walk presses."""
        before = self.focus("before the shortcuts")
        first = self.press(key_of("Keyboard Shortcuts"), expect="dialog Keyboard Shortcuts", why="opens the shortcuts")
        dialog = find(self.app, "dialog", "Keyboard Shortcuts")
        listed = {}
        for row in aw.walk(dialog):
            if row.get_role_name() != "list item":
                continue
            # The row's labels: its title, then its keycaps.
            labels = [n.get_name() for n in aw.walk(row) if n.get_role_name() == "label"]
            listed[row.get_name()] = labels[1:]
        known = {title: caps for title, (caps, _keys) in SHORTCUTS.items()}
        if listed != known:
            raise WalkFailure(f"the shortcuts dialog lists {listed}, the walk knows {known}")
        self.tab_cycle(first, stay_in="dialog Keyboard Shortcuts")
        after = self.press("Escape", why="closes the shortcuts")
        if not self.same(after, before):
            raise WalkFailure(f"closing the shortcuts put the focus on {describe(after)}, not {describe(before)}")

    def search(self) -> None:
        before = self.focus("before the search")
        self.press(key_of("Search"), expect="search", name="Search", why="starts a search")
        self.session.xdotool("type", "--delay", "20", "zzqx")
        inbox = find(self.app, "grouping", "Inbox")
        wait_for(lambda: find_now(inbox, "list item") is None, 10, "the search to empty the list")
        # One Escape ends the search: the entry goes, the whole list comes
        # back, and the focus goes to the list (the row it was on may have
        # been filtered away meanwhile).
        after = self.press("Escape", why="leaves the search")
        wait_for(lambda: find_now(inbox, "list item") is not None, 10, "the list to come back")
        toggle = find(inbox, "toggle button", "Search")
        wait_for(lambda: not has(toggle, aw.Atspi.StateType.PRESSED), 5, "Escape to end the search")
        if self.region(after) != "list":
            raise WalkFailure(f"leaving the search put the focus on {describe(after)}, not in the list "
                              f"(it was on {describe(before)})")

    def refresh(self) -> None:
        for pressed in keys_of("Refresh"):
            before = self.focus(f"before {pressed}")
            syncs = self.sync_count()
            after = self.press(pressed, why="refreshes")
            wait_for(lambda: self.sync_count() > syncs, 10, f"{pressed} to ask the service for news")
            if not self.same(after, before):
                raise WalkFailure(f"{pressed} moved the focus from {describe(before)} to {describe(after)}")

    def sync_count(self) -> int:
        return sum(1 for r in self.session.double.requests() if r["endpoint"] == "/sync")

    def filters_toggle(self) -> None:
        """F9 hides the filters and shows them again; with the focus in
        them, hiding them leaves the focus somewhere on screen."""
        self.tab_to("filters", "Inbox")
        folder = lambda: find_now(self.app, "list item", "Unread")  # noqa: E731
        self.press(key_of("Show Filters"), why="hides the filters")
        wait_for(lambda: folder() is None, 5, "the filters to hide")
        self.press(key_of("Show Filters"), why="shows the filters")
        wait_for(folder, 5, "the filters to show")

    def delete(self) -> None:
        row = self.press("Down", expect="list", why="to a row to delete")
        if not row.get_description():
            row = self.press("Down", expect="list", why="past a heading")
        count = len(self.session.double.control("GET", "/state")["notifications"])
        self.press(key_of("Delete"), expect="list", why="deletes the notification")
        wait_for(lambda: len(self.session.double.control("GET", "/state")["notifications"]) == count - 1, 10,
                 "the service to lose the deleted notification")
        self.focus("after the delete")
        self.row = self.focus("after the delete")
        if self.region(self.row) != "list":
            raise WalkFailure(f"after a delete the focus is on {describe(self.row)}, not in the list")

    def row_menu(self) -> None:
        for pressed in keys_of("Notification Menu"):
            before = self.focus(f"before {pressed}")
            self.press(pressed, expect="menu", why="opens the row's menu")
            after = self.press("Escape", why="closes the row's menu")
            if not self.same(after, before):
                raise WalkFailure(f"closing the row's menu put the focus on {describe(after)}, "
                                  f"not back on {describe(before)}")

    def main_menu(self) -> None:
        """F10 opens the main menu; Down goes through its items; Escape
        closes it on the menu's button."""
        self.press(key_of("Main Menu"), expect="menu", why="opens the main menu")
        for _ in range(len(MAIN_MENU) - 1):
            self.press("Down", expect="menu", why="the next item")
        self.press("Escape", name="Main Menu", why="closes the main menu")

    def about(self) -> None:
        """The about dialog has no key of its own: the main menu opens it."""
        before = self.focus("before the about dialog")
        self.press(key_of("Main Menu"), expect="menu", why="opens the main menu")
        for _ in range(MAIN_MENU.index("About")):
            self.press("Down", expect="menu", why="to the about item")
        first = self.press("Return", why="opens the about dialog")
        where = self.region(first)
        if where != "dialog About Vorna":
            raise WalkFailure(f"the about item put the focus on {describe(first)} in {where}")
        self.tab_cycle(first, stay_in=where)
        after = self.press("Escape", why="closes the about dialog")
        if not (self.same(after, before) or after.get_name() == "Main Menu"):
            raise WalkFailure(f"closing the about dialog put the focus on {describe(after)}")

    def help(self) -> None:
        before = self.focus("before help")
        after = self.press(key_of("Help"), why="opens the help")
        wait_for(lambda: any(a.endswith("/help") for a in self.session.files.opened_addresses()), 10,
                 "the browser to be asked for the help page")
        if not self.same(after, before):
            raise WalkFailure(f"F1 moved the focus from {describe(before)} to {describe(after)}")

    def narrow(self) -> None:
        """A phone-wide window shows one page at a time: Enter opens the
        notification as a page of its own, Tab stays on it, Alt+Left goes
        back to the row; F9 lays the filters over the list with the focus in
        them, and Escape puts them away with the focus back where it was."""
        self.session.xdotool("windowsize", "--sync", self.session.window, "400", "700")
        wait_for(lambda: find_now(self.app, "list item", "Unread") is None, 10, "the filters to fold away")
        row = self.focus("in the narrow window")
        if self.region(row) != "list" or not row.get_description():
            row = self.tab_to("list")
            while not row.get_description():
                row = self.press("Down", expect="list", why="to a notification")
        title = row.get_name()
        first = self.press("Return", expect="detail", name="Back", why="opens the notification's page")
        stops = self.tab_cycle(first, stay_in="detail")
        if ("detail", "button", "Delete") not in stops:
            raise WalkFailure(f"Tab never reached the delete button on the notification's page: {stops}")
        self.press(key_of("Close Notification"), expect="list", name=title, why="back to the list")
        before = self.tab_to("header", "Refresh")
        self.press(key_of("Show Filters"), expect="filters", name="Inbox", why="lays the filters over the list")
        self.press("Escape", name=before.get_name(), why="puts the filters away")
        wait_for(lambda: find_now(self.app, "list item", "Unread") is None, 5, "the filters to go")

    def quit(self) -> None:
        """Ctrl+Q asks; Tab to the quit button and Enter end the program."""
        self.press(key_of("Quit"), expect="dialog Quit Vorna?", name="Cancel", why="asks to quit")
        self.tab_to("dialog Quit Vorna?", "Quit")
        self.session.key("Return")
        app = self.session.app
        wait_for(lambda: app.poll() is not None, 15, "the program to quit")
        if app.returncode != 0:
            raise WalkFailure(f"the program quit with status {app.returncode}")


def main() -> int:
    build_root = sys.argv[1]
    session = aw.KeyboardSession(build_root, approve_after=4.0)
    started = time.monotonic()
    walk = None
    try:
        session.start()
        walk = Walk(session)
        parts = [
            ("signed out", walk.signed_out),
            ("signed in", walk.signed_in),
            ("Tab and Shift+Tab in the inbox", walk.inbox_tab_cycles),
            ("arrows", walk.arrows),
            ("a notification opened and closed", walk.open_notification),
            ("shortcuts dialog", walk.shortcuts_dialog),
            ("preferences", lambda: walk.dialog_round(key_of("Preferences"), "Preferences")),
            ("search", walk.search),
            ("refresh", walk.refresh),
            ("filters shown and hidden", walk.filters_toggle),
            ("delete", walk.delete),
            ("row menu", walk.row_menu),
            ("main menu", walk.main_menu),
            ("about", walk.about),
            ("help", walk.help),
            ("a narrow window", walk.narrow),
            ("quit asked and cancelled", lambda: walk.dialog_round(key_of("Quit"), "Quit Vorna?", first="Cancel")),
            # Closing the last window of a signed-in program quits it: it asks.
            ("close window asked and cancelled",
             lambda: walk.dialog_round(key_of("Close Window"), "Quit Vorna?", first="Cancel")),
            ("quit", walk.quit),
        ]
        for title, part in parts:
            part_started = time.monotonic()
            part()
            print(f"ok {title} ({time.monotonic() - part_started:.1f} s)", flush=True)
    except (WalkFailure, aw.GLibError()) as failure:
        session.failed = True
        traceback.print_exc()
        print(f"FAILED: {failure}", file=sys.stderr)
        print(session.program_log()[-4000:], file=sys.stderr)
        return 1
    finally:
        if walk is not None:
            walk.watch.close()
        session.stop()
    print(f"{walk.steps} keys in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
