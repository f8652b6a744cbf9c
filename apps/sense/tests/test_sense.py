"""plexa-sense end to end: the tree it grows over the example topologies, the readings that
reach node 0 (its debug line and its serial packet), and what a failed node does to both.
Every run is followed by a front end on the event port, which gives each message its time."""

import os
import re
import sqlite3
import struct
import sys
import tempfile
import threading
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import plexa_harness as h  # noqa: E402

h.PLEXA = os.environ.get("PLEXA_APP", "plexa-sense")
EXAMPLES = os.path.join(ROOT, "examples")
S = h.TICKS_PER_SECOND
TURN_ON, TURN_OFF, RADIO, SET_LINK, SET_ADC = 5, 6, 7, 9, 10
UART_SENT = 2
ADC_PORT = 1
READING_TYPE = 23
PACKET = struct.Struct("<HBBB29s")  # addr, type, group, length, data: the start of a ZIR_Msg

ROUTE = re.compile(r"ROUTE: (?:parent (\d+), hops (\d+)|sink, hops (0)|no route)$")
READING = re.compile(r"SENSE: reading (\d+) from node (\d+), seq (\d+), (\d+) hops$")
SAMPLED = re.compile(r"SENSE: sampled (\d+), seq (\d+)$")


class Events:
    """Every event of a run, (type, node, time, payload), acknowledged as it arrives. A
    command `held` for a time goes in under the held acknowledgement of the first event at
    or after it, so that it takes effect then: the simulator applies a link at once."""

    def __init__(self, cmd, held=()):
        self.sock = h.connect(h.EVENT_PORT)
        self.cmd = cmd
        self.held = sorted(held)
        self.events = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(None)
        try:
            while True:
                event = h.read_event(self.sock, ack=False)
                while self.held and event[2] >= self.held[0][0]:
                    self.cmd.sendall(self.held.pop(0)[1])
                    h.recv_exactly(self.cmd, 1)
                self.sock.sendall(b"\x01")
                self.events.append(event)
        except (OSError, EOFError):
            pass

    def texts(self):
        return [(t, node, h.debug_text(p).rstrip("\n")) for kind, node, t, p in self.events if kind == 0]


def run_sense(topology, nodes, seconds, commands=(), held=(), dbg="route,usr1,sim", env=None):
    """One run with -gui: the commands go in before the front end that starts it connects,
    the held ones, (time, command), when the run reaches their time."""
    args = ["-gui", "-b=1", "-rf=" + os.path.join(EXAMPLES, topology), "-t=%d" % seconds, nodes]
    with h.Sim(args, dbg=dbg, env=env) as sim:
        # An ADC value set before the model's start-up would be wiped by it.
        sim.wait_for(h.ADC_LINE)
        cmd = h.connect(h.COMMAND_PORT)
        events = None
        try:
            for c in commands:
                cmd.sendall(c)
                h.recv_exactly(cmd, 1)
            events = Events(cmd, held)
            status = sim.wait(timeout=120)
            events.thread.join(10)
        finally:
            cmd.close()
            if events is not None:
                events.sock.close()
    assert status == 0, (status, sim.stderr)
    return events


def readings(events, since=0):
    """(origin, seq, reading, hops, time) of each reading node 0 reported, from `since` on."""
    out = []
    for t, node, text in events.texts():
        m = READING.match(text)
        if m and node == 0 and t >= since:
            out.append((int(m.group(2)), int(m.group(3)), int(m.group(1)), int(m.group(4)), t))
    return out


def routes(events, until=None):
    """Each node's route messages in order, as (time, parent or None, hops or None)."""
    out = {}
    for t, node, text in events.texts():
        m = ROUTE.match(text)
        if m and (until is None or t <= until):
            parent = int(m.group(1)) if m.group(1) else None
            hops = m.group(2) or m.group(3)
            out.setdefault(node, []).append((t, parent, int(hops) if hops is not None else None))
    return out


