"""Reading a sweep's manifests, however the runs were made: a summary, one CSV row per run,
one results file of every run, and a plot of a figure against a parameter (through gnuplot)
with the mean and its 95 % confidence interval over the runs at each point."""

import csv
import functools
import math
import os
import re
import shutil
import statistics
import subprocess
import tempfile

from . import results as results_, runs as runs_, sweepfile
from .sweepfile import SweepError

# The figures of a row, after the run's inputs: name, what it is.
FIGURES = [
    ("status", "ok, failed, timeout, or missing (no complete manifest)"),
    ("reason", "why a run is not ok"),
    ("exit_status", "the simulator's exit status (negative: the signal that ended it)"),
    ("wall_seconds", "wall time of the run"),
    ("stdout_bytes", "size of the standard output"),
    ("stdout_sha256", "SHA-256 of the standard output"),
    ("stderr_sha256", "SHA-256 of the standard error"),
    ("nodes_reporting", "nodes with at least one counter line"),
    ("expiries_total", "timer expiries (counter lines) of all nodes"),
    ("expiries_mean", "timer expiries per node"),
    ("expiries_min", "fewest timer expiries of a node"),
    ("expiries_max", "most timer expiries of a node"),
    ("last_counter_mean", "last counter value, mean over the nodes that printed one"),
    ("events", "events handled (with DBG showing the queue)"),
    ("events_per_second", "events handled per wall second"),
    ("recorded_events", "events the recorder received (with record)"),
    ("host", "where the run was made"),
    ("isolation", "unshare, bwrap or lock"),
]


def manifests(sweep, stale=None, changed=None):
    """(run, manifest or None) for every run of the sweep, in order; the numbers of the runs
    whose manifest is for other inputs go into `stale`, of those whose inputs changed while
    they ran into `changed`."""
    out = []
    for r in sweep.runs:
        m = runs_.read_manifest(os.path.join(runs_.folder(sweep, r), runs_.MANIFEST))
        if runs_.complete(m, sweep, r):
            out.append((r, m))
            continue
        if m is not None and m.get("complete"):
            into = changed if m.get("status") == "changed" else stale
            if into is not None:
                into.append(r.index)
        out.append((r, None))
    return out


def started(sweep, run):
    """Whether a run has a folder but no complete manifest: going on, or interrupted."""
    return os.path.isdir(runs_.folder(sweep, run))


def row(sweep, run, m):
    values = {"run": run.index, "seed": run.seed}
    for name in sweepfile.param_names(sweep.runs):
        values[name] = run.params.get(name)
    if m is None:
        values["status"] = "missing"
        return values
    f = m["figures"]
    expiries = f["expiries"]
    lasts = [v for v in (f["last_counter"] or []) if v is not None]
    values.update({
        "status": m["status"], "reason": m["reason"], "exit_status": m["exit_status"],
        "wall_seconds": m["wall_seconds"], "stdout_bytes": m["stdout"]["bytes"],
        "stdout_sha256": m["stdout"]["sha256"], "stderr_sha256": m["stderr"]["sha256"],
        "events": f["events"], "events_per_second": f["events_per_second"],
        "recorded_events": f.get("recorded_events"),
        "host": m["host"], "isolation": m["isolation"],
    })
    values.update((k, v) for k, v in f.items() if "." in k)  # the program's declared figures
    if expiries is not None:
        values.update({
            "nodes_reporting": sum(1 for e in expiries if e), "expiries_total": sum(expiries),
            "expiries_mean": sum(expiries) / len(expiries), "expiries_min": min(expiries),
            "expiries_max": max(expiries),
            "last_counter_mean": statistics.fmean(lasts) if lasts else None,
        })
    return values


def columns(sweep, rows=()):
    """The CSV's columns: the run, its seed and parameters, the runner's figures, then the
    figures the programs declared, in the order their results files first give them."""
    names = ["run", "seed"] + sweepfile.param_names(sweep.runs) + [n for n, _ in FIGURES]
    return names + list(dict.fromkeys(k for r in rows for k in r if "." in k and not k.startswith(sweepfile.ENV)))


def rows(sweep):
    return [row(sweep, r, m) for r, m in manifests(sweep)]


