"""One run of a sweep: its folder, its command, its manifest.

A run lives in OUT/runs/NNNN/ (NNNN its number): the simulator's standard output and error
(`stdout`, `stderr`), its results file (`results.sqlite`, which PLEXA_RESULTS names), its
TMPDIR (`tmp/`), the generated scenario, the front ends' output, and `manifest.json`,
written last and in one step. A run whose manifest is complete for the same inputs is not
made again."""

import datetime
import fcntl
import hashlib
import json
import mmap
import os
import re
import shutil
import signal
import socket
import subprocess
import time

from . import nodes as nodes_
from . import results as results_
from . import scenario as scenarios
from . import sweepfile

MANIFEST = "manifest.json"
RESULTS = "results.sqlite"
SCHEMA = 2  # 2: figures from the results file, a seed for every run
FRONT_ENDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "front_ends.sh")
GRACE = 5  # seconds between the SIGINT that ends a timed-out run and the SIGKILL

_POP = re.compile(rb": Popping event for mote ")

_digests = {}


def _file_digest(path):
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
            size += len(chunk)
    return size, h.hexdigest()


def digest(path):
    """(size, SHA-256) of an input file (the binary, a scenario), read once per process for
    the same version of the file: any write or replacement changes its inode or its change
    time, which no one can set back."""
    st = os.stat(path)
    key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    if key not in _digests:
        _digests[key] = _file_digest(path)
    return _digests[key]


def folder(sweep, run):
    return os.path.join(sweep.out, "runs", "%04d" % run.index)


def scenario_of(run):
    """The generated scenario's text, or None."""
    return scenarios.generate(run.params, run.seed) if run.generated else None


def input_files(sweep, run):
    """The files a run reads, by what they are: "binary", "ctl" when a front end takes part,
    and each file parameter ("scenario", "connectivity")."""
    files = {"binary": sweep.binary_of(run)}
    if run.front_ends:
        files["ctl"] = sweep.ctl
    if "topology" in run.params:
        files["topo"] = sweep.topo
    files.update((name, value) for name, value in run.params.items() if sweepfile.is_file(name))
    return files


def input_hashes(sweep, run):
    """The SHA-256 of each of the run's input files (None for one that is gone)."""
    out = {}
    for name, path in input_files(sweep, run).items():
        try:
            out[name] = digest(path)[1]
        except OSError:
            out[name] = None
    return out


def key(sweep, run, hashes=None):
    """What a run's results depend on: its parameters (files by content), its seed, the
    binary, and plexa-ctl when it takes part. A generated scenario is known by its inputs,
    its seed and the generator's version, so a key costs no generating. A manifest with
    another key belongs to other inputs and is made again. `hashes` are the input files'
    (input_hashes) when they were taken before."""
    hashes = input_hashes(sweep, run) if hashes is None else hashes
    inputs = {name: hashes[name] if sweepfile.is_file(name) else value for name, value in run.params.items()}
    if os.path.isabs(inputs.get("app", "")):  # a program known by its content, as "binary" below
        inputs["app"] = os.path.basename(inputs["app"])
    if run.generated:
        inputs["generator"] = scenarios.VERSION
    inputs["seed"] = run.seed
    inputs["binary"] = hashes["binary"]
    if run.front_ends:
        inputs["ctl"] = hashes["ctl"]
    if "topo" in hashes:
        inputs["topo"] = hashes["topo"]
    return hashlib.sha256(json.dumps(inputs, sort_keys=True).encode()).hexdigest()


def read_manifest(path):
    try:
        with open(path) as f:
            m = json.load(f)
    except (OSError, ValueError):
        return None
    return m if isinstance(m, dict) else None


def complete(manifest, sweep, run):
    """Whether a manifest stands for the run as its inputs are now. A run whose inputs changed
    while it ran stands for none: it is made again."""
    return bool(manifest and manifest.get("complete") is True and manifest.get("status") != "changed"
                and manifest.get("key") == key(sweep, run))


def figures(path, params, wall):
    """Per node the timer expiries (counter messages) and its counter at the end as the node
    reader tells it (the last counter message, or 0 after a later start), when DBG shows the
    counter; the events handled and their rate, when it shows the queue. The figures a
    program declares come from its results file, not from here."""
    nodes = params["nodes"]
    dbg = params.get("dbg")
    counters = sweepfile.mode_on(dbg, "usr1")
    queue = sweepfile.mode_on(dbg, "queue")
    expiries = [0] * nodes if counters else None
    last = [None] * nodes if counters else None
    events = None
    completed = False
    size = os.path.getsize(path) if os.path.exists(path) else 0
    if size:
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as text:
            if counters:
                states = nodes_.NodeStates(nodes)
                for m in nodes_.COUNTER_LINES.finditer(text):
                    node = int(m.group(1))
                    if node < nodes:
                        told = {"t": 0, "node": node, "type": "debug", "text": m.group(2).decode("utf-8", "replace")}
                        expiries[node] += states.apply(told) == "counter"
                last = [states[n]["counter"] for n in range(nodes)]
            if queue:
                events = sum(1 for _ in _POP.finditer(text))
            tail = b"Simulation of %d motes completed.\n" % nodes
            completed = text[max(0, size - len(tail)):] == tail
    return {
        "completed": completed,
        "expiries": expiries,
        "last_counter": last,
        "events": events,
        "events_per_second": events / wall if events is not None and wall > 0 else None,
    }