class Line(unittest.TestCase):
    def test_tree_hop_counts_and_a_far_reading_on_node_0s_serial_port(self):
        adc = struct.pack("<BxH", ADC_PORT, 777)
        ev = run_sense("line5.nss", 5, 60, [h.command(SET_ADC, 4, 0, adc)])
        final = {node: r[-1] for node, r in routes(ev).items()}
        self.assertEqual({node: r[2] for node, r in final.items()}, {0: 0, 1: 1, 2: 2, 3: 3, 4: 4})
        self.assertEqual({node: r[1] for node, r in final.items() if node}, {1: 0, 2: 1, 3: 2, 4: 3})

        got = readings(ev)
        for origin in range(5):
            mine = [r for r in got if r[0] == origin]
            self.assertGreaterEqual(len(mine), 3, origin)          # a reading every 10 s, from 1 s on
            self.assertEqual({r[3] for r in mine}, {origin})       # each over its hop count
            self.assertEqual(len({r[1] for r in mine}), len(mine))  # no reading twice
        self.assertEqual({r[2] for r in got if r[0] == 4}, {777})

        # Node 0's serial port carries the same readings, in the same order, as packets.
        serial = []
        for kind, node, _, payload in ev.events:
            if kind == UART_SENT:
                addr, typ, _, length, data = PACKET.unpack_from(payload)
                self.assertEqual((node, addr, typ, length), (0, 126, READING_TYPE, 7))
                origin, seq, value, hops = struct.unpack_from("<HHHB", data)
                serial.append((origin, seq, value, hops))
        self.assertEqual(serial, [r[:4] for r in got])

    def test_a_failed_middle_node_stops_the_data_from_beyond_it(self):
        off = 40 * S
        ev = run_sense("line5.nss", 5, 100, [h.command(TURN_OFF, 2, off)])
        before = readings(ev)
        self.assertTrue({1, 2, 3, 4} <= {r[0] for r in before if r[4] < off})
        # Node 3 gives its parent up after 7.5 s without a beacon; 4 follows it.
        later = readings(ev, since=off + 10 * S)
        self.assertEqual({r[0] for r in later}, {0, 1})
        for node in (3, 4):
            self.assertEqual(routes(ev)[node][-1][1:], (None, None), node)


    def test_a_restarted_node_is_told_from_its_old_life(self):
        # Node 1, next to node 0, off for a second: each reading of its new life that it
        # sends once its route stands again reaches node 0, none taken for a copy of the old.
        off, on, end = 40 * S, 41 * S, 100 * S
        ev = run_sense("line5.nss", 5, 100, [h.command(TURN_OFF, 1, off), h.command(TURN_ON, 1, on)])
        routed = min(t for t, parent, _ in routes(ev)[1] if t > on and parent == 0)
        old, new = set(), set()
        for t, node, text in ev.texts():
            m = SAMPLED.match(text)
            if m and node == 1:
                if t < off:
                    old.add(int(m.group(2)))
                elif routed < t < end - 5 * S:
                    new.add(int(m.group(2)))
        self.assertGreaterEqual(len(new), 4)
        self.assertFalse(old & new, "the new life's numbers are its own")
        self.assertLessEqual(new, {r[1] for r in readings(ev, since=on) if r[0] == 1})


    def test_a_sink_that_is_off_takes_no_reading_handed_to_it(self):
        # A reading of 4242 from node 4, as node 1 would send it, handed to node 0 while off.
        data = struct.pack("<HHHHB", 1, 4, 9, 4242, 1)
        packet = struct.pack("<HBBB", 0, 21, 0, len(data)) + data.ljust(29, b"\0") + bytes(9)
        ev = run_sense("line5.nss", 5, 10, [h.command(TURN_OFF, 0, 5 * S), h.command(RADIO, 0, 6 * S, packet)])
        texts = [text for _, _, text in ev.texts()]
        self.assertFalse([t for t in texts if "4242" in t])
        self.assertFalse([kind for kind, node, t, _ in ev.events if kind == UART_SENT and t > 5 * S])


class Grid(unittest.TestCase):
    def test_the_tree_routes_around_a_failed_node(self):
        # On the 8-neighbour grid node 22 has one neighbour of hop count 1: node 11.
        off = 50 * S
        ev = run_sense("grid10x10.nss", 100, 120, [h.command(TURN_OFF, 11, off)])
        before = routes(ev, until=off)
        self.assertIn((11, 2), [r[1:] for r in before[22]])
        self.assertEqual(before[99][-1][2], 9)
        # 22 gives 11 up once it has gone 7.5 s without a sign of it, for a neighbour one hop
        # further from node 0.
        after = [r for r in routes(ev)[22] if r[0] > off]
        self.assertEqual(after[-1][2], 3)
        self.assertNotIn(11, [r[1] for r in after])
        # Once the tree has mended, every node but the failed one still reaches node 0.
        late = readings(ev, since=off + 20 * S)
        self.assertEqual({r[0] for r in late}, set(range(100)) - {11})
        # Acknowledgements lost in the crowd make copies, which go no further than the next hop.
        every = [r[:2] for r in readings(ev)]
        self.assertEqual(len(set(every)), len(every))


    def test_a_link_that_fails_one_way_is_routed_around(self):
        # 22 still hears 11's beacons, but nothing of 22's reaches 11 any more.
        cut = 50 * S
        link = h.command(SET_LINK, 22, 0, struct.pack("<HxxI", 11, 10000))
        ev = run_sense("grid10x10.nss", 100, 110, held=[(cut, link)])
        self.assertIn((11, 2), [r[1:] for r in routes(ev, until=cut)[22]])
        after = [r for r in routes(ev)[22] if r[0] > cut]
        self.assertTrue(after and after[0][1:] != (11, 2) and after[0][2] == 3, after)
        late = readings(ev, since=cut + 10 * S)
        self.assertTrue({11, 22} <= {r[0] for r in late})


