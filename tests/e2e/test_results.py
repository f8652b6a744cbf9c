"""Results files and seeds of whole runs. A run of plexa-radiocount (PLEXA_RADIOCOUNT) with
PLEXA_RESULTS prints what it prints without, and its file, read back with sqlite3, holds per
node what its own usr1 lines say; so does the file written on SIGINT, SIGTERM and SIGHUP, also
while the run waits for a front end. PLEXA_SEED seeds the boot times of plexa (PLEXA_BIN) as
the C library's rand() says; unset and 1 are today's run. Every bad PLEXA_RESULTS and
PLEXA_SEED is refused before the run with one line, and a file that cannot be written at the
end fails the run. plexa-ctl results (PLEXA_CTL) shows the file."""

import csv
import ctypes
import io
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

PLEXA = h.PLEXA
RADIOCOUNT = os.environ.get("PLEXA_RADIOCOUNT", "plexa-radiocount")
SENSE = os.environ.get("PLEXA_SENSE", "plexa-sense")
CTL = os.environ.get("PLEXA_CTL", "plexa-ctl")
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GRID = os.path.join(ROOT, "examples", "grid10x10.nss")

SENT = re.compile(r"^(\d+): sent counter: \d+$", re.M)
RECEIVED = re.compile(r"^(\d+): received counter: \d+ from \d+$", re.M)
# A frame of plexa-radiocount: 12 preamble bits, the 8 of the start symbol, then header (5),
# counter and sender (4) and CRC (2), each byte as 16 Manchester bits.
FRAME_BITS = 12 + 8 + 16 * (5 + 4 + 2)


def env_with(dbg="usr1", **settings):
    env = h.make_env(dbg)
    for name in ("PLEXA_RESULTS", "PLEXA_SEED"):
        env.pop(name, None)
    env.update({k: str(v) for k, v in settings.items()})
    return env


