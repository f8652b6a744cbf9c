"""The simulation kernel seen from outside the real plexa binary: boot times and the two passes
of boot messages against an independent rand() stream, the time-limit boundary, the completion
line, SIGINT in every state the main thread can be in, a very long DBG and live output."""

import errno
import os
import re
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

ADC_LINE, QUEUE_LINE = h.ADC_LINE, h.QUEUE_LINE
SOCKET_LINES, THREAD_LINES, MODEL_LINES = h.SOCKET_LINES, h.THREAD_LINES, h.MODEL_LINES
WAITING_LINE = "SIM: Waiting for connection from GUI...\n"
SIGINT_AT_ZERO = "Exiting on SIGINT at 0:0:0.00000000.\n"
SIGINT_LINE = re.compile(r"^Exiting on SIGINT at (\d+:\d+:\d+\.\d{8})\.\n", re.M)
POP_LINE = re.compile(r"^\d+: Popping event for mote (\d+) with time (\S+)\.\n$")
HANDLED_LINE = re.compile(r"^(\d+): CLOCK: event handled for mote \1 at (\S+) with interval of (\d+)\.\n$")
HANDLED_IN_TEXT = re.compile(r"^(\d+): CLOCK: event handled for mote \1 at (\S+) with interval of (\d+)\.$", re.M)
LONGEST_INTERVAL = 230 * 3906  # ticks: the timer service never programs more than 230 counts


completed = h.completed
ticks_of = h.ticks_of
lines = h.lines


class BootTimes(unittest.TestCase):
    """One rand() per booting node after the spatial model's 3000, reduced to the window when
    there is one; all start times first, then all scheduling lines with the last node's prefix;
    then the nodes boot in time order, each with its own prefix."""

    CASES = [
        # (options, nodes, interval as the run reads it, booting nodes)
        ([], 5, 10, 5),
        (["-b=1"], 4, 1, 4),
        (["-b=0"], 3, 0, 3),
        (["-b=-3"], 3, -3, 3),
        (["-b=word"], 3, 0, 3),
        (["-b=2x"], 3, 2, 3),
        (["-b=600"], 20, 600, 20),  # the window, 2,400,000,000 ticks, does not fit 32 bits
        (["-b=1", "-s=2"], 5, 1, 2),
        (["-b=3", "-b=1"], 3, 1, 3),
    ]

    def test_boot_passes(self):
        limit = h.TICKS_PER_SECOND
        for options, nodes, interval, start in self.CASES:
            with self.subTest(options=options, nodes=nodes):
                status, stdout, stderr = h.run(options + ["-t=1", str(nodes)], dbg="usr3,boot", timeout=30)
                self.assertEqual((status, stderr), (0, ""))
                times = h.boot_times(nodes, interval, start)
                out = lines(stdout)
                after_models = out[out.index(ADC_LINE) + 1:]
                expected = (["SIM: Time for mote %d initialized to %d.\n" % (i, t) for i, t in enumerate(times)]
                            + ["%d: BOOT: Scheduling for boot at %s.\n" % (nodes - 1, h.time_text(t)) for t in times])
                self.assertEqual(after_models[:len(expected)], expected)

                order = sorted(range(start), key=lambda i: times[i])
                booting = ["%d: BOOT: Mote booting at time %s.\n" % (i, h.time_text(times[i])) for i in order]
                seen = [line for line in out if "BOOT: Mote booting" in line]
                before_limit = sum(1 for t in times if t < limit)
                # The first event at or after the limit is still handled, and may be a boot.
                self.assertIn(len(seen), {max(before_limit, 1), before_limit + 1})
                self.assertEqual(seen, booting[:len(seen)])
                self.assertEqual(out[-1], completed(nodes))

    def test_start_times_alone_with_usr3(self):
        """The start-time lines carry DBG_SIM | DBG_USR3: usr3 alone shows them and nothing else."""
        status, stdout, stderr = h.run(["-b=1", "-t=1", "4"], dbg="usr3", timeout=30)
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual(lines(stdout), ["SIM: Time for mote %d initialized to %d.\n" % (i, t)
                                         for i, t in enumerate(h.boot_times(4, 1))] + [completed(4)])

    def test_queue_grows_at_the_512th_boot_event(self):
        nodes = 600
        status, stdout, stderr = h.run(["-t=1", str(nodes)], dbg="sim,boot", timeout=60)
        self.assertEqual((status, stderr), (0, ""))
        out = lines(stdout)
        scheduling = [i for i, line in enumerate(out) if "BOOT: Scheduling for boot at" in line]
        self.assertEqual(len(scheduling), nodes)
        resized = out.index("599: Resized heap from 511 to 1023.\n")
        self.assertEqual(resized, scheduling[510] + 1)
        self.assertEqual(scheduling[511], resized + 1)
        self.assertEqual(out[-1], completed(nodes))


