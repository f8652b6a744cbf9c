"""The command line and start-up of the real plexa binary: help, usage and every start-up
failure with its exact output and status, the options that shape a run (node counts, boot
counts, limits, pacing, models, EEPROM file), and the fixed order of the start-up messages."""

import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

PROG = h.PLEXA  # argv[0] as the harness passes it

MODE_NAMES = ["all", "boot", "clock", "task", "sched", "sensor", "led", "crypto", "route", "am",
              "crc", "packet", "encode", "radio", "logger", "adc", "i2c", "uart", "prog",
              "sounder", "time", "sim", "queue", "simradio", "hardware", "simmem", "usr1", "usr2",
              "usr3", "temp", "error", "none"]
MODE_LIST = "Known dbg modes: " + ", ".join(MODE_NAMES) + "\n"

HELP = "".join([
    "Usage: %s [options] num_nodes\n" % PROG,
    "  [options] are:\n",
    "  -h, --help        Display this message.\n",
    "  -gui              pauses simulation waiting for GUI to connect\n",
    "  -a=<model>        specifies ADC model (generic is default)\n",
    "                    options: generic random\n",
    "  -b=<sec>          motes boot over first <sec> seconds (default 10)\n",
    "  -e=<file>         use <file> for eeprom; otherwise anonymous file is used\n",
    "  -l=<scale>        run sim at <scale> times real time (fp constant)\n",
    "  -r=<model>        specifies a radio model (simple is default)\n",
    "                    options: simple lossy\n",
    "  -rf=<file>        specifies file for lossy mode (lossy.nss is default)\n",
    "                    implicitly selects lossy model\n",
    "  -s=<num>          only boot <num> of nodes\n",
    "  -t=<sec>          run simulation for <sec> virtual seconds\n",
    "  num_nodes         number of nodes to simulate\n",
    "\n",
]) + "\n"  # the line after the mode list goes to standard error too
USAGE = "Usage: %s [-h|--help] [options] num_nodes_total\n" % PROG
TOO_MANY = ("Quil: I am compiled for maximum of 1000 nodes and you have specified %d nodes.\n"
            "Quil: Exiting...\n")
RATE = "SIM: Invalid rate constant: %s.\n"
WARNING = 'Warning: Unknown debug option: "%s"\n'

SOCKET_LINES, THREAD_LINES, MODEL_LINES = h.SOCKET_LINES, h.THREAD_LINES, h.MODEL_LINES
QUEUE_LINE = h.QUEUE_LINE
SIGINT_LINE = re.compile(r"Exiting on SIGINT at (\d+:\d+:\d+\.\d{8})\.\n")


completed = h.completed
ticks_of = h.ticks_of
lines = h.lines


def without_thread_lines(testcase, out_lines, short_run=False):
    """Start-up waits for each link thread to announce itself, so their lines come right
    after both ports are open, in this order, in every run. Returns the main thread's lines."""
    at = out_lines.index(SOCKET_LINES[2]) + 1
    testcase.assertEqual(out_lines[at:at + 2], THREAD_LINES)
    for line in THREAD_LINES:
        testcase.assertEqual(out_lines.count(line), 1, line)
    return [line for line in out_lines if line not in THREAD_LINES]


def scheduling(nodes, interval, start=None):
    """The second pass of boot messages: every line carries the last node's prefix."""
    return ["%d: BOOT: Scheduling for boot at %s.\n" % (nodes - 1, h.time_text(t))
            for t in h.boot_times(nodes, interval, start)]


