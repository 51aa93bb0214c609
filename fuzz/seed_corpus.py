#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/) from the
real messages of the test suites: JSON literals and envelopes of the unit and
integration tests, and the serial frames the control tests use. Run again
after the tests change; files are named by content, so nothing is doubled.
"""
import hashlib
import json
import os
import re
import struct
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(TOP, "fuzz", "corpus")


def sources(*dirs):
    for d in dirs:
        for base, _, files in os.walk(os.path.join(TOP, d)):
            for f in sorted(files):
                if f.endswith((".cpp", ".h")):
                    with open(os.path.join(base, f), encoding="utf-8") as fh:
                        # Adjacent raw literals are one string.
                        yield f, re.sub(r'\)"\s*R"\(', "", fh.read())


RAW = re.compile(r'R"\((.*?)\)"', re.S)
ENVELOPE = re.compile(r'envelope\(\s*(\d+)\s*,\s*R"\((.*?)\)"', re.S)
# An SDP offer written as adjacent C string literals, the first one "v=0\r\n...".
SDP = re.compile(r'"(v=0\\r\\n(?:[^"\\]|\\.)*)"((?:\s*"(?:[^"\\]|\\.)*")*)')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def json_texts(text):
    """The raw string literals that are whole JSON objects."""
    for m in RAW.finditer(text):
        s = m.group(1)
        try:
            if isinstance(json.loads(s), dict):
                yield s
        except ValueError:
            pass


def write(target, data):
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as fh:
        fh.write(data)


def main():
    envelopes, bodies, signaling, udp, config, tts = set(), set(), set(), set(), set(), set()
    volume = set()
    for name, text in sources("tests"):
        for m in ENVELOPE.finditer(text):
            envelopes.add('{"head":{"message_type":%s},"body":%s}' % (m.group(1), m.group(2)))
        for s in json_texts(text):
            obj = json.loads(s)
            if name.startswith("volume_control"):
                volume.add(s)
            elif name.startswith("cloud_config"):
                config.add(s)
            elif "head" in obj or "message_type" in obj:
                envelopes.add(s)
            elif "cmd" in obj:
                udp.add(s)
            elif "sdp" in s or obj.get("type") in ("id", "num", "leave", "pong", "answer") \
                    or "candidate" in obj or "description" in obj:
                signaling.add(s)
            elif "code" in obj and ("signaling" not in name):
                tts.add(s)
            else:
                bodies.add(s)
    # Every routed type meets every body seen in the tests.
    types = sorted({int(t) for t in re.findall(r'"message_type":\s*(\d+)', " ".join(envelopes))})
    for t in types:
        for b in sorted(bodies)[:8]:
            envelopes.add('{"head":{"message_type":%d},"body":%s}' % (t, b))
    for e in envelopes:
        write("envelope_open", e)
        write("envelope_gated", e)
        write("ipc_message", b"\x00" + e.encode())
        write("ipc_message", b"\xff" + e.encode())
    # Drive, pin, steering and joystick commands for every model (the first
    # byte picks the model).
    motion = sorted(e for e in envelopes if re.search(r'"message_type":\s*[3467]\b', e))
    for i, e in enumerate(motion):
        write("envelope_models", bytes([i % 22]) + e.encode())
    for m in range(22):
        for t, b in ((3, '{"pwm_ctrl":{"type":%d,"mode":1,"val":60},"pin_setctrl":{}}'),
                     (4, '{"pwm_ctrl":{},"pin_setctrl":{"pin":7,"val":1}}'),
                     (6, '{"steering":{"val":30}}')):
            body = b % m if "%d" in b else b
            write("envelope_models",
                  bytes([m]) + ('{"head":{"message_type":%d},"body":%s}' % (t, body)).encode())
    for s in udp:
        write("udp_request", s)
    for s in signaling:
        write("signaling_message", s)
        sdp = json.loads(s).get("sdp")
        if isinstance(sdp, str) and sdp.startswith("v=0"):
            write("sdp_offer", sdp)
    # The offers the tests write out as C strings; fuzz/corpus/sdp_offer also
    # keeps offers captured from the aiortc phone (host addresses made loopback).
    for _, text in sources("tests"):
        for m in SDP.finditer(text):
            literal = m.group(1) + "".join(LITERAL.findall(m.group(2)))
            write("sdp_offer", literal.encode().decode("unicode_escape"))
    for s in config:
        write("config_document", s)
    tts.add('{"code":3000,"message":"Success","data":"SUQzBAAAAAAAI1RTU0UAAAAPAAADTGF2ZjU5"}')
    for s in tts:
        write("tts_answer", s)
    # The drive-status service: businessJson at each of its placements, with
    # the volumes and faults of the poller's tests.
    for business in ('{"volume":0.8,"mode":1}', '{"volume":-1}', '{"volume":null}',
                     '{"volume":"0.8"}', '{"mode":1}', '{"volume":', '[0.8]', ''):
        member = '"businessJson":' + json.dumps(business)
        for wrap in ('{%s}', '{"code":200,"data":{%s}}', '{"code":200,"data":{"data":{%s}}}',
                     '{"code":200,"data":{"result":{%s}}}', '{"code":200,"result":{%s}}'):
            volume.add(wrap % member)
    volume.update(('{"data":{"businessJson":', '<html>busy</html>', 'null'))
    for s in volume:
        write("volume_answer", s)

    # The ride-on car: the controller's valid frames, malformed and short
    # reads, drive commands (0xF0 + mode, value) and failed reads (0xFF).
    valid, by3, bad, short = [0x5A, 0x01, 0xFF, 0x00], [0x5A, 0x01, 0x02, 0xEF, 0x00], \
        [0x5A, 0x01, 0x02, 0x03], [0xFF, 0xEF]
    for steps in ([0xF1, 60] + [len(valid)] + valid + [0] * 10,
                  [0xF3, 45, len(by3)] + by3 + [0xFF] * 5,
                  [0xF2, 50, len(bad)] + bad + [0] * 60,
                  [len(short)] + short + [0xF4, 0, 0xFF],
                  [0xF1, 100] + [0] * 56 + [len(valid)] + valid):
        write("serial_car0105", bytes(steps))

    # The positioning module: CRC-checked position frames of 17 bytes.
    def crc(data):
        c = 0xFFFF
        for b in data:
            c ^= b
            for _ in range(8):
                c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        return c

    def frame(tag, used, x, y, size=17):
        b = bytearray([0xAA] * size)
        b[8], b[10] = tag, used
        b[13:15] = struct.pack(">h", x)
        b[15:17] = struct.pack(">h", y)
        c = crc(b)
        return bytes(b) + bytes([c & 0xFF, c >> 8])

    for frames in ([frame(3, 1, 120, -40)], [frame(0, 1, 1, 2), frame(29, 1, -32768, 32767)],
                   [frame(31, 1, 5, 5)], [frame(4, 0, 9, 9)], [frame(2, 1, 7, 7)[:-1]]):
        write("serial_pg0403", b"".join(bytes([len(f)]) + f for f in frames))

    # The arm: drive modes 1..4, 10, 11, 21..26 with values, pins and levels.
    def step(op, a, b):
        return bytes([op]) + struct.pack("<ii", a, b)

    arm = [step(0, m, v) for m, v in ((1, 50), (2, 50), (3, 45), (4, 45), (10, 0), (11, 3))]
    arm += [step(0, 20 + s, p) for s, p in ((1, 1500), (2, 500), (3, 2500), (6, 9999))]
    arm += [step(1, p, v) for p, v in ((7, 1), (5, 1), (254, 1), (253, 0), (10, 1), (24, 0))]
    arm += [step(2, 3, 1500), step(3, 0, 0)]
    write("serial_arm0502", b"".join(arm))
    for s in arm:
        write("serial_arm0502", s)
    return 0


if __name__ == "__main__":
    sys.exit(main())
