#!/usr/bin/env python3
"""A stand-in for the Telegram Bot API, on 127.0.0.1 over real HTTPS, for the tests.

Clients connect to the name "localhost" (the certificate is made for that name). The
reply to POST /bot<token>/sendMessage is chosen by the request itself, so a test programs
the server without a control channel:

  chat_id starting with "fail"   400 {"ok":false,...}  (checked first: "first chat fails")
  token containing "status<NNN>" status NNN with {"ok":false,...}
  token containing "rejected"    200 {"ok":false}
  token containing "html"        200 with an HTML page
  token containing "bodysize<N>" 200 with a valid {"ok":true,...} body of exactly N bytes
                                 (N at least 40)
  token containing "huge"        200 with a valid {"ok":true,...} body of 100000 bytes
  token containing "silent"      no reply at all: the connection is held open (recorded
                                 with status 0) until the client gives up, at most 60 s
  token containing "trickle<MS>" 200 with a valid {"ok":true} body of 64 bytes, sent one
                                 byte every MS milliseconds after the headers
  token containing "retry<N>"    the first request with this token gets 429 with
                                 parameters.retry_after N, later ones are delivered
  token containing "limited<N>"  always 429 with parameters.retry_after N
  token containing "evildesc"    400 whose description holds line breaks, control
                                 characters, quotes and 1000 more bytes
  anything else                  200 {"ok":true,"result":{...}}

POST /bot<token>/getUpdates answers with the updates a test has queued for that token: a
JSON array of Update objects in the file updates/<token with ":" as "_">.json of the state
folder (no file: no updates), chosen as Telegram does: "offset" N > 0 skips the updates
before update_id N, a negative "offset" -N keeps only the newest N, and then at most "limit"
(default and most 100) from the oldest of those on. A token containing "status<NNN>" gets
that status with a description instead (409: Telegram's text for a bot held by a webhook,
advice included, or with "polled" in the token the text for a bot another program polls);
"trickle<MS>" answers as for sendMessage, one byte every MS ms.

POST /bot<token>/getMe answers with a bot whose username is "kivrdp_test_bot"; a token
containing "status<NNN>" (but 409, which only getUpdates gives) gets that status, and one
containing "trickleme<MS>" is answered one byte every MS ms.

Other paths get 404, other methods 405. Every request is appended, before the reply is
sent, as one JSON line to the record file: method, path, host, content_type, user_agent,
body (the request body as text) and status (the status replied).

The server also holds a TCP port that is bound but never listens (written to the
closed-port file): connecting to it is refused for as long as the server runs.

With --background it detaches after the ports are bound and writes the pid file; it always
stops by itself after --lifetime seconds, so a crashed test run never leaves it behind.
Only the Python standard library is used.
"""

import argparse
import http.server
import json
import os
import re
import socket
import ssl
import sys
import threading
import time

HUGE_BODY_BYTES = 100000


def padded_ok_body(size):
    """A valid {"ok":true,...} reply of exactly `size` bytes (or the shortest one)."""
    head = '{"ok":true,"result":{"message_id":1,"pad":"'
    tail = '"}}'
    pad = max(0, size - len(head) - len(tail))
    return (head + "x" * pad + tail).encode("ascii")


def json_body(value):
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


def too_many_requests(retry_after):
    return 429, "application/json", json_body({
        "ok": False, "error_code": 429, "description": "Too Many Requests: retry after %d" % retry_after,
        "parameters": {"retry_after": retry_after}})


class Replies:
    def __init__(self):
        self._lock = threading.Lock()
        self._message_id = 0
        self._seen_tokens = set()

    def first_time(self, token):
        """True the first time a token is seen."""
        with self._lock:
            if token in self._seen_tokens:
                return False
            self._seen_tokens.add(token)
            return True

    def next_message_id(self):
        with self._lock:
            self._message_id += 1
            return self._message_id

    def choose(self, token, chat_id, text):
        """(status, content type, body bytes) for one sendMessage request."""
        if chat_id.startswith("fail"):
            return 400, "application/json", json_body(
                {"ok": False, "error_code": 400, "description": "Bad Request: chat not found"})
        match = re.search(r"status(\d{3})", token)
        if match:
            status = int(match.group(1))
            return status, "application/json", json_body(
                {"ok": False, "error_code": status, "description": "Forbidden: bot was blocked by the user"})
        match = re.search(r"retry(\d+)", token)
        if match and self.first_time(token):
            return too_many_requests(int(match.group(1)))
        match = re.search(r"limited(\d+)", token)
        if match:
            return too_many_requests(int(match.group(1)))
        if "evildesc" in token:
            return 400, "application/json", json_body({
                "ok": False, "error_code": 400,
                "description": "Bad Request: chat not found\r\n[Admin] forged \"line\"\x1b[31m\x00" + "x" * 1000})
        if "rejected" in token:
            return 200, "application/json", b'{"ok":false}'
        if "html" in token:
            return 200, "text/html", b"<html><head><title>502 Bad Gateway</title></head><body>proxy</body></html>"
        match = re.search(r"bodysize(\d+)", token)
        if match:
            return 200, "application/json", padded_ok_body(int(match.group(1)))
        if "huge" in token:
            return 200, "application/json", padded_ok_body(HUGE_BODY_BYTES)
        return 200, "application/json", json_body({
            "ok": True,
            "result": {
                "message_id": self.next_message_id(),
                "chat": {"id": chat_id},
                "date": int(time.time()),
                "text": text,
            },
        })


