"""Faults at the boundaries, end to end: front ends that leave at the worst moment or stall,
signals, and bad files on the command line. The run must go on (or end the way it should)
with a clear message and no change to anything else."""

import fcntl
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402
from plexa_harness import COMMAND_PORT, EVENT_PORT, HEADER, Sim, command, connect, recv_exactly  # noqa: E402

TURN_OFF = 6
NODE_LINE = re.compile(r"\d+: (timer fired, counter: \d+|LEDS: (Red|Green|Yellow) (on|off)\.)\n")


def lines(text):
    return text.splitlines(keepends=True)


Acker = h.EventClient


class EventClientFaults(unittest.TestCase):
    def test_clients_leaving_mid_event_and_before_acknowledging(self):
        # Paced, so the run is still going when the two faulty clients come and go. The
        # first client releases -gui and so sees every forwarded message from the start.
        with Sim(["-gui", "-l=1", "-t=4", "3"], dbg="usr1,led") as sim:
            good = Acker()
            mid = connect(EVENT_PORT)
            recv_exactly(mid, 7)  # half a header, then gone
            mid.close()
            before_ack = connect(EVENT_PORT)
            recv_exactly(before_ack, HEADER.size + 512)  # a whole event, never acknowledged
            before_ack.close()
            self.assertEqual(sim.wait(30), 0)
            out = sim.stdout
            self.assertTrue(out.endswith("Simulation of 3 motes completed.\n"), out[-300:])
            node_lines = lines(out)[:-1]
            self.assertTrue(all(NODE_LINE.fullmatch(l) for l in node_lines), node_lines[:5])
            good.thread.join(5)
            good.sock.close()
            # Every message still reached the client that stayed, in order, none twice.
            self.assertEqual(good.texts, [l.split(": ", 1)[1] for l in node_lines])
            self.assertEqual(sim.stderr, "")

    def test_never_acknowledging_client_then_sigint(self):
        with Sim(["100"], dbg="usr1") as sim:
            stalled = connect(EVENT_PORT)
            recv_exactly(stalled, HEADER.size + 512)
            time.sleep(0.5)
            held = sim.stdout
            time.sleep(0.5)
            self.assertEqual(sim.stdout, held)  # the run waits for the byte that never comes
            sim.proc.send_signal(signal.SIGINT)
            try:
                sim.proc.send_signal(signal.SIGINT)  # the second one must change nothing
            except ProcessLookupError:
                pass
            self.assertEqual(sim.wait(10), 0)
            out = sim.stdout
            self.assertEqual(out.count("Exiting on SIGINT at "), 1)
            self.assertRegex(out, r"(^|\n)Exiting on SIGINT at \d+:\d+:\d+\.\d{8}\.\n$")
            self.assertEqual(sim.stderr, "")
            stalled.close()


