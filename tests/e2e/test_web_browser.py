"""The browser page in headless Chromium, end to end: a 25-node run, the bridge and the
page. The page must show a node's LEDs change in the order the simulator prints them, turn
a node off so that its messages stop in the simulator's output and its timeline goes dark,
stand still while paused and step by one message and by one simulated second, run at the
speed asked for and not make up for a pause, change a link and an ADC value, show the
bridge's error for a bad command, show nodes that have not booted as such, and refuse to
steer a run that has ended; and replay a recording of plexa-ctl record, showing at a chosen
moment the LEDs the recording says, and the same picture whether a moment is reached by
seeking or by playing. Needs Debian's chromium, chromium-driver and python3-selenium (run
it with /usr/bin/python3). Saves screenshots to $PLEXA_WEB_SCREENSHOT and
$PLEXA_WEB_NETWORK_SCREENSHOT."""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

# CTest takes this status for a test skipped, with the reason on standard output.
SKIPPED = 77

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:
    print("skipped: %s has no selenium (python3-selenium): %s" % (sys.executable, e))
    sys.exit(SKIPPED)

import plexa_harness
from plexa_harness import TICKS_PER_SECOND, Sim, boot_times, ticks_of
from web_harness import Bridge, FloodingSim, debug_event, init_event

NODES = 25
CTL = os.environ.get("PLEXA_CTL", "plexa-ctl")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


@contextlib.contextmanager
def radio_counter():
    """Sim runs the radio counter (PLEXA_RADIOCOUNT) inside it."""
    plain = plexa_harness.PLEXA
    plexa_harness.PLEXA = os.environ.get("PLEXA_RADIOCOUNT", "plexa-radiocount")
    try:
        yield
    finally:
        plexa_harness.PLEXA = plain
LED_BITS = {"Green": 1, "Red": 2, "Yellow": 4}
LED_LINE = re.compile(r"^(\d+): LEDS: (Green|Red|Yellow) (on|off)\.$")
FIRED_LINE = re.compile(r"^(\d+): timer fired, counter: \d+$")


def find_program(setting, names):
    """The program named by the environment variable, or the first of `names` on PATH;
    None when there is none."""
    path = os.environ.get(setting)
    if path:
        return path if shutil.which(path) else None
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


