#!/usr/bin/python3
"""A phone on aiortc for the streaming tests.

It offers a receive-only video transceiver and a data channel of its own,
prints its offer as one JSON line on stdout, then reads the device's
signaling messages (answer, candidates: one JSON object per line) on stdin.
It decodes what arrives and reports events as JSON lines on stdout:
{"event":"frame","n":N,"width":W,"height":H}, {"event":"dc","label":L,"text":T}. With PHONE_CLOSE_DC set it closes the
device's channel after its first message. With --audio it also offers a
receive-only audio transceiver and reports each decoded audio frame:
{"event":"audio","n":N,"rate":R,"samples":S,"peak":P} (P: the largest
sample magnitude, 0 for silence).
A line {"cmd":"clip","path":P,"eofs":N} on stdin sends the file P as binary
messages of 16 KiB on the phone's own channel, then N binary "EOF" markers,
and reports {"event":"sent","bytes":B}.
ICE stays on loopback, or, with PHONE_ADDR (the phone's own address) and
PHONE_PEER_ADDR (the device's), on a link of the test's own. With
PHONE_TURN_URL ("turn:host:port"), PHONE_TURN_USER and PHONE_TURN_PASSWORD
the phone also gathers a relay candidate from that TURN server.

Arguments: [FRAMES] stop reading video after that many frames; --stamps
reads the capture time the simulated camera writes into every picture's
top-left corner (two rows of 20 blocks of 32 x 32 pixels: the low 32 bits of
CLOCK_MONOTONIC in microseconds, then a check byte) and adds to each frame
event "glass_us", the picture's age when it came out of the decoder, or
"glass_us": null when the stamp did not read back. A picture whose stamp is
the one before (the encoder left the corner as it was) gets "glass_us": null
and "stamp_repeated": true: each capture is counted once, when it first
shows.
Every frame event also says whether the picture is a key frame ("key"),
when it came out of the decoder ("decoded_us", CLOCK_MONOTONIC) and, where
known, how long its encoded picture waited in the jitter buffer after its
last packet had arrived ("hold_us": aiortc hands a picture to the decoder
only when the next picture's first packet comes). Each key-frame request
the phone sends is reported as {"event":"pli","at_us":T}.
"""
import array
import asyncio
import json
import logging
import os
import sys
import time

import aioice.ice
import aiortc.jitterbuffer
import aiortc.rtcrtpreceiver
from aiortc import (RTCConfiguration, RTCIceServer, RTCPeerConnection,
                    RTCSessionDescription)
from aiortc.sdp import candidate_from_sdp

if os.environ.get("PHONE_DEBUG"):
    logging.basicConfig(level=logging.DEBUG)

OWN_ADDR = os.environ.get("PHONE_ADDR", "127.0.0.1")
PEER_ADDR = os.environ.get("PHONE_PEER_ADDR", "127.0.0.1")
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [OWN_ADDR]


def mono_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


# The jitter buffer's hold of each picture: from its last packet's arrival
# to the moment the buffer gives the whole picture out, by RTP timestamp;
# then by the timestamp the receiver maps it to (the decoded frame's pts).
_last_arrival = {}
_hold_by_rtp = {}
_hold_by_pts = {}
_jitter_add = aiortc.jitterbuffer.JitterBuffer.add


# Where the link benchmark keeps its output (RCAGENT_LINK_OUT), one line per
# video packet the jitter buffer takes, in "aiortc-packets.txt": arrival,
# sequence number, RTP timestamp, the buffer's origin before and after,
# whether it asked for a key frame, the picture it gave out.
_trace_dir = os.environ.get("RCAGENT_LINK_OUT")
_trace = open(os.path.join(_trace_dir, "aiortc-packets.txt"), "a", buffering=1) if _trace_dir else None


def _add_timed(self, packet):
    now = mono_us()
    _last_arrival[packet.timestamp] = now
    origin = self._origin
    pli, frame = _jitter_add(self, packet)
    if _trace is not None and self._is_video:
        resent = packet.sequence_number in _resent
        p = packet.payload
        nal = p[0] & 0x1F if p else 0
        key = nal in (5, 7) or (nal == 24 and len(p) > 3 and p[3] & 0x1F in (5, 7)) or (
            nal == 28 and len(p) > 1 and p[1] & 0x80 and p[1] & 0x1F in (5, 7))
        _resent.discard(packet.sequence_number)
        _trace.write("%d %d %d %s %s %d %s%s%s\n" % (now, packet.sequence_number, packet.timestamp,
                     origin, self._origin, pli, frame.timestamp if frame is not None else "-",
                     " rtx" if resent else "", " key" if key else ""))
    if frame is not None:
        arrived = _last_arrival.pop(frame.timestamp, None)
        if arrived is not None:
            _hold_by_rtp[frame.timestamp] = now - arrived
        if len(_last_arrival) > 512:
            _last_arrival.clear()
    return pli, frame


aiortc.jitterbuffer.JitterBuffer.add = _add_timed
_unwrap_rtx = aiortc.rtcrtpreceiver.unwrap_rtx
_resent = set()


def _unwrap_traced(rtx, payload_type, ssrc):
    packet = _unwrap_rtx(rtx, payload_type=payload_type, ssrc=ssrc)
    _resent.add(packet.sequence_number)
    return packet


if _trace is not None:
    aiortc.rtcrtpreceiver.unwrap_rtx = _unwrap_traced