class CommandClientFaults(unittest.TestCase):
    def test_half_header_holds_up_the_other_clients_until_it_leaves(self):
        with Sim(["-l=1", "3"], dbg="usr1,sim") as sim:
            sim.wait_for("SIM: commandReadThread running.\n")
            staller = connect(COMMAND_PORT)
            staller.sendall(command(TURN_OFF, 2)[:7])
            sim.wait_for("SIM: Reading in GuiMsg header of size 14 with length 7\n")
            waiting = connect(COMMAND_PORT)
            waiting.sendall(command(TURN_OFF, 1))
            waiting.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                waiting.recv(1)  # no acknowledgement while the reader waits on the staller
            self.assertNotIn("SIM: Turning off mote 1\n", sim.stdout)
            # The simulation itself goes on: the nodes keep counting meanwhile.
            fired = sim.stdout.count("timer fired")
            sim.wait_for("1: timer fired, counter: %d\n" % (fired // 3 + 2), timeout=10)
            staller.close()
            waiting.settimeout(10)
            self.assertEqual(len(recv_exactly(waiting, 1)), 1)
            out = sim.wait_for("SIM: Turning off mote 1\n")
            self.assertIn("SIM: Closing client socket", out)
            self.assertNotIn("SIM: Turning off mote 2\n", out)  # the half command is dropped
            waiting.close()
            self.assertEqual(sim.interrupt(), 0)


class LossyFiles(unittest.TestCase):
    """Bad connectivity files never stop the run: the file is read up to the first thing it
    cannot use, and the nodes run exactly as with any other graph."""

    LONG = "1:2:0." + "5" * 500 + "\n"
    CASES = [
        # name, content (None: no such file, "dir": a folder), lines that must appear
        ("missing", None, ["0: Cannot open {f} - assuming single radio cell\n"]),
        ("folder", "dir", ["0: RFM connectivity graph constructed.\n"]),
        ("empty", "", ["0: RFM connectivity graph constructed.\n"]),
        ("carriage returns", "0:1:0.5\r\n5000:1:0.5\n", ["0: RFM connectivity graph constructed.\n"]),
        ("500-character field", "0:1:0.5\n" + LONG + "5000:1:0.5\n", ["0: RFM connectivity graph constructed.\n"]),
        ("node 5000", "5000:1:0.5\n1:5000:0.5\n0:1:0.5\n",
         ["ERROR: Skipping lossy link 5000->1: node number out of range.\n",
          "ERROR: Skipping lossy link 1->5000: node number out of range.\n",
          "0: RFM connectivity graph constructed.\n"]),
        ("node 99999999999", "99999999999:1:0.5\n0:1:0.5\n",
         ["ERROR: Skipping lossy link 2147483647->1: node number out of range.\n",
          "0: RFM connectivity graph constructed.\n"]),
    ]

    def test_bad_files(self):
        args = ["-b=1", "-t=3", "3"]
        status, reference, _ = h.run(args, dbg="usr1,led")
        self.assertEqual(status, 0)
        with tempfile.TemporaryDirectory() as tmp:
            for name, content, expected in self.CASES:
                with self.subTest(name):
                    path = os.path.join(tmp, name.replace(" ", "_"))
                    if content == "dir":
                        os.mkdir(path)
                    elif content is not None:
                        with open(path, "w", newline="") as f:
                            f.write(content)
                    status, out, err = h.run(["-rf=" + path] + args, dbg="usr1,led,boot,sim")
                    self.assertEqual((status, err), (0, ""))
                    for line in expected:
                        self.assertIn(line.format(f=path), out)
                    if name in ("carriage returns", "500-character field"):
                        self.assertNotIn("Skipping", out)  # nothing after the bad byte is read
                    # The nodes count exactly as in a run on the simple model.
                    self.assertEqual([l for l in lines(out) if NODE_LINE.fullmatch(l)] + lines(out)[-1:],
                                     lines(reference))


class EepromFiles(unittest.TestCase):
    CASES = [
        ("missing folder", "/nonexistent-plexa-dir/eeprom",
         ["0: ERROR: Unable to create EEPROM backing store file.\n",
          "0: ERROR: Unable to create named EEPROM region: {f}.\n"]),
        ("folder", "{tmp}",
         ["0: ERROR: Unable to create EEPROM backing store file.\n",
          "0: ERROR: Unable to create named EEPROM region: {f}.\n"]),
        ("full device", "/dev/full", ["0: ERROR: Unable to establish EEPROM of correct size.\n"]),
    ]

    def test_unusable_backing_files(self):
        args = ["-b=1", "-t=2", "2"]
        status, reference, _ = h.run(args, dbg="usr1")
        self.assertEqual(status, 0)
        with tempfile.TemporaryDirectory() as tmp:
            for name, path, errors in self.CASES:
                with self.subTest(name):
                    path = path.format(tmp=tmp)
                    status, out, err = h.run(["-ef=" + path] + args, dbg="usr1")
                    self.assertEqual((status, err), (0, ""))
                    # The messages, in order, then the run exactly as without the option.
                    self.assertEqual(out, "".join(e.format(f=path) for e in errors) + reference)


class SignalsKeepOutput(unittest.TestCase):
    """SIGTERM and SIGHUP end the run by that signal, and what it printed is all there,
    cut at a message boundary, whether standard output is a pipe or a file."""

    def check(self, out, sig):
        self.assertTrue(out.endswith("\n"), out[-200:])
        body = lines(out)
        self.assertGreater(len(body), 1000)
        self.assertTrue(all(NODE_LINE.fullmatch(l) for l in body), [l for l in body if not NODE_LINE.fullmatch(l)][:3])

    def test_sigterm_and_sighup(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name, stdout="pipe"):
                with Sim(["1000"], dbg="usr1,led") as sim:
                    sim.wait_for("500: timer fired, counter: 2\n")
                    sim.proc.send_signal(sig)
                    self.assertEqual(sim.wait(10), -sig)
                    self.check(sim.stdout, sig)
            with self.subTest(signal=sig.name, stdout="file"):
                with tempfile.TemporaryFile() as f:
                    proc = subprocess.Popen([h.PLEXA, "1000"], env=h.make_env("usr1,led"), stdout=f,
                                            stderr=subprocess.PIPE)
                    try:
                        deadline = time.monotonic() + 20
                        while os.fstat(f.fileno()).st_size < 2_000_000 and time.monotonic() < deadline:
                            time.sleep(0.05)
                        proc.send_signal(sig)
                        self.assertEqual(proc.wait(10), -sig)
                        self.assertEqual(proc.stderr.read(), b"")
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait(5)
                        proc.stderr.close()
                    f.seek(0)
                    self.check(f.read().decode(), sig)


class BlockedOutput(unittest.TestCase):
    """Standard output is a pipe that is never read, so the writer blocks holding the
    stream; every signal still ends the process at once, the way that signal ends it."""

    F_GETPIPE_SZ = 1032
    PIPE_BUF = 4096  # a write of up to this much is whole or waits: a blocked one can leave less free

    def test_signals_end_the_run_while_the_pipe_is_full(self):
        for sig, status in ((signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM), (signal.SIGHUP, -signal.SIGHUP)):
            with self.subTest(signal=sig.name):
                if sig == signal.SIGINT and os.environ.get("PLEXA_SANITIZE") == "thread":
                    # ThreadSanitizer's _exit flushes every stream first, and so waits for
                    # the blocked writer like the orderly way out.
                    self.skipTest("_exit waits for standard output under ThreadSanitizer")
                r, w = os.pipe()
                proc = None
                try:
                    proc = subprocess.Popen([h.PLEXA, "-t=6000", "100"], env=h.make_env("usr1,led"),
                                            stdout=w, stderr=subprocess.PIPE)
                    os.close(w)
                    w = None
                    capacity = fcntl.fcntl(r, self.F_GETPIPE_SZ)
                    held = bytearray(4)
                    deadline = time.monotonic() + 20
                    while time.monotonic() < deadline:
                        fcntl.ioctl(r, termios.FIONREAD, held)
                        if int.from_bytes(held, sys.byteorder) > capacity - self.PIPE_BUF:
                            break
                        time.sleep(0.05)
                    self.assertGreater(int.from_bytes(held, sys.byteorder), capacity - self.PIPE_BUF)
                    time.sleep(0.3)  # the run writes without pause: its next write is blocked
                    self.assertIsNone(proc.poll())
                    proc.send_signal(sig)
                    sent = time.monotonic()
                    self.assertEqual(proc.wait(10), status)
                    self.assertLess(time.monotonic() - sent, 3)
                    self.assertEqual(proc.stderr.read(), b"")
                finally:
                    if proc is not None:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait(5)
                        proc.stderr.close()
                    os.close(r)
                    if w is not None:
                        os.close(w)


class HugeNumbersAndRates(unittest.TestCase):
    def test_counts_past_the_int_range_are_refused(self):
        # atoi would wrap 4294967297 to 1 and -4294967295 to 1: both would run one node.
        too_many = ("Quil: I am compiled for maximum of 1000 nodes and you have specified 2147483647 nodes.\n"
                    "Quil: Exiting...\n")
        usage = "Usage: %s [-h|--help] [options] num_nodes_total\n" % h.PLEXA
        for args, err in ((["-t=1", "4294967297"], too_many), (["-t=1", "-4294967295"], usage),
                          (["-l=nan", "5"], "SIM: Invalid rate constant: nan.\n")):
            with self.subTest(args=args):
                self.assertEqual(h.run(args, dbg="usr1", timeout=20), (255, "", err))

    def test_rates_too_large_to_pace_run_as_fast_as_unpaced(self):
        args = ["-t=600", "100"]
        status, reference, _ = h.run(args, dbg="usr1")
        self.assertEqual(status, 0)
        for rate in ("inf", "1e15", "1e300"):
            with self.subTest(rate=rate):
                self.assertEqual(h.run(["-l=" + rate] + args, dbg="usr1", timeout=60), (0, reference, ""))


class ManyDescriptors(unittest.TestCase):
    """A parent that leaves a thousand descriptors open gives the simulator's sockets numbers
    past 1024; both ports still serve their clients."""

    def test_front_ends_with_a_thousand_inherited_descriptors(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4096:
            self.skipTest("descriptor limit %d is below 4096" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
        inherited = [os.open(os.devnull, os.O_RDONLY) for _ in range(1028)]
        try:
            # The event client releases -gui, so it sees every forwarded message.
            with Sim(["-gui", "-l=10", "-b=1", "3"], dbg="usr1,sim", pass_fds=inherited) as sim:
                sim.wait_for("SIM: Waiting for connection from GUI...\n")
                events = h.EventClient()
                cmd = connect(COMMAND_PORT)
                cmd.sendall(command(TURN_OFF, 1))
                self.assertEqual(len(recv_exactly(cmd, 1)), 1)
                sim.wait_for("SIM: Turning off mote 1\n")
                fds = [int(n) for n in os.listdir("/proc/%d/fd" % sim.proc.pid)]
                self.assertGreater(max(fds), 1024)  # the sockets really are past the old limit
                sim.wait_for("0: timer fired, counter: 2\n")
                self.assertIn("timer fired, counter: 1\n", events.texts)
                cmd.close()
                self.assertEqual(sim.interrupt(), 0)
                events.thread.join(5)
                events.sock.close()
        finally:
            for fd in inherited:
                os.close(fd)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    unittest.main(verbosity=2)
