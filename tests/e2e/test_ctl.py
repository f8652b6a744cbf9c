"""plexa-ctl end to end: its subcommands against the real plexa, checked against the node
timeline (boot times from rand(), the counter's timer) and against plexa's own output."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plexa_harness import Sim, TICKS_PER_SECOND, boot_times  # noqa: E402

CTL = os.environ.get("PLEXA_CTL", "plexa-ctl")
FIRST_FIRE, PERIOD = 4_882_500, 3_886_470  # the counter's first expiry after a start, then its period
S = TICKS_PER_SECOND


def ctl(*args, timeout=30):
    """Runs plexa-ctl to its end: (status, stdout, stderr)."""
    proc = subprocess.run([CTL] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def counter_times(start, end):
    """Times of a node's counter messages 1, 2, ... between a start and `end`."""
    out, t = [], start + FIRST_FIRE
    while t < end:
        out.append(t)
        t += PERIOD
    return out


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


class Play(unittest.TestCase):
    def test_queued_and_held_commands_take_effect_at_their_times(self):
        # Node 1 is turned off at 3 s and on again at 5.5 s; the link goes in under the held
        # acknowledgement of the first event at or after 2 s, so its line comes right before
        # that event's own line on the console.
        boots = boot_times(4, interval=1)
        off, on, link = 3 * S, 22 * S // 4, 2 * S
        runs = [(0, boots[0], 8 * S), (1, boots[1], off), (1, on, 8 * S), (2, boots[2], 8 * S), (3, boots[3], 8 * S)]
        timeline = [(t, "%d: timer fired, counter: %d" % (node, i + 1))
                    for node, start, end in runs for i, t in enumerate(counter_times(start, end))]
        timeline += [(off, "SIM: Turning off mote 1"), (on, "SIM: Turning on mote 1")]
        timeline.sort()
        first_after = next(i for i, (t, _) in enumerate(timeline) if t >= link)
        node = timeline[first_after][1].split(":")[0]
        timeline.insert(first_after, (link, "%s: RFM: KVX: Setting loss prob 0->1 to 0.250" % node))
        expected = [text for t, text in timeline if t < 7 * S]

        with tempfile.TemporaryDirectory() as tmp:
            scenario = write(tmp, "s.txt", "# node 1 off and on again, and a link\n"
                                           "at 3 off 1\nat 0:0:5.50000000 on 1\n\nat 2 link 0 1 0.25   # held\n")
            with Sim(["-gui", "-b=1", "-t=8", "4"], dbg="usr1,sim") as sim:
                status, out, err = ctl("play", scenario)
                self.assertEqual((status, out, err), (0, "", ""))
                self.assertEqual(sim.wait(), 0)
                wanted = ("timer fired", "SIM: Turning", "RFM: KVX")
                seen = [l for l in sim.stdout.splitlines() if any(w in l for w in wanted)]
                self.assertEqual(seen[:len(expected)], expected)

    def test_a_held_command_the_run_never_reaches_is_reported(self):
        with tempfile.TemporaryDirectory() as tmp:
            scenario = write(tmp, "late.txt", "at 1 on 0\nat 30 adc 0 1 7\n")
            with Sim(["-gui", "-b=1", "-t=3", "1"], dbg="usr1") as sim:
                status, out, err = ctl("play", scenario)
                self.assertEqual(status, 1)
                self.assertRegex(err, r"^%s:2: not sent: the run ended at 0:0:\d\.\d{8}, before its time 0:0:30.00000000\n$"
                                 % scenario)
                self.assertEqual(sim.wait(), 0)


class BadInput(unittest.TestCase):
    def test_bad_scenario_lines_are_refused_before_anything_is_sent(self):
        cases = [("at 1 on 1\nat 2 link 0 1 1.5\n", 2, "probability 1.5 is outside 0 to 1"),
                 ("at 1 on 1000\n", 1, "node 1000 is out of range: nodes are numbered 0 to 999"),
                 ("at 1 adc 0 1 65536\n", 1, "ADC value 65536 is not a 16-bit number (0 to 65535)"),
                 ("at 1 radio 0 " + "00" * 30 + "\n", 1, "packet of 30 bytes is too long: at most 29 data bytes"),
                 ("at soon on 1\n", 1, 'bad time "soon"'),
                 ("on 1\n", 1, 'a line is "at TIME COMMAND ..."'),
                 ("at 1 blink 1\n", 1, 'unknown command "blink"'),
                 ("at 1 link 0 1\n", 1, "the command is link FROM TO PROB")]
        with tempfile.TemporaryDirectory() as tmp:
            for text, line, reason in cases:
                with self.subTest(text=text):
                    path = write(tmp, "bad.txt", text)
                    status, out, err = ctl("play", path, "--wait", "0.2")
                    self.assertEqual(status, 2)
                    self.assertTrue(err.startswith("%s:%d: %s" % (path, line, reason)), err)
                    self.assertNotIn("no simulator", err)  # nothing was tried

    def test_no_simulator_listening(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "s.txt", "at 1 on 1\n")
            status, out, err = ctl("play", path, "--wait", "0.3")
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "plexa-ctl: no simulator listening on the command port 127.0.0.1:10584 (waited 0.3 s)\n")

    def test_usage(self):
        for args, says in ((["bogus"], 'unknown subcommand "bogus"'), (["play"], "SCENARIO is required"),
                           (["play", "a", "b"], 'unexpected argument "b"'), ([], "a subcommand is needed")):
            with self.subTest(args=args):
                status, out, err = ctl(*args)
                self.assertEqual(status, 2)
                self.assertIn(says, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