def run(program, args, timeout=120, **settings):
    proc = subprocess.run([program] + [str(a) for a in args], env=env_with(**settings), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def per_node(pattern, out):
    counts = {}
    for m in pattern.finditer(out):
        counts[int(m[1])] = counts.get(int(m[1]), 0) + 1
    return counts


class File:
    """A results file read back: run attributes and each scalar by (component, name, node)."""

    def __init__(self, path):
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            self.application_id = db.execute("PRAGMA application_id").fetchone()[0]
            self.runs = db.execute("SELECT runId, runName, simtimeExp FROM run").fetchall()
            self.attrs = dict(db.execute("SELECT attrName, attrValue FROM runAttr"))
            self.scalars, self.network = {}, {}
            for module, name, value, node in db.execute("SELECT moduleName, scalarName, scalarValue, node FROM scalar"):
                m = re.fullmatch(r"node\[(\d+)\]\.(\w+)", module)
                if m is None:  # a figure of the whole network
                    assert node is None, (module, node)
                    self.network[module, name] = value
                    continue
                self.scalars[m[2], name, int(m[1])] = value
                assert int(m[1]) == node, (module, node)
            self.units = dict(db.execute("SELECT s.scalarName, a.attrValue FROM scalar s JOIN scalarAttr a "
                                         "USING (scalarId) WHERE a.attrName = 'unit'"))
        finally:
            db.close()

    def figure(self, component, name, nodes):
        return {n: self.scalars[component, name, n] for n in range(nodes)}


class Radiocount(unittest.TestCase):
    NODES = 100

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="plexa-results-")
        cls.path = os.path.join(cls.tmp, "run.sqlite")
        args = ["-rf=" + GRID, "-t=60", cls.NODES]
        cls.plain = run(RADIOCOUNT, args)
        cls.recorded = run(RADIOCOUNT, args, PLEXA_RESULTS=cls.path)
        cls.file = File(cls.path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_the_run_prints_what_it_prints_without_results(self):
        rc, out, err = self.plain
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.endswith(h.completed(self.NODES)))
        self.assertEqual(self.recorded, self.plain)
        self.assertEqual(os.listdir(self.tmp), ["run.sqlite"])  # no temporary file left

    def test_each_node_counts_what_its_lines_say(self):
        out = self.recorded[1]
        sent, received = per_node(SENT, out), per_node(RECEIVED, out)
        self.assertGreater(sum(sent.values()), 50 * self.NODES)
        self.assertGreater(sum(received.values()), 5 * sum(sent.values()))
        zeros = {n: 0 for n in range(self.NODES)}
        self.assertEqual(self.file.figure("RadioCount", "sent", self.NODES), {**zeros, **sent})
        self.assertEqual(self.file.figure("RadioCount", "received", self.NODES), {**zeros, **received})
        # Every counter heard came in a good frame, and every good frame was a counter.
        self.assertEqual(self.file.figure("RadioFrame", "frames_received", self.NODES), {**zeros, **received})

    def test_the_radio_counts_its_frames_bits_and_time(self):
        f = self.file
        for n in range(self.NODES):
            with self.subTest(node=n):
                frames = f.scalars["RadioFrame", "frames_sent", n]
                # The last counter may still wait for the channel or be on the air at the end.
                self.assertIn(f.scalars["RadioCount", "sent", n] - frames, (0, 1))
                bits = f.scalars["Radio", "bits_sent", n]
                self.assertGreaterEqual(bits, frames * FRAME_BITS)
                self.assertLess(bits, (frames + 1) * FRAME_BITS)
                self.assertAlmostEqual(f.scalars["Radio", "tx_time", n], bits * 100 / 4e6)
        for name in ("tx_time", "radio_time_off", "radio_time_listen", "radio_time_rx", "radio_time_tx"):
            self.assertEqual(f.units[name], "s")
        self.assertNotIn("bits_sent", f.units)  # a count has no unit
        # The lossy grid corrupts some frames; they are dropped by their CRC or their length.
        drops = sum(f.scalars["RadioFrame", "crc_drops", n] + f.scalars["RadioFrame", "length_drops", n]
                    for n in range(self.NODES))
        self.assertGreater(drops, 0)

    def test_the_run_says_how_it_was_made(self):
        f = self.file
        self.assertEqual(f.application_id, 0x504C5841)
        self.assertEqual(len(f.runs), 1)
        self.assertEqual(f.runs[0][2], -8)
        self.assertRegex(f.runs[0][1], r"^plexa-radiocount-\d{8}-\d\d:\d\d:\d\d-\d+$")
        cksum = subprocess.run(["cksum", GRID], stdout=subprocess.PIPE, text=True, check=True).stdout.split()
        expected = {"program": RADIOCOUNT, "arguments": "-rf=%s -t=60 100" % GRID, "DBG": "usr1", "seed": "1",
                    "nodes": "100", "node_limit": "1000", "tick_rate": "4000000", "vector_limit": "1000000",
                    "radio_model": "lossy", "connectivity_file": GRID, "connectivity_cksum": " ".join(cksum[:2]),
                    "end": "time limit"}
        self.assertEqual({k: f.attrs.get(k) for k in expected}, expected)
        self.assertEqual(h.ticks_of(f.attrs["end_time"]) // h.TICKS_PER_SECOND, 60)  # the first event at or after 60 s
        for stamp in ("started", "ended"):
            self.assertRegex(f.attrs[stamp], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}$")

    def test_plexa_ctl_shows_the_file(self):
        out = self.recorded[1]
        sent = per_node(SENT, out)
        proc = subprocess.run([CTL, "results", self.path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=30)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        table = proc.stdout
        self.assertIn("run " + self.file.runs[0][1] + ": " + RADIOCOUNT, table)
        self.assertIn("100 nodes, seed 1, ended at the time limit, ", table)
        block = table[table.index("\nRadioCount "):]
        row = re.search(r"^  sent +(\d+) +([\d.]+) +(\d+) \((\d+)\) +(\d+) \((\d+)\)$", block, re.M)
        low = min(range(self.NODES), key=lambda n: (sent.get(n, 0), n))
        high = max(range(self.NODES), key=lambda n: (sent.get(n, 0), -n))
        self.assertEqual(row.groups(), (str(sum(sent.values())), "%g" % (sum(sent.values()) / self.NODES),
                                        str(sent[low]), str(low), str(sent[high]), str(high)))

        proc = subprocess.run([CTL, "results", "--csv", self.path], stdout=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(proc.returncode, 0)
        rows = list(csv.DictReader(io.StringIO(proc.stdout)))
        self.assertEqual(len([r for r in rows if r["kind"] == "scalar"]), len(self.file.scalars) + len(self.file.network))
        got = {int(r["node"]): int(r["value"]) for r in rows if (r["component"], r["figure"]) == ("RadioCount", "sent")}
        self.assertEqual(got, {n: sent.get(n, 0) for n in range(self.NODES)})



def readme_python(number):
    """The README's Results section's python block of that number (0: the first)."""
    with open(os.path.join(ROOT, "README.md")) as f:
        section = f.read().split("\n## Results\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```python\n(.*?)^```$", section, re.M | re.S)[number]


class Sense(unittest.TestCase):
    """plexa-sense's file from the README's run: node 0's readings are its lines, and the
    README's three lines of pandas give what plexa-ctl results shows."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="plexa-results-")
        cls.path = os.path.join(cls.tmp, "run.sqlite")
        rc, cls.out, err = run(SENSE, ["-rf=" + GRID, "-t=100", 100], PLEXA_RESULTS=cls.path)
        assert (rc, err) == (0, ""), (rc, err)
        cls.reading = [(int(m[1]), int(m[2])) for m in re.finditer(
            r"^0: SENSE: reading \d+ from node (\d+), seq \d+, (\d+) hops$", cls.out, re.M)]
        cls.sampled = per_node(re.compile(r"^(\d+): SENSE: sampled \d+, seq \d+$", re.M), cls.out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_the_delivered_readings_are_node_0s_lines(self):
        f = File(self.path)
        delivered = {}
        for origin, _ in self.reading:
            delivered[origin] = delivered.get(origin, 0) + 1
        self.assertGreater(len(self.reading), 800)
        self.assertEqual(f.figure("Sense", "delivered", 100), {n: delivered.get(n, 0) for n in range(100)})
        self.assertEqual(f.figure("Sense", "sampled", 100), {n: self.sampled.get(n, 0) for n in range(100)})

    def test_the_readmes_pandas_gives_what_plexa_ctl_shows(self):
        block = readme_python(0)
        self.assertEqual(len(block.splitlines()), 3)
        db = sqlite3.connect(self.path)
        try:  # pandas.read_sql runs the query as it is; what it gets is what sqlite3 gets
            rows = {name: (total, count) for name, total, count in db.execute(re.search(r'read_sql\("(.*?)"', block)[1])}
        finally:
            db.close()
        ratio = rows["delivered"][0] / rows["sampled"][0]
        latency = rows["latency"][0] / rows["latency"][1]
        hops = rows["hops"][0] / rows["hops"][1]
        self.assertEqual(ratio, len(self.reading) / sum(self.sampled.values()))
        self.assertAlmostEqual(hops, sum(h for _, h in self.reading) / len(self.reading), places=12)
        proc = subprocess.run([CTL, "results", self.path], stdout=subprocess.PIPE, text=True, timeout=30)
        table = proc.stdout
        self.assertRegex(table, r"\n  delivery_ratio \(delivered / sampled\) +%s " % re.escape("%g" % ratio))
        self.assertRegex(table, r"\n  latency \(s\) +%d +%s " % (len(self.reading), re.escape("%g" % latency)))
        self.assertRegex(table, r"\n  hops +%d +%s " % (len(self.reading), re.escape("%g" % hops)))
        try:
            import pandas  # noqa: F401
        except ImportError:
            return  # the query and the sums are checked above; the lines themselves need pandas
        proc = subprocess.run([sys.executable, "-c", block.replace('"run.sqlite"', repr(self.path))],
                              stdout=subprocess.PIPE, text=True, timeout=60, check=True)
        self.assertEqual([float(w) for w in proc.stdout.split()], [ratio, latency, hops])


class Signals(unittest.TestCase):
    """The file a signal leaves holds what the output shows: the run stops where it writes."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plexa-results-")
        self.path = os.path.join(self.tmp, "run.sqlite")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def start(self, args):
        return subprocess.Popen([RADIOCOUNT] + [str(a) for a in args], env=env_with(PLEXA_RESULTS=self.path),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, proc, sig, seen=b""):
        """Sends `sig` once the output holds `seen`; the exit status and the whole output."""
        out = bytearray()

        def pump():
            while chunk := proc.stdout.read1(65536):
                out.extend(chunk)

        reader = threading.Thread(target=pump, daemon=True)
        reader.start()
        try:
            deadline = time.monotonic() + 30
            while seen not in out and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.05)
            self.assertIn(seen, out)
            proc.send_signal(sig)
            rc = proc.wait(30)
            reader.join(10)
            return rc, out.decode(), proc.stderr.read().decode()
        finally:
            h.end_process(proc)
            proc.stdout.close()
            proc.stderr.close()

    def check_file(self, out, end):
        self.assertEqual(os.listdir(self.tmp), ["run.sqlite"])
        f = File(self.path)
        self.assertEqual(f.attrs["end"], end)
        nodes = int(f.attrs["nodes"])
        zeros = {n: 0 for n in range(nodes)}
        self.assertEqual(f.figure("RadioCount", "sent", nodes), {**zeros, **per_node(SENT, out)})
        self.assertEqual(f.figure("RadioCount", "received", nodes), {**zeros, **per_node(RECEIVED, out)})
        return f

    def test_each_signal_writes_the_file_and_ends_as_without(self):
        for sig, status in ((signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM), (signal.SIGHUP, -signal.SIGHUP)):
            with self.subTest(sig=sig.name):
                rc, out, err = self.finish(self.start(["-rf=" + GRID, 100]), sig, b": timer fired, counter: 20\n")
                self.assertEqual((rc, err), (status, ""))
                self.assertGreater(len(SENT.findall(out)), 1000)
                f = self.check_file(out, sig.name)
                if sig == signal.SIGINT:
                    m = re.search(r"\nExiting on SIGINT at (\S+)\.\n$", out)
                    self.assertGreaterEqual(h.ticks_of(f.attrs["end_time"]), h.ticks_of(m[1]))
                os.remove(self.path)

    def test_a_run_that_waits_for_a_front_end_writes_it_too(self):
        # At start-up, before any node boots.
        proc = self.start(["-gui", "-b=1", 5])
        time.sleep(0.5)
        rc, out, err = self.finish(proc, signal.SIGTERM)
        self.assertEqual((rc, err, out), (-signal.SIGTERM, "", ""))
        self.check_file(out, "SIGTERM")
        os.remove(self.path)

        # In the run, once its front end has gone.
        proc = self.start(["-gui", "-b=1", 5])
        events = h.connect(h.EVENT_PORT)
        for _ in range(200):
            h.read_event(events)
        events.close()
        rc, out, err = self.finish(proc, signal.SIGINT, b"sent counter")
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"\nExiting on SIGINT at \S+\.\n$")
        self.check_file(out, "SIGINT")


    def test_a_run_held_by_a_front_end_that_never_acknowledges_says_it_wrote_nothing(self):
        proc = self.start(["-gui", "-b=1", 5])
        events = h.connect(h.EVENT_PORT)
        try:
            h.read_event(events, ack=False)  # the run now waits for this acknowledgement
            begun = time.monotonic()
            rc, out, err = self.finish(proc, signal.SIGINT)
            self.assertGreaterEqual(time.monotonic() - begun, 3)
        finally:
            events.close()
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"(^|\n)Exiting on SIGINT at \S+\.\n$")
        self.assertEqual(err, "SIM: PLEXA_RESULTS: %s not written: the run did not stop within 3 s to write it (it "
                         "waits on a front end or on its output).\n" % self.path)
        self.assertEqual(os.listdir(self.tmp), [])


