#!/usr/bin/env python3
"""Fake endpoints of the notification channels, on loopback, for the tests:
a WeChat Work group robot, a DingTalk robot, a Feishu custom bot, a generic
webhook (one HTTP server, a path each) and an SMTP server (aiosmtpd). Each
request is checked against the robot's documented format -- JSON shape, byte
limits, the DingTalk and Feishu signatures computed here with hmac -- and
what was taken is appended to OUT as one JSON line
{"kind":..., "text":..., ...}; a request of the wrong form is answered 400
and written as {"kind":..., "bad": reason}.

While the file DOWN exists, every channel fails, in turn: the robot's own
rate-limit code in a 200 answer (WeChat Work 45009, DingTalk 130101, Feishu
11232; the webhook a 503), a connection reset without an answer, a slow
answer (2 s) of 500, and a 429; the SMTP server answers 451 (try later).

    notify_endpoints.py HTTP_PORT SMTP_PORT OUT DOWN [--tls CERT KEY]
"""
import base64
import email
import email.header
import hashlib
import hmac
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HTTP_PORT, SMTP_PORT, OUT, DOWN = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
TLS = sys.argv[6:8] if len(sys.argv) > 7 and sys.argv[5] == "--tls" else None

WECOM_KEY = "wk-secret-key"
DING_TOKEN = "dt-secret-token"
DING_SECRET = "SECdingsecret"
DING_KEYWORD = "锅炉"
FEISHU_TOKEN = "fs-secret-token"
FEISHU_SECRET = "fs-secret"
HOOK_SECRET = "hook-secret"

lock = threading.Lock()
failures = {}


def record(obj):
    with lock:
        with open(OUT, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj, ensure_ascii=False) + "\n")


def ding_sign(ts):
    mac = hmac.new(DING_SECRET.encode(), f"{ts}\n{DING_SECRET}".encode(), hashlib.sha256).digest()
    return base64.b64encode(mac).decode()


def feishu_sign(ts):
    mac = hmac.new(f"{ts}\n{FEISHU_SECRET}".encode(), b"", hashlib.sha256).digest()
    return base64.b64encode(mac).decode()


def check(kind, path, query, headers, raw):
    """(text, None) for a request of the right form, (None, reason) otherwise."""
    try:
        body = json.loads(raw.decode("utf-8"))
    except Exception as e:  # noqa: BLE001
        return None, f"not JSON: {e}"
    now = time.time()
    if kind == "wecom":
        if query.get("key") != [WECOM_KEY]:
            return None, "key"
        t = body.get("msgtype")
        if t == "markdown":
            c = body["markdown"]["content"]
            if len(c.encode()) > 4096:
                return None, "markdown over 4096 bytes"
        elif t == "text":
            c = body["text"]["content"]
            if len(c.encode()) > 2048:
                return None, "text over 2048 bytes"
        else:
            return None, f"msgtype {t}"
        if set(body) != {"msgtype", t}:
            return None, f"keys {sorted(body)}"
        return c, None
    if kind == "dingtalk":
        if query.get("access_token") != [DING_TOKEN]:
            return None, "access_token"
        ts = query.get("timestamp", [""])[0]
        if not ts.isdigit() or abs(int(ts) / 1000 - now) > 3600:
            return None, f"timestamp {ts}"
        if query.get("sign") != [ding_sign(ts)]:
            return None, "sign"
        if body.get("msgtype") != "text":
            return None, "msgtype"
        c = body["text"]["content"]
        if DING_KEYWORD not in c:
            return None, "keyword missing"
        return c, None
    if kind == "feishu":
        if not path.endswith("/open-apis/bot/v2/hook/" + FEISHU_TOKEN):
            return None, "token"
        ts = body.get("timestamp", "")
        if not isinstance(ts, str) or not ts.isdigit() or abs(int(ts) - now) > 3600:
            return None, f"timestamp {ts!r}"
        if body.get("sign") != feishu_sign(ts):
            return None, "sign"
        if body.get("msg_type") != "text":
            return None, "msg_type"
        return body["content"]["text"], None
    if kind == "webhook":
        ts = headers.get("X-Torvane-Timestamp", "")
        want = "sha256=" + hmac.new(HOOK_SECRET.encode(), ts.encode() + b"." + raw, hashlib.sha256).hexdigest()
        if headers.get("X-Torvane-Signature") != want:
            return None, "signature"
        for k in ("site", "event", "created", "title", "text", "page", "items"):
            if k not in body:
                return None, f"no {k}"
        return body["text"], None
    return None, "unknown path"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        u = urllib.parse.urlsplit(self.path)
        kind = u.path.strip("/").split("/")[0]
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if os.path.exists(DOWN):
            with lock:
                n = failures.get(kind, 0)
                failures[kind] = n + 1
            mode = n % 4
            if mode == 1:  # reset: no answer at all
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                self.connection.close()
                self.close_connection = True
                return
            if mode == 2:
                time.sleep(2)
                return self.answer(500, {"error": "slow"})
            if mode == 3:
                return self.answer(429, {"error": "too many"})
            if kind == "wecom":
                return self.answer(200, {"errcode": 45009, "errmsg": "api freq out of limit"})
            if kind == "dingtalk":
                return self.answer(200, {"errcode": 130101, "errmsg": "send too fast"})
            if kind == "feishu":
                return self.answer(200, {"code": 11232, "msg": "frequency limited"})
            return self.answer(503, {"error": "down"})
        text, bad = check(kind, u.path, urllib.parse.parse_qs(u.query), self.headers, raw)
        if bad:
            record({"kind": kind, "bad": bad})
            return self.answer(400, {"errcode": 400, "errmsg": bad})
        record({"kind": kind, "text": text})
        if kind == "feishu":
            return self.answer(200, {"code": 0, "msg": "success", "data": {}})
        if kind == "webhook":
            return self.answer(204, {})
        return self.answer(200, {"errcode": 0, "errmsg": "ok"})


class Mail:
    async def handle_DATA(self, server, session, envelope):
        if os.path.exists(DOWN):
            return "451 4.3.0 try again later"
        msg = email.message_from_bytes(envelope.content)
        raw_subject = msg.get("Subject", "")
        bad = None
        if not raw_subject.startswith("=?UTF-8?B?"):
            bad = "subject not RFC 2047"
        subject = str(email.header.make_header(email.header.decode_header(raw_subject)))
        if msg.get_content_charset() != "utf-8":
            bad = "charset"
        body = msg.get_payload(decode=True).decode("utf-8")
        if bad:
            record({"kind": "email", "bad": bad})
            return "550 " + bad
        record({"kind": "email", "text": body, "subject": subject, "to": sorted(envelope.rcpt_tos),
                "from": envelope.mail_from})
        return "250 OK"


def main():
    server = ThreadingHTTPServer(("127.0.0.1", HTTP_PORT), Handler)
    if TLS:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(TLS[0], TLS[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    if SMTP_PORT:
        from aiosmtpd.controller import Controller
        smtp = Controller(Mail(), hostname="127.0.0.1", port=SMTP_PORT)
        smtp.start()
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