class Recorder:
    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()

    def append(self, entry):
        """One append-mode write per line; readers skip a last line without its line feed."""
        line = (json.dumps(entry, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
        with self._lock:
            fd = os.open(self._path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            try:
                written = 0
                while written < len(line):
                    written += os.write(fd, line[written:])
            finally:
                os.close(fd)


SEND_PATH = re.compile(r"^/bot(?P<token>[^/]*)/sendMessage$")
UPDATES_PATH = re.compile(r"^/bot(?P<token>[A-Za-z0-9:_-]+)/getUpdates$")
ME_PATH = re.compile(r"^/bot(?P<token>[A-Za-z0-9:_-]+)/getMe$")
WEBHOOK_CONFLICT = ("Conflict: can't use getUpdates method while webhook is active; "
                    "use deleteWebhook to delete the webhook first")
POLLING_CONFLICT = ("Conflict: terminated by other getUpdates request; "
                    "make sure that only one bot instance is running")
TEST_BOT = {"id": 7000000001, "is_bot": True, "first_name": "KivRdp test", "username": "kivrdp_test_bot"}


def refusal_status(token):
    """(status, body) when the token asks for a refusal, else None."""
    match = re.search(r"status(\d{3})", token)
    if not match:
        return None
    status = int(match.group(1))
    if status == 409:
        description = POLLING_CONFLICT if "polled" in token else WEBHOOK_CONFLICT
    else:
        description = "Refused by the fake Bot API"
    return status, json_body({"ok": False, "error_code": status, "description": description})


def chosen_updates(updates, request):
    """The updates a getUpdates request with this offset and limit is given."""
    offset = request.get("offset", 0) if isinstance(request, dict) else 0
    limit = request.get("limit", 100) if isinstance(request, dict) else 100
    if not isinstance(limit, int) or limit < 1 or limit > 100:
        limit = 100
    if isinstance(offset, int) and offset < 0:
        updates = updates[offset:]
    elif isinstance(offset, int) and offset > 0:
        updates = [u for u in updates if u.get("update_id", 0) >= offset]
    return updates[:limit]


def queued_updates(updates_dir, token, raw_body):
    """(status, body) for getUpdates: the test's queued updates for this token."""
    refusal = refusal_status(token)
    if refusal:
        return refusal
    path = os.path.join(updates_dir, token.replace(":", "_") + ".json")
    try:
        with open(path, encoding="utf-8") as source:
            updates = json.load(source)
    except FileNotFoundError:
        updates = []
    try:
        request = json.loads(raw_body.decode("utf-8") or "{}")
    except ValueError:
        request = {}
    return 200, json_body({"ok": True, "result": chosen_updates(updates, request)})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeBotApi/1.0"
    sys_version = ""

    def setup(self):
        # The handshake runs in this request's own thread, so one stalled client cannot
        # hold up the others.
        self.request.settimeout(30)
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.request.close()

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), format % args))

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def record(self, raw_body, status):
        self.server.recorder.append({
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host"),
            "content_type": self.headers.get("Content-Type"),
            "user_agent": self.headers.get("User-Agent"),
            "body": raw_body.decode("utf-8", errors="replace"),
            "status": status,
        })

    def answer(self, raw_body, status, content_type, body):
        self.record(raw_body, status)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def trickle(self, raw_body, interval_ms):
        """Headers at once, then the body one byte at a time until the client goes away."""
        body = padded_ok_body(64)
        self.record(raw_body, 200)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        try:
            for i in range(len(body)):
                time.sleep(interval_ms / 1000.0)
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
        except (OSError, ValueError):
            pass
        self.close_connection = True

    def hold_silently(self, raw_body):
        """Records the request, then waits for the client to close without answering."""
        self.record(raw_body, 0)
        self.request.settimeout(60)
        try:
            self.rfile.read(1)
        except (OSError, ValueError):
            pass
        self.close_connection = True

    def do_POST(self):
        raw_body = self.read_body()
        updates = UPDATES_PATH.match(self.path)
        me = ME_PATH.match(self.path)
        slow = (updates and re.search(r"trickle(\d+)", updates.group("token"))) or \
            (me and re.search(r"trickleme(\d+)", me.group("token")))
        if slow:
            self.trickle(raw_body, int(slow.group(1)))
            return
        if updates:
            status, body = queued_updates(self.server.updates_dir, updates.group("token"), raw_body)
            self.answer(raw_body, status, "application/json", body)
            return
        if me:
            # A bot held by a webhook still answers getMe; only getUpdates is refused.
            refusal = refusal_status(me.group("token"))
            if refusal and refusal[0] == 409:
                refusal = None
            status, body = refusal or (200, json_body({"ok": True, "result": TEST_BOT}))
            self.answer(raw_body, status, "application/json", body)
            return
        match = SEND_PATH.match(self.path)
        if not match:
            self.answer(raw_body, 404, "application/json",
                        json_body({"ok": False, "error_code": 404, "description": "Not Found"}))
            return
        try:
            message = json.loads(raw_body.decode("utf-8"))
            chat_id = str(message.get("chat_id", ""))
            text = str(message.get("text", ""))
        except (ValueError, AttributeError):
            self.answer(raw_body, 400, "application/json", json_body(
                {"ok": False, "error_code": 400, "description": "Bad Request: invalid JSON"}))
            return
        if "silent" in match.group("token"):
            self.hold_silently(raw_body)
            return
        trickle = re.search(r"trickle(\d+)", match.group("token"))
        if trickle:
            self.trickle(raw_body, int(trickle.group(1)))
            return
        status, content_type, body = self.server.replies.choose(match.group("token"), chat_id, text)
        self.answer(raw_body, status, content_type, body)

    def do_GET(self):
        self.answer(b"", 405, "application/json",
                    json_body({"ok": False, "error_code": 405, "description": "Method Not Allowed"}))


