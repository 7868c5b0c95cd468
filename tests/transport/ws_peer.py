#!/usr/bin/env python3
"""An independent WebSocket peer for the transport tests (python3-websockets).

Binds 127.0.0.1 on a free port, prints "PORT <n>", and serves by path:
  /echo                  echoes every message with its kind
  /headers               first sends the handshake request headers as JSON, then echoes
  /close?code=&reason=   closes at once with that code and reason
  /burst?n=              sends n text messages "m0".."m<n-1>", then echoes
  /ping                  pings with "abc"; once the pong is back, sends "pong received"
  /silent                accepts and then sends nothing, reads nothing
With --log FILE every event is appended as one JSON line: the messages the
client sent and how each connection closed (the client's code and reason).
With --cert/--key it serves wss.
"""

import argparse
import asyncio
import json
import ssl
import sys
from urllib.parse import parse_qs, urlsplit

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

LOG = None


def log(**event):
    if LOG:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(event) + "\n")


async def echo(ws):
    async for message in ws:
        kind = "text" if isinstance(message, str) else "binary"
        log(event=kind, data=message if kind == "text" else message.hex())
        await ws.send(message)


async def handler(ws):
    url = urlsplit(ws.request.path)
    query = parse_qs(url.query)
    try:
        if url.path == "/headers":
            await ws.send(json.dumps([[k, v] for k, v in ws.request.headers.raw_items()]))
            await echo(ws)
        elif url.path == "/close":
            await ws.close(int(query["code"][0]), query.get("reason", [""])[0])
        elif url.path == "/burst":
            for i in range(int(query["n"][0])):
                await ws.send(f"m{i}")
            await echo(ws)
        elif url.path == "/ping":
            waiter = await ws.ping(b"abc")
            await waiter
            await ws.send("pong received")
            await echo(ws)
        elif url.path == "/silent":
            await asyncio.sleep(3600)
        else:
            await echo(ws)
    except ConnectionClosed:
        pass
    finally:
        rcvd = ws.protocol.close_rcvd
        log(event="close", code=rcvd.code if rcvd else None, reason=rcvd.reason if rcvd else None)


async def main():
    global LOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    args = parser.parse_args()
    LOG = args.log
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with serve(handler, "127.0.0.1", 0, ssl=context, ping_interval=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