def seeded_boot_times(nodes, seed, max_nodes=1000):
    """Boot times after srand(seed): the spatial model's 3 draws a node, then one a node."""
    libc = ctypes.CDLL(None)
    libc.srand(seed)
    for _ in range(3 * max_nodes):
        libc.rand()
    return [i + libc.rand() % (10 * h.TICKS_PER_SECOND) for i in range(nodes)]


class Seeds(unittest.TestCase):
    ARGS = ["-t=12", 8]
    SCHEDULED = re.compile(r"^\d+: BOOT: Scheduling for boot at (\S+)\.$", re.M)

    def boots(self, **settings):
        rc, out, err = run(PLEXA, self.ARGS, dbg="boot,usr1", **settings)
        self.assertEqual((rc, err), (0, ""))
        return out, [h.ticks_of(t) for t in self.SCHEDULED.findall(out)]

    def test_a_seed_is_the_stream_that_srand_gives(self):
        today, times = self.boots()
        self.assertEqual(times, h.boot_times(8))
        self.assertEqual(self.boots(PLEXA_SEED=1)[0], today)
        runs = {}
        for seed in (7, 8, 4294967295):
            with self.subTest(seed=seed):
                out, times = self.boots(PLEXA_SEED=seed)
                self.assertEqual(times, seeded_boot_times(8, seed))
                self.assertEqual(self.boots(PLEXA_SEED=seed)[0], out)  # the same seed, the same run
                self.assertNotEqual(out, today)
                runs[seed] = out
        self.assertEqual(len(set(runs.values())), 3)

    def test_a_seed_that_is_no_seed_is_refused(self):
        for text in ("0", "abc", "", "-3", "4294967296", "12 "):
            with self.subTest(text=text):
                rc, out, err = run(PLEXA, self.ARGS, PLEXA_SEED=text)
                self.assertEqual((rc, out), (255, ""))
                self.assertEqual(err, 'SIM: PLEXA_SEED must be a whole number from 1 to 4294967295, not "%s".\n' % text)

    def test_the_seed_is_in_the_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.sqlite")
            rc, out, err = run(PLEXA, ["-t=2", 3], dbg="", PLEXA_SEED=9, PLEXA_RESULTS=path)
            self.assertEqual((rc, out, err), (0, h.completed(3), ""))
            f = File(path)
            # The counter application counts nothing of its own: its figures are its energy's.
            self.assertEqual((f.attrs["seed"], f.attrs["radio_model"], {c for c, _, _ in f.scalars}),
                             ("9", "simple", {"Energy"}))
            self.assertNotIn("connectivity_file", f.attrs)


