"""plexa-ctl end to end: its subcommands against the real plexa, checked against the node
timeline (boot times from rand(), the counter's timer) and against plexa's own output."""

import csv
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plexa_harness import (EVENT_PORT, Sim, TICKS_PER_SECOND, boot_times, connect, read_event,  # noqa: E402
                           time_text)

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


def console_messages(stdout):
    """The lines of plexa's output that are forwarded to front ends, in order."""
    return [l for l in stdout.splitlines(keepends=True)
            if not l.startswith("SIM: ") and not l.startswith("Simulation of ")]


class Record(unittest.TestCase):
    ARGS, DBG, NODES = ["-gui", "-b=1", "-t=5", "3"], "usr1,led,boot", 3

    def recorded(self, name):
        """Records a whole run into `name`; returns (the file's text, plexa's output)."""
        with tempfile.TemporaryDirectory() as tmp, Sim(self.ARGS, dbg=self.DBG) as sim:
            path = os.path.join(tmp, name)
            self.assertEqual(ctl("record", path), (0, "", ""))
            self.assertEqual(sim.wait(), 0)
            with open(path, newline="") as f:
                return f.read(), sim.stdout

    def test_jsonl_holds_the_console_in_order_at_the_times_of_the_node_timeline(self):
        text, stdout = self.recorded("run.jsonl")
        self.assertTrue(text.endswith("\n"))
        records = [json.loads(line) for line in text.splitlines()]
        self.assertEqual(records[0], {"t": 0, "time": "0:0:0.00000000", "node": 65535, "type": "init", "nodes": 3})
        debug = records[1:]
        for r in debug:
            self.assertEqual(list(r), ["t", "time", "node", "type", "text"])
            self.assertEqual(r["type"], "debug")
            self.assertEqual(r["time"], time_text(r["t"]))
        # Every forwarded message of the console, node prefix and all, in the same order; the
        # line end that ends each is not part of its text.
        self.assertEqual(["%d: %s\n" % (r["node"], r["text"]) for r in debug], console_messages(stdout))

        boots = boot_times(self.NODES, interval=1)
        counters = 0
        for i, r in enumerate(debug):
            if r["text"].startswith("BOOT: Mote booting"):
                self.assertEqual(r["t"], boots[r["node"]])
            if r["text"].startswith("timer fired, counter: "):
                k = int(r["text"].split(": ")[1])
                self.assertEqual(r["t"], boots[r["node"]] + FIRST_FIRE + (k - 1) * PERIOD, r)
                # The three LED messages of that expiry follow at its time.
                self.assertEqual([(d["node"], d["t"]) for d in debug[i + 1:i + 4]], [(r["node"], r["t"])] * 3)
                counters += r["t"] < 5 * S
        self.assertEqual(counters, sum(len(counter_times(b, 5 * S)) for b in boots))

    def test_csv_has_the_same_records_with_rfc4180_quoting_a_line_each(self):
        jsonl, _ = self.recorded("run.jsonl")
        text, _ = self.recorded("run.csv")
        self.assertTrue(text.endswith("\n"))
        self.assertNotIn("\r", text)
        self.assertEqual(text.count("\n"), len(jsonl.splitlines()) + 1)  # one physical line a row, for awk and cut
        rows = list(csv.reader(io.StringIO(text, newline="")))
        header, rows = rows[0], rows[1:]
        self.assertEqual(header[:8], ["t", "time", "node", "type", "text", "nodes", "port", "data"])
        self.assertEqual(header[8:19], ["msg." + f for f in ("addr", "type", "group", "length", "data", "crc",
                                                             "strength", "ack", "time", "sendSecurityMode",
                                                             "receiveSecurityMode")])
        self.assertEqual(header[19:], ["frame", "bits", "reached", "sender", "outcome", "state", "name", "kind",
                                       "value", "cut", "cuts", "module", "values", "kinds", "interval"])
        records = [json.loads(line) for line in jsonl.splitlines()]
        self.assertEqual(len(rows), len(records))
        for row, r in zip(rows, records):
            self.assertEqual(len(row), len(header))
            got = {k: v for k, v in zip(header, row) if v != ""}
            self.assertEqual(got, {k: str(v) for k, v in r.items()})
        self.assertIn("BOOT: Mote booting", text)

    def test_one_connection_writes_every_file_and_play_records_as_it_plays(self):
        with tempfile.TemporaryDirectory() as tmp:
            files = [os.path.join(tmp, "run." + s) for s in ("jsonl", "csv", "vcd")]
            with Sim(self.ARGS, dbg=self.DBG) as sim:
                self.assertEqual(ctl("record", *files), (0, "", ""))
                self.assertEqual(sim.wait(), 0)
                console = console_messages(sim.stdout)
            with open(files[0]) as f:
                records = [json.loads(l) for l in f]
            self.assertEqual(["%d: %s\n" % (r["node"], r["text"]) for r in records[1:]], console)
            with open(files[1], newline="") as f:
                self.assertEqual(len(list(csv.reader(f))), len(records) + 1)
            with open(files[2]) as f:
                self.assertEqual(sorted({s for s, _ in parse_vcd(f.read())}), ["node0", "node1", "node2"])

            scenario = write(tmp, "s.txt", "at 2 off 1\nat 3 adc 0 1 7\n")
            played = os.path.join(tmp, "played.jsonl")
            with Sim(self.ARGS, dbg=self.DBG) as sim:
                # --record takes one file each time, before or after the scenario
                self.assertEqual(ctl("play", "--record", played, scenario, "--record", played + ".csv"), (0, "", ""))
                self.assertEqual(sim.wait(), 0)
                console = console_messages(sim.stdout)
            with open(played) as f:
                records = [json.loads(l) for l in f]
            self.assertEqual(records[0]["type"], "init")
            self.assertEqual(["%d: %s\n" % (r["node"], r["text"]) for r in records[1:]], console)
            with open(played + ".csv", newline="") as f:
                self.assertEqual(len(list(csv.reader(f))), len(records) + 1)
            node1 = [r["t"] for r in records if r["node"] == 1 and r["text"].startswith("timer fired")]
            self.assertTrue(node1 and max(node1) < 2 * S)  # turned off at 2 s

    def test_until_stops_following_and_progress_goes_to_standard_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            for flag, drawn in (("--progress=always", True), ("--progress", False)):  # not a terminal here
                with self.subTest(flag=flag), Sim(["-gui", "-b=1", "-l=4", "-t=100", "2"], dbg="usr1,led") as sim:
                    path = os.path.join(tmp, "run.jsonl")
                    status, out, err = ctl("record", path, "--until", "3", "--detach", flag)
                    self.assertEqual((status, out), (0, ""))
                    with open(path) as f:
                        times = [json.loads(l)["t"] for l in f]
                    self.assertLessEqual(max(times), 3 * S)
                    self.assertGreater(max(times), 10 * S // 4)  # both nodes count at about 2.7 s, next at 3.6 s
                    if drawn:  # redrawn in place, then cleared
                        self.assertTrue(err.startswith("\r0:0:"), repr(err[:40]))
                        self.assertRegex(err, r"\r0:0:2\.\d{8}  [\d.]+ sim s/s  \d+ msg/s  ETA 0:00:0\d\x1b\[K")
                        self.assertTrue(err.endswith("\r\x1b[K"), repr(err[-40:]))
                    else:
                        self.assertEqual(err, "")

    def test_a_signal_closes_the_file_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig), tempfile.TemporaryDirectory() as tmp, \
                    Sim(["-gui", "-t=100000", "50"], dbg="usr1,led") as sim:
                path = os.path.join(tmp, "run.jsonl")
                with subprocess.Popen([CTL, "record", path], stderr=subprocess.PIPE) as rec:
                    try:
                        deadline = time.monotonic() + 10
                        while not os.path.exists(path) or os.path.getsize(path) < 20000:  # lines come as they are made
                            self.assertLess(time.monotonic(), deadline)
                            time.sleep(0.02)
                        rec.send_signal(sig)
                        self.assertEqual(rec.wait(10), 0)
                        self.assertEqual(rec.stderr.read(), b"")
                    finally:
                        if rec.poll() is None:
                            rec.kill()
                            rec.wait()
                with open(path) as f:
                    text = f.read()
                self.assertTrue(text.endswith("\n"))
                lines = [json.loads(line) for line in text.splitlines()]
                self.assertEqual(lines[0]["type"], "init")
                self.assertGreater(len(lines), 100)


