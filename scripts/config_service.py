#!/usr/bin/env python3
"""Local HTTPS stand-in for the cloud configuration service.

Answers GET /device/getConfig?deviceNo=<number> with the configuration
document (code 200, the broker list, the stream page prefix and the region
language), and every other GET (but /favicon.ico) with the stream page: it
shows the device number from "dev=", how often the page was loaded, and the
camera the browser offers (a test pattern in a browser started with a fake
camera). Listens on 127.0.0.1 only. Every request is appended to the log
file, one line each ("GET <path> HTTP/1.1" in it).

  config_service.py --port P --cert server.pem --key server.key \
      --brokers 127.0.0.1 --video-url https://127.0.0.1:P/viewer?dev= \
      [--language CN] [--log FILE]
"""
import argparse
import html
import http.server
import json
import ssl
import sys
import urllib.parse

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>rcagent stream page %(dev)s</title>
<style>body{font:16px sans-serif;margin:16px;background:#111;color:#eee}
video{width:640px;height:360px;background:#333}</style></head>
<body><h1>Stream page of the simulated vehicle %(dev)s</h1>
<p>Page load number %(loads)d on this server.</p>
<video id="cam" autoplay muted playsinline></video>
<p id="state">asking for the camera...</p>
<script>
navigator.mediaDevices.getUserMedia({video: true, audio: false}).then(function (s) {
  document.getElementById("cam").srcObject = s;
  document.getElementById("state").textContent = "camera on";
}).catch(function (e) {
  document.getElementById("state").textContent = "no camera: " + e.name;
});
</script></body></html>
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--brokers", required=True, help="comma-separated broker hosts")
    p.add_argument("--video-url", required=True)
    p.add_argument("--language", default="CN")
    p.add_argument("--log", default=None)
    args = p.parse_args()

    brokers = [b for b in args.brokers.split(",") if b]
    loads = [0]
    log = open(args.log, "a", buffering=1) if args.log else sys.stderr

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *a):
            log.write("%s %s\n" % (self.log_date_time_string(), fmt % a))

        def reply(self, status, body, ctype):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            if url.path == "/device/getConfig" and query.get("deviceNo"):
                doc = {
                    "code": 200,
                    "message": "success",
                    "data": {
                        "mqtt": brokers,
                        "videoUrlForDevice": args.video_url,
                        "moreInfo": {"language": args.language, "webrtcMode": "browser"},
                    },
                }
                self.reply(200, json.dumps(doc), "application/json")
            elif url.path != "/favicon.ico":
                loads[0] += 1
                dev = html.escape(query.get("dev", [""])[0])
                self.reply(200, PAGE % {"dev": dev, "loads": loads[0]},
                           "text/html; charset=utf-8")
            else:
                self.reply(404, '{"code":404,"message":"not found"}', "application/json")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