def in_mount_namespace(script):
    """Runs `script` in sh with a mount namespace of its own (a user namespace inside this
    one), where it may mount tmpfs; None when the machine allows none."""
    if subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return None
    return ["unshare", "-rm", "sh", "-c", script]


class BadFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plexa-results-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def fixture(self, name, content=None):
        path = os.path.join(self.tmp, name)
        if isinstance(content, bytes):
            with open(path, "wb") as f:
                f.write(content)
        elif content == "sqlite":
            db = sqlite3.connect(path)
            db.execute("CREATE TABLE mine (x)")
            db.commit()
            db.close()
        elif content == "folder":
            os.mkdir(path)
        return path

    def contents(self):
        found = {}
        for name in sorted(os.listdir(self.tmp)):
            path = os.path.join(self.tmp, name)
            if os.path.isdir(path):
                found[name] = None
                continue
            with open(path, "rb") as f:
                found[name] = f.read()
        return found

    def test_refused_before_the_run_and_left_as_they_were(self):
        cases = [
            ("", "SIM: PLEXA_RESULTS is set but empty: give the file to write the results to.\n"),
            (os.path.join(self.tmp, "none", "run.sqlite"),
             "SIM: PLEXA_RESULTS: cannot write {p}: its folder {d}: No such file or directory.\n"),
            (self.fixture("notes.txt", b"x") + "/run.sqlite",
             "SIM: PLEXA_RESULTS: cannot write {p}: {d} is not a folder.\n"),
            (self.fixture("a-folder", "folder"), "SIM: PLEXA_RESULTS: {p} is a folder, not a file.\n"),
            (self.fixture("mine.txt", b"results of mine\n"),
             "SIM: PLEXA_RESULTS: {p} exists and is not a PLEXA results file; it is left as it is.\n"),
            (self.fixture("mine.sqlite", "sqlite"),
             "SIM: PLEXA_RESULTS: {p} exists and is not a PLEXA results file; it is left as it is.\n"),
        ]
        self.fixture("odd.sqlite.partial", b"not ours")  # where the run would write odd.sqlite first
        cases.append((os.path.join(self.tmp, "odd.sqlite"),
                      "SIM: PLEXA_RESULTS: {p}.partial exists and is no temporary file of a PLEXA run; it is left "
                      "as it is.\n"))
        before = self.contents()
        for path, line in cases:
            with self.subTest(path=path):
                rc, out, err = run(RADIOCOUNT, ["-t=1", 2], PLEXA_RESULTS=path)
                self.assertEqual((rc, out, err), (255, "", line.format(p=path, d=os.path.dirname(path))))
                self.assertEqual(self.contents(), before)

    def test_a_later_start_up_error_leaves_no_file(self):
        path = os.path.join(self.tmp, "run.sqlite")
        rc, out, err = run(RADIOCOUNT, ["-r=bogus", "-t=1", 2], dbg="", PLEXA_RESULTS=path)
        self.assertEqual((rc, out, err), (255, "", "SIM: Don't recognize RFM model type bogus.\n"))
        self.assertEqual(os.listdir(self.tmp), [])

    def test_an_empty_file_or_an_earlier_results_file_is_replaced(self):
        path = self.fixture("run.sqlite", b"")
        for round in ("empty", "results"):
            with self.subTest(round=round):
                rc, out, err = run(RADIOCOUNT, ["-b=1", "-t=3", 2], dbg="", PLEXA_RESULTS=path, PLEXA_SEED=len(round))
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(File(path).attrs["seed"], str(len(round)))
        self.assertEqual(os.listdir(self.tmp), ["run.sqlite"])

    def test_a_second_run_given_the_same_file_is_refused(self):
        path = os.path.join(self.tmp, "run.sqlite")
        first = subprocess.Popen([PLEXA, "-s=0", "3"], env=env_with(dbg="", PLEXA_RESULTS=path), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists(path + ".partial") and time.monotonic() < deadline:
                time.sleep(0.02)
            rc, out, err = run(RADIOCOUNT, ["-t=1", 2], PLEXA_RESULTS=path)
            self.assertEqual((rc, out), (255, ""))
            self.assertEqual(err, "SIM: PLEXA_RESULTS: %s is being written by another run (%s.partial is taken).\n"
                             % (path, path))
            first.send_signal(signal.SIGINT)
            self.assertEqual(first.wait(20), 0)
        finally:
            h.end_process(first)
            first.stdout.close()
            first.stderr.close()
        self.assertEqual(File(path).attrs["program"], PLEXA)  # the first run's, whole
        self.assertEqual(os.listdir(self.tmp), ["run.sqlite"])

    def test_a_folder_that_cannot_be_written(self):
        folder = os.path.join(self.tmp, "ro")
        os.mkdir(folder)
        path = os.path.join(folder, "run.sqlite")
        cmd = in_mount_namespace('mount -t tmpfs -o ro tmpfs "$1" && exec "$2" -t=1 2')
        if cmd is None:
            self.skipTest("no mount namespace here for a read-only folder")
        proc = subprocess.run(cmd + ["sh", folder, RADIOCOUNT], env=env_with(PLEXA_RESULTS=path),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (255, ""))
        self.assertEqual(proc.stderr, "SIM: PLEXA_RESULTS: cannot write %s: %s.partial: Read-only file system.\n"
                         % (path, path))

    def test_a_full_disk_at_the_end_fails_the_run_after_its_line(self):
        folder = os.path.join(self.tmp, "small")
        os.mkdir(folder)
        path = os.path.join(folder, "run.sqlite")
        # Room for the empty temporary file, not for the results of 100 nodes.
        cmd = in_mount_namespace('mount -t tmpfs -o size=16k tmpfs "$1" && "$2" -rf="$3" -t=5 100; s=$?; ls -A "$1"; '
                                 'exit $s')
        if cmd is None:
            self.skipTest("no mount namespace here for a small file system")
        proc = subprocess.run(cmd + ["sh", folder, RADIOCOUNT, GRID], env=env_with(dbg="", PLEXA_RESULTS=path),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, h.completed(100))  # and the folder was left empty
        self.assertEqual(proc.stderr, "SIM: PLEXA_RESULTS: %s not written: database or disk is full.\n" % path)


class CtlBadFiles(unittest.TestCase):
    def test_a_file_that_is_no_results_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            text = os.path.join(tmp, "notes.txt")
            with open(text, "w") as f:
                f.write("hello\n" * 100)
            foreign = os.path.join(tmp, "foreign.sqlite")
            db = sqlite3.connect(foreign)
            db.execute("CREATE TABLE scalar (x)")
            db.commit()
            db.close()
            cases = [(os.path.join(tmp, "none.sqlite"), "No such file or directory"),
                     (tmp, "a folder, not a results file"),
                     (text, "not a PLEXA results file (file is not a database)"),
                     (foreign, "not a PLEXA results file")]
            for path, why in cases:
                with self.subTest(path=path):
                    proc = subprocess.run([CTL, "results", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True, timeout=30)
                    self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                     (2, "", "plexa-ctl: %s: %s\n" % (path, why)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
