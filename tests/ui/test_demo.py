#!/usr/bin/env python3
"""The demo, headless, as a newcomer's first command runs it: tools/run-demo
builds the program against the service double in a build directory of its
own, starts the double with the sample inbox, a private session bus with its
peers, and the program; this test checks each of them while it runs, then
stops the program and checks that everything the demo started went with it.

usage: test_demo.py SOURCE_ROOT BUILD_ROOT
"""

from __future__ import annotations

import asyncio
import json
import os
import signal
import ssl
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request

from waiting import wait_for  # noqa: E402

LIVE_EVERY = 2.0
APPROVE_AFTER = 1.0
WIDTH = 800
TEST_LABEL = "demo-test-client"


def read_state(path: str) -> dict:
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Api:
    """The double's API and control interface, as a second client would use them."""

    def __init__(self, state: dict) -> None:
        self.base = state["api_base"] + "/2"
        self.control_url = state["control_url"]
        self.tls = ssl.create_default_context(cafile=state["ca_file"])
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                  urllib.request.HTTPSHandler(context=self.tls))

    def _send(self, url: str, method: str, body, headers: dict) -> tuple[int, object]:
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url, data=data, method=method,
                                         headers={"content-type": "application/json", **headers})
        try:
            with self.opener.open(request, timeout=30) as reply:
                return reply.status, json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as refusal:
            return refusal.code, json.loads(refusal.read() or b"null")

    def control(self, method: str, path: str, body=None):
        return self._send(self.control_url + path, method, body, {})[1]

    def call(self, method: str, path: str, body=None, token: str | None = None) -> tuple[int, object]:
        return self._send(self.base + path, method, body, {"authorization": f"Bearer {token}"} if token else {})


def sign_in_like_a_client(api: Api) -> tuple[str, str]:
    """The device flow, approved by the double by itself; returns the bearer
    and the device code."""
    status, grant = api.call("POST", "/auth/device", {"label": TEST_LABEL})
    assert status == 200, grant
    poll = {"device_code": grant["device_code"], "grant_type": "urn:ietf:params:oauth:grant-type:device_code"}
    started = time.monotonic()
    while True:
        status, reply = api.call("POST", "/auth/token", poll)
        if status == 200:
            break
        assert reply["code"] == "authorization_pending", reply
        assert time.monotonic() - started < APPROVE_AFTER + 5, "the double never approved the sign-in"
        time.sleep(0.25)
    assert time.monotonic() - started >= APPROVE_AFTER * 0.8, "approved before the set delay"
    return reply["access_token"], grant["device_code"]


async def live_frames(state: dict, token: str, destination: int, wanted: int) -> list[list]:
    """Joins "sync" and the alerts of a destination and collects frames until
    `wanted` alerts and a "sync" came."""
    import aiohttp

    tls = ssl.create_default_context(cafile=state["ca_file"])
    url = state["api_base"].replace("https://", "wss://") + "/client/websocket?vsn=2.0.0"
    frames: list[list] = []
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(url, headers={"x-vorna-bearer": token}, ssl=tls) as ws:
            await ws.send_str('["1","1","sync","phx_join",{}]')
            await ws.send_str(f'["2","2","alerts:{destination}","phx_join",{{}}]')
            while (sum(1 for f in frames if f[3] == "alert") < wanted
                   or not any(f[3] == "sync" for f in frames)):
                message = await ws.receive(LIVE_EVERY * 3 + 5)
                assert message.type == aiohttp.WSMsgType.TEXT, message
                frames.append(json.loads(message.data))
    return frames


def png_size(path: str) -> tuple[int, int]:
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", header[16:24])


