#!/usr/bin/env python3
"""The far end of a serial model's port for the simulated vehicle.

Makes a pseudo-terminal, links its device to PATH (where the agent opens its
serial port) and answers on it as the device does:

  ride-on (0105)  the chassis' motor controller: takes the three-byte run and
                  stop commands and sends its status frame every 20 ms (the
                  agent's link pulse).
  arm (0502)      the servo controller: takes the ASCII servo, release and
                  chassis frames and keeps the six servo positions.
  tag (0403)      the positioning module: once the agent switched it to
                  continuous output (Modbus RTU write of register 0x003B),
                  sends a position frame for each of its tags in turn, the
                  tags walking in circles.

Every frame the agent sends (and the module's positions) is written decoded
to TRACE, one line each: "<monotonic_ns> <text>", which `rcagent-phone watch
--serial TRACE` shows as it grows.

  serial_sim.py --model ride-on|arm|tag --link PATH --trace TRACE
"""

import argparse
import math
import os
import select
import signal
import sys
import termios
import time
import tty


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


class Trace:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1)

    def line(self, text):
        self.out.write("%d %s\n" % (time.monotonic_ns(), text))


class RideOn:
    """The ride-on car's chassis controller (three-byte commands)."""

    COMMANDS = {
        0xF1: ("forward", True), 0xF2: ("backward", True),
        0xF3: ("left", True), 0xF4: ("right", True),
        0x01: ("forward", False), 0x02: ("backward", False),
        0x03: ("left", False), 0x04: ("right", False),
    }

    def __init__(self, trace):
        self.trace = trace
        self.buf = b""
        self.running = set()
        self.next_status = 0.0

    def take(self, data, write):
        self.buf += data
        while len(self.buf) >= 3:
            # A command is 00 XX FF; anything else is skipped byte by byte.
            if self.buf[0] != 0x00 or self.buf[2] != 0xFF or self.buf[1] not in self.COMMANDS:
                self.trace.line("chassis: unknown byte %02X" % self.buf[0])
                self.buf = self.buf[1:]
                continue
            frame, self.buf = self.buf[:3], self.buf[3:]
            name, run = self.COMMANDS[frame[1]]
            if run:
                self.running.add(name)
            else:
                self.running.discard(name)
            self.trace.line("chassis: %s %s (%s)  running: %s" % (
                "run" if run else "stop", name, frame.hex(" ").upper(),
                " ".join(sorted(self.running)) or "none"))

    def tick(self, now, write):
        # Status frame: 5A, the running directions as bits, FF, EF.
        if now < self.next_status:
            return
        self.next_status = now + 0.02
        bits = 0
        for i, name in enumerate(("forward", "backward", "left", "right")):
            if name in self.running:
                bits |= 1 << i
        write(bytes([0x5A, bits, 0xFF, 0xEF]))


class Arm:
    """The arm's servo controller (ASCII frames ending in '!')."""

    CHASSIS = {"$QJ!": "forward", "$HT!": "backward", "$ZZ!": "turn left",
               "$YZ!": "turn right", "$ZPY!": "sideways left",
               "$YPY!": "sideways right", "$TZ!": "stop"}

    def __init__(self, trace):
        self.trace = trace
        self.buf = ""
        self.servo = [1500] * 6

    def take(self, data, write):
        self.buf += data.decode("ascii", "replace")
        while True:
            if self.buf.startswith("{"):
                end = self.buf.find("}")
                if end < 0:
                    return
                group, self.buf = self.buf[1:end], self.buf[end + 1:]
                moves = [self.move(f + "!") for f in group.split("!") if f]
                self.trace.line("arm: together " + ", ".join(m for m in moves if m))
                continue
            end = self.buf.find("!")
            if end < 0:
                return
            frame, self.buf = self.buf[:end + 1], self.buf[end + 1:]
            self.trace.line("arm: " + self.decode(frame.strip()))

    def move(self, frame):
        # "#nnnPppppTtttt!"
        try:
            n, p, t = int(frame[1:4]), int(frame[5:9]), int(frame[10:14])
        except ValueError:
            return None
        if frame[0] != "#" or frame[4] != "P" or frame[9] != "T" or not 0 <= n < 6:
            return None
        self.servo[n] = p
        return "servo %d -> %d us in %d ms" % (n, p, t)

    def decode(self, frame):
        if frame in self.CHASSIS:
            return "chassis %s (%s)" % (self.CHASSIS[frame], frame)
        if frame == "$DST!":
            return "release all servos ($DST!)  servos: %s" % self.positions()
        if frame.startswith("$DST:"):
            return "release servo %s (%s)" % (frame[5:-1], frame)
        if frame.startswith("#"):
            m = self.move(frame)
            if m:
                return "%s (%s)  servos: %s" % (m, frame, self.positions())
        return "unknown frame %r" % frame

    def positions(self):
        return " ".join(str(p) for p in self.servo)

    def tick(self, now, write):
        pass


