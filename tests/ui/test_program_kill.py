#!/usr/bin/env python3
"""The real program killed with SIGKILL in the middle of a sync, its window
open, again and again; every start after a kill must find a consistent inbox.

The program (the demo's build, pointed at the double) runs on the demo's
desktop (test_program.py) and signs in while the double holds a large inbox
served in pages of 50. Then, round after round, it is killed at a random
moment of the sync and started again. After every kill, before the next
start, its store:

- passes `PRAGMA integrity_check`;
- holds exactly the double's first notifications up to the stored cursor,
  and that cursor ends on a whole page (every page is one transaction);
- never holds less than after the kill before.

Every start after a kill shows the signed-in window from the cache alone:
the double holds back every sync until the window shows it (with the
cached rows when there are any). A last start, never killed, completes the
sync to the full inbox.

The kill delays come from a seeded generator; the seed is printed on every
run and replays through VORNA_KILL_SEED. The delays are fitted to the pace
measured in the first rounds so that the kills spread over the whole sync
on a fast or a slow machine.

Environment, for longer manual runs or a replay:
  VORNA_KILL_SEED           the seed of the kill delays
  VORNA_KILL_ROUNDS         how many kills (default 10, at least 10)
  VORNA_KILL_NOTIFICATIONS  notifications added to the double's sample inbox (default 20000)

usage: test_program_kill.py SOURCE_ROOT BUILD_ROOT
"""

from __future__ import annotations

import base64
import os
import random
import signal
import sqlite3
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_program import Desktop, demo_build, run_desktop, signed_in_program, wait_for  # noqa: E402

PAGE_SIZE = 50  # the double's own page size, left as it is


def env_number(name: str, fallback: int) -> int:
    text = os.environ.get(name, "")
    return int(text) if text.strip() else fallback


def cursor_position(cursor: str, epoch: int) -> int | None:
    """The change-log position in one of the double's cursors: base64 of a
    format byte, the epoch and the position. None when it is not one the
    double handed out in this epoch."""
    try:
        version, cursor_epoch, position = struct.unpack(">BIQ", base64.b64decode(cursor, validate=True))
    except (ValueError, struct.error):
        return None
    return position if version == 1 and cursor_epoch == epoch else None


def id_difference(stored: list[int], expected: list[int]) -> str:
    """A short account of how two long id lists differ; empty when equal."""
    at = 0
    while at < len(stored) and at < len(expected) and stored[at] == expected[at]:
        at += 1
    if at == len(stored) == len(expected):
        return ""
    return (f"{len(stored)} ids stored, {len(expected)} expected; first difference at position {at} "
            f"(stored {stored[at] if at < len(stored) else 'none'}, "
            f"expected {expected[at] if at < len(expected) else 'none'})")


class Inbox:
    """The double's inbox in log order and the program's store beside it."""

    def __init__(self, desktop: Desktop, added: int) -> None:
        self.desktop = desktop
        self.store_path = os.path.join(desktop.files.data, "vorna", "store.sqlite")
        before = desktop.control("GET", "/state")
        reply = desktop.control("POST", "/notifications", {"count": added})
        state = desktop.control("GET", "/state")
        self.epoch = int(state["epoch"])
        # Only additions so far, ids rising: the log's first p entries are the
        # first p ids, and the cursor after the last one ends the log.
        self.ids = sorted(state["notifications"])
        assert self.ids == sorted(before["notifications"]) + reply["ids"], "the double's log is not additions"
        assert cursor_position(reply["cursor"], self.epoch) == len(self.ids), "the log holds more than additions"
        self.pages = (len(self.ids) + PAGE_SIZE - 1) // PAGE_SIZE

    def check(self, after: str) -> int:
        """The store, with nothing running on it: sound, and exactly the pages
        up to its cursor. Answers the cursor's position (0 without one)."""
        assert os.path.exists(self.store_path), f"{after}: no store at {self.store_path}"
        db = sqlite3.connect(self.store_path, timeout=10)
        try:
            integrity = "; ".join(row[0] for row in db.execute("PRAGMA integrity_check"))
            assert integrity == "ok", f"{after}: integrity check: {integrity}"
            stored = [row[0] for row in db.execute("SELECT id FROM notification ORDER BY id")]
            row = db.execute("SELECT cursor FROM sync_meta WHERE id = 0").fetchone()
        finally:
            db.close()
        cursor = row[0] if row else None
        if not cursor:
            assert not stored, f"{after}: {len(stored)} rows stored without a cursor"
            return 0
        position = cursor_position(cursor, self.epoch)
        assert position is not None, f"{after}: the stored cursor is not one the double handed out: {cursor}"
        assert position <= len(self.ids), f"{after}: the cursor is past the log: {position}"
        assert position % PAGE_SIZE == 0 or position == len(self.ids), \
            f"{after}: the cursor ends inside a page: {position}"
        difference = id_difference(stored, self.ids[:position])
        assert not difference, f"{after}: the rows are not the first {position // PAGE_SIZE} pages: {difference}"
        return position

    def stored_count(self) -> int:
        """The rows stored so far, read beside the running program."""
        try:
            db = sqlite3.connect(f"file:{self.store_path}?mode=ro", uri=True, timeout=5)
            try:
                return db.execute("SELECT count(*) FROM notification").fetchone()[0]
            finally:
                db.close()
        except sqlite3.Error:
            return -1