BROWSER = ("PLEXA_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
DRIVER = ("PLEXA_CHROMEDRIVER", ["chromedriver"])


def led_changes(lines, node):
    """The node's LED states, one entry per change, from LED lines in the order given."""
    states, leds = [], 0
    for line in lines:
        m = LED_LINE.match(line)
        if not m or int(m.group(1)) != node:
            continue
        bit = LED_BITS[m.group(2)]
        leds = leds | bit if m.group(3) == "on" else leds & ~bit
        if not states or states[-1] != leds:
            states.append(leds)
    return states


def record_run(path, args, dbg):
    """A run recorded by plexa-ctl record from its first event (-gui) to its end."""
    with Sim(args, dbg=dbg) as sim:
        rec = subprocess.run([CTL, "record", path], capture_output=True, text=True, timeout=90)
        assert rec.returncode == 0, rec.stderr
        assert sim.wait(30) == 0


def recorded_leds(path, until):
    """Each node's LEDs after the recording's records at or before `until`."""
    leds = {}
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            if r["t"] > until:
                break
            m = LED_LINE.match("%d: %s" % (r["node"], r.get("text", "")))
            if r["type"] == "debug" and r["text"] == "LEDS: initialized.":
                leds[r["node"]] = 0
            elif r["type"] == "debug" and m:
                bit = LED_BITS[m.group(2)]
                on = leds.get(r["node"], 0)
                leds[r["node"]] = on | bit if m.group(3) == "on" else on & ~bit
    return leds


def app_lines(sim):
    """The simulator's output less its own SIM:/RFM: lines: what it forwarded, in order."""
    return [l for l in sim.stdout.splitlines() if re.match(r"^\d+: (LEDS|timer)", l)]


class BrowserCase(unittest.TestCase):
    """Headless Chromium, once for the tests of a class, and the helpers that read the page."""
    @classmethod
    def setUpClass(cls):
        options = webdriver.ChromeOptions()
        options.binary_location = find_program(*BROWSER)
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--window-size=1400,900"):
            options.add_argument(flag)
        cls.profile = tempfile.mkdtemp(prefix="plexa-chromium-")
        options.add_argument("--user-data-dir=" + cls.profile)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses to start as root without it
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(find_program(*DRIVER))
        cls.driver = webdriver.Chrome(service=service, options=options)
        cls.driver.set_page_load_timeout(20)
        cls.driver.set_script_timeout(10)
        cls.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 1400, "height": 900, "deviceScaleFactor": 1, "mobile": False})

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    # --- helpers on the page

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, what, timeout=15):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: condition(), what)

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def click_node(self, node, add=False):
        """A click on the node in whichever view the page shows."""
        grid = self.driver.find_element(By.ID, "net" if self.js("return plexa.view === plexa.net") else "grid")
        x, y = self.js("""const g = plexa.view, r = arguments[1].getBoundingClientRect();
                          const c = g.tileCenter(arguments[0]);
                          return [c.x - r.width / 2, c.y - r.height / 2];""", node, grid)
        chain = ActionChains(self.driver).move_to_element_with_offset(grid, int(x), int(y))
        if add:
            chain.key_down(Keys.SHIFT).click().key_up(Keys.SHIFT)
        else:
            chain.click()
        chain.perform()

    def notices(self):
        return self.js("return [...document.querySelectorAll('#notices li')].map((li) => [li.textContent, li.className]);")

    def wait_notice(self, text):
        return self.wait(lambda: [n for n in self.notices() if text in n[0]], "a notice with %r" % text)

    def page_lines(self):
        return self.js("return plexa.model.log.length")

    def page_time(self):
        return ticks_of(self.text("time"))

    def lit(self, node):
        """Which LEDs of the node's tile the canvas shows lit, read from its pixels."""
        return self.js("""const g = plexa.grid, c = document.getElementById('grid');
            const ctx = c.getContext('2d'), dpr = c.width / c.clientWidth;
            let bits = 0;
            for (const bit of [1, 2, 4]) {
              const p = g.ledCenter(arguments[0], bit);
              const [r, gr, b] = ctx.getImageData(Math.round(p.x * dpr), Math.round(p.y * dpr), 1, 1).data;
              if (Math.max(r, gr, b) > 150) bits |= bit;
            }
            return bits;""", node)

    def timeline_lit(self, node, time):
        """Which LEDs the timeline draws lit for a selected node at a simulated time."""
        return self.js("""const t = plexa.timeline, c = document.getElementById('timeline');
            const ctx = c.getContext('2d'), dpr = c.width / c.clientWidth;
            let bits = 0;
            for (const bit of [1, 2, 4]) {
              const p = t.laneAt(arguments[0], bit, arguments[1]);
              if (p === null) return -1;
              const [r, g, b] = ctx.getImageData(Math.round(p.x * dpr), Math.round(p.y * dpr), 1, 1).data;
              if (Math.max(r, g, b) > 150) bits |= bit;
            }
            return bits;""", node, time)

    def history(self, node):
        """The page's record of what the node showed: (time, LEDs) at each change."""
        return [tuple(e) for e in self.js("""const h = plexa.model.history[arguments[0]], s = [];
            if (h) for (let i = 0; i < h.count; i++) s.push([h.time(i), h.state(i)]); return s;""", node)]

    @contextlib.contextmanager
    def page_on_run(self, sim_args, dbg, bridge_args=()):
        """The bridge, the page open on it, then the run: the page sees the run from its start."""
        with Bridge(bridge_args) as bridge:
            bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
            self.driver.get("http://127.0.0.1:8585/")
            self.wait(lambda: self.text("status") == "waiting", "the page to wait for a run")
            with Sim(sim_args, dbg=dbg) as sim:
                self.wait(lambda: self.text("status") in ("running", "ended"), "the page to follow the run")
                self.wait(lambda: self.text("nodecount") == str(sim_args[-1]), "the node count of the start-up event")
                yield sim, bridge

    def click_speed(self, speed):
        self.driver.find_element(By.CSS_SELECTOR, '.speed button[data-speed="%s"]' % speed).click()
        want = 0 if speed == "max" else float(speed)
        self.wait(lambda: self.js("return plexa.model.speed") == want, "the bridge to take speed %s" % speed)

    def sim_rate(self, seconds):
        """Simulated seconds per wall second, from the page's time over `seconds`."""
        t0, w0 = self.page_time(), time.monotonic()
        time.sleep(seconds)
        t1, w1 = self.page_time(), time.monotonic()
        return (t1 - t0) / TICKS_PER_SECOND / (w1 - w0)

    def pause(self):
        self.click("pause")
        self.wait(lambda: self.text("status") == "paused", "the page to say paused")
        # The bridge holds the next event; the simulator has stopped once no more arrive.
        self.settle(self.page_lines, "the page's log to stop growing")

    def resume(self):
        self.click("pause")
        self.wait(lambda: self.text("status") == "running", "the page to say running")

    def settle(self, read, what, timeout=10):
        """Waits until `read()` gives the same value twice 0.3 s apart; returns it."""
        deadline = time.monotonic() + timeout
        before = read()
        while time.monotonic() < deadline:
            time.sleep(0.3)
            now = read()
            if now == before:
                return now
            before = now
        raise AssertionError("timed out waiting for %s" % what)

    def stdout_settled(self, sim):
        return self.settle(lambda: sim.stdout, "the simulator's output to stop")

    # --- replays

    def seek(self, t):
        """Moves the slider to `t` as a user would; waits until the page shows that moment."""
        self.js("""const s = document.getElementById('slider');
                   s.value = String(arguments[0]);
                   s.dispatchEvent(new Event('input'));
                   s.dispatchEvent(new Event('change'));""", t)
        self.wait(lambda: self.js("""const t = plexa.timing;
                                     return !plexa.seeking && t.applied > t.sent && t.drawn >= t.applied;"""),
                  "the page to show the moment sought")
        return self.js("return plexa.model.time")

    def picture(self, *canvases):
        """What the canvases show, the rows in view of the log and the radio log, and the
        moment shown: two moments are alike when these are."""
        self.driver.execute_async_script("const done = arguments[arguments.length - 1];"
                                         "requestAnimationFrame(() => requestAnimationFrame(done));")
        return self.js("""const rows = (id) => [...document.querySelectorAll('#' + id + ' .log-row')]
                              .filter((r) => !r.hidden).map((r) => r.textContent);
            return [...arguments].map((id) => document.getElementById(id).toDataURL())
                .concat([rows('log-rows'), rows('radio-rows'), document.getElementById('at').textContent]);""",
                       *canvases)

    def open_replay(self, path, args=()):
        bridge = self.enterContext(Bridge(["--replay", path] + list(args)))
        bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
        self.driver.get("http://127.0.0.1:8585/")
        self.wait(lambda: self.js("return plexa.mode") == "replay" and self.text("status") == "paused",
                  "the page to open the replay, paused")
        return bridge


