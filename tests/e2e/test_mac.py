"""The MAC a run chooses and the run parameters, end to end. plexa-radiocount (PLEXA_RADIOCOUNT)
and plexa-sense (PLEXA_SENSE) are built with the CSMA and low-power listening, the template
(PLEXA_TEMPLATE) with the CSMA alone, plexa (PLEXA_BIN) with no radio: naming the CSMA or its
defaults changes no byte of a run; plexa ignores every PLEXA_MAC variable; every bad choice or
value is refused before the run with one line, status 255, and no results file; a results file
says which MAC and which values a run had. Under low-power listening the radios of an idle
network are on for the sample at each check, and plexa-sense on the line of 5 with the README's
duty-cycle timings delivers as much as under the CSMA at a small part of its radio time."""

import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

PLEXA = h.PLEXA
RADIOCOUNT = os.environ.get("PLEXA_RADIOCOUNT", "plexa-radiocount")
SENSE = os.environ.get("PLEXA_SENSE", "plexa-sense")
TEMPLATE = os.environ.get("PLEXA_TEMPLATE", "plexa-template")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
GRID = os.path.join(EXAMPLES, "grid100.nss")
LINE = os.path.join(EXAMPLES, "line5.nss")

# The README's timings for a duty-cycled radio.
DUTY_CYCLE_TIMINGS = {"PLEXA_SENSE_READING_PERIOD": "60s", "PLEXA_SENSE_BEACON_PERIOD": "20s",
                      "PLEXA_SENSE_ACK_WAIT": "500ms"}
LPL = {"PLEXA_MAC": "lpl", "PLEXA_MAC_CHECK_INTERVAL": "100ms"}