def write_csv(sweep, rows, stream):
    w = csv.DictWriter(stream, fieldnames=columns(sweep, rows), lineterminator="\n")
    w.writeheader()
    for values in rows:
        w.writerow({k: _cell(v) for k, v in values.items()})


def _cell(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, list):
        return " ".join(str(x) for x in v)
    return v


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def gather(sweep, path):
    """One results file at `path` of every ok run that wrote one; returns how many runs it holds."""
    files = []
    for r, m in manifests(sweep):
        if m is None or m["status"] != "ok" or not m.get("results"):
            continue
        itervars = {name: str(_cell(r.params[name])) for name in sweepfile.param_names([r])}
        itervars["seed"] = str(r.seed)
        files.append((r.index, m["results"]["path"], itervars))
    if files:
        results_.gather(files, path)
    return len(files)


@functools.lru_cache(maxsize=None)
def t_quantile(df, p=0.975):
    """Student's t's quantile of probability p (above 0.5) for df degrees of freedom: where
    the two-sided probability P(|T| <= t) is 2p - 1, found by bisection."""
    target = 2 * p - 1
    low, high = 0.0, 1.0
    while _t_central(high, df) < target:
        high *= 2
    for _ in range(100):
        mid = (low + high) / 2
        if _t_central(mid, df) < target:
            low = mid
        else:
            high = mid
    return (low + high) / 2


