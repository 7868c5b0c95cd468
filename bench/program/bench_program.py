#!/usr/bin/env python3
"""The real program's speed, beside the least libadwaita window, in one run.

The program is the demo's build (the program as shipped, its service address
pointed at the service double on loopback by the build settings), signed in
for real at the double, with 100,000 notifications synced into its cache.
Everything runs on a private X server (cairo renderer) and a private session
bus with the demo's peers (gnome-keyring behind the Secret portal for the
sealed sign-in, the portal's test backends, a recording notification server).

Figures, each with its goal:
- start to first frame with 100,000 cached, beside bare-window (an
  AdwApplicationWindow with a header bar, same size, same display and bus):
  both measured from the moment this script starts the process to the first
  "after-paint" of the window's frame clock, which each program writes to the
  descriptor named by VORNA_TIMING_FD (a measuring hook that is off unless
  that variable is set). While the program starts, the double answers every
  request 5 s late, so the figure is the start from the cache alone; the
  first frame that shows inbox rows is reported beside it;
- the longest main-loop stall while 1,000 new notifications arrive (five
  "sync" pushes of 100, then one of 500 read as five pages): the longest gap
  between runs of the hook's high-priority 1 ms tick, beside the same figure
  for the idle program just before;
- peak resident memory (VmHWM) of the program at the end of a round.

usage: bench_program.py [--build-dir build] [--rounds 3] [--jobs 3]
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tools", "demo"))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "ui"))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "service"))

import launcher  # noqa: E402
from processes import Processes  # noqa: E402
from session import DesktopFiles, release_mounts, start_private_bus  # noqa: E402
from vorna_double import PRIORITIES  # noqa: E402
import waiting  # noqa: E402

DOUBLE = os.path.join(SOURCE_ROOT, "tests", "service", "vorna_double.py")
CACHED = 100_000
APPLICATIONS = 30
PAGE_SIZE = 100
# A pull stops after 300 pages; the whole inbox comes in fewer, bigger ones.
FIRST_SYNC_PAGE_SIZE = 500
START_GOAL_RATIO = 1.3
STALL_GOAL_MS = 16.0
RSS_GOAL_MIB = 200.0
LATE_ANSWER_MS = 5000


class BenchError(RuntimeError):
    pass


def say(text: str) -> None:
    print(text, flush=True)


def wait_for(predicate, timeout: float, what: str, interval: float = 0.1):
    return waiting.wait_for(predicate, timeout, what, interval, failure=BenchError)


def monotonic_us() -> int:
    # The clock of g_get_monotonic_time in the programs.
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


# ------------------------------------------------------------------ the data

def notifications(first_id: int, count: int, now: datetime) -> list[dict]:
    """Like the inbox benchmark's data: 30 applications of very different
    volume, all five priorities, bodies of a few hundred bytes, dates over
    the last three months, about one in a hundred with "abc" in its body.
    Seeded by the first id, so every run sends the same."""
    rng = random.Random(first_id)
    words = ("backup", "finished", "disk", "usage", "deploy", "service", "restarted", "invoice", "paid",
             "weather", "warning", "pipeline", "green", "sensor", "battery", "low", "calendar", "meeting")
    span = timedelta(days=90).total_seconds()
    out = []
    for offset in range(count):
        nid = first_id + offset
        # A few applications carry most of the volume.
        rank = min(int(rng.paretovariate(1.2)) - 1, APPLICATIONS - 1)
        body = " ".join(rng.choice(words) for _ in range(rng.randint(30, 60)))
        if nid % 100 == 7:
            body += " abc"
        age = span * (1 - (nid / (first_id + count + 1000)))
        out.append({
            "id": nid,
            "application": f"Application {rank + 1:02d}",
            "event": f"{rng.choice(words).capitalize()} {rng.choice(words)} #{nid}",
            "description": body,
            "priority": rng.choice(PRIORITIES),
            "date": (now - timedelta(seconds=age)).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "source_id": 100 + rank,
        })
    return out


# ---------------------------------------------------------------- the double

class Double:
    def __init__(self, processes: Processes, port: int, tls_dir: str, env: dict[str, str]) -> None:
        shutil.rmtree(tls_dir, ignore_errors=True)
        self.process = processes.start(
            "service-double",
            [sys.executable, DOUBLE, "--port", str(port), "--tls-dir", tls_dir, "--approve-after", "0.3",
             "--exit-on-stdin-eof"], env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        if not line:
            raise BenchError(f"the service double did not start on port {port}")
        self.info = json.loads(line)
        self.control_url = self.info["control_url"] + "/control"
        self.seen = 0

    def control(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control_url + path, data=data, method=method,
                                         headers={"content-type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=120) as reply:
            return json.loads(reply.read() or b"null")

    def new_requests(self) -> list[dict]:
        # Only what matters here: the full records carry every header and body.
        records = self.control("GET", f"/requests?since={self.seen}")
        self.seen += len(records)
        return records

    def add(self, notes: list[dict], push: bool) -> str:
        return self.control("POST", "/notifications", {"notifications": notes, "push": push})["cursor"]


def cursor_position(cursor: str) -> int:
    # The double's cursors are base64 of a format byte, the epoch and the
    # position in its change log.
    return struct.unpack(">BIQ", base64.b64decode(cursor))[2]


class SyncWatch:
    """Whether the program has been answered the page that reaches a cursor,
    from the double's records: a pull from position P answers up to a page
    of changes after it (one per notification here)."""

    def __init__(self, double: Double) -> None:
        self.double = double
        self.page_size = FIRST_SYNC_PAGE_SIZE
        self.furthest = -1
        self.upgraded = False

    def forget(self) -> None:
        self.furthest = -1
        self.upgraded = False

    def has_upgraded(self) -> bool:
        self.has_pulled("")
        return self.upgraded

    def has_pulled(self, cursor: str) -> bool:
        for record in self.double.new_requests():
            if record["endpoint"].startswith("/client/websocket") and record["answer"] in (None, 101):
                self.upgraded = True
            if record["endpoint"] == "/sync" and record["answer"] == 200:
                values = urllib.parse.parse_qs(record["query"]).get("cursor", [])
                position = cursor_position(values[0]) if values else 0
                self.furthest = max(self.furthest, position + self.page_size)
        return bool(cursor) and self.furthest >= cursor_position(cursor)


# --------------------------------------------------------------- the programs

class TimingFile:
    """The descriptor a program writes its measuring lines to."""

    def __init__(self, root: str, name: str) -> None:
        self.path = os.path.join(root, name + ".timing")
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)

    def close(self) -> None:
        os.close(self.fd)

    def lines(self) -> list[list[str]]:
        with open(self.path, encoding="utf-8") as f:
            return [line.split() for line in f if line.endswith("\n")]

    def frames(self) -> list[tuple[int, str, str, int]]:
        return [(int(p[1]), p[2], p[3], int(p[4])) for p in self.lines() if p[0] == "frame" and len(p) == 5]

    def stalls(self) -> list[tuple[int, int, int]]:
        return [(int(p[1]), int(p[2]), int(p[3])) for p in self.lines() if p[0] == "stall" and len(p) == 4]


class Started:
    def __init__(self, process: subprocess.Popen, timing: TimingFile, started_us: int) -> None:
        self.process = process
        self.timing = timing
        self.started_us = started_us

    def window_made_ms(self) -> float | None:
        made = [int(p[1]) for p in self.timing.lines() if p[0] == "window" and len(p) == 2]
        return (made[0] - self.started_us) / 1000 if made else None

    def first_frame_ms(self) -> float | None:
        frames = self.timing.frames()
        return (frames[0][0] - self.started_us) / 1000 if frames else None

    def inbox_frame(self) -> tuple[float, int] | None:
        for at, surface, content, rows in self.timing.frames():
            if surface == "signed-in" and content == "list" and rows > 0:
                return (at - self.started_us) / 1000, rows
        return None

    def peak_rss_mib(self) -> float:
        with open(f"/proc/{self.process.pid}/status", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        raise BenchError("no VmHWM")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.timing.close()


def start(processes: Processes, root: str, name: str, args: list[str], env: dict[str, str]) -> Started:
    timing = TimingFile(root, name)
    started_us = monotonic_us()
    process = processes.start(name, args, dict(env, VORNA_TIMING_FD=str(timing.fd)), pass_fds=(timing.fd,))
    return Started(process, timing, started_us)


def longest_stall_ms(started: Started, since_us: int, until_us: int) -> tuple[float, float]:
    """The longest gap of the ticks reported in (since, until], and the main
    thread's processor time in it: each line covers about the second before
    its time."""
    gaps = [(gap, cpu) for at, gap, cpu in started.timing.stalls() if since_us < at <= until_us + 1_000_000]
    if not gaps:
        raise BenchError("the program reported no ticks")
    gap, cpu = max(gaps)
    return gap / 1000, cpu / 1000


# ---------------------------------------------------------------------- run

class Figure:
    def __init__(self, name: str, ours: float, baseline: float | None, goal: str, met: bool | None) -> None:
        self.name, self.ours, self.baseline, self.goal, self.met = name, ours, baseline, goal, met

    def print(self) -> None:
        beside = f"   bare {self.baseline:8.1f}   ratio {self.ours / self.baseline:5.2f}" \
            if self.baseline else ""
        verdict = "" if self.met is None else ("met" if self.met else "MISSED")
        figure = f"{self.ours:8.2f}" if self.ours < 10 else f"{self.ours:8.1f}"
        say(f"  {self.name:<58} {figure}{beside}   goal {self.goal} {verdict}")


def run(args: argparse.Namespace) -> int:
    build_dir = os.path.abspath(args.build_dir)
    demo_build = args.demo_build or build_dir.rstrip("/") + "-demo-test"
    bare = os.path.join(build_dir, "bench", "program", "bare-window")
    if not os.access(bare, os.X_OK):
        raise BenchError(f"{bare} is missing: build {build_dir} first (meson compile -C {build_dir})")

    tls_dir = os.path.join(demo_build, "demo-tls")

    def build_against(port: int) -> None:
        say(f"building the demo's program in {demo_build} (service https://127.0.0.1:{port})")
        launcher.build(demo_build, {"service_base_url": f"https://127.0.0.1:{port}",
                                    "extra_ca_file": os.path.join(tls_dir, "ca.pem")}, args.jobs)

    port = launcher.choose_port(demo_build)
    build_against(port)
    options = launcher.build_options(demo_build)
    app_id = str(options.get("app_id", "com.vornaapp.Vorna"))
    program = os.path.join(demo_build, "src", "app", "vorna")

    root = tempfile.mkdtemp(prefix="vorna-bench-")
    processes = Processes(root)
    status = 1
    try:
        base_env = {k: v for k, v in os.environ.items() if not k.startswith("MESON_")}
        base_env["no_proxy"] = base_env["NO_PROXY"] = "127.0.0.1,localhost"
        try:
            double = Double(processes, port, tls_dir, base_env)
        except BenchError:
            # Another run took the port while the program was built.
            port = launcher.choose_port(demo_build, avoid=port)
            build_against(port)
            double = Double(processes, port, tls_dir, base_env)
        display = launcher.start_xvfb(processes, "1280x960x24", base_env)
        env = dict(base_env, DISPLAY=display, GDK_BACKEND="x11", GSK_RENDERER="cairo")
        env.pop("WAYLAND_DISPLAY", None)
        files = DesktopFiles(root, app_id, os.path.join(demo_build, "data", app_id + ".desktop"),
                             os.path.join(SOURCE_ROOT, "resources", "icons", app_id + ".svg"), program)
        env = files.env(env, private_bus=True)
        env, _lines = start_private_bus(processes, files, env, recorded_notifications=True)
        env["GTK_A11Y"] = "none"

        double.control("POST", "/config", {"page_size": FIRST_SYNC_PAGE_SIZE})
        now = datetime.now(timezone.utc).replace(microsecond=0)
        say(f"the double: {CACHED:,} notifications over {APPLICATIONS} applications")
        cursor = ""
        for first in range(1, CACHED + 1, 10_000):
            cursor = double.add(notifications(first, min(10_000, CACHED + 1 - first), now), push=False)
        double.control("POST", "/watermarks", {"read_watermark": CACHED * 2 // 3})
        next_id = CACHED + 1

        # Signed in for real and the whole inbox synced, as a user's program
        # would have it.
        watch = SyncWatch(double)
        started = start(processes, root, "vorna-sign-in", [program], env)
        wait_for(lambda: launcher.find_window(display, started.process.pid), 60, "the program's window")
        wait_for(lambda: launcher.activate_log_in(env, app_id), 60, "the sign-in action", interval=1)
        sync_began = time.monotonic()
        wait_for(lambda: watch.has_pulled(cursor), 1800, "the first sync of the whole inbox", interval=1)
        say(f"signed in; the first sync of {CACHED:,} took {time.monotonic() - sync_began:.0f} s")
        double.control("POST", "/config", {"page_size": PAGE_SIZE})
        watch.page_size = PAGE_SIZE
        time.sleep(2)
        started.stop()

        starts_ours: list[float] = []
        starts_inbox: list[float] = []
        windows_made: list[float] = []
        starts_bare: list[float] = []
        stalls: list[float] = []
        stall_cpus: list[float] = []
        idle_stalls: list[float] = []
        rss: list[float] = []
        rows_shown = 0
        for round_number in range(1, args.rounds + 1):
            say(f"round {round_number} of {args.rounds}")
            # The bare window, then the program, on the same display and bus.
            shown = start(processes, root, f"bare-window-{round_number}", [bare, "1024", "768"], env)
            wait_for(shown.first_frame_ms, 60, "the bare window's first frame")
            starts_bare.append(shown.first_frame_ms())
            shown.stop()

            watch.forget()
            double.control("POST", "/faults", {"method": "*", "path": "*", "count": -1, "action": "delay",
                                               "delay_ms": LATE_ANSWER_MS})
            ours = start(processes, root, f"vorna-{round_number}", [program], env)
            wait_for(ours.inbox_frame, 60, "the program's first frame with inbox rows")
            starts_ours.append(ours.first_frame_ms())
            windows_made.append(ours.window_made_ms() or 0.0)
            inbox_ms, rows_shown = ours.inbox_frame()
            starts_inbox.append(inbox_ms)
            double.control("DELETE", "/faults")

            # Settled: the late answers came, the program pulled to the end
            # and joined the live channel.
            wait_for(lambda: watch.has_pulled(cursor), 120, "the program's pull after its start", interval=0.5)
            wait_for(watch.has_upgraded, 60, "the live channel")
            time.sleep(2)
            quiet_from = monotonic_us()
            time.sleep(3)
            arrivals_from = monotonic_us()
            idle_stalls.append(longest_stall_ms(ours, quiet_from, arrivals_from - 1_000_000)[0])

            for _ in range(5):
                cursor = double.add(notifications(next_id, 100, now), push=True)
                next_id += 100
                time.sleep(0.3)
            cursor = double.add(notifications(next_id, 500, now), push=True)
            next_id += 500
            wait_for(lambda: watch.has_pulled(cursor), 120, "the program's pull of the new notifications",
                     interval=0.2)
            # The last page's rows painted.
            time.sleep(1.5)
            stall, stall_cpu = longest_stall_ms(ours, arrivals_from, monotonic_us())
            stalls.append(stall)
            stall_cpus.append(stall_cpu)
            rss.append(ours.peak_rss_mib())
            ours.stop()
            say(f"  window made {windows_made[-1]:.1f} ms, first frame {starts_ours[-1]:.1f} ms "
                f"(bare {starts_bare[-1]:.1f} ms), inbox rows "
                f"{starts_inbox[-1]:.1f} ms, stall {stalls[-1]:.1f} ms ({stall_cpus[-1]:.1f} ms working; idle {idle_stalls[-1]:.1f} ms), "
                f"peak RSS {rss[-1]:.1f} MiB")

        start_ours, start_bare = statistics.median(starts_ours), statistics.median(starts_bare)
        # Each round starts the bare window right before the program, so the
        # ratio within a round is the one the machine's load changes least.
        start_ratio = statistics.median(ours / bare for ours, bare in zip(starts_ours, starts_bare))
        figures = [
            Figure(f"start to first frame, {CACHED:,} cached, ms (median)", start_ours, start_bare, "-", None),
            Figure("  of which until the window exists (before the core), ms", statistics.median(windows_made),
                   None, "-", None),
            Figure("  its ratio to bare-window within a round (median)", start_ratio, None,
                   f"<= {START_GOAL_RATIO} x", start_ratio <= START_GOAL_RATIO),
            Figure(f"start to first frame with the inbox list ({rows_shown:,} items), ms", statistics.median(starts_inbox),
                   start_bare, "-", None),
            Figure("longest main-loop stall, 1,000 arriving, ms (worst round)", max(stalls), None,
                   f"<= {STALL_GOAL_MS:g}", max(stalls) <= STALL_GOAL_MS),
            Figure("  of which the main thread worked, ms", stall_cpus[stalls.index(max(stalls))], None, "-", None),
            Figure("longest main-loop stall, idle program, ms (worst round)", max(idle_stalls), None, "-", None),
            Figure("peak resident memory, MiB (worst round)", max(rss), None, f"<= {RSS_GOAL_MIB:g}",
                   max(rss) <= RSS_GOAL_MIB),
        ]
        say("")
        say(f"the real program beside bare-window, {args.rounds} rounds")
        for figure in figures:
            figure.print()
        missed = sum(1 for figure in figures if figure.met is False)
        say(f"\n{len(figures)} figures, {missed} goals missed")
        status = 0 if missed == 0 else 1
    finally:
        processes.stop_all()
        if release_mounts(root) and status == 0:
            shutil.rmtree(root, ignore_errors=True)
        else:
            say(f"logs in {root}")
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_ROOT, "build"),
                        help="the benchmarks' build (for bare-window)")
    parser.add_argument("--demo-build", help="the demo's build of the program (default: BUILD-demo-test)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    try:
        return run(args)
    except (BenchError, launcher.DemoError, OSError, subprocess.SubprocessError) as error:
        say(f"bench-program: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