class TimeLimit(unittest.TestCase):
    """The limit is tested against the time of the last handled event: every event before the
    limit is handled, so is the first one at or after it, and the tasks that one posts are not
    run. A longer run of the same nodes shows what would have come next."""

    DBG = "queue,clock,boot"

    def run_to(self, seconds):
        status, stdout, stderr = h.run(["-b=1", "-t=%d" % seconds, "2"], dbg=self.DBG, timeout=60)
        self.assertEqual((status, stderr), (0, ""))
        out = lines(stdout)
        self.assertEqual(out[-1], completed(2))
        return out[:-1]

    def test_boundary(self):
        reference = self.run_to(6)
        pops_ref = [i for i, line in enumerate(reference) if POP_LINE.match(line)]
        tick_was_last = 0
        for seconds in (1, 2, 3, 4):
            with self.subTest(seconds=seconds):
                limit = seconds * h.TICKS_PER_SECOND
                out = self.run_to(seconds)
                pops = [i for i, line in enumerate(out) if POP_LINE.match(line)]
                times = [ticks_of(POP_LINE.match(out[i]).group(2)) for i in pops]
                self.assertTrue(all(t < limit for t in times[:-1]), times)
                self.assertGreaterEqual(times[-1], limit)

                last = pops[-1]
                self.assertEqual(out[:last + 1], reference[:last + 1])
                following = reference[last + 1:pops_ref[pops_ref.index(last) + 1]]
                handler = out[last + 1:]
                if HANDLED_LINE.match(handler[1]):
                    # A live tick: its handler prints, the timer task it posts would reprogram
                    # the clock, and that task never runs.
                    self.assertEqual(handler, following[:2])
                    self.assertRegex(following[2], r"^\d+: Clock initialized for mote \d+ to \d+ ticks\.\n$")
                    tick_was_last += 1
                else:
                    self.assertEqual(handler, following)
        self.assertGreater(tick_was_last, 0, "no case ended on a live clock tick")


