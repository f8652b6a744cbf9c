"""docs/applications.md as a newcomer follows it, and every figure it states.

Inside the tree: in a copy of the source tree, its own commands copy and rename the template,
its CMake line adds the application, its build makes plexa-blink and plexa-ctl, its run prints
what the guide shows, its check with plexa-ctl assert passes on its expectations, and its
figure reaches the results file.
Outside: its commands install the test build under a home of their own, build the installed
examples/out-of-tree there, with CMake and with pkg-config, and the flood prints what the guide
shows. The guide's fenced blocks are run as they are, in the order it gives them.

Figures: every number in the guide's prose is one of FIGURES, each checked against measured
runs (plexa-ctl record gives every message its time) or against the code that fixes it; a new
number without its check fails the test."""

import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GUIDE = os.path.join(ROOT, "docs", "applications.md")
BUILD = os.environ["PLEXA_BUILD_DIR"]
CTL = os.environ["PLEXA_CTL"]
FLOOD = os.environ["PLEXA_FLOOD"]
EXAMPLES = os.path.join(ROOT, "examples")
COUNT = 3906  # ticks per clock count
TICKS_PER_MS = h.TICKS_PER_SECOND / 1000
# The blocks the guide's steps are made of, in its order.
LAYOUT = ["sh", "cmake", "sh", "sh", "text", "text", "sh",  # inside the tree
          "sh", "cmake", "sh", "text", "sh",                 # outside it
          "sh", "text"]                                      # the template's figure, inside
# Numbers in the prose that name a thing rather than state a figure.
NAMES = re.compile(r"\b(?:[Nn]ode|timer|bit|port) \d+\b|\b0 – 1 – 2 – 3 – 4\b|C\+\+20|Python 3")


def read(path):
    with open(path) as f:
        return f.read()


def fenced_blocks(text):
    """(info string, body) of every fenced block, in order."""
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S)]


def prose(text):
    """The guide without its fenced blocks and code spans, which hold commands, not figures."""
    return re.sub(r"`[^`]*`", "``", re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S))


def constant(path, name):
    """The value of `inline constexpr ... name = value;` in a source of the tree."""
    match = re.search(r"\b%s\s*=\s*([^;]+);" % re.escape(name), read(os.path.join(ROOT, path)))
    assert match, (path, name)
    return int(match.group(1).replace("'", ""), 0)


def parameter(path, name):
    """The default of `param_t name = {"NAME", KIND, value, ...};` in a source of the tree."""
    match = re.search(r"\bparam_t %s = \{\"\w+\", \w+, (\d+)," % re.escape(name), read(os.path.join(ROOT, path)))
    assert match, (path, name)
    return int(match.group(1))


