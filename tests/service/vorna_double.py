#!/usr/bin/env python3
"""A stand-in for the Vorna service on loopback, for integration and UI tests.

It serves the HTTPS API under "/{api_version}" and the live channel at
"/client/websocket?vsn=2.0.0" on one port, and a plain-HTTP control interface
on a second loopback port through which tests seed data, approve sign-ins,
inject faults, push frames and read back what the client sent.

Start it with --tls-dir DIR to make a throwaway certificate authority and a
server certificate for 127.0.0.1 in DIR (openssl), or with --no-tls for plain
HTTP. The first line on stdout is a JSON object with the bound ports, the
base address and the CA file; see README.md.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import binascii
import fnmatch
import itertools
import json
import os
import random
import re
import secrets
import signal
import ssl
import struct
import subprocess
import sys
import time
import urllib.parse
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import Any

from aiohttp import WSMsgType, web

import demo_inbox

PROBLEM_CODES = (
    "access_denied", "authorization_pending", "destination_limit_reached", "expired_token",
    "interactive_login_required", "invalid_api_key", "invalid_credentials", "invalid_grant",
    "invalid_idempotency_key", "invalid_parameters", "invalid_provider_key", "invalid_token",
    "not_found", "pause_not_clearable", "server_error", "throttled", "unsupported_media_type",
)
PROBLEM_TITLES = {code: code.replace("_", " ").capitalize() for code in PROBLEM_CODES}
PRIORITIES = ("very_low", "moderate", "normal", "high", "emergency")
SOUNDS = ("elysium", "rezso", "vibrate", "none", "bidi", "beep", "bleep", "chime")
DEVICE_PLATFORMS = ("ios", "mac", "android", "linux", "windows")
DEVICE_VARIANTS = ("app_store", "developer_id")
GRANT_TYPE = "urn:ietf:params:oauth:grant-type:device_code"
TIME_OF_DAY = re.compile(r"^([01][0-9]|2[0-3]):[0-5][0-9]$")

# Which problem code a scripted bare status answers with.
STATUS_CODES = {
    400: "invalid_parameters", 401: "invalid_token", 403: "access_denied", 404: "not_found",
    409: "invalid_parameters", 415: "unsupported_media_type", 422: "invalid_parameters",
    429: "throttled",
}


def rfc3339(moment: datetime) -> str:
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Problem(Exception):
    """A refusal answered as a problem document."""

    def __init__(self, status: int, code: str, detail: str, *, invalid_params=None, headers=None):
        super().__init__(detail)
        self.status = status
        self.code = code
        self.detail = detail
        self.invalid_params = invalid_params
        self.headers = headers or {}


def invalid(name: str, reason: str) -> Problem:
    return Problem(422, "invalid_parameters", "the request has invalid parameters",
                   invalid_params=[{"name": name, "pointer": "/" + name, "reason": reason}])


@dataclass
class Grant:
    device_code: str
    user_code: str
    issued: float
    expires_in: int
    interval: int
    label: str | None
    state: str = "pending"  # pending, approved, denied, expired, consumed
    polls: int = 0


@dataclass
class Fault:
    method: str
    path: str
    count: int  # remaining uses; negative means for ever
    action: str
    script: dict

    def matches(self, method: str, path: str) -> bool:
        return (self.method in ("*", method)) and fnmatch.fnmatchcase(path, self.path)


@dataclass
class Connection:
    id: int
    ws: web.WebSocketResponse
    request: web.Request
    token: str
    topics: dict[str, str | None] = field(default_factory=dict)  # topic -> join_ref
    server_close: tuple[int, str] | None = None
    generation: int = 0


DEFAULT_CONFIG: dict[str, Any] = {
    # sign-in
    "device_interval": 5,
    "device_expires_in": 600,
    "verification_uri": None,  # None: "{base}/device"
    "verification_uri_complete": None,  # None: "{base}/device?user_code=..."
    "token_type": "Bearer",
    "enforce_interval": False,  # answer a poll faster than the interval with 429 throttled
    "session_authenticated": True,  # what GET /auth/session says about a known bearer
    "auto_approve_ms": None,  # None, or approve each grant this long after it was issued
    # sync
    "page_size": 50,
    "routine_delay_ms": 30000,
    "last_page_when": "routinely",  # or "withheld"
    "immediately_forever": False,  # every page says "immediately" (a runaway service)
    "auto_push": True,  # push "sync" to joined clients when the inbox changes
    # destinations
    "destination_limit": 10,
    "pause_not_clearable": False,
    # live channel
    "refuse_upgrade": None,  # a status answered instead of the upgrade, e.g. 403
    "refuse_joins": None,  # None, or the reason of an error reply ("unauthorized")
    "ignore_joins": False,  # never answer a join
    "silent_heartbeats": False,  # never answer a heartbeat
}

DEFAULT_ACCOUNT: dict[str, Any] = {
    "created_at": "2024-05-01T10:00:00Z",
    "email": "tester@example.invalid",
    "locale": "en",
    "plan": {
        "access_through": None,
        "action": {"kind": "manage", "label": "Manage plan"},
        "kind": "free",
        "name": "Free",
        "renews": False,
        "status_label": "Active",
        "store": None,
        "tier": "free",
    },
    "terms_acceptance_required": False,
    "username": "tester",
}

ACCOUNT_LOCALES = ("en", "de", "fr", "es", "it")


class Double:
    def __init__(self, api_version: str, *, start_config: dict | None = None, seed=None):
        self.api_prefix = "/" + api_version.strip("/")
        self.base_url = ""
        self.ids = itertools.count(1)
        # What "the start" means for a reset: config knobs given on the command
        # line and a function that fills the inbox (the demo's sample).
        self.start_config = dict(start_config or {})
        self.seed = seed
        self.live_ticks = 0
        self.reset()

    # ------------------------------------------------------------------ state

    def reset(self) -> None:
        # Connections of an earlier generation still wind down after a reset; what they
        # do then is not recorded.
        self.generation = getattr(self, "generation", 0) + 1
        self.config = dict(DEFAULT_CONFIG)
        self.account = json.loads(json.dumps(DEFAULT_ACCOUNT))
        self.tokens: set[str] = set()
        self.revoked: set[str] = set()
        self.grants: dict[str, Grant] = {}
        self.last_poll: dict[str, float] = {}
        self.notifications: dict[int, dict] = {}
        self.log: list[tuple[int, int, str]] = []  # (seq, id, "upsert" | "delete")
        self.latest_seq: dict[int, int] = {}  # id -> seq of its last change
        self.seq = 0
        # a cursor handed out before a reset gets a reset page, not a refusal
        self.epoch = getattr(self, "epoch", 0) + 1
        self.next_id = 1
        self.min_id = 0
        self.read_watermark: int | None = None
        self.delete_watermark: int | None = None
        self.destinations: dict[int, dict] = {}
        self.devices: dict[str, int] = {}
        self.next_destination = 1001
        self.faults: list[Fault] = []
        self.held: list[asyncio.Event] = []
        self.silenced: list[asyncio.Event] = []
        self.requests: list[dict] = []
        self.frames: list[dict] = []
        self.connections: dict[int, Connection] = {}
        self.conn_ids = itertools.count(1)
        self.changed = asyncio.Event()
        self.config.update(self.start_config)
        if self.seed is not None:
            self.seed(self)

    def note_change(self) -> None:
        self.changed.set()
        self.changed = asyncio.Event()

    def approve_if_pending(self, grant: Grant) -> None:
        """Approves a grant by itself, as a user would in the browser; one that
        was settled, expired or dropped by a reset meanwhile stays as it is."""
        if self.grants.get(grant.device_code) is grant and grant.state == "pending":
            if time.monotonic() - grant.issued <= grant.expires_in:
                grant.state = "approved"
                self.note_change()

    def new_token(self) -> str:
        token = "vt_" + secrets.token_urlsafe(24)
        self.tokens.add(token)
        return token

    def add_notification(self, fields: dict) -> dict:
        nid = int(fields.get("id", self.next_id))
        self.next_id = max(self.next_id, nid + 1)
        base = datetime(2026, 1, 1, 9, 0, tzinfo=timezone.utc)
        apps = ("Backups", "Monitoring", "Deploys")
        note = {
            "application": apps[nid % len(apps)],
            "date": rfc3339(base + timedelta(minutes=nid)),
            "description": f"Details of notification {nid}",
            "event": f"Event {nid}",
            "id": nid,
            "priority": PRIORITIES[nid % len(PRIORITIES)],
            "source_id": 100 + nid % 7,
            "url": None,
        }
        note.update({k: v for k, v in fields.items() if k in note})
        self.notifications[nid] = note
        self.record_change(nid, "upsert")
        return note

    def record_change(self, nid: int, op: str) -> None:
        self.seq += 1
        self.log.append((self.seq, nid, op))
        self.latest_seq[nid] = self.seq

    # Cursors are opaque to the client: base64 of a format byte, the epoch and the log
    # position. Thirteen bytes always end in "==", so a client must percent-encode them.
    def make_cursor(self, seq: int) -> str:
        return base64.b64encode(struct.pack(">BIQ", 1, self.epoch, seq)).decode()

    def read_cursor(self, cursor: str) -> tuple[int, int] | None:
        try:
            version, epoch, seq = struct.unpack(">BIQ", base64.b64decode(cursor, validate=True))
        except (ValueError, binascii.Error, struct.error):
            return None
        return (epoch, seq) if version == 1 else None

    def meta(self) -> dict:
        meta: dict[str, Any] = {"min_id": self.min_id}
        if self.read_watermark is not None:
            meta["read_watermark"] = self.read_watermark
        if self.delete_watermark is not None:
            meta["delete_watermark"] = self.delete_watermark
        return meta

    def sync_page(self, since: int) -> dict:
        # The last change of every id after `since`, in log order. The log's
        # sequence numbers are its positions + 1, so the scan starts right
        # at `since` and stops one entry past a full page: a page costs the
        # same at the start and the end of a large inbox.
        size = max(1, int(self.config["page_size"]))
        pending: list[tuple[int, int, str]] = []
        for index in range(max(since, 0), len(self.log)):
            seq, nid, op = self.log[index]
            if self.latest_seq[nid] == seq:
                pending.append((seq, nid, op))
                if len(pending) > size:
                    break
        page, rest = pending[:size], pending[size:]
        ops = []
        for _, nid, op in page:
            if op == "upsert":
                note = {k: v for k, v in self.notifications[nid].items() if v is not None}
                ops.append({"entity": "notification", "id": nid, "notification": note, "op": "upsert"})
            else:
                ops.append({"entity": "notification", "id": nid, "op": "delete"})
        cursor_seq = page[-1][0] if page else max(since, 0)
        if rest or self.config["immediately_forever"]:
            next_pull = {"delay_ms": 0, "when": "immediately"}
        else:
            when = self.config["last_page_when"]
            next_pull = {"delay_ms": int(self.config["routine_delay_ms"]), "when": when}
        return {
            "cursor": self.make_cursor(cursor_seq),
            "next_pull": next_pull,
            "notification": self.meta(),
            "ops": ops,
            "reset": False,
        }

    def destination_json(self, dest: dict) -> dict:
        return {k: dest[k] for k in ("confirmed", "dnd", "id", "min_priority", "paused",
                                     "quiet_hours", "sounds", "type")}

    # ----------------------------------------------------------- recording

    def record_request(self, request: web.Request, body: bytes) -> dict:
        entry = {
            "index": len(self.requests),
            "time": time.time(),
            "method": request.method,
            "path": request.path,
            "endpoint": self.endpoint_path(request.path),
            "query": request.query_string,
            "raw_path": request.raw_path,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode(),
            "answer": None,
        }
        self.requests.append(entry)
        self.note_change()
        return entry

    def record_frame(self, conn: "Connection", kind: str, data: Any, extra: dict | None = None) -> None:
        if conn.generation != self.generation:
            return
        entry = {"index": len(self.frames), "time": time.time(), "connection": conn.id, "kind": kind,
                 "data": data}
        if extra:
            entry.update(extra)
        self.frames.append(entry)
        self.note_change()

    def endpoint_path(self, path: str) -> str:
        if path == self.api_prefix or path.startswith(self.api_prefix + "/"):
            return path[len(self.api_prefix):] or "/"
        return path

    # -------------------------------------------------------------- faults

    def take_fault(self, method: str, path: str) -> Fault | None:
        for fault in self.faults:
            if fault.count != 0 and fault.matches(method, path):
                if fault.count > 0:
                    fault.count -= 1
                return fault
        return None


def problem_response(double: Double, request: web.Request, problem: Problem) -> web.Response:
    doc: dict[str, Any] = {
        "code": problem.code,
        "detail": problem.detail,
        "instance": f"urn:vorna-double:request:{len(double.requests) - 1}",
        "status": problem.status,
        "title": PROBLEM_TITLES.get(problem.code, problem.code),
    }
    if problem.invalid_params is not None:
        doc["invalid_params"] = problem.invalid_params
    headers = dict(problem.headers)
    if problem.status == 401:
        headers.setdefault("WWW-Authenticate", 'Bearer error="invalid_token"')
    return web.json_response(doc, status=problem.status, headers=headers,
                             content_type="application/problem+json")


async def read_json(request: web.Request, body: bytes, *, required: bool = True) -> Any:
    if not body:
        if required:
            raise Problem(415, "unsupported_media_type", "a JSON body is required")
        return None
    ctype = request.headers.get("content-type", "").split(";")[0].strip().lower()
    if ctype != "application/json":
        raise Problem(415, "unsupported_media_type", "the body must be application/json")
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Problem(400, "invalid_parameters", "the body is not valid JSON")


def object_body(value: Any) -> dict:
    if not isinstance(value, dict):
        raise Problem(422, "invalid_parameters", "the body must be a JSON object")
    return value


def text_field(body: dict, name: str, *, required: bool, lo: int = 0, hi: int = 1 << 30) -> str | None:
    value = body.get(name)
    if value is None:
        if required:
            raise invalid(name, "is required")
        return None
    if not isinstance(value, str):
        raise invalid(name, "must be a string")
    if not lo <= len(value) <= hi:
        raise invalid(name, f"must have {lo} to {hi} characters")
    return value


def bool_field(body: dict, name: str) -> bool:
    value = body.get(name)
    if not isinstance(value, bool):
        raise invalid(name, "must be true or false")
    return value


class Service:
    """The HTTPS API and the live channel."""

    def __init__(self, double: Double):
        self.d = double

    def routes(self) -> list:
        p = self.d.api_prefix
        return [
            web.post(p + "/auth/device", self.auth_device),
            web.post(p + "/auth/token", self.auth_token),
            web.get(p + "/auth/session", self.session_status),
            web.delete(p + "/auth/session", self.sign_out),
            web.post(p + "/auth/handoff", self.handoff),
            web.get(p + "/account", self.get_account),
            web.get(p + "/sync", self.sync),
            web.post(p + "/notifications/mark-read", self.mark_read),
            web.delete(p + "/notifications", self.delete_all),
            web.get(p + r"/notifications/{id:-?[0-9]+}", self.get_notification),
            web.delete(p + r"/notifications/{id:-?[0-9]+}", self.delete_one),
            web.post(p + "/destinations/register", self.register),
            web.put(p + "/destinations/current", self.update_destination),
            web.put(p + r"/destinations/{id:-?[0-9]+}/pause", self.pause),
            web.get("/client/websocket", self.websocket),
            web.get("/device", self.approval_page),
        ]

    # A middleware records every request and applies scripted faults before
    # the handler runs.
    @web.middleware
    async def middleware(self, request: web.Request, handler):
        body = await request.read()
        entry = self.d.record_request(request, body)
        request["body"] = body
        fault = self.d.take_fault(request.method, self.d.endpoint_path(request.path))
        response = None
        if fault is not None:
            entry["fault"] = fault.action
            response = await self.apply_fault(request, fault)
        if response is None:
            try:
                response = await handler(request)
            except Problem as problem:
                response = problem_response(self.d, request, problem)
            except web.HTTPNotFound:
                response = problem_response(self.d, request, Problem(404, "not_found", "no such endpoint"))
            except web.HTTPException as refusal:  # a method the path does not take, and the like
                entry["answer"] = refusal.status
                raise
        entry["answer"] = getattr(response, "status", None)
        return response

    async def apply_fault(self, request: web.Request, fault: Fault) -> web.StreamResponse | None:
        script = fault.script
        if fault.action in ("delay", "hold"):
            if fault.action == "delay":
                await asyncio.sleep(float(script.get("delay_ms", 1000)) / 1000.0)
            else:
                event = asyncio.Event()
                self.d.held.append(event)
                await event.wait()
            if script.get("then") == "drop":
                return await self.drop(request)
            if script.get("then") != "status":
                return None
            # "then": "status" answers as a "status" fault would, after the wait.
        if fault.action == "silent":  # accept the request and never answer it
            event = asyncio.Event()
            self.d.silenced.append(event)
            await event.wait()  # set only when the double resets or stops
            return await self.drop(request)
        if fault.action == "drop":
            return await self.drop(request)
        headers = {}
        if script.get("retry_after") is not None:
            headers["Retry-After"] = str(script["retry_after"])
        for name, value in script.get("headers", []):
            headers[name] = value
        if fault.action == "malformed":
            body = script.get("body", '{"cursor": "x", "ops": [')
            return web.Response(status=int(script.get("status", 200)), text=body, headers=headers,
                                content_type=script.get("content_type", "application/json"))
        if fault.action == "status" or script.get("then") == "status":
            status = int(script.get("status", 500))
            if "body" in script:
                return web.Response(status=status, text=script["body"], headers=headers,
                                    content_type=script.get("content_type", "text/html"))
            code = script.get("code") or STATUS_CODES.get(status, "server_error")
            detail = script.get("detail", f"scripted {status}")
            return problem_response(self.d, request, Problem(status, code, detail, headers=headers,
                                                             invalid_params=script.get("invalid_params")))
        raise ValueError(f"unknown fault action {fault.action}")

    async def drop(self, request: web.Request) -> web.StreamResponse:
        transport = request.transport
        if transport is not None:
            transport.abort()
        # The connection is gone; nothing further reaches the client.
        raise asyncio.CancelledError()

    def bearer(self, request: web.Request) -> str:
        header = request.headers.get("authorization", "")
        scheme, _, token = header.partition(" ")
        if scheme != "Bearer" or token not in self.d.tokens:
            raise Problem(401, "invalid_token", "the bearer token is missing, unknown or revoked")
        return token

    # ----------------------------------------------------------- sign-in

    async def auth_device(self, request: web.Request) -> web.Response:
        body = object_body(await read_json(request, request["body"]))
        label = text_field(body, "label", required=False, hi=100)
        cfg = self.d.config
        user_code = "".join(secrets.choice("BCDFGHJKLMNPQRSTVWXZ") for _ in range(8))
        user_code = user_code[:4] + "-" + user_code[4:]
        grant = Grant(device_code="dc_" + secrets.token_urlsafe(24), user_code=user_code, issued=time.monotonic(),
                      expires_in=int(cfg["device_expires_in"]), interval=int(cfg["device_interval"]),
                      label=label)
        self.d.grants[grant.device_code] = grant
        self.d.note_change()
        if cfg["auto_approve_ms"] is not None:
            asyncio.get_running_loop().call_later(float(cfg["auto_approve_ms"]) / 1000.0,
                                                  self.d.approve_if_pending, grant)
        uri = cfg["verification_uri"] or f"{self.d.base_url}/device"
        complete = cfg["verification_uri_complete"] or f"{uri}?user_code={user_code}"
        return web.json_response({
            "device_code": grant.device_code,
            "expires_in": grant.expires_in,
            "interval": grant.interval,
            "user_code": grant.user_code,
            "verification_uri": uri,
            "verification_uri_complete": complete,
        })

    async def auth_token(self, request: web.Request) -> web.Response:
        body = object_body(await read_json(request, request["body"]))
        if body.get("grant_type") != GRANT_TYPE:
            raise Problem(400, "invalid_grant", "unsupported grant type")
        code = body.get("device_code")
        grant = self.d.grants.get(code) if isinstance(code, str) else None
        if grant is None or grant.state == "consumed":
            raise Problem(400, "invalid_grant", "unknown or used device code")
        grant.polls += 1
        now = time.monotonic()
        if grant.state == "pending" and now - grant.issued > grant.expires_in:
            grant.state = "expired"
        if self.d.config["enforce_interval"] and grant.state == "pending":
            last = self.d.last_poll.get(grant.device_code)
            self.d.last_poll[grant.device_code] = now
            if last is not None and now - last < grant.interval:
                raise Problem(429, "throttled", "polling too fast",
                              headers={"Retry-After": str(grant.interval)})
        if grant.state == "pending":
            raise Problem(400, "authorization_pending", "the user has not approved this device yet")
        if grant.state == "denied":
            raise Problem(400, "access_denied", "the user declined the sign-in")
        if grant.state == "expired":
            raise Problem(400, "expired_token", "the device code has expired")
        grant.state = "consumed"
        token = self.d.new_token()
        return web.json_response({"access_token": token, "token_type": self.d.config["token_type"]})

    async def approval_page(self, request: web.Request) -> web.Response:
        code = request.query.get("user_code", "")
        known = any(g.user_code == code for g in self.d.grants.values())
        text = f"<!doctype html><title>Approve</title><p>Approve {'code' if known else 'unknown code'}</p>"
        if self.d.config["auto_approve_ms"] is not None:
            text += "<p>This stand-in service approves every sign-in by itself; nothing to do here.</p>"
        return web.Response(text=text, content_type="text/html")

    async def session_status(self, request: web.Request) -> web.Response:
        self.bearer(request)
        return web.json_response({"authenticated": bool(self.d.config["session_authenticated"])})

    async def sign_out(self, request: web.Request) -> web.Response:
        token = self.bearer(request)
        body = await read_json(request, request["body"], required=False)
        if body is not None:
            text_field(object_body(body), "device", required=False, lo=1, hi=255)
        self.d.tokens.discard(token)
        self.d.revoked.add(token)
        # a revoked session loses its live connections
        for conn in list(self.d.connections.values()):
            if conn.token == token:
                close_connection(conn, 4001, "signed out")
        return web.Response(status=204)

    async def handoff(self, request: web.Request) -> web.Response:
        self.bearer(request)
        body = object_body(await read_json(request, request["body"]))
        ret = text_field(body, "return_to", required=False, hi=2048)
        if ret is not None and not ret.startswith("/"):
            raise invalid("return_to", "must begin with /")
        target = f"{self.d.base_url}/handoff/{secrets.token_urlsafe(16)}"
        if ret:
            target += "?return_to=" + urllib.parse.quote(ret, safe="")
        return web.json_response({"handoff_url": target})

    async def get_account(self, request: web.Request) -> web.Response:
        self.bearer(request)
        account = json.loads(json.dumps(self.d.account))
        wanted = request.headers.get("accept-language", "")
        for tag in wanted.split(","):
            primary = tag.split(";")[0].strip().split("-")[0].lower()
            if primary in ACCOUNT_LOCALES:
                account["locale"] = primary
                break
        return web.json_response(account)

    # -------------------------------------------------------------- sync

    async def sync(self, request: web.Request) -> web.Response:
        self.bearer(request)
        if "cursor" not in request.query:
            return web.json_response(self.d.sync_page(0))
        position = self.d.read_cursor(request.query["cursor"])
        if position is None:
            raise Problem(404, "not_found", "unknown cursor")
        epoch, seq = position
        if epoch == self.d.epoch and seq > self.d.seq:
            raise Problem(404, "not_found", "unknown cursor")
        if epoch != self.d.epoch:
            return web.json_response({
                "cursor": "",
                "next_pull": {"delay_ms": 0, "when": "immediately"},
                "ops": [],
                "reset": True,
            })
        return web.json_response(self.d.sync_page(seq))

    async def mark_read(self, request: web.Request) -> web.Response:
        self.bearer(request)
        top = max(self.d.notifications, default=None)
        if top is not None:
            self.d.read_watermark = max(self.d.read_watermark or top, top)
        await self.after_change()
        return web.json_response({"read_watermark": self.d.read_watermark})

    async def delete_all(self, request: web.Request) -> web.Response:
        self.bearer(request)
        top = max(self.d.notifications, default=None)
        if top is not None:
            self.d.delete_watermark = max(self.d.delete_watermark or top, top)
        for nid in sorted(self.d.notifications):
            self.d.record_change(nid, "delete")
        self.d.notifications.clear()
        await self.after_change()
        return web.json_response({"delete_watermark": self.d.delete_watermark})

    async def get_notification(self, request: web.Request) -> web.Response:
        self.bearer(request)
        note = self.d.notifications.get(int(request.match_info["id"]))
        if note is None:
            raise Problem(404, "not_found", "no such notification")
        return web.json_response({k: v for k, v in note.items() if v is not None})

    async def delete_one(self, request: web.Request) -> web.Response:
        self.bearer(request)
        nid = int(request.match_info["id"])
        if self.d.notifications.pop(nid, None) is None:
            raise Problem(404, "not_found", "no such notification")
        self.d.record_change(nid, "delete")
        await self.after_change()
        return web.Response(status=204)

    async def after_change(self) -> None:
        self.d.note_change()
        if self.d.config["auto_push"]:
            await push(self.d, "sync", "sync", {})

    # ------------------------------------------------------ destinations

    async def register(self, request: web.Request) -> web.Response:
        self.bearer(request)
        body = object_body(await read_json(request, request["body"]))
        device = text_field(body, "device", required=True, lo=1, hi=255)
        name = text_field(body, "name", required=False, lo=1, hi=255)
        platform = body.get("type")
        if platform not in DEVICE_PLATFORMS:
            raise invalid("type", "must be a device platform")
        variant = body.get("variant")
        if variant is not None and variant not in DEVICE_VARIANTS:
            raise invalid("variant", "must be a device variant")
        did = self.d.devices.get(device)
        if did is None:
            if len(self.d.destinations) >= int(self.d.config["destination_limit"]):
                raise Problem(403, "destination_limit_reached", "this account has no room for another destination")
            did = self.d.next_destination
            self.d.next_destination += 1
            self.d.devices[device] = did
            self.d.destinations[did] = {
                "confirmed": True, "dnd": False, "id": did, "min_priority": "very_low", "paused": False,
                "quiet_hours": {"allow_emergency": False, "enabled": False}, "sounds": {}, "type": platform,
                "device": device,
            }
        dest = self.d.destinations[did]
        dest["name"] = name
        dest["type"] = platform
        self.d.note_change()
        return web.json_response(self.d.destination_json(dest))

    async def update_destination(self, request: web.Request) -> web.Response:
        self.bearer(request)
        body = object_body(await read_json(request, request["body"]))
        device = text_field(body, "device", required=True, lo=1, hi=255)
        dnd = bool_field(body, "dnd")
        if body.get("min_priority") not in PRIORITIES:
            raise invalid("min_priority", "must be a priority")
        quiet = body.get("quiet_hours")
        if quiet is not None:
            quiet = self.check_quiet_hours(quiet)
        sounds = body.get("sounds")
        if sounds is not None:
            if not isinstance(sounds, dict) or any(
                    k not in PRIORITIES or (v is not None and v not in SOUNDS) for k, v in sounds.items()):
                raise invalid("sounds", "must map priorities to sounds")
        did = self.d.devices.get(device)
        if did is None:
            raise Problem(404, "not_found", "no destination is registered for this device")
        dest = self.d.destinations[did]
        dest["dnd"] = dnd
        dest["min_priority"] = body["min_priority"]
        if quiet is not None:
            dest["quiet_hours"] = quiet
        if sounds is not None:
            dest["sounds"] = {k: v for k, v in sounds.items() if v is not None}
        self.d.note_change()
        return web.json_response(self.d.destination_json(dest))

    @staticmethod
    def check_quiet_hours(quiet: Any) -> dict:
        if not isinstance(quiet, dict):
            raise invalid("quiet_hours", "must be an object")
        out: dict[str, Any] = {}
        for flag in ("allow_emergency", "enabled"):
            value = quiet.get(flag, False)
            if not isinstance(value, bool):
                raise invalid(f"quiet_hours/{flag}", "must be true or false")
            out[flag] = value
        for name in ("end", "start"):
            value = quiet.get(name)
            if value is not None:
                if not isinstance(value, str) or not TIME_OF_DAY.search(value):
                    raise invalid(f"quiet_hours/{name}", "must be HH:MM")
                out[name] = value
        offset = quiet.get("utc_offset")
        if offset is not None:
            if not isinstance(offset, int) or isinstance(offset, bool) or abs(offset) > 24 * 60:
                raise invalid("quiet_hours/utc_offset", "must be minutes east of UTC")
            out["utc_offset"] = offset
        if out["enabled"] and ("start" not in out or "end" not in out):
            raise invalid("quiet_hours", "enabled quiet hours need a start and an end")
        return out

    async def pause(self, request: web.Request) -> web.Response:
        self.bearer(request)
        body = object_body(await read_json(request, request["body"]))
        paused = bool_field(body, "paused")
        dest = self.d.destinations.get(int(request.match_info["id"]))
        if dest is None:
            raise Problem(404, "not_found", "no such destination")
        if not paused and dest["paused"] and self.d.config["pause_not_clearable"]:
            raise Problem(409, "pause_not_clearable", "this pause can only be lifted on the web")
        dest["paused"] = paused
        self.d.note_change()
        return web.json_response(self.d.destination_json(dest))

    # ------------------------------------------------------- live channel

    async def websocket(self, request: web.Request) -> web.StreamResponse:
        d = self.d
        if request.query.get("vsn") != "2.0.0":
            raise Problem(400, "invalid_parameters", "unsupported serializer version")
        token = request.headers.get("x-vorna-bearer", "")
        if token not in d.tokens:
            raise Problem(401, "invalid_token", "the bearer token is missing, unknown or revoked")
        if d.config["refuse_upgrade"]:
            status = int(d.config["refuse_upgrade"])
            raise Problem(status, STATUS_CODES.get(status, "server_error"), "connections are refused")
        ws = web.WebSocketResponse(autoping=True, heartbeat=None)
        await ws.prepare(request)
        conn = Connection(id=next(d.conn_ids), ws=ws, request=request, token=token, generation=d.generation)
        d.connections[conn.id] = conn
        d.record_frame(conn, "open", None)
        ending: dict[str, Any] = {"by": "lost", "code": None, "reason": None}
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.TEXT:
                    d.record_frame(conn, "text", msg.data)
                    await self.on_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    d.record_frame(conn, "binary", base64.b64encode(msg.data).decode())
                elif msg.type == WSMsgType.CLOSE:
                    ending = {"by": "client", "code": msg.data, "reason": msg.extra}
                    break
                else:  # CLOSING, CLOSED, ERROR: the server closed it or the connection is gone
                    if conn.server_close is not None:
                        ending = {"by": "server", "code": conn.server_close[0], "reason": conn.server_close[1]}
                    break
        finally:
            if d.connections.get(conn.id) is conn:
                del d.connections[conn.id]
            if not ws.closed:
                await ws.close()
            d.record_frame(conn, "close", None, ending)
        return ws

    async def on_text(self, conn: Connection, text: str) -> None:
        d = self.d
        try:
            frame = json.loads(text)
        except ValueError:
            return
        if not (isinstance(frame, list) and len(frame) == 5 and isinstance(frame[2], str)
                and isinstance(frame[3], str)):
            return
        join_ref, ref, topic, event, _payload = frame
        if topic == "phoenix" and event == "heartbeat":
            if not d.config["silent_heartbeats"]:
                await send_frame(d, conn, [None, ref, "phoenix", "phx_reply", {"status": "ok", "response": {}}])
            return
        if event == "phx_join":
            if d.config["ignore_joins"]:
                return
            reason = d.config["refuse_joins"] or self.join_refusal(topic)
            if reason:
                await send_frame(d, conn, [join_ref, ref, topic, "phx_reply",
                                           {"status": "error", "response": {"reason": reason}}])
                return
            conn.topics[topic] = join_ref
            await send_frame(d, conn, [join_ref, ref, topic, "phx_reply", {"status": "ok", "response": {}}])
            return
        if event == "phx_leave" and topic in conn.topics:
            del conn.topics[topic]
            await send_frame(d, conn, [join_ref, ref, topic, "phx_reply", {"status": "ok", "response": {}}])

    def join_refusal(self, topic: str) -> str | None:
        if topic == "sync":
            return None
        if topic.startswith("alerts:"):
            try:
                did = int(topic[len("alerts:"):])
            except ValueError:
                return "unmatched topic"
            return None if did in self.d.destinations else "unauthorized"
        return "unmatched topic"


async def send_frame(d: Double, conn: Connection, frame: list) -> None:
    text = json.dumps(frame, separators=(",", ":"))
    d.record_frame(conn, "sent", text)
    try:
        await conn.ws.send_str(text)
    except (ConnectionError, RuntimeError):
        pass


def close_connection(conn: Connection, code: int, reason: str) -> None:
    """Starts the closing handshake; the connection's own task records how it ended."""
    conn.server_close = (code, reason)
    asyncio.get_running_loop().create_task(conn.ws.close(code=code, message=reason.encode()))


