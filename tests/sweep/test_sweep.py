"""plexa-sweep on this machine: sweep files checked with the line of each fault, runs kept
apart by network namespaces (or a lock), manifests whose figures agree with the node model,
resumption, failures and time-outs, seeded scenarios played through plexa-ctl, and collect."""

import csv
import io
import itertools
import json
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from sweep_support import CTL, PLEXA, S, SWEEP, TEMPLATE, boot_times, expiries, manifest, sha256, sweep, write

HEAD = 'binary = "%s"\nctl = "%s"\n' % (PLEXA, CTL)


class SweepFile(unittest.TestCase):
    def test_faults_are_reported_at_their_line_before_anything_runs(self):
        cases = [  # the file after HEAD (lines 1 and 2), the line, what is said
            ("[fixed]\ntime =\n", 4, "Invalid value"),
            ("replication = 2\n", 3, 'unknown key "replication" (did you mean "replications"?)'),
            ("nodes = 3\n", 3, "parameters go in [fixed], [vary] or [[row]]"),
            ("[fixed]\ntime = 5\n[vary]\nnodse = [1, 2]\n", 6, 'unknown key "nodse" (did you mean "nodes"?)'),
            ("[fixed]\ntime = 5\n[vary]\nnodes = [5, 0]\n", 6, "nodes: 0 is out of range: 1 to 1000"),
            ("max_nodes = 10000\n[fixed]\ntime = 5\nnodes = 10001\n", 6, "nodes: 10001 is out of range: 1 to 10000"),
            ("max_nodes = 65535\n[fixed]\nnodes = 2\ntime = 5\n", 3, "max_nodes: 65535 is out of range: 1 to 65534"),
            ('[fixed]\nnodes = 2\ntime = "5"\n', 5, 'time: "5" is not a whole number'),
            ('[fixed]\nnodes = 2\ntime = 5\ndbg = "usr1,ledd"\n', 6, 'unknown debug mode "ledd"'),
            ("[fixed]\nnodes = 2\ntime = 5\n[vary]\nnodes = [1]\n", 7, "nodes is both fixed and varied"),
            ("[vary]\nnodes = [\n  1,\n  2,\n]\nbootwindow = [1]\n", 8, 'unknown key "bootwindow"'),
            ("[fixed]\ntime = 5\n[[row]]\nnodes = 2\n[[row]]\nboot_window = 1\n", 7, "no nodes for this row"),
            ("[fixed]\ntime = 5\n[[row]]\nnodes = 2\n[[row]]\nnodes = 3\nboot_nodes = 4\n", 9,
             "boot_nodes 4 is more than nodes 3"),
            ('[fixed]\nnodes = 2\ntime = 5\nconnectivity = "none.nss"\n', 6, "connectivity: no such file"),
            ("[fixed]\nnodes = 4\ntime = 5\nlink_loss = [0.2, 0.1]\n", 6, "link_loss: [0.2, 0.1] runs backwards"),
            ("[fixed]\nnodes = 4\ntime = 5\nlink_loss = 0.5\n", 6, "link_loss needs the lossy radio model"),
            ("[fixed]\nnodes = 2\n", 3, "no time for the runs"),
            ("[fixed]\nnodes = 2\ntime = 5\nboot_spread = 1\n[[row]]\nrecord = true\n", 8,
             "record and a scenario exclude each other"),
            ('[fixed]\nnodes = 2\ntime = 5\napp = "plexa-count"\n', 6, "app: no plexa-count beside"),
            ('[fixed]\nnodes = 2\ntime = 5\napp = "count"\n', 6, 'app: "count" is neither a plexa-* program'),
            ('[fixed]\nnodes = 2\ntime = 5\napp = "./c.nss"\n', 6, "c.nss is not an executable file"),
            ('[fixed]\nnodes = 2\ntime = 5\nenv = 3\n', 6, "env is not a table of variables"),
            ('[fixed]\nnodes = 2\ntime = 5\n[vary]\nenv.PLEXA_MAC = ["csma", true]\n', 7,
             "env.PLEXA_MAC: true is not a string or a number"),
            ('[fixed]\nnodes = 2\ntime = 5\nenv.PLEXA_SEED = "3"\n', 6, "env.PLEXA_SEED: PLEXA_SEED is the runner's"),
            ('[fixed]\nnodes = 2\ntime = 5\n[fixed.env]\nDBG = "usr1"\n', 7, "DBG is the runner's (give dbg)"),
            ('[fixed]\nnodes = 2\ntime = 5\nenv."A B" = "x"\n', 6, '"A B" is not the name of an environment variable'),
            ('[fixed]\nnodes = 2\ntime = 5\n[vary]\ntopology = ["line 2 --spacing 1", "ring 2"]\n', 7,
             '"ring 2" does not start with a placement'),
            ('[fixed]\nnodes = 2\ntime = 5\ntopology = "line 2 --spacing 1 -o x.nss"\n', 6, "-o is the runner's"),
            ('[fixed]\nnodes = 2\ntime = 5\n\ntopology = "line 2 --spacing -1"\n', 7, "plexa-topo: "),
            ("[fixed]\nnodes = 2\ntime = 5\ntopology_loss = 0.1\n", 6, "topology_loss needs a topology"),
            ('[fixed]\nnodes = 2\ntime = 5\ntopology = "line 2 --spacing 1"\ntopology_loss = 1.5\n', 7,
             "topology_loss: 1.5 is out of range"),
            ('[fixed]\nnodes = 2\ntime = 5\nconnectivity = "c.nss"\ntopology = "line 2 --spacing 1"\n', 7,
             "a topology and a connectivity file exclude each other"),
            # The topology's nodes are the run's: a count of its own would leave nodes unlinked or unsimulated.
            ('[fixed]\nnodes = 200\ntime = 5\ntopology = "grid 10x10 --spacing 10 --range 15"\n', 6,
             'topology "grid 10x10 --spacing 10 --range 15" places 100 nodes, but nodes is 200'),
            ('[fixed]\ntime = 5\ntopology = "line 4 --spacing 1 --range 1"\n[vary]\nnodes = [4, 3]\n', 7,
             'topology "line 4 --spacing 1 --range 1" places 4 nodes, but nodes is 3'),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp, "c.nss", "0:1 0.0\n")
            for text, line, says in cases:
                with self.subTest(text=text):
                    path = write(tmp, "bad.toml", HEAD + text)
                    status, out, err = sweep("run", path)
                    self.assertEqual((status, out), (2, ""))
                    self.assertTrue(err.startswith("%s:%d: " % (path, line)), err)
                    self.assertIn(says, err)
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "bad.runs")))

    def test_plan_numbers_every_combination_then_every_seed(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "p.toml", HEAD + "replications = 2\n[fixed]\ntime = 5\ndbg = \"usr1\"\n"
                                               "[vary]\nnodes = [2, 3]\nfailures = [0, 1]\n")
            status, out, err = sweep("plan", path)
            self.assertEqual((status, err), (0, ""))
            lines = out.splitlines()
            self.assertIn("8 runs: 4 from every combination of [vary] x 2 replications", lines[0])
            self.assertEqual(lines[1].split()[:4], ["run", "nodes", "failures", "seed"])
            rows = [l.split() for l in lines[2:]]
            wanted = [(i, n, f, s) for i, (n, f, s) in enumerate(itertools.product((2, 3), (0, 1), (1, 2)))]
            self.assertEqual([tuple(int(w) for w in r[:4]) for r in rows], wanted)
            self.assertTrue(lines[7].endswith("DBG=usr1 PLEXA_SEED=2 %s -gui -t=5 3 + play (generated, seed 2)"
                                              % os.path.relpath(PLEXA)), lines[7])

            path = write(tmp, "r.toml", HEAD + "[fixed]\ntime = 5\n[[row]]\nnodes = 4\nboot_window = 1\n"
                                               "[[row]]\nnodes = 2\nradio = \"lossy\"\n")
            status, out, err = sweep("plan", path)
            self.assertEqual(status, 0, err)
            self.assertEqual([l.split()[-2:] for l in out.splitlines()[2:]], [["-b=1", "4"], ["-r=lossy", "2"]])

            # A binary built for more nodes takes node counts up to its limit.
            path = write(tmp, "m.toml", HEAD + "max_nodes = 10000\n[fixed]\ntime = 5\n[vary]\nnodes = [1000, 10000]\n")
            status, out, err = sweep("plan", path)
            self.assertEqual(status, 0, err)
            self.assertEqual([l.split()[-1] for l in out.splitlines()[2:]], ["1000", "10000"])