class Tag:
    """The positioning module (Modbus RTU slave 1)."""

    START = bytes.fromhex("01 10 00 3B 00 01 02 00 04 A3 18")
    STOP = bytes.fromhex("01 10 00 3B 00 01 02 00 00 A2 DB")
    TAGS = (0, 3)

    def __init__(self, trace):
        self.trace = trace
        self.buf = b""
        self.continuous = False
        self.next_frame = 0.0
        self.turn = 0
        self.start = time.monotonic()

    def take(self, data, write):
        self.buf += data
        for cmd, on, name in ((self.START, True, "continuous output"), (self.STOP, False, "stop")):
            at = self.buf.find(cmd)
            if at >= 0:
                self.buf = self.buf[at + len(cmd):]
                self.continuous = on
                # The write-multiple-registers answer: address, count, CRC.
                answer = cmd[:6]
                write(answer + crc16_modbus(answer))
                self.trace.line("tag: register 0x003B := %d (%s)" % (cmd[8], name))
        if len(self.buf) > 64:
            self.buf = self.buf[-16:]

    def position(self, tag, now):
        # Tag 0 walks a circle of 2 m around (3000, 2000) mm in 20 s, tag 3 a
        # smaller one the other way.
        a = 2 * math.pi * (now - self.start) / 20.0
        if tag == 0:
            return int(3000 + 2000 * math.cos(a)), int(2000 + 2000 * math.sin(a))
        return int(1500 + 800 * math.cos(-a)), int(1200 + 800 * math.sin(-a))

    def tick(self, now, write):
        # One frame per read: the frames of the tags go out 50 ms apart.
        if not self.continuous or now < self.next_frame:
            return
        self.next_frame = now + 0.05
        tag = self.TAGS[self.turn % len(self.TAGS)]
        self.turn += 1
        x, y = self.position(tag, now)
        frame = bytearray(17)
        frame[0:3] = b"\x01\x03\x0E"
        frame[8] = tag
        frame[10] = 1
        frame[13:15] = x.to_bytes(2, "big")
        frame[15:17] = y.to_bytes(2, "big")
        write(bytes(frame) + crc16_modbus(frame))
        if self.turn % 20 <= 1:  # now and then, not every frame
            self.trace.line("tag: tag %d at (%d, %d)" % (tag, x, y))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--model", required=True, choices=("ride-on", "arm", "tag"))
    ap.add_argument("--link", required=True)
    ap.add_argument("--trace", required=True)
    args = ap.parse_args()

    master, slave = os.openpty()
    # The agent sets its own line settings on its side; until then the port
    # must not echo or translate.
    tty.setraw(slave, termios.TCSANOW)
    os.set_blocking(master, False)
    tmp = args.link + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(os.ttyname(slave), tmp)
    os.replace(tmp, args.link)

    trace = Trace(args.trace)
    device = {"ride-on": RideOn, "arm": Arm, "tag": Tag}[args.model](trace)
    trace.line("%s: controller on %s (%s)" % (args.model, args.link, os.ttyname(slave)))

    def write(data):
        try:
            os.write(master, data)
        except BlockingIOError:
            pass  # nobody reads: the device's output is lost, as on a wire

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # The slave stays open here too, so the agent closing its side never
    # hangs the line up.
    while True:
        r, _, _ = select.select([master], [], [], 0.005)
        if r:
            try:
                data = os.read(master, 4096)
            except OSError:
                data = b""
            if data:
                device.take(data, write)
        device.tick(time.monotonic(), write)


if __name__ == "__main__":
    main()
