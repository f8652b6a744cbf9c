"""Typed records from the real programs: a front end asks for them on the command port, naming
its event connection by its own port, and gets them from time 0 beside the events that every
front end gets; each record is checked against the run's own console lines. A front end that
does not ask gets no record; plexa, the counter application, takes the request as a command
it does not know; a request that names no connection, or comes twice, is refused."""

import os
import socket
import struct
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import plexa_harness as h  # noqa: E402

SENSE = os.environ.get("PLEXA_SENSE", "plexa-sense")
RADIOCOUNT = os.environ.get("PLEXA_RADIOCOUNT", "plexa-radiocount")
LINE5 = os.path.join(HERE, "..", "..", "examples", "line5.nss")
S = h.TICKS_PER_SECOND

RECORDS, ATTRIBUTE, FIGURE, DEBUG = 12, 16, 17, 0
ALL, ATTRIBUTES, FIGURES = 31, 8, 16
ATTRIBUTE_RECORD = struct.Struct("<24sBBHIdx64s")  # name, kind, cut, node, cuts, number, text (one pad)


def request(port, kinds, interval_ms=1000):
    return h.command(11, 0, 0, struct.pack("<HHI", port, kinds, interval_ms))


def attribute(payload):
    name, kind, cut, node, cuts, number, text = struct.unpack("<24sBBHId64s", payload)
    name = name.split(b"\0", 1)[0].decode()
    value = number if kind == 0 else text.split(b"\0", 1)[0].decode() if kind == 1 else (None if node == 65535 else node)
    return name, value


def figure(payload):
    module, name, kind, cut, count = struct.unpack_from("<24s32sBBH", payload)
    values = struct.unpack_from("<%dd" % count, payload, 64)
    return module.split(b"\0", 1)[0].decode() + "." + name.split(b"\0", 1)[0].decode(), values


class FrontEnd:
    """An event connection that keeps every event whole, in order, acknowledging each from a
    thread of its own; it asks for records first when `kinds` is given."""

    def __init__(self, kinds=None, interval_ms=1000):
        self.sock = h.connect(h.EVENT_PORT)
        self.port = self.sock.getsockname()[1]
        self.events = []
        if kinds is not None:
            commands = h.connect(h.COMMAND_PORT)
            commands.sendall(request(self.port, kinds, interval_ms))
            assert commands.recv(1) == b"\x01"
            commands.close()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(None)
        try:
            while True:
                self.events.append(h.read_event(self.sock))
        except (OSError, EOFError):
            pass

    def finish(self):
        self.thread.join(30)
        self.sock.close()
        return self.events

    def of_type(self, msg_type):
        return [e for e in self.events if e[0] == msg_type]


def console(stdout):
    """(node, text) of each node line of the console."""
    out = []
    for line in stdout.splitlines():
        node, _, text = line.partition(": ")
        if node.isdigit():
            out.append((int(node), text))
    return out


def beside_one_that_does_not_ask(test, args, dbg, binary, kinds, steer=None):
    """A run followed by a front end that does not ask and by one that asks for `kinds`: the
    first gets no record, and the events of the second less its records. `steer` runs once
    both are connected. The front end that asked, and the console."""
    with h.Sim(args, dbg=dbg, binary=binary) as sim:
        plain = FrontEnd()  # first: the run waits for the request of the one it waited for
        asking = FrontEnd(kinds)
        if steer is not None:
            steer()
        test.assertEqual(sim.wait(120), 0)
        asking.finish()
        plain.finish()
        out = sim.stdout
    test.assertTrue(all(e[0] < RECORDS for e in plain.events), "a front end that did not ask got a record")
    test.assertEqual([e for e in asking.events if e[0] < RECORDS], plain.events)
    return asking, out


