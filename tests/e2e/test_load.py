"""A bounded load test: 1000 nodes paced at real time, 4 event clients acknowledging every
event, and 4 command clients sending a mixed stream of valid and invalid commands as fast
as the simulator takes them. Every command is acknowledged exactly once, every one whose
effect shows on the output has it exactly once, every forwarded message reaches the event
clients, memory stays flat, and the run ends at its time limit."""

import collections
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402
from plexa_harness import COMMAND_PORT, EVENT_PORT, Sim, command, connect, recv_exactly  # noqa: E402

TURN_ON, TURN_OFF, RADIO, UART, SET_LINK, SET_ADC, UNKNOWN = 5, 6, 7, 8, 9, 10, 42
SANITIZED = bool(os.environ.get("PLEXA_SANITIZE"))
# Sanitizers slow the simulator well below real time; the run is kept short there.
SECONDS = int(os.environ.get("PLEXA_LOAD_SECONDS", "12" if SANITIZED else "30"))
NODES = 1000
ADC_ERROR = "GENERIC_ADC_MODEL: trying to set value with invalid parameters: [moteID = 2000] [port = 1]\n"
PACKET = bytes(range(44))


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field + " missing")


def exited(pid):
    """Whether the process has ended: gone, or a zombie that nobody has waited for yet."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


class CommandClient:
    """Sends its stream until told to stop, one command at a time, each after the previous
    one's acknowledgement; `expect` counts the output each command must produce."""

    def __init__(self, index, stop):
        self.index = index
        self.stop = stop
        self.sock = connect(COMMAND_PORT)
        self.sent = 0
        self.acked = 0
        self.expect = collections.Counter()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.error = None
        self.thread.start()

    def stream(self):
        own = list(range(self.index * 50, self.index * 50 + 50))  # nodes only this client switches
        i = 0
        while True:
            n = own[i % len(own)]
            m = (i * 7 + self.index * 211) % NODES
            a, b = (i * 13) % 40, (i * 13 + 1 + self.index) % 40  # few links: the pool stays small
            prob = (i % 10) * 1000
            yield command(TURN_OFF, n), ["Turning off mote %d\n" % n]
            yield command(RADIO, m, 0, PACKET), ["Enqueueing radio message for mote %d (payloadlen 44)\n" % m]
            yield (command(SET_LINK, a, 0, struct.pack("<HHI", b, 0, prob)),
                   ["RFM: KVX: Setting loss prob %d->%d to %0.3f\n" % (a, b, prob / 10000.0)])
            yield command(TURN_ON, n), ["Turning on mote %d\n" % n]
            yield command(UART, m, 0, PACKET + b"tail"), ["Enqueueing UART message for mote %d (payloadlen 48)\n" % m]
            yield command(SET_ADC, m, 0, struct.pack("<BBH", 1, 0, 512)), []  # shows nowhere
            # Invalid ones: each has its own message, and must leave the nodes alone.
            yield command(UNKNOWN, m), ["Unrecognizable command type received from Vistrel 42\n"]
            yield (command(TURN_ON, 1500 + self.index),
                   ["ERROR: Dropping command type 5 for mote %d: motes are numbered below 1000.\n" % (1500 + self.index)])
            yield (command(SET_LINK, a, 0, b"\x01\x02\x03"),
                   ["ERROR: Dropping command type 9 for mote %d: payload of 3 bytes, 8 needed.\n" % a])
            yield command(SET_ADC, 2000, 0, struct.pack("<BBH", 1, 0, 7)), [ADC_ERROR]
            i += 1

    def _run(self):
        try:
            for data, effects in self.stream():
                if self.stop.is_set():
                    return
                self.sock.sendall(data)
                self.sent += 1
                if len(recv_exactly(self.sock, 1)) == 1:
                    self.acked += 1
                for e in effects:
                    self.expect[e] += 1
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e