class Sigint(unittest.TestCase):
    """"Exiting on SIGINT at %s.\n" once, with the simulated time, as the last line, status 0,
    whatever the main thread is doing."""

    def finish(self, sim, signals=1):
        for _ in range(signals):
            sim.proc.send_signal(signal.SIGINT)
        status = sim.wait(10)
        out = sim.stdout
        self.assertEqual(status, 0)
        self.assertEqual(sim.stderr, "")
        found = SIGINT_LINE.findall(out)
        self.assertEqual(len(found), 1, out[-2000:])
        self.assertTrue(out.endswith("Exiting on SIGINT at %s.\n" % found[0]), out[-2000:])
        return [line for line in lines(out) if line not in THREAD_LINES], ticks_of(found[0])

    def test_running_without_limit(self):
        with h.Sim(["-b=1", "2"], dbg="none") as sim:
            time.sleep(0.5)
            self.assertIsNone(sim.proc.poll())
            out, at = self.finish(sim, signals=2)  # the second one must not print or kill
            self.assertEqual(len(out), 1)
            self.assertGreater(at, h.TICKS_PER_SECOND)

    def test_paced_run_shows_the_time_of_the_last_event(self):
        with h.Sim(["-l=1", "-b=1", "1"], dbg="clock") as sim:
            deadline = time.monotonic() + 10
            while len(HANDLED_IN_TEXT.findall(sim.stdout)) < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
            out, at = self.finish(sim)
            handled = [ticks_of(HANDLED_LINE.match(line).group(2)) for line in out if HANDLED_LINE.match(line)]
            self.assertGreaterEqual(len(handled), 2)
            self.assertGreaterEqual(at, handled[-1])
            self.assertLessEqual(at, handled[-1] + LONGEST_INTERVAL)

    def test_idle_with_no_node_booting(self):
        with h.Sim(["-s=0", "3"], dbg="sim") as sim:
            sim.wait_for(QUEUE_LINE)
            time.sleep(0.3)
            out, _ = self.finish(sim)
            self.assertEqual(out, SOCKET_LINES + MODEL_LINES + [QUEUE_LINE, SIGINT_AT_ZERO])

    def test_blocked_waiting_for_a_front_end(self):
        with h.Sim(["-gui", "3"], dbg="sim,usr3") as sim:
            sim.wait_for(WAITING_LINE)
            time.sleep(0.3)
            out, _ = self.finish(sim)
            # No boot time is drawn before a front end has connected.
            self.assertEqual(out, SOCKET_LINES + MODEL_LINES + [QUEUE_LINE, WAITING_LINE, SIGINT_AT_ZERO])

    def test_blocked_retrying_a_busy_port(self):
        busy = socket.socket()
        # Earlier runs leave connections of the port in TIME_WAIT; a listener still holds it alone.
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            busy.bind(("127.0.0.1", h.COMMAND_PORT))
            busy.listen(1)
            with h.Sim(["3"], dbg="sim") as sim:
                sim.wait_for("SIM: Will retry in 10 seconds.\n")
                out, _ = self.finish(sim)
                self.assertEqual(out, [
                    "SIM: Initializing sockets\n",
                    "SIM: Could not bind server socket to port 10584: %s\n" % os.strerror(errno.EADDRINUSE),
                    "SIM: Perhaps another copy of PLEXA is already running?\n",
                    "SIM: Will retry in 10 seconds.\n",
                    SIGINT_AT_ZERO])
        finally:
            busy.close()


class LongDbg(unittest.TestCase):
    """A DBG of 2,000 characters overflows nothing; every name in it is read, even past the
    first 256 characters."""

    def test_long_values(self):
        cases = [
            # (DBG, names that must take effect)
            ("none," * 399 + "boot,", True),
            (",boot" + ",-none" * 332 + ",-x", True),
            ("x" * 2000, False),
        ]
        for value, boot in cases:
            with self.subTest(value=value[:20] + "...", length=len(value)):
                status, stdout, stderr = h.run(["-b=1", "-t=1", "2"], dbg=value, timeout=30)
                self.assertEqual(status, 0)
                if boot:
                    warned = value.endswith(",-x")
                    self.assertEqual(stderr, 'Warning: Unknown debug option: "x"\n' if warned else "")
                    self.assertEqual(lines(stdout)[0], MODEL_LINES[0])
                    self.assertEqual(sum("BOOT: Scheduling" in line for line in lines(stdout)), 2)
                else:
                    self.assertEqual(stderr, 'Warning: Unknown debug option: "%s"\n' % value)
                    self.assertEqual(stdout, completed(2))


class LiveOutput(unittest.TestCase):
    """Output reaches a reading pipe while the run goes on, not when a buffer fills."""

    def test_lines_arrive_with_their_simulated_time(self):
        with h.Sim(["-l=1", "-b=1", "1"], dbg="clock") as sim:
            began = time.monotonic()
            arrivals = []
            while len(arrivals) < 3 and time.monotonic() - began < 10:
                handled = HANDLED_IN_TEXT.findall(sim.stdout)
                if len(handled) > len(arrivals):
                    self.assertIsNone(sim.proc.poll())
                    arrivals.append((ticks_of(handled[len(arrivals)][1]) / h.TICKS_PER_SECOND,
                                     time.monotonic() - began))
                    continue
                time.sleep(0.01)
            self.assertEqual(len(arrivals), 3, sim.stdout)
            for simulated, real in arrivals:
                self.assertLess(real, simulated + 0.75, arrivals)
            self.assertIsNone(sim.proc.poll())
            self.assertEqual(sim.interrupt(), 0)


if __name__ == "__main__":
    unittest.main()