def scenario_lines(text):
    out = []
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        at, time, *command = line.split()
        ticks = round(float(time) * S)
        assert at == "at" and time == "%d.%08d" % (ticks // S, ticks % S * 25), line  # exactly a tick
        out.append((ticks, command[0], [float(w) if "." in w else int(w) for w in command[1:]]))
    return out


class Scenarios(unittest.TestCase):
    def test_a_seed_gives_one_scenario_within_its_ranges(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "s.toml", HEAD + "replications = 2\n[fixed]\nnodes = 12\ntime = 60\nboot_nodes = 2\n"
                                               "boot_spread = 5\nradio = \"lossy\"\nlink_loss = [0.1, 0.3]\n"
                                               "link_degree = 3\nfailures = 6\nfailure_window = [10, 40]\n"
                                               "downtime = [2, 4]\n")
            texts = [sweep("scenario", path, run)[1] for run in (0, 0, 1)]
            self.assertEqual(texts[0], texts[1])
            self.assertNotEqual(texts[0], texts[2])
            for text in texts[1:]:
                lines = scenario_lines(text)
                self.assertEqual(lines, sorted(lines, key=lambda l: l[0]))
                ons = [(t, a[0]) for t, c, a in lines if c == "on"]
                offs = [(t, a[0]) for t, c, a in lines if c == "off"]
                links = [a for t, c, a in lines if c == "link"]
                boots = ons[:]
                for t, node in offs:  # each failure is followed by its recovery
                    self.assertTrue(10 * S <= t <= 40 * S)
                    back = next(o for o in ons if o[1] == node and 2 * S <= o[0] - t <= 4 * S)
                    boots.remove(back)
                self.assertEqual(len(offs), 6)
                self.assertEqual(sorted(n for _, n in boots), list(range(2, 12)))
                self.assertTrue(all(t < 5 * S for t, _ in boots))
                for sender in range(12):
                    to = [b for a, b, _ in links if a == sender]
                    self.assertEqual(len(set(to)), 3)
                    self.assertNotIn(sender, to)
                self.assertTrue(all(0.1 <= p <= 0.3 for _, _, p in links))

    def test_runs_follow_the_scenario_and_repeat(self):
        # Node 0 boots by itself, the others when the scenario turns them on; one node fails
        # and comes back. Every node's counter is then the model's for its times on.
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "f.toml", HEAD + "replications = 2\n[fixed]\nnodes = 3\ntime = 12\nboot_nodes = 1\n"
                                               "boot_window = 2\nboot_spread = 3\nfailures = 1\n"
                                               "failure_window = [4, 6]\ndowntime = [1, 2]\ndbg = \"usr1\"\n")
            status, out, err = sweep("run", path, "-j", 2)
            self.assertEqual(status, 0, err)
            hashes = []
            for run in (0, 1):
                m = manifest(os.path.join(tmp, "f.runs"), run)
                folder = os.path.dirname(m["scenario"]["path"])
                self.assertEqual((m["status"], m["front_ends"]), ("ok", {"play": 0}))
                self.assertEqual(m["command"], [PLEXA, "-gui", "-t=12", "-b=2", "-s=1", "3"])
                self.assertEqual(m["scenario"]["sha256"], sha256(m["scenario"]["path"]))
                with open(m["scenario"]["path"]) as f:
                    self.assertEqual(f.read(), sweep("scenario", path, run)[1])
                    f.seek(0)
                    lines = scenario_lines(f.read())
                spans = {0: [[boot_times(3, 2, 1)[0], None]], 1: [], 2: []}
                for t, command, (node,) in lines:
                    on = spans[node] and spans[node][-1][1] is None
                    if command == "on" and not on:
                        spans[node].append([t, None])
                    elif command == "off" and on:
                        spans[node][-1][1] = t
                wanted = [sum(expiries(a, 12 * S if b is None else b) for a, b in spans[n]) for n in range(3)]
                self.assertEqual(m["figures"]["expiries"], wanted, lines)
                self.assertEqual(m["stdout"]["sha256"], sha256(os.path.join(folder, "stdout")))
                hashes.append(m["stdout"]["sha256"])
            self.assertNotEqual(hashes[0], hashes[1])

            status, out, err = sweep("run", path, "-j", 1, "--out", os.path.join(tmp, "again"))
            self.assertEqual(status, 0, err)
            self.assertEqual([manifest(os.path.join(tmp, "again"), r)["stdout"]["sha256"] for r in (0, 1)], hashes)