def run_shell(script, cwd, timeout, env=None):
    """Runs the script with sh -e in a process group of its own and returns its status and
    output; the whole group (the script may leave a run in the background) is ended when the
    script is done or out of time. Output goes through files, which a process left behind
    cannot hold open."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(["sh", "-e", "-c", script], cwd=cwd, env=env, stdout=out, stderr=err,
                                start_new_session=True)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        out.seek(0)
        err.seek(0)
        text, errors = out.read(), err.read()
    if proc.returncode == -signal.SIGKILL:
        raise AssertionError("timed out after %d s:\n%s\n%s\n%s" % (timeout, script, text, errors))
    return proc.returncode, text, errors


def recorded(binary, args, dbg, tmp):
    """The debug messages of a -gui run, as plexa-ctl record gives them: (node, ticks, text)."""
    path = os.path.join(tmp, "run.jsonl")
    sim = subprocess.Popen([binary, "-gui"] + args, env=h.make_env(dbg), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        subprocess.run([CTL, "record", path], check=True, timeout=120, stdout=subprocess.DEVNULL)
        sim.wait(timeout=60)
    finally:
        h.end_process(sim)
    with open(path) as f:
        records = [json.loads(line) for line in f]
    return [(r["node"], r["t"], r["text"]) for r in records if r["type"] == "debug"]


def k_first(interval):
    return math.ceil((interval + 25) / 231)


def k_later(interval):
    return math.ceil(interval / 231)


class ApplicationsGuide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = read(GUIDE)
        blocks = fenced_blocks(cls.text)
        cls.kinds = [info for info, _ in blocks if info in ("sh", "cmake", "text")]
        cls.steps = [body for info, body in blocks if info in ("sh", "cmake", "text")]
        cls.tmp = tempfile.mkdtemp(prefix="plexa-guide-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_the_guide_has_the_steps_this_test_follows(self):
        self.assertEqual(self.kinds, LAYOUT, "the guide's steps are no longer the ones this test follows")

    def test_the_guide_takes_the_template_to_a_checked_application(self):
        copy, cmake_line, build, run, shown, expectations, check = self.steps[:7]
        results, figures = self.steps[12:14]
        tree = os.path.join(self.tmp, "src")
        shutil.copytree(ROOT, tree, ignore=lambda d, names: [
            n for n in names if d == ROOT and (n.startswith("build") or n == ".git")])

        rc, out, err = run_shell(copy, tree, 30)
        self.assertEqual(rc, 0, out + err)
        for name in ("BlinkM.cc", "Blink.h", "Blink.cc"):
            self.assertNotIn("Template", read(os.path.join(tree, "apps", "blink", name)), name)

        # Below the template's call, as the guide says.
        lists = os.path.join(tree, "CMakeLists.txt")
        text = read(lists)
        call = re.search(r"^plexa_application\(template .*?\)\n", text, re.M | re.S)
        self.assertIsNotNone(call)
        with open(lists, "w") as f:
            f.write(text[:call.end()] + cmake_line + text[call.end():])

        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4")  # a shared machine
        rc, out, err = run_shell(build, tree, 600, env)
        self.assertEqual(rc, 0, out[-3000:] + err[-3000:])

        rc, out, err = run_shell(run, tree, 60)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith(shown), "the run printed:\n" + out[:2000])
        self.assertTrue(out.endswith("Simulation of 2 motes completed.\n"))

        with open(os.path.join(tree, "expect.txt"), "w") as f:
            f.write(expectations)
        rc, out, err = run_shell(check, tree, 120)
        self.assertEqual(rc, 0, out + err + "\nrun.log begins:\n" + read(os.path.join(tree, "run.log"))[:3000])
        count = len([line for line in expectations.splitlines() if line.strip()])
        self.assertIn("expect.txt: %d expectations hold" % count, out + err)
        self.assertTrue(read(os.path.join(tree, "run.log")).endswith("Simulation of 2 motes completed.\n"))

        rc, out, err = run_shell(results, tree, 60)
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.endswith(figures), "plexa-ctl results printed:\n" + out)

    def test_the_guide_builds_the_flood_outside_the_tree(self):
        build, cmake_lists, run, shown, pkg_config = self.steps[7:12]
        home = os.path.join(self.tmp, "home")
        top = os.path.join(self.tmp, "top")  # the top of a source tree, as far as the guide goes
        os.makedirs(home)
        os.makedirs(top)
        os.symlink(BUILD, os.path.join(top, "build"))
        env = dict(os.environ, HOME=home, CMAKE_BUILD_PARALLEL_LEVEL="4")
        rc, out, err = run_shell(build, top, 300, env)
        self.assertEqual(rc, 0, out[-3000:] + err[-3000:])
        self.assertIn("100% tests passed, 0 tests failed out of 1", out)
        flood = os.path.join(home, "flood")
        self.assertEqual(cmake_lists, "".join(line for line in read(os.path.join(flood, "CMakeLists.txt"))
                                              .splitlines(True) if not line.startswith("#")))

        rc, out, err = run_shell(run, flood, 60, env)
        self.assertEqual((rc, out, err), (0, shown, ""))
        rc, out, err = run_shell(pkg_config, flood, 120, env)
        self.assertEqual(rc, 0, out + err)
        rc, out, err = run_shell(run.replace("build/plexa-flood", "./plexa-flood"), flood, 60, env)
        self.assertEqual((rc, out, err), (0, shown, ""))

    # The measured runs the figures are checked against, each made once.
    _runs = {}

    def counter_run(self):
        """plexa: each node's start (the LED service's init) and its timer's expiries."""
        if "counter" not in self._runs:
            starts, fired = {}, {}
            for node, t, text in recorded(h.PLEXA, ["-b=1", "-t=10", "3"], "boot,usr1", self.tmp):
                if text == "LEDS: initialized.":
                    starts[node] = t
                elif text.startswith("timer fired"):
                    fired.setdefault(node, []).append(t)
            self._runs["counter"] = (starts, fired)
        return self._runs["counter"]

    def flood_run(self):
        """plexa-flood on the 10 x 10 grid for 60 s: the clock's interrupts of every node, each
        relay's start (its time, the delay drawn, the node's last interrupt before it) and
        expiry, and node 0's floods."""
        if "flood" not in self._runs:
            run = {"periods": [], "relays": [], "senders": [], "starts": {}, "sent": [], "interrupts": set()}
            last_interrupt, pending = {}, {}
            for node, t, text in recorded(FLOOD, ["-rf=" + os.path.join(EXAMPLES, "grid10x10.nss"), "-t=60", "100"],
                                          "boot,usr1,clock", self.tmp):
                interrupt = re.match(r"CLOCK: event handled for mote \d+ at \S+ with interval of (\d+)\.$", text)
                relay = re.match(r"flood \d+ from (\d+), hop \d+: relay timer of (\d+) counts$", text)
                if interrupt:
                    last_interrupt[node] = t
                    run["periods"].append(int(interrupt.group(1)))
                    if node == 0:
                        run["interrupts"].add(t)
                elif text == "LEDS: initialized.":  # where the timer service programs the clock
                    run["starts"][node] = last_interrupt[node] = t
                elif relay:
                    pending[node] = (t, int(relay.group(2)), last_interrupt[node])
                    run["senders"].append((node, int(relay.group(1))))
                elif re.match(r"flood \d+ (not )?relayed", text):
                    run["relays"].append(pending.pop(node) + (t,))
                elif node == 0 and re.match(r"flood \d+ sent$", text):
                    run["sent"].append(t)
            self._runs["flood"] = run
        return self._runs["flood"]

    def relay_waits(self):
        """Each relay's wait beyond its draw, in counts."""
        return [(fired - start) / COUNT - drawn for start, drawn, _, fired in self.flood_run()["relays"]]

    def line_run(self, links, dbg):
        """plexa-flood on a line of five with the links given, for seven seconds."""
        path = os.path.join(self.tmp, "links.nss")
        with open(path, "w") as f:
            f.writelines("%d:%d %s\n" % link for link in links)
        proc = subprocess.run([FLOOD, "-rf=" + path, "-b=1", "-t=7", "5"], env=h.make_env(dbg),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout.endswith(h.completed(5)))
        return proc.stdout

    # Each figure: a pattern of the guide's prose, and a check of what it states. A check
    # returns (stated, found) for one comparison, or asserts on its own.
    def figures(self):
        fl = self.flood_run
        interrupts_after = lambda start, interval: start + (interval + 255 - k_first(interval)) * COUNT  # noqa: E731
        line = [(a, b, "0.0") for a in range(5) for b in (a - 1, a + 1) if 0 <= b < 5]
        return [
            (r"a repeating timer of 1000 clock counts",
             lambda: (1000, constant("examples/apps/template/TemplateM.cc", "TemplateM$PERIOD"))),
            (r"about a hundred lines", lambda: self.assertAlmostEqual(
                len(read(os.path.join(EXAMPLES, "apps/template/TemplateM.cc")).splitlines()), 100, delta=10)),
            (r"is three files", lambda: (3, len(os.listdir(os.path.join(EXAMPLES, "apps/template"))))),
            (r"two bytes each, to the serial port, and\s+broadcasts the same four bytes",
             lambda: (4, constant("examples/apps/template/TemplateM.cc", "TemplateM$REPORT_LENGTH"))),
            (r"12 is the low byte of 268", lambda: (12, 268 & 0xFF)),
            (r"in about 2 ms", lambda: self.assertAlmostEqual(
                (constant("system/UARTM.h", "UARTM$FRAME_BYTES") + 4)
                * constant("system/UARTM.h", "UARTM$TICKS_PER_BYTE") / TICKS_PER_MS, 2, delta=0.2)),
            # 40 kbit/s: 100 ticks a bit; the preamble, the start symbol, then each byte of the
            # header, the 4 data bytes and the CRC as two bits.
            (r"about 5 ms on the air", lambda: self.assertAlmostEqual(
                (constant("system/radio/RadioLineM.h", "RadioLineM$PREAMBLE_BITS") + 8
                 + 16 * (constant("system/radio/RadioFrameM.h", "RadioFrameM$HEADER_BYTES") + 4 + 2)) * 100 / TICKS_PER_MS,
                5, delta=0.2)),
            (r"a random 10-bit value", lambda: self.assertIn("zir_rand() & 0x3FF",
                                                             read(os.path.join(ROOT, "platform/pc/adc_model.cc")))),
            (r"\(5 is green and yellow on\)", lambda: (5, 1 | 4)),  # bit 0 green, bit 2 yellow
            # The values the guide's own commands give, which its check step runs.
            (r"set node 0's port 1 to 5 at 0\.5 s, hand node 1 a serial packet whose first byte is\s+6 at 4 s",
             lambda: self.assertTrue(all(c in self.steps[6] for c in ("adc 0 1 5 --at 0.5", "uart 1 06 --at 4")))),
            (r"follows the run to 0\.5 s", lambda: self.assertIn("--at 0.5", self.steps[6])),
            (r"about 1\.2 s\s+after it boots", lambda: [self.assertAlmostEqual((f[0] - self.counter_run()[0][n])
                                                                               / h.TICKS_PER_SECOND, 1.2, delta=0.05)
                                                        for n, f in self.counter_run()[1].items()]),
            (r"exits with 0; a failing line says what it saw and\s+exits with 1", self.check_assert_statuses),
            (r"a new flood every\s+5 seconds", lambda: self.assertAlmostEqual(
                constant("examples/out-of-tree/FloodM.cc", "FloodM$PERIOD") * COUNT / h.TICKS_PER_SECOND, 5, delta=0.05)),
            (r"timer 0 is node 0's period, timer 1 a node's delay", lambda: self.assertTrue(all(
                c in read(os.path.join(EXAMPLES, "out-of-tree/Flood.h"))
                for c in ("FloodM$Period$start(int8_t type, uint32_t interval) { return TimerM$Timer$start(0,",
                          "FloodM$Delay$start(int8_t type, uint32_t interval) { return TimerM$Timer$start(1,")))),
            (r"sends 0\s+and 1 each to its own\s+handler", lambda: self.assertTrue(all(
                c in read(os.path.join(EXAMPLES, "out-of-tree/Flood.cc"))
                for c in ("case 0: return FloodM$Period$fired();", "case 1: return FloodM$Delay$fired();")))),
            (r"each node has, 1 to 7; 1 when not given", self.check_timer_range),
            (r"outside 1 to 7", self.check_timer_range),
            (r"with `?`?, 1 to 7, and 1 when it chooses nothing", self.check_timer_range),
            (r"Timer numbers run from 0 to n − 1", lambda: (2, read(os.path.join(ROOT, "system/TimerM.cc")).count(
                "if (id >= NUM_TIMERS) return FAIL;"))),  # in start and stop; unit_timers runs them
            (r"from 0 to the number of timers − 1", lambda: (2, read(os.path.join(ROOT, "system/TimerM.cc")).count(
                "if (id >= NUM_TIMERS) return FAIL;"))),
            (r"the task queue\s+holds 7", lambda: (7, constant("system/sched.h", "ZIRH_MAX_TASKS") - 1)),
            (r"at least every 230 counts", lambda: (230 * COUNT, max(fl()["periods"]))),
            # The rule, measured on every relay: its expiry after the start of its clock's period.
            (r"I \+ 255 − k counts after the clock's current", lambda: self.assertEqual(
                [interrupts_after(s, d) for _, d, s, _ in fl()["relays"]], [f for _, _, _, f in fl()["relays"]])),
            (r"2 counts or less before its deadline", lambda: self.assertIn(
                "if (left <= 2) {", read(os.path.join(ROOT, "system/TimerM.cc")))),
            (r"k is I \+ 25 divided\s+by 231, rounded up: 1 for the flood's relays, 5 for the counter's 1000 counts, "
             r"23 for the\s+flood's period of 5120", self.check_first_k),
            (r"exactly I \+ 255 − k counts later: the counter after 1250 counts, the flood's\s+period after 5352",
             self.check_first_periods),
            (r"from I \+ 25 − k to I \+ 255 − k counts after the start, spread evenly; the flood's relays\s+"
             r"wait their draw plus 24 to 254 counts", self.check_relay_spread),
            (r"waits the draw plus 24 to 254 counts", self.check_relay_spread),
            (r"k now\s+being I divided by 231, rounded up: the counter every 995 counts, the flood's period every\s+"
             r"5097", self.check_later_periods),
            (r"For W well under 230", lambda: (230 * COUNT, max(fl()["periods"]))),
            (r"less than 24 counts, about 23 ms", lambda: (
                self.assertGreaterEqual(min(self.relay_waits()), 24),
                self.assertAlmostEqual(24 * COUNT / TICKS_PER_MS, 23, delta=0.5))),
            (r"waits 1 to 64 bit times", lambda: (64, parameter("system/radio/RadioCsmaM.cc", "RadioCsmaM$backoffWindow"))),
            # The rule above with the start at an interrupt: a fired handler runs at one.
            (r"the draw plus 255 − k", lambda: self.assertLessEqual(set(fl()["sent"]), fl()["interrupts"])),
            # A sender's number is the address it signed its packet with: on the grid, a neighbour's.
            (r"its number, 0 to the node count − 1", lambda: self.assertTrue(all(
                abs(n // 10 - f // 10) <= 1 and abs(n % 10 - f % 10) <= 1 and n != f for n, f in fl()["senders"]))),
            (r"clock counts of 1/1024 s", lambda: self.assertAlmostEqual(COUNT * 1024 / h.TICKS_PER_SECOND, 1,
                                                                         delta=0.001)),
            (r"at most `?`? \(29\) bytes", lambda: (29, constant("client/plexa/wire.h", "DATA_LENGTH"))),
            (r"100 µs later", lambda: (100, constant("system/ADCM.h", "ADCM$CONVERSION_TICKS") / 4)),
            (r"512 KiB", lambda: (512 * 1024, constant("platform/pc/quil_state.h", "DEFAULT_EEPROM_SIZE"))),
            (r"\(65535\) reaches every", lambda: (65535, constant("client/plexa/wire.h", "ZIR_BCAST_ADDR"))),
            (r"\(type 1\)", lambda: (1, constant("client/plexa/wire.h", "AM_RADIOMSGSENTEVENT"))),
            (r"\(type 2\)", lambda: (2, constant("client/plexa/wire.h", "AM_UARTMSGSENTEVENT"))),
            (r"\(type 3\)", lambda: (3, constant("client/plexa/wire.h", "AM_ADCDATAREADYEVENT"))),
            (r"\(1\.0 stops its\s+frames", lambda: (
                self.assertIn("1: flood 1 from 0", self.line_run(line, "usr1")),
                self.assertNotIn("1: flood", self.line_run([(a, b, "1.0" if (a, b) == (0, 1) else p)
                                                            for a, b, p in line], "usr1")))),
            (r"has `?`? 1 and its `?`? set", lambda: self.assertIn("msg->crc = 1;",
                                                                  read(os.path.join(ROOT, "system/radio/RadioFrameM.cc")))),
            (r"1000 on a perfect link", lambda: self.assertEqual(
                set(re.findall(r"strength (\d+)\.", self.line_run(line, "am"))), {"1000"})),
            (r"each value with its simulated time, up to 1,000,000",
             lambda: (1000000, constant("platform/pc/results.h", "RESULTS_VECTOR_LIMIT"))),
            # A kind declared twice ends the program the way every start-up error does: exit(-1).
            (r"\(one line, status 255\)", lambda: self.assertRegex(
                read(os.path.join(ROOT, "platform/pc/results.cc")), r"is declared as %s and as %s[\s\S]*?zir_exit\(-1\);")),
            # A bad parameter ends the program as every start-up error does.
            (r"refused with one line and status 255", lambda: self.assertRegex(
                read(os.path.join(ROOT, "platform/pc/params.cc")), r"void refuse\([\s\S]*?zir_exit\(-1\);")),
            (r"a counter starts at 0 without being set", lambda: self.assertIn("timer fired, counter: 1\n",
                                                                             self.steps[4])),
        ]

    def check_assert_statuses(self):
        expect = os.path.join(self.tmp, "expect.txt")
        for line, status in (("by 2 line 0 \"timer fired, counter: 1\"", 0), ("by 2 line 0 \"no such line\"", 1)):
            with open(expect, "w") as f:
                f.write(line + "\n")
            sim = subprocess.Popen([h.PLEXA, "-gui", "-b=1", "-t=3", "1"], env=h.make_env("usr1"),
                                   stdout=subprocess.DEVNULL)
            try:
                self.assertEqual(subprocess.run([CTL, "assert", expect], stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL, timeout=60).returncode, status)
                sim.wait(timeout=60)
            finally:
                h.end_process(sim)

    def check_timer_range(self):
        self.assertIn('set(PLEXA_SDK_MAX_TIMERS 7)', read(os.path.join(ROOT, "cmake/PlexaApplication.cmake")))
        self.assertIn("#define PLEXA_TIMERS 1\n", read(os.path.join(ROOT, "system/TimerM.h")))

    def check_first_k(self):
        self.assertEqual([k_first(i) for i in (63, 1000, 5120)], [1, 5, 23])
        self.assertEqual({k_first(d) for _, d, _, _ in self.flood_run()["relays"]}, {1})

    def check_first_periods(self):
        starts, fired = self.counter_run()
        for node, times in fired.items():
            self.assertEqual(times[0] - starts[node], 1250 * COUNT)
            self.assertEqual(1250, 1000 + 255 - k_first(1000))
        run = self.flood_run()
        self.assertEqual(run["sent"][0] - run["starts"][0], 5352 * COUNT)
        self.assertEqual(5352, 5120 + 255 - k_first(5120))

    def check_later_periods(self):
        _, fired = self.counter_run()
        for times in fired.values():
            self.assertEqual({b - a for a, b in zip(times, times[1:])}, {995 * COUNT})
        sent = self.flood_run()["sent"]
        self.assertGreater(len(sent), 5)
        self.assertEqual({b - a for a, b in zip(sent, sent[1:])}, {5097 * COUNT})
        self.assertEqual((995, 5097), (1000 - k_later(1000), 5120 - k_later(5120)))

    def check_relay_spread(self):
        waits = self.relay_waits()
        self.assertGreater(len(waits), 500)
        self.assertGreaterEqual(min(waits), 24)
        self.assertLessEqual(max(waits), 254)
        # Evenly: each fifth of the 230 counts holds about a fifth of the relays.
        for fifth in range(5):
            share = sum(24 + 46 * fifth <= w < 24 + 46 * (fifth + 1) for w in waits) / len(waits)
            self.assertAlmostEqual(share, 0.2, delta=0.06, msg=fifth)
        self.assertAlmostEqual(statistics.median(waits), 139, delta=15)

    def test_every_figure_the_guide_states_holds(self):
        rest = prose(self.text)
        for pattern, check in self.figures():
            with self.subTest(figure=pattern):
                self.assertIsNotNone(re.search(pattern, rest), "the guide no longer says so")
                rest = re.sub(pattern, " ", rest)
                result = check()
                if isinstance(result, tuple) and len(result) == 2 and not any(r is None for r in result):
                    self.assertEqual(result[0], result[1])
        unchecked = re.findall(r"[^\n]{0,30}\b\d+(?:\.\d+)?\b[^\n]{0,30}", NAMES.sub(" ", rest))
        self.assertEqual(unchecked, [], "figures of the guide that nothing checks")


if __name__ == "__main__":
    sys.exit(unittest.main())