_map = aiortc.rtcrtpreceiver.TimestampMapper.map


def _map_timed(self, timestamp):
    mapped = _map(self, timestamp)
    hold = _hold_by_rtp.pop(timestamp, None)
    if hold is not None:
        _hold_by_pts[mapped] = hold
        if len(_hold_by_pts) > 512:
            _hold_by_pts.clear()
    return mapped


aiortc.rtcrtpreceiver.TimestampMapper.map = _map_timed
_send_pli = aiortc.rtcrtpreceiver.RTCRtpReceiver._send_rtcp_pli


async def _send_pli_reported(self, media_ssrc):
    emit({"event": "pli", "at_us": mono_us()})
    await _send_pli(self, media_ssrc)


aiortc.rtcrtpreceiver.RTCRtpReceiver._send_rtcp_pli = _send_pli_reported


STAMP_BLOCK = 32
STAMP_COLUMNS = 20


def read_stamp(frame):
    """The capture time (low 32 bits of monotonic microseconds) or None.

    The stamp is written into the 1280-pixel-wide capture; a picture the
    encoder scaled down carries it scaled with it."""
    scale = min(1.0, frame.width / 1280.0)
    block = STAMP_BLOCK * scale
    half = max(1, int(4 * scale))
    if frame.width < STAMP_COLUMNS * block or frame.height < 2 * block:
        return None
    if frame.format.name not in ("yuv420p", "yuvj420p", "nv12"):
        frame = frame.reformat(format="yuv420p")
    plane = frame.planes[0]
    luma = memoryview(plane)
    stride = plane.line_size
    bits = 0
    for bit in range(2 * STAMP_COLUMNS):
        y0 = int(((bit // STAMP_COLUMNS) + 0.5) * block) - half
        x0 = int(((bit % STAMP_COLUMNS) + 0.5) * block) - half
        total = 0
        count = 0
        for y in range(y0, y0 + 2 * half):
            row = y * stride + x0
            total += sum(luma[row:row + 2 * half])
            count += 2 * half
        bits = (bits << 1) | (1 if total > 126 * count else 0)
    us = bits >> 8
    check = ((us >> 24) ^ (us >> 16) ^ (us >> 8) ^ us ^ 0xA5) & 0xFF
    return us if check == bits & 0xFF else None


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
    counts = [a for a in sys.argv[1:] if not a.startswith("--")]
    frames_max = int(counts[0]) if counts else 1000000
    stamps = "--stamps" in sys.argv[1:]
    audio = "--audio" in sys.argv[1:]
    servers = []
    if os.environ.get("PHONE_TURN_URL"):
        servers.append(RTCIceServer(urls=os.environ["PHONE_TURN_URL"],
                                    username=os.environ.get("PHONE_TURN_USER"),
                                    credential=os.environ.get("PHONE_TURN_PASSWORD")))
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    pc.addTransceiver("video", direction="recvonly")
    if audio:
        pc.addTransceiver("audio", direction="recvonly")
    own = pc.createDataChannel("phone")

    @own.on("open")
    def on_own_open():
        own.send("hello from the phone")

    @pc.on("datachannel")
    def on_channel(channel):
        @channel.on("message")
        def on_message(message):
            emit({"event": "dc", "label": channel.label, "text": str(message)})
            if os.environ.get("PHONE_CLOSE_DC"):
                channel.close()

    async def consume_audio(track):
        n = 0
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            n += 1
            samples = array.array("h", bytes(frame.planes[0]))
            peak = max((abs(x) for x in samples), default=0)
            emit({"event": "audio", "n": n, "rate": frame.sample_rate,
                  "samples": frame.samples, "peak": peak})

    async def send_clip(path, eofs):
        while own.readyState != "open":
            await asyncio.sleep(0.05)
        with open(path, "rb") as f:
            data = f.read()
        for at in range(0, len(data), 16384):
            own.send(data[at:at + 16384])
        for _ in range(eofs):
            own.send(b"EOF")
        emit({"event": "sent", "bytes": len(data)})

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio":
            asyncio.ensure_future(consume_audio(track))
            return

        async def consume():
            n = 0
            last_taken = None
            while n < frames_max:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                decoded_us = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
                n += 1
                event = {"event": "frame", "n": n, "width": frame.width,
                         "height": frame.height, "pts": frame.pts,
                         "key": bool(frame.key_frame), "decoded_us": decoded_us}
                hold = _hold_by_pts.pop(frame.pts, None)
                if hold is not None:
                    event["hold_us"] = hold
                if stamps:
                    taken = read_stamp(frame)
                    if taken is not None and taken == last_taken:
                        event["glass_us"] = None
                        event["stamp_repeated"] = True
                    else:
                        age = None if taken is None else \
                            (decoded_us - taken) % (1 << 32)
                        # A picture torn by loss can pass the check byte by
                        # chance (1 in 256): none is shown a minute late.
                        if age is not None and age > 60000000:
                            age = taken = None
                        event["glass_us"] = age
                        last_taken = taken if taken is not None else last_taken
                emit(event)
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
        if msg.get("cmd") == "clip":
            asyncio.ensure_future(send_clip(msg["path"], int(msg.get("eofs", 1))))
            continue
        if "description" in msg and msg["description"].get("type") == "answer":
            if answer is None:
                # The device sends its candidates after its answer: any
                # before it were an earlier peer's.
                candidates = []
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