class Figures(unittest.TestCase):
    """The results file of a run on the grid holds per node what the run's own lines say."""

    def test_each_figure_is_what_the_lines_say(self):
        # Node 0 goes off at 40 s, so that the routes fail: readings are then refused and dropped.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.sqlite")
            ev = run_sense("grid10x10.nss", 100, 70, [h.command(TURN_OFF, 0, 40 * S)], dbg="route,usr1,led,sim",
                           env={"PLEXA_RESULTS": path})
            db = sqlite3.connect(path)
            try:
                scalars = {(m, n, node): v for m, n, v, node in db.execute(
                    "SELECT moduleName, scalarName, scalarValue, node FROM scalar")}
                stats = {(n, node): (c, s, lo, hi) for n, node, c, s, lo, hi in db.execute(
                    "SELECT statName, node, statCount, statSum, statMin, statMax FROM statistic "
                    "WHERE moduleName LIKE '%.Sense'")}
                series = {}
                for name, node, t, v in db.execute("SELECT v.vectorName, v.node, d.simtimeRaw, d.value FROM vectorData d "
                                                   "JOIN vector v USING (vectorId) ORDER BY d.eventNumber"):
                    series.setdefault((name, node), []).append((t // 25, v))
            finally:
                db.close()

        def lines(pattern):
            """Per node, how many of its lines match."""
            out = {}
            for _, node, text in ev.texts():
                if re.fullmatch(pattern, text):
                    out[node] = out.get(node, 0) + 1
            return out

        sampled_at, arrived = {}, {}
        for t, node, text in ev.texts():
            if m := SAMPLED.match(text):
                sampled_at[node, int(m.group(2))] = t
            elif (m := READING.match(text)) and node == 0:
                origin, seq, hops = int(m.group(2)), int(m.group(3)), int(m.group(4))
                arrived.setdefault(origin, []).append((t, hops, (t - sampled_at[origin, seq]) / S))
        self.assertGreater(sum(len(a) for a in arrived.values()), 250)
        # What the lines of route say, per node.
        no_route = lines(r"ROUTE: no route, reading of node \d+ dropped")
        for t, node, text in ev.texts():
            if m := re.fullmatch(r"ROUTE: (\d+) readings dropped", text):
                no_route[node] = no_route.get(node, 0) + int(m.group(1))
        changes, parent = {}, {}
        for t, node, text in ev.texts():
            if (m := ROUTE.match(text)) and m.group(1) is not None and parent.get(node) != int(m.group(1)):
                changes[node] = changes.get(node, 0) + 1
            if m:
                parent[node] = int(m.group(1)) if m.group(1) is not None else None
        greens = lines(r"LEDS: Green (?:on|off)\.")
        expected = {
            ("Sense", "sampled"): lines(SAMPLED.pattern[:-1]),
            ("Sense", "delivered"): {o: len(a) for o, a in arrived.items()},
            ("Collect", "duplicates"): lines(r"ROUTE: duplicate of reading .*"),
            ("Collect", "refused"): lines(r"ROUTE: .* not (?:acknowledged|taken)"),
            ("Collect", "dropped_queue_full"): lines(r"ROUTE: queue full, reading of node \d+ dropped"),
            ("Collect", "dropped_tries"): lines(r"ROUTE: no acknowledgement from .*"),
            ("Collect", "dropped_no_route"): no_route,
            ("Collect", "parent_changes"): changes,
        }
        for (module, name), counts in expected.items():
            with self.subTest(figure=name):
                got = {n: scalars["node[%d].%s" % (n, module), name, n] for n in range(100)}
                self.assertEqual(got, {n: counts.get(n, 0) for n in range(100)})
        for n in range(100):
            with self.subTest(node=n):
                left = scalars["node[%d].Collect" % n, "sent", n] + scalars["node[%d].Collect" % n, "forwarded", n]
                self.assertEqual(left, greens.get(n, 0) if n else 0)  # green blinks with each reading that leaves
                mine = arrived.get(n, [])
                ratio = scalars["node[%d].Sense" % n, "delivery_ratio", n]
                self.assertEqual(ratio, len(mine) / expected["Sense", "sampled"][n])
                hops = [a[1] for a in mine]
                self.assertEqual(stats["hops", n], (len(hops), sum(hops), min(hops), max(hops)))
                self.assertEqual(series["hops:vector", n], [(a[0], a[1]) for a in mine])
                self.assertEqual(series["latency:vector", n], [(a[0], a[2]) for a in mine])
                self.assertEqual(stats["latency", n][0], len(mine))
        self.assertEqual({a[2] for a in arrived[0]}, {0.0})  # node 0's own, at once


if __name__ == "__main__":
    unittest.main(verbosity=2)
