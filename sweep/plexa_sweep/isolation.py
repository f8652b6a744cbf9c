"""Keeping runs apart. Every run of the simulator binds the fixed ports 10584 and 10585, so
each run gets a network namespace of its own with only a loopback device: through unshare
(as root, or with unprivileged user namespaces) or bwrap. Where neither can make one, the
runs on this host take turns through one lock file.

PLEXA_SWEEP_ISOLATION=unshare|bwrap|lock forces a way (auto, the default, takes the first
that works); PLEXA_SWEEP_LOCK names the lock file."""

import contextlib
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

from .sweepfile import SweepError

LO_UP = 'ip link set lo up && exec "$@"'

# The ways to run a command in a namespace of its own, in the order they are tried.
WAYS = {
    "unshare": [["unshare", "-rn", "sh", "-c", LO_UP, "plexa-run"],
                ["unshare", "-n", "sh", "-c", LO_UP, "plexa-run"]],  # root where user namespaces are off
    "bwrap": [["bwrap", "--dev-bind", "/", "/", "--unshare-net", "--die-with-parent", "--"]],  # sets lo up itself
}


def lock_path():
    return os.environ.get("PLEXA_SWEEP_LOCK") or os.path.join(tempfile.gettempdir(), "plexa-sweep-ports.lock")


def _works(prefix):
    try:
        return subprocess.run(prefix + ["true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class Isolation:
    """How this process keeps its runs apart; found once, then used for every run."""

    def __init__(self, name, prefix):
        self.name = name  # "unshare", "bwrap" or "lock"
        self.prefix = prefix  # put before the command; empty under the lock
        self._lock = lock_path() if name == "lock" else None

    @classmethod
    def find(cls, notice=sys.stderr):
        if shutil.which("setpriv") is None:  # every way: it ties each run to its runner
            raise SweepError("setpriv is not found on PATH (Debian: util-linux): runs could outlive plexa-sweep")
        forced = os.environ.get("PLEXA_SWEEP_ISOLATION", "auto")
        if forced not in ("auto", "unshare", "bwrap", "lock"):
            raise SweepError("PLEXA_SWEEP_ISOLATION must be auto, unshare, bwrap or lock, not %r" % forced)
        for name, prefixes in WAYS.items():
            if forced not in ("auto", name):
                continue
            for prefix in prefixes:
                if _works(prefix):
                    return cls(name, prefix)
            if forced == name:
                raise SweepError("PLEXA_SWEEP_ISOLATION=%s, but %s cannot make a network namespace here" % (name, name))
        way = cls("lock", [])
        if notice is not None:
            reason = "as asked by PLEXA_SWEEP_ISOLATION" if forced == "lock" else \
                "no network namespace can be made here (unshare and bwrap failed)"
            print("plexa-sweep: %s: the runs on this host take turns through the lock %s" % (reason, way._lock),
                  file=notice, flush=True)
        return way

    @contextlib.contextmanager
    def turn(self):
        """Held while a run runs: nothing in a namespace, the host's port lock otherwise."""
        if self._lock is None:
            yield
            return
        fd = os.open(self._lock, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield
        finally:
            os.close(fd)  # closing drops the lock