class Watch(unittest.TestCase):
    def test_lines_filters_and_json_agree_with_the_recording(self):
        args = ["-gui", "-b=1", "-t=3", "2"]
        outputs = {}
        with tempfile.TemporaryDirectory() as tmp:
            for name, cmd in (("record", ["record", os.path.join(tmp, "r.jsonl")]), ("json", ["watch", "--json"]),
                              ("filtered", ["watch", "--node", "1,5-7", "--grep", "Red|counter: [23]"])):
                with Sim(args, dbg="usr1,led") as sim:
                    status, out, err = ctl(*cmd)
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(sim.wait(), 0)
                    outputs[name] = out
            with open(os.path.join(tmp, "r.jsonl")) as f:
                recorded = f.read()
        self.assertEqual(outputs["json"], recorded)
        records = [json.loads(l) for l in recorded.splitlines()]
        wanted = ["[%s] %d: %s\n" % (r["time"], r["node"], r["text"]) for r in records
                  if r["node"] == 1 and ("Red" in r["text"] or r["text"] in ("timer fired, counter: 2",
                                                                                  "timer fired, counter: 3"))]
        self.assertGreaterEqual(len(wanted), 3)
        self.assertEqual(outputs["filtered"], "".join(wanted))


class Steering(unittest.TestCase):
    def test_each_command_is_acknowledged_with_its_bytes(self):
        cases = [(["on", 1], "type 5 mote 1 time 0x0 payloadlen 0"),
                 (["off", 2, "--at", "2"], "type 6 mote 2 time 0x7a1200 payloadlen 0"),
                 (["link", 0, 1, "0.5"], "type 9 mote 0 time 0x0 payloadlen 8"),
                 (["adc", 1, 2, 512], "type 10 mote 1 time 0x0 payloadlen 4"),
                 (["radio", 1, "0aff", "--at", "0:0:0.00000025"], "type 7 mote 1 time 0x1 payloadlen 44"),
                 (["uart", 2, "01"], "type 8 mote 2 time 0x0 payloadlen 44")]
        # With -gui and no event client the run never starts, but commands are read.
        with Sim(["-gui", "3"], dbg="sim") as sim:
            for args, line in cases:
                with self.subTest(args=args):
                    self.assertEqual(ctl(*args), (0, "", ""))
                    sim.wait_for("SIM: Command %s\n" % line, timeout=5)
            sim.wait_for("RFM: KVX: Setting loss prob 0->1 to 0.500\n", timeout=5)

    def test_a_link_at_a_time_goes_in_when_the_run_reaches_it(self):
        boots = boot_times(2, interval=1)
        timeline = sorted((t, "%d: timer fired, counter: %d" % (n, i + 1))
                          for n in (0, 1) for i, t in enumerate(counter_times(boots[n], 8 * S)))
        after = next(text for t, text in timeline if t >= 2 * S)
        with Sim(["-gui", "-b=1", "-t=4", "2"], dbg="usr1,sim") as sim:
            self.assertEqual(ctl("link", 1, 0, "0.125", "--at", 2), (0, "", ""))
            out = sim.wait_for(after + "\n", timeout=10)
        # The link thread's own lines (the tool leaving, say) may come between.
        lines = [l for l in out.splitlines() if not l.startswith("SIM: ")]
        at = lines.index(after)
        self.assertEqual(lines[at - 1], after.split(":")[0] + ": RFM: KVX: Setting loss prob 1->0 to 0.125")

    def test_a_time_the_run_never_reaches(self):
        with Sim(["-gui", "-t=3", "1"], dbg="usr1") as sim:
            status, out, err = ctl("adc", 0, 1, 5, "--at", 30)
            self.assertEqual(status, 1)
            self.assertRegex(err, r"^plexa-ctl: not sent: the run ended at 0:0:\d\.\d{8}, before its time 0:0:30\.00000000\n$")
            self.assertEqual(sim.wait(), 0)


