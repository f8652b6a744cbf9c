"""plexa-web --replay, spoken to as a page would: a recording that plexa-ctl record made of a
real run is played, sought and stepped in, and at every moment the page is told what the
recording says (each node's LEDs and counter, the log up to then); a file with a bad line
is replayed up to it, the line and its fault said; a recording past the bridge's bound is
refused at start with one line and status 2. In a live run the same seeks look back over
what the bridge has kept, and Follow brings the page back to the present, its log whole."""

import json
import os
import re
import subprocess
import tempfile
import unittest

from plexa_harness import TICKS_PER_SECOND, Sim
from web_harness import WEB, Bridge, FloodingSim, WebSocket, debug_event, init_event

CTL = os.environ.get("PLEXA_CTL", "plexa-ctl")
SENSE = os.environ.get("PLEXA_SENSE")
LINE5 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "line5.nss")
NODES = 10
LED_TEXT = re.compile(r"^LEDS: (Green|Red|Yellow) (on|off)\.$")
BITS = {"Green": 1, "Red": 2, "Yellow": 4}


def record_run(path, args, dbg, binary=None):
    """A run of plexa recorded by plexa-ctl record, from its first event (-gui) to its end."""
    with Sim(args, dbg=dbg, binary=binary) as sim:
        rec = subprocess.run([CTL, "record", path], capture_output=True, text=True, timeout=60)
        assert rec.returncode == 0, rec.stderr
        assert sim.wait(30) == 0