def _t_central(t, df):
    """P(|T| <= t) for Student's t with a whole number df of degrees of freedom, by the
    finite series of its integral in theta = atan(t / sqrt(df))."""
    theta = math.atan(t / math.sqrt(df))
    c2 = math.cos(theta) ** 2
    if df % 2:
        term, total = 1.0, 1.0 if df > 1 else 0.0
        for k in range(1, (df - 1) // 2):
            term *= c2 * 2 * k / (2 * k + 1)
            total += term
        return 2 / math.pi * (theta + math.sin(theta) * math.cos(theta) * total)
    term, total = 1.0, 1.0
    for k in range(1, df // 2):
        term *= c2 * (2 * k - 1) / (2 * k)
        total += term
    return math.sin(theta) * total


def interval(values):
    """(mean, half width of its 95 % confidence interval by Student's t), the half width None
    for a single value."""
    mean = statistics.fmean(values)
    if len(values) < 2:
        return mean, None
    return mean, t_quantile(len(values) - 1) * statistics.stdev(values) / math.sqrt(len(values))


def bars(counts):
    """What the plot's error bars are, for its key: `counts` are the ok runs at each point."""
    if max(counts) == 1:
        return "points: one ok run each (no interval without replications)"
    runs = "%d ok runs" % counts[0] if len(set(counts)) == 1 else "the ok runs there"
    return "points: mean of %s; bars: 95 %% confidence interval (Student's t)" % runs


def plot(sweep, rows, x, y, by, png):
    """A PNG of the mean of `y` over the ok runs at each value of parameter `x`, one line
    per value of `by`, with bars of the mean's 95 % confidence interval where runs repeat.
    `y` may name several columns, separated by commas: a panel each. `x` may be a duration
    ("250ms", "2s"), plotted in seconds; the ok runs that have no `x` (a parameter that only
    some rows give) are drawn across each panel at their mean, dashed, with their interval."""
    ys = y.split(",")
    known = columns(sweep, rows)
    for name, what in [(x, "X")] + [(v, "Y") for v in ys] + [(by, "--by")]:
        if name is not None and name not in known:
            raise SweepError("%s %s is not a column (%s)" % (what, name, ", ".join(known)))
    ok = [r for r in rows if r["status"] == "ok"]
    if not ok:
        raise SweepError("no run is complete and ok: nothing to plot")
    placed = [r for r in ok if r.get(x) is not None]
    durations = any(_seconds(r[x]) is not None for r in placed)
    if durations:
        bad = [r[x] for r in placed if _seconds(r[x]) is None]
        if bad:
            raise SweepError("%s is not a duration in every ok run that has one (%r): it cannot be an axis" % (
                x, bad[0]))
    for name, among in ([] if durations else [(x, placed or ok)]) + [(v, ok) for v in ys]:
        bad = [r.get(name) for r in among if not _number(r.get(name))]
        if bad:
            raise SweepError("%s is not a number in every ok run (%s): it cannot be an axis" % (
                name, "empty" if bad[0] is None else repr(bad[0])))
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise SweepError("--plot needs gnuplot (Debian: gnuplot-nox)")

    def line(r):
        return r.get(by) if by else None

    points, across = {}, {}  # line -> x -> its runs; line -> its runs without x
    for r in ok:
        if r.get(x) is None:
            across.setdefault(line(r), []).append(r)
        else:
            points.setdefault(line(r), {}).setdefault(_seconds(r[x]) if durations else r[x], []).append(r)
    counts = [len(at) for xs in points.values() for at in xs.values()] + [len(at) for at in across.values()]
    key = bars(counts) + ("; dashed: the runs without %s" % x if across else "")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        if sweepfile.control_character(data):  # the script names it: so TMPDIR must carry no command
            raise SweepError("TMPDIR: %s has a control character" % sweepfile.quoted(data, 200))
        panels, index = [], 0
        with open(data, "w") as f:
            for v in ys:
                lines = []
                for k in sorted(points, key=_order):
                    for xv in sorted(points[k]):
                        mean, half = interval([r[v] for r in points[k][xv]])
                        half = half or 0.0
                        f.write("%r %r %r %r\n" % (xv, mean, mean - half, mean + half))
                    f.write("\n\n")
                    lines.append("'%s' index %d using 1:2:3:4 with yerrorlines lw 2 pt 7 title '%s'" % (
                        data, index, _quote("%s = %s" % (by, _cell(k)) if by else v)))
                    index += 1
                for i, k in enumerate(sorted(across, key=_order), len(points) + 1):
                    mean, half = interval([r[v] for r in across[k]])
                    name = "%s = %s, no %s" % (by, _cell(k), x) if by else "no %s" % x
                    lines.append("%r with lines lw 2 dt 2 lc %d title '%s'" % (mean, i, _quote(name)))
                    lines += ["%r with lines lw 1 dt 3 lc %d notitle" % (mean + d, i) for d in (-half, half) if half]
                panels.append((v, lines))
        script = ["set terminal pngcairo noenhanced size %s font 'sans,11'" % (
                      "800,500" if len(ys) == 1 else "1200,%d" % (450 * ((len(ys) + 1) // 2))),
                  "set output '%s'" % _quote(png),
                  "set xlabel '%s'" % _quote("%s (s)" % x if durations else x),
                  "set grid",
                  "set offsets graph 0.03, graph 0.03, graph 0.05, graph 0.05"]
        if len(ys) == 1:
            script += ["set title '%s'" % _quote("%s: %s against %s" % (os.path.basename(sweep.path), y, x)),
                       "set key below center box title '%s'" % _quote(key),
                       "set bmargin 7"]  # room for the key under the x axis's label
        else:
            script += ["set key below center box",
                       "set bmargin 6",
                       "set multiplot layout %d,2 title '%s' . \"\\n\" . '%s'" % (  # two lines
                           (len(ys) + 1) // 2, _quote("%s: against %s" % (os.path.basename(sweep.path), x)),
                           _quote(key))]
        for v, lines in panels:
            if len(ys) > 1:
                script.append("set title '%s'" % _quote(v))
            script += ["set ylabel '%s'" % _quote(v), "plot " + ", ".join(lines)]
        if len(ys) > 1:
            script.append("unset multiplot")
        proc = subprocess.run([gnuplot], input="\n".join(script) + "\n", text=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        if proc.returncode != 0 or not os.path.exists(png):
            raise RuntimeError("gnuplot failed: %s" % proc.stderr.strip())


_DURATION = re.compile(r"([0-9]+)(ms|s)\Z")


def _seconds(v):
    """A duration as the programs take one ("250ms", "2s"), in seconds; None for anything else."""
    m = _DURATION.match(v) if isinstance(v, str) else None
    return None if m is None else int(m[1]) / (1000 if m[2] == "ms" else 1)


def _order(v):
    return (0, v, "") if _number(v) else (1, 0, str(v))


def _quote(text):
    """For gnuplot's single quotes, where only a doubled quote is special."""
    return str(text).replace("'", "''")
