"""Helpers for the tests of plexa-web: start the bridge beside a simulator, read its log
as it comes, and speak HTTP and WebSocket to it from the standard library, with every
header under the test's control (a browser would not let a test forge Origin or Host)."""

import base64
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time

from plexa_harness import EVENT_PORT, HEADER, connect, end_process

WEB = os.environ.get("PLEXA_WEB_BIN", "plexa-web")
PORT = 8585
OWN_ORIGIN = "http://127.0.0.1:%d" % PORT


class Bridge:
    """A running plexa-web whose log (standard error) is collected as it arrives. Used in a
    `with`: leaving it ends the process, SIGINT first, then SIGKILL."""

    def __init__(self, args=(), stderr=None, wrap=(), preexec_fn=None):
        """`stderr`: a descriptor to leave the log on instead (nothing is collected then);
        `wrap`: a command the bridge runs under."""
        self._log = bytearray()
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(list(wrap) + [WEB] + list(args), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE if stderr is None else stderr, preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._pump if stderr is None else lambda: None, daemon=True)
        self._reader.start()

    def _pump(self):
        while True:
            chunk = self.proc.stderr.read1(65536)
            with self._cond:
                if chunk:
                    self._log.extend(chunk)
                self._cond.notify_all()
            if not chunk:
                break

    @property
    def log(self):
        with self._cond:
            return self._log.decode(errors="replace")

    def wait_for(self, pattern, timeout=20, start=0):
        """Waits until the log, from offset `start`, matches the regular expression; returns the match."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = re.search(pattern, self._log.decode(errors="replace")[start:])
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    raise AssertionError("timed out waiting for %r in the bridge's log:\n%s" % (pattern, self._log.decode(errors="replace")[-3000:]))
                self._cond.wait(min(left, 0.1))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        end_process(self.proc)
        self._reader.join(5)
        if self.proc.stderr:
            self.proc.stderr.close()
        return False


def debug_event(node, time, text):
    """A debug event as the simulator sends it: 512 payload bytes, the text NUL-terminated."""
    payload = text.encode()[:511].ljust(512, b"\0")
    return HEADER.pack(0, node, time, len(payload)) + payload


def init_event(nodes):
    return HEADER.pack(4, 0xFFFF, 0, 4) + struct.pack("<i", nodes)


class FloodingSim:
    """A stand-in for the simulator on the event port that floods its front end: it sends
    the given events (whole messages as bytes) without waiting for each acknowledgement,
    counting them as they come, then closes the connection after `hold` seconds. A front
    end reads such a stream as it reads a real run, only faster than any run can send it.
    (tests/support/stand_in_sim.py is the stand-in that keeps the simulator's pace.)"""

    def __init__(self, events, hold=0.0, pace=None):
        self.events = list(events)
        self.hold = hold
        self.pace = pace  # (events, seconds): sends that many, then waits that long
        self.acks = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", EVENT_PORT))
        self.listener.listen(4)
        self.listener.settimeout(20)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        conn.settimeout(20)

        def count():
            while self.acks < len(self.events):
                got = conn.recv(65536)
                if not got:
                    break
                self.acks += len(got)
        try:
            counter = threading.Thread(target=count, daemon=True)
            counter.start()
            step, pause = self.pace or (len(self.events), 0)
            for i in range(0, len(self.events), step):
                conn.sendall(b"".join(self.events[i:i + step]))
                time.sleep(pause)
            counter.join(60)
            time.sleep(self.hold)
        except OSError:
            pass
        finally:
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.thread.join(90)
        self.listener.close()
        return False


def _read_head(sock):
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data.extend(chunk)
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, rest


def http_raw(request, source=None):
    """Sends `request` as it is, on a connection of its own (from the address `source`);
    returns (status, headers, body)."""
    sock = connect(PORT) if source is None else socket.create_connection(("127.0.0.1", PORT), 5, (source, 0))
    sock.settimeout(10)
    try:
        sock.sendall(request)
        status, headers, rest = _read_head(sock)
        body = bytearray(rest)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body.extend(chunk)
        return status, headers, bytes(body)
    finally:
        sock.close()


def http_get(path="/", host="127.0.0.1:%d" % PORT, cookie=None, method="GET"):
    """One request on a connection of its own: (status, headers, body)."""
    sock = connect(PORT)
    try:
        req = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (method, path, host)
        if cookie:
            req += "Cookie: %s\r\n" % cookie
        sock.sendall((req + "\r\n").encode())
        status, headers, rest = _read_head(sock)
        body = bytearray(rest)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body.extend(chunk)
        return status, headers, bytes(body)
    finally:
        sock.close()


class WebSocket:
    """The client side of one WebSocket, opened with exactly the headers given."""

    def __init__(self, path="/ws", origin=OWN_ORIGIN, host="127.0.0.1:%d" % PORT, cookie=None, sock=None):
        self.sock = sock or connect(PORT)
        key = base64.b64encode(os.urandom(16)).decode()
        req = ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (path, host, key))
        if origin is not None:
            req += "Origin: %s\r\n" % origin
        if cookie:
            req += "Cookie: %s\r\n" % cookie
        self.sock.sendall((req + "\r\n").encode())
        self.status, self.headers, self._buf = _read_head(self.sock)
        self._buf = bytearray(self._buf)

    def send(self, payload, opcode=1):
        data = payload.encode() if isinstance(payload, str) else payload
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def send_json(self, obj):
        self.send(json.dumps(obj))

    def _take(self, n):
        while len(self._buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the bridge closed the WebSocket")
            self._buf.extend(chunk)
        out = bytes(self._buf[:n])
        del self._buf[:n]
        return out

    def recv(self):
        """The next text message as JSON; None when the bridge closes the WebSocket."""
        text = self.recv_text()
        return None if text is None else json.loads(text)

    def recv_text(self):
        """The next text message's bytes, unread; None when the bridge closes the WebSocket."""
        message, kind = bytearray(), None
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            payload = self._take(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                return None
            if opcode in (1, 2):
                message, kind = bytearray(payload), opcode
            elif opcode == 0:  # a continuation of a fragmented message
                message.extend(payload)
            else:
                continue  # ping, pong
            if b0 & 0x80 and kind == 1:
                return bytes(message)

    def recv_until(self, accept, timeout=10):
        """Reads messages until `accept(msg)` holds; returns that message."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            msg = self.recv()
            if msg is None:
                raise EOFError("the bridge closed the WebSocket")
            if accept(msg):
                return msg
        raise AssertionError("no such message within %s s" % timeout)

    def reply_to(self, request_id, timeout=10):
        return self.recv_until(lambda m: m.get("type") in ("reply", "error") and m.get("id") == request_id, timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
