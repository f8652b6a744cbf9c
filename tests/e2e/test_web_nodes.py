"""What the page shows of each node beyond its LEDs, in headless Chromium: plexa-sense's
routing tree on the line of five (4 -> 3 -> 2 -> 1 -> 0) and on the 10 x 10 grid, live and
at a replay's chosen moments; the selected nodes' attributes and figures; the nodes coloured
by a figure, with its scale; the node table sorted by a heading's click and a row's click
selecting its node; and the timeline's radio rows from the radio-state records. Runs beside
test_web_browser.py, whose harness it shares. Saves the tree's screenshot to
$PLEXA_WEB_TREE_SCREENSHOT."""

import json
import os
import re
import subprocess
import tempfile

# First: it says the test is skipped when there is no selenium.
from test_web_browser import CTL, EXAMPLES, BrowserCase, main
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select
from plexa_harness import HEADER, TICKS_PER_SECOND, Sim
from web_harness import Bridge, FloodingSim, debug_event, init_event

SENSE = os.environ.get("PLEXA_SENSE", "plexa-sense")


class Nodes(BrowserCase):
    def disc_rgb(self, node):
        """The colour of the node's disc a little below its number."""
        return self.js("""const g = plexa.net, c = document.getElementById('net'), p = g.nodeCenter(arguments[0]);
            const dpr = c.width / c.clientWidth, y = p.y + g.nodeRadius() * 0.6;
            return [...c.getContext('2d').getImageData(Math.round(p.x * dpr), Math.round(y * dpr), 1, 1).data];""", node)

    def tree_rgb(self, child, parent):
        """The colour halfway between two nodes' discs."""
        return self.js("""const g = plexa.net, c = document.getElementById('net'), dpr = c.width / c.clientWidth;
            const a = g.nodeCenter(arguments[0]), b = g.nodeCenter(arguments[1]);
            return [...c.getContext('2d').getImageData(Math.round((a.x + b.x) / 2 * dpr),
                                                       Math.round((a.y + b.y) / 2 * dpr), 1, 1).data];""", child, parent)

    def head_end(self, child, parent):
        """Where along the way from the child's disc to the parent's the tree's arrow is widest,
        0 at the child, 1 at the parent: an arrow toward the parent has its head near 1."""
        return self.js("""const g = plexa.net, c = document.getElementById('net'), dpr = c.width / c.clientWidth;
            const a = g.nodeCenter(arguments[0]), b = g.nodeCenter(arguments[1]), r = g.nodeRadius();
            const d = Math.hypot(b.x - a.x, b.y - a.y), ux = (b.x - a.x) / d, uy = (b.y - a.y) / d;
            const img = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            const purple = (x, y) => {
              const i = 4 * (Math.round(y * dpr) * c.width + Math.round(x * dpr));
              return img[i] > 180 && img[i + 2] > 200 && img[i + 1] < 160;
            };
            let best = -1, widest = 0;
            for (let s = r; s <= d - r; s += 0.5) {
              let w = 0;
              for (let k = -10; k <= 10; k += 0.5) w += purple(a.x + ux * s - uy * k, a.y + uy * s + ux * k);
              if (w > widest) { widest = w; best = (s - r) / (d - 2 * r); }
            }
            return best;""", child, parent)

    def table_rows(self):
        """The node table's rows in view: the cells' texts."""
        return self.js("""return [...document.querySelectorAll('#table-body tr:not(.pad)')]
                              .map((tr) => [...tr.cells].map((td) => td.textContent));""")

    def sense_on_line(self, seconds):
        """The page on the bridge, with the network view, following plexa-sense on the line of five to its end."""
        bridge = self.enterContext(Bridge(["--positions", os.path.join(EXAMPLES, "line5.pos")]))
        bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
        self.driver.get("http://127.0.0.1:8585/")
        self.wait(lambda: self.js("return plexa.view === plexa.net"), "the network view")
        sim = self.enterContext(Sim(["-gui", "-b=1", "-t=%d" % seconds, "-rf=" + os.path.join(EXAMPLES, "line5.nss"), 5],
                                    dbg="usr1,led,route", binary=SENSE))
        self.wait(lambda: self.text("status") == "ended", "the run to end", 60)
        self.assertEqual(sim.wait(20), 0)

    def test_the_routing_tree_the_selected_nodes_facts_and_colours_by_a_figure(self):
        self.sense_on_line(90)
        purple = lambda rgb: rgb[0] > 180 and rgb[2] > 200 and rgb[1] < 160
        self.assertFalse(purple(self.tree_rgb(4, 3)))
        self.click("tree")
        self.wait(lambda: self.js("return plexa.net.tree.length") == 4, "the tree drawn")
        self.assertEqual(sorted(map(tuple, self.js("return plexa.net.tree"))), [(1, 0), (2, 1), (3, 2), (4, 3)])
        for child in range(1, 5):
            self.wait(lambda: purple(self.tree_rgb(child, child - 1)), "the arrow from %d to %d" % (child, child - 1), 3)
            self.assertGreater(self.head_end(child, child - 1), 0.6, "the arrow from %d points to its parent" % child)
        self.assertTrue(self.driver.find_element(By.ID, "tree-legend").is_displayed())

        # The Selected panel: the node's attributes as the line makes them, and its figures.
        self.click_node(3)
        self.click_node(0, add=True)
        self.wait(lambda: self.text("selection") == "3, 0", "nodes 3 and 0 selected")
        facts = lambda: self.js("""const out = {};
            for (const r of document.querySelectorAll('#facts tbody tr[data-key]'))
              out[r.dataset.key] = [...r.querySelectorAll('td')].map((c) => c.textContent);
            return [document.querySelector('#facts thead').textContent, out];""")
        self.wait(lambda: "attr:parent" in facts()[1], "the selected nodes' facts")
        head, rows = facts()
        self.assertEqual(head, "node 3node 0")
        self.assertEqual(rows["attr:parent"], ["2", "none"])
        self.assertEqual(rows["attr:hops"], ["3", "0"])
        self.assertTrue(re.fullmatch(r"[\d,.]+", rows["fig:Energy.energy_total"][0]), rows["fig:Energy.energy_total"])
        self.assertEqual(rows["fig:Radio.bits_sent"][0],
                         format(int(self.js("return plexa.model.figures.get('Radio.bits_sent').values[3]")), ","))

        # Coloured by what each node forwarded: the most at node 1, next to the sink; none at
        # the sink and the far end.
        self.click("tree")
        Select(self.driver.find_element(By.ID, "colour-by")).select_by_value("fig:Collect.forwarded")
        self.wait(lambda: self.driver.find_element(By.ID, "colour-legend").is_displayed(), "the scale's legend")
        forwarded = self.js("return plexa.model.figures.get('Collect.forwarded').values")
        self.assertEqual(forwarded[0], 0)
        self.assertEqual(forwarded[4], 0)
        self.assertGreater(forwarded[1], forwarded[2])
        self.assertGreater(forwarded[2], forwarded[3])
        self.assertGreater(forwarded[3], 0)
        self.assertEqual(self.text("colour-legend").split(), ["Collect.forwarded", "0", format(int(forwarded[1]), ","), "none"])
        self.wait(lambda: self.disc_rgb(1)[0] > 200 and self.disc_rgb(1)[1] > 200, "node 1 at the scale's top", 3)
        for low in (0, 4):
            rgb = self.disc_rgb(low)
            self.assertGreater(rgb[2], rgb[1], (low, rgb))
        # Brighter along the scale from node 3 to node 1.
        brightness = [sum(self.disc_rgb(n)[:2]) for n in (3, 2, 1)]
        self.assertEqual(brightness, sorted(brightness))
        self.assertFalse(self.driver.find_element(By.CSS_SELECTOR, ".led-legend").is_displayed())

        # The node table, sorted by a heading's click, each way; a row's click selects its node.
        self.click("tab-nodes")
        self.assertFalse(self.driver.find_element(By.ID, "timeline").is_displayed())
        self.wait(lambda: len(self.table_rows()) == 5, "five rows")
        def head(key):
            th = self.driver.find_element(By.CSS_SELECTOR, '#table-head th[data-key="%s"]' % key)
            self.js("arguments[0].scrollIntoView({block: 'nearest', inline: 'center'})", th)  # out from under the node column
            return th
        column = lambda key: self.js("return [...document.querySelectorAll('#table-head th')].map((th) => th.dataset.key)"
                                     ).index(key)
        head("fig:Collect.forwarded").click()
        self.wait(lambda: [r[0] for r in self.table_rows()] == ["0", "4", "3", "2", "1"], "ascending forwarded")
        at = column("fig:Collect.forwarded")
        self.assertEqual([r[at] for r in self.table_rows()], [format(int(forwarded[n]), ",") for n in (0, 4, 3, 2, 1)])
        head("fig:Collect.forwarded").click()
        self.wait(lambda: [r[0] for r in self.table_rows()] == ["1", "2", "3", "0", "4"], "descending forwarded")
        # A relation sorts by the other node; the sink, with none, comes last.
        head("attr:parent").click()
        self.wait(lambda: [r[0] for r in self.table_rows()] == ["1", "2", "3", "4", "0"], "by parent")
        self.assertEqual([r[column("attr:parent")] for r in self.table_rows()], ["0", "1", "2", "3", "none"])
        self.driver.find_element(By.CSS_SELECTOR, '#table-body tr[data-node="4"]').click()
        self.wait(lambda: self.text("selection") == "4", "node 4 selected from its row")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#table-body tr.sel")[0].get_attribute("data-node"), "4")

    def test_the_routing_tree_on_a_grid(self):
        side = 10
        bridge = self.enterContext(Bridge(["--positions", os.path.join(EXAMPLES, "grid10x10.pos")]))
        bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
        self.driver.get("http://127.0.0.1:8585/")
        self.wait(lambda: self.js("return plexa.view === plexa.net"), "the network view")
        # Every node has its route by 20 s.
        sim = self.enterContext(Sim(["-gui", "-b=1", "-t=20", "-rf=" + os.path.join(EXAMPLES, "grid10x10.nss"), side * side],
                                    dbg="usr1,led,route", binary=SENSE))
        self.wait(lambda: self.text("status") == "ended", "the run to end", 90)
        self.assertEqual(sim.wait(20), 0)
        self.click("tree")
        self.wait(lambda: self.js("return plexa.net.tree.length") == side * side - 1, "every node but the sink in the tree",
                  60)
        tree = dict(map(tuple, self.js("return plexa.net.tree")))
        self.assertNotIn(0, tree)
        for child, parent in tree.items():
            # A parent is a neighbour, and every path leads to the sink without a loop.
            self.assertLessEqual(max(abs(child % side - parent % side), abs(child // side - parent // side)), 1)
            seen, at = set(), child
            while at != 0:
                self.assertNotIn(at, seen, "a loop through %d" % at)
                seen.add(at)
                at = tree[at]
        self.click_node(55)
        self.wait(lambda: self.text("selection") == "55", "node 55 selected")
        shot = os.environ.get("PLEXA_WEB_TREE_SCREENSHOT")
        if shot:
            self.picture("net")
            self.assertTrue(self.driver.save_screenshot(shot))

    def radio_lanes(self, node, time):
        """Whether the timeline draws the selected node sending and receiving at a simulated time."""
        return self.js("""const t = plexa.timeline, c = document.getElementById('timeline');
            const ctx = c.getContext('2d'), dpr = c.width / c.clientWidth;
            return ['tx', 'rx'].map((lane) => {
              const p = t.laneAt(arguments[0], lane, arguments[1]);
              if (p === null) return null;
              const [r, g, b] = ctx.getImageData(Math.round(p.x * dpr), Math.round(p.y * dpr), 1, 1).data;
              return Math.max(r, g, b) > 150;
            });""", node, time)

    def test_the_timeline_shows_when_a_radio_sent_and_received_from_its_state_records(self):
        # A stand-in run of radio-state records alone, without a packet: node 1 listens,
        # sends from 1 s to 1.25 s, receives from 2 s to 2.5 s, and is off from 3 s.
        second = TICKS_PER_SECOND
        states = [(second // 2, 1), (second, 3), (second * 5 // 4, 1), (2 * second, 2), (second * 5 // 2, 1), (3 * second, 0)]
        events = [init_event(3)] + [HEADER.pack(15, 1, t, 1) + bytes([s]) for t, s in states] + \
            [debug_event(0, 4 * second, "LEDS: Green on.\n")]
        with Bridge() as bridge:
            bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
            self.driver.get("http://127.0.0.1:8585/")
            self.wait(lambda: self.text("status") == "waiting", "the page to wait for a run")
            with FloodingSim(events, hold=0.5):
                self.wait(lambda: self.text("status") == "ended", "the stand-in's run to end")
            self.assertEqual(self.js("return plexa.model.radio.length"), 0)
            self.click_node(1)
            self.wait(lambda: self.text("selection") == "1", "node 1 selected")
            cases = [(0.75, [False, False]), (1.1, [True, False]), (1.5, [False, False]), (2.2, [False, True]),
                     (2.45, [False, True]), (3.5, [False, False])]
            for at, lit in cases:
                with self.subTest(at=at):
                    self.wait(lambda: self.radio_lanes(1, int(at * second)) == lit, "node 1's radio at %s s" % at, 3)
            self.assertTrue(self.driver.find_element(By.ID, "tl-legend").is_displayed())

    def test_a_replay_draws_the_routing_tree_of_its_moment(self):
        tmp = self.enterContext(tempfile.TemporaryDirectory())
        path = os.path.join(tmp, "sense.jsonl")
        with Sim(["-gui", "-b=1", "-t=60", "-rf=" + os.path.join(EXAMPLES, "line5.nss"), 5], dbg="usr1,led,route",
                 binary=SENSE) as sim:
            rec = subprocess.run([CTL, "record", path], capture_output=True, text=True, timeout=90)
            self.assertEqual(rec.returncode, 0, rec.stderr)
            self.assertEqual(sim.wait(30), 0)
        with open(path) as f:
            parents = [(r["t"], r["node"], r["value"]) for r in map(json.loads, f)
                       if r["type"] == "attribute" and r["name"] == "parent"]

        def tree_at(t):
            tree = {}
            for when, node, parent in parents:
                if when <= t:
                    tree[node] = parent
            return sorted((n, p) for n, p in tree.items() if p is not None)
        moments = [parents[0][0] - 1] + sorted({t for t, _, _ in parents})[1::2] + [parents[-1][0]]
        self.assertGreater(len({tuple(tree_at(t)) for t in moments}), 3)
        self.assertEqual(tree_at(moments[-1]), [(1, 0), (2, 1), (3, 2), (4, 3)])

        self.open_replay(path, ["--positions", os.path.join(EXAMPLES, "line5.pos")])
        self.wait(lambda: self.js("return plexa.view === plexa.net"), "the network view")
        self.click("tree")
        self.click_node(4)
        for t in moments:
            with self.subTest(t=t):
                self.seek(t)
                self.wait(lambda: sorted(map(tuple, self.js("return plexa.net.tree"))) == tree_at(t), "the tree at %d" % t, 3)
                # Node 4's parent in the Selected panel: its last record's, "none" for none, none before one.
                said = [p for w, n, p in parents if n == 4 and w <= t]
                want = ("–", None) if not said else ("none",) if said[-1] is None else (str(said[-1]),)
                self.wait(lambda: self.js("""const r = document.querySelector('#facts tr[data-key="attr:parent"] td');
                                             return r ? r.textContent : null;""") in want, "node 4's parent at %d" % t, 3)


if __name__ == "__main__":
    main()