def read_records(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def picture(records):
    """Each node's LEDs and counter after these records, read as the counter application
    prints them: a start zeroes a node, each LED line sets its LED, the counter line its counter."""
    nodes = {}
    for r in records:
        if r["type"] != "debug":
            continue
        leds, counter = nodes.get(r["node"], (0, None))
        text = r["text"]
        m = LED_TEXT.match(text)
        if text == "LEDS: initialized.":
            leds, counter = 0, 0
        elif m:
            bit = BITS[m.group(1)]
            leds = leds | bit if m.group(2) == "on" else leds & ~bit
        elif text.startswith("timer fired, counter: "):
            counter = int(text.rsplit(" ", 1)[1])
        else:
            continue
        nodes[r["node"]] = (leds, counter)
    return nodes


def shown(state):
    """What a full state message says of each node: (LEDs, counter)."""
    c = state["changed"]
    return {c[i]: (c[i + 1], c[i + 2]) for i in range(0, len(c), 4)}


def log_of(state):
    log = state["log"]
    return [(log[i + 1], log[i + 2]) for i in range(0, len(log), 4)]


def ask(ws, request_id, command, before=lambda m: None):
    """Sends a command; returns the state it brought (or None) and its reply. States that
    came before it (batches already on their way) go to `before`."""
    ws.send_json(dict(command, id=request_id))
    state = None
    while True:
        m = ws.recv_until(lambda m: m["type"] in ("state", "reply", "error"))
        if m["type"] == "state":
            if state is not None:
                before(state)
            state = m
        elif m.get("id") == request_id:
            return state, m


@unittest.skipUnless(SENSE, "PLEXA_SENSE names no plexa-sense")
class RecordsReplayed(unittest.TestCase):
    """A recording of typed records replayed: at each moment the page is told each node's
    attributes and the figures as the recording's last updates before it left them."""

    def test_every_moment_has_the_attributes_and_figures_of_its_last_records(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "sense.jsonl")
            record_run(path, ["-gui", "-rf=" + LINE5, "-b=1", "-t=30", 5], "route", SENSE)
            records = read_records(path)
            self.assertEqual(records[0]["type"], "records")
            self.assertGreater(len([r for r in records if r["type"] == "attribute"]), 20)
            bridge = self.enterContext(Bridge(["--replay", path]))
            bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
            ws = self.enterContext(WebSocket())
            ws.recv_until(lambda m: m["type"] == "history")
            ws.recv_until(lambda m: m["type"] == "state")
            last = records[-1]["t"]
            for n, t in enumerate([3 * TICKS_PER_SECOND, last // 2, last]):
                with self.subTest(t=t):
                    state, _ = ask(ws, n + 1, {"cmd": "seek", "t": t})
                    attributes, figures = {}, {}
                    for r in records:
                        if r["t"] > t:
                            break
                        if r["type"] == "attribute":
                            attributes.setdefault(r["node"], {})[r["name"]] = r["value"]
                        elif r["type"] == "figure":
                            figures["%s.%s" % (r["module"], r["name"])] = r["values"]
                    a = state["attributes"]
                    told = {a[i]: {name: value for name, _, value in a[i + 1]} for i in range(0, len(a), 2)}
                    self.assertEqual(told, attributes)
                    self.assertEqual({"%s.%s" % (f[0], f[1]): f[4] for f in state["figures"]}, figures)
            # The tree at the end: the line of 5, 4 -> 3 -> 2 -> 1 -> 0.
            self.assertEqual([told[n]["parent"] for n in range(5)], [None, 0, 1, 2, 3])

    def test_the_radio_packets_replayed_are_those_of_the_live_run(self):
        """One command run twice repeats exactly: watched live by the bridge, and recorded by
        plexa-ctl record and replayed, the page is sent the same packets, each with the nodes
        that received it, those that missed it and why, from the frame and reception records."""
        args = ["-gui", "-rf=" + LINE5, "-b=1", "-t=20", 5]

        def packets_until(ws, status):
            packets = []
            while True:
                m = ws.recv_until(lambda m: m["type"] == "state", 30)
                t = m.get("r0", 0)
                for r in m.get("radio", []):
                    t += r[0]
                    packets.append((t,) + tuple(tuple(v) if isinstance(v, list) else v for v in r[1:]))
                if m["status"] == status:
                    return packets
        with Bridge(["--links", LINE5]) as bridge:
            bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
            with WebSocket() as ws:
                with Sim(args, dbg="route", binary=SENSE) as sim:
                    live = packets_until(ws, "ended")
                    self.assertEqual(sim.wait(30), 0)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "sense.jsonl")
            record_run(path, args, "route", SENSE)
            frames = sum(1 for r in read_records(path) if r["type"] == "frame")
            bridge = self.enterContext(Bridge(["--replay", path, "--links", LINE5]))
            bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
            ws = self.enterContext(WebSocket())
            ws.recv_until(lambda m: m["type"] == "state")
            ask(ws, 1, {"cmd": "speed", "x": "max"})
            ws.send_json({"id": 2, "cmd": "resume"})
            replayed = packets_until(ws, "paused")
        self.assertGreater(len(live), 30)
        self.assertTrue(any(p[7] for p in live), "no packet was missed anywhere")
        self.assertEqual(sorted(replayed), sorted(live))
        self.assertLessEqual(frames - len(live), 5, "a packet for each frame but those still on the air")


class Replay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "run.jsonl")
        record_run(cls.path, ["-gui", "-b=2", "-t=20", NODES], "usr1,led")
        cls.records = read_records(cls.path)
        with open(cls.path) as f:
            cls.lines = f.read().splitlines(keepends=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def open_replay(self, path, args=()):
        bridge = self.enterContext(Bridge(["--replay", path] + list(args)))
        bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
        ws = self.enterContext(WebSocket())
        history = ws.recv_until(lambda m: m["type"] == "history")
        first = ws.recv_until(lambda m: m["type"] == "state")
        return bridge, ws, history, first

    def test_every_moment_shows_what_the_recording_says(self):
        records = self.records
        self.assertEqual(records[0]["type"], "init")
        self.assertGreater(len(records), 500)
        bridge, ws, history, first = self.open_replay(self.path)
        bridge.wait_for(r"replay of .*run\.jsonl: %d events from 0:0:0\.00000000 to %s, %d nodes" %
                        (len(records), re.escape(records[-1]["time"]), NODES))
        self.assertEqual((history["mode"], history["events"], history["records"]), ("replay", len(records), len(records)))
        self.assertNotIn("problem", history)
        # It opens paused at the start, the node count the recording's.
        self.assertEqual((first["status"], first["time"], first["shown"], first["nodes"]), ("paused", 0, 1, NODES))
        self.assertEqual(first["history"][:4], [0, records[-1]["t"], 0, len(records)])

        last = records[-1]["t"]
        times = [0, 1, TICKS_PER_SECOND, records[200]["t"], records[200]["t"] - 1, last // 2, last - 1, last,
                 last + 10 * TICKS_PER_SECOND, TICKS_PER_SECOND * 7 // 3]
        for n, t in enumerate(times):
            with self.subTest(t=t):
                state, reply = ask(ws, n + 1, {"cmd": "seek", "t": t})
                self.assertEqual(reply["type"], "reply", reply)
                upto = [r for r in records if r["t"] <= t]
                self.assertTrue(state["reset"])
                self.assertEqual(state["time"], min(t, last))
                self.assertEqual(state["shown"], len(upto))
                self.assertEqual(shown(state), picture(upto))
                self.assertEqual(log_of(state), [(r["node"], r["text"]) for r in upto if r["type"] == "debug"])
                self.assertEqual(state["messages"], len([r for r in upto if r["type"] == "debug"]))

        # One message on from a moment: the next record, and nothing more.
        t = records[300]["t"]
        state, _ = ask(ws, 50, {"cmd": "seek", "t": t})
        at = state["shown"]
        state, _ = ask(ws, 51, {"cmd": "step", "by": "message"})
        self.assertFalse(state.get("reset", False))
        self.assertEqual(state["shown"], at + 1)
        self.assertEqual(log_of(state), [(records[at]["node"], records[at]["text"])])
        # Back one: the same moment as before, whole.
        state, _ = ask(ws, 52, {"cmd": "back", "by": "message"})
        self.assertTrue(state["reset"])
        self.assertEqual(state["shown"], at)
        self.assertEqual(shown(state), picture(records[:at]))

        # Played as fast as it goes, to the end: where it stops, paused, with everything shown.
        ask(ws, 53, {"cmd": "seek", "t": 0})
        ask(ws, 54, {"cmd": "speed", "x": "max"})
        state, _ = ask(ws, 55, {"cmd": "resume"})
        self.assertEqual(state["status"], "running")
        told, lines = {}, []
        while True:
            m = ws.recv_until(lambda m: m["type"] == "state", 20)
            told.update(shown(m))
            lines += log_of(m)
            if m["status"] == "paused":
                break
        self.assertEqual(m["shown"], len(records))
        self.assertEqual(told, picture(records))
        self.assertEqual(lines, [(r["node"], r["text"]) for r in records if r["type"] == "debug"])

        # Nothing here steers a simulator.
        for n, (command, error) in enumerate([({"cmd": "off", "node": 1}, "a replay has no simulator to steer"),
                                              ({"cmd": "follow"}, "a replay has no present to follow")]):
            _, reply = ask(ws, 60 + n, command)
            self.assertEqual((reply["type"], reply["message"]), ("error", error))

    def test_a_bad_line_ends_the_replay_before_it_and_is_said(self):
        lines = self.lines
        k = 400  # the bad line's number is k + 1
        bad = json.loads(lines[k])
        late = dict(bad, t=json.loads(lines[k - 1])["t"] - 1)
        csv = "t,time,node,type,text,nodes,port,data,msg.addr\n"
        cases = [
            ("not a recording", ["# not a recording\n"] + lines, 1, "not a recording of plexa-ctl record: not JSON"),
            ("a CSV recording", [csv] + lines, 1,
             "the header of a CSV recording: a replay reads the JSON lines (.jsonl) of plexa-ctl record"),
            ("cut off", lines[:k] + [lines[k][:len(lines[k]) // 2]], k + 1, "cut off: the file ends inside this line"),
            ("out of order", lines[:k] + [json.dumps(late) + "\n"] + lines[k:], k + 1,
             "out of time order: t %d is before the %d of the line before" % (late["t"], late["t"] + 1)),
            ("unknown type", lines[:k] + [json.dumps(dict(bad, type="attr")) + "\n"] + lines[k + 1:], k + 1,
             'unknown record type "attr"'),
            ("a field", lines[:k] + [json.dumps(dict(bad, node=70000)) + "\n"] + lines[k + 1:], k + 1,
             "node must be an integer from 0 to 65535"),
            ("an empty file", [], 1, "empty: the file holds no record"),
        ]
        for name, content, line, what in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "bad.jsonl")
                with open(path, "w") as f:
                    f.writelines(content)
                with Bridge(["--replay", path]) as bridge:
                    bridge.wait_for(r"replay of .*bad\.jsonl stops before line %d: %s\n" % (line, re.escape(what)))
                    with WebSocket() as ws:
                        history = ws.recv_until(lambda m: m["type"] == "history")
                        self.assertEqual(history["problem"], {"line": line, "what": what})
                        self.assertEqual(history["records"], line - 1)
                        # What came before the line is all there, to its last moment.
                        before = self.records[:line - 1] if name not in ("not a recording", "a CSV recording") else []
                        state, _ = ask(ws, 1, {"cmd": "seek", "t": 10**15})
                        self.assertEqual(state["shown"], len(before))
                        self.assertEqual(shown(state), picture(before))

    def test_a_recording_that_cannot_be_replayed_is_refused_at_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            big = os.path.join(tmp, "big.jsonl")
            with open(big, "w") as f:  # 5 MB of lines: at least 1.2 MB of history, whatever they say
                line = json.dumps({"t": 0, "time": "0:0:0.00000000", "node": 1, "type": "debug", "text": "x" * 90}) + "\n"
                f.write(line * (5_000_000 // len(line)))
            wordy = os.path.join(tmp, "wordy.jsonl")
            with open(wordy, "w") as f:  # 3 MB of which most is text the history keeps
                line = json.dumps({"t": 0, "time": "0:0:0.00000000", "node": 1, "type": "debug", "text": "x" * 400}) + "\n"
                f.write(line * (3_000_000 // len(line)))
            cases = [
                (big, ["--history", "1"], r".*big\.jsonl: the recording takes more than the 1 MB that --history allows "
                                          r"\(5 MB of JSON lines\); give --history a larger bound"),
                (wordy, ["--history", "1"], r".*wordy\.jsonl: the recording takes more than the 1 MB that --history allows "
                                            r"\(at line \d+\); give --history a larger bound"),
                (os.path.join(tmp, "none.jsonl"), [], r"cannot read .*none\.jsonl: No such file or directory"),
                (tmp, [], r"cannot read .*: it is a folder"),
            ]
            for path, args, error in cases:
                with self.subTest(path=path, args=args):
                    run = subprocess.run([WEB, "--replay", path] + args, capture_output=True, text=True, timeout=30)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertRegex(run.stderr, "^plexa-web: " + error + "\n$")
            # The same recording within a larger bound is replayed.
            with Bridge(["--replay", wordy, "--history", "8"]) as bridge:
                bridge.wait_for(r"replay of .*wordy\.jsonl: \d+ events")


class LookBack(unittest.TestCase):
    def test_a_page_looks_back_over_a_live_run_and_follows_it_again(self):
        bridge = self.enterContext(Bridge(["--speed", "4"]))
        ws = self.enterContext(WebSocket())
        self.assertEqual(ws.recv_until(lambda m: m["type"] == "history")["mode"], "live")
        lines = []  # what the page has been told of the run, in order
        held = {}  # the events it holds, by the last batch's end

        def batch(m):
            lines.extend(log_of(m))
            held["shown"] = m["shown"]

        def follow_until(done):
            while True:
                m = ws.recv_until(lambda m: m["type"] == "state", 20)
                batch(m)
                if done(m):
                    return m

        with Sim(["-gui", "-b=1", "-t=16", 5], dbg="usr1,led") as sim:
            now = follow_until(lambda m: m["time"] > 5 * TICKS_PER_SECOND)
            # Looking back: the whole picture at that moment, from what the bridge kept.
            t = 3 * TICKS_PER_SECOND
            state, reply = ask(ws, 1, {"cmd": "seek", "t": t}, batch)
            self.assertEqual(reply["type"], "reply", reply)
            self.assertTrue(state["reset"])
            self.assertEqual(state["time"], t)
            upto = lines[:state["shown"] - 1]  # the start-up event is no line
            self.assertEqual(log_of(state), upto)
            self.assertEqual(shown(state), picture([{"type": "debug", "node": n, "text": x} for n, x in upto]))
            # Meanwhile the run goes on: the page hears how the present stands, nothing else.
            present = ws.recv_until(lambda m: m["type"] in ("present", "state"))
            self.assertEqual(present["type"], "present")
            self.assertGreaterEqual(present["time"], now["time"])
            ws.recv_until(lambda m: m["type"] == "present" and m["time"] > present["time"])
            # Back to the present, holding its log to where it left: it is told what it missed,
            # its nodes whole, and the batches go on from there.
            state, reply = ask(ws, 2, {"cmd": "follow", "from": held["shown"]})
            self.assertEqual(reply["type"], "reply", reply)
            self.assertFalse(state.get("reset", False))
            self.assertTrue(state["full"])
            self.assertGreater(state["shown"], held["shown"])
            lines.extend(log_of(state))
            now = follow_until(lambda m: m["time"] > 9 * TICKS_PER_SECOND)
            # Without what it holds: the whole picture at the present, its log the latest lines.
            ask(ws, 3, {"cmd": "seek", "t": t}, batch)
            state, _ = ask(ws, 4, {"cmd": "follow"})
            self.assertTrue(state["reset"])
            self.assertEqual(log_of(state)[:len(lines)], lines)  # every line so far fits in one picture
            lines = log_of(state)
            follow_until(lambda m: m["status"] == "ended")
            self.assertEqual(sim.wait(20), 0)
            printed = [(int(n), text) for n, text in re.findall(r"^(\d+): (.*)$", sim.stdout, re.M)]
        # Its log whole, nothing twice and nothing missed.
        self.assertEqual(lines, printed)
        self.assertGreater(len(lines), 100)

    def test_a_history_past_its_bound_says_where_it_begins(self):
        # Far more than 4 MB of history: it lets its oldest stretches go, and says so.
        nodes = 20
        events = [init_event(nodes)] + [debug_event(i % nodes, i * 1000, "line %d of a long run\n" % i)
                                        for i in range(300_000)]
        bridge = self.enterContext(Bridge(["--history", "4"]))
        ws = self.enterContext(WebSocket())
        with FloodingSim(events, hold=3):
            bridge.wait_for(r"run 1: following the simulator")
            last = ws.recv_until(lambda m: m["type"] == "state" and m["history"][3] == len(events), 60)
            first_time, last_time, first, end, dropped = last["history"]
            self.assertTrue(dropped)
            self.assertGreater(first, 0)
            self.assertEqual(first_time, (first - 1) * 1000)
            self.assertEqual(last_time, (len(events) - 2) * 1000)
            # Before where it begins is where it begins (its first event shown); after, each
            # moment as it was.
            state, _ = ask(ws, 1, {"cmd": "seek", "t": 0})
            self.assertEqual((state["time"], state["shown"]), (first_time, first + 1))
            state, _ = ask(ws, 2, {"cmd": "seek", "t": first_time + 5000})
            self.assertEqual(state["shown"], first + 6)
            self.assertEqual(log_of(state)[-1], ((first + 4) % nodes, "line %d of a long run" % (first + 4)))
            self.assertEqual(log_of(state)[0], ((first - 1) % nodes, "line %d of a long run" % (first - 1)))

if __name__ == "__main__":
    unittest.main()