class RejectedBeforeStartUp(unittest.TestCase):
    """Help, usage and the early failures: nothing is set up, so standard output holds at most
    the help's mode list, even with every debug mode on."""

    CASES = [
        # (args, DBG, stdout, stderr)
        ([], None, "", USAGE),
        (["-h"], None, MODE_LIST, HELP),
        (["--help"], None, MODE_LIST, HELP),
        (["-h", "5"], None, MODE_LIST, HELP),
        (["-gui", "--help", "3"], None, MODE_LIST, HELP),
        (["-h", "-zzz", "2"], None, MODE_LIST, HELP),
        (["-zzz", "-h", "2"], None, "", USAGE),
        (["-gui", "-h"], None, "", USAGE),  # "-h" is the node count here, and reads as 0
        (["5", "10"], None, "", USAGE),
        (["-help", "2"], None, "", USAGE),
        (["-GUI", "2"], None, "", USAGE),
        (["0"], None, "", USAGE),
        (["word"], None, "", USAGE),
        (["-7"], None, "", USAGE),
        (["-s=3", "-t=1", "0"], None, "", USAGE),
        (["1001"], None, "", TOO_MANY % 1001),
        (["-l=0", "2"], None, "", RATE % "0"),
        (["-l=-2", "2"], None, "", RATE % "-2"),
        (["-l=fast", "2"], None, "", RATE % "fast"),
        (["-l=0.0", "2"], None, "", RATE % "0.0"),
        (["-l=", "2"], None, "", RATE % ""),
        (["-l=0", "-zzz", "2"], None, "", RATE % "0"),  # reported at the argument that causes it
        (["-zzz", "-l=0", "2"], None, "", USAGE),
        (["-l=2", "-l=0", "2"], None, "", RATE % "0"),
        (["-e=eeprom.bin", "2"], None, "", USAGE),
        (["-ef", "2"], None, "", USAGE),
        (["-efeeprom.bin", "2"], None, "", USAGE),
        (["-rf", "2"], None, "", USAGE),
        # Help with a lone "-h" comes before DBG is read; every other path reads it first.
        (["-h"], "Boot", MODE_LIST, HELP),
        (["-h", "5"], "Boot", MODE_LIST, WARNING % "Boot" + HELP),
        ([], "Boot", "", USAGE),
        (["0"], "Boot", "", WARNING % "Boot" + USAGE),
        (["-l=0", "2"], "Boot,-x", "", WARNING % "Boot" + WARNING % "x" + RATE % "0"),
    ]

    def test_output_and_status(self):
        for args, dbg, out, err in self.CASES:
            with self.subTest(args=args, dbg=dbg):
                status, stdout, stderr = h.run(args, dbg=dbg, timeout=20)
                self.assertEqual(stderr, err)
                self.assertEqual(stdout, out)
                self.assertEqual(status, 255)


class RejectedAfterSockets(unittest.TestCase):
    """Model names are checked once the front-end ports are open: the socket messages come
    first, the failure goes to standard error, the radio model before the ADC model."""

    CASES = [
        (["-r=Simple", "2"], "SIM: Don't recognize RFM model type Simple.\n"),
        (["-r=LOSSY", "2"], "SIM: Don't recognize RFM model type LOSSY.\n"),
        (["-r=", "2"], "SIM: Don't recognize RFM model type .\n"),
        (["-r=simple ", "2"], "SIM: Don't recognize RFM model type simple .\n"),
        (["-rf=x.nss", "-r=Lossy", "2"], "SIM: Don't recognize RFM model type Lossy.\n"),
        (["-a=bogus", "2"], "SIM: Bad ADC model name: bogus\n"),
        (["-a=Random", "2"], "SIM: Bad ADC model name: Random\n"),
        (["-a=", "2"], "SIM: Bad ADC model name: \n"),
        (["-a=bogus", "-r=Simple", "2"], "SIM: Don't recognize RFM model type Simple.\n"),
    ]

    def test_output_and_status(self):
        for args, err in self.CASES:
            with self.subTest(args=args):
                status, stdout, stderr = h.run(args, dbg="sim", timeout=30)
                self.assertEqual(stderr, err)
                out = lines(stdout)
                self.assertEqual(out, SOCKET_LINES + THREAD_LINES)
                self.assertEqual(status, 255)

    def test_nothing_printed_without_modes(self):
        status, stdout, stderr = h.run(["-r=Simple", "2"], dbg="", timeout=30)
        self.assertEqual((status, stdout, stderr), (255, "", "SIM: Don't recognize RFM model type Simple.\n"))


class CompletedRuns(unittest.TestCase):
    """Runs with a limit end with the completion line for the node count, not the booted count."""

    CASES = [
        (["-t=1", "1000"], 1000),
        (["-t=1", "1"], 1),
        (["-s=1", "-t=1", "3"], 3),
        (["-s=0", "-s=2", "-t=1", "3"], 3),
        (["-t=0", "-t=1", "3"], 3),  # the later option wins
        (["-t=1x", "2"], 2),
        (["-t= 1", "2"], 2),
        (["-a=random", "-t=1", "2"], 2),
        (["-a=bogus", "-a=generic", "-t=1", "2"], 2),
        (["-r=Simple", "-r=simple", "-t=1", "2"], 2),
    ]

    def test_completion_line_and_status(self):
        for args, nodes in self.CASES:
            with self.subTest(args=args):
                self.assertEqual(h.run(args, dbg="none", timeout=60), (0, completed(nodes), ""))


