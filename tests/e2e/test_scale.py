"""A simulator built for more than 1000 nodes (PLEXA_SCALE_BIN, of the limit PLEXA_SCALE_LIMIT):
a run of every node it takes boots, runs and ends exactly as the node application's model says,
the first count past the limit is refused naming it, and the command port takes the last node
and refuses the next one with the range message."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402
from test_node_app import Model  # noqa: E402

LIMIT = int(os.environ.get("PLEXA_SCALE_LIMIT", "10000"))
h.PLEXA = os.environ.get("PLEXA_SCALE_BIN", h.PLEXA)

TURN_ON = 5
SET_LINK = 9


def set_link(sender, receiver, scaled):
    return h.command(SET_LINK, sender, 0, struct.pack("<HHI", receiver, 0, scaled))


class LargeBuild(unittest.TestCase):
    def test_every_node_boots_runs_and_ends(self):
        # Its spatial model places every node the build could have before the boot times are
        # drawn, so the model skips three draws for each of them.
        status, out, err = h.run(["-b=1", "-t=3", LIMIT], dbg="boot,usr1", timeout=90)
        model = Model(LIMIT, 3, 1, max_nodes=LIMIT)
        self.assertTrue(all(model.expiries), "every node must expire at least once")
        self.assertEqual(err, "")
        self.assertEqual(status, 0)
        self.assertEqual(out, model.output("boot,usr1"))

    def test_node_count_past_the_limit_is_refused(self):
        status, out, err = h.run([LIMIT + 1], dbg="all")
        self.assertEqual((status, out), (255, ""))
        self.assertEqual(err, "Quil: I am compiled for maximum of %d nodes and you have specified %d nodes.\n"
                              "Quil: Exiting...\n" % (LIMIT, LIMIT + 1))
        if LIMIT != 1000:  # the usual build's help is the text it always was
            status, _, err = h.run(["-h"])
            self.assertEqual(status, 255)
            self.assertIn("  num_nodes         number of nodes to simulate, 1 to %d in this build\n" % LIMIT, err)

    def test_command_port_takes_the_last_node_and_refuses_the_next(self):
        last = LIMIT - 1
        cases = [  # the command, the line it must print
            (h.command(TURN_ON, last), "SIM: Turning on mote %d\n%d: Clock initialized for mote %d to 898380 ticks.\n"
                                       "%d: LEDS: initialized.\n" % (last, last, last, last)),
            (h.command(TURN_ON, LIMIT), "ERROR: Dropping command type 5 for mote %d: motes are numbered below %d.\n"
                                        % (LIMIT, LIMIT)),
            (set_link(last, 0, 5000), "%d: RFM: KVX: Setting loss prob %d->0 to 0.500\n" % (last, last)),
            (set_link(0, last, 2500), "%d: RFM: KVX: Setting loss prob 0->%d to 0.250\n" % (last, last)),
            (set_link(0, LIMIT, 2500), "ERROR: Dropping command type 9 for link 0->%d: motes are numbered below %d.\n"
                                       % (LIMIT, LIMIT)),
            (set_link(65535, 0, 2500), "ERROR: Dropping command type 9 for link 65535->0: motes are numbered "
                                       "below %d.\n" % LIMIT),
        ]
        # No node boots by itself, and the run keeps to real time: the node turned on does not
        # flood the output while the commands go on.
        with h.Sim(["-s=0", "-l=1", LIMIT], dbg="sim,boot,usr1") as sim:
            sock = h.connect(h.COMMAND_PORT)
            try:
                for message, line in cases:
                    with self.subTest(line=line):
                        sock.sendall(message)
                        self.assertEqual(len(h.recv_exactly(sock, 1)), 1)
                        sim.wait_for(line, timeout=20)
            finally:
                sock.close()
            sim.wait_for("%d: timer fired, counter: 1\n" % last)  # and it runs
            self.assertNotIn("Turning on mote %d\n" % LIMIT, sim.stdout)
            self.assertNotIn("\n%d: " % LIMIT, sim.stdout)
            self.assertEqual(sim.interrupt(), 0)


if __name__ == "__main__":
    unittest.main()
