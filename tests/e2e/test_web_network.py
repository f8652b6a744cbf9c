"""plexa-web's network view without a browser: the positions and connectivity files it is
given, and the radio packets of a real run of plexa-radiocount as the page is sent them.
The bridge refuses a positions file it cannot read whole at start-up; a page gets every
node's position and every link; each packet names the nodes that received it (checked
against the application's own "received counter" lines) and the neighbours that missed it;
and a link cut from the page is a neighbour no more."""

import os
import re
import subprocess
import tempfile
import unittest

import plexa_harness as h
from web_harness import WEB, Bridge, WebSocket

h.PLEXA = os.environ.get("PLEXA_RADIOCOUNT", "plexa-radiocount")

# A line of five nodes 10 apart, each hearing its neighbours perfectly, as the topology
# tool writes it.
LINE_POS = "".join("%d %d 0\n" % (n, 10 * n) for n in range(5))
LINE_LINKS = "".join("%d:%d 0.0\n" % (a, b) for a in range(5) for b in (a - 1, a + 1) if 0 <= b < 5)
NEIGHBOURS = {n: {m for m in (n - 1, n + 1) if 0 <= m < 5} for n in range(5)}
RECEIVED = re.compile(r"^(\d+): received counter: (\d+) from (\d+)$", re.M)


def packets_of(state):
    """A state message's radio packets: (time, sender, address, type, data, known, received,
    missed, why) each."""
    packets, t = [], state["r0"]
    for r in state["radio"]:
        t += r[0]
        packets.append((t,) + tuple(r[1:]))
    return packets


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


class NetworkFiles(unittest.TestCase):
    def test_a_positions_file_not_read_whole_is_refused_at_start_up(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                ("missing", ["--positions", os.path.join(tmp, "none.pos")], "cannot read"),
                ("a word for a coordinate", ["--positions", write(tmp, "a.pos", "0 0 0\n1 x 0\n")], "a.pos line 2:"),
                ("two fields", ["--positions", write(tmp, "b.pos", "0 0\n")], "b.pos line 1:"),
                ("a node past 65534", ["--positions", write(tmp, "c.pos", "65535 0 0\n")], "c.pos line 1:"),
                ("infinity", ["--positions", write(tmp, "d.pos", "0 inf 0\n")], "d.pos line 1:"),
                ("a node twice", ["--positions", write(tmp, "e.pos", "3 0 0\n3 1 1\n")], "node 3 has a position already"),
                ("empty", ["--positions", write(tmp, "f.pos", "\n")], "gives no position"),
                ("links named and missing", ["--positions", write(tmp, "g.pos", LINE_POS),
                                             "--links", os.path.join(tmp, "none.nss")], "cannot read"),
            ]
            for name, args, text in cases:
                with self.subTest(name):
                    run = subprocess.run([WEB] + args, capture_output=True, text=True, timeout=10)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertIn(text, run.stderr)


