#!/usr/bin/env python3
"""Self-test of the service double: its endpoints, faults, recording and live channel.

Starts the double the way the fixtures do (a subprocess with a throwaway CA) and
talks to it over HTTPS and WSS with aiohttp's client, trusting only that CA.
"""

from __future__ import annotations

import asyncio
import json
import os
import ssl
import sys
import unittest
import urllib.parse
from datetime import datetime, timedelta, timezone

import aiohttp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from double_process import DoubleProcess  # noqa: E402
GRANT = "urn:ietf:params:oauth:grant-type:device_code"
PROBLEM_KEYS = {"code", "title", "status", "detail", "instance"}


class DoubleCase(unittest.IsolatedAsyncioTestCase):
    """One double per class, reset before each test, and the helpers."""

    double: DoubleProcess
    double_args: tuple[str, ...] = ()

    @classmethod
    def setUpClass(cls) -> None:
        cls.double = DoubleProcess(extra_args=cls.double_args)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.double.stop()

    async def asyncSetUp(self) -> None:
        info = self.double.info
        self.api = info["base_url"] + "/" + info["api_version"]
        self.ws_url = info["base_url"].replace("https://", "wss://") + "/client/websocket?vsn=2.0.0"
        self.ctl = info["control_url"] + "/control"
        self.tls = ssl.create_default_context(cafile=info["ca_file"])
        self.http = aiohttp.ClientSession()
        await self.control("POST", "/reset")
        self.token = (await self.control("POST", "/tokens"))["token"]

    async def asyncTearDown(self) -> None:
        await self.http.close()

    # ------------------------------------------------------------- helpers

    async def control(self, method: str, path: str, body=None, **params):
        async with self.http.request(method, self.ctl + path, json=body, params=params) as r:
            self.assertLess(r.status, 300, await r.text())
            return await r.json()

    async def call(self, method: str, path: str, body=None, *, token: str | None = "default",
                   headers=None, data=None):
        hdrs = {"accept": "application/json"}
        if token == "default":
            token = self.token
        if token is not None:
            hdrs["authorization"] = "Bearer " + token
        if body is not None:
            hdrs["content-type"] = "application/json"
            data = json.dumps(body, separators=(",", ":"))
        hdrs.update(headers or {})
        async with self.http.request(method, self.api + path, data=data, headers=hdrs, ssl=self.tls) as r:
            raw = await r.read()
            if r.content_type.endswith("json"):
                return r.status, r.headers, json.loads(raw)
            return r.status, r.headers, (raw.decode() if raw else None)

    def assertProblem(self, result, status: int, code: str) -> None:
        got_status, _, doc = result
        self.assertEqual(got_status, status, doc)
        self.assertEqual(doc["code"], code)
        self.assertEqual(doc["status"], status)
        self.assertLessEqual(PROBLEM_KEYS, set(doc))

    async def sync_all(self, cursor: str | None = None) -> tuple[list[dict], str]:
        pages = []
        while True:
            path = "/sync" if cursor is None else "/sync?cursor=" + urllib.parse.quote(cursor, safe="")
            status, _, page = await self.call("GET", path)
            self.assertEqual(status, 200, page)
            pages.append(page)
            cursor = page["cursor"]
            if page["next_pull"]["when"] != "immediately":
                return pages, cursor

    async def connect(self, token: str | None = "default") -> aiohttp.ClientWebSocketResponse:
        headers = {"x-vorna-bearer": self.token if token == "default" else token} if token else {}
        return await self.http.ws_connect(self.ws_url, headers=headers, ssl=self.tls, autoclose=False)

    async def next_frame(self, ws, timeout: float = 2.0) -> list:
        msg = await ws.receive(timeout)
        self.assertEqual(msg.type, aiohttp.WSMsgType.TEXT, msg)
        return json.loads(msg.data)