class Load(unittest.TestCase):
    def test_thousand_nodes_four_and_four_clients(self):
        stop = threading.Event()
        # Three seconds more than the clients' window and its margin: they wait for every boot.
        with Sim(["-gui", "-l=1", "-b=1", "-t=%d" % (SECONDS + 3), str(NODES)], dbg="usr1,sim") as sim:
            events = [h.EventClient()]  # the first one releases -gui and so sees every event
            sim.wait_for("SIM: Time for mote 999 initialized", timeout=30)
            events += [h.EventClient() for _ in range(3)]
            # A node's second count comes 2 s after its boot, so by then every node of the 1 s
            # boot window has booted: one switched off before its boot would still boot at its
            # time, and count while the clients hold it off.
            sim.wait_for("timer fired, counter: 2\n", timeout=60)
            commands = [CommandClient(i, stop) for i in range(4)]
            pid = sim.proc.pid
            samples = []
            started = time.monotonic()
            # Commands stop well before the limit, so every queued one is carried out.
            while time.monotonic() - started < SECONDS * 0.7:
                samples.append((time.monotonic() - started, status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")))
                time.sleep(1)
            stop.set()
            for c in commands:
                c.thread.join(15)
                self.assertIsNone(c.error)
                self.assertFalse(c.thread.is_alive())
            # Nothing more comes back: each command had one acknowledgement and no other byte.
            for c in commands:
                c.sock.settimeout(0.2)
                with self.assertRaises(socket.timeout):
                    c.sock.recv(1)
            while sim.proc.poll() is None and time.monotonic() - started < SECONDS * 4:
                try:
                    samples.append((time.monotonic() - started, status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")))
                except (AssertionError, FileNotFoundError):
                    # It ended between the two looks: an exited process has no memory lines.
                    # poll() may not say so yet, while another thread of the harness waits
                    # for it, but the process's own state does.
                    if sim.proc.poll() is None and not exited(pid):
                        raise
                    break
                time.sleep(0.5)
            self.assertEqual(sim.wait(30), 0)
            for c in commands:
                c.sock.close()
            for e in events:
                e.thread.join(10)
                e.sock.close()
            out = sim.stdout

        sent = sum(c.sent for c in commands)
        acked = sum(c.acked for c in commands)
        warm = [s for s in samples if s[0] >= 5] or samples
        print("\nload: %d commands sent, %d acknowledged; VmHWM %d kB at %.0f s, %d kB at %.0f s; VmRSS %d..%d kB"
              % (sent, acked, warm[0][2], warm[0][0], samples[-1][2], samples[-1][0],
                 min(s[1] for s in warm), max(s[1] for s in warm)), file=sys.stderr)
        print("load: VmRSS kB by second: " + " ".join("%d" % s[1] for s in samples[::3]), file=sys.stderr)
        self.assertTrue(out.endswith("Simulation of 1000 motes completed.\n"), out[-300:])
        self.assertEqual(sim.stderr, "")
        self.assertGreater(sent, 1000)
        self.assertEqual(acked, sent)

        # Every effect exactly once: the texts as printed, without node prefix and "SIM: ".
        lines = out.splitlines(keepends=True)
        prefix = re.compile(r"(-?\d+): (.*\n)", re.S)

        def body(line):
            m = prefix.fullmatch(line)
            text = m.group(2) if m else line
            return text[5:] if text.startswith("SIM: ") else text

        expect = collections.Counter()
        for c in commands:
            expect.update(c.expect)
        seen = collections.Counter(t for t in map(body, lines) if t in expect)
        self.assertEqual({k: (seen[k], v) for k, v in expect.items() if seen[k] != v}, {})

        # Switched-off nodes stay silent, and a node switched back on starts counting anew.
        fired = re.compile(r"(\d+): timer fired, counter: (\d+)\n")
        switched = re.compile(r"SIM: Turning (on|off) mote (\d+)\n")
        on = [True] * NODES
        restarted = [False] * NODES
        fired_lines = 0
        for line in lines:
            m = switched.fullmatch(line)
            if m:
                n = int(m.group(2))
                if m.group(1) == "off":
                    on[n] = False
                elif not on[n]:
                    on[n], restarted[n] = True, True
                continue
            m = fired.fullmatch(line)
            if m:
                n, counter = int(m.group(1)), int(m.group(2))
                fired_lines += 1
                self.assertTrue(on[n], "node %d counted while off" % n)
                if restarted[n]:
                    self.assertEqual(counter, 1, "node %d did not start anew" % n)
                    restarted[n] = False
        self.assertGreater(fired_lines, NODES * (SECONDS - 2) // 2)

        # The first event client saw every forwarded message (in the order of the threads
        # that sent them, so compared as counts); the others joined later and saw no more.
        forwarded = collections.Counter()
        for t in map(body, lines):
            if t.startswith(("timer fired, counter: ", "ERROR: Dropping ")) or t == ADC_ERROR:
                forwarded[t] += 1
        first = collections.Counter(events[0].texts)
        self.assertEqual(first, forwarded)
        for e in events[1:]:
            self.assertFalse(collections.Counter(e.texts) - first)
            self.assertGreater(len(e.texts), 0)

        if not SANITIZED:  # ASan's quarantine and TSan's shadow grow with every allocation
            # 100 bytes kept per command would add about 2 MB over this window.
            self.assertLess(samples[-1][2] - warm[0][2], 1024, samples)


class QueuedCommandMemory(unittest.TestCase):
    def test_announced_payload_length_costs_nothing_once_queued(self):
        # Each of these waits in the queue for good; were all 65535 bytes kept, they would
        # take 128 MB.
        with Sim(["-b=1", "1"], dbg="usr1") as sim:
            sim.wait_for("0: timer fired, counter: 1\n")
            pid = sim.proc.pid
            before = status_kb(pid, "VmRSS")
            cmd = connect(COMMAND_PORT)
            for _ in range(2000):
                cmd.sendall(command(RADIO, 0, 1 << 60, bytes(65535)))
                self.assertEqual(len(recv_exactly(cmd, 1)), 1)
            grown = status_kb(pid, "VmRSS") - before
            cmd.close()
            self.assertEqual(sim.interrupt(), 0)
        if not SANITIZED:  # the sanitizers' own bookkeeping takes kilobytes for any command
            self.assertLess(grown, 16 * 1024)


if __name__ == "__main__":
    unittest.main(verbosity=2)
