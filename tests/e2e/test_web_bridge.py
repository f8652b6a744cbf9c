"""plexa-web beside a real simulator, spoken to as a page would. Only its own page may steer
the run: a WebSocket from another Origin, a request naming another Host, a request without
the token where one is needed, and every malformed command are refused, logged once, and
reach nothing; the simulator's own trace (DBG=sim) shows which commands did reach it. And
the bridge waits for a run, hands every message of it to the page in order, and follows
the next run when one ends."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

from plexa_harness import Sim
from plexa_harness import TICKS_PER_SECOND, end_process
from web_harness import OWN_ORIGIN, PORT, Bridge, FloodingSim, WebSocket, debug_event, http_get, init_event

STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "stand_in_sim.py")

APP_LINE = re.compile(r"^(\d+): (.*)$", re.M)

COMMAND_LINE = re.compile(r"SIM: Command type (\d+) mote (\d+) ")


def commands_seen(sim):
    """The commands of the pages that reached the simulator; the bridge's own request for typed
    records, once a run, is not one of them."""
    return [(int(t), int(m)) for t, m in COMMAND_LINE.findall(sim.stdout) if t != "11"]


def records_requests(sim):
    return [(int(t), int(m)) for t, m in COMMAND_LINE.findall(sim.stdout) if t == "11"]


class WebAccess(unittest.TestCase):
    def start(self, bridge_args=()):
        # -gui: the simulator waits until the bridge follows it, so the run is there to steer.
        sim = self.enterContext(Sim(["-gui", "-l=1", 3], dbg="sim"))
        bridge = self.enterContext(Bridge(bridge_args))
        bridge.wait_for(r"run 1: following the simulator")
        return sim, bridge

    def assert_logged_once(self, bridge, text, start=0):
        bridge.wait_for(re.escape(text), start=start)
        self.assertEqual(bridge.log[start:].count(text), 1, bridge.log)

    def turn_off(self, ws, node, request_id):
        ws.send_json({"id": request_id, "cmd": "off", "node": node})
        reply = ws.reply_to(request_id)
        self.assertEqual(reply["type"], "reply", reply)

    def test_websocket_from_another_origin_is_refused_and_steers_nothing(self):
        sim, bridge = self.start()
        for origin in ["http://evil.example", "http://127.0.0.1:8586", "null", None]:
            with self.subTest(origin=origin), WebSocket(origin=origin) as ws:
                self.assertEqual(ws.status, 403)
                try:  # a command sent anyway goes nowhere
                    ws.send_json({"cmd": "off", "node": 1})
                except OSError:
                    pass
                self.assert_logged_once(bridge, 'Origin "%s" is not this bridge' % (origin or "(none)"))
        # Our own page's origin is taken, and its command is the only one the simulator sees.
        with WebSocket(origin=OWN_ORIGIN) as ws:
            self.assertEqual(ws.status, 101)
            self.turn_off(ws, 2, 1)
        sim.wait_for("SIM: Turning off mote 2\n")
        self.assertEqual(commands_seen(sim), [(6, 2)])

    def test_request_naming_another_host_is_refused(self):
        _, bridge = self.start()
        for host in ["evil.example:%d" % PORT, "127.0.0.1.evil.example:%d" % PORT, "127.0.0.1:9999", ""]:
            with self.subTest(host=host):
                mark = len(bridge.log)
                status, _, body = http_get("/", host=host)
                self.assertEqual(status, 403)
                self.assertNotIn(b"<html", body)
                self.assert_logged_once(bridge, "refused GET / from 127.0.0.1:", start=mark)
        with WebSocket(host="rebound.example:%d" % PORT) as ws:  # a rebinding page's WebSocket
            self.assertEqual(ws.status, 403)
        for host in ["127.0.0.1:%d" % PORT, "localhost:%d" % PORT]:
            status, headers, body = http_get("/", host=host)
            self.assertEqual(status, 200, host)
            self.assertIn(b"<html", body)
            self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])

    def test_malformed_commands_get_an_error_and_reach_nothing(self):
        sim, bridge = self.start()
        cases = [
            ("{not json", "malformed JSON"),
            ('{"cmd":"reboot","node":1}', "unknown command"),
            ('{"cmd":"off","node":1000}', "node must be an integer from 0 to 999"),
            ('{"cmd":"adc","node":1,"port":0,"value":65536}', "value must be an integer from 0 to 65535"),
            ('{"cmd":"link","from":1,"to":2,"prob":1.5}', "prob must be a number from 0 to 1"),
            ('{"cmd":"step","by":"message"}', "pause the run before stepping it"),
        ]
        with WebSocket() as ws:
            self.assertEqual(ws.status, 101)
            for text, error in cases:
                with self.subTest(text=text):
                    ws.send(text)
                    reply = ws.recv_until(lambda m: m["type"] == "error")
                    self.assertEqual(reply["message"], error)
                    self.assert_logged_once(bridge, ": " + error + "\n")
            ws.send(b"\x01\x02", opcode=2)
            self.assertEqual(ws.recv_until(lambda m: m["type"] == "error")["message"], "commands are JSON text")
            # The bridge is still there for good commands, and they are all that arrive.
            self.turn_off(ws, 1, 5)
            ws.send("x" * 5000)  # longer than any command: the bridge closes this page
            self.read_until_closed(ws)
        sim.wait_for("SIM: Turning off mote 1\n")
        self.assertEqual(commands_seen(sim), [(6, 1)])
        self.assertEqual(records_requests(sim), [(11, 0)])  # plexa takes it as a command it does not know
        bridge.wait_for(r"refused a message from page [\d.:]+: longer than 4096 bytes")

    def read_until_closed(self, ws):
        try:
            while ws.recv() is not None:
                pass
        except (EOFError, OSError):
            pass

    def test_listening_beyond_loopback_needs_the_token(self):
        sim, bridge = self.start(["--listen", "0.0.0.0:%d" % PORT])
        token = bridge.wait_for(r"open http://[^/\s]+:%d/\?token=([0-9a-f]{64})\n" % PORT).group(1)
        self.assertEqual(bridge.log.count(token), 1, "the token is written once, in the address to open")
        wrong = token[:-1] + ("0" if token[-1] != "0" else "1")

        status, _, _ = http_get("/")
        self.assertEqual(status, 403)
        status, _, _ = http_get("/?token=" + wrong)
        self.assertEqual(status, 403)
        status, headers, body = http_get("/?token=" + token)
        self.assertEqual(status, 200)
        self.assertIn(b"<html", body)
        cookie = headers["set-cookie"].split(";")[0]
        self.assertEqual(cookie, "plexa-token-%d=%s" % (PORT, token))
        self.assertIn("HttpOnly", headers["set-cookie"])
        self.assertIn("SameSite=Strict", headers["set-cookie"])
        self.assertEqual(http_get("/app.js", cookie=cookie)[0], 200)
        self.assertEqual(http_get("/app.js")[0], 403)

        with WebSocket() as ws:
            self.assertEqual(ws.status, 403)
        with WebSocket(path="/ws?token=" + wrong) as ws:
            self.assertEqual(ws.status, 403)
        with WebSocket(path="/ws?token=" + token) as ws:
            self.assertEqual(ws.status, 101)
            self.turn_off(ws, 1, 1)
        with WebSocket(cookie=cookie) as ws:
            self.assertEqual(ws.status, 101)
            self.turn_off(ws, 2, 2)
        sim.wait_for("SIM: Turning off mote 2\n")
        self.assertEqual(commands_seen(sim), [(6, 1), (6, 2)])
        self.assertEqual(bridge.log.count(token), 1, "refusals never write what they were given")


class WebRuns(unittest.TestCase):
    def test_waits_follows_every_message_and_follows_the_next_run(self):
        bridge = self.enterContext(Bridge())
        ws = self.enterContext(WebSocket())
        self.assertEqual(ws.status, 101)
        hello = ws.recv_until(lambda m: m["type"] == "state")
        self.assertEqual(hello["status"], "waiting")
        self.assertTrue(hello["full"])

        # A short run at full speed: everything it printed reaches the page, in order.
        lines = []
        with Sim(["-gui", "-t=20", 5], dbg="usr1,led") as sim:
            def collect(m):
                if m["type"] == "state":
                    t = m["t0"]
                    log = m["log"]
                    for i in range(0, len(log), 4):
                        t += log[i]
                        lines.append((log[i + 1], log[i + 2]))
                return m["type"] == "state" and m["status"] == "ended"
            ended = ws.recv_until(collect, timeout=30)
            self.assertEqual(sim.wait(30), 0)
        printed = [(int(n), text) for n, text in APP_LINE.findall(sim.stdout)]
        self.assertGreater(len(printed), 200)
        self.assertEqual(lines, printed)
        self.assertEqual(ended["messages"], len(printed))
        self.assertEqual(ended["nodes"], 5)
        bridge.wait_for(r"run 1 ended: the simulator closed the event connection; %d messages" % len(printed))

        # The next run is followed afresh, and commands go to its command port.
        with Sim(["-gui", "-l=1", 3], dbg="sim") as sim:
            state = ws.recv_until(lambda m: m["type"] == "state" and m["run"] == ended["run"] + 1)
            self.assertEqual(state["status"], "running")
            self.assertTrue(state["full"])
            ws.send_json({"id": 1, "cmd": "off", "node": 1})
            reply = ws.reply_to(1)
            self.assertEqual(reply["type"], "reply", reply)
            sim.wait_for("SIM: Turning off mote 1\n")


class WebFellBehind(unittest.TestCase):
    def test_a_page_that_fell_behind_is_told_what_it_missed_and_gets_every_node_anew(self):
        # Long lines, and far more of them than a page that reads nothing can be sent:
        # the bridge keeps a bound on what waits for each page and skips batches past it.
        nodes = 50
        filler = "x" * 480
        events = [init_event(nodes)] + [debug_event(n, n, "LEDS: Red on.\n") for n in range(nodes)]
        events += [debug_event(i % nodes, nodes + i, "%s %d\n" % (filler, i)) for i in range(120_000)]
        bridge = self.enterContext(Bridge())
        ws = self.enterContext(WebSocket())
        self.assertEqual(ws.recv_until(lambda m: m["type"] == "state")["status"], "waiting")
        with FloodingSim(events, hold=3) as sim:
            bridge.wait_for(r"run 1: following the simulator")
            # Reading nothing until the bridge has taken every event: far more than its bound.
            deadline = time.monotonic() + 60
            while sim.acks < len(events) and time.monotonic() < deadline:
                time.sleep(0.1)
            received, skipped, after_skip, ended = 0, 0, None, None
            while ended is None:
                m = ws.recv()
                self.assertIsNotNone(m, "the bridge closed the page")
                if m["type"] == "skipped":
                    skipped += m["count"]
                    after_skip = after_skip or "next"
                elif m["type"] == "state":
                    received += len(m["log"]) // 4
                    if after_skip == "next":
                        after_skip = m
                    if m["status"] == "ended":
                        ended = m
        self.assertEqual(sim.acks, len(events))
        self.assertGreater(skipped, 0, "the page never fell behind: nothing was checked")
        # Every message is either on the page or counted as missed.
        self.assertEqual(ended["messages"], len(events) - 1)
        self.assertEqual(received + skipped, ended["messages"])
        # The first state after the notice is a full picture: every node, not only those
        # that changed since the last batch the page took.
        self.assertTrue(after_skip["full"], after_skip)
        self.assertEqual(sorted(after_skip["changed"][0::4]), list(range(nodes)))


class WebUnreadable(unittest.TestCase):
    def test_an_event_the_library_cannot_decode_is_let_go_and_the_run_goes_on(self):
        second = TICKS_PER_SECOND
        short_radio = {"t": second + 5, "node": 1, "msg_type": 1, "payload_hex": "00" * 10}  # a radio event is 44 bytes
        script = {"command_port": None, "linger": 0, "events": [
            {"type": "init", "node": 65535, "nodes": 3},
            {"type": "debug", "t": second, "node": 1, "text": "LEDS: Red on.\n"}, short_radio,
            {"type": "debug", "t": 2 * second, "node": 2, "text": "LEDS: Green on.\n"}, short_radio,
            {"type": "debug", "t": 3 * second, "node": 2, "text": "timer fired, counter: 1\n"},
            {"wait": 0.5}]}
        bridge = self.enterContext(Bridge())
        ws = self.enterContext(WebSocket())
        sim = subprocess.run([sys.executable, STAND_IN, "-"], input=json.dumps(script), capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(sim.returncode, 0, sim.stderr)
        said = [json.loads(line) for line in sim.stdout.splitlines()]
        self.assertEqual(said[-1], {"done": True, "acks": 6})
        lines = []

        def collect(m):
            if m["type"] == "state":
                lines.extend(m["log"][i + 2] for i in range(0, len(m["log"]), 4))
            return m["type"] == "state" and m["status"] == "ended"
        ended = ws.recv_until(collect, timeout=20)
        self.assertEqual(lines, ["LEDS: Red on.", "LEDS: Green on.", "timer fired, counter: 1"])
        self.assertEqual(ended["messages"], 3)
        bridge.wait_for(r"run 1 ended: the simulator closed the event connection; 3 messages in [\d.]+ s "
                        r"\(\d+ per second\); 2 events not read\n")
        self.assertEqual(bridge.log.count("could not read"), 1, bridge.log)
        self.assertIn("run 1: let go an event it could not read (radio event with a payload of 10 bytes", bridge.log)


class WebPace(unittest.TestCase):
    def test_events_held_by_the_pace_reach_the_page_when_their_time_comes(self):
        # At 1x, an event 19 simulated seconds after the one before waits 19 s, and the page
        # keeps showing the time it is due after, not the time of the event waiting.
        second = TICKS_PER_SECOND
        script = {"command_port": None, "linger": 0, "events": [
            {"type": "init", "node": 65535, "nodes": 2},
            {"type": "debug", "t": 0, "node": 0, "text": "timer fired, counter: 1\n"},
            {"type": "debug", "t": second, "node": 1, "text": "timer fired, counter: 1\n"},
            {"type": "debug", "t": 20 * second, "node": 0, "text": "timer fired, counter: 2\n"}]}
        bridge = self.enterContext(Bridge(["--speed", "1"]))
        ws = self.enterContext(WebSocket())
        sim = subprocess.Popen([sys.executable, STAND_IN, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(end_process, sim)
        sim.stdin.write(json.dumps(script))
        sim.stdin.close()
        first = ws.recv_until(lambda m: m["type"] == "state" and m["messages"] > 0)
        begun = time.monotonic()
        times, at_one = [first["time"]], None
        while time.monotonic() - begun < 3:
            m = ws.recv()
            if m["type"] == "state":
                times.append(m["time"])
                if m["time"] == second and at_one is None:
                    at_one = time.monotonic() - begun
        self.assertEqual(max(times), second, times)
        self.assertIsNotNone(at_one, times)
        self.assertTrue(0.6 < at_one < 1.6, at_one)
        # Stopping, the bridge lets the held event go: the stand-in is not left waiting.
        end_process(bridge.proc)
        self.assertEqual(sim.wait(10), 0)
        self.assertIn('"acks": 4', sim.stdout.read())


if __name__ == "__main__":
    unittest.main()
