"""Making a sweep's runs on a Slurm cluster: one job array, task K makes run K and writes its
manifest into the sweep's folder, which must be on a file system the nodes share."""

import json
import os
import shlex
import subprocess

from . import runs as runs_, sweepfile
from .sweepfile import SweepError

LAUNCHER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "plexa-sweep")


def ranges(numbers):
    """0,1,2,3,7,9,10 -> "0-3,7,9-10", as --array takes them."""
    parts, start, prev = [], None, None
    for n in sorted(numbers):
        if start is None:
            start = prev = n
        elif n == prev + 1:
            prev = n
        else:
            parts.append("%d-%d" % (start, prev) if prev > start else "%d" % start)
            start = prev = n
    if start is not None:
        parts.append("%d-%d" % (start, prev) if prev > start else "%d" % start)
    return ",".join(parts)


def plan_path(sweep):
    return os.path.join(sweep.out, "slurm", "plan.json")


def script(sweep, partition=None, timeout=None):
    """The job-array script: every task runs `plexa-sweep task` for its own run number."""
    # Slurm expands % in --output: %A_%a is each task's own log, and a % of the folder is %%.
    logs = os.path.join(sweep.out, "slurm").replace("%", "%%")
    head = ["#!/bin/sh",
            "#SBATCH --job-name=%s" % shlex.quote("plexa-sweep-" + sweep.name),
            "#SBATCH --output=%s" % shlex.quote(os.path.join(logs, "%A_%a.out")),
            "#SBATCH --ntasks=1",
            "#SBATCH --cpus-per-task=1"]
    if partition:
        head.append("#SBATCH --partition=%s" % shlex.quote(partition))
    cmd = [LAUNCHER, "task", sweep.path, "--out", sweep.out, "--binary", sweep.binary]
    if sweep.ctl:
        cmd += ["--ctl", sweep.ctl]
    if timeout is not None:
        cmd += ["--timeout", repr(timeout)]
    if sweep.max_runs != sweepfile.MAX_RUNS:
        cmd += ["--max-runs", str(sweep.max_runs)]
    return "\n".join(head + ["# plexa-sweep task runs the sweep's run number SLURM_ARRAY_TASK_ID.",
                             "exec " + " ".join(shlex.quote(c) for c in cmd) + ' "$SLURM_ARRAY_TASK_ID"', ""])


def submit(sweep, partition=None, max_running=None, timeout=None):
    """Submits the runs that have no complete manifest; returns (job id, run numbers), or
    (None, []) when every run is complete."""
    def done(r):
        return runs_.complete(runs_.read_manifest(os.path.join(runs_.folder(sweep, r), runs_.MANIFEST)), sweep, r)
    if "\\" in sweep.out:
        raise SweepError("the runs' folder %s has a backslash, which keeps Slurm from naming each task's log "
                         "(--output expands no %%A or %%a then): give another --out" % sweepfile.quoted(sweep.out, 200))
    missing = [r.index for r in sweep.runs if not done(r)]
    if not missing:
        return None, []
    logs = os.path.join(sweep.out, "slurm")
    os.makedirs(logs, exist_ok=True)
    # The tasks check their inputs against what was planned here, so that a sweep file or a
    # binary changed after the submission is noticed instead of mixed in.
    with open(plan_path(sweep) + ".part", "w") as f:
        json.dump({"sweep": sweep.path, "runs": {str(r.index): runs_.key(sweep, r) for r in sweep.runs}}, f)
    os.replace(plan_path(sweep) + ".part", plan_path(sweep))
    path = os.path.join(logs, "array.sh")
    with open(path, "w") as f:
        f.write(script(sweep, partition, timeout))
    array = ranges(missing) + ("%%%d" % max_running if max_running else "")
    try:
        proc = subprocess.run(["sbatch", "--parsable", "--array=" + array, path], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=120)
    except FileNotFoundError:
        raise SweepError("sbatch is not found on PATH: is this a Slurm submission host?")
    if proc.returncode != 0:
        why = proc.stderr.strip() or "exit status %d" % proc.returncode
        raise RuntimeError("sbatch --array=%s failed: %s" % (array, why))
    job = proc.stdout.strip().split(";")[0]
    with open(os.path.join(logs, "jobs"), "a") as f:
        f.write("%s %s\n" % (job, array))
    return job, missing


def check_planned(sweep, run):
    """Raises SweepError when the run's inputs are not those submitted."""
    try:
        with open(plan_path(sweep)) as f:
            planned = json.load(f)["runs"].get(str(run.index))
    except (OSError, ValueError, KeyError):
        return  # a task started by hand, without a submission
    if planned != runs_.key(sweep, run):
        raise SweepError("run %d: the sweep file or the binary changed since the submission; submit again" % run.index)