class LocalRuns(unittest.TestCase):
    SWEEP = HEAD + "[fixed]\ntime = 8\ndbg = \"usr1\"\n[vary]\nnodes = [1, 4]\nboot_window = [1, 10]\n"

    def test_manifests_hold_the_run_and_figures_that_agree_with_the_node_model(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "m.toml", self.SWEEP)
            status, out, err = sweep("run", path, "-j", 4)
            self.assertEqual((status, out), (0, ""))
            self.assertIn("4 runs: 4 ok, 0 failed, 0 timed out", err)
            for run, (nodes, window) in enumerate(itertools.product((1, 4), (1, 10))):
                with self.subTest(nodes=nodes, window=window):
                    m = manifest(os.path.join(tmp, "m.runs"), run)
                    folder = os.path.join(tmp, "m.runs", "runs", "%04d" % run)
                    self.assertEqual((m["status"], m["exit_status"], m["complete"]), ("ok", 0, True))
                    self.assertEqual(m["command"], [PLEXA, "-t=8", "-b=%d" % window, str(nodes)])
                    self.assertEqual(m["inputs"], {"time": 8, "dbg": "usr1", "nodes": nodes, "boot_window": window,
                                                   "seed": 1})
                    results = os.path.join(folder, "results.sqlite")
                    self.assertEqual(m["environment"], {"DBG": "usr1", "PLEXA_SEED": "1", "PLEXA_RESULTS": results})
                    self.assertEqual(m["results"], {"path": results, "bytes": os.path.getsize(results),
                                                    "sha256": sha256(results)})
                    self.assertEqual(m["binary"]["sha256"], sha256(PLEXA))
                    self.assertEqual(m["stdout"], {"bytes": os.path.getsize(os.path.join(folder, "stdout")),
                                                   "sha256": sha256(os.path.join(folder, "stdout"))})
                    fired = [expiries(b, 8 * S) for b in boot_times(nodes, window)]
                    self.assertEqual(m["figures"]["expiries"], fired)
                    self.assertEqual(m["figures"]["last_counter"], [f or None for f in fired])
                    self.assertTrue(m["figures"]["completed"])
                    self.assertIsNone(m["figures"]["events"])  # known only where DBG shows the queue
                    self.assertLessEqual(m["start"], m["end"])
                    self.assertGreater(m["wall_seconds"], 0)

    def test_a_recorded_run_holds_every_message_it_printed(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "r.toml", HEAD + "[fixed]\ntime = 6\ndbg = \"usr1,led\"\nnodes = 3\nrecord = true\n")
            status, out, err = sweep("run", path)
            self.assertEqual(status, 0, err)
            m = manifest(os.path.join(tmp, "r.runs"), 0)
            self.assertEqual((m["command"], m["front_ends"]), ([PLEXA, "-gui", "-t=6", "3"], {"record": 0}))
            folder = os.path.join(tmp, "r.runs", "runs", "0000")
            with open(os.path.join(folder, "events.jsonl")) as f:
                events = [json.loads(line) for line in f]
            with open(os.path.join(folder, "stdout")) as f:
                printed = f.read().splitlines(keepends=True)
            self.assertEqual(events[0], {"t": 0, "time": "0:0:0.00000000", "node": 65535, "type": "init", "nodes": 3})
            self.assertEqual(["%d: %s\n" % (e["node"], e["text"]) for e in events[1:]], printed[:-1])
            self.assertEqual(printed[-1], "Simulation of 3 motes completed.\n")
            self.assertEqual(m["figures"]["recorded_events"], len(events))

    def test_an_interrupted_sweep_makes_only_what_is_missing(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "m.toml", self.SWEEP)
            self.assertEqual(sweep("run", path, "-j", 4)[0], 0)
            runs = os.path.join(tmp, "m.runs", "runs")
            before = {}
            for r in range(4):
                with open(os.path.join(runs, "%04d" % r, "manifest.json")) as f:
                    before[r] = f.read()
            os.remove(os.path.join(runs, "0001", "manifest.json"))  # never finished
            with open(os.path.join(runs, "0002", "manifest.json"), "w") as f:
                f.write(before[2][:len(before[2]) // 2])  # cut short
            status, out, err = sweep("run", path, "-j", 4)
            self.assertEqual(status, 0, err)
            self.assertIn("made 2 runs", err)
            for r in (0, 3):
                with open(os.path.join(runs, "%04d" % r, "manifest.json")) as f:
                    self.assertEqual(f.read(), before[r])
            self.assertEqual(manifest(os.path.join(tmp, "m.runs"), 2)["stdout"], json.loads(before[2])["stdout"])

            # Other inputs are other runs: a changed time makes every run again.
            write(tmp, "m.toml", self.SWEEP.replace("time = 8", "time = 9"))
            status, out, err = sweep("run", path, "-j", 4)
            self.assertEqual(status, 0, err)
            self.assertIn("made 4 runs", err)
            self.assertEqual(manifest(os.path.join(tmp, "m.runs"), 0)["inputs"]["time"], 9)

    def test_an_input_file_edited_or_a_binary_rebuilt_makes_its_runs_again(self):
        # Edits keep each file's size and time stamps: a run is known by its files' contents.
        with tempfile.TemporaryDirectory() as tmp:
            binary = os.path.join(tmp, "plexa")
            shutil.copy(PLEXA, binary)
            write(tmp, "s.txt", "at 1 off 1\n")
            write(tmp, "c.nss", "0:1 0.25\n1:0 0.25\n")
            path = write(tmp, "e.toml", 'binary = "./plexa"\nctl = "%s"\n[fixed]\nnodes = 2\ntime = 3\n'
                                        'dbg = "usr1"\nboot_window = 1\n[[row]]\nscenario = "s.txt"\n'
                                        '[[row]]\nconnectivity = "c.nss"\n' % CTL)
            self.assertIn("made 2 runs", sweep("run", path)[2])
            self.assertIn("made 0 runs", sweep("run", path)[2])

            def edit(name, old, new):
                where = os.path.join(tmp, name)
                st = os.stat(where)
                with open(where, "rb") as f:
                    text = f.read()
                with open(where + ".new", "wb") as f:
                    f.write(text.replace(old, new))
                os.chmod(where + ".new", st.st_mode)
                os.utime(where + ".new", ns=(st.st_atime_ns, st.st_mtime_ns))
                os.replace(where + ".new", where)  # as a build puts a binary in place
                self.assertEqual(os.path.getsize(where), st.st_size)

            for name, old, new, remade in (("s.txt", b"off 1", b"off 0", [0]), ("c.nss", b"0.25\n1", b"0.75\n1", [1]),
                                           ("plexa", b"Simulation of", b"simulation of", [0, 1])):
                with self.subTest(edited=name):
                    before = [manifest(os.path.join(tmp, "e.runs"), r)["start"] for r in (0, 1)]
                    edit(name, old, new)
                    status, out, err = sweep("run", path)
                    self.assertEqual(status, 0 if name != "plexa" else 1, err)  # that plexa ends unlike itself
                    self.assertIn("made %d run" % len(remade), err)
                    after = [manifest(os.path.join(tmp, "e.runs"), r)["start"] for r in (0, 1)]
                    self.assertEqual([r for r in (0, 1) if after[r] != before[r]], remade)

    def test_an_input_replaced_while_its_run_goes_on_is_recorded_so_and_made_again(self):
        with tempfile.TemporaryDirectory() as tmp:
            binary = os.path.join(tmp, "plexa")
            shutil.copy(PLEXA, binary)
            write(tmp, "s.txt", "at 1 off 1\n")
            write(tmp, "c.nss", "0:1 0.25\n")
            head = 'binary = "./plexa"\nctl = "%s"\n[fixed]\nnodes = 2\ntime = 30\nrate = 10\ndbg = "usr1"\n' % CTL
            cases = [  # the sweep (3 s runs), the files replaced 1 s into them, each run's changed input
                (head, ["plexa"], ["binary"]),
                (head + '[[row]]\nscenario = "s.txt"\n[[row]]\nconnectivity = "c.nss"\n', ["s.txt", "c.nss"],
                 ["scenario", "connectivity"]),
            ]
            for i, (text, replaced, changed) in enumerate(cases):
                with self.subTest(replaced=replaced):
                    path = write(tmp, "c%d.toml" % i, text)
                    runs = os.path.join(tmp, "c%d.runs" % i)
                    before = {name: sha256(os.path.join(tmp, name)) for name in replaced}
                    proc = subprocess.Popen([sys.executable, SWEEP, "run", path, "-j", "2"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    try:
                        wait_for(lambda: all(os.path.exists(os.path.join(runs, "runs", "%04d" % r, "stdout"))
                                             for r in range(len(changed))))
                        time.sleep(1)
                        for name in replaced:
                            where = os.path.join(tmp, name)
                            if name == "plexa":  # rebuilt: another file that runs the same
                                write(tmp, name + ".new", '#!/bin/sh\nexec "%s" "$@"\n' % PLEXA, 0o755)
                            else:
                                write(tmp, name + ".new", "at 2 off 1\n" if name == "s.txt" else "0:1 0.5\n")
                            os.replace(where + ".new", where)
                        err = proc.communicate(timeout=60)[1]
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                    self.assertEqual(proc.returncode, 1, err)
                    self.assertIn("%d changed while they ran" % len(changed), err)
                    for r, name in enumerate(changed):
                        m = manifest(runs, r)
                        self.assertEqual((m["status"], m["reason"]), ("changed", "changed while it ran: " + name))
                        file = replaced[r]
                        recorded = m[name]["sha256"]
                        self.assertEqual((recorded, m["changed"]), (before[file], {name: sha256(os.path.join(tmp, file))}))
                    status, out, err = sweep("status", path)
                    self.assertIn("inputs changed while they ran (made again by the next run): %s\n"
                                  % ("0" if len(changed) == 1 else "0-1"), out)
                    status, out, err = sweep("run", path, "-j", 2, "--timeout", 30)
                    self.assertIn("made %d run" % len(changed), err)
                    self.assertEqual([manifest(runs, r)["status"] for r in range(len(changed))], ["ok"] * len(changed))

    def test_a_stopped_sweep_ends_its_runs_and_the_next_one_makes_them(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "t.toml", HEAD + "[fixed]\ntime = 30\nrate = 100\ndbg = \"usr1\"\nboot_window = 1\n"
                                               "[[row]]\nnodes = 1\n[[row]]\nnodes = 2\n"  # 0.3 s each, then 30 s each
                                               "[[row]]\nnodes = 3\nrate = 1\n[[row]]\nnodes = 4\nrate = 1\n")
            runs = os.path.join(tmp, "t.runs", "runs")
            proc = subprocess.Popen([sys.executable, SWEEP, "run", path, "-j", "2"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
            try:
                wait_for(lambda: all(os.path.exists(os.path.join(runs, r, "stdout")) for r in ("0002", "0003")))
                proc.send_signal(signal.SIGTERM)
                err = proc.communicate(timeout=10)[1]  # well before the runs would end
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertEqual(proc.returncode, 1, err)
            self.assertIn("interrupted", err)
            made = [os.path.exists(os.path.join(runs, r, "manifest.json")) for r in ("0000", "0001", "0002", "0003")]
            self.assertEqual(made, [True, True, False, False])
            wait_for(lambda: not any(cwd.startswith(runs) for cwd in cwds()), 10)  # no run goes on
            with open(os.path.join(runs, "0000", "manifest.json")) as f:
                first = f.read()

            status, out, err = sweep("run", path, "-j", 2, "--timeout", 0.5)
            self.assertEqual(status, 1, err)
            self.assertIn("made 2 runs", err)
            self.assertEqual([manifest(os.path.dirname(runs), r)["status"] for r in range(4)],
                             ["ok", "ok", "timeout", "timeout"])
            with open(os.path.join(runs, "0000", "manifest.json")) as f:
                self.assertEqual(f.read(), first)

    def test_runs_end_with_a_killed_runner(self):
        # A plain run and one with a front end, a minute each; the runner is killed at once.
        text = HEAD + "[fixed]\ntime = 60\nrate = 1\ndbg = \"usr1\"\nboot_window = 1\n" \
                      "[[row]]\nnodes = 1\n[[row]]\nnodes = 2\nboot_spread = 1\n"
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "k.toml", text)
            for way in ("unshare", "lock"):  # under the lock the runs take turns: one of them starts
                with self.subTest(way=way):
                    runs = os.path.join(tmp, way, "runs")
                    both = ("0000", "0001")
                    started = all if way == "unshare" else any  # which one takes the turn is a race
                    env = dict(os.environ, PLEXA_SWEEP_ISOLATION=way, PLEXA_SWEEP_LOCK=os.path.join(tmp, "ports.lock"))
                    proc = subprocess.Popen([sys.executable, SWEEP, "run", path, "-j", "2", "--out",
                                             os.path.dirname(runs)], env=env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                    try:
                        wait_for(lambda: started(os.path.exists(os.path.join(runs, r, "stdout")) for r in both))
                        self.assertTrue(any(cwd.startswith(runs) for cwd in cwds()))
                        proc.kill()
                        proc.wait(10)
                        wait_for(lambda: not any(cwd.startswith(runs) for cwd in cwds()), 5)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                        for pid in pids_in(runs):  # what the broken runner left
                            os.kill(pid, signal.SIGKILL)

    def test_failed_and_timed_out_runs_are_recorded_and_the_others_go_on(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A binary that fails for two nodes and is the real one otherwise; the paced run
            # of three nodes would go on for hours.
            fake = write(tmp, "fake-plexa", '#!/bin/sh\nfor a; do last=$a; done\n'
                                            '[ "$last" = 2 ] && { echo "no luck" >&2; exit 3; }\n'
                                            'exec "%s" "$@"\n' % PLEXA, 0o755)
            path = write(tmp, "f.toml", 'binary = "%s"\n[fixed]\ntime = 12\ndbg = "usr1"\n'
                                        "[[row]]\nnodes = 1\n[[row]]\nnodes = 2\n[[row]]\nnodes = 3\nrate = 0.01\n"
                                        "[[row]]\nnodes = 4\n" % fake)
            status, out, err = sweep("run", path, "-j", 2, "--timeout", 4)  # a run under TSan takes 1 s
            self.assertEqual(status, 1, err)
            self.assertIn("4 runs: 2 ok, 1 failed, 1 timed out", err)
            self.assertRegex(err, r"run 1 failed: exit status 3 \(.*runs/0001\)")
            out_dir = os.path.join(tmp, "f.runs")
            failed, late = manifest(out_dir, 1), manifest(out_dir, 2)
            self.assertEqual((failed["status"], failed["exit_status"], failed["stderr"]["bytes"]), ("failed", 3, 8))
            self.assertEqual((late["status"], late["exit_status"]), ("timeout", 0))
            self.assertGreaterEqual(late["wall_seconds"], 4)
            with open(os.path.join(out_dir, "runs", "0002", "stdout")) as f:
                self.assertRegex(f.read(), r"Exiting on SIGINT at 0:0:\d+\.\d{8}\.\n$")  # stopped by SIGINT first
            self.assertEqual([manifest(out_dir, r)["status"] for r in (0, 3)], ["ok", "ok"])

            status, out, err = sweep("status", path)
            self.assertEqual(status, 0)
            self.assertIn("4 runs: 2 ok, 1 failed, 1 timed out", out)
            # Recorded failures stay unless asked for again.
            self.assertIn("made 0 runs", sweep("run", path, "--timeout", 4)[2])
            self.assertIn("made 2 runs", sweep("run", path, "-j", 2, "--timeout", 4, "--retry")[2])

    def test_every_way_of_isolation_gives_the_same_results(self):
        # Paced runs last 0.3 s each: at -j 4 they overlap, and would collide on the ports
        # (the second bind retries every 10 s) without namespaces of their own.
        text = HEAD + "timeout = 8\n[fixed]\ntime = 30\nrate = 100\ndbg = \"usr1,led\"\nboot_window = 1\n" \
                      "[vary]\nnodes = [1, 2, 3, 4]\n"
        hashes = {}
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "i.toml", text)
            for way in ("unshare", "bwrap", "lock"):
                with self.subTest(way=way):
                    out_dir = os.path.join(tmp, way)
                    env = {"PLEXA_SWEEP_ISOLATION": way, "PLEXA_SWEEP_LOCK": os.path.join(tmp, "ports.lock")}
                    status, out, err = sweep("run", path, "-j", 4, "--out", out_dir, env=env)
                    if status == 2 and "cannot make a network namespace here" in err:
                        self.skipTest(err.strip())
                    self.assertEqual(status, 0, err)
                    ms = [manifest(out_dir, r) for r in range(4)]
                    self.assertEqual({m["isolation"] for m in ms}, {way})
                    hashes[way] = [m["stdout"]["sha256"] for m in ms]
                    spans = sorted((m["start"], m["end"]) for m in ms)
                    overlapping = any(a[1] > b[0] for a, b in zip(spans, spans[1:]))
                    notice = "plexa-sweep: as asked by PLEXA_SWEEP_ISOLATION: the runs on this host take turns " \
                             "through the lock %s\n" % env["PLEXA_SWEEP_LOCK"]
                    self.assertEqual(err.count(notice), 1 if way == "lock" else 0, err)
                    self.assertEqual(overlapping, way != "lock", spans)
        self.assertEqual(len(set(hashes["lock"])), 4)
        for way in hashes:
            self.assertEqual(hashes[way], hashes["lock"], way)


class SlurmTestHere(unittest.TestCase):
    def test_the_cluster_test_skips_with_its_reason_where_setgroups_is_refused(self):
        # A user namespace refuses setgroups even to its root; the Slurm daemons stop at it.
        try:
            os.setgroups(os.getgroups())
            wrap = ["unshare", "-r"]  # not in one yet: make one
        except PermissionError:
            wrap = []
        if wrap and subprocess.run(wrap + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no user namespace can be made here")
        proc = subprocess.run(wrap + [sys.executable, os.path.join(os.path.dirname(SWEEP), "..", "tests", "sweep",
                                                                   "test_slurm.py")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        self.assertEqual(proc.returncode, 77, proc.stdout)
        self.assertIn("setgroups is refused here", proc.stdout)


def wait_for(test, limit=30):
    deadline = time.monotonic() + limit
    while not test():
        if time.monotonic() > deadline:
            raise AssertionError("gave up after %d s" % limit)
        time.sleep(0.05)


def cwds():
    """The working folders of this machine's processes (those we may read)."""
    for pid in os.listdir("/proc"):
        try:
            yield os.readlink("/proc/%s/cwd" % pid) if pid.isdigit() else ""
        except OSError:
            pass


def pids_in(folder):
    """The processes working in `folder` or below."""
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink("/proc/%s/cwd" % pid).startswith(folder):
                yield int(pid)
        except OSError:
            pass


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", head
    return struct.unpack(">II", head[16:24])


class Sense(unittest.TestCase):
    def test_delivery_falls_as_the_links_get_worse(self):
        # plexa-sense on a 5 x 5 grid written by plexa-topo into each run's folder.
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "s.toml", HEAD + '[fixed]\napp = "plexa-sense"\nnodes = 25\ntime = 100\ndbg = ""\n'
                                               'topology = "grid 5x5 --spacing 10 --range 10"\n'
                                               "[vary]\ntopology_loss = [0, 0.002, 0.006]\n")
            status, out, err = sweep("run", path, "-j", "3")
            self.assertEqual(status, 0, err)
            status, out, err = sweep("collect", path)
            self.assertEqual(status, 0, err)
            rows = list(csv.DictReader(io.StringIO(out)))
            ratios = [float(r["Sense.delivery_ratio"]) for r in rows]
            self.assertEqual([r["status"] for r in rows], ["ok"] * 3)
            self.assertGreater(ratios[0], 0.8)
            self.assertGreater(ratios[0], ratios[1])
            self.assertGreater(ratios[1], ratios[2])
            # The README's query of a sweep's file reads what the CSV says.
            with open(os.path.join(os.path.dirname(SWEEP), "..", "README.md")) as f:
                section = f.read().split("\n## Results\n", 1)[1].split("\n## ", 1)[0]
            block = re.findall(r"^```python\n(.*?)^```$", section, re.M | re.S)[1]
            self.assertEqual(len(block.splitlines()), 3)
            db = sqlite3.connect(os.path.join(tmp, "s.runs", "s.sqlite"))
            try:
                got = db.execute(re.search(r'read_sql\("(.*?)"', block)[1]).fetchall()
            finally:
                db.close()
            self.assertEqual(sorted(got, key=lambda g: g[1]),
                             [(r["topology_loss"], int(r["run"]), int(r["Sense.delivered"])) for r in rows])
            for i, r in enumerate(rows):
                self.assertEqual(int(r["Sense.delivered"]) / int(r["Sense.sampled"]), ratios[i])
                self.assertTrue(1 <= float(r["Sense.hops:mean"]) <= 8, r["Sense.hops:mean"])  # the farthest is 8 away
                m = manifest(os.path.join(tmp, "s.runs"), i)
                self.assertEqual(os.path.basename(m["command"][0]), "plexa-sense")
                self.assertIn("-rf=topology.nss", m["command"])
                folder = os.path.join(tmp, "s.runs", "runs", "%04d" % i)
                with open(os.path.join(folder, "topology.nss")) as f:
                    links = f.read().splitlines()
                self.assertEqual(len(links), 80)  # 40 neighbouring pairs, both ways
                self.assertEqual({l.split()[1] for l in links}, {"0.0" if i == 0 else repr([0, 0.002, 0.006][i])})
                self.assertTrue(os.path.exists(os.path.join(folder, "topology.pos")))


    def test_each_reading_node_0_wrote_counts_once_across_restarts(self):
        # Nodes fail and come back. A reading node 0 wrote is known, whatever its number, by
        # the sample it came from: the last one of its origin and number before it.
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "r.toml", HEAD + '[fixed]\napp = "plexa-sense"\nnodes = 25\ntime = 300\ndbg = "usr1"\n'
                                               'topology = "grid 5x5 --spacing 10 --range 15"\nfailures = 12\n'
                                               "failure_window = [30, 270]\ndowntime = [1, 5]\n")
            status, out, err = sweep("run", path)
            self.assertEqual(status, 0, err)
            m = manifest(os.path.join(tmp, "r.runs"), 0)
            self.assertEqual(m["status"], "ok")
            sampled = re.compile(rb"^(\d+): SENSE: sampled \d+, seq (\d+)$")
            delivered = re.compile(rb"^0: SENSE: reading \d+ from node (\d+), seq (\d+), \d+ hops$")
            latest, written = {}, set()
            with open(os.path.join(tmp, "r.runs", "runs", "0000", "stdout"), "rb") as f:
                for i, line in enumerate(f):
                    if mm := sampled.match(line):
                        latest[mm.groups()] = i
                    elif mm := delivered.match(line):
                        written.add(latest[mm.groups()])
            self.assertGreater(len(written), 500)
            self.assertEqual(m["figures"]["Sense.delivered"], len(written))


class Declared(unittest.TestCase):
    def test_any_program_its_declared_figures_seeds_and_environment(self):
        # The template renamed plexa-blink beside a plexa of its own, and a wrapper of it named by
        # its path that writes down what its environment holds; each over two values of an env
        # entry, three seeds each. Nodes boot within 30 s of a 20 s run: the seed says how many.
        with tempfile.TemporaryDirectory() as tmp:
            os.symlink(PLEXA, os.path.join(tmp, "plexa"))
            shutil.copy(TEMPLATE, os.path.join(tmp, "plexa-blink"))
            write(tmp, "probe", '#!/bin/sh\nprintf "%s %s\\n" "$PLEXA_PROBE" "${PLEXA_LEAK-unset}" > probe\n'
                                'exec "$(dirname "$0")/plexa-blink" "$@"\n', 0o755)
            path = write(tmp, "d.toml", 'binary = "./plexa"\nreplications = 3\n[fixed]\nnodes = 3\ntime = 20\n'
                                        'boot_window = 30\ndbg = "usr1"\n[vary]\napp = ["plexa-blink", "./probe"]\n'
                                        "env.PLEXA_PROBE = [1, 2]\n")
            status, out, err = sweep("run", path, "-j", 4, env={"PLEXA_LEAK": "from the sweep's environment"})
            self.assertEqual(status, 0, err)
            table, png = os.path.join(tmp, "d.csv"), os.path.join(tmp, "d.png")
            status, out, err = sweep("collect", path, "-o", table, "--plot", "env.PLEXA_PROBE", "Template.readings",
                                     "--by", "app", "--png", png)
            self.assertEqual(status, 0, err)
            self.assertIn("wrote %s (12 runs)" % os.path.join(tmp, "d.sqlite"), err)
            self.assertEqual(png_size(png), (800, 500))
            with open(table) as f:
                rows = list(csv.DictReader(f))
            runs = list(itertools.product(("plexa-blink", os.path.join(tmp, "probe")), ("1", "2"), ("1", "2", "3")))
            self.assertEqual([(r["app"], r["env.PLEXA_PROBE"], r["seed"]) for r in rows], runs)
            readings = []
            for i, r in enumerate(rows):
                folder = os.path.join(tmp, "d.runs", "runs", "%04d" % i)
                with open(os.path.join(folder, "stdout")) as f:
                    read = len(re.findall(r"^\d+: ADC port 1 read \d+$", f.read(), re.M))
                self.assertEqual((r["status"], int(r["Template.readings"])), ("ok", read))
                readings.append(read)
                if i >= 6:  # the wrapper: what the runner set, nothing of the sweep's own PLEXA_ settings
                    with open(os.path.join(folder, "probe")) as f:
                        self.assertEqual(f.read(), "%s unset\n" % r["env.PLEXA_PROBE"])
                    self.assertEqual(r["stdout_sha256"], rows[i - 6]["stdout_sha256"])
            self.assertEqual(len(set(readings[:3])), 3, readings)  # each seed a run of its own

            db = sqlite3.connect(os.path.join(tmp, "d.sqlite"))
            try:
                itervars = {}
                for run, name, value in db.execute("SELECT runId, itervarName, itervarValue FROM runItervar"):
                    itervars.setdefault(run, {})[name] = value
                totals = dict(db.execute("SELECT runId, SUM(scalarValue) FROM scalar WHERE moduleName LIKE '%.Template' "
                                         "AND scalarName = 'readings' GROUP BY runId"))
                seeds = dict(db.execute("SELECT runId, attrValue FROM runAttr WHERE attrName = 'seed'"))
            finally:
                db.close()
            shown = subprocess.run([CTL, "results", os.path.join(tmp, "d.sqlite")], stdout=subprocess.PIPE, text=True,
                                   timeout=60)
            self.assertEqual(shown.returncode, 0)
            self.assertEqual([int(t) for t in re.findall(r"^  readings +(\d+) ", shown.stdout, re.M)], readings)
            for i, r in enumerate(rows):
                self.assertEqual(itervars[i], {"nodes": "3", "time": "20", "boot_window": "30", "dbg": "usr1",
                                               "app": r["app"], "env.PLEXA_PROBE": r["env.PLEXA_PROBE"], "seed": r["seed"]})
                self.assertEqual((totals[i], seeds[i]), (readings[i], r["seed"]))


class Collect(unittest.TestCase):
    def test_one_row_per_run_and_a_plot(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "c.toml", HEAD + "[fixed]\ntime = 10\ndbg = \"usr1\"\n"
                                               "[vary]\nnodes = [2, 5]\nboot_window = [1, 5, 9]\n")
            self.assertEqual(sweep("run", path)[0], 0)
            os.remove(os.path.join(tmp, "c.runs", "runs", "0004", "manifest.json"))
            png = os.path.join(tmp, "p.png")
            status, out, err = sweep("collect", path, "--plot", "boot_window", "expiries_mean", "--by", "nodes",
                                     "--png", png)
            self.assertEqual(status, 0, err)
            rows = list(csv.DictReader(io.StringIO(out)))
            combinations = itertools.product((2, 5), (1, 5, 9))
            self.assertEqual([(r["run"], r["nodes"], r["boot_window"]) for r in rows],
                             [(str(i), str(n), str(b)) for i, (n, b) in enumerate(combinations)])
            self.assertEqual(rows[4]["status"], "missing")
            self.assertEqual(rows[4]["expiries_total"], "")
            for i in (0, 1, 2, 3, 5):
                m = manifest(os.path.join(tmp, "c.runs"), i)
                fired = m["figures"]["expiries"]
                self.assertEqual((rows[i]["status"], rows[i]["stdout_sha256"]), ("ok", m["stdout"]["sha256"]))
                self.assertEqual(int(rows[i]["expiries_total"]), sum(fired))
                self.assertAlmostEqual(float(rows[i]["expiries_mean"]), sum(fired) / len(fired))
            self.assertEqual(png_size(png), (800, 500))

            status, out, err = sweep("collect", path, "--plot", "boot_window", "expiries", "--png", png)
            self.assertEqual(status, 2)
            self.assertIn("Y expiries is not a column", err)
            status, out, err = sweep("collect", path, "--plot", "dbg", "expiries_mean", "--png", png)
            self.assertEqual(status, 2)
            self.assertIn("dbg is not a number in every ok run ('usr1')", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