class NetworkRun(unittest.TestCase):
    def test_packets_name_their_receivers_and_the_neighbours_that_missed_them(self):
        with tempfile.TemporaryDirectory() as tmp:
            pos = write(tmp, "line5.pos", LINE_POS)
            nss = write(tmp, "line5.nss", LINE_LINKS)
            # The links are taken from beside the positions.
            with Bridge(["--positions", pos, "--speed", "4"]) as bridge:
                bridge.wait_for(r"network view: 5 nodes from .*line5\.pos; 8 links from .*line5\.nss\n")
                bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
                with WebSocket() as page:
                    topo = page.recv_until(lambda m: m.get("type") == "topology")
                    self.assertEqual(topo["positions"], [v for n in range(5) for v in (n, 10 * n, 0)])
                    links = {(topo["links"][i], topo["links"][i + 1]): topo["links"][i + 2]
                             for i in range(0, len(topo["links"]), 3)}
                    self.assertEqual(links, {(a, b): 0.0 for a in NEIGHBOURS for b in NEIGHBOURS[a]})

                    with h.Sim(["-gui", "-b=1", "-rf=" + nss, "-t=12", 5], dbg="usr1,packet,crc") as sim:
                        packets = []
                        # Cut 2 -> 3 once the run is under way: later packets of node 2 leave node 3 out.
                        cut_at = None
                        told = []
                        while True:
                            msg = page.recv_until(lambda m: m.get("type") in ("state", "reply", "error", "link"), 30)
                            if msg["type"] == "error":
                                self.fail(msg)
                            if msg["type"] == "link":
                                told.append((msg["from"], msg["to"], msg["prob"]))
                                continue
                            if msg["type"] != "state":
                                continue
                            packets += packets_of(msg)
                            if cut_at is None and msg["time"] > 5 * h.TICKS_PER_SECOND:
                                page.send_json({"id": 1, "cmd": "link", "from": 2, "to": 3, "prob": 1.0})
                                cut_at = msg["time"]
                            if msg["status"] == "ended":
                                break
                        self.assertEqual(sim.wait(10), 0)
                        out = sim.stdout
                        # Every page hears of the change, to draw the link anew.
                        self.assertEqual(told, [(2, 3, 1.0)])

            heard = {}
            for receiver, counter, sender in RECEIVED.findall(out):
                heard.setdefault((int(sender), int(counter)), set()).add(int(receiver))
            self.assertGreater(len(packets), 30)
            after_cut = 0
            for time, sender, addr, kind, data, known, received, missed, why, air in packets:
                counter = data[0] | data[1] << 8
                self.assertEqual((addr, kind, len(data), data[2] | data[3] << 8), (65535, 4, 4, sender))
                # On the air from its first bit to its last, as its frame record tells: 20 bits of
                # preamble and start, 7 + 4 bytes at 16 bits each, 100 ticks a bit.
                self.assertEqual(air, (20 + 16 * (7 + 4)) * 100)
                self.assertEqual(known, 1)
                self.assertEqual(set(received), heard.get((sender, counter), set()), (time, sender, counter))
                neighbours = set(NEIGHBOURS[sender])
                if sender == 2 and time > cut_at:
                    if time < cut_at + h.TICKS_PER_SECOND:
                        continue  # the command's way to the simulator takes a moment
                    neighbours.discard(3)
                    after_cut += 1
                self.assertEqual(set(received) | set(missed), neighbours, (time, sender))
                self.assertEqual(set(received) & set(missed), set())
                self.assertEqual(len(why), len(missed))
            self.assertGreater(after_cut, 3)
            # Most packets on a perfect line arrive: the misses are collisions only.
            self.assertGreater(sum(len(p[6]) for p in packets), 0.7 * sum(len(NEIGHBOURS[p[1]]) for p in packets))

    def test_a_link_a_page_changes_holds_for_its_run_only(self):
        # Each run reads the connectivity file anew, and so does the bridge's picture of it.
        with tempfile.TemporaryDirectory() as tmp:
            pos = write(tmp, "pair.pos", "0 0 0\n1 10 0\n")
            nss = write(tmp, "pair.nss", "0:1 0.0\n1:0 0.0\n")
            with Bridge(["--positions", pos, "--speed", "4"]) as bridge:
                bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
                with WebSocket() as page:
                    links = {}  # the page's picture: a topology message replaces it, a link message changes one

                    def follow(after, on_running=lambda: None):
                        """Up to the end of the first run numbered past `after`: its number and packets."""
                        packets = []
                        while True:
                            msg = page.recv_until(lambda m: m.get("type") in ("state", "topology", "link", "error"), 30)
                            if msg["type"] == "error":
                                self.fail(msg)
                            if msg["type"] == "topology":
                                links.clear()
                                links.update({(msg["links"][i], msg["links"][i + 1]): msg["links"][i + 2]
                                              for i in range(0, len(msg["links"]), 3)})
                            elif msg["type"] == "link":
                                links[(msg["from"], msg["to"])] = msg["prob"]
                            elif msg["run"] > after and msg["status"] in ("running", "ended"):
                                if msg["status"] == "running":
                                    on_running()
                                packets += packets_of(msg)
                                if msg["status"] == "ended":
                                    return msg["run"], packets

                    cut = []

                    def cut_once():
                        if not cut:
                            page.send_json({"id": 1, "cmd": "link", "from": 0, "to": 1, "prob": 1.0})
                            cut.append(True)

                    with h.Sim(["-gui", "-b=1", "-rf=" + nss, "-t=3", 2], dbg="usr1") as sim:
                        first, _ = follow(0, cut_once)
                        self.assertEqual(sim.wait(10), 0)
                    self.assertEqual(links, {(0, 1): 1.0, (1, 0): 0.0})

                    with h.Sim(["-gui", "-b=1", "-rf=" + nss, "-t=6", 2], dbg="usr1,packet") as sim:
                        _, packets = follow(first)
                        self.assertEqual(sim.wait(10), 0)
                        out = sim.stdout
                    self.assertEqual(links, {(0, 1): 0.0, (1, 0): 0.0})
                    heard = {int(c) for r, c, s in RECEIVED.findall(out) if (r, s) == ("1", "0")}
                    from_0 = [p for p in packets if p[1] == 0]
                    self.assertGreater(len(from_0), 3)
                    # A perfect pair: node 1 heard every one, and the bridge says so.
                    self.assertEqual(len(heard), len(from_0))
                    self.assertEqual({p[4][0] | p[4][1] << 8 for p in from_0 if 1 in p[6]}, heard)

if __name__ == "__main__":
    unittest.main()
