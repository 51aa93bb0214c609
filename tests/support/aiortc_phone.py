#!/usr/bin/python3
"""A phone on aiortc for the streaming tests.

It offers a receive-only video transceiver and a data channel of its own,
prints its offer as one JSON line on stdout, then reads the device's
signaling messages (answer, candidates: one JSON object per line) on stdin.
It decodes what arrives and reports events as JSON lines on stdout:
{"event":"frame","n":N,"width":W,"height":H}, {"event":"dc","label":L,"text":T}.
ICE stays on loopback, or, with PHONE_ADDR (the phone's own address) and
PHONE_PEER_ADDR (the device's), on a link of the test's own.
"""
import asyncio
import json
import logging
import os
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

if os.environ.get("PHONE_DEBUG"):
    logging.basicConfig(level=logging.DEBUG)

OWN_ADDR = os.environ.get("PHONE_ADDR", "127.0.0.1")
PEER_ADDR = os.environ.get("PHONE_PEER_ADDR", "127.0.0.1")
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [OWN_ADDR]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def read_lines(queue):
    loop = asyncio.get_event_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            await queue.put(None)
            return
        line = line.strip()
        if line:
            await queue.put(json.loads(line))


async def main():
    frames_max = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    pc = RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    own = pc.createDataChannel("phone")

    @own.on("open")
    def on_own_open():
        own.send("hello from the phone")

    @pc.on("datachannel")
    def on_channel(channel):
        @channel.on("message")
        def on_message(message):
            emit({"event": "dc", "label": channel.label, "text": str(message)})

    @pc.on("track")
    def on_track(track):
        async def consume():
            n = 0
            while n < frames_max:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                n += 1
                emit({"event": "frame", "n": n, "width": frame.width, "height": frame.height,
                      "pts": frame.pts})
        asyncio.ensure_future(consume())

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    await pc.setLocalDescription(await pc.createOffer())
    emit({"event": "offer", "sdp": pc.localDescription.sdp})

    queue = asyncio.Queue()
    asyncio.ensure_future(read_lines(queue))
    answer = None
    candidates = []
    while True:
        msg = await queue.get()
        if msg is None:
            break
        if "description" in msg and msg["description"].get("type") == "answer":
            answer = msg["description"]["sdp"]
        elif "candidate" in msg and isinstance(msg["candidate"], dict):
            line = msg["candidate"]["candidate"]
            if answer is not None and pc.remoteDescription is not None:
                cand = candidate_from_sdp(line.split(":", 1)[1])
                cand.sdpMid = msg["candidate"].get("sdpMid")
                cand.sdpMLineIndex = msg["candidate"].get("sdpMLineIndex")
                await pc.addIceCandidate(cand)
            else:
                candidates.append(line)
        # aiortc wants the device's candidate on the link before it starts ICE.
        if answer is not None and pc.remoteDescription is None and \
                any(" " + PEER_ADDR + " " in c for c in candidates):
            lines = answer.replace("\r\n", "\n").split("\n")
            out = []
            first_m = True
            for line in lines:
                if line.startswith("m=") and not first_m:
                    pass
                out.append(line)
                if line.startswith("a=mid:") and first_m:
                    out.extend("a=" + c for c in candidates)
                    first_m = False
            sdp = "\r\n".join(x for x in out if x) + "\r\n"
            await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
    await pc.close()


asyncio.run(main())
