"""Whole runs of the node application: what one and two nodes print over a few simulated
seconds with DBG set to usr1,led, to clock, to boot and to queue, compared byte for byte with
a model built from the timer's timeline, the clock's chain of tick events, the queue's order
and the boot times."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

COUNT = 3906  # ticks per clock count at the timer service's scale
FIRST_EXPIRY = 4_882_500
PERIOD = 3_886_470


def timeline():
    """Per clock interrupt of a node, from its first: the interval in counts the timer service
    programs next, and whether the counter's timer expired at that interrupt."""
    yield from [(230, False)] * 4 + [(100, False), (230, True)]
    while True:
        yield from [(230, False)] * 3 + [(75, False), (230, True)]


class EventHeap:
    """The queue's order, equal times included: sift up past strictly greater parents only,
    sift down to the right child unless the left one is strictly smaller."""

    def __init__(self):
        self.items = []

    def insert(self, key, item):
        a = self.items
        a.append((key, item))
        i = len(a) - 1
        while i > 0 and a[(i - 1) // 2][0] > a[i][0]:
            a[i], a[(i - 1) // 2] = a[(i - 1) // 2], a[i]
            i = (i - 1) // 2

    def pop(self):
        a = self.items
        top = a[0]
        last = a.pop()
        if a:
            a[0] = last
            i = 0
            while True:
                left, right = 2 * i + 1, 2 * i + 2
                if right < len(a):
                    child = left if a[left][0] < a[right][0] else right
                elif left < len(a):
                    child = left
                else:
                    break
                if a[child][0] >= a[i][0]:
                    break
                a[i], a[child] = a[child], a[i]
                if child == left and right >= len(a):
                    break
                i = child
        return top


class Tick:
    def __init__(self, node, interval):
        self.node, self.interval, self.valid = node, interval, True


class Model:
    """The run that the design gives for `nodes` nodes booting in a window of `interval`
    seconds and stopping at `seconds`: a list of (modes, line) in the order printed."""

    def __init__(self, nodes, seconds, interval=10, max_nodes=1000):
        self.lines = []
        self.heap = EventHeap()
        self.now = 0
        self.clock = [None] * nodes
        self.steps = [None] * nodes
        self.counter = [0] * nodes
        self.expiries = [[] for _ in range(nodes)]
        self.boots = h.boot_times(nodes, interval, max_nodes=max_nodes)
        self.run(nodes, seconds * h.TICKS_PER_SECOND)

    def say(self, modes, node, text):
        self.lines.append((modes, text if node is None else "%d: %s" % (node, text)))

    def program(self, node, counts):
        if self.clock[node] is not None:
            self.clock[node].valid = False
        ticks = counts * COUNT
        self.clock[node] = None
        if ticks > 0:
            self.say({"boot"}, node, "Clock initialized for mote %d to %d ticks.\n" % (node, ticks))
            tick = Tick(node, ticks)
            self.heap.insert(self.now + ticks, tick)
            self.clock[node] = tick

    def boot(self, node):
        self.say({"boot"}, node, "BOOT: Mote booting at time %s.\n" % h.time_text(self.now))
        self.steps[node] = timeline()
        self.counter[node] = 0
        self.program(node, 230)
        self.say({"boot"}, node, "LEDS: initialized.\n")

    def interrupt_task(self, node):
        counts, expired = next(self.steps[node])
        self.program(node, counts)
        if expired:
            c = self.counter[node] = self.counter[node] + 1
            self.expiries[node].append(self.now)
            self.say({"usr1"}, node, "timer fired, counter: %d\n" % c)
            for bit, colour in ((1, "Green"), (2, "Red"), (4, "Yellow")):
                self.say({"led"}, node, "LEDS: %s %s.\n" % (colour, "on" if c & bit else "off"))

    def run(self, nodes, limit):
        for text in ("SIM: EEPROM system initialized.\n", "SIM: spatial model initialized.\n",
                     "SIM: RFM model initialized at 40 kbit/sec.\n", "SIM: ADC model initialized.\n"):
            self.say({"sim", "boot"}, None, text)
        for node, at in enumerate(self.boots):
            self.heap.insert(at, node)
            # The hardware set-up leaves the last node current.
            self.say({"boot"}, nodes - 1, "BOOT: Scheduling for boot at %s.\n" % h.time_text(at))
        task = None
        current = nodes - 1
        while self.now < limit:  # the tasks of the event that reaches the limit never run
            if task is not None:
                task()
                task = None
            self.now, event = self.heap.pop()
            # Every node is on or booting, so no event is dropped: each one's pop is told with
            # the prefix of the node current before it, then its node is made current.
            mote = event if isinstance(event, int) else event.node
            self.say({"queue"}, current, "Popping event for mote %d with time %s.\n" % (mote, h.time_text(self.now)))
            current = mote
            self.say({"queue"}, mote, "Setting ZIR_LOCAL_ADDRESS to %d\n" % mote)
            if isinstance(event, int):
                self.boot(event)
            elif not event.valid:
                self.say({"clock"}, event.node, "CLOCK: invalid event discarded.\n")
            else:
                self.say({"clock"}, event.node, "CLOCK: event handled for mote %d at %s with interval of %d.\n"
                         % (event.node, h.time_text(self.now), event.interval))
                self.heap.insert(self.now + event.interval, event)
                task = (lambda n: lambda: self.interrupt_task(n))(event.node)
        self.say({"always"}, None, "Simulation of %d motes completed.\n" % nodes)

    def output(self, dbg):
        shown = set(dbg.split(",")) | {"error", "always"}
        return "".join(text for modes, text in self.lines if modes & shown)


class NodeApplication(unittest.TestCase):
    RUNS = [  # DBG, nodes, seconds, boot window
        ("usr1,led", 1, 6, 10),
        ("usr1,led", 2, 10, 10),
        ("usr1,led", 2, 5, 1),
        ("clock", 1, 3, 10),
        ("clock", 2, 9, 10),
        ("clock", 2, 4, 1),
        ("boot", 1, 3, 10),
        ("boot", 2, 9, 10),
        ("queue", 1, 3, 10),
        ("queue", 2, 5, 1),
        ("queue,clock,usr1", 2, 7, 1),
    ]

    def test_model_follows_the_timeline(self):
        model = Model(2, 12)
        for node, boot in enumerate(model.boots):
            expected = [boot + FIRST_EXPIRY + k * PERIOD for k in range(len(model.expiries[node]))]
            self.assertEqual(model.expiries[node], expected)
            self.assertGreaterEqual(len(expected), 1)

    def test_whole_output(self):
        for dbg, nodes, seconds, window in self.RUNS:
            with self.subTest(dbg=dbg, nodes=nodes, seconds=seconds, window=window):
                args = ["-t=%d" % seconds] + (["-b=%d" % window] if window != 10 else []) + [nodes]
                status, out, err = h.run(args, dbg=dbg, timeout=60)
                model = Model(nodes, seconds, window)
                self.assertTrue(any(model.expiries), "the run must show at least one expiry")
                self.assertEqual(err, "")
                self.assertEqual(out, model.output(dbg))
                self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