class DoubleTest(DoubleCase):
    """The double as every test starts it."""

    # ------------------------------------------------------------- sign-in

    async def test_device_grant_from_pending_to_bearer(self) -> None:
        status, _, grant = await self.call("POST", "/auth/device", {"label": "desk"}, token=None)
        self.assertEqual(status, 200)
        self.assertEqual(set(grant), {"device_code", "expires_in", "interval", "user_code", "verification_uri",
                                      "verification_uri_complete"})
        self.assertTrue(grant["verification_uri_complete"].startswith("https://127.0.0.1:"))
        self.assertIn(grant["user_code"], grant["verification_uri_complete"])
        poll = {"device_code": grant["device_code"], "grant_type": GRANT}
        self.assertProblem(await self.call("POST", "/auth/token", poll, token=None), 400, "authorization_pending")
        approved = await self.control("POST", "/device/approve", {"user_code": grant["user_code"]})
        self.assertEqual(approved["state"], "approved")
        status, _, reply = await self.call("POST", "/auth/token", poll, token=None)
        self.assertEqual((status, reply["token_type"]), (200, "Bearer"))
        # the new bearer works; the device code is used up
        self.assertEqual((await self.call("GET", "/auth/session", token=reply["access_token"]))[0], 200)
        self.assertProblem(await self.call("POST", "/auth/token", poll, token=None), 400, "invalid_grant")

    async def test_plain_start_has_no_demo_behaviour(self) -> None:
        # no sample inbox, no sign-in approved by itself, nothing sent on a timer
        state = await self.control("GET", "/state")
        self.assertEqual((state["notifications"], state["config"]["auto_approve_ms"]), ([], None))
        _, _, grant = await self.call("POST", "/auth/device", {}, token=None)
        await asyncio.sleep(0.4)
        poll = {"device_code": grant["device_code"], "grant_type": GRANT}
        self.assertProblem(await self.call("POST", "/auth/token", poll, token=None), 400, "authorization_pending")
        self.assertEqual((await self.control("GET", "/state"))["live_ticks"], 0)

    async def test_device_grant_endings(self) -> None:
        for verb, code in (("deny", "access_denied"), ("expire", "expired_token")):
            with self.subTest(verb=verb):
                _, _, grant = await self.call("POST", "/auth/device", {}, token=None)
                await self.control("POST", f"/device/{verb}")
                poll = {"device_code": grant["device_code"], "grant_type": GRANT}
                self.assertProblem(await self.call("POST", "/auth/token", poll, token=None), 400, code)
        # a lifetime of 0 expires the code by itself
        await self.control("POST", "/config", {"device_expires_in": 0})
        _, _, grant = await self.call("POST", "/auth/device", {}, token=None)
        await asyncio.sleep(0.01)
        poll = {"device_code": grant["device_code"], "grant_type": GRANT}
        self.assertProblem(await self.call("POST", "/auth/token", poll, token=None), 400, "expired_token")

    async def test_token_polling_faster_than_interval_is_throttled(self) -> None:
        await self.control("POST", "/config", {"enforce_interval": True, "device_interval": 30})
        _, _, grant = await self.call("POST", "/auth/device", {}, token=None)
        poll = {"device_code": grant["device_code"], "grant_type": GRANT}
        self.assertProblem(await self.call("POST", "/auth/token", poll, token=None), 400, "authorization_pending")
        result = await self.call("POST", "/auth/token", poll, token=None)
        self.assertProblem(result, 429, "throttled")
        self.assertEqual(result[1]["Retry-After"], "30")

    async def test_request_body_checks(self) -> None:
        cases = [
            ("no content type", {"content-type": "text/plain"}, b'{"label":"x"}', 415, "unsupported_media_type"),
            ("not JSON", {"content-type": "application/json"}, b"{", 400, "invalid_parameters"),
            ("label too long", {"content-type": "application/json"},
             json.dumps({"label": "x" * 101}).encode(), 422, "invalid_parameters"),
        ]
        for name, headers, data, status, code in cases:
            with self.subTest(name):
                self.assertProblem(await self.call("POST", "/auth/device", token=None, headers=headers, data=data),
                                   status, code)
        status, _, doc = await self.call("POST", "/auth/device", token=None,
                                         headers={"content-type": "application/json"},
                                         data=json.dumps({"label": "x" * 101}).encode())
        self.assertEqual(doc["invalid_params"][0]["name"], "label")

    async def test_every_authenticated_endpoint_wants_a_known_bearer(self) -> None:
        endpoints = [
            ("GET", "/auth/session", None), ("DELETE", "/auth/session", None),
            ("POST", "/auth/handoff", {"return_to": "/settings"}), ("GET", "/account", None),
            ("GET", "/sync", None), ("POST", "/notifications/mark-read", None),
            ("DELETE", "/notifications", None), ("GET", "/notifications/1", None),
            ("DELETE", "/notifications/1", None),
            ("POST", "/destinations/register", {"device": "d", "type": "linux"}),
            ("PUT", "/destinations/current", {"device": "d", "dnd": False, "min_priority": "normal"}),
            ("PUT", "/destinations/1001/pause", {"paused": True}),
        ]
        for method, path, body in endpoints:
            for token in (None, "unknown-token"):
                with self.subTest(method=method, path=path, token=token):
                    result = await self.call(method, path, body, token=token)
                    self.assertProblem(result, 401, "invalid_token")
                    self.assertIn("Bearer", result[1]["WWW-Authenticate"])

    async def test_unknown_endpoints_answer_not_found(self) -> None:
        self.assertProblem(await self.call("GET", "/nothing-here"), 404, "not_found")
        self.assertEqual((await self.call("PATCH", "/sync"))[0], 405)
        self.assertEqual([r["answer"] for r in await self.control("GET", "/requests")], [404, 405])

    async def test_session_sign_out_and_handoff(self) -> None:
        status, _, reply = await self.call("GET", "/auth/session")
        self.assertEqual((status, reply), (200, {"authenticated": True}))
        await self.control("POST", "/config", {"session_authenticated": False})
        self.assertEqual((await self.call("GET", "/auth/session"))[2], {"authenticated": False})
        status, _, reply = await self.call("POST", "/auth/handoff", {"return_to": "/settings/sources"})
        self.assertEqual(status, 200)
        self.assertIn("return_to=%2Fsettings%2Fsources", reply["handoff_url"])
        self.assertProblem(await self.call("POST", "/auth/handoff", {"return_to": "settings"}),
                           422, "invalid_parameters")
        self.assertEqual((await self.call("DELETE", "/auth/session", {"device": "dev-1"}))[0], 204)
        self.assertProblem(await self.call("GET", "/auth/session"), 401, "invalid_token")
        recorded = (await self.control("GET", "/requests"))[-2]
        self.assertEqual((recorded["method"], recorded["endpoint"], recorded["body"]),
                         ("DELETE", "/auth/session", '{"device":"dev-1"}'))

    async def test_blocking_control_helper(self) -> None:
        # the helper the (synchronous) UI tests use
        state = await asyncio.to_thread(self.double.control, "GET", "/state")
        self.assertEqual(state["tokens"], [self.token])
        self.assertTrue(self.double.api_url("/sync").endswith("/2/sync"))
        self.assertEqual(self.double.client_env()["SSL_CERT_FILE"], self.double.ca_file)

    async def test_account_follows_the_requested_language(self) -> None:
        _, _, account = await self.call("GET", "/account")
        self.assertEqual((account["username"], account["locale"]), ("tester", "en"))
        _, _, account = await self.call("GET", "/account", headers={"accept-language": "de-DE, en;q=0.5"})
        self.assertEqual(account["locale"], "de")
        await self.control("POST", "/account", {**account, "username": "other"})
        self.assertEqual((await self.call("GET", "/account"))[2]["username"], "other")

    # ---------------------------------------------------------------- sync

    async def test_paged_sync_with_cursor_and_changes(self) -> None:
        await self.control("POST", "/config", {"page_size": 3})
        await self.control("POST", "/notifications", {"count": 7})
        pages, cursor = await self.sync_all()
        self.assertEqual([[op["id"] for op in p["ops"]] for p in pages], [[1, 2, 3], [4, 5, 6], [7]])
        self.assertEqual([p["next_pull"]["when"] for p in pages], ["immediately", "immediately", "routinely"])
        note = pages[0]["ops"][0]["notification"]
        self.assertEqual(set(note) >= {"application", "date", "event", "id", "priority"}, True)
        # the client sent the stored cursors back percent-encoded; the double read them back
        recorded = await self.control("GET", "/requests")
        self.assertEqual([r["query"] for r in recorded[-3:]][0], "")
        self.assertEqual([r["query"] for r in recorded[-2:]],
                         ["cursor=" + urllib.parse.quote(p["cursor"], safe="") for p in pages[:2]])
        self.assertTrue(all(p["cursor"].endswith("==") for p in pages))
        # nothing new: one empty page; then a delete, a mark-read and a new notification
        pages, cursor = await self.sync_all(cursor)
        self.assertEqual(pages[0]["ops"], [])
        self.assertEqual((await self.call("DELETE", "/notifications/2"))[0], 204)
        self.assertProblem(await self.call("DELETE", "/notifications/2"), 404, "not_found")
        status, _, marked = await self.call("POST", "/notifications/mark-read")
        self.assertEqual(marked, {"read_watermark": 7})
        await self.control("POST", "/notifications", {"count": 1})
        pages, cursor = await self.sync_all(cursor)
        self.assertEqual([(op["id"], op["op"]) for op in pages[0]["ops"]], [(2, "delete"), (8, "upsert")])
        self.assertEqual(pages[0]["notification"]["read_watermark"], 7)
        self.assertEqual((await self.call("GET", "/notifications/8"))[2]["id"], 8)
        status, _, cleared = await self.call("DELETE", "/notifications")
        self.assertEqual(cleared, {"delete_watermark": 8})
        pages, cursor = await self.sync_all(cursor)
        ops = [op for p in pages for op in p["ops"]]
        self.assertEqual(sorted(op["id"] for op in ops), [1, 3, 4, 5, 6, 7, 8])
        self.assertTrue(all(op["op"] == "delete" for op in ops))
        self.assertEqual(pages[-1]["notification"]["delete_watermark"], 8)

    async def test_stale_and_unknown_cursors(self) -> None:
        await self.control("POST", "/notifications", {"count": 2})
        _, cursor = await self.sync_all()
        await self.control("POST", "/epoch")
        status, _, page = await self.call("GET", "/sync?cursor=" + urllib.parse.quote(cursor, safe=""))
        self.assertEqual((status, page["reset"], page["ops"]), (200, True, []))
        self.assertProblem(await self.call("GET", "/sync?cursor=not-a-cursor"), 404, "not_found")
        # a cursor from before a reset of the double also gets a reset page
        await self.control("POST", "/reset")
        self.token = (await self.control("POST", "/tokens"))["token"]
        status, _, page = await self.call("GET", "/sync?cursor=" + urllib.parse.quote(cursor, safe=""))
        self.assertEqual((status, page["reset"]), (200, True))

    async def test_runaway_service_says_immediately_forever(self) -> None:
        await self.control("POST", "/config", {"immediately_forever": True})
        cursor = None
        for _ in range(3):
            path = "/sync" if cursor is None else "/sync?cursor=" + urllib.parse.quote(cursor, safe="")
            _, _, page = await self.call("GET", path)
            self.assertEqual(page["next_pull"]["when"], "immediately")
            cursor = page["cursor"]

    # -------------------------------------------------------- destinations

    async def test_destination_register_update_and_pause(self) -> None:
        body = {"device": "dev-1", "name": "desk", "type": "linux"}
        status, _, dest = await self.call("POST", "/destinations/register", body)
        self.assertEqual(status, 200)
        self.assertEqual(set(dest), {"confirmed", "dnd", "id", "min_priority", "paused", "quiet_hours", "sounds",
                                     "type"})
        again = (await self.call("POST", "/destinations/register", body))[2]
        self.assertEqual(again["id"], dest["id"])
        settings = {"device": "dev-1", "dnd": True, "min_priority": "high",
                    "quiet_hours": {"allow_emergency": True, "enabled": True, "end": "07:00", "start": "22:00",
                                    "utc_offset": 60}, "sounds": {"high": "chime"}}
        status, _, updated = await self.call("PUT", "/destinations/current", settings)
        self.assertEqual((status, updated["dnd"], updated["quiet_hours"]["start"], updated["sounds"]),
                         (200, True, "22:00", {"high": "chime"}))
        for name, change in (("bad time", {"quiet_hours": {"enabled": True, "start": "7:00", "end": "08:00"}}),
                             ("enabled without end", {"quiet_hours": {"enabled": True, "start": "07:00"}}),
                             ("bad priority", {"min_priority": "Normal"})):
            with self.subTest(name):
                self.assertProblem(await self.call("PUT", "/destinations/current", {**settings, **change}),
                                   422, "invalid_parameters")
        self.assertProblem(await self.call("PUT", "/destinations/current", {**settings, "device": "other"}),
                           404, "not_found")
        paused = (await self.call("PUT", f"/destinations/{dest['id']}/pause", {"paused": True}))[2]
        self.assertTrue(paused["paused"])
        await self.control("POST", "/config", {"pause_not_clearable": True})
        self.assertProblem(await self.call("PUT", f"/destinations/{dest['id']}/pause", {"paused": False}),
                           409, "pause_not_clearable")
        await self.control("POST", "/config", {"destination_limit": 1})
        self.assertProblem(await self.call("POST", "/destinations/register", {"device": "dev-2", "type": "linux"}),
                           403, "destination_limit_reached")

    # -------------------------------------------------- faults, recording

    async def test_scripted_faults_hit_only_the_next_k_requests(self) -> None:
        await self.control("POST", "/faults", {"method": "GET", "path": "/sync", "count": 2, "status": 429,
                                               "retry_after": 120})
        for _ in range(2):
            result = await self.call("GET", "/sync")
            self.assertProblem(result, 429, "throttled")
            self.assertEqual(result[1]["Retry-After"], "120")
        self.assertEqual((await self.call("GET", "/sync"))[0], 200)

    async def test_fault_kinds(self) -> None:
        await self.control("POST", "/faults", {"path": "/account", "status": 503, "body": "<html>down</html>"})
        async with self.http.get(self.api + "/account", ssl=self.tls,
                                 headers={"authorization": "Bearer " + self.token}) as r:
            self.assertEqual((r.status, await r.text()), (503, "<html>down</html>"))
        await self.control("POST", "/faults", {"path": "/account", "action": "malformed"})
        async with self.http.get(self.api + "/account", ssl=self.tls,
                                 headers={"authorization": "Bearer " + self.token}) as r:
            self.assertEqual(r.status, 200)
            with self.assertRaises(ValueError):
                json.loads(await r.text())
        # (a POST: aiohttp's client retries an idempotent request once on a dropped connection)
        await self.control("POST", "/faults", {"path": "/notifications/mark-read", "action": "drop"})
        with self.assertRaises(aiohttp.ClientError):
            await self.call("POST", "/notifications/mark-read")
        await self.control("POST", "/faults", {"path": "/account", "action": "delay", "delay_ms": 300})
        started = asyncio.get_running_loop().time()
        self.assertEqual((await self.call("GET", "/account"))[0], 200)
        self.assertGreaterEqual(asyncio.get_running_loop().time() - started, 0.29)
        await self.control("POST", "/faults", {"path": "/account", "action": "silent"})
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(self.call("GET", "/account"), 0.3)

    async def test_held_request_answers_after_release(self) -> None:
        await self.control("POST", "/faults", {"path": "/notifications/mark-read", "action": "hold"})
        call = asyncio.create_task(self.call("POST", "/notifications/mark-read"))
        await self.control("GET", "/requests", min=1, timeout_ms=2000)
        await asyncio.sleep(0.1)
        self.assertFalse(call.done())
        self.assertEqual((await self.control("POST", "/release"))["released"], 1)
        self.assertEqual((await call)[0], 200)
        # Held, then refused with a scripted status.
        await self.control("POST", "/faults", {"path": "/notifications/mark-read", "action": "hold",
                                               "then": "status", "status": 503})
        call = asyncio.create_task(self.call("POST", "/notifications/mark-read"))
        await asyncio.sleep(0.2)
        self.assertFalse(call.done())
        self.assertEqual((await self.control("POST", "/release"))["released"], 1)
        self.assertEqual((await call)[0], 503)

    async def test_records_headers_in_order_and_body_bytes(self) -> None:
        body = b'{"device_code":"x","grant_type":"' + GRANT.encode() + b'"}'
        headers = {"content-type": "application/json", "accept": "application/json", "x-extra": "1"}
        async with self.http.post(self.api + "/auth/token", data=body, headers=headers, ssl=self.tls):
            pass
        rec = (await self.control("GET", "/requests"))[-1]
        self.assertEqual((rec["method"], rec["path"], rec["endpoint"]), ("POST", "/2/auth/token", "/auth/token"))
        names = [h[0] for h in rec["headers"]]
        self.assertLess(names.index("content-type"), names.index("accept"))
        self.assertLess(names.index("accept"), names.index("x-extra"))
        self.assertEqual(rec["body"].encode(), body)
        self.assertEqual(rec["answer"], 400)

    # -------------------------------------------------------- live channel

    async def test_channel_joins_heartbeats_and_pushes(self) -> None:
        dest = (await self.call("POST", "/destinations/register", {"device": "dev-1", "type": "linux"}))[2]
        ws = await self.connect()
        await ws.send_str('["1","1","sync","phx_join",{}]')
        self.assertEqual(await self.next_frame(ws), ["1", "1", "sync", "phx_reply", {"status": "ok", "response": {}}])
        await ws.send_str('[null,"2","phoenix","heartbeat",{}]')
        self.assertEqual(await self.next_frame(ws), [None, "2", "phoenix", "phx_reply",
                                                     {"status": "ok", "response": {}}])
        topic = f"alerts:{dest['id']}"
        await ws.send_str(json.dumps(["1", "1", topic, "phx_join", {}]))
        self.assertEqual((await self.next_frame(ws))[4]["status"], "ok")
        await ws.send_str('["1","1","alerts:999","phx_join",{}]')
        self.assertEqual(await self.next_frame(ws), ["1", "1", "alerts:999", "phx_reply",
                                                     {"status": "error", "response": {"reason": "unauthorized"}}])
        sent = await self.control("POST", "/alert", {"notification": {"priority": "high"}})
        self.assertEqual(sent["sent"], 1)
        alert = await self.next_frame(ws)
        self.assertEqual(alert[2:4], [topic, "alert"])
        self.assertEqual((alert[4]["id"], alert[4]["priority"]), (sent["id"], "high"))
        self.assertEqual((await self.next_frame(ws))[2:4], ["sync", "sync"])
        await self.control("POST", "/account", {**(await self.call("GET", "/account"))[2]}, push="1")
        self.assertEqual((await self.next_frame(ws))[2:4], ["sync", "account"])
        await self.control("POST", "/push", {"topic": "sync", "event": "alert", "payload": {}, "force": True})
        self.assertEqual((await self.next_frame(ws))[2:4], ["sync", "alert"])
        await ws.close(code=1000, message=b"reconnect")
        frames = await self.control("GET", "/frames", min=1)
        while frames[-1]["kind"] != "close":
            frames = await self.control("GET", "/frames", min=len(frames) + 1, timeout_ms=2000)
        self.assertEqual((frames[-1]["by"], frames[-1]["code"], frames[-1]["reason"]), ("client", 1000, "reconnect"))
        client_texts = [f["data"] for f in frames if f["kind"] == "text"]
        self.assertEqual(client_texts[:2], ['["1","1","sync","phx_join",{}]', '[null,"2","phoenix","heartbeat",{}]'])

    async def test_channel_refusals(self) -> None:
        for name, token, config, status in (("no bearer", None, {}, 401), ("unknown bearer", "nope", {}, 401),
                                            ("refused upgrade", "default", {"refuse_upgrade": 503}, 503)):
            with self.subTest(name):
                await self.control("POST", "/config", {"refuse_upgrade": None, **config})
                with self.assertRaises(aiohttp.WSServerHandshakeError) as caught:
                    await self.connect(token)
                self.assertEqual(caught.exception.status, status)
        await self.control("POST", "/config", {"refuse_upgrade": None, "refuse_joins": "unauthorized",
                                               "silent_heartbeats": True})
        ws = await self.connect()
        await ws.send_str('["1","1","sync","phx_join",{}]')
        self.assertEqual((await self.next_frame(ws))[4], {"status": "error", "response": {"reason": "unauthorized"}})
        await ws.send_str('[null,"2","phoenix","heartbeat",{}]')
        with self.assertRaises(asyncio.TimeoutError):
            await ws.receive(0.3)
        await self.control("POST", "/config", {"refuse_joins": None, "ignore_joins": True})
        await ws.send_str('["3","3","sync","phx_join",{}]')
        with self.assertRaises(asyncio.TimeoutError):
            await ws.receive(0.3)
        await ws.close()

    async def test_channel_endings(self) -> None:
        for action, extra, expected in (("close", {"code": 4000, "reason": "bye"}, (4000, "bye")),
                                        # aiohttp reads a close frame without a status as 0
                                        ("close_no_code", {}, (0, None)),
                                        ("drop", {}, None)):
            with self.subTest(action):
                ws = await self.connect()
                await ws.send_str('["1","1","sync","phx_join",{}]')
                await self.next_frame(ws)
                await self.control("POST", "/socket", {"action": action, **extra})
                msg = await ws.receive(2.0)
                if expected is None:
                    self.assertIn(msg.type, (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR))
                else:
                    self.assertEqual(msg.type, aiohttp.WSMsgType.CLOSE)
                    self.assertEqual(msg.data, expected[0])
                    if expected[1] is not None:
                        self.assertEqual(msg.extra, expected[1])
                await ws.close()

    async def test_sign_out_ends_the_live_connection(self) -> None:
        ws = await self.connect()
        await self.call("DELETE", "/auth/session")
        msg = await ws.receive(2.0)
        self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.CLOSE, 4001))
        await ws.close()


