"""plexa-web under careless and hostile use, with no simulator: a page that sends and never
reads, a log nobody reads, handshakes and slow headers by the hundred, page folders it
cannot read, and the plain refusals (404, 405, 400, 503) and start-up failures. Every
load goes to loopback, bounded in count and time."""

import os
import re
import resource
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from plexa_harness import connect
from web_harness import PORT, WEB, Bridge, WebSocket, http_get, http_raw

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent
OPEN_LINE = r"open http://[^\s]+:%d/" % PORT
F_SETPIPE_SZ = 1031


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def upgrade_request(path="/ws"):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Origin: http://127.0.0.1:%d\r\n\r\n" % (path, PORT, PORT)).encode()


def status_of(sock):
    """The status of the response on `sock`; 0 when it closed without one."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def closed_by_peer(sock):
    """True once the bridge has closed `sock` (without waiting)."""
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(4096, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def closed_ones(socks, count, wait=3):
    """The sockets of `socks` that the bridge has closed, once there are `count` of them
    or `wait` seconds have passed (well within the headers' deadline)."""
    deadline = time.monotonic() + wait
    closed = []
    while True:
        closed += [s for s in socks if s not in closed and closed_by_peer(s)]
        if len(closed) >= count or time.monotonic() > deadline:
            return closed
        time.sleep(0.05)


def half_open(count, source):
    """`count` connections from `source`, each with the start of a request and no more."""
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT), 5, (source, 0))
        s.sendall(b"GET / HTTP/1.1\r\nHo")
        socks.append(s)
    return socks


