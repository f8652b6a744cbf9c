"""The front-end link end to end: the real plexa with real TCP clients on the two ports,
checking event bytes, acknowledgement pacing, slot order, commands and their effects."""

import os
import select
import signal
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plexa_harness import (COMMAND_PORT, EVENT_PORT, HEADER, Sim, boot_times, command,  # noqa: E402
                           connect, debug_text, read_event, recv_exactly, time_text)

AM_DEBUGMSGEVENT, AM_PLEXAINITEVENT = 0, 4
TURN_ON, TURN_OFF, RADIO, UART, SET_LINK, SET_ADC = 5, 6, 7, 8, 9, 10


def readable(sock, seconds):
    return bool(select.select([sock], [], [], seconds)[0])


def read_ack(sock):
    return recv_exactly(sock, 1)


def closed_by_peer(sock, timeout=5):
    """True when the other side closes the connection without sending anything."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class Listener:
    """An event client that acknowledges everything and keeps what it got."""

    def __init__(self, sock):
        self.sock = sock
        self.events = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(None)
        try:
            while True:
                ev = read_event(self.sock)
                with self.cond:
                    self.events.append(ev)
                    self.cond.notify_all()
        except (OSError, EOFError):
            pass

    def wait_for(self, pred, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for ev in self.events:
                    if pred(ev):
                        return ev
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such event; last ones: %r" % [debug_text(e[3]) for e in self.events[-5:]])
                self.cond.wait(left)

    def latest_time(self):
        with self.cond:
            return max((e[2] for e in self.events), default=0)

    def texts(self):
        with self.cond:
            return [debug_text(e[3]) for e in self.events]


def text_is(prefix):
    return lambda ev: ev[0] == AM_DEBUGMSGEVENT and debug_text(ev[3]).startswith(prefix)


class GuiStartUp(unittest.TestCase):
    def test_init_event_comes_first_then_booting_nodes_with_their_times(self):
        with Sim(["-gui", "12"], dbg="boot,sim") as sim:
            cmd = connect(COMMAND_PORT)
            sim.wait_for("SIM: Waiting for connection from GUI...\n")
            time.sleep(0.5)
            self.assertNotIn("BOOT: Scheduling", sim.stdout)  # the command port alone does not release it
            ev = connect(EVENT_PORT)
            raw = recv_exactly(ev, 18)
            self.assertEqual(raw, bytes.fromhex("0004ffff0000000000000000 0004 0c000000".replace(" ", "")))
            ev.sendall(b"\x01")
            times = boot_times(12)
            got = {}
            while len(got) < 12:
                msg_type, mote, ticks, payload = read_event(ev)
                self.assertEqual(msg_type, AM_DEBUGMSGEVENT)
                self.assertEqual(len(payload), 512)
                text = debug_text(payload)
                self.assertFalse(text.startswith("SIM: "), text)  # DBG_SIM is never forwarded
                if text.startswith("BOOT: Mote booting"):
                    self.assertEqual(text, "BOOT: Mote booting at time %s.\n" % time_text(times[mote]))
                    self.assertEqual(ticks, times[mote])
                    got[mote] = ticks
            out = sim.stdout
            self.assertIn("SIM: Got client connection fd", out)
            self.assertIn("SIM: event queue initialized.\n", out)
            self.assertLess(out.index("SIM: Got client connection fd"), out.index("BOOT: Scheduling"))
            cmd.close()
            ev.close()

    def test_first_debug_event_bytes(self):
        # The scheduling messages carry the prefix of the last node made current at start-up.
        with Sim(["-gui", "3"], dbg="boot") as sim:
            ev = connect(EVENT_PORT)
            read_event(ev)
            raw = recv_exactly(ev, 14 + 512)
            ev.sendall(b"\x01")
            self.assertEqual(raw[:14], bytes.fromhex("0000" "0002" "0000000000000000" "0200"))
            text = "BOOT: Scheduling for boot at %s.\n" % time_text(boot_times(3)[0])
            self.assertEqual(raw[14:14 + len(text) + 1], text.encode() + b"\0")
            sim.wait_for("2: " + text)
            ev.close()


class EventDelivery(unittest.TestCase):
    def test_pacing_slot_order_and_a_failing_client(self):
        with Sim(["-gui", "-b=1", "2"], dbg="led,boot") as sim:
            first = connect(EVENT_PORT)
            self.assertEqual(read_event(first, ack=False)[0], AM_PLEXAINITEVENT)
            second = connect(EVENT_PORT)  # filed while the simulator waits for the first
            time.sleep(0.3)
            first.sendall(b"\x01")
            # Slot 0 first; slot 1 gets nothing until slot 0 has acknowledged.
            one = read_event(first, ack=False)
            self.assertFalse(readable(second, 0.5))
            self.assertFalse(readable(first, 0.5))  # no acknowledgement, no second event
            out_before = sim.stdout
            time.sleep(0.3)
            self.assertEqual(sim.stdout, out_before)  # the console waits with the front end
            first.sendall(b"\x01")
            self.assertEqual(read_event(second), one)
            # The first front end leaves; the second goes on receiving.
            first.close()
            listener = Listener(second)
            listener.wait_for(text_is("LEDS: "))
            count = len(listener.texts())
            listener.wait_for(lambda ev: len(listener.events) > count + 20)
            second.close()

    def test_fifth_client_on_each_port_is_closed_at_once(self):
        with Sim(["1"], dbg="sim") as sim:
            sim.wait_for("SIM: commandReadThread running.\n")
            events = [connect(EVENT_PORT) for _ in range(4)]
            commands = [connect(COMMAND_PORT) for _ in range(4)]
            time.sleep(0.3)
            fifth_event = connect(EVENT_PORT)
            fifth_command = connect(COMMAND_PORT)
            self.assertTrue(closed_by_peer(fifth_event))
            self.assertTrue(closed_by_peer(fifth_command))
            fifth_event.close()
            fifth_command.close()
            for c in commands:
                c.sendall(command(42, 0))
                self.assertEqual(len(read_ack(c)), 1)
            for s in events + commands:
                s.close()


class Commands(unittest.TestCase):
    def test_commands_on_a_paced_run(self):
        with Sim(["-l=1", "-b=1", "-s=1", "2"], dbg="led,sim") as sim:
            events = connect(EVENT_PORT)
            listener = Listener(events)
            cmd = connect(COMMAND_PORT)
            listener.wait_for(text_is("LEDS: "))
            self.assertNotIn("1: LEDS", sim.stdout)

            with self.subTest("turn on with time 0 acts now"):
                cmd.sendall(command(TURN_ON, 1, 0))
                read_ack(cmd)
                sim.wait_for("SIM: Turning on mote 1\n")
                listener.wait_for(lambda ev: ev[1] == 1 and debug_text(ev[3]).startswith("LEDS: "))

            with self.subTest("turn off 5 s ahead waits for its time"):
                ahead = listener.latest_time() + 5 * 4_000_000
                cmd.sendall(command(TURN_OFF, 1, ahead))
                read_ack(cmd)  # acknowledged as soon as it is queued
                acked = time.monotonic()
                self.assertNotIn("SIM: Turning off mote 1\n", sim.stdout)
                sim.wait_for("SIM: Turning off mote 1\n", timeout=15)
                self.assertGreater(time.monotonic() - acked, 3)
                time.sleep(1)  # what stopping itself prints
                off_at = len(sim.stdout)
                sim.wait_for("0: LEDS", timeout=5)
                time.sleep(2.5)
                self.assertNotIn("1: LEDS", sim.stdout[off_at:])
                self.assertIn("0: LEDS", sim.stdout[off_at:])

            with self.subTest("set-link applies at once"):
                cmd.sendall(command(SET_LINK, 2, 400_000_000, struct.pack("<HxxI", 5, 5000)))
                read_ack(cmd)
                sim.wait_for("RFM: KVX: Setting loss prob 2->5 to 0.500\n", timeout=5)

            with self.subTest("set-ADC for node 1000 is reported and forwarded"):
                cmd.sendall(command(SET_ADC, 1000, 0, struct.pack("<BxH", 7, 512)))
                read_ack(cmd)
                text = "GENERIC_ADC_MODEL: trying to set value with invalid parameters: [moteID = 1000] [port = 7]\n"
                sim.wait_for(text, timeout=5)
                listener.wait_for(text_is(text), timeout=5)

            with self.subTest("node numbers past the table are dropped"):
                cmd.sendall(command(TURN_ON, 1000, 0))
                read_ack(cmd)
                sim.wait_for("ERROR: Dropping command type 5 for mote 1000: motes are numbered below 1000.\n", timeout=5)

            with self.subTest("type 42 is acknowledged and reported when handled"):
                cmd.sendall(command(42, 0, 0))
                read_ack(cmd)
                sim.wait_for("SIM: Unrecognizable command type received from Vistrel 42\n", timeout=5)

            with self.subTest("a header in three pieces"):
                raw = command(42, 1, 0)
                mark = len(sim.stdout)
                for a, b in ((0, 5), (5, 10), (10, 14)):
                    cmd.sendall(raw[a:b])
                    time.sleep(0.3)
                read_ack(cmd)
                out = sim.stdout[mark:]
                lines = [l for l in out.splitlines() if "GuiMsg header" in l]
                self.assertEqual(lines, ["SIM: Reading in GuiMsg header of size 14 with length %d" % n
                                         for n in (0, 5, 10)])

            with self.subTest("two commands back to back, two acknowledgements"):
                cmd.sendall(command(42, 0, 0, b"\x01\x02") + command(42, 1, 0))
                self.assertEqual(len(recv_exactly(cmd, 2)), 2)

            with self.subTest("disconnect after 10 header bytes applies nothing"):
                other = connect(COMMAND_PORT)
                other.sendall(command(TURN_OFF, 0, 0)[:10])
                time.sleep(0.5)
                other.close()
                sim.wait_for("SIM: Closing client socket", timeout=10)
                mark = len(sim.stdout)
                time.sleep(2.5)
                self.assertIn("0: LEDS", sim.stdout[mark:])
                self.assertNotIn("Turning off mote 0", sim.stdout)
                # its slot is free again and the first connection still works
                again = connect(COMMAND_PORT)
                again.sendall(command(42, 0))
                self.assertEqual(len(read_ack(again)), 1)
                again.close()
            cmd.close()
            events.close()

    def test_returning_front_end_is_filed_while_a_forwarded_error_waits(self):
        # The only front end leaves; an ADC error forwarded by the command thread then
        # waits for a new one. The new one connects to the command port first: its event
        # connection must still be filed, and the run must go on.
        with Sim(["-gui", "-b=1", "1"], dbg="led,sim") as sim:
            ev_a = connect(EVENT_PORT)
            cmd_a = connect(COMMAND_PORT)
            first = Listener(ev_a)
            first.wait_for(text_is("LEDS: "))
            ev_a.shutdown(socket.SHUT_RDWR)
            ev_a.close()
            # The simulator notices at a failing send, then waits for a front end.
            deadline = time.monotonic() + 10
            while True:
                out = sim.stdout
                time.sleep(0.5)
                if sim.stdout == out:
                    break
                self.assertLess(time.monotonic(), deadline, "the run never stopped for its front end")
            cmd_a.sendall(command(SET_ADC, 1000, 0, struct.pack("<BxH", 7, 512)))
            sim.wait_for("SIM: Command type 10 mote 1000", timeout=5)
            time.sleep(0.3)
            cmd_b = connect(COMMAND_PORT)
            time.sleep(0.5)
            ev_b = connect(EVENT_PORT)
            second = Listener(ev_b)
            error = "GENERIC_ADC_MODEL: trying to set value with invalid parameters: [moteID = 1000] [port = 7]\n"
            second.wait_for(text_is(error), timeout=10)
            self.assertEqual(len(read_ack(cmd_a)), 1)
            count = len(second.texts())
            second.wait_for(lambda ev: len(second.events) > count + 10, timeout=10)
            cmd_b.sendall(command(42, 0))
            self.assertEqual(len(read_ack(cmd_b)), 1)
            for s in (cmd_a, cmd_b, ev_b):
                s.close()


class Interrupt(unittest.TestCase):
    def test_sigint_while_waiting_for_a_front_end(self):
        with Sim(["-gui", "2"], dbg="sim") as sim:
            sim.wait_for("SIM: Waiting for connection from GUI...\n")
            self.assertEqual(sim.interrupt(), 0)
            self.assertTrue(sim.stdout.endswith("Exiting on SIGINT at 0:0:0.00000000.\n"), sim.stdout[-200:])

    def test_sigint_while_waiting_for_an_acknowledgement(self):
        with Sim(["-gui", "2"], dbg="boot") as sim:
            ev = connect(EVENT_PORT)
            read_event(ev, ack=False)
            time.sleep(0.3)
            self.assertEqual(sim.interrupt(), 0)
            self.assertIn("Exiting on SIGINT at 0:0:0.00000000.\n", sim.stdout)
            ev.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