def run(program, args, dbg="usr1", timeout=120, **variables):
    env = h.make_env(dbg)
    for name in list(env):
        if name.startswith("PLEXA_MAC") or name.startswith("PLEXA_SENSE_") or name in ("PLEXA_RESULTS", "PLEXA_SEED"):
            del env[name]
    env.update(variables)
    proc = subprocess.run([program] + [str(a) for a in args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class Results:
    """A run's results file: its attributes, and each node's scalars by (component, name)."""

    def __init__(self, path):
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            self.attrs = dict(db.execute("SELECT attrName, attrValue FROM runAttr"))
            self.scalars = {}
            for module, name, value, node in db.execute("SELECT moduleName, scalarName, scalarValue, node FROM scalar "
                                                        "WHERE node IS NOT NULL"):
                self.scalars.setdefault((module.split(".", 1)[1], name), {})[node] = value
        finally:
            db.close()

    def end(self):
        return h.ticks_of(self.attrs["end_time"]) / h.TICKS_PER_SECOND


def recorded(program, args, **variables):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.sqlite")
        rc, out, err = run(program, args, PLEXA_RESULTS=path, **variables)
        assert (rc, err) == (0, ""), (rc, err)
        return out, Results(path)


class Choice(unittest.TestCase):
    def test_naming_the_csma_or_its_defaults_changes_no_byte(self):
        args = ["-rf=" + GRID, "-t=20", 100]
        dbg = "usr1,led,am,packet"
        plain = run(RADIOCOUNT, args, dbg)
        self.assertEqual(plain[0], 0)
        self.assertGreater(plain[1].count("received counter"), 5000)
        for variables in ({"PLEXA_MAC": "csma"},
                          {"PLEXA_MAC": "csma", "PLEXA_MAC_BACKOFF_WINDOW": "64", "PLEXA_MAC_TRIES": "10"}):
            with self.subTest(**variables):
                self.assertEqual(run(RADIOCOUNT, args, dbg, **variables), plain)
        # A parameter reaches the MAC: a narrower window is another run.
        other = run(RADIOCOUNT, args, dbg, PLEXA_MAC_BACKOFF_WINDOW="32")
        self.assertEqual(other[0], 0)
        self.assertNotEqual(other[1], plain[1])

    def test_plexa_has_no_radio_and_ignores_every_mac_variable(self):
        args = ["-b=1", "-t=5", 3]
        plain = run(PLEXA, args, "usr1,led,boot")
        self.assertEqual(run(PLEXA, args, "usr1,led,boot", PLEXA_MAC="tdma", PLEXA_MAC_CHECK_INTERVAL="never",
                             PLEXA_MAC_X="1"), plain)

    def test_every_bad_choice_or_value_is_refused_before_the_run(self):
        duration = "must be a duration from %s to %s (a whole number with ms or s), not \"%s\".\n"
        cases = [
            (RADIOCOUNT, {"PLEXA_MAC": "tdma"}, "SIM: PLEXA_MAC=tdma: this program is built with the MACs csma and lpl only.\n"),
            (RADIOCOUNT, {"PLEXA_MAC": "LPL"}, "SIM: PLEXA_MAC=LPL: this program is built with the MACs csma and lpl only.\n"),
            (TEMPLATE, {"PLEXA_MAC": "lpl"}, "SIM: PLEXA_MAC=lpl: this program is built with the MAC csma only.\n"),
            (RADIOCOUNT, {"PLEXA_MAC_CHECK_INTERVAL": "100ms"},
             "SIM: PLEXA_MAC_CHECK_INTERVAL is no parameter of the MAC csma; its parameters are "
             "PLEXA_MAC_BACKOFF_WINDOW, PLEXA_MAC_TRIES.\n"),
            (SENSE, {"PLEXA_MAC": "lpl", "PLEXA_MAC_CHECK": "100ms"},
             "SIM: PLEXA_MAC_CHECK is no parameter of the MAC lpl; its parameters are PLEXA_MAC_CHECK_INTERVAL, "
             "PLEXA_MAC_SAMPLE_BITS, PLEXA_MAC_LISTEN_WINDOW, PLEXA_MAC_BACKOFF_WINDOW, PLEXA_MAC_TRIES.\n"),
            (RADIOCOUNT, {"PLEXA_MAC": "lpl", "PLEXA_MAC_CHECK_INTERVAL": "5ms"},
             "SIM: PLEXA_MAC_CHECK_INTERVAL " + duration % ("10ms", "10s", "5ms")),
            (RADIOCOUNT, {"PLEXA_MAC": "lpl", "PLEXA_MAC_CHECK_INTERVAL": "100"},
             "SIM: PLEXA_MAC_CHECK_INTERVAL " + duration % ("10ms", "10s", "100")),
            (RADIOCOUNT, {"PLEXA_MAC": "lpl", "PLEXA_MAC_LISTEN_WINDOW": "2s"},
             "SIM: PLEXA_MAC_LISTEN_WINDOW " + duration % ("1ms", "1s", "2s")),
            (RADIOCOUNT, {"PLEXA_MAC": "lpl", "PLEXA_MAC_SAMPLE_BITS": "0"},
             "SIM: PLEXA_MAC_SAMPLE_BITS must be a whole number from 1 to 200 (bit times), not \"0\".\n"),
            (RADIOCOUNT, {"PLEXA_MAC_TRIES": "ten"},
             "SIM: PLEXA_MAC_TRIES must be a whole number from 1 to 255 (listens), not \"ten\".\n"),
            (RADIOCOUNT, {"PLEXA_MAC_BACKOFF_WINDOW": "-1"},
             "SIM: PLEXA_MAC_BACKOFF_WINDOW must be a whole number from 1 to 32767 (bit times), not \"-1\".\n"),
            (SENSE, {"PLEXA_SENSE_READING_PERIOD": "0s"},
             "SIM: PLEXA_SENSE_READING_PERIOD " + duration % ("1s", "3600s", "0s")),
            (SENSE, {"PLEXA_SENSE_ACK_WAIT": "100ms"}, "SIM: PLEXA_SENSE_ACK_WAIT " + duration % ("125ms", "10s", "100ms")),
            (SENSE, {"PLEXA_SENSE_BEACON_PERIOD": "1h"}, "SIM: PLEXA_SENSE_BEACON_PERIOD " + duration % ("1s", "600s", "1h")),
            (SENSE, {"PLEXA_SENSE_TRIES": "0"},
             "SIM: PLEXA_SENSE_TRIES must be a whole number from 1 to 100 (sends of a reading), not \"0\".\n"),
            (SENSE, {"PLEXA_SENSE_PERIOD": "5s"},
             "SIM: PLEXA_SENSE_PERIOD is no parameter of plexa-sense; its parameters are PLEXA_SENSE_READING_PERIOD, "
             "PLEXA_SENSE_BEACON_PERIOD, PLEXA_SENSE_ACK_WAIT, PLEXA_SENSE_TRIES.\n"),
        ]
        for program, variables, line in cases:
            with self.subTest(program=os.path.basename(program), **variables), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "run.sqlite")
                self.assertEqual(run(program, ["-t=5", 3], PLEXA_RESULTS=path, **variables), (255, "", line))
                self.assertEqual(os.listdir(tmp), [])

    def test_the_file_says_which_mac_and_which_values(self):
        def attrs(program, **variables):
            _, results = recorded(program, ["-b=1", "-t=2", 3], **variables)
            return {k: v for k, v in results.attrs.items() if k.startswith("mac") or k.startswith("sense_")}

        self.assertEqual(attrs(RADIOCOUNT), {"mac": "csma", "mac_backoff_window": "64", "mac_tries": "10"})
        self.assertEqual(attrs(RADIOCOUNT, PLEXA_MAC="lpl", PLEXA_MAC_CHECK_INTERVAL="2500ms", PLEXA_MAC_TRIES="3"),
                         {"mac": "lpl", "mac_check_interval": "2500ms", "mac_sample_bits": "8",
                          "mac_listen_window": "10ms", "mac_backoff_window": "64", "mac_tries": "3"})
        self.assertEqual(attrs(SENSE, PLEXA_SENSE_READING_PERIOD="60000ms", PLEXA_SENSE_ACK_WAIT="500ms"),
                         {"mac": "csma", "mac_backoff_window": "64", "mac_tries": "10", "sense_reading_period": "60s",
                          "sense_beacon_period": "2s", "sense_ack_wait": "500ms", "sense_tries": "5"})


class LowPowerListening(unittest.TestCase):
    def test_an_idle_network_is_on_for_the_sample_at_each_check(self):
        # Nobody sends: each radio is on 8 bit times (200 us) every 100 ms, from its node's boot
        # (within the first second) on, so its duty cycle is 0.2 % of the time since.
        _, results = recorded(RADIOCOUNT, ["-rf=" + GRID, "-b=1", "-t=60", 100], PLEXA_RADIOCOUNT_SEND="off",
                              PLEXA_MAC="lpl")
        end = results.end()
        for n in range(100):
            with self.subTest(node=n):
                on = results.scalars["Radio", "radio_time_listen"][n]
                off = results.scalars["Radio", "radio_time_off"][n]
                self.assertAlmostEqual(on + off, end, places=6)
                self.assertEqual(results.scalars["Radio", "radio_time_rx"][n] + results.scalars["Radio", "radio_time_tx"][n], 0)
                self.assertAlmostEqual(results.scalars["Radio", "radio_duty_cycle"][n], on / end)
                # One check an interval from the boot on, 200 us each (the last one perhaps cut
                # by the end of the run).
                checks = results.scalars["RadioMac", "checks"][n]
                self.assertGreaterEqual(checks, (end - 1) / 0.1 - 1)
                self.assertLessEqual(checks, end / 0.1 + 1)
                self.assertLessEqual(on, checks * 200e-6 + 1e-9)
                self.assertGreater(on, (checks - 1) * 200e-6 - 1e-9)

    def test_radio_counters_still_reach_the_neighbours(self):
        out, results = recorded(RADIOCOUNT, ["-rf=" + GRID, "-t=60", 100], **LPL)
        heard = {}
        for m in re.finditer(r"(?m)^(\d+): received counter: \d+ from (\d+)$", out):
            heard.setdefault(int(m[1]), set()).add(int(m[2]))
        for n in range(100):
            row, col = divmod(n, 10)
            around = {r * 10 + c for r in range(row - 1, row + 2) for c in range(col - 1, col + 2)
                      if 0 <= r < 10 and 0 <= c < 10} - {n}
            self.assertLessEqual(heard.get(n, set()), around, n)
            self.assertGreaterEqual(len(heard.get(n, set())), len(around) // 2, n)
        # Every frame goes out behind a preamble of a check interval and the sample, 4008 bits.
        frames = results.scalars["RadioFrame", "frames_sent"]
        frame = (4008 + 12 + 8 + 16 * (5 + 2 + 4 + 2)) * 100 / 4e6
        for n in range(100):
            with self.subTest(node=n):
                self.assertGreaterEqual(results.scalars["Radio", "tx_time"][n], frames[n] * frame - 1e-9)
                # The frame on the air at the end is the radio's time, not yet the channel's count.
                extra = results.scalars["Radio", "radio_time_tx"][n] - results.scalars["Radio", "tx_time"][n]
                self.assertGreaterEqual(extra, -1e-9)
                self.assertLess(extra, frame)
                self.assertLess(results.scalars["Radio", "radio_duty_cycle"][n], 0.6)

    def test_plexa_sense_on_the_line_of_5_delivers_at_a_low_duty_cycle(self):
        args = ["-rf=" + LINE, "-t=300", 5]
        delivered = {}
        duty = {}
        for mac, variables in (("csma", {}), ("lpl", LPL)):
            out, results = recorded(SENSE, args, **DUTY_CYCLE_TIMINGS, **variables)
            delivered[mac] = len(re.findall(r"(?m)^0: SENSE: reading ", out))
            duty[mac] = sum(results.scalars["Radio", "radio_duty_cycle"].values()) / 5
        self.assertGreater(delivered["csma"], 15)
        self.assertGreaterEqual(delivered["lpl"], 0.9 * delivered["csma"])
        self.assertGreater(duty["csma"], 0.9)
        self.assertLess(duty["lpl"], 0.2)
        self.assertGreater(duty["lpl"], 0.002)  # the idle sampling, and the traffic above it
        # The README's figures are these runs': the share of all radio time in each state, the
        # checks' samples (200 us each) apart from the rest of the listening.
        radio = {k[1]: sum(v.values()) for k, v in results.scalars.items() if k[0] == "Radio"}  # the lpl run
        total = sum(radio["radio_time_" + state] for state in ("off", "listen", "rx", "tx"))
        sampling = sum(results.scalars["RadioMac", "checks"].values()) * 200e-6 / total
        listening = radio["radio_time_listen"] / total - sampling
        traffic = listening + (radio["radio_time_rx"] + radio["radio_time_tx"]) / total
        with open(os.path.join(EXAMPLES, "..", "README.md")) as f:
            readme = " ".join(f.read().split())
        expected = ("node 0 takes %d readings under the CSMA at a mean radio duty cycle of %.1f %%, and %d under "
                    "`PLEXA_MAC=lpl PLEXA_MAC_CHECK_INTERVAL=100ms` at %.1f %%: %.1f %% the idle sampling of the checks, "
                    "%.1f %% the traffic (%.1f %% listening through the preambles and windows, %.1f %% receiving, "
                    "%.1f %% sending)" % (
                        delivered["csma"], 100 * duty["csma"], delivered["lpl"], 100 * duty["lpl"], 100 * sampling,
                        100 * traffic, 100 * listening, 100 * radio["radio_time_rx"] / total,
                        100 * radio["radio_time_tx"] / total))
        self.assertTrue(expected in readme, "the README does not say: " + expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