class BootedNodes(unittest.TestCase):
    """"-s=" decides how many nodes boot by themselves: nodes 0 to count - 1."""

    def test_boot_count(self):
        for option, start in [("-s=2000", 10), ("-s=-5", 10), ("-s=3", 3), ("-s=10", 10), ("-s=1", 1)]:
            with self.subTest(option=option):
                status, stdout, stderr = h.run([option, "-b=1", "-t=1", "10"], dbg="boot", timeout=30)
                self.assertEqual((status, stderr), (0, ""))
                got = [line for line in lines(stdout) if "BOOT: Scheduling" in line]
                self.assertEqual(got, scheduling(10, 1, start))
                booted = {int(m.group(1)) for m in re.finditer(r"^(\d+): BOOT: Mote booting", stdout, re.M)}
                self.assertTrue(booted and booted <= set(range(start)), booted)
                self.assertTrue(stdout.endswith(completed(10)))

    def test_no_boot_never_reaches_the_limit(self):
        for option in ["-s=0", "-s=word"]:
            with self.subTest(option=option), h.Sim([option, "-t=1", "10"], dbg="sim,boot") as sim:
                sim.wait_for(QUEUE_LINE, timeout=20)
                time.sleep(1.0)
                self.assertIsNone(sim.proc.poll())
                self.assertEqual(sim.interrupt(), 0)
                out = without_thread_lines(self, lines(sim.stdout))
                self.assertEqual(out, SOCKET_LINES + MODEL_LINES + [QUEUE_LINE, "Exiting on SIGINT at 0:0:0.00000000.\n"])
                self.assertEqual(sim.stderr, "")


class Limits(unittest.TestCase):

    def test_no_limit_keeps_running(self):
        """0 is no limit; a negative one, widened and compared unsigned, is never reached."""
        for option in ["-t=0", "-t=-1", "-t=-1000"]:
            with self.subTest(option=option), h.Sim(["-b=1", option, "2"], dbg="none") as sim:
                time.sleep(1.5)
                self.assertIsNone(sim.proc.poll(), sim.stdout)
                self.assertEqual(sim.interrupt(), 0)
                m = SIGINT_LINE.fullmatch(sim.stdout)
                self.assertIsNotNone(m, sim.stdout)
                self.assertGreater(ticks_of(m.group(1)), 2 * h.TICKS_PER_SECOND)
                self.assertEqual(sim.stderr, "")

    def test_limit_is_widened_before_scaling(self):
        """1074 s is more ticks than 32 bits hold: the run goes on until the first event at or
        after tick 4,296,000,000."""
        limit = 1074 * h.TICKS_PER_SECOND
        status, stdout, stderr = h.run(["-b=1", "-t=1074", "1"], dbg="queue", timeout=60)
        self.assertEqual((status, stderr), (0, ""))
        pops = [ticks_of(t) for t in re.findall(r"^0: Popping event for mote 0 with time (\S+)\.$", stdout, re.M)]
        self.assertGreater(len(pops), 1)
        self.assertLess(pops[-2], limit)
        self.assertGreaterEqual(pops[-1], limit)
        self.assertTrue(stdout.endswith(completed(1)))

    def test_paced_at_half_real_time(self):
        """One simulated second at scale 0.5 takes about two real seconds."""
        began = time.monotonic()
        status, stdout, stderr = h.run(["-l=0.5", "-b=1", "-t=1", "1"], dbg="none", timeout=60)
        took = time.monotonic() - began
        self.assertEqual((status, stdout, stderr), (0, completed(1), ""))
        self.assertGreaterEqual(took, 1.5)
        self.assertLess(took, 30)


