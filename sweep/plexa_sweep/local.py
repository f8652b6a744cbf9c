"""Making a sweep's runs on this machine, N at a time, with a progress line."""

import concurrent.futures
import os
import signal
import sys
import threading
import time

from . import runs as runs_
from .isolation import Isolation


def clock(seconds):
    seconds = int(round(seconds))
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


class Progress:
    """One status line on standard error: runs done of all, failures, ETA. On a terminal it
    is redrawn in place at most ten times a second; elsewhere a line every 10 s."""

    def __init__(self, total, done, stream=sys.stderr):
        self.total, self.done, self.failed = total, done, 0
        self.made = 0
        self.stream = stream
        self.tty = stream.isatty()
        self.start = time.monotonic()
        self.shown = self.start

    def count(self, manifest):
        self.done += 1
        self.made += 1
        if manifest["status"] != "ok":
            self.failed += 1

    def text(self):
        left = self.total - self.done
        eta = ""
        if left and self.made:
            eta = ", ETA %s" % clock((time.monotonic() - self.start) / self.made * left)
        return "plexa-sweep: %d of %d runs done, %d failed%s" % (self.done, self.total, self.failed, eta)

    def show(self, force=False):
        now = time.monotonic()
        if not force and now - self.shown < (0.1 if self.tty else 10):
            return
        self.shown = now
        if self.tty:
            self.stream.write("\r\x1b[K" + self.text())
        else:
            self.stream.write(self.text() + "\n")
        self.stream.flush()

    def close(self):
        if self.tty:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def run(sweep, jobs, timeout=None, retry=False, stream=sys.stderr):
    """Makes every run without a complete manifest (with `retry`, also those that failed or
    timed out); returns (manifests by run, runs made now, runs left to others)."""
    manifests = {}
    todo = []
    for r in sweep.runs:
        m = runs_.read_manifest(os.path.join(runs_.folder(sweep, r), runs_.MANIFEST))
        if runs_.complete(m, sweep, r) and not (retry and m["status"] != "ok"):
            manifests[r.index] = m
        else:
            todo.append(r)
    if not todo:
        return manifests, 0, 0

    isolation = Isolation.find(notice=stream)
    progress = Progress(len(sweep.runs), len(manifests), stream)
    progress.failed = sum(1 for m in manifests.values() if m["status"] != "ok")
    stop = threading.Event()
    busy = 0

    # SIGTERM ends the sweep as Ctrl-C does: the runs going on are ended and leave no manifest.
    def on_term(signum, frame):
        raise KeyboardInterrupt()
    old_term = signal.signal(signal.SIGTERM, on_term) if threading.current_thread() is threading.main_thread() else None

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs))
    try:
        futures = {pool.submit(runs_.make, sweep, r, isolation, timeout, stop.is_set): r for r in todo}
        pending = set(futures)
        if progress.tty:
            progress.show(force=True)
        while pending:
            finished, pending = concurrent.futures.wait(pending, timeout=0.1,
                                                        return_when=concurrent.futures.FIRST_COMPLETED)
            for f in finished:
                m = f.result()
                if m is None:
                    busy += 1
                    continue
                manifests[futures[f].index] = m
                progress.count(m)
            progress.show(force=bool(finished) and progress.tty)
    except BaseException:  # Ctrl-C, SIGTERM, or a run that could not be made (a full disk)
        stop.set()
        for f in futures:
            f.cancel()
        runs_.kill_running()
        pool.shutdown(wait=True)
        progress.close()
        raise
    finally:
        if old_term is not None:
            signal.signal(signal.SIGTERM, old_term)
    pool.shutdown(wait=True)
    progress.close()
    return manifests, progress.made, busy
