"""Whole runs of plexa-radiocount (PLEXA_RADIOCOUNT): on one radio cell every node follows
the last sender on its LEDs; on the sample grid every node follows its neighbours and only
them; a link set to 1.0, by a command or from the browser through plexa-web
(PLEXA_WEB_BIN), stops its receiver from following; a radio packet from a front end takes
the road of a received one; with sending off the radio is silent."""

import contextlib
import os
import re
import struct
import sys
import tempfile
import time
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import plexa_harness as h  # noqa: E402

h.PLEXA = os.environ.get("PLEXA_RADIOCOUNT", "plexa-radiocount")
WEB = os.environ.get("PLEXA_WEB_BIN")
LARGE = os.environ.get("PLEXA_RADIOCOUNT_LARGE")  # built for 65534 nodes
GRID = os.path.join(ROOT, "examples", "grid100.nss")

SENT = re.compile(r"^(\d+): sent counter: (\d+)$")
FIRED = re.compile(r"^(\d+): timer fired, counter: (\d+)$")
RECEIVED = re.compile(r"^(\d+): received counter: (\d+) from (\d+)$")
LED = re.compile(r"^(\d+): LEDS: (Green|Red|Yellow) (on|off)\.$")
BITS = {"Green": 1, "Red": 2, "Yellow": 4}
AM_TURNONMOTECOMMAND, AM_TURNOFFMOTECOMMAND = 5, 6
AM_RADIOMSGSENDCOMMAND = 7
AM_SETLINKPROBCOMMAND = 9


def packet(addr, data, msg_type=0):
    """A ZIR_Msg of 44 bytes: addr, type, group, length, data, then zeros."""
    return struct.pack("<HBBB29s", addr, msg_type, 0, len(data), bytes(data)) + bytes(9)


def set_link(sender, receiver, scaled):
    return h.command(AM_SETLINKPROBCOMMAND, sender, 0, struct.pack("<HxxI", receiver, scaled))


class SingleCell(unittest.TestCase):
    def test_every_node_follows_the_last_sender(self):
        nodes = 4
        rc, out, err = h.run(["-b=2", "-t=30", nodes], dbg="usr1,led,boot")
        self.assertEqual((rc, err), (0, ""))
        # What each node should hear: every packet sent by another node after it booted.
        sends, expected = [], {n: [] for n in range(nodes)}
        received, leds, booted = {n: [] for n in range(nodes)}, {n: 0 for n in range(nodes)}, set()
        for line in out.splitlines():
            if m := SENT.match(line):
                s, c = int(m[1]), int(m[2])
                sends.append((s, c))
                for r in booted - {s}:
                    expected[r].append((s, c))
            elif m := RECEIVED.match(line):
                received[int(m[1])].append((int(m[3]), int(m[2])))
            elif m := LED.match(line):
                r, bit = int(m[1]), BITS[m[2]]
                leds[r] = leds[r] | bit if m[3] == "on" else leds[r] & ~bit
            elif FIRED.match(line):
                pass
            elif m := re.match(r"^(\d+): BOOT: Mote booting", line):
                booted.add(int(m[1]))
            else:
                self.assertRegex(line, r"^(\d+: (BOOT: Scheduling|Clock initialized|LEDS: initialized)|SIM: |Simulation of)")
        self.assertGreater(len(sends), 4 * 25)
        for r in range(nodes):
            # In the order they were sent; the last may still be on the air at the end.
            self.assertIn(received[r], (expected[r], expected[r][:-1]), "node %d" % r)
            self.assertEqual(leds[r], received[r][-1][1] & 7, "node %d shows its last reception" % r)


