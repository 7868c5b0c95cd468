"""A small driver for the real program's window over AT-SPI: find nodes by
role and name, press them through their actions, read texts and states,
wait for effects, and audit what a screen reader would meet.

Import it only once DBUS_SESSION_BUS_ADDRESS (and DISPLAY) name the
program's session: Atspi connects to that bus's accessibility bus when it
is first used. GTK 4 keeps no property cache, so every read is a round trip;
search inside a container found once rather than from the desktop.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterator

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

S = Atspi.StateType

# The roles a user acts on. Each one reached on screen needs a name that
# says what it does; a label or a heading is read as it is.
INTERACTIVE_ROLES = frozenset({
    "push button", "button", "toggle button", "check box", "radio button", "entry", "text", "password text",
    "list item", "menu item", "check menu item", "radio menu item", "link", "switch", "combo box",
    "spin button", "slider", "page tab",
})


class DriverError(AssertionError):
    pass


def wait_for(predicate: Callable[[], object], timeout: float = 10.0, what: str = "a condition",
             interval: float = 0.05):
    """Polls until the predicate gives a true value and returns it. A node
    that vanishes while it is read counts as not yet."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except (gi.repository.GLib.Error, LookupError, AttributeError):
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise DriverError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def application(name: str, timeout: float = 20.0) -> Atspi.Accessible:
    """The application node of the program whose prgname is `name`."""
    def look():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            if child is not None and child.get_name() == name:
                return child
        return None
    return wait_for(look, timeout, what=f"the application {name!r} on the accessibility bus")


def safe_name(node: Atspi.Accessible) -> str:
    try:
        return node.get_name() or ""
    except gi.repository.GLib.Error:
        return ""


def showing(node: Atspi.Accessible) -> bool:
    try:
        return node.get_state_set().contains(S.SHOWING)
    except gi.repository.GLib.Error:
        return False


def children(node: Atspi.Accessible) -> Iterator[Atspi.Accessible]:
    try:
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        if child is not None:
            yield child


def walk(node: Atspi.Accessible, only_showing: bool = True) -> Iterator[Atspi.Accessible]:
    """The node and its descendants, depth first. With only_showing, a node
    that is not on screen is left out with everything under it."""
    if only_showing and node.get_role_name() != "application" and not showing(node):
        return
    yield node
    for child in children(node):
        yield from walk(child, only_showing)


NameTest = str | Callable[[str], bool] | None


def _name_matches(name: str, wanted: NameTest) -> bool:
    if wanted is None:
        return True
    if callable(wanted):
        return bool(wanted(name))
    return name == wanted


def find_all(root: Atspi.Accessible, role: str | tuple[str, ...] | None = None, name: NameTest = None,
             only_showing: bool = True) -> list[Atspi.Accessible]:
    roles = (role,) if isinstance(role, str) else role
    found = []
    for node in walk(root, only_showing):
        if roles is not None and node.get_role_name() not in roles:
            continue
        if name is None or _name_matches(accessible_name(node), name):
            found.append(node)
    return found


def find(root: Atspi.Accessible, role: str | tuple[str, ...] | None = None, name: NameTest = None,
         timeout: float = 10.0) -> Atspi.Accessible:
    def look():
        nodes = find_all(root, role, name)
        return nodes[0] if nodes else None
    return wait_for(look, timeout, what=f"[{role}] {name if not callable(name) else '(matching)'!r}")


def gone(root: Atspi.Accessible, role: str | tuple[str, ...] | None = None, name: NameTest = None,
         timeout: float = 10.0) -> None:
    wait_for(lambda: not find_all(root, role, name), timeout, what=f"[{role}] {name!r} to go")


def has(node: Atspi.Accessible, state: Atspi.StateType) -> bool:
    return node.get_state_set().contains(state)


def action_names(node: Atspi.Accessible) -> list[str]:
    if node.get_action_iface() is None:
        return []
    return [Atspi.Action.get_action_name(node, i) for i in range(Atspi.Action.get_n_actions(node))]


def do(node: Atspi.Accessible, action: str = "click") -> None:
    """Runs one of the node's actions (a button's "click", a row's
    "activate"); the effect comes later, so wait for it."""
    names = action_names(node)
    if action not in names:
        raise DriverError(f"{node.get_role_name()} {safe_name(node)!r} has no action {action!r} (has {names})")
    Atspi.Action.do_action(node, names.index(action))


def text_of(node: Atspi.Accessible) -> str:
    if node.get_text_iface() is not None:
        return Atspi.Text.get_text(node, 0, -1)
    return safe_name(node)


def texts_under(node: Atspi.Accessible) -> list[str]:
    """The non-empty texts of the showing labels under a node, in order."""
    found = []
    for n in walk(node):
        if n.get_role_name() == "label":
            value = text_of(n)
            if value:
                found.append(value)
    return found


def path_of(node: Atspi.Accessible, stop: Atspi.Accessible | None = None) -> str:
    parts = []
    current = node
    while current is not None and current != stop:
        role = current.get_role_name()
        if role == "application":
            break
        parts.append(f"{role}:{safe_name(current)!r}" if safe_name(current) else role)
        current = current.get_parent()
    return " / ".join(reversed(parts))


def labelled_by(node: Atspi.Accessible) -> str:
    """The text of the nodes a node names as its label (a relation a screen
    reader follows when the node has no name of its own)."""
    try:
        relations = node.get_relation_set()
    except gi.repository.GLib.Error:
        return ""
    texts = []
    for relation in relations:
        if relation.get_relation_type() != Atspi.RelationType.LABELLED_BY:
            continue
        for i in range(relation.get_n_targets()):
            target = relation.get_target(i)
            if target is not None:
                texts.append(text_of(target).strip())
    return " ".join(t for t in texts if t)


def accessible_name(node: Atspi.Accessible) -> str:
    """What a screen reader says a node is: its own name, or else the text
    of its labels (the toolkit's menu items name themselves that way)."""
    return safe_name(node) or labelled_by(node)


def unnamed_controls(root: Atspi.Accessible) -> list[str]:
    """Every control on screen under root whose role or name is missing, as
    "role at path". A node with no role at all ("unknown", "invalid") that
    offers an action counts too: a user can reach it but not be told what
    it is."""
    found = []
    for node in walk(root):
        role = node.get_role_name()
        acts = role in INTERACTIVE_ROLES
        if role in ("unknown", "invalid", "") and action_names(node):
            found.append(f"no role at {path_of(node)}")
            continue
        if acts and not accessible_name(node).strip():
            found.append(f"{role} without a name at {path_of(node)}")
    return found