def connected(port):
    """How many connections the simulator has accepted on a port (the test runs in a network
    namespace of its own, so they are all of this test)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            count += int(local.rsplit(":", 1)[1], 16) == port and state == "01"  # established
    return count


def leds(counter):
    """(green, red, yellow) of a counter value."""
    return counter & 1, counter >> 1 & 1, counter >> 2 & 1


def parse_vcd(text):
    """{(scope, var): [(tick, value), ...]} of a value change dump, with the initial values.
    Times are read in the dump's own time scale and given in ticks of 250 ns; vectors as
    their binary digits without leading zeros ("x" when unknown)."""
    scale = re.search(r"\$timescale\s+(\d+)\s*(ps|ns|us)\s+\$end", text)
    step_ps = int(scale.group(1)) * {"ps": 1, "ns": 1000, "us": 1000000}[scale.group(2)]
    codes, changes, now, scope = {}, {}, 0, None
    for line in text.splitlines():
        words = line.split()
        if words[:1] == ["$scope"]:
            scope = words[2]
        elif words[:1] == ["$var"]:
            codes[words[3]] = (scope, words[4])
            changes[(scope, words[4])] = []
        elif line.startswith("#"):
            ps = int(line[1:]) * step_ps
            assert ps % 250000 == 0, line
            now = ps // 250000
        elif line.startswith("b"):
            value, code = words
            digits = value[1:]
            changes[codes[code]].append((now, "x" if "x" in digits else format(int(digits, 2), "b")))
        elif line[:1] in "01xz" and line[1:] in codes:
            changes[codes[line[1:]]].append((now, line[0]))
    return changes


class Vcd(unittest.TestCase):
    def run_vcd(self, tmp):
        """The dump of a 10 s run of 3 nodes, nodes 0 and 2 only."""
        with Sim(["-gui", "-b=1", "-t=10", "3"], dbg="usr1,led") as sim:
            path = os.path.join(tmp, "run.vcd")
            self.assertEqual(ctl("vcd", path, "--node", "0,2"), (0, "", ""))
            self.assertEqual(sim.wait(), 0)
        with open(path) as f:
            return path, f.read()

    def check_timeline(self, got):
        boots = boot_times(3, interval=1)
        self.assertEqual(sorted(got), sorted((s, v) for s in ("node0", "node2")
                                             for v in ("green", "red", "yellow", "counter", "tx", "radio")))
        for node in (0, 2):
            times = counter_times(boots[node], 10 * S)
            for bit, name in enumerate(("green", "red", "yellow")):
                expected, last = [(0, "x")], None
                for k, t in enumerate(times, start=1):
                    if leds(k)[bit] != last:
                        expected.append((t, str(leds(k)[bit])))
                        last = leds(k)[bit]
                with self.subTest(node=node, led=name):
                    self.assertEqual([c for c in got[("node%d" % node, name)] if c[0] < 10 * S], expected)
            self.assertEqual([c for c in got[("node%d" % node, "counter")] if c[0] < 10 * S],
                             [(0, "x")] + [(t, format(k, "b")) for k, t in enumerate(times, start=1)])
            self.assertEqual(got[("node%d" % node, "tx")], [(0, "x")])  # no radio messages: not known
            self.assertEqual(got[("node%d" % node, "radio")], [(0, "x")])  # plexa sends no radio states

    def test_transitions_fall_on_the_ticks_the_counter_predicts(self):
        with tempfile.TemporaryDirectory() as tmp:
            _, text = self.run_vcd(tmp)
            self.assertIn("$timescale 10 ns $end", text)  # a legal scale: 1, 10 or 100 of a unit
            self.check_timeline(parse_vcd(text))

    @unittest.skipUnless(shutil.which("vcd2fst") and shutil.which("fst2vcd"),
                         "GTKWave's vcd2fst and fst2vcd are not installed (scripts/setup.sh installs gtkwave)")
    def test_times_survive_gtkwaves_own_round_trip(self):
        with tempfile.TemporaryDirectory() as tmp:
            path, _ = self.run_vcd(tmp)
            fst = os.path.join(tmp, "run.fst")
            proc = subprocess.run(["vcd2fst", path, fst], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
            self.assertEqual(proc.returncode, 0, proc.stdout)
            back = subprocess.run(["fst2vcd", fst], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(back.returncode, 0, back.stderr)
            self.check_timeline(parse_vcd(back.stdout.decode()))

    def test_without_led_messages_it_says_so(self):
        with tempfile.TemporaryDirectory() as tmp, Sim(["-gui", "-b=1", "-t=3", "2"], dbg="usr1") as sim:
            status, out, err = ctl("vcd", os.path.join(tmp, "run.vcd"))
            self.assertEqual(status, 1)
            self.assertEqual(err, "plexa-ctl: vcd: the run sent no LED messages; start plexa with led in DBG "
                                  "(DBG=usr1,led)\n")
            self.assertEqual(sim.wait(), 0)


class PlayAndAssert(unittest.TestCase):
    def test_a_node_off_and_on_again_and_a_link(self):
        boots = boot_times(2, interval=1)
        off, on = 3 * S, 22 * S // 4
        before_off = counter_times(boots[1], off)
        after_on = counter_times(on, 20 * S)
        fifth = counter_times(boots[0], 20 * S)[4]
        k = len(before_off)
        holding = ["at 2.9 counter 1 %d" % k,
                   "at 5 counter 1 %d   # frozen while it is off" % k,
                   "at 5 led 1 green %s" % ("on" if leds(k)[0] else "off"),
                   "at 6 counter 1 0", "at 6 led 1 red off", "at 6 led 1 green off   # started again from zero",
                   "at %s led 1 green on" % time_text(after_on[0]),
                   'by %s line 0 "timer fired, counter: 5"   # at that very tick' % time_text(fifth),
                   'never line * "ERROR"']
        failing = holding[:4] + ["at 7 led 1 green off"] + holding[4:]
        self.assertLess(after_on[0], 7 * S)
        self.assertLess(7 * S, after_on[1])  # green is on from the first count after the restart to 7 s
        with tempfile.TemporaryDirectory() as tmp:
            scenario = write(tmp, "s.txt", "at 3 off 1\nat 5.5 on 1\nat 2 link 0 1 0.25\n")
            good = write(tmp, "good.txt", "\n".join(holding) + "\n")
            bad = write(tmp, "bad.txt", "\n".join(failing) + "\n")
            with Sim(["-gui", "-b=1", "-t=9", "2"], dbg="usr1,led,boot,sim") as sim:
                # The test holds the start-up event, so the run waits until all three are in.
                gate = connect(EVENT_PORT)
                self.assertEqual(read_event(gate, ack=False)[0], 4)
                procs = [subprocess.Popen([CTL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                         for args in (["assert", good], ["assert", bad], ["play", scenario])]
                try:
                    deadline = time.monotonic() + 10
                    while connected(EVENT_PORT) < 4:  # the gate, both asserts and play
                        self.assertLess(time.monotonic(), deadline, "the front ends did not all connect")
                        time.sleep(0.02)
                    sim.wait_for("SIM: Command type 5 mote 1", timeout=10)  # play's queued commands came first
                    gate.sendall(b"\x01")
                    threading.Thread(target=self.acknowledge_all, args=(gate,), daemon=True).start()
                    results = [(p.wait(20), p.stdout.read().decode(), p.stderr.read().decode()) for p in procs]
                finally:
                    for p in procs:
                        if p.poll() is None:
                            p.kill()
                        p.wait()
                        p.stdout.close()
                        p.stderr.close()
                self.assertEqual((results[0][0], results[0][2]), (0, ""))
                self.assertRegex(results[0][1], r"^%s: %d expectations hold, followed to 0:0:[89]\.\d{8}\n$"
                                 % (good, len(holding)))
                self.assertEqual(results[1], (1, "", "%s:5: at 7 led 1 green off: failed at 0:0:7.00000000: "
                                                     "expected off, saw on\n" % bad))
                self.assertEqual(results[2], (0, "", ""))
                self.assertEqual(sim.wait(), 0)
                self.assertIn("RFM: KVX: Setting loss prob 0->1 to 0.250\n", sim.stdout)
                gate.close()

    @staticmethod
    def acknowledge_all(sock):
        sock.settimeout(None)
        try:
            while True:
                read_event(sock)
        except (OSError, EOFError):
            pass


class RadioTraffic(unittest.TestCase):
    """plexa-radiocount's packets as its radio stack sends them: records, the tx wire, counts."""

    def test_packets_and_transmissions_of_the_radio_counter(self):
        app = os.environ.get("PLEXA_RADIOCOUNT", "plexa-radiocount")
        args, dbg = ["-gui", "-b=1", "-t=5", "3"], "usr1,led,radio"
        with tempfile.TemporaryDirectory() as tmp:
            files = [os.path.join(tmp, "run." + x) for x in ("jsonl", "vcd")]
            with Sim(args, dbg=dbg, binary=app) as sim:
                self.assertEqual(ctl("record", *files), (0, "", ""))
                self.assertEqual(sim.wait(), 0)
            with open(files[0]) as f:
                records = [json.loads(l) for l in f]
            radio = [r for r in records if r["type"] == "radio"]
            self.assertGreaterEqual(len({r["node"] for r in radio}), 2)
            for r in radio:
                self.assertEqual((r["msg"]["addr"], r["msg"]["length"], len(r["msg"]["data"])), (65535, 4, 4))
                self.assertTrue(all(0 <= b <= 255 for b in r["msg"]["data"]))
            # The tx wire, from the radio-state records: high from the slot of each frame's first
            # bit (the bit slot after its "RADIO: frame of" line) to its radio-sent event.
            with open(files[1]) as f:
                got = parse_vcd(f.read())
            for node in {r["node"] for r in radio}:
                starts = [(r["t"] // 100 + 1) * 100 for r in records
                          if r["node"] == node and r.get("text", "").startswith("RADIO: frame of ")]
                ends = [r["t"] for r in radio if r["node"] == node]
                wire = [(t, v) for t, v in got[("node%d" % node, "tx")] if t > 0]
                # From unknown to low when the node boots and its radio starts listening.
                self.assertEqual(wire[0][1], "0")
                wire = wire[1:]
                self.assertEqual(wire, [c for pair in zip(starts, ends) for c in ((pair[0], "1"), (pair[1], "0"))])
            counts = write(tmp, "e.txt", "".join("at 0..5 radio %d count >= 1\n" % n for n in sorted({r["node"] for r in radio})))
            with Sim(args, dbg=dbg, binary=app) as sim:
                status, out, err = ctl("assert", counts)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(sim.wait(), 0)


class AssertEnds(unittest.TestCase):
    def test_a_failure_leaves_no_run_waiting_and_a_time_past_the_end_is_not_reached(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = write(tmp, "bad.txt", "at 0.5 counter 0 7\n")
            late = write(tmp, "late.txt", "at 30 counter 0 9\nby 3 line 0 \"timer fired\"\n")
            # -gui: the run waits for a front end; after the failure assert still acknowledges,
            # so the run ends by its own time limit.
            with Sim(["-gui", "-b=1", "-t=5", "1"], dbg="usr1,led") as sim:
                status, out, err = ctl("assert", bad)
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, "%s:1: at 0.5 counter 0 7: failed at 0:0:0.50000000: expected counter 7, saw "
                                      "no counter message yet\n" % bad)
                self.assertEqual(sim.wait(10), 0)
            with Sim(["-gui", "-b=1", "-t=3", "1"], dbg="usr1,led") as sim:
                status, out, err = ctl("assert", late)
                self.assertEqual((status, out), (1, ""))
                self.assertRegex(err, r"^%s:1: at 30 counter 0 9: not reached: the run ended at 0:0:[23]\.\d{8}\n$"
                                 % re.escape(late))
                self.assertEqual(sim.wait(10), 0)


class BadInput(unittest.TestCase):
    def test_bad_scenario_and_expectation_lines_are_refused_before_anything_is_tried(self):
        cases = [("play", "at 1 on 1\nat 2 link 0 1 1.5\n", 2, "probability 1.5 is outside 0 to 1"),
                 ("play", "at 1 on 1000\n", 1, 'node "1000" is out of range: 0 to 999'),
                 ("play", "at 1 adc 0 1 65536\n", 1, 'ADC value "65536" is out of range: 0 to 65535'),
                 # However far out of range, and whatever it holds, what is echoed is quoted,
                 # cut, and the range named is the field's own.
                 ("play", "at 1 on 18446744073709551616\n", 1, 'node "18446744073709551616" is out of range: 0 to 999'),
                 ("play", "at 1 link 0 -18446744073709551616 0.5\n", 1,
                  'node "-18446744073709551616" is out of range: 0 to 999'),
                 ("play", "at 1 adc 0 1 " + "9" * 100000 + "\n", 1,
                  'ADC value "' + "9" * 40 + '"... is out of range: 0 to 65535\n'),
                 ("play", "at 1 on 1\x00\x1b[2J\n", 1, 'node "1\\x00\\x1b[2J" is not a whole number\n'),
                 ("play", "at 1 radio 0 " + "00" * 30 + "\n", 1, "packet of 30 bytes is too long: at most 29 data bytes"),
                 ("play", "at soon on 1\n", 1, 'bad time "soon"'),
                 ("play", "on 1\n", 1, 'a line is "at TIME COMMAND ..."'),
                 ("play", "at 1 blink 1\n", 1, 'unknown command "blink"'),
                 ("play", "at 1 link 0 1\n", 1, "the command is link FROM TO PROB"),
                 ("assert", "at 1 led 0 blue on\n", 1, 'LED "blue" is not green, red or yellow'),
                 ("assert", "at 1 led 0 green dim\n", 1, 'LED state "dim" is not on or off'),
                 ("assert", "at 1 counter 1000 1\n", 1, 'node "1000" is out of range: 0 to 999'),
                 ("assert", 'never line 0 "TEXT\n', 1, 'a quoted text has no closing "'),
                 ("assert", 'by 1 line 0 "a" "b"\n', 1, "an expectation is at TIME led NODE"),
                 ("assert", '# fine\nwhen 1 line 0 "x"\n', 2, "an expectation is"),
                 ("assert", "at 1.000000001 counter 0 1\n", 1, 'bad time "1.000000001": more than 8 digits')]
        with tempfile.TemporaryDirectory() as tmp:
            for sub, text, line, reason in cases:
                with self.subTest(sub=sub, text=text):
                    path = write(tmp, "lines.txt", text)
                    status, out, err = ctl(sub, path, "--wait", "0.2")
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
                           (["on", 1000], 'node "1000" is out of range: 0 to 999'),
                           (["link", 0, 1, "-0.5"], "outside 0 to 1"),
                           (["adc", 0, 256, 1], 'ADC port "256" is out of range: 0 to 255'),
                           (["uart", 0, "0" * 60], "at most 29 data bytes"), (["on", 1, "--at", "1:61:0"], "below 60"),
                           (["record", "run.txt"], 'a FILE ends in .jsonl (JSON lines), .csv or .vcd, not "run.txt"'),
                           (["record", "a.csv", "b.jsonl", "a.csv"], '"a.csv" is named twice'),
                           (["record", "a.csv", "--detach"], "--detach goes with --until"),
                           (["watch", "--grep", "("], "bad regular"),
                           (["watch", "--node", "1000"], 'node "1000" is out of range'),
                           (["assert", "/nonexistent"], "cannot read /nonexistent"),
                           (["play", "a", "b"], 'unexpected argument "b"'), ([], "a subcommand is needed")):
            with self.subTest(args=args):
                status, out, err = ctl(*args)
                self.assertEqual(status, 2)
                self.assertIn(says, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