class Browser(BrowserCase):
    # --- the test

    def test_page_follows_and_steers_a_run(self):
        with self.page_on_run(["-gui", "-b=2", NODES], "usr1,led,sim", ["--speed", "4"]) as (sim, bridge):

            # LEDs in the simulator's order: the page's history of node 2 against stdout.
            node = 2
            self.wait(lambda: self.js("const h = plexa.model.history[2]; return h ? h.count : 0") >= 6,
                      "node 2 to change its LEDs a few times")
            self.pause()
            out = self.stdout_settled(sim)
            printed = led_changes(app_lines(sim), node)
            shown = self.js("""const h = plexa.model.history[arguments[0]], s = [];
                               for (let i = 0; i < h.count; i++) s.push(h.state(i)); return s;""", node)
            # The page may be one message ahead: the one the bridge holds is not printed yet.
            self.assertIn(len(shown) - len(printed), (0, 1), (shown, printed))
            self.assertEqual(shown[:len(printed)], printed)
            self.assertGreaterEqual(len(printed), 5)
            self.assertEqual(self.js("return plexa.model.leds[2]"), shown[-1])
            self.wait(lambda: self.lit(node) == shown[-1], "the tile's LEDs to show %d" % shown[-1], 3)

            # The log, filtered to node 2's LED lines, ends as the simulator's output does,
            # plus the held message when it is one of them.
            held_node, held_text = self.js("const l = plexa.model.log, s = l.next - 1; return [l.node(s), l.text(s)];")
            expected = [l.split(": ", 1)[1] for l in app_lines(sim) if l.startswith("2: LEDS: ")]
            if held_node == node and held_text.startswith("LEDS: "):
                expected.append(held_text)
            self.driver.find_element(By.ID, "log-nodes").send_keys(str(node))
            self.driver.find_element(By.ID, "log-text").send_keys("leds")
            self.wait(lambda: self.text("log-count").startswith("%s of " % format(len(expected), ",")), "the filtered count")
            rows = [re.split(r"\s+", r.text, maxsplit=2) for r in self.driver.find_elements(By.CSS_SELECTOR, ".log-row")
                    if r.is_displayed()]
            self.assertGreaterEqual(len(rows), 4)
            self.assertEqual({r[1] for r in rows}, {str(node)})
            self.assertEqual([r[2] for r in rows][-4:], expected[-4:])
            self.driver.find_element(By.ID, "log-nodes").clear()
            self.driver.find_element(By.ID, "log-text").clear()

            # Paused: simulated time and the simulator's output stand still, and the rates
            # fall to nothing once a second has passed without a message.
            t = self.page_time()
            time.sleep(1.0)
            self.assertEqual(self.page_time(), t)
            self.assertEqual(sim.stdout, out)
            self.wait(lambda: (self.text("rate"), self.text("mps")) == ("0.00", "0"), "the rates to read 0", 5)

            # One message: the held one reaches the console, the next one the page.
            before_page, before_out = self.page_lines(), len(app_lines(sim))
            self.click("step-message")
            self.wait(lambda: self.page_lines() == before_page + 1, "one more line on the page")
            self.wait(lambda: len(app_lines(sim)) == before_out + 1, "one more line from the simulator")
            time.sleep(0.5)
            self.assertEqual(self.page_lines(), before_page + 1)
            self.assertEqual(len(app_lines(sim)), before_out + 1)

            # One simulated second.
            t = self.page_time()
            self.click("step-second")
            self.wait(lambda: self.page_time() >= t + TICKS_PER_SECOND, "a simulated second to pass")
            time.sleep(0.5)
            self.assertLess(self.page_time(), t + 2 * TICKS_PER_SECOND)
            self.resume()
            self.wait(lambda: self.page_time() > t + 2 * TICKS_PER_SECOND, "time to run on after resume")

            # Turning node 3 off: asked while paused, so the moment it takes effect is known.
            self.click_node(3)
            self.wait(lambda: self.text("selection") == "3", "node 3 to be selected")
            self.pause()
            # With an LED lit, so that its bar on the timeline has to end.
            for _ in range(4):
                if self.js("return plexa.model.leds[3]"):
                    break
                t = self.page_time()
                self.click("step-second")
                self.wait(lambda: self.page_time() >= t + TICKS_PER_SECOND, "a simulated second to pass")
                self.settle(self.page_lines, "the page's log to stop growing")
            lit_before_off = self.js("return plexa.model.leds[3]")
            self.assertNotEqual(lit_before_off, 0)
            held_by_3 = self.js("""const l = plexa.model.log, s = l.next - 1;
                                   return l.node(s) === 3 && l.text(s).startsWith('timer fired');""")
            self.click("turn-off")
            self.wait_notice("turned off node 3")
            sim.wait_for("SIM: Command type 6 mote 3 ")
            mark = len(self.stdout_settled(sim))
            self.wait(lambda: self.js("return plexa.model.power[3]") == 2, "node 3 shown off")
            self.wait(lambda: self.lit(3) == 0, "node 3's LEDs dark on the canvas", 3)
            self.resume()
            others = [n for n in range(NODES) if n != 3]

            def fired_after_mark():
                counts = {}
                for line in sim.stdout[mark:].splitlines():
                    m = FIRED_LINE.match(line)
                    if m:
                        counts[int(m.group(1))] = counts.get(int(m.group(1)), 0) + 1
                return counts
            self.wait(lambda: all(fired_after_mark().get(n, 0) >= 2 for n in others),
                      "every other node to fire twice more")
            self.assertIn("SIM: Turning off mote 3\n", sim.stdout[mark:])
            self.assertLessEqual(fired_after_mark().get(3, 0), 1 if held_by_3 else 0, sim.stdout[mark:])
            # Running at four times real time, the bridge's pace, which is what the page reports.
            self.wait(lambda: 2 < float(self.text("rate")) < 8, "a rate near 4 simulated seconds a second", 5)

            # Node 3's timeline: lit up to the moment it went off, dark from then on.
            hist = self.history(3)
            went_off, shown = hist[-1]
            self.assertEqual(shown, 0, hist)
            lit_since = hist[-2][0]
            self.assertEqual(hist[-2][1], lit_before_off, hist)
            now = self.page_time()
            self.assertGreater(now, went_off + TICKS_PER_SECOND)
            self.wait(lambda: self.timeline_lit(3, (lit_since + went_off) / 2) == lit_before_off,
                      "node 3's bars before it went off", 3)
            for t in ((went_off + now) / 2, now - TICKS_PER_SECOND / 10):
                self.assertEqual(self.timeline_lit(3, t), 0, "node 3 is off at %s" % t)

            # A link and an ADC value between two selected nodes reach the simulator.
            self.click_node(1)
            self.click_node(4, add=True)
            self.wait(lambda: self.text("selection") == "1, 4", "nodes 1 and 4 selected")
            prob = self.driver.find_element(By.ID, "link-prob")
            prob.clear()
            prob.send_keys("0.25")
            self.click("link-set")
            self.wait_notice("link 1 → 4")
            sim.wait_for("RFM: KVX: Setting loss prob 1->4 to 0.250\n")
            value = self.driver.find_element(By.ID, "adc-value")
            value.clear()
            value.send_keys("700")
            self.click("adc-set")
            self.wait_notice("set ADC port 0 to 700 on 2 nodes")
            sim.wait_for("SIM: Command type 10 mote 4 ")

            # A command for several selected nodes; then a stretch of run on the timeline,
            # the picture for the README (before any error is on the page).
            self.click_node(5)
            for n in (9, 13):
                self.click_node(n, add=True)
            self.wait(lambda: self.text("selection") == "5, 9, 13", "nodes 5, 9 and 13 selected")
            value.clear()
            value.send_keys("512")
            self.click("adc-set")
            self.wait_notice("set ADC port 0 to 512 on 3 nodes")
            for n in (5, 9, 13):
                sim.wait_for("SIM: Command type 10 mote %d " % n)
            self.wait(lambda: self.page_time() > 24 * TICKS_PER_SECOND, "a stretch of run for the timeline")
            self.assertEqual([n for n in self.notices() if n[1] == "error"], [])
            shot = os.environ.get("PLEXA_WEB_SCREENSHOT")
            if shot:
                self.assertTrue(self.driver.save_screenshot(shot))
            # A bad command: the bridge's error is shown, and nothing reaches the simulator.
            adc_commands = sim.stdout.count("SIM: Command type 10 ")
            value.clear()
            value.send_keys("70000")
            self.click("adc-set")
            self.assertEqual(self.wait_notice("value must be an integer from 0 to 65535")[0][1], "error")
            self.js("plexa.connection.sendRaw('{\"cmd\": \"off\", \"node\": ')")
            self.assertEqual(self.wait_notice("malformed JSON")[0][1], "error")
            bridge.wait_for(r"refused a message from page [\d.:]+: malformed JSON\n")
            time.sleep(0.3)
            self.assertEqual(sim.stdout.count("SIM: Command type 10 "), adc_commands)

            # On again: the simulator starts node 3 afresh, counting from 1.
            self.click_node(3)
            mark = len(sim.stdout)
            self.click("turn-on")
            self.wait_notice("turned on node 3")
            self.wait(lambda: "SIM: Turning on mote 3\n" in sim.stdout[mark:], "node 3 turned on")
            self.wait(lambda: "\n3: timer fired, counter: 1\n" in sim.stdout[mark:], "node 3 to count from 1")
            self.wait(lambda: self.js("return plexa.model.power[3]") == 1, "node 3 shown on")

            # A page that loses its bridge says so.
            bridge.proc.send_signal(signal.SIGINT)
            self.wait(lambda: self.text("status") == "disconnected", "the page to say disconnected")
            errors = [e for e in self.driver.get_log("browser")
                      if e["level"] == "SEVERE" and "WebSocket" not in e["message"]]
            self.assertEqual(errors, [])

    def test_the_bridge_paces_the_run_and_a_pause_is_not_made_up(self):
        # No -l: the simulator goes as fast as the bridge lets it.
        with self.page_on_run(["-gui", "-b=2", 10], "usr1,led") as (sim, _):
            self.assertIn("on", self.driver.find_element(By.CSS_SELECTOR, '.speed button[data-speed="max"]')
                          .get_attribute("class"))
            self.click_speed("1")
            self.assertLess(abs(self.sim_rate(2.0) - 1), 0.3)
            self.pause()
            paused_at = self.page_time()
            time.sleep(3)
            self.resume()
            time.sleep(1)
            # One simulated second after the resume, not the four that the wall clock has
            # seen since the pause.
            ran = (self.page_time() - paused_at) / TICKS_PER_SECOND
            self.assertTrue(0.5 < ran < 1.6, ran)
            self.click_speed("10")
            self.assertLess(abs(self.sim_rate(1.5) - 10), 3)
            self.click_speed("max")
            self.assertGreater(self.sim_rate(1.5), 30)
            self.assertIsNone(sim.proc.poll())

    def test_nodes_not_booted_and_a_run_that_has_ended(self):
        # A boot window longer than the run: some nodes never boot. With "boot" the page
        # learns of each boot at once ("LEDS: initialized." is printed in that mode).
        boots = boot_times(NODES, interval=20)
        with self.page_on_run(["-gui", "-b=20", "-t=6", NODES], "usr1,led,boot", ["--speed", "4"]) as (sim, _):
            self.wait(lambda: self.text("status") == "ended", "the run to end", 10)
            self.assertEqual(sim.wait(10), 0)
            # Without positions the nodes are tiles, as ever.
            self.assertTrue(self.js("return plexa.view === plexa.grid && !document.getElementById('grid').hidden "
                                    "&& document.getElementById('net').hidden"))
            booted = [n for n in range(NODES) if boots[n] < 6 * TICKS_PER_SECOND]
            self.assertTrue(0 < len(booted) < NODES, booted)
            for n in range(NODES):
                power, caption = self.js("return [plexa.model.power[arguments[0]], plexa.grid.caption(arguments[0])]", n)
                if n in booted:
                    self.assertEqual(power, 1, n)
                    self.assertRegex(caption, r"^\d+$", n)
                else:
                    self.assertEqual((power, caption), (0, "not booted"), n)
            # Nothing is there to steer: the node and link controls are off, whatever is selected.
            self.click_node(booted[0])
            self.click_node(booted[1], add=True)
            self.wait(lambda: self.text("selection") == "%d, %d" % (booted[0], booted[1]), "two nodes selected")
            for control in ("turn-off", "turn-on", "adc-set", "link-set", "step-message", "step-second"):
                self.assertFalse(self.driver.find_element(By.ID, control).is_enabled(), control)

    def test_the_network_view_shows_packets_between_nodes_at_their_positions(self):
        # A 10 x 10 grid 10 apart, each node hearing its eight nearest perfectly, as the
        # topology tool writes it; the radio counter broadcasts once a second from each.
        side = 10
        near = {n: sorted(m for m in range(side * side) if m != n and abs(m % side - n % side) <= 1
                          and abs(m // side - n // side) <= 1) for n in range(side * side)}
        with tempfile.TemporaryDirectory() as tmp:
            pos = os.path.join(tmp, "grid.pos")
            with open(pos, "w") as f:
                f.writelines("%d %d %d\n" % (n, 10 * (n % side), 10 * (n // side)) for n in range(side * side))
            with open(os.path.join(tmp, "grid.nss"), "w") as f:
                f.writelines("%d:%d 0.0\n" % (n, m) for n in near for m in near[n])
            with Bridge(["--positions", pos, "--speed", "1"]) as bridge, radio_counter():
                bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
                self.driver.get("http://127.0.0.1:8585/")
                self.wait(lambda: self.js("return plexa.view === plexa.net"), "the network view")
                self.assertTrue(self.js("return document.getElementById('grid').hidden"))
                with Sim(["-gui", "-b=1", "-rf=" + os.path.join(tmp, "grid.nss"), side * side],
                         dbg="usr1,led,packet,crc") as sim:
                    self.wait(lambda: self.text("nodecount") == "100", "the start-up event's 100 nodes")
                    # Laid out as placed: columns left to right, rows downwards, the same spacing.
                    c = {n: self.js("return plexa.net.nodeCenter(arguments[0])", n) for n in (0, 1, 10, 99)}
                    dx, dy = c[1]["x"] - c[0]["x"], c[10]["y"] - c[0]["y"]
                    self.assertGreater(dx, 20)
                    self.assertAlmostEqual(dx, dy, delta=0.5)
                    self.assertAlmostEqual(c[99]["x"] - c[0]["x"], 9 * dx, delta=1)
                    self.wait(lambda: self.js("return plexa.model.radio.length") > 150, "packets on the page", 20)

                    # Node 55's neighbours are ringed.
                    self.click_node(55)
                    self.wait(lambda: self.text("selection") == "55", "node 55 selected")
                    self.assertEqual(sorted(self.js("return [...plexa.net.highlighted()]")), near[55])
                    shot = os.environ.get("PLEXA_WEB_NETWORK_SCREENSHOT")
                    if shot:
                        self.assertTrue(self.driver.save_screenshot(shot))

                    # Paused, the arrows of the last simulated second stand: each one a packet's,
                    # blue to a node that received it, red to a neighbour that missed it.
                    self.pause()
                    packets = self.js("""const s = plexa.model.radio, out = [];
                        for (let q = s.first; q < s.next; q++) {
                          const e = s.extra(q);
                          out.push([s.time(q), s.from(q), s.known(q), e.rx, e.miss]);
                        }
                        return out;""")
                    arrows = self.wait(lambda: self.js("return plexa.net.arrows"), "arrows on the canvas", 3)
                    now = self.js("return plexa.model.time")

                    def arrows_of(age):
                        young = [p for p in packets if p[0] >= now - age * TICKS_PER_SECOND]
                        return {(p[1], n, True) for p in young for n in p[3]} | \
                            {(p[1], n, False) for p in young for n in p[4]}
                    drawn = {tuple(a[:3]) for a in arrows}
                    # Every packet of the last 0.9 s has its arrows (those of nearly a second ago have faded out).
                    self.assertLessEqual(arrows_of(0.9), drawn)
                    self.assertLessEqual(drawn, arrows_of(1.0))
                    self.assertTrue(any(not a[2] for a in arrows) or all(not p[4] for p in packets))
                    for t, sender, known, rx, miss in packets:
                        self.assertEqual(known, 1)
                        self.assertEqual(sorted(rx + miss), near[sender])
                    self.assertGreater(sum(len(p[3]) for p in packets), 0.7 * sum(len(near[p[1]]) for p in packets))
                    newest = max((a for a in arrows if a[2]), key=lambda a: a[3])
                    rgb = self.js("""const [from, to] = arguments, g = plexa.net, c = document.getElementById('net');
                        const a = g.nodeCenter(from), b = g.nodeCenter(to), r = g.nodeRadius();
                        const d = Math.hypot(b.x - a.x, b.y - a.y), k = (d - r - 6) / d;
                        const dpr = c.width / c.clientWidth;
                        return [...c.getContext('2d').getImageData(Math.round((a.x + (b.x - a.x) * k) * dpr),
                                                                   Math.round((a.y + (b.y - a.y) * k) * dpr), 1, 1).data];""",
                                  newest[0], newest[1])
                    self.assertGreater(rgb[2], rgb[0] + 40, (newest, rgb))

                    # The radio log and the log follow the selection while their node fields are
                    # empty: node 55's packets and lines.
                    total = len(packets)
                    of_55 = [p for p in packets if p[1] == 55 or 55 in p[3] or 55 in p[4]]
                    self.assertTrue(0 < len(of_55) < total)
                    self.wait(lambda: self.text("radio-count") == "%s of %s" % (format(len(of_55), ","), format(total, ",")),
                              "node 55's packets")
                    lines_of_55 = self.js("""const l = plexa.model.log; let n = 0;
                        for (let s = l.first; s < l.next; s++) n += l.node(s) === 55; return n;""")
                    self.wait(lambda: self.text("log-count").startswith("%s of " % format(lines_of_55, ",")),
                              "node 55's lines")
                    # A text of one's own takes over: every packet, then those of one type.
                    radio_nodes = self.driver.find_element(By.ID, "radio-nodes")
                    radio_nodes.send_keys("all")
                    self.wait(lambda: self.text("radio-count") == "%s packets" % format(total, ","), "every packet listed")
                    self.driver.find_element(By.ID, "radio-types").send_keys("5")
                    self.wait(lambda: self.text("radio-count") == "0 of %s" % format(total, ","), "no packet of type 5")
                    self.driver.find_element(By.ID, "radio-types").clear()
                    self.driver.find_element(By.ID, "radio-types").send_keys("4")
                    self.wait(lambda: self.text("radio-count") == "%s of %s" % (format(total, ","), format(total, ",")),
                              "every packet of type 4")
                    radio_nodes.clear()
                    radio_nodes.send_keys("55")
                    rows = [r.text.split() for r in self.driver.find_elements(By.CSS_SELECTOR, "#radio-rows .log-row")
                            if r.is_displayed()]
                    self.assertGreater(len(rows), 3)
                    for row in rows:
                        # time, from, to, type, length, four data bytes, who heard it
                        self.assertEqual(row[2:5], ["all", "4", "4"], row)
                        self.assertEqual(int(row[7], 16) | int(row[8], 16) << 8, int(row[1]), row)
                    self.resume()
                    self.assertIsNone(sim.proc.poll())

    # --- replays

    def test_a_replay_shows_at_a_chosen_time_the_leds_the_recording_says(self):
        tmp = self.enterContext(tempfile.TemporaryDirectory())
        path = os.path.join(tmp, "run.jsonl")
        record_run(path, ["-gui", "-b=2", "-t=20", NODES], "usr1,led")
        self.open_replay(path)
        self.assertEqual(self.text("mode"), "replay · run.jsonl")
        self.assertFalse(self.driver.find_element(By.ID, "problem").is_displayed())
        self.assertFalse(self.driver.find_element(By.ID, "follow").is_displayed())
        self.assertEqual(self.text("pause"), "Play")
        for t in (9 * TICKS_PER_SECOND + TICKS_PER_SECOND // 2, 3 * TICKS_PER_SECOND + 1_000_000, 17 * TICKS_PER_SECOND):
            with self.subTest(t=t):
                self.assertEqual(self.seek(t), t)
                self.assertEqual(ticks_of(self.text("at")), t)
                want = recorded_leds(path, t)
                self.assertGreater(len(want), NODES // 2)
                for node in range(NODES):
                    self.wait(lambda: self.lit(node) == want.get(node, 0), "node %d's LEDs at %d" % (node, t), 3)
        # The timeline of a selected node says the same a second before the moment.
        self.click_node(7)
        self.wait(lambda: self.text("selection") == "7", "node 7 selected")
        earlier = recorded_leds(path, t - TICKS_PER_SECOND)
        self.wait(lambda: self.timeline_lit(7, t - TICKS_PER_SECOND) == earlier.get(7, 0), "node 7's timeline", 3)
        # There is no simulator to steer.
        for control in ("turn-off", "turn-on", "adc-set"):
            self.assertFalse(self.driver.find_element(By.ID, control).is_enabled(), control)
        # (A page of an earlier test may have tried its bridge again once that had gone.)
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE" and "WebSocket" not in e["message"]]
        self.assertEqual(errors, [])

    def test_seeking_back_and_forth_gives_the_same_picture_as_playing_through(self):
        tmp = self.enterContext(tempfile.TemporaryDirectory())
        path = os.path.join(tmp, "line.jsonl")
        with radio_counter():
            # Long enough that a busy machine, slow to take the pause, does not play on to the
            # end, where no step goes on.
            record_run(path, ["-gui", "-b=1", "-t=60", "-rf=" + os.path.join(EXAMPLES, "line5.nss"), 5],
                       "usr1,led,packet,crc")
        self.open_replay(path, ["--positions", os.path.join(EXAMPLES, "line5.pos")])
        self.wait(lambda: self.js("return plexa.view === plexa.net"), "the network view")
        self.click_node(1)
        self.click_node(2, add=True)
        self.wait(lambda: self.text("selection") == "1, 2", "nodes 1 and 2 selected")
        self.seek(3 * TICKS_PER_SECOND)

        # Played at ten times for a while, then paused: a moment reached by playing.
        self.click_speed("10")
        self.click("pause")
        self.wait(lambda: self.text("status") == "playing", "the replay to play")
        time.sleep(1)
        self.click("pause")
        self.wait(lambda: self.text("status") == "paused", "the replay to pause")
        at = self.js("return plexa.model.time")
        self.assertGreater(at, 8 * TICKS_PER_SECOND)
        self.assertLess(at, self.js("return plexa.model.span[1]") - 3 * TICKS_PER_SECOND, "played on to the end")
        played = self.picture("net", "timeline")
        self.assertGreater(self.js("return plexa.net.arrows.length"), 0)
        # Paused, the network view draws no frame again until what it shows changes, even
        # when the change comes from past the page's controls.
        frames = self.js("return plexa.net.frames")
        self.assertEqual(self.picture("net", "timeline"), played)
        self.assertEqual(self.js("return plexa.net.frames"), frames)
        self.js("plexa.selection.add(3)")
        self.assertNotEqual(self.picture("net")[0], played[0], "node 3 selected")
        self.js("plexa.selection.delete(3)")
        self.assertEqual(self.picture("net")[0], played[0])
        # Away and back: the same picture.
        self.seek(0)
        self.assertNotEqual(self.picture("net", "timeline"), played)
        self.seek(self.js("return plexa.model.span[1]"))
        self.assertEqual(self.seek(at), at)
        self.assertEqual(self.picture("net", "timeline"), played)

        # Stepped on by seconds, then that moment sought from elsewhere.
        def step(control):
            before = self.js("return plexa.model.shown")
            self.click(control)
            self.wait(lambda: self.js("return plexa.model.shown") != before, control)
        for _ in range(2):
            step("step-second")
        at = self.js("return plexa.model.time")
        stepped = self.picture("net", "timeline")
        self.seek(TICKS_PER_SECOND)
        self.assertEqual(self.seek(at), at)
        self.assertEqual(self.picture("net", "timeline"), stepped)
        # One message on, back, and on again: a message's moment is its place among the
        # events of its tick, which a seek by time does not tell apart.
        step("step-message")
        on = self.picture("net", "timeline")
        step("back-message")
        self.assertNotEqual(self.picture("net", "timeline"), on)
        step("step-message")
        self.assertEqual(self.picture("net", "timeline"), on)

    def page_log(self):
        """The page's log: (time, node, text) of every line it holds."""
        return [tuple(l) for l in self.js("""const l = plexa.model.log, out = [];
            for (let s = l.first; s < l.next; s++) out.push([l.time(s), l.node(s), l.text(s)]);
            return out;""")]

    def test_a_live_page_looks_back_and_follows_again_with_its_log_whole(self):
        # Long enough that the run still goes on when the page has looked back, on a busy machine too.
        with self.page_on_run(["-gui", "-b=1", "-t=60", 9], "usr1,led", ["--speed", "4"]) as (sim, _):
            self.wait(lambda: self.page_time() > 6 * TICKS_PER_SECOND, "six simulated seconds")
            self.assertTrue(self.js("return plexa.model.span[1] > 0 && !plexa.lookingBack"))
            held = self.page_log()
            t = 3 * TICKS_PER_SECOND
            self.assertEqual(self.seek(t), t)
            self.assertTrue(self.js("return plexa.lookingBack"))
            self.assertFalse(self.driver.find_element(By.ID, "follow").get_attribute("class").endswith(" on"))
            # The moment as the page saw it go by: its lines up to then, its LEDs.
            self.assertEqual(self.page_log(), [l for l in held if l[0] <= t])
            leds = {}
            for when, node, text in held:
                m = LED_LINE.match("%d: %s" % (node, text))
                if m and when <= t:
                    bit = LED_BITS[m.group(2)]
                    leds[node] = leds.get(node, 0) | bit if m.group(3) == "on" else leds.get(node, 0) & ~bit
            for node in range(9):
                self.wait(lambda: self.lit(node) == leds.get(node, 0), "node %d's LEDs at 3 s" % node, 3)
            # The bar goes on with the present, and the commands are for it.
            self.wait(lambda: self.page_time() > 8 * TICKS_PER_SECOND, "the present to go on")
            self.assertEqual(self.js("return plexa.model.time"), t)
            self.click_node(4)
            self.assertTrue(self.driver.find_element(By.ID, "present-hint").is_displayed())
            self.assertTrue(self.driver.find_element(By.ID, "turn-off").is_enabled())
            # Follow: the page's own log again, and what it missed, and on with the run.
            self.click("follow")
            self.wait(lambda: not self.js("return plexa.lookingBack"), "the page to follow the run")
            self.wait(lambda: self.text("status") == "ended", "the run to end", 40)
            self.assertEqual(sim.wait(20), 0)
            self.wait(lambda: len(self.page_log()) == len(app_lines(sim)), "every line on the page")
            self.assertEqual([(n, text) for _, n, text in self.page_log()],
                             [(int(l.split(": ", 1)[0]), l.split(": ", 1)[1]) for l in app_lines(sim)])
            self.assertEqual(self.page_log()[:len(held)], held)

    def test_ten_thousand_nodes_on_one_canvas(self):
        # A stand-in for a 10,000-node run at full speed: every node changes its LEDs ten
        # times a second, up to 100,000 messages a second, for three seconds.
        nodes, rounds = 10_000, 30
        texts = ["LEDS: Green on.\n", "LEDS: Red on.\n", "LEDS: Green off.\n", "LEDS: Yellow on.\n", "LEDS: Red off.\n"]
        events = [init_event(nodes)] + [debug_event(n, r * TICKS_PER_SECOND // 10 + n, texts[(r + n) % len(texts)])
                                        for r in range(rounds) for n in range(nodes)]
        with Bridge() as bridge:
            bridge.wait_for(r"open http://127\.0\.0\.1:8585/\n")
            self.driver.get("http://127.0.0.1:8585/")
            self.wait(lambda: self.text("status") == "waiting", "the page to wait for a run")
            with FloodingSim(events, hold=1, pace=(nodes, 0.1)) as sim:
                self.wait(lambda: self.text("nodecount") == "10000", "the start-up event's 10,000 nodes")
                self.wait(lambda: self.page_lines() > 2 * nodes, "the flood to reach the page")
                # Frames and messages over one second of the flood.
                frames, ms, lines = self.driver.execute_async_script("""const done = arguments[arguments.length - 1];
                    let n = 0; const t0 = performance.now(), l0 = plexa.model.log.length;
                    const tick = (t) => {
                      n++;
                      if (t - t0 < 1000) requestAnimationFrame(tick); else done([n, t - t0, plexa.model.log.length - l0]);
                    };
                    requestAnimationFrame(tick);""")
                lines_then = self.page_lines()
                self.assertEqual(self.text("status"), "running", "the flood ended before the frames were counted")
                self.assertGreater(lines, 0)
                print("10,000 tiles: %.1f frames per second while the page took %.0f messages a second (%d frames in "
                      "%.0f ms)" % (frames * 1000 / ms, lines * 1000 / ms, frames, ms), flush=True)
                self.wait(lambda: self.text("status") == "ended", "the stand-in's run to end", 60)
            self.assertEqual(sim.acks, len(events))
            self.assertGreater(self.page_lines(), lines_then)
            self.assertEqual(self.page_lines(), len(events) - 1)

            # Every tile is drawn, 9,999 as well: lit where the node's LEDs are.
            def tile_lit(node):
                return self.js("""const g = plexa.grid, c = document.getElementById('grid');
                    const ctx = c.getContext('2d'), dpr = c.width / c.clientWidth, p = g.tileCenter(arguments[0]);
                    const [r, gr, b] = ctx.getImageData(Math.round(p.x * dpr), Math.round(p.y * dpr), 1, 1).data;
                    return Math.max(r, gr, b) > 150;""", node)
            for node in (0, 999, 1000, 5003, 9999):
                leds = self.js("return plexa.model.leds[arguments[0]]", node)
                self.wait(lambda: tile_lit(node) == (leds != 0), "node %d's tile to show LEDs %d" % (node, leds), 3)

            # The wheel zooms in around the pointer: node 9,999 stays under it, drawn larger,
            # with its three LEDs, and a click selects it.
            before = self.js("return plexa.grid.tile(9999).size")
            for _ in range(8):
                self.js("""const g = plexa.grid, c = document.getElementById('grid'), r = c.getBoundingClientRect();
                    const p = g.tileCenter(9999);
                    c.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, clientX: r.left + p.x, clientY: r.top + p.y,
                                                             bubbles: true, cancelable: true}));""")
            self.assertGreater(self.js("return plexa.grid.tile(9999).size"), 5 * before)
            leds = self.js("return plexa.model.leds[9999]")
            self.wait(lambda: self.lit(9999) == leds, "node 9999's LEDs on its larger tile", 3)
            self.click_node(9999)
            self.wait(lambda: self.text("selection") == "9999", "node 9999 selected")


def main():
    """The tests of the __main__ module, or skipped when there is no browser or driver."""
    for setting, names in (BROWSER, DRIVER):
        if find_program(setting, names) is None:
            print("skipped: no %s on PATH, and %s names no program" % (" or ".join(names), setting))
            sys.exit(SKIPPED)
    unittest.main()


if __name__ == "__main__":
    main()