def run_environment(run, results_path=None):
    """What the runner sets in a run's environment: DBG, the seed, its env entries and (when
    given) PLEXA_RESULTS."""
    own = {}
    if "dbg" in run.params:
        own["DBG"] = run.params["dbg"]
    own.update(sweepfile.environment(run))
    own["PLEXA_SEED"] = str(run.seed)
    if results_path is not None:
        own["PLEXA_RESULTS"] = results_path
    return own


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def _clear(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    os.makedirs(os.path.join(path, "tmp"))


def _statuses(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                name, _, rc = line.partition(" ")
                out[name] = int(rc)
    except (OSError, ValueError):
        pass
    return out


def _lines(path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except OSError:
        return None


def _stop(proc, timeout):
    """Ends a run that took too long: SIGINT (the simulator prints where it was), then SIGKILL,
    to its whole process group."""
    for sig, wait in ((signal.SIGINT, GRACE), (signal.SIGKILL, 30)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            return proc.wait(wait)
        except subprocess.TimeoutExpired:
            continue
    return proc.wait()


def with_runner(argv):
    """`argv` so that it ends with this process, even when this one is killed (SIGKILL, an
    out-of-memory kill) and cannot end it: the kernel sends it SIGKILL when the thread that
    started it ends. A runner that was gone before that took hold is seen by the parent's
    number, and the run does not start."""
    return ["setpriv", "--pdeathsig", "KILL", "--", "sh", "-c", '[ "$PPID" = "$0" ] || exit 137; exec "$@"',
            str(os.getpid())] + argv


class Interrupted(Exception):
    """The sweep itself was stopped (SIGINT, SIGTERM): the run leaves no manifest."""


# Runs started and not yet ended, so that an interrupted sweep can end them.
running = {}


def _kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def kill_running():
    for proc in list(running.values()):
        _kill(proc)


def make(sweep, run, isolation, timeout=None, stopping=lambda: False):
    """Makes one run and writes its manifest; returns the manifest, or None when another
    process is making the same run (its folder is locked)."""
    where = folder(sweep, run)
    os.makedirs(os.path.dirname(where), exist_ok=True)
    lock = os.open(where + ".lock", os.O_RDWR | os.O_CREAT, 0o666)
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return None
        return _make(sweep, run, isolation, timeout, where, stopping)
    finally:
        os.close(lock)


def _start_and_wait(sweep, run, isolation, where, env, argv, front_end, timeout, stopping):
    """Starts the run's simulator (with its front end) and waits for it: (exit status, timed out)."""
    if front_end:
        cmd = with_runner(isolation.prefix + ["sh", FRONT_ENDS, sweep.ctl, *front_end] + argv)
        out = err = subprocess.DEVNULL
    else:
        cmd = with_runner(isolation.prefix + argv)
        out = open(os.path.join(where, "stdout"), "wb")
        err = open(os.path.join(where, "stderr"), "wb")
    try:
        proc = subprocess.Popen(cmd, cwd=where, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                start_new_session=True)
    finally:
        if not front_end:
            out.close()
            err.close()
    running[run.index] = proc
    if stopping():  # stopped between the check above and the start: kill_running missed it
        _kill(proc)
    timed_out = False
    try:
        rc = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        rc = _stop(proc, timeout)
    except BaseException:  # the sweep is being stopped: so is the run
        _kill(proc)
        raise
    finally:
        del running[run.index]
    return rc, timed_out


def _make(sweep, run, isolation, timeout, where, stopping):
    _clear(where)
    text = scenario_of(run)
    scenario_path = run.params.get("scenario")
    if text is not None:
        scenario_path = os.path.join(where, "scenario.txt")
        with open(scenario_path, "w") as f:
            f.write(text)
    front_end = ("play", scenario_path) if scenario_path else ("record", "events.jsonl") if run.params.get("record") \
        else None

    argv = [sweep.binary_of(run)] + sweepfile.options(run, front_end is not None)
    topology = sweepfile.topology_args(run.params)
    results_path = os.path.join(where, RESULTS)
    own = run_environment(run, results_path)
    # A run is made of what its key holds: no DBG and no PLEXA_ setting of the sweep's own
    # environment reaches it (the sweep's PLEXA_SWEEP_ ones concern the runner alone).
    env = {k: v for k, v in os.environ.items() if k != "DBG" and not k.startswith("PLEXA_")}
    env.update(own, TMPDIR=os.path.join(where, "tmp"))

    with isolation.turn():
        if stopping():
            raise Interrupted()
        # What the run is made of, taken just before it starts and compared when it has
        # ended: a binary rebuilt or a file replaced meanwhile makes a run of neither version.
        before = input_hashes(sweep, run)
        topology_fault = None
        if topology is not None:
            # Written for each run into its folder, so that the run's folder holds what it read.
            # It opens no port, so it needs no namespace; a run whose file is not written is
            # not started, since the simulator would find no links, or another run's.
            try:
                made = subprocess.run([sweep.topo] + topology, cwd=where, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
                said = made.stderr.decode("utf-8", "replace").strip().splitlines()
                if made.returncode != 0:
                    topology_fault = said[0] if said else "plexa-topo exit status %d" % made.returncode
            except subprocess.TimeoutExpired:
                topology_fault = "plexa-topo took more than 120 s"
        start, t0 = _now(), time.monotonic()
        if topology_fault:
            rc, timed_out = None, False
        else:
            rc, timed_out = _start_and_wait(sweep, run, isolation, where, env, argv, front_end, timeout, stopping)
        wall = time.monotonic() - t0
        end = _now()
    if stopping():
        raise Interrupted()

    outputs = {}
    for name in ("stdout", "stderr"):
        path = os.path.join(where, name)
        size, sha = _file_digest(path) if os.path.exists(path) else (0, hashlib.sha256().hexdigest())
        outputs[name] = {"bytes": size, "sha256": sha}
    figs = figures(os.path.join(where, "stdout"), run.params, wall)
    results_info, results_fault = None, None
    if os.path.exists(results_path):
        size, sha = _file_digest(results_path)
        results_info = {"path": results_path, "bytes": size, "sha256": sha}
        try:
            figs.update(results_.summary(results_path))
        except results_.ResultsError as e:
            results_fault = str(e)
    else:
        results_fault = "no results file: the program wrote no %s (is it a PLEXA program?)" % RESULTS
    if run.params.get("record"):
        figs["recorded_events"] = _lines(os.path.join(where, "events.jsonl"))
    clients = {k: v for k, v in _statuses(os.path.join(where, "statuses")).items() if k != "plexa"} if front_end else {}

    after = input_hashes(sweep, run)
    changed = [name for name in before if after[name] != before[name]]
    if changed:
        status, reason = "changed", "changed while it ran: %s" % ", ".join(changed)
    elif topology_fault:
        status, reason = "failed", "its topology was not written: %s" % topology_fault
    elif timed_out:
        status, reason = "timeout", "stopped after %g s" % timeout
    elif rc != 0:
        status, reason = "failed", ("killed by signal %d" % -rc if rc < 0 else "exit status %d" % rc)
    elif any(clients.values()):
        status, reason = "failed", ", ".join("plexa-ctl %s exit status %d" % kv for kv in clients.items() if kv[1])
    elif front_end and not clients:
        status, reason = "failed", "the front end's exit status is missing"
    elif not figs["completed"]:
        status, reason = "failed", "no completion line"
    elif results_fault:
        status, reason = "failed", results_fault
    else:
        status, reason = "ok", None

    scenario_info = None
    if scenario_path is not None:
        sha = before["scenario"] if text is None else _file_digest(scenario_path)[1]
        scenario_info = {"path": scenario_path, "sha256": sha, "generated": text is not None, "seed": run.seed}
    manifest = {
        "manifest": SCHEMA,
        "complete": True,
        "key": key(sweep, run, before),
        "sweep": sweep.path,
        "run": run.index,
        "inputs": dict(run.params, seed=run.seed),
        "command": argv,
        "environment": own,
        "dbg": run.params.get("dbg"),
        "binary": {"path": sweep.binary_of(run), "sha256": before["binary"]},
        "topology": ({"args": topology, "topo": sweep.topo, "sha256": before["topo"]} if topology else None),
        "ctl": {"path": sweep.ctl, "sha256": before["ctl"]} if front_end else None,
        "scenario": scenario_info,
        "connectivity": ({"path": run.params["connectivity"], "sha256": before["connectivity"]}
                         if "connectivity" in run.params else None),
        "changed": {name: after[name] for name in changed},  # each changed input's SHA-256 at the end
        "front_ends": clients,
        "host": socket.gethostname(),
        "isolation": isolation.name,
        "slurm": ({"job": os.environ.get("SLURM_ARRAY_JOB_ID"), "task": os.environ.get("SLURM_ARRAY_TASK_ID")}
                  if "SLURM_ARRAY_TASK_ID" in os.environ else None),
        "start": start,
        "end": end,
        "wall_seconds": round(wall, 6),
        "status": status,
        "reason": reason,
        "exit_status": rc,
        "stdout": outputs["stdout"],
        "stderr": outputs["stderr"],
        "results": results_info,
        "figures": figs,
    }
    if not sweep.keep_output:
        for name in ("stdout", "stderr"):
            if os.path.exists(os.path.join(where, name)):
                os.remove(os.path.join(where, name))
    part = os.path.join(where, MANIFEST + ".part")
    with open(part, "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")
    os.replace(part, os.path.join(where, MANIFEST))
    return manifest
