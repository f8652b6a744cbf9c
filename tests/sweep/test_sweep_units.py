"""plexa-sweep's parts in this process, without a simulator: what a run's key costs, and the
sweep file's loader against hostile and random input."""

import argparse
import contextlib
import io
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "sweep"))
from plexa_sweep import cli, collect, nodes, runs, scenario, slurm, sweepfile  # noqa: E402

from sweep_support import write  # noqa: E402


def main(*argv):
    """plexa-sweep's main in this process: (status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = cli.main([str(a) for a in argv])
    return status, out.getvalue(), err.getvalue()


class Keys(unittest.TestCase):
    def test_status_generates_no_scenario_and_reads_each_file_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("plexa", "plexa-ctl"):
                write(tmp, name, "#!/bin/sh\n", 0o755)
            write(tmp, "c.nss", "0:1 0.5\n")
            path = write(tmp, "k.toml", 'binary = "./plexa"\nctl = "./plexa-ctl"\nreplications = 3\n'
                                        '[fixed]\nnodes = 1000\ntime = 10\nconnectivity = "c.nss"\n'
                                        "link_loss = [0.1, 0.2]\n[vary]\nfailures = [1, 2]\n")
            for r in range(6):  # manifests of other inputs: each one's key is computed and compared
                os.makedirs(os.path.join(tmp, "k.runs", "runs", "%04d" % r))
                write(os.path.join(tmp, "k.runs", "runs", "%04d" % r), "manifest.json",
                      '{"complete": true, "key": "other", "status": "ok"}')
            read = []
            real = runs._file_digest
            with mock.patch.object(scenario, "generate", side_effect=AssertionError("a scenario was generated")), \
                    mock.patch.object(runs, "_file_digest", side_effect=lambda p: read.append(p) or real(p)):
                status, out, err = main("status", path)
            self.assertEqual(status, 0, err)
            self.assertIn("made with other inputs or another binary (made again by the next run): 0-5", out)
            self.assertEqual(sorted(os.path.basename(p) for p in read), ["c.nss", "plexa", "plexa-ctl"])

    def test_a_run_whose_inputs_changed_under_it_is_never_complete(self):
        # Even when its inputs are back as they were when it started: it ran on something else.
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp, "plexa", "#!/bin/sh\n", 0o755)
            sweep = cli.sweepfile.load(write(tmp, "c.toml", 'binary = "./plexa"\n[fixed]\nnodes = 3\ntime = 10\n'))
            run = sweep.runs[0]
            made = {"complete": True, "key": runs.key(sweep, run)}
            self.assertEqual([runs.complete(dict(made, status=s), sweep, run) for s in ("ok", "failed", "changed")],
                             [True, True, False])

    def test_a_key_follows_the_generators_version(self):
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp, "plexa", "#!/bin/sh\n", 0o755)
            write(tmp, "plexa-ctl", "#!/bin/sh\n", 0o755)
            path = write(tmp, "g.toml", 'binary = "./plexa"\n[fixed]\nnodes = 3\ntime = 10\nfailures = 1\n')
            sweep = cli.sweepfile.load(path)
            before = runs.key(sweep, sweep.runs[0])
            with mock.patch.object(scenario, "VERSION", scenario.VERSION + 1):
                self.assertNotEqual(runs.key(sweep, sweep.runs[0]), before)
            self.assertEqual(runs.key(sweep, sweep.runs[0]), before)


class Sense(unittest.TestCase):
    def test_a_run_starts_its_application_on_its_topology(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("plexa", "plexa-sense"):
                write(tmp, name, "#!/bin/sh\n", 0o755)
            write(tmp, "plexa-topo", "#!/bin/sh\nprintf '0 0 0\\n1 10 0\\n2 20 0\\n3 30 0\\n' > topology.pos\n", 0o755)
            path = write(tmp, "a.toml", 'binary = "./plexa"\n[fixed]\nnodes = 4\ntime = 10\n'
                                        'topology = "line 4 --spacing 10"\n'
                                        '[vary]\napp = ["plexa", "plexa-sense"]\ntopology_loss = [0, 0.25]\n')
            sweep = sweepfile.load(path)
            self.assertEqual([os.path.basename(sweep.binary_of(r)) for r in sweep.runs],
                             ["plexa", "plexa", "plexa-sense", "plexa-sense"])
            self.assertEqual(sweepfile.topology_args(sweep.runs[3].params),
                             ["line", "4", "--spacing", "10", "--loss", "0.25", "-o", "topology.nss"])
            self.assertIn("-rf=topology.nss", sweepfile.options(sweep.runs[0], False))
            self.assertEqual(sweep.topo, os.path.join(tmp, "plexa-topo"))
            keys = {runs.key(sweep, r) for r in sweep.runs}
            self.assertEqual(len(keys), 4)
            os.remove(os.path.join(tmp, "plexa-sense"))
            with self.assertRaisesRegex(sweepfile.SweepError, r"a\.toml:7: app: no plexa-sense beside .*plexa$"):
                sweepfile.load(path)

    def test_the_duty_cycle_example_makes_a_run_per_mac_interval_and_seed(self):
        # examples/duty-cycle.toml, loaded against stand-ins: plexa-sense on the grid with the
        # README's duty-cycle timings, the CSMA without a check interval (it refuses one).
        root = os.path.dirname(os.path.dirname(HERE))
        with open(os.path.join(root, "README.md")) as f:
            section = f.read().split("\n## A sensing network: plexa-sense\n", 1)[1].split("\n## ", 1)[0]
        timings = dict(v.split("=") for v in re.search(r"^    (PLEXA_SENSE_READING_PERIOD=.*)$", section, re.M)[1].split())
        self.assertEqual(len(timings), 3, timings)
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("plexa", "plexa-sense"):
                write(tmp, name, "#!/bin/sh\n", 0o755)
            sweep = sweepfile.load(os.path.join(root, "examples", "duty-cycle.toml"), binary=os.path.join(tmp, "plexa"),
                                   out=tmp)
        seeds = range(1, sweep.replications + 1)
        self.assertGreaterEqual(len(seeds), 3)
        macs = [{"PLEXA_MAC": "csma"}] + [{"PLEXA_MAC": "lpl", "PLEXA_MAC_CHECK_INTERVAL": i}
                                          for i in ("50ms", "100ms", "250ms", "500ms")]
        self.assertEqual([(sweepfile.environment(r), r.seed) for r in sweep.runs],
                         [(dict(timings, **mac), seed) for mac in macs for seed in seeds])
        grid = os.path.join(root, "examples", "grid10x10.nss")
        for r in sweep.runs:
            self.assertEqual((os.path.basename(sweep.binary_of(r)), sweepfile.options(r, r.front_ends), r.params["dbg"]),
                             ("plexa-sense", ["-t=600", "-rf=%s" % os.path.realpath(grid), "100"], ""))

    def test_a_run_whose_topology_is_not_written_is_not_started(self):
        # plexa-topo that writes when the sweep loads, then refuses in the run's folder.
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp, "plexa", "#!/bin/sh\ntouch started\n", 0o755)
            write(tmp, "plexa-topo", '#!/bin/sh\ncase "$PWD" in */runs/*) echo "plexa-topo: broken" >&2; exit 2;; esac\n'
                                     "printf '0 0 0\\n1 1 0\\n' > topology.pos\n", 0o755)
            path = write(tmp, "t.toml", 'binary = "./plexa"\n[fixed]\nnodes = 2\ntime = 1\ntopology = "line 2 --spacing 1"\n')
            status, out, err = main("run", path)
            self.assertEqual(status, 1, err)
            folder = os.path.join(tmp, "t.runs", "runs", "0000")
            with open(os.path.join(folder, "manifest.json")) as f:
                made = json.load(f)
            self.assertEqual((made["status"], made["reason"]), ("failed", "its topology was not written: plexa-topo: broken"))
            self.assertFalse(os.path.exists(os.path.join(folder, "started")))


def plotted_sweep(tmp, text):
    """The sweep file `text` loaded in `tmp` beside a plexa and a gnuplot of its own: the gnuplot
    keeps the script it is given and the data it names, and makes the picture."""
    write(tmp, "plexa", "#!/bin/sh\n", 0o755)
    write(tmp, "gnuplot", "#!%s\nimport re, shutil, sys\nscript = sys.stdin.read()\n"
                          "open('%s/script', 'w').write(script)\n"
                          "shutil.copy(re.search(r\"^plot '([^']+)'\", script, re.M).group(1), '%s/data')\n"
                          "open('%s/p.png', 'w').close()\n" % (sys.executable, tmp, tmp, tmp), 0o755)
    return sweepfile.load(write(tmp, "p.toml", text))


class Plot(unittest.TestCase):
    def test_the_key_says_what_the_bars_are(self):
        with tempfile.TemporaryDirectory() as tmp:
            sweep = plotted_sweep(tmp, 'binary = "./plexa"\n[fixed]\nnodes = 2\ntime = 5\n[vary]\nboot_window = [1, 2]\n')
            # Three runs at X = 1, one at X = 2: the mean, and its interval where it has one.
            rows = [{"status": "ok", "boot_window": b, "wall_seconds": w}
                    for b, w in ((1, 1.0), (1, 3.0), (1, 5.0), (2, 2.0))]
            cases = [(rows, "points: mean of the ok runs there; bars: 95 % confidence interval (Student''s t)"),
                     (rows[:1] + rows[3:], "points: one ok run each (no interval without replications)")]
            for given, title in cases:
                with self.subTest(title=title), mock.patch.dict(os.environ, {"PATH": tmp}):
                    collect.plot(sweep, given, "boot_window", "wall_seconds", None, os.path.join(tmp, "p.png"))
                    with open(os.path.join(tmp, "script")) as f:
                        script = f.read()
                    key = [line for line in script.splitlines() if line.startswith("set key")]
                    self.assertEqual(len(key), 1, script)
                    self.assertIn("title '%s'" % title, key[0])
            with open(os.path.join(tmp, "data")) as f:  # x, mean, bottom and top of the bar
                self.assertEqual([float(w) for w in f.read().split()], [1, 1, 1, 1, 2, 2, 2, 2])
            with mock.patch.dict(os.environ, {"PATH": tmp}):
                collect.plot(sweep, rows, "boot_window", "wall_seconds", None, os.path.join(tmp, "p.png"))
            with open(os.path.join(tmp, "data")) as f:
                x, mean, low, high, *rest = [float(w) for w in f.read().split()]
            half = 4.302652729749464 * 2 / 3 ** 0.5  # t(0.975, 2 degrees of freedom) x s / sqrt(n), s = 2
            self.assertEqual((x, mean, rest), (1, 3, [2, 2, 2, 2]))
            self.assertAlmostEqual(low, 3 - half, places=9)
            self.assertAlmostEqual(high, 3 + half, places=9)

    def test_a_duration_axis_with_the_runs_that_have_none_drawn_across(self):
        # A MAC that has no check interval beside one that has: its runs become a dashed line at
        # their mean with dotted lines at its interval, the others points in seconds, in order of
        # their value ("1s" after "50ms"); several columns are a panel each.
        with tempfile.TemporaryDirectory() as tmp:
            sweep = plotted_sweep(tmp, 'binary = "./plexa"\ncombine = "rows"\n[fixed]\nnodes = 2\ntime = 5\n[[row]]\n'
                                       'env.MAC = "csma"\n[[row]]\nenv.MAC = "lpl"\nenv.INTERVAL = "50ms"\n')
            x, png = "env.INTERVAL", os.path.join(tmp, "p.png")
            rows = [{"status": "ok", "env.MAC": m, x: i, "wall_seconds": w, "stdout_bytes": 10 * w}
                    for m, i, w in (("csma", None, 1.0), ("csma", None, 3.0), ("lpl", "1s", 4.0), ("lpl", "1s", 6.0),
                                    ("lpl", "50ms", 2.0))]
            t = 12.7062  # t(0.975, 1 degree of freedom); each pair's s / sqrt(n) is 1 (x the column's scale)
            with mock.patch.dict(os.environ, {"PATH": tmp}):
                collect.plot(sweep, rows, x, "wall_seconds,stdout_bytes", "env.MAC", png)
            with open(os.path.join(tmp, "script")) as f:
                script = f.read()
            with open(os.path.join(tmp, "data")) as f:
                blocks = [[[float(w) for w in line.split()] for line in b.splitlines()]
                          for b in f.read().split("\n\n\n")]
            self.assertIn("set xlabel 'env.INTERVAL (s)'", script)
            self.assertIn("set multiplot layout 1,2 ", script)
            self.assertIn("dashed: the runs without env.INTERVAL", script)
            plots = re.findall(r"^plot (.*)$", script, re.M)
            self.assertEqual(len(plots), 2)
            for i, (plot, scale) in enumerate(zip(plots, (1, 10))):
                with self.subTest(column=i):
                    self.assertEqual([[round(v, 3) for v in point] for point in blocks[i]],
                                     [[0.05, 2 * scale, 2 * scale, 2 * scale],
                                      [1, 5 * scale, round((5 - t) * scale, 3), round((5 + t) * scale, 3)]])
                    self.assertIn(" index %d " % i, plot)
                    self.assertIn("title 'env.MAC = lpl'", plot)
                    across = re.findall(r"(?:, |^)([-0-9.e]+) with lines lw \d dt (\d) lc 2 (notitle|title '[^']*')",
                                        plot)
                    self.assertEqual([(round(float(m), 3), d, title) for m, d, title in across],
                                     [(2 * scale, "2", "title 'env.MAC = csma, no env.INTERVAL'"),
                                      (round((2 - t) * scale, 3), "3", "notitle"),
                                      (round((2 + t) * scale, 3), "3", "notitle")])
            rows[4][x] = "fast"
            with self.assertRaisesRegex(sweepfile.SweepError,
                                        r"^env.INTERVAL is not a duration in every ok run that has one \('fast'\)"):
                collect.plot(sweep, rows, x, "wall_seconds", "env.MAC", png)
            for r in rows:
                r[x] = None
            with self.assertRaisesRegex(sweepfile.SweepError, r"^env.INTERVAL is not a number in every ok run \(empty\)"):
                collect.plot(sweep, rows, x, "wall_seconds", "env.MAC", png)

    def test_student_t_quantiles(self):
        # Two-sided 95 % points of published tables, to their last digit, and the normal's.
        for df, t in ((1, 12.7062), (2, 4.3027), (3, 3.1824), (4, 2.7764), (7, 2.3646), (10, 2.2281),
                      (30, 2.0423), (120, 1.9799), (100000, 1.9600)):
            with self.subTest(df=df):
                self.assertAlmostEqual(collect.t_quantile(df), t, places=4)
        self.assertEqual(collect.interval([4.0]), (4.0, None))


class Manual(unittest.TestCase):
    PAGE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "docs", "plexa-sweep.1")

    def test_every_command_option_setting_and_parameter_is_described(self):
        with open(self.PAGE) as f:
            text = re.sub(r"\\f[BIRP]", "", f.read()).replace("\\-", "-")
        sub = next(a for a in cli.parser()._actions if isinstance(a, argparse._SubParsersAction))
        words = list(sweepfile.SETTINGS) + list(sweepfile.PARAMS)
        for command, parser in sub.choices.items():
            self.assertRegex(text, r"\n\.SS %s\n" % command)
            words += [o for a in parser._actions for o in a.option_strings]
        for word in words:
            with self.subTest(word=word):
                self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(word.strip("[]")))

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_the_page_renders_without_warnings(self):
        proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", self.PAGE], stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))


class NodeMessages(unittest.TestCase):
    """The sweep's reading of node messages against the client library's table."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "data", "node_messages.json")) as f:
            cls.table = json.load(f)

    def test_each_message_says_what_the_table_says(self):
        for row in self.table["messages"]:
            with self.subTest(text=row["text"]):
                wanted = {k: v for k, v in row.items() if k != "text"}
                self.assertEqual(nodes.read_message(row["text"]), wanted)

    def test_each_run_leaves_the_state_the_table_says(self):
        shown = {True: "on", False: "off", None: None}
        for row in self.table["runs"]:
            with self.subTest(run=row["name"]):
                states = nodes.NodeStates()
                for event in row["events"]:
                    if "switched" in event:
                        states.switched(event["node"], event["switched"] == "on", event["t"])
                    else:
                        states.apply(event)
                wanted = dict(nodes._blank(), **{k: v for k, v in row["state"].items() if k != "node"})
                state = states[row["state"]["node"]]
                self.assertEqual(dict(state, **{led: shown[state[led]] for led in nodes.LEDS}), wanted)
                if "nodeCount" in row:
                    self.assertEqual(states.node_count(), row["nodeCount"])

    def test_a_runs_figures_follow_the_same_reading(self):
        # Node 0's counter is told, then the node starts again; node 1 prints what is no
        # counter (out of range, a sign); node 2 prints a counter twice.
        lines = ["0: timer fired, counter: 7", "0: LEDS: Red on.", "0: LEDS: initialized.",
                 "1: timer fired, counter: 2147483648", "1: timer fired, counter: +4", "1: timer fired, counter: 4x",
                 "2: timer fired, counter: 1", "2: timer fired, counter: -2147483648", "5: timer fired, counter: 3"]
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "stdout", "".join(line + "\n" for line in lines))
            figures = runs.figures(path, {"nodes": 3, "dbg": "usr1,led"}, 1.0)
        self.assertEqual((figures["expiries"], figures["last_counter"]), ([1, 0, 2], [0, None, -2147483648]))
        # A build for more nodes: the run's own count bounds them, not the usual build's 1000.
        with tempfile.TemporaryDirectory() as tmp:
            path = write(tmp, "stdout", "1200: timer fired, counter: 3\n1500: timer fired, counter: 1\n")
            figures = runs.figures(path, {"nodes": 1500, "dbg": "usr1"}, 1.0)
        self.assertEqual((figures["expiries"][1200], figures["last_counter"][1200], sum(figures["expiries"])), (1, 3, 1))