class PageThatNeverReads(unittest.TestCase):
    def test_sending_without_reading_stays_bounded_and_quiet(self):
        bridge = self.enterContext(Bridge())
        bridge.wait_for(OPEN_LINE)
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the replies stay on the bridge's side
        sock.connect(("127.0.0.1", PORT))
        ws = self.enterContext(WebSocket(sock=sock))
        self.assertEqual(ws.status, 101)
        before = rss_kb(bridge.proc.pid)
        # One-byte text frames, each refused as malformed JSON with a reply and (at most) a log line.
        frame = bytes([0x81, 0x81, 1, 2, 3, 4, ord("x") ^ 1])
        chunk = frame * 10000
        sock.setblocking(False)
        sent, began = 0, time.monotonic()
        while sent < 2_000_000 * len(frame) and time.monotonic() - began < 8:
            try:
                sent += sock.send(chunk[sent % len(chunk):])
            except BlockingIOError:
                select.select([], [sock], [], 0.2)
        grown = rss_kb(bridge.proc.pid) - before
        # A real page is still served while this one is held.
        self.assertEqual(http_get("/")[0], 200)
        # A sanitizer keeps what is freed aside for a while: there the size says nothing.
        if not os.environ.get("PLEXA_SANITIZE"):
            self.assertLess(grown, 48 * 1024, "the bridge grew %d kB for %d frames" % (grown, sent // len(frame)))
        refusals = bridge.log.count("refused a message from page")
        self.assertGreater(refusals, 0)
        self.assertLess(refusals, 10 + 2 * (time.monotonic() - began), bridge.log[-2000:])


class LogNobodyReads(unittest.TestCase):
    def test_a_full_standard_error_holds_up_nothing_and_sigterm_still_ends_it(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        try:
            import fcntl
            fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        except OSError:
            pass  # the default size only takes more requests to fill
        bridge = self.enterContext(Bridge(stderr=write_end))
        os.close(write_end)
        connect(PORT).close()  # it listens
        # Each refused request is a log line: these fill the pipe many times over.
        for i in range(400):
            status, _, _ = http_get("/", host="elsewhere.example:%d" % PORT)
            self.assertEqual(status, 403, i)
        status, _, body = http_get("/")
        self.assertEqual(status, 200)
        with WebSocket() as ws:
            self.assertEqual(ws.status, 101)
            self.assertEqual(ws.recv_until(lambda m: m["type"] == "state")["status"], "waiting")
        began = time.monotonic()
        bridge.proc.send_signal(signal.SIGTERM)
        self.assertEqual(bridge.proc.wait(5), 0)
        self.assertLess(time.monotonic() - began, 2)
        first = os.read(read_end, 4096).decode(errors="replace")
        self.assertRegex(first, "^plexa-web: " + OPEN_LINE)


class ConnectionLimits(unittest.TestCase):
    def close_all(self, socks):
        for s in socks:
            s.close()

    def test_handshakes_at_once_open_at_most_sixteen_pages(self):
        bridge = self.enterContext(Bridge())
        bridge.wait_for(OPEN_LINE)
        socks = [connect(PORT) for _ in range(40)]
        self.addCleanup(self.close_all, socks)
        for s in socks:  # every request before any answer is read
            s.sendall(upgrade_request())
        statuses = [status_of(s) for s in socks]
        self.assertEqual(statuses.count(101), 16, statuses)
        self.assertEqual(statuses.count(503), 24, statuses)
        bridge.wait_for(r"refused a WebSocket from 127\.0\.0\.1:\d+: 16 pages are open already")
        # A page that leaves makes room for one more.
        socks[statuses.index(101)].close()
        deadline = time.monotonic() + 10
        while True:
            with WebSocket() as ws:
                if ws.status == 101 or time.monotonic() > deadline:
                    break
            time.sleep(0.1)
        self.assertEqual(ws.status, 101)

    def test_slow_headers_are_cut_off_and_one_address_is_capped(self):
        bridge = self.enterContext(Bridge())
        bridge.wait_for(OPEN_LINE)
        opened = time.monotonic()
        slow = half_open(100, "127.0.0.2")
        self.addCleanup(self.close_all, slow)
        refused = closed_ones(slow, 100 - 64)
        time.sleep(0.2)  # and no more than those
        refused += [s for s in slow if s not in refused and closed_by_peer(s)]
        self.assertEqual(len(refused), 100 - 64)
        # Another address is served at once.
        self.assertEqual(http_get("/")[0], 200)
        self.assertEqual(len(re.findall(r"refusing connections from 127\.0\.0\.2: 64 are open", bridge.log)), 1,
                         bridge.log)
        # The ones held are let go at the headers' deadline, a few seconds after they began.
        held = [s for s in slow if s not in refused]
        while held and time.monotonic() - opened < 8:
            held = [s for s in held if not closed_by_peer(s)]
            time.sleep(0.1)
        self.assertEqual(held, [])
        # With all of them gone, the address is welcome again.
        self.assertEqual(http_raw(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % PORT,
                                  source="127.0.0.2")[0], 200)

    def test_connections_in_all_stay_below_the_descriptor_limit(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))
        bridge = self.enterContext(Bridge(preexec_fn=few_descriptors))
        bridge.wait_for(OPEN_LINE)
        socks = []
        self.addCleanup(self.close_all, socks)
        for peer in range(3, 7):
            socks += half_open(50, "127.0.0.%d" % peer)
        held_most = 200 - 64  # the descriptor limit less those the bridge keeps for itself
        refused = closed_ones(socks, len(socks) - held_most)
        time.sleep(0.2)
        refused += [s for s in socks if s not in refused and closed_by_peer(s)]
        self.assertEqual(len(socks) - len(refused), held_most)
        self.assertEqual(bridge.log.count("refusing connections: 136 are open"), 1, bridge.log)
        self.assertNotIn("could not accept", bridge.log)


class Requests(unittest.TestCase):
    def test_refusals_by_method_path_and_headers(self):
        bridge = self.enterContext(Bridge())
        bridge.wait_for(OPEN_LINE)
        host = b"Host: 127.0.0.1:%d\r\n" % PORT
        cases = [
            (b"GET /nothing-here.js HTTP/1.1\r\n" + host, 404),
            (b"GET /../CMakeLists.txt HTTP/1.1\r\n" + host, 404),
            (b"POST / HTTP/1.1\r\n" + host + b"Content-Length: 0\r\n", 405),
            (b"GET / HTTP/1.1\r\n" + host + host, 400),
            (b"GET / HTTP/1.1\r\n" + host + b"Host: elsewhere.example\r\n", 400),
            (b"GET / HTTP/1.1\r\n" + host, 200),
        ]
        for request, status in cases:
            with self.subTest(request=request):
                self.assertEqual(http_raw(request + b"Connection: close\r\n\r\n")[0], status)
        bridge.wait_for(r"refused GET / from 127\.0\.0\.1:\d+: more than one Host header")

    def test_a_wildcard_listener_takes_this_machines_addresses_and_name_only(self):
        # Only in a network namespace of this test's own (nothing but loopback there).
        if [name for _, name in socket.if_nameindex()] != ["lo"] or subprocess.run(
                ["ip", "addr", "add", "192.0.2.5/32", "dev", "lo"], capture_output=True).returncode != 0:
            self.skipTest("no network namespace of its own to add an address in")
        self.addCleanup(subprocess.run, ["ip", "addr", "del", "192.0.2.5/32", "dev", "lo"], capture_output=True)
        bridge = self.enterContext(Bridge(["--listen", "0.0.0.0:%d" % PORT]))
        token = bridge.wait_for(r"\?token=([0-9a-f]{64})\n").group(1)
        name = socket.gethostname()
        cases = [("192.0.2.5:%d" % PORT, 200), ("127.0.0.1:%d" % PORT, 200), ("[::1]:%d" % PORT, 200),
                 ("%s:%d" % (name, PORT), 200), ("%s:%d" % (name.upper(), PORT), 200),
                 ("192.0.2.6:%d" % PORT, 403), ("0.0.0.0:%d" % PORT, 403), ("[::]:%d" % PORT, 403),
                 ("192.0.2.5:%d" % (PORT + 1), 403)]
        for host, status in cases:
            with self.subTest(host=host):
                self.assertEqual(http_get("/?token=" + token, host=host)[0], status)


class PageFolder(unittest.TestCase):
    def page(self):
        d = Path(self.enterContext(tempfile.TemporaryDirectory()))
        (d / "index.html").write_text("<html>a page of our own</html>")
        (d / "sub").mkdir()
        (d / "sub" / "deep.js").write_text("let deep = 1;")
        (d / ".secret").write_text("not served")
        return d

    def run_bridge(self, page, wrap=()):
        proc = subprocess.run(list(wrap) + [WEB, "--page", str(page)], capture_output=True, text=True, timeout=20)
        return proc.returncode, proc.stderr

    def test_serves_the_folder_it_is_given_and_nothing_else(self):
        page = self.page()
        bridge = self.enterContext(Bridge(["--page", str(page)]))
        bridge.wait_for(OPEN_LINE)
        status, _, body = http_get("/")
        self.assertEqual((status, body), (200, b"<html>a page of our own</html>"))
        status, headers, body = http_get("/sub/deep.js")
        self.assertEqual((status, body), (200, b"let deep = 1;"))
        self.assertTrue(headers["content-type"].startswith("text/javascript"))
        self.assertEqual(http_get("/.secret")[0], 404)
        self.assertEqual(http_get("/app.js")[0], 404)  # the default page is not there as well

    def test_a_folder_it_cannot_read_whole_is_refused_at_start_up_naming_each_problem(self):
        page = self.page()
        (page / "loop").symlink_to("loop2")
        (page / "loop2").symlink_to("loop")
        locked = page / "locked"
        locked.mkdir()
        (locked / "hidden.js").write_text("x")
        unreadable = page / "sub" / "unreadable.css"
        unreadable.write_text("x")
        unreadable.chmod(0)
        locked.chmod(0)
        self.addCleanup(locked.chmod, 0o755)
        # Root reads whatever the mode says: without its capabilities the bridge cannot.
        wrap = ["setpriv", "--bounding-set=-all", "--inh-caps=-all"] if os.geteuid() == 0 else []
        status, err = self.run_bridge(page, wrap)
        self.assertEqual(status, 2, err)
        self.assertRegex(err, r"^plexa-web: cannot read the page in %s:\n" % re.escape(str(page)))
        self.assertIn("%s: Too many levels of symbolic links\n" % (page / "loop"), err)
        self.assertIn("%s: Too many levels of symbolic links\n" % (page / "loop2"), err)
        self.assertIn("%s: Permission denied\n" % locked, err)
        self.assertIn("%s: Permission denied\n" % unreadable, err)
        self.assertEqual(err.count("\n"), 5, err)

    def test_a_folder_without_index_is_refused(self):
        page = self.page()
        (page / "index.html").unlink()
        status, err = self.run_bridge(page)
        self.assertEqual(status, 2)
        self.assertIn("no index.html in %s" % page, err)


class StartUp(unittest.TestCase):
    def test_a_port_in_use_is_reported_with_status_1(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past earlier tests' closed connections
        taken.bind(("127.0.0.1", PORT))
        taken.listen()
        proc = subprocess.run([WEB], capture_output=True, text=True, timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, "plexa-web: cannot listen on 127.0.0.1:%d: Address already in use\n" % PORT)

    def test_the_binary_carries_no_page_folder_of_the_machine_it_was_built_on(self):
        with tempfile.TemporaryDirectory() as d:
            stripped = Path(d) / "plexa-web"
            # Debugging information (and a sanitizer's reports) name the sources, as they
            # should: the program's own idea of where its page is must not.
            if subprocess.run(["strip", "-o", str(stripped), WEB], capture_output=True).returncode != 0:
                self.skipTest("no strip here")
            page = str(SOURCE_DIR / "web" / "page").encode()
            data = stripped.read_bytes()
            self.assertFalse(page + b"\0" in data or page + b"/" in data, "the binary names %s" % page.decode())


if __name__ == "__main__":
    unittest.main()