class Grid(unittest.TestCase):
    def test_every_node_follows_its_neighbours_and_only_them(self):
        rc, out, err = h.run(["-r=lossy", "-rf=" + GRID, "-t=60", 100], dbg="usr1,led")
        self.assertEqual((rc, err), (0, ""))
        lines = out.splitlines()
        sent = set()  # (sender, counter) so far
        heard = {n: set() for n in range(100)}
        for i, line in enumerate(lines):
            if m := SENT.match(line):
                sent.add((int(m[1]), int(m[2])))
            elif m := RECEIVED.match(line):
                r, c, s = int(m[1]), int(m[2]), int(m[3])
                self.assertIn((s, c), sent, line)
                heard[r].add(s)
                # The handler shows it at once: the node's next three lines are its LEDs.
                shown = 0
                for led in lines[i + 1:i + 4]:
                    m = LED.match(led)
                    self.assertTrue(m and int(m[1]) == r, led)
                    shown |= BITS[m[2]] if m[3] == "on" else 0
                self.assertEqual(shown, c & 7, line)
        # Nobody hears a node beyond its neighbours. Not every neighbour is heard: the nodes
        # all send once a second, so two senders that cannot hear each other (on either side
        # of a receiver) keep colliding there for the whole run; most links carry packets.
        links = 0
        for n in range(100):
            row, col = divmod(n, 10)
            around = {r * 10 + c for r in range(row - 1, row + 2) for c in range(col - 1, col + 2)
                      if 0 <= r < 10 and 0 <= c < 10} - {n}
            self.assertLessEqual(heard[n], around, "node %d" % n)
            self.assertGreaterEqual(len(heard[n]), len(around) // 2, "node %d" % n)
            links += len(heard[n])
        self.assertGreater(links, 0.95 * 684)


def run_on_links(links, runs, binary=None):
    """Runs of -b=1 over a connectivity file of `links`, each (seconds, nodes, DBG): their
    (status, stdout, stderr)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "links.nss")
        with open(path, "w") as f:
            f.write("".join("%d:%d 0.0\n" % link for link in links))
        return [h.run(["-rf=" + path, "-b=1", "-t=%d" % t, nodes], dbg=dbg, binary=binary) for t, nodes, dbg in runs]


def receptions(out):
    """(receiver, sender) of each counter received."""
    return [m.group(1, 3) for m in map(RECEIVED.match, out.splitlines()) if m]


class Addresses(unittest.TestCase):
    def test_the_senders_number_travels_whole(self):
        # 299 and 43 share their low byte; only 299 is linked to node 0.
        [(rc, out, err)] = run_on_links([(299, 0)], [(4, 300, "usr1")])
        self.assertEqual((rc, err), (0, ""))
        self.assertGreaterEqual(len(receptions(out)), 2)
        self.assertEqual(set(receptions(out)), {("0", "299")})


@unittest.skipUnless(LARGE, "no build for 65534 nodes")
class LargeBuild(unittest.TestCase):
    def test_node_numbers_past_32767_send_receive_and_are_named_whole(self):
        counters, queue = run_on_links([(40000, 32768), (32768, 40000), (40000, 0)],
                                       [(3, 40001, "usr1"), (1, 40001, "queue")], binary=LARGE)
        self.assertEqual(counters[0::2], (0, ""))
        self.assertEqual(set(receptions(counters[1])), {("32768", "40000"), ("40000", "32768"), ("0", "40000")})
        self.assertEqual(queue[0], 0)
        self.assertTrue("\n40000: Setting ZIR_LOCAL_ADDRESS to 40000\n" in queue[1],
                        re.findall(r"(?m)^40000: Setting .*$", queue[1])[:3])


class LinkCut(unittest.TestCase):
    def test_link_at_one_stops_the_receiver_following(self):
        for model in ("simple", "lossy"):  # no connectivity file: the lossy model's single cell
            with self.subTest(model=model), tempfile.TemporaryDirectory() as tmp, \
                    h.Sim(["-r=%s" % model, "-b=1", "-l=20", 2], dbg="usr1,sim", cwd=tmp) as sim:
                sim.wait_for("1: received counter: 2 from 0\n")
                commands = h.connect(h.COMMAND_PORT)
                try:
                    commands.sendall(set_link(0, 1, 10000))
                    self.assertEqual(len(h.recv_exactly(commands, 1)), 1)
                finally:
                    commands.close()
                self.assert_node_1_deaf_after_the_cut(sim)

    def assert_node_1_deaf_after_the_cut(self, sim):
        """The link 0->1 was set to 1.0: from the first packet node 0 sends after it on, node 1
        hears none of them, and the other way still works. The link changes as its line is
        written, so what the run printed before it comes before it in the stream, however late
        it reaches the pipe."""
        cut = sim.wait_for("RFM: KVX: Setting loss prob 0->1 to 1.000\n").index("RFM: KVX: Setting loss prob 0->1")
        deadline = time.monotonic() + 20
        while (first := re.search(r"(?m)^0: sent counter: (\d+)$", sim.stdout[cut:])) is None:
            self.assertLess(time.monotonic(), deadline, sim.stdout[-2000:])
            time.sleep(0.05)
        c = int(first[1])
        sim.wait_for("0: sent counter: %d\n" % (c + 3))
        sim.wait_for("1: timer fired, counter: %d" % (c + 3))
        after = sim.stdout[cut + first.start():]
        self.assertNotIn("1: received counter", after)
        self.assertRegex(after, r"(?m)^0: received counter: \d+ from 1$")

    @unittest.skipUnless(WEB, "built without plexa-web")
    def test_link_at_one_from_the_browser_stops_the_receiver_following(self):
        from web_harness import WebSocket, Bridge
        with tempfile.TemporaryDirectory() as tmp, \
                h.Sim(["-gui", "-r=lossy", "-b=1", "-l=20", 2], dbg="usr1,sim", cwd=tmp) as sim, \
                Bridge([]) as bridge, WebSocket() as ws:
            self.assertEqual(ws.status, 101)
            bridge.wait_for(r"run 1: following the simulator")
            sim.wait_for("1: received counter: 2 from 0\n")
            # What the page sends when its link control is set to 1.0.
            ws.send_json({"id": 1, "cmd": "link", "from": 0, "to": 1, "prob": 1.0})
            self.assertEqual(ws.reply_to(1)["type"], "reply")
            self.assert_node_1_deaf_after_the_cut(sim)


@contextlib.contextmanager
def listening_pair(dbg):
    """Two nodes that count and never send, once node 1 has counted, with a command port
    connection: (sim, commands)."""
    os.environ["PLEXA_RADIOCOUNT_SEND"] = "off"
    try:
        with h.Sim(["-b=1", "-l=5", 2], dbg=dbg) as sim:
            sim.wait_for("1: timer fired, counter: 1\n")
            commands = h.connect(h.COMMAND_PORT)
            try:
                yield sim, commands
            finally:
                commands.close()
    finally:
        del os.environ["PLEXA_RADIOCOUNT_SEND"]


class Injected(unittest.TestCase):
    def test_a_front_end_packet_takes_the_radio_road(self):
        with listening_pair("usr1,led,am") as (sim, commands):
            commands.sendall(h.command(AM_RADIOMSGSENDCOMMAND, 1, 0, packet(7, [1, 0, 0, 0])))
            commands.sendall(h.command(AM_RADIOMSGSENDCOMMAND, 1, 0, packet(1, [5, 0, 9, 0])))
            self.assertEqual(len(h.recv_exactly(commands, 2)), 2)
            out = sim.wait_for("1: LEDS: Yellow on.\n")
            # Both arrive at the same simulated time, in the queue's order for equal times.
            out = sim.wait_for("1: AM: packet for 7 dropped: not for this node.\n")
            self.assertIn("1: AM: delivering 4 bytes of type 0 for 1, strength 0.\n"
                          "1: received counter: 5 from 9\n"
                          "1: LEDS: Green on.\n1: LEDS: Red off.\n1: LEDS: Yellow on.\n", out)
            self.assertEqual(out.count("received counter"), 1)
            self.assertNotIn("sent counter", out)

    def test_a_node_that_is_off_takes_no_packet(self):
        with listening_pair("usr1,led,sim") as (sim, commands):
            # Each after the one before has been carried out: commands of one time are not
            # carried out in the order they came.
            for command, done in ((h.command(AM_TURNOFFMOTECOMMAND, 1), "SIM: Turning off mote 1\n"),
                                  (h.command(AM_RADIOMSGSENDCOMMAND, 1, 0, packet(1, [5, 0, 9, 0])),
                                   "SIM: Mote 1 is off: radio message dropped\n"),
                                  (h.command(AM_TURNONMOTECOMMAND, 1), "SIM: Turning on mote 1\n"),
                                  (h.command(AM_RADIOMSGSENDCOMMAND, 1, 0, packet(1, [6, 0, 9, 0])),
                                   "1: received counter: 6 from 9\n")):
                commands.sendall(command)
                self.assertEqual(len(h.recv_exactly(commands, 1)), 1)
                out = sim.wait_for(done)
            off = out[out.index("SIM: Turning off mote 1"):out.index("SIM: Turning on mote 1")]
            self.assertNotIn("1: LEDS:", off)
            self.assertEqual(out.count("received counter"), 1)

    def test_sending_off_keeps_the_radio_silent(self):
        os.environ["PLEXA_RADIOCOUNT_SEND"] = "off"
        try:
            rc, out, err = h.run(["-b=1", "-t=5", 3], dbg="usr1,radio,packet,encode,am")
        finally:
            del os.environ["PLEXA_RADIOCOUNT_SEND"]
        self.assertEqual((rc, err), (0, ""))
        body = out.splitlines()[:-1]
        self.assertGreater(len(body), 9)
        for line in body:
            self.assertRegex(line, r"^\d: timer fired, counter: \d+$")


if __name__ == "__main__":
    unittest.main()