class Models(unittest.TestCase):
    """Which radio model a run gets, seen from the messages between its announcement and the
    ADC model's; run in a fresh directory, where "lossy.nss" is the default file."""

    LINKS = "0:1:0.0\n1:0 0.25\n"
    RFM = "SIM: RFM model initialized at 40 kbit/sec.\n"
    ADC = "SIM: ADC model initialized.\n"

    @staticmethod
    def lossy(name, opened):
        tail = "0: RFM connectivity graph constructed.\n" if opened else \
            "0: Cannot open %s - assuming single radio cell\n" % name
        return ["Initializing lossy model from %s.\n" % name, tail]

    def test_radio_model_choice(self):
        cases = [
            # (args, files present, lines between the two announcements)
            ([], [], []),
            (["-r=simple"], ["lossy.nss"], []),
            (["-rf=links.nss"], ["links.nss"], self.lossy("links.nss", True)),
            (["-rf=links.nss", "-r=simple"], ["links.nss"], []),
            (["-r=simple", "-rf=links.nss"], ["links.nss"], self.lossy("links.nss", True)),
            (["-rf=links.nss", "-r=lossy"], ["links.nss", "lossy.nss"], self.lossy("links.nss", True)),
            (["-rf=missing.nss"], ["lossy.nss"], self.lossy("missing.nss", False)),
            (["-r=lossy"], [], self.lossy("lossy.nss", False)),
            (["-r=lossy"], ["lossy.nss"], self.lossy("lossy.nss", True)),
        ]
        for args, files, expected in cases:
            with self.subTest(args=args, files=files), tempfile.TemporaryDirectory() as cwd:
                for name in files:
                    with open(os.path.join(cwd, name), "w") as f:
                        f.write(self.LINKS)
                status, stdout, stderr = h.run(args + ["-t=1", "2"], dbg="sim,boot", cwd=cwd, timeout=30)
                self.assertEqual((status, stderr), (0, ""))
                out = lines(stdout)
                self.assertEqual(out[out.index(self.RFM) + 1:out.index(self.ADC)], expected)
                self.assertEqual(sorted(os.listdir(cwd)), sorted(files))

    def test_named_eeprom_file(self):
        with tempfile.TemporaryDirectory() as cwd:
            path = os.path.join(cwd, "eeprom.bin")
            status, stdout, stderr = h.run(["-ef=" + path, "-t=1", "3"], dbg="boot", timeout=30)
            self.assertEqual((status, stderr), (0, ""))
            self.assertEqual(lines(stdout)[0], MODEL_LINES[0])
            self.assertEqual(os.path.getsize(path), 3 * 524288 + 1)


class StartUpOrder(unittest.TestCase):
    """A run's first lines are fixed: sockets, models, queue, then the two boot passes."""

    def test_sim_and_boot(self):
        status, stdout, stderr = h.run(["-b=1", "-t=1", "3"], dbg="sim,boot", timeout=30)
        self.assertEqual((status, stderr), (0, ""))
        out = without_thread_lines(self, lines(stdout), short_run=True)
        times = h.boot_times(3, 1)
        first = min(range(3), key=lambda i: times[i])
        expected = (SOCKET_LINES + MODEL_LINES + [QUEUE_LINE]
                    + ["SIM: Time for mote %d initialized to %d.\n" % (i, t) for i, t in enumerate(times)]
                    + scheduling(3, 1)
                    + ["%d: BOOT: Mote booting at time %s.\n" % (first, h.time_text(times[first])),
                       "%d: Clock initialized for mote %d to 898380 ticks.\n" % (first, first),
                       "%d: LEDS: initialized.\n" % first])
        self.assertEqual(out[:len(expected)], expected)
        self.assertEqual(out[-1], completed(3))

    def test_every_mode(self):
        status, stdout, stderr = h.run(["-t=1", "2"], dbg=None, timeout=30)
        self.assertEqual((status, stderr), (0, ""))
        out = without_thread_lines(self, lines(stdout), short_run=True)
        times = h.boot_times(2)
        first = min(range(2), key=lambda i: times[i])
        expected = (SOCKET_LINES + MODEL_LINES + [QUEUE_LINE]
                    + ["SIM: Time for mote %d initialized to %d.\n" % (i, t) for i, t in enumerate(times)]
                    + scheduling(2, 10)
                    + ["1: Popping event for mote %d with time %s.\n" % (first, h.time_text(times[first])),
                       "%d: Setting ZIR_LOCAL_ADDRESS to %d\n" % (first, first),
                       "%d: BOOT: Mote booting at time %s.\n" % (first, h.time_text(times[first])),
                       "%d: Clock initialized for mote %d to 898380 ticks.\n" % (first, first)])
        self.assertEqual(out[:len(expected)], expected)
        rest = out[len(expected):]
        self.assertRegex(rest[0], r"^%d: malloc clock tick event: 0x[0-9a-f]+\.\n$" % first)
        self.assertRegex(rest[1], r"^%d: malloc data entry for clock event: 0x[0-9a-f]+\n$" % first)
        self.assertEqual(out[-1], completed(2))


if __name__ == "__main__":
    unittest.main()