class Server(http.server.ThreadingHTTPServer):
    # Dozens of sign-ins connect at once (the bench's morning rush); the default backlog of 5
    # turns the rest away into the client's connect retries, seconds each.
    request_queue_size = 128
    daemon_threads = True


def write_file(path, text):
    """Whole-file write that readers never see half done."""
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as out:
        out.write(text)
    os.replace(temporary, path)


def detach(log_file):
    """Forks; the parent returns the child's pid, the child returns None."""
    pid = os.fork()
    if pid:
        return pid
    os.setsid()
    null = os.open(os.devnull, os.O_RDONLY)
    log = os.open(log_file, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(null, 0)
    os.dup2(log, 1)
    os.dup2(log, 2)
    os.close(null)
    os.close(log)
    return None


def announce(args, pid, server, refusing):
    """The port file comes last: once it exists, the server is ready."""
    if args.pid_file:
        write_file(args.pid_file, "%d\n" % pid)
    if args.closed_port_file:
        write_file(args.closed_port_file, "%d\n" % refusing.getsockname()[1])
    write_file(args.port_file, "%d\n" % server.server_address[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate (PEM) for the name localhost")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--record", required=True, help="file that gets one JSON line per request")
    parser.add_argument("--port-file", required=True, help="file that gets the HTTPS port")
    parser.add_argument("--closed-port-file", help="file that gets a port that refuses connections")
    parser.add_argument("--pid-file", help="file that gets the server's process id")
    parser.add_argument("--log-file", default=os.devnull, help="server log when running in the background")
    parser.add_argument("--lifetime", type=float, default=1800, help="seconds after which the server stops")
    parser.add_argument("--background", action="store_true", help="detach once the ports are bound")
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)

    server = Server(("127.0.0.1", 0), Handler)
    server.tls = tls
    server.replies = Replies()
    server.recorder = Recorder(args.record)
    server.updates_dir = os.path.join(os.path.dirname(os.path.abspath(args.record)), "updates")
    refusing = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    refusing.bind(("127.0.0.1", 0))

    if args.background:
        child = detach(args.log_file)
        if child is not None:
            announce(args, child, server, refusing)
            os._exit(0)
    else:
        announce(args, os.getpid(), server, refusing)

    stopper = threading.Timer(args.lifetime, server.shutdown)
    stopper.daemon = True
    stopper.start()
    sys.stderr.write("fake Bot API on 127.0.0.1:%d for %.0f s\n" % (server.server_address[1], args.lifetime))
    sys.stderr.flush()
    try:
        server.serve_forever()
    finally:
        server.server_close()
        refusing.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
