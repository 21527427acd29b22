"""A paired device written against the protocol document alone: Python's own
hmac for the proof, Debian's websockets for the socket. Prints one JSON line.

    python_device.py <port> <token> <source address>
"""
import asyncio
import hashlib
import hmac
import json
import secrets
import sys
import time

import websockets

DEVICE_LABEL = b"quillmark-home-device"
HOST_LABEL = b"quillmark-home-server-host"


def proof_query(token, ts, nonce):
    mac = hmac.new(token.encode(), DEVICE_LABEL + b"\n" + ts.encode() + b"\n" + nonce.encode(), hashlib.sha256)
    return f"ts={ts}&nonce={nonce}&proof={mac.hexdigest()}"


async def main(port, token, addr):
    out = {}
    ts = "00" + str(int(time.time() * 1000))  # leading zeros are hashed as sent
    query = proof_query(token, ts, secrets.token_hex(16))
    uri = f"ws://127.0.0.1:{port}/?{query}"
    async with websockets.connect(uri, local_addr=(addr, 0), compression=None) as ws:
        await ws.send(json.dumps({"type": "subscribe", "topics": ["room"]}))
        await ws.send(json.dumps({"type": "publish", "topic": "room", "data": {"hello": "from python"}}))
        out["relayed"] = json.loads(await ws.recv())
        challenge = secrets.token_hex(8)
        await ws.send(json.dumps({"type": "home.challenge", "nonce": challenge}))
        answer = json.loads(await ws.recv())
        expected = hmac.new(token.encode(), HOST_LABEL + b"\n" + challenge.encode(), hashlib.sha256).hexdigest()
        out["hostProofOk"] = answer == {"mac": expected, "type": "home.proof"}
        await ws.send(json.dumps({"type": "ping"}))
        out["pong"] = await ws.recv()
    try:  # the same proof again is a replay
        async with websockets.connect(uri, local_addr=(addr, 0)):
            out["replay"] = 101
    except websockets.exceptions.InvalidStatusCode as e:
        out["replay"] = e.status_code
    print(json.dumps(out), flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