class Sense(unittest.TestCase):
    def test_the_tree_as_attributes_from_time_0_beside_todays_stream(self):
        """Each "ROUTE: parent P, hops H" line of the console is node N's parent and hops
        attributes at the same moment; the front end that did not ask has every event but no
        record; both have the same debug events."""
        asking, out = beside_one_that_does_not_ask(self, ["-gui", "-rf=" + LINE5, "-b=1", "-t=30", "5"], "route,usr1",
                                                   SENSE, ALL & ~FIGURES)
        self.assertEqual(asking.events[0][0], RECORDS, "the beginning comes before every other event")
        kinds = struct.unpack("<HxxI", asking.events[0][3])
        self.assertEqual(kinds, (ALL & ~FIGURES, 1000))

        # The route the console tells, as attributes (an attribute record and its console line
        # are told at the same time by the same node).
        attrs = [(node, t) + attribute(p) for msg_type, node, t, p in asking.events if msg_type == ATTRIBUTE]
        debug = {}
        for msg_type, node, t, p in asking.events:
            if msg_type == DEBUG:
                debug.setdefault((node, h.debug_text(p)), []).append(t)
        routes = 0
        for node, text in console(out):
            if text.startswith("ROUTE: parent "):
                parent, hops = (int(w) for w in text[len("ROUTE: parent "):].split(", hops "))
                t = debug[(node, text + "\n")].pop(0)
                self.assertIn((node, t, "parent", parent), attrs, text)
                self.assertIn((node, t, "hops", float(hops)), attrs, text)
                routes += 1
        self.assertGreaterEqual(routes, 4)
        # The last of each node's: the line of 5 is the tree 4 -> 3 -> 2 -> 1 -> 0.
        last = {}
        for node, _, name, value in attrs:
            last[(node, name)] = value
        self.assertEqual([last[(n, "parent")] for n in range(5)], [None, 0, 1, 2, 3])
        self.assertEqual([last[(n, "hops")] for n in range(5)], [0, 1, 2, 3, 4])
        # What the sink counted of each origin's readings, as each origin's "delivered".
        arrived = {}
        for node, text in console(out):
            if text.startswith("SENSE: reading "):
                origin = int(text.split(" from node ")[1].split(",")[0])
                arrived[origin] = arrived.get(origin, 0) + 1
        self.assertEqual({n: v for (n, name), v in last.items() if name == "delivered"},
                         {n: float(c) for n, c in arrived.items()})