HEAD = 'binary = "./plexa"\nctl = "./plexa-ctl"\n'  # lines 1 and 2


class HostileFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="plexa-sweep-")
        for name in ("plexa", "plexa-ctl"):
            write(self.dir, name, "#!/bin/sh\n", 0o755)
        write(self.dir, "s\n.txt", "at 1 off 0\n")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_bad_input_is_one_bounded_line_at_its_place_with_status_2(self):
        big = "7" * 4000
        cases = [  # the file after HEAD, the command's options, the line, what is said
            ('out = "runs\\ntouch X #"\n[fixed]\nnodes = 1\ntime = 5\n', (), 3,
             'out: the name "runs\\x0atouch X #" has a control character (U+000A)'),
            ('[fixed]\nnodes = 1\ntime = 5\nscenario = "s\\n.txt"\n', (), 6, "scenario: the name "),
            ('[fixed]\nnodes = 1\ntime = 5\n', ("--out", "a\rb"), None, "--out: the name \"a\\x0db\" has a control"),
            ("[fixed]\nnodes = 1\ntime = 5\nboot_window = [\n" + "[" * 5000 + "]" * 5000 + "]\n", (), 7,
             "arrays or tables nested more than 64 deep"),
            ("[fixed]\nnodes = 1\ntime = 5\nboot_window = \"\"\"it's [\"\"\"\nrate = " + "[" * 100 + "]" * 100 + "\n",
             (), 7, "arrays or tables nested more than 64 deep"),  # a quote inside a multi-line string
            ("[fixed]\nnodes = %s\ntime = 5\n" % big, (), 4, "nodes: %s... (4000 characters) is out of range" % big[:60]),
            ("[fixed]\nnodes = %s\ntime = 5\n" % (big * 2), (), 4, "a number of more digits than any setting"),
            ('[fixed]\nnodes = 1\ntime = 5\ndbg = "usr1,le\\u0000d"\n', (), 6, 'unknown debug mode "le\\x00d"'),
            ('"k\\u001b[2J%s" = 1\n' % ("x" * 100), (), 3, 'unknown key "k\\x1b[2J'),
            ("[fixed]\nnodes = 1\ntime = 5\n[vary]\nboot_window = %s\nrate = %s\nboot_nodes = [0, 1, 1]\n"
             % (list(range(100)), [float(x) + 1 for x in range(1000)]), (), 6,
             "the sweep plans 300000 runs, more than the 10000 allowed: --max-runs 300000 makes them"),
            ("[fixed]\nnodes = 1\ntime = 5\n[vary]\nboot_window = %s\n" % list(range(50)), ("--max-runs", 49), 6,
             "plans 50 runs, more than the 49 allowed"),
        ]
        for text, options, line, says in cases:
            with self.subTest(says=says):
                path = write(self.dir, "h.toml", HEAD + text)
                status, out, err = main("plan", path, *options)
                self.assertEqual((status, out), (2, ""), err[:300])
                self.assertTrue(err.startswith(says if line is None else "%s:%d: " % (path, line)), err[:300])
                self.assertIn(says, err)
                self.assertEqual(err.count("\n"), 1, err[:300])
                self.assertLess(len(err), 400)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "h.runs")))
        path = write(self.dir, "h.toml", HEAD + "[fixed]\nnodes = 1\ntime = 5\n[vary]\nboot_window = %s\n"
                     % list(range(50)))
        self.assertEqual(main("plan", path, "--max-runs", 50)[0], 0)

    def test_names_given_on_the_command_line_carry_no_command(self):
        path = write(self.dir, "n.toml", HEAD + "[fixed]\nnodes = 1\ntime = 5\n")
        # No sbatch or gnuplot within reach, should the name pass.
        with mock.patch.dict(os.environ, {"PATH": self.dir}):
            self.refused_options(path)
        bad = os.path.join(self.dir, "a\nb.toml")
        shutil.copy(path, bad)
        status, out, err = main("plan", bad)
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith('"%s"' % bad.replace("\n", "\\x0a")), err)

    def refused_options(self, path):
        for argv, says in ((("submit", path, "--slurm", "--partition", "main\nhostname"), "--partition: the name"),
                           (("collect", path, "--plot", "nodes", "wall_seconds", "--png", "p.png\n!touch X"),
                            "--png: the name")):
            with self.subTest(argv=argv[0]):
                status, out, err = main(*argv)
                self.assertEqual(status, 2, err)
                self.assertTrue(err.startswith(says), err)

    def test_a_percent_in_the_folder_reaches_slurm_as_itself(self):
        path = write(self.dir, "p.toml", HEAD + 'out = "50%A done"\n[fixed]\nnodes = 1\ntime = 5\n')
        script = slurm.script(sweepfile.load(path))
        output = [l for l in script.splitlines() if l.startswith("#SBATCH --output=")]
        self.assertEqual(output, ["#SBATCH --output='%s'" % os.path.join(self.dir, "50%%A done", "slurm", "%A_%a.out")])
        self.assertEqual(script.count("\n#"), script.count("\n#SBATCH") + 1)  # the one comment line

    def test_the_tasks_take_the_limit_the_sweep_was_submitted_with(self):
        runs = sweepfile.MAX_RUNS + 1
        path = write(self.dir, "m.toml", HEAD + "[fixed]\nnodes = 1\ntime = 5\n[vary]\nboot_window = %s\n"
                     % list(range(runs)))
        exec_line = slurm.script(sweepfile.load(path, max_runs=runs)).splitlines()[-1]
        argv = shlex.split(exec_line)[1:]  # exec LAUNCHER task FILE OPTIONS... RUN
        self.assertEqual(argv[1:3], ["task", path])
        status, out, err = main("plan", *argv[2:-1])  # the file and options each task loads
        self.assertEqual(status, 0, err)
        self.assertIn("%d runs" % runs, out.splitlines()[0])


