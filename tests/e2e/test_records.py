"""Typed records from the real programs: a front end asks for them on the command port, naming
its event connection by its own port, and gets them from time 0 beside the events that every
front end gets; each record is checked against the run's own console lines. A front end that
does not ask gets no record; plexa, the counter application, takes the request as a command
it does not know; a request that names no connection, or comes twice, is refused."""

import os
import socket
import struct
import sys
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


class Sense(unittest.TestCase):
    def test_the_tree_as_attributes_from_time_0_beside_todays_stream(self):
        """Each "ROUTE: parent P, hops H" line of the console is node N's parent and hops
        attributes at the same moment; the front end that did not ask has every event but no
        record; both have the same debug events."""
        with h.Sim(["-gui", "-rf=" + LINE5, "-b=1", "-t=30", "5"], dbg="route,usr1", binary=SENSE) as sim:
            plain = FrontEnd()  # first: the run waits for the request of the one it waited for
            asking = FrontEnd(ALL & ~FIGURES)
            self.assertEqual(sim.wait(60), 0)
            asking.finish()
            plain.finish()
            out = sim.stdout
        self.assertTrue(all(e[0] < RECORDS for e in plain.events), "a front end that did not ask got a record")
        self.assertEqual([e for e in asking.events if e[0] < RECORDS], plain.events)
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