class RadioCount(unittest.TestCase):
    def test_the_counter_heard_and_whom_from_and_the_figures_at_their_interval(self):
        with h.Sim(["-gui", "-b=1", "-t=12", "3"], dbg="usr1", binary=RADIOCOUNT) as sim:
            fe = FrontEnd(ATTRIBUTES | FIGURES, 2000)
            self.assertEqual(sim.wait(60), 0)
            fe.finish()
            out = sim.stdout
        heard = [(n, t) + attribute(p) for msg_type, n, t, p in fe.events if msg_type == ATTRIBUTE]
        times = [t for msg_type, n, t, p in fe.events if msg_type == DEBUG and h.debug_text(p).startswith("received counter")]
        received = [(n, text) for n, text in console(out) if text.startswith("received counter: ")]
        self.assertEqual(len(received), len(times))
        self.assertGreater(len(received), 10)
        for (node, text), t in zip(received, times):
            counter, sender = (int(w) for w in text[len("received counter: "):].split(" from "))
            self.assertIn((node, t, "counter_heard", float(counter)), heard)
            self.assertIn((node, t, "heard_from", sender), heard)
        self.assertEqual(len(heard), 2 * len(received))

        # Figures every 2 s from the beginning: the counts of sent counters each node's console
        # shows up to then (the record follows the first event at or after each multiple).
        figures = [(t, figure(p)) for msg_type, n, t, p in fe.events if msg_type == FIGURE]
        sent = [(t, values) for t, (name, values) in figures if name == "RadioCount.sent"]
        self.assertEqual([t // (2 * S) for t, _ in sent], list(range(len(sent))))
        self.assertGreaterEqual(len(sent), 6)
        sends = [(n, t) for msg_type, n, t, p in fe.events
                 if msg_type == DEBUG and h.debug_text(p).startswith("sent counter")]
        for t, values in sent:
            self.assertEqual(len(values), 3)
            for node in range(3):
                before = sum(1 for n, at in sends if n == node and at < t)
                self.assertIn(values[node], (before, before + 1), (t, node))
        self.assertGreater(sum(sent[-1][1]), sum(sent[1][1]))
        # The radio's share of time on as of each record: this MAC never sleeps, so from each
        # node's boot on the share only grows toward 1.
        duty = [values for t, (name, values) in figures if name == "Radio.radio_duty_cycle"]
        self.assertEqual(len(duty), len(sent))
        for node in range(3):
            series = [values[node] for values in duty[1:]]
            self.assertEqual(series, sorted(series))
            self.assertTrue(0.8 < series[-1] <= 1.0, series)


# Four nodes that all hear each other; the link between 0 and 2 flips a bit in a hundred, so
# that some of their frames fail their checksum or are never found.
MESH4 = """0:1 0.0
0:2 0.01
0:3 0.0
1:0 0.0
1:2 0.0
1:3 0.0
2:0 0.01
2:1 0.0
2:3 0.0
3:0 0.0
3:1 0.0
3:2 0.0
"""
FRAME, RECEPTION, RADIO_SENT = 13, 14, 1
FRAMES, RECEPTIONS = 1, 2
RECEIVED, CRC, CUT, NOTHING, RADIO_OFF = range(5)
FRAME_RECORD = struct.Struct("<II44sH2x")  # frame, bits, packet, reached
RECEPTION_RECORD = struct.Struct("<IHBx")  # frame, sender, outcome


def packet_fields(packet):
    """addr, type, group, length and the data bytes of a 44-byte packet record."""
    addr, msg_type, group, length = struct.unpack_from("<HBBB", packet)
    return addr, msg_type, group, length, packet[5:5 + length]


class RadioFrames(unittest.TestCase):
    def test_each_frame_and_what_became_of_it_at_every_node_it_reached(self):
        """Against the same run's console: one frame record per "goes on the air" line, with
        its bits, its reach and the packet its radio-sent event carries; one reception record
        per reached node, whose outcomes add up to the frame layer's lines and to what the
        application says it received, from whom; node 3, switched off at 5 s, has its radio
        off for every later frame. The front end that did not ask gets the same events
        without a record."""
        off_at = 5 * S

        def switch_off():
            commands = h.connect(h.COMMAND_PORT)
            commands.sendall(h.command(6, 3, off_at))  # turn node 3 off
            self.assertEqual(commands.recv(1), b"\x01")
            commands.close()
        with tempfile.TemporaryDirectory() as tmp:
            topology = os.path.join(tmp, "mesh4.nss")
            with open(topology, "w") as f:
                f.write(MESH4)
            asking, out = beside_one_that_does_not_ask(self, ["-gui", "-rf=" + topology, "-b=1", "-t=10", "4"],
                                                       "radio,packet,crc,usr1", RADIOCOUNT, FRAMES | RECEPTIONS,
                                                       switch_off)
        links = {tuple(int(n) for n in line.split()[0].split(":")) for line in MESH4.splitlines()}

        lines = console(out)
        on_air = [(n, text) for n, text in lines if " bits goes on the air" in text]
        frames = {}
        order = []
        for msg_type, node, t, p in asking.events:
            if msg_type == FRAME:
                number, bits, packet, reached = FRAME_RECORD.unpack(p)
                self.assertNotIn(number, frames)
                frames[number] = (node, t, bits, reached, packet)
                order.append(number)
        self.assertEqual(len(order), len(on_air))
        self.assertGreater(len(order), 20)
        for number, (n, text) in zip(order, on_air):
            node, _, bits, reached, _ = frames[number]
            said_bits, said_reached = (int(w) for w in text[len("RADIO: frame of "):].split(" nodes")[0]
                                       .split(" bits goes on the air, "))
            self.assertEqual((node, bits, reached), (n, said_bits, said_reached), text)
        # The packet of each frame is the one its sender's radio-sent event reports, in order.
        for sender in range(4):
            carried = [packet_fields(frames[k][4]) for k in order if frames[k][0] == sender]
            sent = [packet_fields(p) for msg_type, node, _, p in asking.events if msg_type == RADIO_SENT and node == sender]
            self.assertEqual(carried[:len(sent)], sent, sender)
            self.assertLessEqual(len(carried) - len(sent), 1, "only the last frame may still be on the air")

        told = {}
        outcomes = {o: 0 for o in range(5)}
        received = {}
        for msg_type, node, t, p in asking.events:
            if msg_type != RECEPTION:
                continue
            number, sender, outcome = RECEPTION_RECORD.unpack(p)
            self.assertIn(number, frames)
            self.assertEqual(sender, frames[number][0])
            self.assertIn((sender, node), links)
            self.assertGreaterEqual(t, frames[number][1])
            told.setdefault(number, []).append(node)
            outcomes[outcome] += 1
            if outcome == RECEIVED:
                received[(node, sender)] = received.get((node, sender), 0) + 1
            handed = frames[number][1]
            if node == 3 and handed > off_at:
                self.assertEqual(outcome, RADIO_OFF, (number, handed))
            elif handed + 2 * (frames[number][2] + 1) * 100 < off_at or node != 3:
                self.assertNotEqual(outcome, RADIO_OFF, (node, number))
        for number, (_, _, _, reached, _) in frames.items():
            self.assertEqual(len(set(told.get(number, []))), reached, number)
            self.assertEqual(len(told.get(number, [])), reached, number)

        def said(prefix):
            return sum(1 for _, text in lines if text.startswith(prefix))
        self.assertEqual(outcomes[RECEIVED], said("PACKET: received a frame"))
        self.assertEqual(outcomes[CRC], said("CRC: frame dropped"))
        self.assertEqual(outcomes[CUT], said("PACKET: frame lost after") + said("PACKET: frame dropped: length"))
        heard = {}
        for node, text in lines:
            if text.startswith("received counter: "):
                sender = int(text.split(" from ")[1])
                heard[(node, sender)] = heard.get((node, sender), 0) + 1
        self.assertEqual(received, heard)
        self.assertGreater(outcomes[CRC] + outcomes[NOTHING], 0, "the lossy link lost nothing")
        self.assertGreater(outcomes[RADIO_OFF], 0)


class Refusals(unittest.TestCase):
    def test_no_such_connection_and_twice_are_refused_with_the_usual_error(self):
        # -s=0: no node boots, and the run waits for commands until it is interrupted.
        with h.Sim(["-gui", "-s=0", "2"], dbg="usr1", binary=RADIOCOUNT) as sim:
            fe = FrontEnd(ATTRIBUTES)
            commands = h.connect(h.COMMAND_PORT)
            for r in (request(fe.port, ATTRIBUTES), request(1, ATTRIBUTES)):
                commands.sendall(r)
                self.assertEqual(commands.recv(1), b"\x01")
            commands.close()
            sim.wait_for("no event connection has that port")
            self.assertEqual(sim.interrupt(), 0)
            fe.finish()
            out = sim.stdout
        said = ["ERROR: Dropping command type 11 for event port %d: records go there already." % fe.port,
                "ERROR: Dropping command type 11 for event port 1: no event connection has that port."]
        for text in said:
            self.assertIn(text + "\n", out)
            self.assertIn(text + "\n", [h.debug_text(p) for msg_type, _, _, p in fe.events if msg_type == DEBUG])
        self.assertEqual(len(fe.of_type(RECORDS)), 1)


class CounterApplication(unittest.TestCase):
    def test_plexa_takes_the_request_as_a_command_it_does_not_know(self):
        with h.Sim(["-gui", "-s=0", "2"], dbg="usr1,sim") as sim:
            fe = FrontEnd(ALL)
            sim.wait_for("SIM: Unrecognizable command type received from Vistrel 11\n")
            self.assertEqual(sim.interrupt(), 0)
            fe.finish()
            out = sim.stdout
        self.assertIn("SIM: Unrecognizable command type received from Vistrel 11\n", out)
        self.assertTrue(fe.events)
        self.assertTrue(all(e[0] < RECORDS for e in fe.events))


if __name__ == "__main__":
    unittest.main(verbosity=2)