def sync_requests(desktop: Desktop, since: int) -> list[dict]:
    return [r for r in desktop.double.requests(since) if r["endpoint"] == "/sync"]


def start_from_cache(desktop: Desktop, cached: int):
    """Starts the program with every sync held at the double and waits for
    the window to show the signed-in surface from the cache; then lets the
    syncs through. Answers the program and the moment they were let through."""
    since = len(desktop.double.requests())
    desktop.control("POST", "/faults", {"method": "GET", "path": "/sync", "count": -1, "action": "hold"})
    app = desktop.start()
    try:
        desktop.wait_surface("signed-in")
        if cached:
            # "clear-all" is offered once the window shows rows.
            wait_for(lambda: (desktop.actions() or {}).get("clear-all"), 20, "the cached rows in the window")
        answered = [r for r in sync_requests(desktop, since) if r["answer"] is not None]
        assert not answered, f"a sync was answered before the window showed the cache: {answered}"
        assert desktop.visible_windows(app), "the window is not on screen"
    finally:
        desktop.control("DELETE", "/faults")
        desktop.control("POST", "/release")
    return app, time.monotonic()


def kill(desktop: Desktop, app, at: float) -> None:
    delay = at - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    assert app.poll() is None, f"the program ended by itself (status {app.returncode})"
    app.send_signal(signal.SIGKILL)
    assert app.wait(timeout=10) == -signal.SIGKILL, app.returncode
    # The bus drops its name with the connection; the next start must own it.
    wait_for(lambda: "com.vornaapp.Vorna" not in desktop.bus_names(), 10, "the killed program to leave the bus")


def kill_during_sync(desktop: Desktop) -> None:
    seed = env_number("VORNA_KILL_SEED", random.SystemRandom().randrange(2 ** 32))
    rounds = max(10, env_number("VORNA_KILL_ROUNDS", 10))
    added = env_number("VORNA_KILL_NOTIFICATIONS", 20000)
    print(f"program kill: VORNA_KILL_SEED={seed} rounds={rounds} notifications added={added}", flush=True)
    rng = random.Random(seed)
    inbox = Inbox(desktop, added)

    # The first round: killed in the sync that follows the sign-in.
    app = signed_in_program(desktop, photograph=False)
    let_through = time.monotonic()
    positions: list[int] = []
    synced_s = 0.0
    for round_number in range(1, rounds + 1):
        # The kills must spread over the sync whatever this machine's pace:
        # after a first short run, each delay is drawn so that the remaining
        # kills together cover about a sixth of what is left on average.
        bound = 0.3
        if positions and positions[-1] > 0:
            pages_per_s = positions[-1] / PAGE_SIZE / max(synced_s, 0.001)
            left = inbox.pages - positions[-1] / PAGE_SIZE
            bound = min(max(left / max(pages_per_s, 1e-3) / (3 * (rounds - round_number + 1)), 0.002), 2.5)
        delay = rng.uniform(0.001, bound)
        synced_s += delay
        kill(desktop, app, let_through + delay)
        after = f"kill {round_number} (seed {seed})"
        position = inbox.check(after)
        assert not positions or position >= positions[-1], f"{after}: pages already written were lost"
        assert position < len(inbox.ids), \
            f"{after}: the sync was complete before the kill; raise VORNA_KILL_NOTIFICATIONS"
        positions.append(position)
        app, let_through = start_from_cache(desktop, position)
    print("pages kept after each kill:", " ".join(str(p // PAGE_SIZE) for p in positions), flush=True)
    assert positions[-1] > 0, "no page was ever written before a kill"

    # The last start runs to the end: the whole inbox, then stopped normally.
    wait_for(lambda: inbox.stored_count() == len(inbox.ids), 90, "the sync to complete", interval=0.5)
    desktop.stop(app)
    assert inbox.check("the last run") == len(inbox.ids)


def main() -> int:
    build_root = os.path.abspath(sys.argv[2])
    screenshots = os.path.join(build_root, "screenshots")
    build_dir, port, program = demo_build(build_root)
    root = tempfile.mkdtemp(prefix="vorna-program-kill-")
    return 0 if run_desktop(root, program, build_dir, port, screenshots, [kill_during_sync]) else 1


if __name__ == "__main__":
    sys.exit(main())