async def push(d: Double, topic: str, event: str, payload: Any, *, force: bool = False) -> int:
    """Sends an event on a topic to every connection joined on it (all with force)."""
    sent = 0
    for conn in list(d.connections.values()):
        if force or topic in conn.topics:
            await send_frame(d, conn, [conn.topics.get(topic), None, topic, event, payload])
            sent += 1
    return sent


async def send_alert(d: Double, fields: dict, payload: Any = None, destination_id: int | None = None
                     ) -> tuple[dict, int]:
    """Adds a notification and pushes it as an alert on the alert topics of
    every destination (or of the one given), then "sync" with auto_push.
    Returns the notification and how many connections got the alert."""
    note = d.add_notification(fields)
    d.note_change()
    payload = payload or {
        "id": note["id"], "title": note["application"], "header": note["event"],
        "body": note["description"], "priority": note["priority"],
    }
    sent = 0
    dests = [destination_id] if destination_id is not None else list(d.destinations)
    for did in dests:
        sent += await push(d, f"alerts:{did}", "alert", payload)
    if d.config["auto_push"]:
        await push(d, "sync", "sync", {})
    return note, sent


class Control:
    """The plain-HTTP control interface on loopback."""

    def __init__(self, double: Double, service: Service, stop: asyncio.Event):
        self.d = double
        self.s = service
        self.stop = stop

    def routes(self) -> list:
        return [
            web.get("/control/state", self.state),
            web.post("/control/reset", self.reset),
            web.post("/control/config", self.config),
            web.post("/control/tokens", self.add_token),
            web.post("/control/device/{verb:approve|deny|expire}", self.grant),
            web.post("/control/notifications", self.add_notifications),
            web.post("/control/watermarks", self.watermarks),
            web.post("/control/epoch", self.new_epoch),
            web.post("/control/account", self.set_account),
            web.post("/control/faults", self.add_fault),
            web.delete("/control/faults", self.clear_faults),
            web.post("/control/release", self.release),
            web.post("/control/push", self.push),
            web.post("/control/alert", self.alert),
            web.post("/control/socket", self.socket),
            web.get("/control/requests", self.requests),
            web.delete("/control/requests", self.clear_requests),
            web.get("/control/frames", self.frames),
            web.delete("/control/frames", self.clear_frames),
            web.post("/control/shutdown", self.shutdown),
        ]

    @staticmethod
    async def body(request: web.Request) -> dict:
        raw = await request.read()
        return json.loads(raw) if raw else {}

    async def state(self, request: web.Request) -> web.Response:
        d = self.d
        return web.json_response({
            "config": d.config,
            "tokens": sorted(d.tokens),
            "grants": [g.__dict__ for g in d.grants.values()],
            "notifications": sorted(d.notifications),
            "seq": d.seq,
            "epoch": d.epoch,
            "cursor": d.make_cursor(d.seq),
            "watermarks": d.meta(),
            "destinations": list(d.destinations.values()),
            "connections": [{"id": c.id, "topics": sorted(c.topics)} for c in d.connections.values()],
            "held": len(d.held),
            "live_ticks": d.live_ticks,
        })

    async def reset(self, request: web.Request) -> web.Response:
        for event in self.d.held + self.d.silenced:
            event.set()
        for conn in list(self.d.connections.values()):
            close_connection(conn, 1001, "reset")
        await asyncio.sleep(0.05)
        self.d.reset()
        return web.json_response({})

    async def config(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        unknown = set(body) - set(DEFAULT_CONFIG)
        if unknown:
            return web.json_response({"error": f"unknown keys {sorted(unknown)}"}, status=400)
        self.d.config.update(body)
        return web.json_response(self.d.config)

    async def add_token(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        token = body.get("token") or self.d.new_token()
        self.d.tokens.add(token)
        return web.json_response({"token": token})

    async def grant(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        verb = request.match_info["verb"]
        wanted = body.get("user_code")
        grants = [g for g in self.d.grants.values()
                  if g.state == "pending" and (wanted is None or g.user_code == wanted)]
        if not grants:
            return web.json_response({"error": "no pending grant"}, status=404)
        grant = max(grants, key=lambda g: g.issued)
        grant.state = {"approve": "approved", "deny": "denied", "expire": "expired"}[verb]
        return web.json_response({"user_code": grant.user_code, "device_code": grant.device_code,
                                  "state": grant.state})

    async def add_notifications(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        added = [self.d.add_notification({}) for _ in range(int(body.get("count", 0)))]
        added += [self.d.add_notification(fields) for fields in body.get("notifications", [])]
        self.d.note_change()
        if body.get("push", False):
            await push(self.d, "sync", "sync", {})
        return web.json_response({"ids": [n["id"] for n in added], "cursor": self.d.make_cursor(self.d.seq)})

    async def watermarks(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        for key in ("min_id", "read_watermark", "delete_watermark"):
            if key in body:
                setattr(self.d, key, body[key])
        return web.json_response(self.d.meta())

    async def new_epoch(self, request: web.Request) -> web.Response:
        # Every cursor handed out so far becomes stale: the next sync with one gets a reset page.
        self.d.epoch += 1
        return web.json_response({"epoch": self.d.epoch})

    async def set_account(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        self.d.account = body
        if request.query.get("push") == "1":
            await push(self.d, "sync", "account", {})
        return web.json_response(self.d.account)

    async def add_fault(self, request: web.Request) -> web.Response:
        script = await self.body(request)
        action = script.get("action", "status")
        if action not in ("status", "malformed", "delay", "hold", "drop", "silent"):
            return web.json_response({"error": f"unknown action {action}"}, status=400)
        self.d.faults.append(Fault(method=script.get("method", "*"), path=script.get("path", "*"),
                                   count=int(script.get("count", 1)), action=action, script=script))
        return web.json_response({"faults": len(self.d.faults)})

    async def clear_faults(self, request: web.Request) -> web.Response:
        self.d.faults.clear()
        return web.json_response({})

    async def release(self, request: web.Request) -> web.Response:
        held, self.d.held = self.d.held, []
        for event in held:
            event.set()
        return web.json_response({"released": len(held)})

    async def push(self, request: web.Request) -> web.Response:
        body = await self.body(request)
        d = self.d
        sent = 0
        if "raw" in body or "binary" in body:
            for conn in list(d.connections.values()):
                if "raw" in body:
                    d.record_frame(conn, "sent", body["raw"])
                    await conn.ws.send_str(body["raw"])
                else:
                    await conn.ws.send_bytes(base64.b64decode(body["binary"]))
                sent += 1
        else:
            sent = await push(d, body["topic"], body["event"], body.get("payload", {}),
                              force=bool(body.get("force", False)))
        return web.json_response({"sent": sent})

    async def alert(self, request: web.Request) -> web.Response:
        """Adds a notification and pushes it as an alert to the alert topics (and a "sync")."""
        body = await self.body(request)
        note, sent = await send_alert(self.d, body.get("notification", {}), body.get("payload"),
                                      body.get("destination_id"))
        return web.json_response({"id": note["id"], "sent": sent})

    async def socket(self, request: web.Request) -> web.Response:
        """Ends live connections: close with a code, close without one, or drop TCP."""
        body = await self.body(request)
        action = body.get("action", "close")
        conns = list(self.d.connections.values())
        if "connection" in body:
            conns = [c for c in conns if c.id == body["connection"]]
        for conn in conns:
            if action == "close":
                close_connection(conn, int(body.get("code", 1000)), str(body.get("reason", "")))
            elif action == "close_no_code":
                # A close frame with an empty payload: the client reads code 1005.
                await conn.ws._writer.send_frame(b"", 0x8)  # noqa: SLF001 (no public way to omit the code)
                await asyncio.sleep(0.05)
                if conn.request.transport is not None:
                    conn.request.transport.close()
            elif action == "drop":
                if conn.request.transport is not None:
                    conn.request.transport.abort()
            else:
                return web.json_response({"error": f"unknown action {action}"}, status=400)
        return web.json_response({"affected": len(conns)})

    async def wait_for(self, request: web.Request, items: list) -> None:
        minimum = int(request.query.get("min", 0))
        deadline = time.monotonic() + float(request.query.get("timeout_ms", 0)) / 1000.0
        while len(items) < minimum and time.monotonic() < deadline:
            try:
                await asyncio.wait_for(self.d.changed.wait(), max(0.0, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                break

    async def requests(self, request: web.Request) -> web.Response:
        await self.wait_for(request, self.d.requests)
        since = int(request.query.get("since", 0))
        return web.json_response(self.d.requests[since:])

    async def clear_requests(self, request: web.Request) -> web.Response:
        self.d.requests.clear()
        return web.json_response({})

    async def frames(self, request: web.Request) -> web.Response:
        await self.wait_for(request, self.d.frames)
        since = int(request.query.get("since", 0))
        return web.json_response(self.d.frames[since:])

    async def clear_frames(self, request: web.Request) -> web.Response:
        self.d.frames.clear()
        return web.json_response({})

    async def shutdown(self, request: web.Request) -> web.Response:
        self.stop.set()
        return web.json_response({})


def make_tls(directory: str) -> tuple[str, str, str]:
    """Makes a throwaway CA and a server certificate for 127.0.0.1/localhost in directory."""
    ca, cert, key = (os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key"))
    if all(os.path.exists(p) for p in (ca, cert, key)):
        return ca, cert, key
    os.makedirs(directory, exist_ok=True)
    ca_key = os.path.join(directory, "ca.key")
    csr = os.path.join(directory, "server.csr")
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")

    def run(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Vorna test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    # The CA only ever signs this one certificate; nothing can be issued with it afterwards.
    for path in (ca_key, csr, ext, os.path.join(directory, "ca.srl")):
        if os.path.exists(path):
            os.remove(path)
    os.chmod(key, 0o600)
    return ca, cert, key


def seed_demo(double: Double) -> None:
    """The demo's start: the sample inbox, some of it read, and an account
    that looks like a person's."""
    notes, watermark = demo_inbox.sample_inbox(datetime.now(timezone.utc))
    for note in notes:
        double.add_notification(note | {"date": rfc3339(note["date"])})
    double.read_watermark = watermark
    double.account.update({"email": "sam@example.com", "username": "sam"})


async def live_demo(double: Double, every: float) -> None:
    """While the demo runs: every `every` seconds one alert (a notification
    pushed on the alert topics and "sync") and one plain new notification."""
    rng = random.Random(7)
    while True:
        await asyncio.sleep(every)
        now = datetime.now(timezone.utc)
        alert = demo_inbox.live_notification(rng, now, alert=True)
        await send_alert(double, alert | {"date": rfc3339(now)})
        plain = demo_inbox.live_notification(rng, now, alert=False)
        double.add_notification(plain | {"date": rfc3339(now)})
        double.note_change()
        if double.config["auto_push"]:
            await push(double, "sync", "sync", {})
        double.live_ticks += 1


async def main_async(args: argparse.Namespace) -> None:
    stop = asyncio.Event()
    start_config = {}
    if args.approve_after is not None:
        start_config["auto_approve_ms"] = int(args.approve_after * 1000)
    double = Double(args.api_version, start_config=start_config, seed=seed_demo if args.demo else None)
    service = Service(double)
    api = web.Application(middlewares=[service.middleware], client_max_size=16 << 20)
    api.add_routes(service.routes())
    # Scripted bodies travel inside control calls: room for one as large as
    # the client accepts (64 MiB), escaped as a JSON string.
    control = web.Application(client_max_size=256 << 20)
    control.add_routes(Control(double, service, stop).routes())

    ssl_ctx = None
    ca_file = None
    if args.cert:
        ca_file, cert, key = args.ca, args.cert, args.key
    elif not args.no_tls:
        ca_file, cert, key = make_tls(args.tls_dir)
    if not args.no_tls:
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(cert, key)

    api_runner = web.AppRunner(api, handle_signals=False, access_log=None, shutdown_timeout=0.5)
    control_runner = web.AppRunner(control, handle_signals=False, access_log=None)
    await api_runner.setup()
    await control_runner.setup()
    api_site = web.TCPSite(api_runner, "127.0.0.1", args.port, ssl_context=ssl_ctx)
    control_site = web.TCPSite(control_runner, "127.0.0.1", args.control_port)
    await api_site.start()
    await control_site.start()
    port = api_site._server.sockets[0].getsockname()[1]  # noqa: SLF001
    control_port = control_site._server.sockets[0].getsockname()[1]  # noqa: SLF001
    scheme = "http" if args.no_tls else "https"
    double.base_url = f"{scheme}://127.0.0.1:{port}"
    ready = {
        "port": port,
        "control_port": control_port,
        "base_url": double.base_url,
        "api_base": double.base_url,
        "api_version": args.api_version,
        "control_url": f"http://127.0.0.1:{control_port}",
        "ca_file": ca_file,
        "pid": os.getpid(),
    }
    line = json.dumps(ready)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.replace(tmp, args.ready_file)
    print(line, flush=True)

    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_on_stdin_eof:
        # The fixture holds our stdin; when it goes away (even by a crash) so do we.
        def on_stdin() -> None:
            if not os.read(sys.stdin.fileno(), 4096):
                loop.remove_reader(sys.stdin.fileno())
                stop.set()
        loop.add_reader(sys.stdin.fileno(), on_stdin)
    live = asyncio.create_task(live_demo(double, args.live_every)) if args.live_every else None
    await stop.wait()
    if live is not None:
        live.cancel()
    for event in double.held + double.silenced:
        event.set()
    for conn in list(double.connections.values()):
        close_connection(conn, 1001, "going away")
    await asyncio.sleep(0.1)
    await control_runner.cleanup()
    await api_runner.cleanup()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0, help="API port (0: any free port)")
    parser.add_argument("--control-port", type=int, default=0, help="control port (0: any free port)")
    parser.add_argument("--api-version", default="2")
    parser.add_argument("--tls-dir", help="directory for the throwaway CA and server certificate")
    parser.add_argument("--cert", help="server certificate (PEM) made elsewhere, with --key and --ca")
    parser.add_argument("--key", help="its private key (PEM)")
    parser.add_argument("--ca", help="the CA certificate that signed it, reported to the caller")
    parser.add_argument("--no-tls", action="store_true", help="serve plain HTTP and WS")
    parser.add_argument("--ready-file", help="also write the ready line into this file")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--demo", action="store_true",
                        help="start (and reset to) the demo's sample inbox and account")
    parser.add_argument("--approve-after", type=float, metavar="SECONDS",
                        help="approve every device sign-in by itself this long after it was asked")
    parser.add_argument("--live-every", type=float, default=0, metavar="SECONDS",
                        help="send an alert and a new notification this often (0: never)")
    args = parser.parse_args()
    if not args.no_tls and not args.tls_dir and not (args.cert and args.key):
        parser.error("give --tls-dir DIR, --cert FILE --key FILE, or --no-tls")
    asyncio.run(main_async(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