class RandomFiles(unittest.TestCase):
    """Sweep files drawn at random from a fixed seed: pieces of good files, bad values, deep
    and long ones, control characters and stray bytes. Each loads, or is refused with one
    line at a line of the file; nothing else escapes the loader."""

    KEYS = list(sweepfile.SETTINGS) + list(sweepfile.PARAMS) + ["nodse", "k\u0007", "a.b", '"q\\n"']

    def value(self, rng, depth=0):
        kind = rng.randrange(12)
        if kind == 0:
            return str(rng.choice([0, 1, 3, 1000, 1001, -1, 2**31, 2**63 - 1]))
        if kind == 1:
            return "9" * rng.choice([20, 500, 4000, 5000])
        if kind == 2:
            return rng.choice(["0.5", "1e9", "nan", "inf", "-0.0", "1e400"])
        if kind == 3:
            return rng.choice(["true", "false"])
        if kind == 4:
            chars = "ab/.%\\\"\n\r\t\x1b\u2028\x7f\u0085é"
            text = "".join(rng.choice(chars) for _ in range(rng.randrange(1, 30)))
            return '"%s"' % "".join("\\u%04x" % ord(c) if ord(c) < 32 or c in '"\\' or ord(c) in (0x7f, 0x85, 0x2028)
                                    else c for c in text)
        if kind == 5:
            return '"%s"' % rng.choice(["usr1", "usr1,led", "-all", "lossy", "simple", "random", "plexa", "x" * 300])
        if kind == 6:
            d = rng.choice([2, 70, 300, 3000])
            return "[" * d + "]" * d
        if kind == 7 and depth < 3:
            return "[%s]" % ", ".join(self.value(rng, depth + 1) for _ in range(rng.randrange(0, 4)))
        if kind == 8 and depth < 3:
            return "{%s}" % ", ".join("%s = %s" % (rng.choice(self.KEYS), self.value(rng, depth + 1))
                                      for _ in range(rng.randrange(0, 3)))
        if kind == 9:
            return "[%s]" % ", ".join(str(rng.randrange(0, 40)) for _ in range(rng.randrange(1, 5)))
        if kind == 10:
            return "[%s, %s]" % (rng.random(), rng.random())
        return rng.choice(['"""\n[[[\n"""', "'a[b'", "[1, 2,]", "= 1", "\x00", "[[", "1979-05-27"])

    GOOD = ["boot_window = 1", 'dbg = "usr1,led"', 'radio = "lossy"', "failures = 2", "boot_spread = 1",
            "rate = 10.5", "eeprom = true", "boot_nodes = 1", "link_loss = [0.1, 0.2]", "downtime = [1, 2]"]

    def document(self, rng):
        lines = []
        if rng.randrange(3) == 0:  # a good file, to be spoilt by what follows or not
            lines = ["[fixed]", "nodes = 3", "time = 5"] + rng.sample(self.GOOD, rng.randrange(4))
            if rng.randrange(2):
                return "\n".join(lines) + "\n"
        for _ in range(rng.randrange(1, 14)):
            kind = rng.randrange(10)
            if kind < 2:
                lines.append(rng.choice(["[fixed]", "[vary]", "[[row]]", "[fixed.x]", "[[vary]]", "[row]", "[", "#[x"]))
            elif kind < 8:
                lines.append("%s = %s" % (rng.choice(self.KEYS), self.value(rng)))
            elif kind == 8:
                lines.append(rng.choice(["nodes = 2", "time = 5", 'binary = "./plexa"', "replications = 2",
                                         "failures = 1", 'combine = "rows"']))
            else:
                lines.append("".join(chr(rng.randrange(0, 0x80)) for _ in range(rng.randrange(1, 12))))
        return "\n".join(lines) + rng.choice(["\n", ""])

    def test_random_files_load_or_are_refused_at_a_line(self):
        rng = random.Random(2026)
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp, "plexa", "#!/bin/sh\n", 0o755)
            path = os.path.join(tmp, "r.toml")
            loaded = 0
            for i in range(3000):
                text = self.document(rng)
                with open(path, "w", encoding="utf-8", errors="surrogatepass") as f:
                    f.write(text)
                try:
                    sweepfile.load(path, binary=os.path.join(tmp, "plexa"), ctl=os.path.join(tmp, "plexa"))
                    loaded += 1
                    continue
                except sweepfile.SweepError as e:
                    message = str(e)
                except Exception as e:  # noqa: BLE001: what the test is for
                    self.fail("file %d raised %r:\n%s" % (i, e, text[:500]))
                m = re.match(r"^%s:(\d+): " % re.escape(path), message)
                self.assertIsNotNone(m, "file %d: %r" % (i, message[:300]))
                self.assertTrue(1 <= int(m.group(1)) <= text.count("\n") + 1, (i, message[:300]))
                self.assertLess(len(message), 400, (i, message[:300]))
                self.assertFalse([c for c in message if unicodedata.category(c) in ("Cc", "Zl", "Zp")],
                                 (i, message[:300]))
            self.assertGreater(loaded, 0)  # the pieces also make good files


if __name__ == "__main__":
    unittest.main(verbosity=2)