class DemoDoubleTest(DoubleCase):
    """The double as the demo starts it: a sample inbox, sign-ins approved by
    themselves, an alert and a new notification on a (here short) timer."""

    double_args = ("--demo", "--approve-after", "0.3", "--live-every", "0.6")

    async def test_sample_inbox(self) -> None:
        pages, _ = await self.sync_all()
        self.assertGreater(len(pages), 3, "a few hundred notifications take several pages")
        ops = [op for page in pages for op in page["ops"]]
        notes = [op["notification"] for op in ops]
        self.assertTrue(all(op["op"] == "upsert" for op in ops))
        self.assertGreaterEqual(len(notes), 240)
        self.assertGreaterEqual(len({n["application"] for n in notes}), 6)
        self.assertEqual({n["priority"] for n in notes},
                         {"very_low", "moderate", "normal", "high", "emergency"})
        # the newest is not in the future, the oldest a week back; ids follow the dates
        now = datetime.now(timezone.utc)
        dates = [datetime.fromisoformat(n["date"].replace("Z", "+00:00")) for n in notes]
        self.assertEqual(dates, sorted(dates))
        self.assertEqual([n["id"] for n in notes], sorted(n["id"] for n in notes))
        self.assertLessEqual(max(dates), now)
        midnight = now.astimezone().replace(hour=0, minute=0, second=0, microsecond=0)
        days = {"today": 0, "yesterday": 0, "earlier": 0}
        for date in dates:
            local = date.astimezone()
            days["today" if local >= midnight else
                 "yesterday" if local >= midnight - timedelta(days=1) else "earlier"] += 1
        self.assertGreater(days["earlier"], 100)
        self.assertGreater(days["yesterday"], 30)
        if now.astimezone() - midnight > timedelta(hours=1):
            self.assertGreater(days["today"], 0)
        # some read (up to the watermark), some unread
        watermark = pages[-1]["notification"]["read_watermark"]
        read = [n for n in notes if n["id"] <= watermark]
        self.assertTrue(read and len(read) < len(notes), watermark)
        # texts a person would send, links only to the reserved example domains
        self.assertTrue(all(n["event"] and "{" not in n["event"] for n in notes))
        links = [n["url"] for n in notes if "url" in n]
        self.assertTrue(links)
        self.assertTrue(all(urllib.parse.urlsplit(u).scheme == "https" and
                            urllib.parse.urlsplit(u).hostname.split(".", 1)[1] in
                            ("example.com", "example.org", "example.net") for u in links), links)
        _, _, account = await self.call("GET", "/account")
        self.assertEqual(account["email"], "sam@example.com")

    async def test_reset_brings_the_sample_back(self) -> None:
        before = (await self.control("GET", "/state"))["notifications"]
        await self.call("DELETE", "/notifications")
        self.assertEqual((await self.control("GET", "/state"))["notifications"], [])
        await self.control("POST", "/reset")
        self.assertEqual(len((await self.control("GET", "/state"))["notifications"]), len(before))

    async def test_sign_in_is_approved_by_itself(self) -> None:
        _, _, grant = await self.call("POST", "/auth/device", {}, token=None)
        poll = {"device_code": grant["device_code"], "grant_type": GRANT}
        self.assertProblem(await self.call("POST", "/auth/token", poll, token=None), 400, "authorization_pending")
        async with self.http.get(grant["verification_uri_complete"], ssl=self.tls) as r:
            self.assertIn("by itself", await r.text())
        await asyncio.sleep(0.6)
        status, _, reply = await self.call("POST", "/auth/token", poll, token=None)
        self.assertEqual(status, 200, reply)
        self.assertEqual((await self.call("GET", "/auth/session", token=reply["access_token"]))[0], 200)
        # a grant the user settled first stays settled
        _, _, grant = await self.call("POST", "/auth/device", {}, token=None)
        await self.control("POST", "/device/deny", {"user_code": grant["user_code"]})
        await asyncio.sleep(0.6)
        poll = {"device_code": grant["device_code"], "grant_type": GRANT}
        self.assertProblem(await self.call("POST", "/auth/token", poll, token=None), 400, "access_denied")

    async def test_live_alert_and_notification_on_every_tick(self) -> None:
        _, _, destination = await self.call("POST", "/destinations/register",
                                            {"device": "demo-desk", "type": "linux"})
        ws = await self.connect()
        await ws.send_str('["1","1","sync","phx_join",{}]')
        await ws.send_str(f'["2","2","alerts:{destination["id"]}","phx_join",{{}}]')
        self.assertEqual({tuple(f[2:4]) for f in [await self.next_frame(ws), await self.next_frame(ws)]},
                         {("sync", "phx_reply"), (f"alerts:{destination['id']}", "phx_reply")})
        start = await self.control("GET", "/state")
        alerts, syncs = [], 0
        while len(alerts) < 2:
            frame = await self.next_frame(ws, timeout=3.0)
            if frame[3] == "alert":
                alerts.append(frame[4])
            elif frame[3] == "sync":
                syncs += 1
        await ws.close()
        self.assertGreaterEqual(syncs, 2)
        for payload in alerts:
            self.assertEqual(set(payload), {"id", "title", "header", "body", "priority"})
            self.assertIn(payload["priority"], ("high", "emergency"))
        end = await self.control("GET", "/state")
        ticks = end["live_ticks"] - start["live_ticks"]
        self.assertGreaterEqual(ticks, 1)
        # each tick adds two notifications: the alert's and a plain one
        self.assertEqual(len(end["notifications"]) - len(start["notifications"]), 2 * ticks)
        self.assertIn(alerts[-1]["id"], end["notifications"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