def processes_with_home(home: str) -> list[int]:
    """Processes whose environment points into the demo's throwaway home:
    the peers of its private bus, including those the bus itself started."""
    found = []
    needle = f"HOME={home}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def main() -> int:
    source_root, build_root = sys.argv[1:3]
    # Beside the build directory, at the same depth, so that the compiler
    # cache serves the second build of the same sources.
    demo_build = os.path.abspath(build_root).rstrip("/") + "-demo-test"
    state_file = os.path.join(build_root, "demo-state.json")
    shot = os.path.join(build_root, "screenshots", "demo.png")
    for stale in (state_file, shot):
        if os.path.exists(stale):
            os.remove(stale)
    timeout = 40
    launcher = subprocess.Popen(
        [sys.executable, os.path.join(source_root, "tools", "run-demo"), "--headless", "--keep-running",
         "--build-dir", demo_build, "--jobs", "4", "--live-every", str(LIVE_EVERY), "--approve-after",
         str(APPROVE_AFTER), "--screenshot", shot, "--width", str(WIDTH), "--timeout", str(timeout),
         "--state-file", state_file],
        stdin=subprocess.DEVNULL)
    try:
        # A first run builds the program; later ones find it up to date.
        state = wait_for(lambda: read_state(state_file).get("phase") == "started" and read_state(state_file),
                         900, "the demo to start the program")
        started_at = time.monotonic()
        api = Api(state)

        # The double started with the sample inbox, some of it read.
        double_state = api.control("GET", "/state")
        ids = double_state["notifications"]
        assert len(ids) >= 240, f"only {len(ids)} notifications"
        watermark = double_state["watermarks"].get("read_watermark")
        assert watermark is not None and min(ids) <= watermark < max(ids), (watermark, min(ids), max(ids))
        assert double_state["config"]["auto_approve_ms"] == APPROVE_AFTER * 1000

        # The build embeds the double as its service: its address and CA.
        with open(os.path.join(demo_build, "meson-info", "intro-buildoptions.json"), encoding="utf-8") as f:
            options = {o["name"]: o["value"] for o in json.load(f)}
        assert options["service_base_url"] == state["api_base"], options["service_base_url"]
        assert options["extra_ca_file"] == state["ca_file"], options["extra_ca_file"]
        assert options["crash_report_url"] == "", "a demo build must not report crashes anywhere"
        with open(os.path.join(demo_build, "config.h"), encoding="utf-8") as f:
            config = f.read()
        for name, value in (("VORNA_SERVICE_BASE_URL", state["api_base"]), ("VORNA_EXTRA_CA_FILE", state["ca_file"])):
            assert f'#define {name} "{value}"' in config, f"config.h does not define {name} as {value}"
        status, _ = api.call("GET", "/auth/session")  # verified against the build's CA file alone
        assert status == 401, status

        # The demo program runs from that build, with a window.
        program_pid = state["pids"]["vorna"]
        assert os.readlink(f"/proc/{program_pid}/exe") == os.path.realpath(state["program"])
        wait_for(lambda: read_state(state_file).get("window"), 30, "the program's window")

        # The program signs in by itself (the demo presses its sign-in once
        # the window offers it, the double approves) and pulls the inbox.
        with open(state["program"], "rb") as f:
            assert state["api_base"].encode() in f.read(), "the program does not carry the double's address"
        wait_for(lambda: any(r["endpoint"] == "/auth/device" for r in api.control("GET", "/requests")), 30,
                 "the program to ask for a grant")
        wait_for(lambda: read_state(state_file).get("signed_in"), 30, "the demo to see the sign-in")
        program_bearers = {dict((k.lower(), v) for k, v in r["headers"]).get("authorization")
                           for r in api.control("GET", "/requests") if r["endpoint"] == "/sync" and r["answer"] == 200}
        assert program_bearers, "the program pulled no inbox"

        # The double approves a sign-in by itself and pushes an alert and a
        # new notification on every tick.
        token, _device_code = sign_in_like_a_client(api)
        assert f"Bearer {token}" not in program_bearers, "the program pulled with another client's bearer"
        status, destination = api.call("POST", "/destinations/register", {"device": TEST_LABEL, "type": "linux"},
                                       token)
        assert status == 200, destination
        before = len(api.control("GET", "/state")["notifications"])
        frames = asyncio.run(live_frames(state, token, destination["id"], wanted=1))
        events = [f[3] for f in frames]
        assert "alert" in events and "sync" in events, events
        alert = next(f[4] for f in frames if f[3] == "alert")
        assert set(alert) == {"id", "title", "header", "body", "priority"}, alert
        after = api.control("GET", "/state")
        assert len(after["notifications"]) >= before + 2, "a tick adds an alert and a plain notification"
        assert after["live_ticks"] >= 1

        # The screenshot of the window, at the asked width.
        state = wait_for(lambda: read_state(state_file).get("screenshot") and read_state(state_file),
                         timeout + 30, "the screenshot")
        width, _height = png_size(state["screenshot"])
        assert width == WIDTH, f"the screenshot is {width} px wide"
        assert state["screenshot_colours"] >= 8, "the screenshot is blank"
        assert state["screenshot_signed_in"], "the screenshot was taken before the sign-in"
        print(f"checks done {time.monotonic() - started_at:.1f} s after the program started")

        # Stopping the program stops everything the demo started.
        home = os.path.join(state["root"], "home")
        assert processes_with_home(home), "the private session's peers are not where the test looks"
        os.kill(program_pid, signal.SIGTERM)
        assert launcher.wait(timeout=60) == 0, f"the demo ended with status {launcher.returncode}"
        started = list(state["pids"].values())

        def leftovers() -> list[int]:
            return sorted({p for p in started if alive(p)} | set(processes_with_home(home)))

        deadline = time.monotonic() + 10
        while leftovers() and time.monotonic() < deadline:
            time.sleep(0.2)
        assert not leftovers(), f"still running after the demo ended: {leftovers()}"
        assert not os.path.exists(state["root"]), "the throwaway home was left behind"
        assert read_state(state_file).get("phase") == "stopped"
    finally:
        if launcher.poll() is None:
            launcher.send_signal(signal.SIGTERM)
            try:
                launcher.wait(timeout=60)
            except subprocess.TimeoutExpired:
                launcher.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
