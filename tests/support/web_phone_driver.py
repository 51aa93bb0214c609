#!/usr/bin/env python3
"""Drives the web phone's page in a real headless Chromium over the DevTools
protocol, as a person at the keyboard would, and reports what happened.

  web_phone_driver.py --url URL --profile DIR --screenshot PNG
                      [--hold-ms 1000] [--expect-v TEXT --expect-i TEXT]

Prints one JSON object a line on standard output:
  {"event": "ready"}                        the page is linked to its server
  {"event": "press", "mono_ns": N}          ArrowUp went down (CLOCK_MONOTONIC)
  {"event": "release", "mono_ns": N}        ArrowUp came up
  {"event": "heartbeat", "V": .., "I": ..}  what the page shows, once it shows
                                            the expected values (or at the end
                                            of the wait)
  {"event": "video", "width": W, "frames": N, "after_ms": T}
                                            with --video: the camera's first
                                            frames, then {"event": "video_more"...}
                                            once more frames were decoded
  {"event": "screenshot", "path": PNG}
and exits 0, or 1 with {"event": "error", "what": ...}.
"""

import argparse
import asyncio
import base64
import json
import os
import subprocess
import sys
import time

import websockets


def say(**event):
    print(json.dumps(event), flush=True)


class Cdp:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.pending = {}
        self.reader = asyncio.ensure_future(self.read())

    async def read(self):
        async for text in self.ws:
            msg = json.loads(text)
            fut = self.pending.pop(msg.get("id"), None)
            if fut is not None and not fut.done():
                fut.set_result(msg)

    async def call(self, method, session=None, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        fut = asyncio.get_event_loop().create_future()
        self.pending[self.next_id] = fut
        await self.ws.send(json.dumps(msg))
        answer = await asyncio.wait_for(fut, 60)
        if "error" in answer:
            raise RuntimeError("%s: %s" % (method, answer["error"]))
        return answer.get("result", {})


async def evaluate(cdp, session, expression):
    r = await cdp.call("Runtime.evaluate", session, expression=expression, returnByValue=True)
    return r.get("result", {}).get("value")


async def wait_for(cdp, session, expression, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if await evaluate(cdp, session, expression):
            return True
        await asyncio.sleep(0.05)
    return False


async def key(cdp, session, kind):
    await cdp.call("Input.dispatchKeyEvent", session, type=kind, key="ArrowUp", code="ArrowUp",
                   windowsVirtualKeyCode=38, nativeVirtualKeyCode=38)


async def drive(args, port):
    async with websockets.connect("ws://127.0.0.1:%d%s" % port, max_size=None) as ws:
        cdp = Cdp(ws)
        target = await cdp.call("Target.createTarget", url=args.url)
        attached = await cdp.call("Target.attachToTarget", targetId=target["targetId"], flatten=True)
        session = attached["sessionId"]
        await cdp.call("Page.enable", session)
        await cdp.call("Runtime.enable", session)
        if not await wait_for(cdp, session, "window.phone && window.phone.ready", 60):
            say(event="error", what="the page never linked to its server")
            return 1
        say(event="ready")
        if args.video:
            start = time.monotonic()
            shows = ("(() => { const v = document.getElementById('video');"
                     " return v.videoWidth > 0 && (window.phone.framesDecoded || 0) > 0; })()")
            if not await wait_for(cdp, session, shows, 60):
                state = await evaluate(cdp, session, "document.getElementById('cam-state').textContent")
                say(event="error", what="no video frames: " + str(state))
                return 1
            first = await evaluate(cdp, session, "window.phone.framesDecoded")
            width = await evaluate(cdp, session, "document.getElementById('video').videoWidth")
            say(event="video", width=width, frames=first,
                after_ms=int((time.monotonic() - start) * 1000))
            if await wait_for(cdp, session, "window.phone.framesDecoded >= %d" % (first + 24), 20):
                say(event="video_more", frames=await evaluate(cdp, session, "window.phone.framesDecoded"),
                    rate=await evaluate(cdp, session, "document.getElementById('rate').textContent"))
            if args.clip:
                data = base64.b64encode(open(args.clip, "rb").read()).decode()
                sent = await evaluate(cdp, session,
                                      "phone.sendClip(Uint8Array.from(atob(%s), c => c.charCodeAt(0)).buffer)"
                                      % json.dumps(data))
                say(event="clip", sent=bool(sent), bytes=os.path.getsize(args.clip))
        # The page has the keyboard.
        await cdp.call("Page.bringToFront", session)
        await evaluate(cdp, session, "window.focus(); document.body.focus(); true")

        await evaluate(cdp, session, "window.restingOutputs = JSON.stringify(window.phone.outputs); true")
        say(event="press", mono_ns=time.monotonic_ns())
        await key(cdp, session, "keyDown")
        await asyncio.sleep(args.hold_ms / 1000.0)
        await key(cdp, session, "keyUp")
        say(event="release", mono_ns=time.monotonic_ns())

        shown = "({V: document.getElementById('hb-V').textContent," \
                " I: document.getElementById('hb-I').textContent," \
                " version: document.getElementById('hb-version').textContent," \
                " beats: window.phone.heartbeats})"
        if args.expect_v is not None:
            await wait_for(cdp, session,
                           "document.getElementById('hb-V').textContent === %s &&"
                           " document.getElementById('hb-I').textContent === %s"
                           % (json.dumps(args.expect_v), json.dumps(args.expect_i)), 20)
        hb = await evaluate(cdp, session, shown)
        say(event="heartbeat", **hb)
        # The screenshot once the page shows the vehicle parked again.
        await wait_for(cdp, session,
                       "JSON.stringify(window.phone.outputs) === window.restingOutputs", 10)
        await asyncio.sleep(0.2)  # the last drawing reaches the screen
        shot = await cdp.call("Page.captureScreenshot", session, format="png")
        with open(args.screenshot, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        say(event="screenshot", path=args.screenshot)
        await cdp.call("Browser.close")
        return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--profile", required=True)
    ap.add_argument("--screenshot", required=True)
    ap.add_argument("--hold-ms", type=int, default=1000)
    ap.add_argument("--expect-v")
    ap.add_argument("--expect-i")
    ap.add_argument("--video", action="store_true")
    ap.add_argument("--clip", help="with --video: an MP3 file the page sends to the speaker")
    args = ap.parse_args()

    os.makedirs(args.profile, exist_ok=True)
    env = dict(os.environ, HOME=args.profile)
    browser = subprocess.Popen(
        ["/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--no-default-browser-check", "--disable-background-networking", "--disable-sync",
         "--disable-component-update", "--window-size=1280,1000",
         "--allow-loopback-in-peer-connection",
         "--disable-features=WebRtcHideLocalIpsWithMdns",
         "--remote-debugging-port=0", "--user-data-dir=" + args.profile + "/data", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=open(args.profile + "/chromium.err", "w"), env=env,
        start_new_session=True)
    try:
        active = args.profile + "/data/DevToolsActivePort"
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if os.path.exists(active):
                lines = open(active).read().split("\n")
                if len(lines) >= 2 and lines[1]:
                    break
            if browser.poll() is not None:
                say(event="error", what="chromium ended with status %d" % browser.returncode)
                return 1
            time.sleep(0.1)
        else:
            say(event="error", what="chromium never opened its DevTools port")
            return 1
        port, path = int(lines[0]), lines[1]
        return asyncio.get_event_loop().run_until_complete(drive(args, (port, path)))
    except Exception as e:  # reported to the test, which prints it
        say(event="error", what=repr(e))
        return 1
    finally:
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            pass
        if browser.poll() is None:
            os.killpg(browser.pid, 9)
            browser.wait()


if __name__ == "__main__":
    sys.exit(main())
