"""Energy of whole runs of plexa (PLEXA_BIN) with PLEXA_RESULTS: the Energy figures of its file
follow from its LED timeline (the counter's LEDs are the only parts that switch; its radio stays
off) and the profile's figures, node by node, series included; the run prints what it prints
without them, and PLEXA_POWER without PLEXA_RESULTS changes nothing. The default profile is the
one the README's table and examples/default.power state. A profile of one's own prices the
same times; every bad one is refused before the run with one line. plexa-ctl results
(PLEXA_CTL) shows the figures with their units."""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402
from test_node_app import COUNT, timeline  # noqa: E402
from test_results import File  # noqa: E402

CTL = os.environ.get("PLEXA_CTL", "plexa-ctl")
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEFAULT_FILE = os.path.join(ROOT, "examples", "default.power")
TPS = h.TICKS_PER_SECOND
INTERVAL = 10 * TPS  # the series' points
SCALE = {"V": 1, "mV": 1e-3, "Ah": 3600, "mAh": 3.6, "A": 1, "mA": 1e-3, "uA": 1e-6, "µA": 1e-6, "nA": 1e-9,
         "s": 1, "ms": 1e-3, "us": 1e-6, "µs": 1e-6}
LEDS = (("led_green", 1), ("led_red", 2), ("led_yellow", 4))  # as the counter shows its three low bits


def profile_of(text, separator="\n"):
    """{entry: value in SI units} of a profile's text (a file, or the power_values attribute)."""
    values = {}
    for line in text.split(separator):
        line = line.split("#")[0].strip()
        if line:
            m = re.fullmatch(r"([a-z_]+\.[a-z_]+)\s*=\s*([-+\d.eE]+)\s*(\S+)", line)
            values[m[1]] = float(m[2]) * SCALE[m[3]]
    return values


def env_with(**settings):
    env = h.make_env("usr1,led")
    for name in ("PLEXA_RESULTS", "PLEXA_SEED", "PLEXA_POWER"):
        env.pop(name, None)
    env.update(settings)
    return env


