"""What the plexa-sweep tests share: running the tool, reading manifests, and the node
model (when a node's counter fires) that the figures are checked against."""

import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SWEEP = os.path.join(ROOT, "sweep", "plexa-sweep")
PLEXA = os.environ.get("PLEXA_BIN", os.path.join(ROOT, "build", "plexa"))
CTL = os.environ.get("PLEXA_CTL", os.path.join(ROOT, "build", "tools", "plexa-ctl"))
TEMPLATE = os.environ.get("PLEXA_TEMPLATE", os.path.join(ROOT, "build", "plexa-template"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import plexa_harness  # noqa: E402  (boot times from the C library's rand())

S = 4_000_000  # ticks per simulated second
FIRST_FIRE, PERIOD = 4_882_500, 3_886_470  # the counter's first expiry after a start, then its period


def sweep(*args, timeout=120, env=None):
    """Runs plexa-sweep to its end: (status, stdout, stderr)."""
    proc = subprocess.run([sys.executable, SWEEP] + [str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return proc.returncode, proc.stdout, proc.stderr


def write(folder, name, text, mode=0o644):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def manifest(out, run):
    with open(os.path.join(out, "runs", "%04d" % run, "manifest.json")) as f:
        return json.load(f)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def expiries(start, end):
    """How many times a node started at tick `start` fires before tick `end`: the tasks of
    the event that reaches the limit never run, so an expiry exactly at the limit is lost."""
    return 0 if start + FIRST_FIRE >= end else (end - 1 - start - FIRST_FIRE) // PERIOD + 1


def boot_times(nodes, window, booting=None):
    return plexa_harness.boot_times(nodes, window, booting)
