"""Shared helpers for the end-to-end tests: run the real plexa binary, read its output
as it comes, talk to it as a front end, and compute what the C library's rand() gives."""

import ctypes
import os
import signal
import socket
import struct
import subprocess
import threading
import time

PLEXA = os.environ.get("PLEXA_BIN", "plexa")
COMMAND_PORT = 10584
EVENT_PORT = 10585
HEADER = struct.Struct(">HHqH")  # msgType, moteID, time, payLoadLen
TICKS_PER_SECOND = 4_000_000

_libc = ctypes.CDLL(None)

# The simulator's own start-up lines (DBG_SIM), in the order every run prints them.
SOCKET_LINES = ["SIM: Initializing sockets\n",
                "SIM: Created server socket listening on port 10584.\n",
                "SIM: Created server socket listening on port 10585.\n"]
THREAD_LINES = ["SIM: clientAcceptThread running.\n", "SIM: commandReadThread running.\n"]
ADC_LINE = "SIM: ADC model initialized.\n"
MODEL_LINES = ["SIM: EEPROM system initialized.\n", "SIM: spatial model initialized.\n",
               "SIM: RFM model initialized at 40 kbit/sec.\n", ADC_LINE]
QUEUE_LINE = "SIM: event queue initialized.\n"


def rand_stream(count, skip=0):
    """The first `skip` + `count` values of an unseeded rand(), minus the skipped ones.
    srand(1) puts the generator back into its unseeded state."""
    _libc.srand(1)
    for _ in range(skip):
        _libc.rand()
    return [_libc.rand() for _ in range(count)]


def boot_times(nodes, interval=10, start=None, max_nodes=1000):
    """Boot time of each booting node: the spatial model draws 3 values for each of the
    build's `max_nodes` first."""
    start = nodes if start is None else start
    draws = rand_stream(start, skip=3 * max_nodes)
    window = interval * TICKS_PER_SECOND
    return [i + (r % window if interval > 0 else r) for i, r in enumerate(draws)]


def time_text(ticks):
    frac = (ticks % TICKS_PER_SECOND) * 25
    secs = ticks // TICKS_PER_SECOND
    mins = secs // 60
    return "%d:%d:%d.%08d" % (mins // 60, mins % 60, secs % 60, frac)


def ticks_of(text):
    """Inverse of time_text, for non-negative times."""
    hours, minutes, rest = text.split(":")
    seconds, fraction = rest.split(".")
    return ((int(hours) * 60 + int(minutes)) * 60 + int(seconds)) * TICKS_PER_SECOND + int(fraction) // 25


def completed(n):
    return "Simulation of %d motes completed.\n" % n


def lines(text):
    return text.splitlines(keepends=True)


def make_env(dbg):
    env = dict(os.environ)
    if dbg is None:
        env.pop("DBG", None)
    else:
        env["DBG"] = dbg
    return env


def run(args, dbg=None, timeout=60, cwd=None, binary=None):
    """Runs plexa (or `binary`) to its end; returns (status, stdout, stderr) as text."""
    proc = subprocess.run([binary or PLEXA] + [str(a) for a in args], env=make_env(dbg), cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def end_process(proc, grace=5):
    """Ends a process this test started, by its own handle: SIGINT, then SIGKILL after
    `grace` seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


class Sim:
    """A running plexa whose output is collected as it arrives. Always used in a `with`:
    leaving it ends the process (SIGINT, then SIGKILL) so the ports are free again."""

    def __init__(self, args, dbg=None, cwd=None, pass_fds=(), binary=None, env=None):
        self.proc = subprocess.Popen([binary or PLEXA] + [str(a) for a in args], env=dict(make_env(dbg), **(env or {})),
                                     cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     pass_fds=pass_fds)
        self._out = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._readers:
            t.start()

    def _pump(self, stream, buf):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                break
            with self._cond:
                buf.extend(chunk)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def stdout(self):
        with self._cond:
            return self._out.decode(errors="replace")

    @property
    def stderr(self):
        with self._cond:
            return self._err.decode(errors="replace")

    def wait_for(self, text, timeout=20):
        """Waits until standard output holds `text`; returns the output so far."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while text.encode() not in self._out:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)):
                    raise AssertionError("timed out waiting for %r; output so far:\n%s" % (text, self._out.decode(errors="replace")[-3000:]))
                self._cond.wait(min(left, 0.1))
            return self._out.decode(errors="replace")

    def interrupt(self, timeout=10):
        """SIGINT, then waits for the end; returns the exit status."""
        self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout)
        for t in self._readers:
            t.join(5)
        return rc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        end_process(self.proc)
        for t in self._readers:
            t.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if not any(t.is_alive() for t in self._readers):
                stream.close()
        return False


def connect(port, timeout=20):
    """Connects to a simulator port, retrying while the simulator starts up."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.settimeout(10)
            return s
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def recv_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data.extend(chunk)
    return bytes(data)


def read_event(sock, ack=True):
    """One event from the event port: (type, mote, time, payload); acknowledges it."""
    msg_type, mote, ticks, length = HEADER.unpack(recv_exactly(sock, HEADER.size))
    payload = recv_exactly(sock, length)
    if ack:
        sock.sendall(b"\x01")  # the simulator sends nothing more to us until this byte arrives
    return msg_type, mote, ticks, payload


class EventClient:
    """A front end on the event port that acknowledges every event in a thread of its own
    and keeps the texts of the debug events, in order, until the simulator closes it."""

    def __init__(self):
        self.sock = connect(EVENT_PORT)
        self.texts = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(None)
        try:
            while True:
                msg_type, _, _, payload = read_event(self.sock)
                if msg_type == 0:
                    self.texts.append(debug_text(payload))
        except (OSError, EOFError):
            pass


def debug_text(payload):
    return payload.split(b"\0", 1)[0].decode()


def command(msg_type, mote, ticks=0, payload=b""):
    return HEADER.pack(msg_type, mote, ticks, len(payload)) + payload