def run(args, **settings):
    proc = subprocess.run([h.PLEXA] + [str(a) for a in args], env=env_with(**settings), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class Node:
    """A counter node's timeline from its boot: clock interrupts, expiries and LED changes."""

    def __init__(self, boot, end):
        self.boot, self.interrupts = boot, []  # (time, expired)
        t = boot + 230 * COUNT
        for counts, expired in timeline():
            if t > end:
                break
            self.interrupts.append((t, expired))
            t += counts * COUNT

    def at(self, until, ambiguous=False):
        """Times (ticks) and counts up to `until`: what a point of the series sees there (the
        events at `until` not yet handled). With `ambiguous`, also how many events at `until`
        the run may have handled: the first event at the limit is handled, its tasks are not."""
        before = [(t, e) for t, e in self.interrupts if t < until]
        expiries = [t for t, e in before if e]
        leds = {name: 0 for name, _ in LEDS}
        for k, start in enumerate(expiries):
            stop = expiries[k + 1] if k + 1 < len(expiries) else until
            for name, bit in LEDS:
                if (k + 1) & bit:
                    leds[name] += stop - start
        at_limit = sum(1 for t, _ in self.interrupts if t == until) if ambiguous else 0
        return {"on": max(0, until - self.boot), "leds": leds, "events": len(before), "at_limit": at_limit,
                "tasks": len(before) + len(expiries)}


def energy(p, times, events=None, tasks=None):
    """{part: mJ} for a node's times under profile p, with the file's counts where given."""
    def mj(current, ticks):
        return current * p["supply.voltage"] * ticks / TPS * 1000
    events = times["events"] if events is None else events
    tasks = times["tasks"] if tasks is None else tasks
    active = min(times["on"], (events * p["mcu.per_event"] + tasks * p["mcu.per_task"]) * TPS)
    e = {"energy_radio": mj(p["radio.off"], times["on"]),
         "energy_mcu": mj(p["mcu.active"], active) + mj(p["mcu.idle"], times["on"] - active),
         "energy_adc": 0, "energy_uart": 0}
    for name, _ in LEDS:
        e["energy_" + name] = mj(p[name + ".on"], times["leds"][name])
    e["energy_total"] = sum(e.values())
    return e


class Counter(unittest.TestCase):
    NODES, SECONDS, WINDOW = 5, 45, 2

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="plexa-energy-")
        cls.path = os.path.join(cls.tmp, "run.sqlite")
        cls.args = ["-b=%d" % cls.WINDOW, "-t=%d" % cls.SECONDS, cls.NODES]
        cls.plain = run(cls.args)
        cls.recorded = run(cls.args, PLEXA_RESULTS=cls.path)
        cls.file = File(cls.path)
        db = sqlite3.connect(cls.path)
        try:
            cls.series = {}
            for module, time, value in db.execute(
                    "SELECT v.moduleName, d.simtimeRaw, d.value FROM vectorData d JOIN vector v USING (vectorId) "
                    "WHERE v.vectorName = 'energy_total_series' ORDER BY d.eventNumber"):
                node = int(re.fullmatch(r"node\[(\d+)\]\.Energy", module)[1])
                cls.series.setdefault(node, []).append((time // 25, value))
            cls.lifetime = db.execute("SELECT scalarValue, node FROM scalar WHERE scalarName = 'lifetime_first_node'"
                                      ).fetchall()
        finally:
            db.close()
        cls.profile = profile_of(cls.file.attrs["power_values"], "; ")
        cls.end = h.ticks_of(cls.file.attrs["end_time"])
        boots = h.boot_times(cls.NODES, cls.WINDOW)
        cls.nodes = [Node(b, cls.end) for b in boots]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_recording_changes_nothing_the_run_prints(self):
        rc, out, err = self.plain
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.endswith(h.completed(self.NODES)))
        self.assertIn(": LEDS: Red on.\n", out)
        self.assertEqual(self.recorded, self.plain)
        # A profile without a results file is read (and would be refused) but prices nothing.
        self.assertEqual(run(self.args, PLEXA_POWER=DEFAULT_FILE), self.plain)

    def test_every_nodes_energy_follows_its_led_timeline(self):
        f, p = self.file, self.profile
        for n, node in enumerate(self.nodes):
            with self.subTest(node=n):
                times = node.at(self.end, ambiguous=True)
                self.assertAlmostEqual(f.scalars["Energy", "on_time", n], times["on"] / TPS)
                events, tasks = f.scalars["Energy", "mcu_events", n], f.scalars["Energy", "mcu_tasks", n]
                self.assertGreater(events, 100)
                # Discarded clock ticks (every reprogramming leaves one) are not the node's work.
                self.assertIn(events - times["events"], range(times["at_limit"] + 1))
                self.assertEqual(tasks, times["tasks"])
                for part, mj in energy(p, times, events, tasks).items():
                    self.assertAlmostEqual(f.scalars["Energy", part, n], mj, delta=1e-9 * mj + 1e-12, msg=part)
                self.assertGreater(f.scalars["Energy", "energy_led_red", n], 100)  # lit about half the time
                # Each point of the series: the node's energy at a multiple of 10 s.
                points = self.series[n]
                self.assertEqual([t for t, _ in points], [k * INTERVAL for k in range(1, self.end // INTERVAL + 1)])
                for t, value in points:
                    self.assertAlmostEqual(value, energy(p, node.at(t))["energy_total"], delta=1e-9 * value)
        self.assertEqual(f.units.get("energy_total"), "mJ")

    def test_the_first_node_to_empty_its_battery(self):
        f, p = self.file, self.profile
        battery = p["battery.capacity"] * p["supply.voltage"] * 1000  # mJ
        lifetimes = [battery * (self.end / TPS) / f.scalars["Energy", "energy_total", n] for n in range(self.NODES)]
        self.assertEqual(len(self.lifetime), 1)
        value, node = self.lifetime[0]
        self.assertIsNone(node)
        self.assertAlmostEqual(value, min(lifetimes), delta=1e-9 * value)
        # Two cells of 2500 mAh behind LEDs of 4 mA lit half the time each: about two weeks.
        self.assertGreater(value, 10 * 86400)
        self.assertLess(value, 30 * 86400)

    def test_the_default_profile_is_the_one_the_documents_state(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            section = f.read().split("\n## Energy\n", 1)[1].split("\n## ", 1)[0]
        table = {m[1]: float(m[2]) * SCALE[m[3]]
                 for m in re.finditer(r"^\| `([a-z_]+\.[a-z_]+)` \| ([\d.]+) (\S+) \|", section, re.M)}
        self.assertEqual(len(table), 15)
        self.assertEqual(self.file.attrs["power_profile"], "default")
        for name, value in self.profile.items():
            self.assertAlmostEqual(table[name], value, delta=1e-12 * value, msg=name)
        self.assertEqual(set(table), set(self.profile))
        with open(DEFAULT_FILE) as f:
            self.assertEqual(profile_of(f.read()), self.profile)

    def test_plexa_ctl_shows_the_energy_with_its_units(self):
        proc = subprocess.run([CTL, "results", self.path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=30)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        block = proc.stdout[proc.stdout.index("\nEnergy "):]
        total = sum(self.file.scalars["Energy", "energy_total", n] for n in range(self.NODES))
        row = re.search(r"^  energy_total \(mJ\) +(\S+) +(\S+) ", block, re.M)
        self.assertEqual(row.groups(), ("%.6g" % total, "%.6g" % (total / self.NODES)))
        self.assertRegex(block, r"\n  lifetime_first_node \(s\) +[\d.e+]+\n")
        self.assertRegex(block, r"\n  energy_total_series \(mJ\) +%d +%d +0 " % (
            self.NODES * (self.end // INTERVAL), self.NODES))


class Profiles(unittest.TestCase):
    ARGS = ["-b=1", "-t=12", 2]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plexa-energy-")
        self.results = os.path.join(self.tmp, "run.sqlite")
        with open(DEFAULT_FILE) as f:
            self.default = f.read()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, text):
        path = os.path.join(self.tmp, "my.power")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_a_profile_of_ones_own_prices_the_same_times(self):
        runs = {}
        for name, text in (("default", self.default),
                           ("own", self.default.replace("led_red.on = 4 mA", "led_red.on = 10 mA")
                            .replace("supply.voltage = 3 V", "supply.voltage = 2400 mV"))):
            path = self.write(text)
            rc, out, err = run(self.ARGS, PLEXA_RESULTS=self.results, PLEXA_POWER=path)
            self.assertEqual((rc, err), (0, ""))
            runs[name] = File(self.results)
            cksum = subprocess.run(["cksum", path], stdout=subprocess.PIPE, text=True, check=True).stdout.split()
            self.assertEqual(runs[name].attrs["power_profile"], path)
            self.assertEqual(runs[name].attrs["power_profile_cksum"], " ".join(cksum[:2]))
        own, default = runs["own"], runs["default"]
        self.assertIn("led_red.on = 10 mA", own.attrs["power_values"])
        self.assertIn("supply.voltage = 2.4 V", own.attrs["power_values"])
        for n in range(2):
            for part, factor in (("energy_led_red", 10 / 4 * 0.8), ("energy_led_green", 0.8), ("energy_mcu", 0.8)):
                self.assertAlmostEqual(own.scalars["Energy", part, n], default.scalars["Energy", part, n] * factor,
                                       delta=1e-9 * default.scalars["Energy", part, n])

    def test_a_bad_profile_is_refused_before_the_run(self):
        default = self.default
        cases = [  # the profile's text, or None for the variable alone; the line after "SIM: PLEXA_POWER"
            (default.replace("radio.listen = 6 mA", "radio.listen 6 mA"),
             ": {path}:11: expected part.state = number unit, not \"radio.listen 6 mA\"."),
            (default.replace("radio.transmit = 15 mA", ""),
             ": {path}: missing radio.transmit (a profile gives every entry)."),
            (default.replace("mcu.idle = 2 uA", "mcu.idle = -2 uA"), ": {path}:17: mcu.idle cannot be negative (-2 uA)."),
            (default.replace("radio.off = 1 uA", "radio.off = low"), ": {path}:10: radio.off: \"low\" is not a number."),
            (default.replace("supply.voltage = 3 V", "supply.voltage = 0 V"),
             ": {path}:6: supply.voltage must be above 0, not 0 V."),
            (default + "radio.sleep = 1 uA\n", ": {path}:28: no entry of a profile is called \"radio.sleep\"."),
            ("", " is set but empty: give the file of a power profile."),
            (None, ": cannot read {path}: No such file or directory."),
        ]
        for text, said in cases:
            with self.subTest(said=said):
                path = self.write(text) if text else ("" if text == "" else os.path.join(self.tmp, "missing.power"))
                rc, out, err = run(self.ARGS, PLEXA_RESULTS=self.results, PLEXA_POWER=path)
                self.assertEqual((rc, out, err), (255, "", "SIM: PLEXA_POWER" + said.format(path=path) + "\n"))
                self.assertEqual(sorted(os.listdir(self.tmp)), ["my.power"] if text else [])
                # Refused without a results file too: the run would have priced nothing, but the
                # profile is wrong all the same.
                self.assertEqual(run(self.ARGS, PLEXA_POWER=path)[0], 255)
                for name in os.listdir(self.tmp):
                    os.remove(os.path.join(self.tmp, name))


if __name__ == "__main__":
    unittest.main()
