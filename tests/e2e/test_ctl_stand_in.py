"""plexa-ctl against a stand-in simulator (tests/support/stand_in_sim.py) that sends what the
real one does not: undecodable events, a run joined late, a stream cut inside a message, a
refused front end, a slow command port; and on other ports and another address."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, "..", "support", "stand_in_sim.py")
CTL = os.environ.get("PLEXA_CTL", "plexa-ctl")
S = 4_000_000

SHORT_RADIO = {"t": 2 * S, "node": 1, "msg_type": 1, "payload_hex": "00" * 10}
REFUSED = ("plexa-ctl: the simulator closed the event connection before the first event (it takes at most "
           "4 front ends on each port)\n")


def debug(t, node, text):
    return {"t": t, "node": node, "type": "debug", "text": text}


INIT = {"t": 0, "node": 65535, "type": "init", "nodes": 2}


class StandIn:
    """The stand-in, run with a script; its log is read as it comes."""

    def __init__(self, **script):
        self.proc = subprocess.Popen([sys.executable, STAND_IN, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.proc.stdin.write(json.dumps(script))
        self.proc.stdin.close()
        self.log = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.append(json.loads(line))

    def finish(self, timeout=30):
        self.proc.wait(timeout)
        self.reader.join(5)
        return self.log

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        return False


def ctl(*args, timeout=30):
    proc = subprocess.run([CTL] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def acked(log):
    return [r["acked"] for r in log if "acked" in r]


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


class Undecodable(unittest.TestCase):
    EVENTS = [INIT, debug(1 * S, 1, "before\n"), SHORT_RADIO, debug(3 * S, 1, "between\n"),
              {"t": 4 * S, "node": 1, "msg_type": 42, "payload_hex": "010203"}, debug(5 * S, 1, "after\n")]

    def test_acknowledged_reported_once_and_skipped(self):
        # play holds every acknowledgement itself: it must let the skipped ones go too.
        for sub in (["watch"], ["record", "run.jsonl"], ["play", "s.txt"]):
            with self.subTest(sub=sub[0]), tempfile.TemporaryDirectory() as tmp, \
                    StandIn(events=self.EVENTS) as sim:
                write(tmp, "s.txt", "at 0.5 on 1\n")
                args = [os.path.join(tmp, a) if "." in a else a for a in sub]
                status, out, err = ctl(*args)
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "plexa-ctl: skipped an event: radio event with a payload of 10 bytes; its "
                                      "record has 44\nplexa-ctl: skipped 2 events in all that could not be decoded\n")
                self.assertEqual(acked(sim.finish()), [0, 1, 2, 3, 4, 5])  # every one acknowledged, in step
                if sub[0] == "play":
                    self.assertEqual(out, "")
                elif sub[0] == "watch":
                    self.assertEqual(out, "[0:0:0.00000000] 65535: INIT: 2 nodes\n[0:0:1.00000000] 1: before\n"
                                          "[0:0:3.00000000] 1: between\n[0:0:5.00000000] 1: after\n")
                else:
                    with open(args[1]) as f:
                        texts = [json.loads(l).get("text") for l in f]
                    self.assertEqual(texts, [None, "before", "between", "after"])


class JoinedLate(unittest.TestCase):
    def test_said_on_standard_error_and_first_in_every_file(self):
        late = [debug(5 * S, 0, "LEDS: Green on.\n"), debug(6 * S, 0, "LEDS: Green off.\n")]
        with tempfile.TemporaryDirectory() as tmp, StandIn(events=late, command_port=None) as sim:
            files = [os.path.join(tmp, "run." + s) for s in ("jsonl", "csv", "vcd")]
            status, out, err = ctl("record", *files)
            sim.finish()
            self.assertEqual((status, out), (0, ""))
            self.assertEqual(err, "plexa-ctl: joined at 0:0:5.00000000: earlier events were not seen\n")
            note = "joined at 0:0:5.00000000: earlier events were not seen"
            with open(files[0]) as f:
                records = [json.loads(l) for l in f]
            self.assertEqual(records[0], {"t": 5 * S, "time": "0:0:5.00000000", "node": 65535, "type": "joined",
                                          "text": note})
            self.assertEqual([r["text"] for r in records[1:]], ["LEDS: Green on.", "LEDS: Green off."])
            with open(files[1]) as f:
                rows = f.read().split("\n")
            self.assertEqual(rows[1], "20000000,0:0:5.00000000,65535,joined,%s,,,,,,,,,,,,,," % note)
            with open(files[2]) as f:
                dump = f.read()
            self.assertIn("$comment %s $end\n" % note, dump)
            self.assertIn("#%d\n1!\n#%d\n0!\n" % (5 * S * 25, 6 * S * 25), dump)

    def test_a_run_followed_from_its_start_says_nothing(self):
        with tempfile.TemporaryDirectory() as tmp, \
                StandIn(events=[debug(0, 0, "set-up\n"), INIT, debug(S, 0, "x\n")], command_port=None) as sim:
            path = os.path.join(tmp, "run.jsonl")
            self.assertEqual(ctl("record", path), (0, "", ""))
            sim.finish()
            with open(path) as f:
                self.assertNotIn("joined", f.read())


class Refused(unittest.TestCase):
    def test_a_fifth_front_end_is_told_and_fails_in_every_subcommand(self):
        with tempfile.TemporaryDirectory() as tmp:
            scenario = write(tmp, "s.txt", "at 1 on 1\n")
            expect = write(tmp, "e.txt", 'never line * "ERROR"\n')
            for args in (["watch"], ["record", os.path.join(tmp, "r.jsonl")], ["vcd", os.path.join(tmp, "r.vcd")],
                         ["play", scenario], ["assert", expect], ["adc", 0, 1, 2, "--at", 1]):
                with self.subTest(sub=args[0]), StandIn(refuse=True) as sim:
                    self.assertEqual(ctl(*args), (1, "", REFUSED))
                    sim.finish()


class CutShort(unittest.TestCase):
    def test_a_stream_ending_inside_a_message_leaves_what_was_followed(self):
        events = [INIT, debug(S, 0, "LEDS: Red on.\n"), debug(2 * S, 1, "timer fired, counter: 3\n"),
                  {"raw_hex": "00000000000000"}, {"close": True}]
        with tempfile.TemporaryDirectory() as tmp:
            for sub, name in (("record", "run.jsonl"), ("record", "run.vcd"), ("vcd", "cut.vcd")):
                with self.subTest(sub=sub, name=name), StandIn(events=events, command_port=None) as sim:
                    path = os.path.join(tmp, name)
                    self.assertEqual(ctl(sub, path), (1, "", "plexa-ctl: the event connection ended inside a "
                                                             "message, after 7 of 14 bytes\n"))
                    sim.finish()
                    with open(path) as f:
                        text = f.read()
                    if name.endswith(".jsonl"):
                        self.assertEqual(len(text.splitlines()), 3)
                    else:
                        self.assertTrue(text.endswith("#%d\n1\"\n#%d\nb11 )\n" % (S * 25, 2 * S * 25)), text[-80:])


class FailedWrites(unittest.TestCase):
    EVENTS = [INIT] + [debug(k * S // 10, 0, "LEDS: Green %s.\n" % ("on" if k % 2 else "off")) for k in range(1, 60)]

    def test_a_full_device_is_a_write_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            for sub, name in (("record", "full.jsonl"), ("record", "full.csv"), ("vcd", "full.vcd")):
                with self.subTest(name=name), StandIn(events=self.EVENTS, command_port=None) as sim:
                    path = os.path.join(tmp, name)
                    os.symlink("/dev/full", path)
                    self.assertEqual(ctl(sub, path), (1, "", "plexa-ctl: cannot write %s: No space left on device\n"
                                                      % path))
                    sim.finish()

    def test_a_fifo_whose_reader_leaves(self):
        # More than a pipe holds (64 KiB), so the recorder is still writing when the reader
        # has gone, however the two are scheduled.
        events = [INIT] + [debug(k * S // 10, 0, "x" * 400 + "\n") for k in range(1, 300)]
        with tempfile.TemporaryDirectory() as tmp, StandIn(events=events, command_port=None) as sim:
            path = os.path.join(tmp, "pipe.jsonl")
            os.mkfifo(path)
            reader = subprocess.Popen([sys.executable, "-c", "import sys; open(sys.argv[1]).readline()", path])
            try:
                self.assertEqual(ctl("record", path), (1, "", "plexa-ctl: cannot write %s: Broken pipe\n" % path))
            finally:
                reader.wait(10)
            sim.finish()

    def test_a_file_another_recorder_holds_is_refused_and_left_alone(self):
        with tempfile.TemporaryDirectory() as tmp, \
                StandIn(events=[INIT, debug(S, 0, "x\n"), {"wait": 3}, debug(2 * S, 0, "y\n")],
                        command_port=None) as sim:
            path = os.path.join(tmp, "run.jsonl")
            first = subprocess.Popen([CTL, "record", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 10
                while not os.path.exists(path) or os.path.getsize(path) == 0:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.02)
                # The second connects (the stand-in's backlog takes it), then finds the file held.
                self.assertEqual(ctl("record", path, "--wait", 2),
                                 (1, "", "plexa-ctl: cannot write %s: another plexa-ctl is writing it\n" % path))
                self.assertEqual(first.wait(15), 0)
            finally:
                if first.poll() is None:
                    first.kill()
                first.wait()
                first.stdout.close()
                first.stderr.close()
            sim.finish()
            with open(path) as f:
                self.assertEqual([json.loads(l).get("text") for l in f], [None, "x", "y"])


def commands(log):
    return [r for r in log if "command" in r]


class Play(unittest.TestCase):
    def test_held_commands_go_in_by_time_then_file_order_under_the_first_event_at_or_after_it(self):
        # Events at 1 s, 2 s, one tick later, 3 s: each held command goes in while the first
        # event at or after its time waits for its acknowledgement.
        events = [INIT, debug(S, 0, "a\n"), debug(2 * S, 0, "b\n"), debug(2 * S + 1, 0, "c\n"), debug(3 * S, 0, "d\n")]
        with tempfile.TemporaryDirectory() as tmp, StandIn(events=events) as sim:
            scenario = write(tmp, "s.txt", "at 2 adc 0 1 1\nat 2 link 0 1 0.5\nat 2.00000025 adc 0 1 2\n"
                                           "at 1.5 adc 0 1 3\nat 0.5 on 1\n")
            self.assertEqual(ctl("play", scenario), (0, "", ""))
            got = [(c["command"]["type"], c["command"]["payload_hex"], c["acks"], c["holding"])
                   for c in commands(sim.finish())]
        self.assertEqual(got, [(5, "", 0, False),  # queued: sent before the event port is joined
                               (10, "01000300", 2, True),  # 1.5 s: under event 2 (2 s), before 2 s's own
                               (10, "01000100", 2, True), (9, "01000000" + "88130000", 2, True),  # file order
                               (10, "01000200", 3, True)])  # 2 s and a tick: under event 3

    def test_a_command_not_taken_within_2_s_lets_the_event_go(self):
        events = [INIT, debug(S, 0, "a\n"), debug(2 * S, 0, "b\n"), debug(3 * S, 0, "c\n")]
        with tempfile.TemporaryDirectory() as tmp, StandIn(events=events, command_ack_delay=3.5) as sim:
            scenario = write(tmp, "s.txt", "at 2 adc 0 1 5\n")
            status, out, err = ctl("play", scenario)
            log = sim.finish()
        self.assertEqual((status, out), (0, ""))
        self.assertEqual(err, "plexa-ctl: %s:1: the simulator took more than 2 s to take the command; the run went "
                              "on meanwhile\n" % scenario)
        order = [("command" if "command" in r else "ack" if "command_acked" in r else r.get("acked"))
                 for r in log if "command" in r or "command_acked" in r or r.get("acked") in (2, 3)]
        # Event 2 was let go before the command was taken; the wait for it goes on after.
        self.assertEqual(order, ["command", 2, "ack", 3])

    def test_host_and_both_ports_are_the_ones_given(self):
        events = [INIT, debug(S, 0, "a\n"), debug(2 * S, 0, "b\n")]
        with tempfile.TemporaryDirectory() as tmp, \
                StandIn(host="127.0.0.2", event_port=20585, command_port=20584, events=events) as sim:
            scenario = write(tmp, "s.txt", "at 0.5 off 1\nat 2 adc 1 3 4\n")
            self.assertEqual(ctl("--host", "127.0.0.2", "--command-port", 20584, "--event-port", 20585,
                                 "play", scenario), (0, "", ""))
            got = [(c["command"]["type"], c["acks"]) for c in commands(sim.finish())]
        self.assertEqual(got, [(6, 0), (10, 2)])


class KeepsAcknowledging(unittest.TestCase):
    EVENTS = [INIT] + [debug(k * S, 0, "LEDS: Green %s.\n" % ("on" if k % 2 else "off")) for k in range(1, 8)]

    def test_assert_reports_a_failure_at_once_then_acknowledges_to_the_end_unless_fail_fast(self):
        with tempfile.TemporaryDirectory() as tmp:
            expect = write(tmp, "e.txt", "at 1.5 led 0 green off\n")
            failure = "%s:1: at 1.5 led 0 green off: failed at 0:0:1.50000000: expected off, saw on\n" % expect
            # Events are acknowledged as they arrive: the one that decides the failure (2 s) is,
            # and with --fail-fast the next one finds the front end gone.
            for flags, left in (([], None), (["--fail-fast"], 3)):
                with self.subTest(flags=flags), StandIn(events=self.EVENTS, command_port=None) as sim:
                    self.assertEqual(ctl("assert", expect, *flags), (1, "", failure))
                    log = sim.finish()
                    self.assertEqual(acked(log), list(range(len(self.EVENTS)) if left is None else range(left)))
                    self.assertEqual([r["front_end_left"] for r in log if "front_end_left" in r], [left] if left else [])

    def test_record_until_stops_writing_and_acknowledges_to_the_end_unless_detach(self):
        with tempfile.TemporaryDirectory() as tmp:
            for flags, left in (([], None), (["--detach"], 5)):
                with self.subTest(flags=flags), StandIn(events=self.EVENTS, command_port=None) as sim:
                    path = os.path.join(tmp, "run.jsonl")
                    self.assertEqual(ctl("record", path, "--until", 3, *flags), (0, "", ""))
                    log = sim.finish()
                    with open(path) as f:
                        self.assertEqual([json.loads(l)["t"] for l in f], [0, S, 2 * S, 3 * S])
                    self.assertEqual(acked(log), list(range(len(self.EVENTS)) if left is None else range(left)))

    def test_assert_says_what_the_run_did_not_reach(self):
        with tempfile.TemporaryDirectory() as tmp, StandIn(events=self.EVENTS, command_port=None) as sim:
            expect = write(tmp, "e.txt", "at 2 led 0 green off\nat 30 led 0 green on\nby 7.5 line 0 \"Red\"\n")
            self.assertEqual(ctl("assert", expect),
                             (1, "", "%s:2: at 30 led 0 green on: not reached: the run ended at 0:0:7.00000000\n"
                                     "%s:3: by 7.5 line 0 \"Red\": not reached: the run ended at 0:0:7.00000000\n"
                              % (expect, expect)))
            sim.finish()


class RadioTraffic(unittest.TestCase):
    EVENTS = [{"t": 0, "node": 65535, "type": "init", "nodes": 3},
              debug(S, 2, "RADIO: frame of 480 bits goes on the air, 1 nodes in range.\n"),
              {"t": S + 48000, "node": 2, "type": "radio", "msg": {"addr": 65535, "type": 4, "length": 2, "data": "0aff"}},
              {"t": 2 * S, "node": 0, "type": "uart", "msg": {"addr": 126, "type": 6, "length": 1, "data": "07"}},
              {"t": 3 * S, "node": 2, "type": "adc", "port": 1, "data": 512},
              debug(4 * S, 1, "AM: received 2 bytes\n")]

    def test_packets_in_every_format_and_in_expectations(self):
        with tempfile.TemporaryDirectory() as tmp:
            files = [os.path.join(tmp, "r." + x) for x in ("jsonl", "csv", "vcd")]
            with StandIn(events=self.EVENTS, command_port=None) as sim:
                self.assertEqual(ctl("record", *files), (0, "", ""))
                sim.finish()
            with open(files[0]) as f:
                records = [json.loads(l) for l in f]
            radio, uart, adc = records[2], records[3], records[4]
            self.assertEqual((radio["type"], radio["msg"]["addr"], radio["msg"]["type"], radio["msg"]["length"],
                              radio["msg"]["data"]), ("radio", 65535, 4, 2, [10, 255]))
            self.assertEqual((uart["type"], uart["node"], uart["msg"]["data"]), ("uart", 0, [7]))
            self.assertEqual((adc["port"], adc["data"]), (1, 512))
            with open(files[1]) as f:
                rows = f.read().splitlines()
            header = rows[0].split(",")
            row = dict(zip(header, rows[3].split(",")))
            self.assertEqual((row["msg.addr"], row["msg.type"], row["msg.length"], row["msg.data"]),
                             ("65535", "4", "2", "10 255"))
            self.assertEqual(dict(zip(header, rows[5].split(",")))["msg.data"], "")  # the ADC reading: empty
            with open(files[2]) as f:
                dump = f.read()
            # node2's tx wire (the 15th variable: code "/") high from the frame to its radio-sent event
            self.assertIn("$var wire 1 / tx $end", dump)
            self.assertTrue(dump.endswith("$end\n#%d\n1/\n#%d\n0/\n" % (S * 25, (S + 48000) * 25)), dump[-60:])

            good = write(tmp, "good.txt", "at 0..2 uart 0 data 7\nat 1..1.012 radio 2 count 1\n"
                                          "at 3..5 line 1 \"received\"\nnever 0..3 line * \"received\"\n")
            with StandIn(events=self.EVENTS, command_port=None) as sim:
                self.assertEqual(ctl("assert", good), (0, "%s: 4 expectations hold, followed to 0:0:4.00000000\n"
                                                       % good, ""))
                sim.finish()
            bad = write(tmp, "bad.txt", "at 0..2 uart 0 data 8\n")
            with StandIn(events=self.EVENTS, command_port=None) as sim:
                self.assertEqual(ctl("assert", bad), (1, "", "%s:1: at 0..2 uart 0 data 8: failed at 0:0:2.00000000: "
                                                             "expected a serial packet of node 0 with data 8, saw none\n"
                                                      % bad))
                sim.finish()


if __name__ == "__main__":
    unittest.main(verbosity=2)
