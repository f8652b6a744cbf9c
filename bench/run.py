#!/usr/bin/env python3
"""Benchmarks of plexa, run side by side with reference programs in one session.

W1 quiet runs beside the peer and the floor (run-peers in the reference programs' folder,
../shared/bench by default), at 100, 300 and 1000 nodes, and their instruction, cache-miss
and misprediction counts per event beside the floor's; W2 console output into a pipe; W3 a
trace into a file; W4 one front end on the event port beside the loopback limit; W5 start-up
at 1000 nodes; W6 plexa-ctl record beside the bare acknowledging client of W4; W7 eight runs
at once through plexa-sweep beside one alone, and the sweep runner's own cost per run; W8
plexa-web with one open headless page beside the bare client; W9 plexa-radiocount on a grid of
lossy links, 100 and 1000 nodes, beside the radio workload's floor and its ns-3 peer (the
reference programs' floor_radiocount and ns3_radiocount), with events, draws of the random
stream and wall time per packet, and its idle channel beside the counter application; W10 builds for 10,000 and 65,534 nodes beside the
floor and the peer at the same size, their start-up and memory per node; W11 plexa-sense on the
10 x 10 grid with the README's duty-cycle timings under the CSMA and under low-power listening,
wall time per bit on the air, and bits, draws and events per reading delivered; W12 plexa-web
--replay of a 1000-node plexa-sense recording of 600 s: its seeks from request to last byte, the
page's redraw, the bridge's memory; W13 what typed records cost a plexa-radiocount run
followed by a front end that asks for every one, per packet. Every wall-clock
figure is the
median of several rounds, and every ratio is taken round by round, then its median. The
counts come from valgrind's cachegrind and repeat exactly, whatever else the machine is
doing."""

import argparse
import concurrent.futures
import os
import queue
import re
import shutil
import statistics
import subprocess
import signal
import sqlite3
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The folder of the reference programs: run-peers and peers/*.cc.
DEFAULT_PEERS = os.environ.get("PLEXA_PEERS") or os.path.join(os.path.dirname(ROOT), "shared", "bench")

# A fixed cache model, so that the counts do not depend on the machine they are taken on.
CACHEGRIND = ["valgrind", "--tool=cachegrind", "--cache-sim=yes", "--branch-sim=yes",
              "--I1=32768,8,64", "--D1=32768,8,64", "--LL=8388608,16,64"]


def timed(cmd, env=None, stdout=subprocess.DEVNULL, cwd=None):
    """Wall time of a whole process, and its peak resident memory in KiB (GNU time)."""
    with tempfile.NamedTemporaryFile("r") as mem:
        start = time.monotonic()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", mem.name] + cmd, env=env, stdout=stdout,
                       stderr=subprocess.DEVNULL, check=True, cwd=cwd)
        wall = time.monotonic() - start
        kib = int(mem.read().strip().splitlines()[-1])
    return wall, kib


def env_with(dbg):
    env = dict(os.environ)
    if dbg is None:
        env.pop("DBG", None)
    else:
        env["DBG"] = dbg
    return env


def med(values):
    return statistics.median(values)


def w1(plexa, run_peers, rounds, seconds):
    print("\n== W1 quiet: DBG= plexa -t=%d N, beside the peer and the floor" % seconds, flush=True)
    for nodes in (100, 300, 1000):
        out = subprocess.run([run_peers, "-r", str(rounds), "-s", "priority", "-q", "heap", "-p", plexa,
                              str(nodes), str(seconds)], stdout=subprocess.PIPE, text=True, check=True).stdout
        summary = out[out.index("program "):] if "program " in out else out
        print("-- %d nodes" % nodes)
        print("\n".join(l for l in summary.splitlines() if l.strip() and not re.match(r"^\S+\s+\d+\s", l)))
        walls = [float(m.group(1)) for m in re.finditer(r"^product\s+\d+\s+([\d.]+)", out, re.M)]
        events = re.search(r"^floor-heap\s+\S+\s+\S+\s+\S+\s+(\d+)", out, re.M)
        if walls and events:
            w = med(walls)
            print("   plexa: %.1f million events/s, %.0f simulated s per wall s" %
                  (int(events.group(1)) / w / 1e6, seconds / w))


def cachegrind_totals(cmd, env, out_file):
    """The whole run's counts by cachegrind's event name (Ir, D1mr, Bcm, ...), and its stdout."""
    run = subprocess.run(CACHEGRIND + ["--cachegrind-out-file=" + out_file] + cmd, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    with open(out_file) as f:
        text = f.read()
    names = re.search(r"^events: (.*)$", text, re.M).group(1).split()
    values = [int(v) for v in re.search(r"^summary: (.*)$", text, re.M).group(1).split()]
    return dict(zip(names, values)), run.stdout


def w1_counts(plexa, floor, seconds):
    """Per event in steady state: the difference of two runs of each program, of `seconds`
    simulated seconds each, over the difference of their event counts. Start-up and the boot
    window fall out of the difference. "results" is plexa recording a results file
    (PLEXA_RESULTS): its energy figures and their series, the file's writing included."""
    short, long = seconds
    print("\n== W1 counts: cachegrind (I1, D1 32 KiB 8-way, 64-byte lines; branch model), 1000 nodes,"
          " per event between -t=%d and -t=%d" % (short, long), flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        runs = {}
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for t in (short, long):
                runs["plexa", t] = pool.submit(cachegrind_totals, [plexa, "-t=%d" % t, "1000"], env_with(""),
                                               os.path.join(tmp, "plexa-%d" % t))
                recording = dict(env_with(""), PLEXA_RESULTS=os.path.join(tmp, "results-%d.sqlite" % t))
                runs["results", t] = pool.submit(cachegrind_totals, [plexa, "-t=%d" % t, "1000"], recording,
                                                 os.path.join(tmp, "results-%d" % t))
                runs["floor", t] = pool.submit(cachegrind_totals, [floor, "--queue=heap", "1000", str(t)], None,
                                               os.path.join(tmp, "floor-%d" % t))
            runs = {k: v.result() for k, v in runs.items()}
    for program, t in ((p, t) for p in ("plexa", "results") for t in (short, long)):
        if runs[program, t][1].strip() != "Simulation of 1000 motes completed.":
            raise SystemExit("%s: plexa -t=%d 1000 did not end with its completion line" % (program, t))
    # The product prints no event count; it pops exactly the floor's, doing the same work.
    events = {t: int(re.search(r"events=(\d+)", runs["floor", t][1]).group(1)) for t in (short, long)}
    steady = events[long] - events[short]
    measures = (("instructions", ("Ir",)), ("D1 misses", ("D1mr", "D1mw")), ("mispredicted", ("Bcm", "Bim")))
    per_event = {}
    for program in ("plexa", "results", "floor"):
        per_event[program] = [sum(runs[program, long][0][n] - runs[program, short][0][n] for n in names) / steady
                              for _, names in measures]
    print("   %d events in the difference" % steady)
    print("   %-14s" % "per event" + "".join("%14s" % m for m, _ in measures))
    for program in ("plexa", "results", "floor"):
        print("   %-14s" % program + "".join("%14.2f" % v for v in per_event[program]))
    print("   %-14s" % "plexa/floor" + "".join("%14.2f" % (p / f) for p, f in zip(per_event["plexa"], per_event["floor"])))


def build_floor(peers, build):
    """The floor of the reference programs, built as run-peers builds it."""
    floor = os.path.join(build, "floor_countled")
    subprocess.run(["g++", "-O2", "-std=c++17", "-DNDEBUG", "-o", floor,
                    os.path.join(peers, "peers", "floor_countled.cc")], check=True)
    return floor


def w2_w3(plexa, replay, rounds):
    # W2 runs long enough (about a second, 430 MB) for its ratio to stand above the noise of
    # a shared machine; at 60 s it took 0.09 s.
    cases = [("W2 console: DBG unset, 100 nodes, 1500 s, into a pipe", None, 100, 1500, "pipe"),
             ("W3 trace: DBG=usr1,led, 1000 nodes, 3600 s, into a file", "usr1,led", 1000, 3600, "file")]
    for title, dbg, nodes, seconds, sink in cases:
        print("\n== " + title, flush=True)
        with tempfile.TemporaryDirectory() as tmp:
            transcript = os.path.join(tmp, "out.txt")
            with open(transcript, "wb") as f:
                subprocess.run([plexa, "-t=%d" % seconds, str(nodes)], env=env_with(dbg), stdout=f, check=True)
            size = os.path.getsize(transcript)
            with open(transcript, "rb") as f:
                lines = sum(1 for _ in f)
            # The replay must write exactly the simulator's bytes, or it measures something else.
            with open(os.path.join(tmp, "check.txt"), "wb") as f:
                subprocess.run([replay, transcript], stdout=f, stderr=subprocess.DEVNULL, check=True)
            if subprocess.run(["cmp", "-s", transcript, os.path.join(tmp, "check.txt")]).returncode != 0:
                raise SystemExit("printf replay does not reproduce the transcript")
            ratios, walls, quiets, replays = [], [], [], []
            for _ in range(rounds):
                if sink == "pipe":
                    cmd = ["sh", "-c", "\"$0\" -t=%d %d | cat > /dev/null" % (seconds, nodes), plexa]
                    rcmd = ["sh", "-c", "\"$0\" \"$1\" 2>%s/replay.err | cat > /dev/null" % tmp, replay, transcript]
                else:
                    cmd = ["sh", "-c", "\"$0\" -t=%d %d > %s/run.txt" % (seconds, nodes, tmp), plexa]
                    rcmd = ["sh", "-c", "\"$0\" \"$1\" 2>%s/replay.err > %s/replay.txt" % (tmp, tmp), replay, transcript]
                wall, _ = timed(cmd, env=env_with(dbg))
                quiet, _ = timed([plexa, "-t=%d" % seconds, str(nodes)], env=env_with(""))
                subprocess.run(rcmd, check=True)
                with open(os.path.join(tmp, "replay.err")) as f:
                    rep = float(re.search(r"seconds=([\d.]+)", f.read()).group(1))
                walls.append(wall)
                quiets.append(quiet)
                replays.append(rep)
                ratios.append((wall - quiet) / rep)
            w = med(walls)
            print("   %d lines, %d bytes; run %.3f s: %.0f lines/s, %.1f MB/s" % (lines, size, w, lines / w, size / w / 1e6))
            print("   output cost (run minus the quiet run) %.3f s, printf replay of the same bytes %.3f s" %
                  (med(walls) - med(quiets), med(replays)))
            print("   ratio output cost / replay: %.2f   (%s)" % (med(ratios), " ".join("%.2f" % r for r in ratios)))


def w4(plexa, client, pair, rounds):
    print("\n== W4 front end: DBG=usr1,led, 100 nodes, 120 s, one event client acknowledging at once", flush=True)
    rates, limits = [], []
    for _ in range(rounds):
        sim = subprocess.Popen([plexa, "-gui", "-t=120", "100"], env=env_with("usr1,led"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            out = subprocess.run([client], stdout=subprocess.PIPE, text=True, timeout=300, check=True).stdout
        finally:
            sim.wait(60)
        rates.append(float(re.search(r"per_second=(\d+)", out).group(1)))
        out = subprocess.run([pair, "200000"], stdout=subprocess.PIPE, text=True, check=True).stdout
        limits.append(float(re.search(r"per_second=(\d+)", out).group(1)))
    ratios = [r / l for r, l in zip(rates, limits)]
    print("   forwarded %.0f messages/s; loopback limit %.0f/s; ratio %.2f   (%s)" %
          (med(rates), med(limits), med(ratios), " ".join("%.2f" % r for r in ratios)))


def w5(plexa, rounds):
    print("\n== W5 start-up at 1000 nodes: wall time of a run that ends at its first event", flush=True)
    with tempfile.TemporaryDirectory() as tmp:  # no lossy.nss here: the lossy model falls back to one cell
        for label, extra in (("simple", []), ("lossy, single-cell fallback", ["-r=lossy"])):
            walls, mems = [], []
            cmd = [plexa] + extra + ["-s=1", "-b=1", "-t=1", "1000"]
            timed(cmd, env=env_with(""), cwd=tmp)  # not counted: the first run pays for loading the binary
            for _ in range(rounds):
                wall, kib = timed(cmd, env=env_with(""), cwd=tmp)
                walls.append(wall)
                mems.append(kib)
            print("   %-28s %.1f ms to the end of the first event, peak %.1f MiB" % (label, med(walls) * 1000, med(mems) / 1024))
    walls, mems = [], []
    for _ in range(rounds):
        wall, kib = timed([plexa, "-t=3600", "1000"], env=env_with(""))
        mems.append(kib)
    print("   whole W1 run at 1000 nodes:   peak %.1f MiB" % (med(mems) / 1024))


def listening(port, timeout=20):
    """Waits until something accepts on 127.0.0.1:port (the command port: connecting there
    does not start a -gui run)."""
    import socket
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def w6(plexa, client, ctl, rounds, seconds=60):
    print("\n== W6 recording: DBG=usr1,led, 1000 nodes, %d s; plexa-ctl record beside the bare client" % seconds,
          flush=True)
    # Each client is started once the simulator listens and timed as a whole process, so
    # both rates count the same things: connecting, the whole run, the end.
    # Beside the rates, which this machine's load moves, the client's own processor time
    # per event (user and system), which it moves less.
    def one(cmd, count):
        sim = subprocess.Popen([plexa, "-gui", "-t=%d" % seconds, "1000"], env=env_with("usr1,led"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            listening(10584)
            start = time.monotonic()
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
            out = proc.stdout.read()
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            wall = time.monotonic() - start
            if proc.returncode != 0:
                raise SystemExit("%s failed with status %d" % (cmd[0], proc.returncode))
        finally:
            sim.wait(60)
        events = count(out)
        return events / wall, (usage.ru_utime + usage.ru_stime) / events * 1e6

    with tempfile.TemporaryDirectory() as tmp:
        def records_of(name, end):  # one line a record in either format
            def count(_):
                with open(os.path.join(tmp, name), "rb") as f:
                    return f.read().count(end)
            return count
        rates = {"bare client": [], "record .jsonl": [], "record .csv": []}
        for _ in range(rounds):
            rates["bare client"].append(one([client], lambda out: int(re.search(r"events=(\d+)", out).group(1))))
            rates["record .jsonl"].append(one([ctl, "record", os.path.join(tmp, "r.jsonl")],
                                              records_of("r.jsonl", b"\n")))
            rates["record .csv"].append(one([ctl, "record", os.path.join(tmp, "r.csv")],
                                            lambda out: records_of("r.csv", b"\n")(out) - 1))  # the header
        bare = [r for r, _ in rates["bare client"]]
        for name, values in rates.items():
            ratios = [r / b for (r, _), b in zip(values, bare)]
            print("   %-14s %.0f events/s, %.1f us of processor a event; ratio to the bare client %.2f   (%s)" %
                  (name, med([r for r, _ in values]), med([c for _, c in values]), med(ratios),
                   " ".join("%.2f" % r for r in ratios)))


def w7(plexa, rounds):
    """The sweep runner: 8 runs at -j 8 beside one run alone, for the W1 workload of 600
    simulated seconds and for one 60 times longer; then what the runner itself adds to a
    run (its namespace, folder, hashes and manifest)."""
    import json
    sweep = os.path.join(ROOT, "sweep", "plexa-sweep")

    def sweep_file(tmp, runs, seconds, nodes):
        path = os.path.join(tmp, "w6.toml")
        with open(path, "w") as f:
            f.write('binary = "%s"\n[fixed]\ntime = %d\nnodes = %d\ndbg = ""\n' % (plexa, seconds, nodes))
            f.write("[[row]]\n" * runs)
        return path

    def span(out, runs):
        ms = []
        for r in range(runs):
            with open(os.path.join(out, "runs", "%04d" % r, "manifest.json")) as f:
                ms.append(json.load(f))
        assert all(m["status"] == "ok" for m in ms), [m["reason"] for m in ms]
        t = lambda text: time.mktime(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) + float(text[19:-1])
        return max(t(m["end"]) for m in ms) - min(t(m["start"]) for m in ms)

    with tempfile.TemporaryDirectory() as tmp:
        for seconds in (600, 36000):
            print("\n== W7 sweep: 8 runs of DBG= plexa -t=%d 100 at -j 8, beside one run alone" % seconds, flush=True)
            singles, totals, spans = [], [], []
            for i in range(rounds):
                singles.append(timed([plexa, "-t=%d" % seconds, "100"], env=env_with(""))[0])
                out = os.path.join(tmp, "out%d-%d" % (seconds, i))
                totals.append(timed([sys.executable, sweep, "run", sweep_file(tmp, 8, seconds, 100), "-j", "8",
                                     "--out", out])[0])
                spans.append(span(out, 8))
            one = med(singles)
            print("   one run alone %.3f s; the sweep %.3f s as a whole process, %.3f s from the first run's start "
                  "to the last one's end" % (one, med(totals), med(spans)))
            print("   ratio to one run x 8 / 8: %.2f whole, %.2f first start to last end   (whole: %s)" % (
                med(totals) / one, med(spans) / one, " ".join("%.2f" % (t / s) for t, s in zip(totals, singles))))

        # The runner's own cost: 40 runs of one node for one second, one at a time, less the
        # tool's start-up (a plan of the same file) and the runs' own time.
        print("\n== W7 runner's own cost per run: 40 runs of DBG= plexa -t=1 1 at -j 1", flush=True)
        costs, starts = [], []
        tiny = sweep_file(tmp, 40, 1, 1)
        for i in range(rounds):
            alone = med([timed([plexa, "-t=1", "1"], env=env_with(""))[0] for _ in range(5)])
            starts.append(timed([sys.executable, sweep, "plan", tiny])[0])
            total = timed([sys.executable, sweep, "run", tiny, "-j", "1", "--out", os.path.join(tmp, "tiny%d" % i)])[0]
            costs.append((total - starts[-1]) / 40 - alone)
    print("   %.1f ms per run (%s); the tool's start-up %.0f ms with %s" % (
        med(costs) * 1000, " ".join("%.1f" % (c * 1000) for c in costs), med(starts) * 1000, sys.executable))


def _lines_of(stream):
    """The lines of a text stream, as they come, through a queue."""
    q = queue.Queue()
    def pump():
        for line in stream:
            q.put(line)
        q.put(None)
    threading.Thread(target=pump, daemon=True).start()
    return q


def _wait_line(q, pattern, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = q.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            line = None
        if line is None or time.monotonic() > deadline:
            raise SystemExit("plexa-web never printed %r" % pattern)
        m = re.search(pattern, line)
        if m:
            return m


def w8(plexa, web, client, rounds, seconds=60):
    print("\n== W8 web: DBG=usr1,led, 1000 nodes, %d s; plexa-web with one open headless page against the bare "
          "acknowledging client" % seconds, flush=True)
    chromium = os.environ.get("PLEXA_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("   skipped: no chromium on PATH (PLEXA_CHROMIUM names one)")
        return
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium will not start as root without it
    run = [plexa, "-gui", "-t=%d" % seconds, "1000"]
    bares, webs = [], []
    for _ in range(rounds):
        sim = subprocess.Popen(run, env=env_with("usr1,led"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            out = subprocess.run([client], stdout=subprocess.PIPE, text=True, timeout=300, check=True).stdout
        finally:
            sim.wait(60)
        bares.append(float(re.search(r"per_second=(\d+)", out).group(1)))

        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as profile:
            bridge = subprocess.Popen([web], stderr=subprocess.PIPE, text=True)
            page = sim = None
            try:
                log = _lines_of(bridge.stderr)
                _wait_line(log, r"open http://", 10)
                # A group of its own, so that its helper processes end with it.
                page = subprocess.Popen([chromium] + flags + ["--user-data-dir=" + profile, "http://127.0.0.1:8585/"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                _wait_line(log, r"page connected", 30)
                sim = subprocess.Popen(run, env=env_with("usr1,led"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                m = _wait_line(log, r"run 1 ended: .*\((\d+) per second\)", 300)
                webs.append(float(m.group(1)))
                sim.wait(60)
            finally:
                if sim is not None and sim.poll() is None:
                    sim.kill()
                    sim.wait(10)
                if page is not None:
                    os.killpg(page.pid, signal.SIGKILL)
                    page.wait(10)
                bridge.send_signal(signal.SIGINT)
                bridge.wait(10)
    ratios = [w / b for w, b in zip(webs, bares)]
    print("   bare client %.0f messages/s; plexa-web with a page %.0f/s; ratio %.2f   (%s)" %
          (med(bares), med(webs), med(ratios), " ".join("%.2f" % r for r in ratios)))


def write_grid(path, side, nodes):
    """A connectivity file: nodes row by row on a side x side grid, each with a perfect link
    to each of its (up to) 8 neighbours."""
    with open(path, "w") as f:
        for n in range(nodes):
            r, c = divmod(n, side)
            for dr in (-1, 0, 1):
                for dc in (-1, 0, 1):
                    m = (r + dr) * side + c + dc
                    if (dr, dc) != (0, 0) and 0 <= r + dr < side and 0 <= c + dc < side and m < nodes:
                        f.write("%d:%d:0.0\n" % (n, m))


def radio_counts(radiocount, rand_lib, nss, nodes, seconds, sending, tmp):
    """One run's packets sent, receptions, events and rand() draws: a run with DBG=usr1 and
    the draws counted, and the same run with DBG=queue for its events (runs repeat exactly)."""
    env = env_with("usr1")
    if not sending:
        env["PLEXA_RADIOCOUNT_SEND"] = "off"
    env["LD_PRELOAD"] = rand_lib
    env["PLEXA_RAND_COUNT"] = os.path.join(tmp, "rand.txt")
    cmd = [radiocount, "-rf=" + nss, "-t=%d" % seconds, str(nodes)]
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True, check=True, cwd=tmp).stdout
    packets = out.count("sent counter")
    receptions = out.count("received counter")
    with open(env["PLEXA_RAND_COUNT"]) as f:
        draws = int(re.search(r"rand_calls=(\d+)", f.read()).group(1))
    env = env_with("queue")
    if not sending:
        env["PLEXA_RADIOCOUNT_SEND"] = "off"
    pipe = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, cwd=tmp)
    events = int(subprocess.run(["grep", "-c", "Popping event"], stdin=pipe.stdout, stdout=subprocess.PIPE,
                                text=True).stdout)
    pipe.stdout.close()
    if pipe.wait() != 0:
        raise SystemExit("the counting run of plexa-radiocount failed")
    return packets, receptions, events, draws


def build_radio_peers(peers, build):
    """The radio workload's floor, and its ns-3 peer where ns-3 is installed (else None), built
    as the reference programs' README builds them."""
    floor = os.path.join(build, "floor_radiocount")
    subprocess.run(["g++", "-O2", "-std=c++17", "-o", floor, os.path.join(peers, "peers", "floor_radiocount.cc")],
                   check=True)
    libs = subprocess.run(["pkg-config", "--libs-only-L", "--libs-only-l", "ns3-core", "ns3-lr-wpan",
                           "ns3-propagation", "ns3-mobility", "ns3-spectrum", "ns3-network"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if libs.returncode != 0:
        print("   no ns-3 here (apt-get install libns3-dev pkg-config): W9 runs without its peer", flush=True)
        return floor, None
    ns3 = os.path.join(build, "ns3_radiocount")
    subprocess.run(["g++", "-O2", "-std=c++17", "-DNDEBUG", "-o", ns3, os.path.join(peers, "peers", "ns3_radiocount.cc")]
                   + libs.stdout.split(), check=True)
    return floor, ns3


def _fields(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}


def w9(plexa, radiocount, rand_lib, peers, build, rounds, seconds=600, idle_seconds=3600):
    print("\n== W9 radio: plexa-radiocount -rf=grid -t=%d, perfect links to the 8 neighbours, beside the floor"
          " and ns-3" % seconds, flush=True)
    floor, ns3 = build_radio_peers(peers, build)
    with tempfile.TemporaryDirectory() as tmp:
        grids = {}
        for nodes, side in ((100, 10), (1000, 32)):
            grids[nodes] = os.path.join(tmp, "grid%d.nss" % nodes)
            write_grid(grids[nodes], side, nodes)
        for nodes, side in ((100, 10), (1000, 32)):
            # The floor builds the same grid itself; ns-3 places the nodes 10 m apart, 15 m of range.
            progs = [("floor", [floor, str(nodes), str(seconds)]),
                     ("plexa-radiocount", [radiocount, "-rf=" + grids[nodes], "-t=%d" % seconds, str(nodes)])]
            if ns3 is not None:
                progs.append(("ns-3", [ns3, str(nodes), str(seconds)]))
            walls = {name: [] for name, _ in progs}
            mems = {name: [] for name, _ in progs}
            lines = {}
            for name, cmd in progs:  # not counted: loading the binaries
                lines[name] = subprocess.run(cmd, env=env_with(""), stdout=subprocess.PIPE, text=True, check=True,
                                             cwd=tmp).stdout.strip().splitlines()[-1]
            for r in range(rounds):  # alternating, each round starting one place later
                for name, cmd in progs[r % len(progs):] + progs[:r % len(progs)]:
                    wall, kib = timed(cmd, env=env_with(""), cwd=tmp)
                    walls[name].append(wall)
                    mems[name].append(kib)
            packets, receptions, events, draws = radio_counts(radiocount, rand_lib, grids[nodes], nodes, seconds, True,
                                                              tmp)
            print("-- %d nodes on %d x %d, %d simulated s, %d rounds: whole-process wall time, median (min - max),"
                  " peak memory" % (nodes, side, side, seconds, rounds))
            for name, _ in progs:
                print("   %-16s %7.3f s (%.3f - %.3f)  %6d KiB" % (name, med(walls[name]), min(walls[name]),
                                                                  max(walls[name]), med(mems[name])))
            for peer in [name for name, _ in progs if name != "plexa-radiocount"]:
                ratios = [a / b for a, b in zip(walls["plexa-radiocount"], walls[peer])]
                print("   plexa-radiocount / %s: %.3f (%.3f - %.3f), the median of the rounds' ratios" %
                      (peer, med(ratios), min(ratios), max(ratios)))
            fl = _fields(lines["floor"])
            print("   per packet (%d sent): plexa-radiocount %.1f us of wall time, %.1f events, %.1f draws,"
                  " %.2f receptions" % (packets, med(walls["plexa-radiocount"]) / packets * 1e6, events / packets,
                                        draws / packets, receptions / packets))
            print("                      floor %.1f us, %.1f events, %.1f draws, %.2f receptions" %
                  (med(walls["floor"]) / fl["sent"] * 1e6, fl["events"] / fl["sent"], fl["draws"] / fl["sent"],
                   fl["received"] / fl["sent"]))
            if ns3 is not None:
                n3 = _fields(lines["ns-3"])
                print("                      ns-3 %.1f us, %.1f events, %.2f receptions" %
                      (med(walls["ns-3"]) / n3["sent"] * 1e6, n3["events"] / n3["sent"], n3["received"] / n3["sent"]))
            same = (packets, receptions, events, draws) == (fl["sent"], fl["received"], fl["events"], fl["draws"])
            print("   the floor's work %s: sent, receptions, events and draws %d, %d, %d, %d%s" %
                  ("is the simulator's" if same else "DIFFERS from the simulator's", packets, receptions, events, draws,
                   "" if same else " against the floor's %d, %d, %d, %d" % (fl["sent"], fl["received"], fl["events"],
                                                                          fl["draws"])), flush=True)
        # The idle channel: every node counts and listens, nobody sends. Longer than the runs
        # above: at 600 s each run takes 0.2 s, too short to compare on a shared machine.
        idle_env = env_with("")
        idle_env["PLEXA_RADIOCOUNT_SEND"] = "off"
        rc_cmd = [radiocount, "-rf=" + grids[1000], "-t=%d" % idle_seconds, "1000"]
        cl_cmd = [plexa, "-rf=" + grids[1000], "-t=%d" % idle_seconds, "1000"]
        timed(rc_cmd, env=idle_env, cwd=tmp)
        ratios, rcs, cls = [], [], []
        for _ in range(rounds):
            rc_wall = timed(rc_cmd, env=idle_env, cwd=tmp)[0]
            cl_wall = timed(cl_cmd, env=env_with(""), cwd=tmp)[0]
            rcs.append(rc_wall)
            cls.append(cl_wall)
            ratios.append(rc_wall / cl_wall)
        print("-- idle channel, 1000 nodes, -t=%d: plexa-radiocount with PLEXA_RADIOCOUNT_SEND=off %.3f s,"
              " plexa %.3f s, ratio %.2f   (%s)" % (idle_seconds, med(rcs), med(cls), med(ratios),
                                                   " ".join("%.2f" % r for r in ratios)))


def w13(radiocount, client, rounds, seconds=60):
    """What typed records cost: plexa-radiocount -gui on the 10 x 10 grid, followed by the bare
    acknowledging client of W4 that does not ask for records (today's stream) and by the same
    client asking for every one, figures every second. The cost per packet is the difference
    of the two runs' times (first event to last) over the run's packets."""
    print("\n== W13 typed records: plexa-radiocount -gui -rf=grid -t=%d 100, DBG=, a bare client that does not ask"
          " and one that asks for every record" % seconds, flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        nss = os.path.join(tmp, "grid100.nss")
        write_grid(nss, 10, 100)
        cmd = [radiocount, "-gui", "-rf=" + nss, "-t=%d" % seconds, "100"]
        out = subprocess.run([radiocount, "-rf=" + nss, "-t=%d" % seconds, "100"], env=env_with("usr1"),
                             stdout=subprocess.PIPE, text=True, check=True, cwd=tmp).stdout
        packets = out.count("sent counter")

        def one(client_args):
            sim = subprocess.Popen(cmd, env=env_with(""), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp)
            try:
                out = subprocess.run([client] + client_args, stdout=subprocess.PIPE, text=True, timeout=600,
                                     check=True).stdout
            finally:
                sim.wait(60)
            # From the client's first event to its last: a -gui run's wait of up to a second
            # for a request that a client which does not ask never sends is left out.
            m = re.search(r"events=(\d+) records=(\d+) seconds=([\d.]+)", out)
            return float(m.group(3)), int(m.group(1)), int(m.group(2))

        plain, asking, ratios = [], [], []
        for _ in range(rounds):
            plain.append(one([]))
            asking.append(one(["--records", "31"]))
            ratios.append(asking[-1][0] / plain[-1][0])
        p, a = med(w for w, _, _ in plain), med(w for w, _, _ in asking)
        records = med(r for _, _, r in asking)
        print("   %d packets; not asking: %.3f s, %d events; asking: %.3f s, %d events of which %d records" %
              (packets, p, med(e for _, e, _ in plain), a, med(e for _, e, _ in asking), records))
        print("   %.1f records and %.1f us a packet; ratio %.2f   (%s)" %
              (records / packets, (a - p) / packets * 1e6, med(ratios), " ".join("%.2f" % r for r in ratios)))


# The README's timings for a duty-cycled radio, and W11's two MACs.
DUTY_CYCLE_TIMINGS = {"PLEXA_SENSE_READING_PERIOD": "60s", "PLEXA_SENSE_BEACON_PERIOD": "20s",
                      "PLEXA_SENSE_ACK_WAIT": "500ms"}
W11_MACS = (("csma", {}), ("lpl 100 ms", {"PLEXA_MAC": "lpl", "PLEXA_MAC_CHECK_INTERVAL": "100ms"}))


def w11(sense, rand_lib, rounds, seconds=600):
    """plexa-sense on the 10 x 10 grid under each MAC: wall time (rounds alternating, ratios
    taken round by round), and from a counting run of each its bits on the air (the results
    file), rand() draws (preloaded counter), events (DBG=queue) and readings delivered (node 0's
    usr1 lines), per reading delivered."""
    print("\n== W11 duty cycle: plexa-sense -rf=examples/grid10x10.nss -t=%d 100, %s" %
          (seconds, " ".join("%s=%s" % kv for kv in DUTY_CYCLE_TIMINGS.items())), flush=True)
    grid = os.path.join(ROOT, "examples", "grid10x10.nss")
    cmd = [sense, "-rf=" + grid, "-t=%d" % seconds, "100"]

    def env_of(mac, dbg):
        env = env_with(dbg)
        env.update(DUTY_CYCLE_TIMINGS)
        env.update(mac)
        return env

    with tempfile.TemporaryDirectory() as tmp:
        counts = {}
        for name, mac in W11_MACS:
            env = env_of(mac, "usr1")
            env["PLEXA_RESULTS"] = os.path.join(tmp, "run.sqlite")
            env["LD_PRELOAD"] = rand_lib
            env["PLEXA_RAND_COUNT"] = os.path.join(tmp, "rand.txt")
            out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True, check=True).stdout
            delivered = len(re.findall(r"(?m)^0: SENSE: reading ", out))
            with open(env["PLEXA_RAND_COUNT"]) as f:
                draws = int(re.search(r"rand_calls=(\d+)", f.read()).group(1))
            db = sqlite3.connect(env["PLEXA_RESULTS"])
            bits = db.execute("SELECT SUM(scalarValue) FROM scalar WHERE moduleName LIKE '%.Radio' "
                              "AND scalarName = 'bits_sent'").fetchone()[0]
            duty = db.execute("SELECT AVG(scalarValue) FROM scalar WHERE scalarName = 'radio_duty_cycle'").fetchone()[0]
            db.close()
            pipe = subprocess.Popen(cmd, env=env_of(mac, "queue"), stdout=subprocess.PIPE)
            events = int(subprocess.run(["grep", "-c", "Popping event"], stdin=pipe.stdout, stdout=subprocess.PIPE,
                                        text=True).stdout)
            pipe.stdout.close()
            if pipe.wait() != 0:
                raise SystemExit("the counting run of plexa-sense failed")
            counts[name] = (int(bits), delivered, draws, events, duty)
        for name, mac in W11_MACS:
            timed(cmd, env=env_of(mac, ""))  # not counted: loading the binary
        walls = {name: [] for name, _ in W11_MACS}
        ratios = []
        for _ in range(rounds):
            for name, mac in W11_MACS:
                walls[name].append(timed(cmd, env=env_of(mac, ""))[0])
            (csma, lpl) = (walls[name][-1] / counts[name][0] for name, _ in W11_MACS)
            ratios.append(lpl / csma)
    for name, _ in W11_MACS:
        bits, delivered, draws, events, duty = counts[name]
        w = med(walls[name])
        print("-- %-10s %.3f s, %.0f simulated s per wall s, %.1f ns a bit on the air   (%s)" %
              (name, w, seconds / w, w / bits * 1e9, " ".join("%.3f" % x for x in walls[name])))
        print("   %d bits on the air, %d readings delivered, mean duty cycle %.3f; per reading delivered %.0f bits,"
              " %.0f rand() draws, %.0f events" % (bits, delivered, duty, bits / delivered, draws / delivered,
                                                  events / delivered))
    print("   wall time a bit on the air, lpl / csma: %.2f (target at most 1.2)   (%s)" %
          (med(ratios), " ".join("%.2f" % r for r in ratios)))


def build_limit(build, limit):
    """plexa built for `limit` nodes (Release), in a folder of its own beside `build`."""
    folder = "%s-max%d" % (build, limit)
    subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DPLEXA_TESTS=OFF",
                    "-DPLEXA_WEB=OFF", "-DPLEXA_BENCH=OFF", "-DPLEXA_MAX_NODES=%d" % limit], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--target", "plexa"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "plexa")


def w10(build, run_peers, rounds):
    """Builds of a larger node limit, each run at its limit: beside the floor and the peer,
    which draw the positions of as many nodes (run-peers -m); the start-up to the first event
    at 10,000 nodes; and the peak memory per node of the whole runs."""
    print("\n== W10 large builds: DBG= plexa -t=T N at the build's limit N, beside the peer and the floor", flush=True)
    for limit, seconds in ((10000, 600), (65534, 60)):
        plexa = build_limit(build, limit)
        out = subprocess.run([run_peers, "-r", str(rounds), "-s", "priority", "-q", "heap", "-m", str(limit), "-p",
                              plexa, str(limit), str(seconds)], stdout=subprocess.PIPE, text=True, check=True).stdout
        print("-- %d nodes, %d s (-DPLEXA_MAX_NODES=%d)" % (limit, seconds, limit))
        summary = out[out.index("program "):] if "program " in out else out
        print("\n".join(l for l in summary.splitlines() if l.strip() and not re.match(r"^\S+\s+\d+\s", l)))
        for label in ("product", "floor-heap"):
            rss = [float(m.group(1)) for m in re.finditer(r"^%s\s+\d+\s+[\d.]+\s+([\d.]+)" % label, out, re.M)]
            if rss:
                print("   %-10s peak %.1f MiB, %.2f KiB a node" % ("plexa" if label == "product" else "floor",
                                                                 med(rss), med(rss) * 1024 / limit))
        if limit == 10000:
            with tempfile.TemporaryDirectory() as tmp:
                cmd = [plexa, "-s=1", "-b=1", "-t=1", str(limit)]
                timed(cmd, env=env_with(""), cwd=tmp)  # not counted: the first run pays for loading the binary
                walls = [timed(cmd, env=env_with(""), cwd=tmp)[0] for _ in range(rounds)]
            print("   start-up at %d nodes: %.1f ms to the end of the first event (W5's run)" % (limit, med(walls) * 1000))


W12_HISTORY_MB = 4096


def w12(build, seconds=600):
    """plexa-web --replay of what plexa-ctl record makes of DBG=usr1,led,route plexa-sense on a
    1000-node grid (40 x 25, 10 apart, range 15) for `seconds`: the recording's size and events,
    then bench/replay_seek.py's seeks, memory and the page's redraw."""
    print("\n== W12 replay: DBG=usr1,led,route plexa-sense on a 1000-node grid, %d s, recorded by plexa-ctl "
          "record; seeks in plexa-web --replay" % seconds, flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        nss = os.path.join(tmp, "grid.nss")
        subprocess.run([os.path.join(build, "tools", "plexa-topo"), "grid", "40x25", "--spacing", "10", "--range", "15",
                        "-o", nss], check=True, stdout=subprocess.DEVNULL)
        recording = os.path.join(tmp, "sense.jsonl")
        start = time.monotonic()
        sim = subprocess.Popen([os.path.join(build, "plexa-sense"), "-gui", "-t=%d" % seconds, "-rf=" + nss, "1000"],
                               env=env_with("usr1,led,route"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            listening(10584)
            subprocess.run([os.path.join(build, "tools", "plexa-ctl"), "record", recording], check=True, timeout=1800)
        finally:
            sim.wait(60)
        took = time.monotonic() - start
        with open(recording, "rb") as f:
            events = sum(1 for _ in f)
        print("   the recording: %d events, %.0f MB of JSON lines, recorded in %.0f s" %
              (events, os.path.getsize(recording) / 1e6, took), flush=True)
        # The page's part needs Selenium, which Debian gives its own Python.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        seeks = [python, os.path.join(ROOT, "bench", "replay_seek.py"), "--web", os.path.join(build, "web", "plexa-web"),
                 "--recording", recording, "--positions", os.path.join(tmp, "grid.pos"), "--page"]
        if subprocess.run(seeks).returncode != 0:
            # Past the bridge's default bound (it said so above): the seeks under one that holds it.
            print("   the bridge refused the recording under its default --history; again with --history %d"
                  % W12_HISTORY_MB, flush=True)
            subprocess.run(seeks + ["--history", str(W12_HISTORY_MB)], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=3600, help="simulated seconds of W1")
    ap.add_argument("--only", default="1,c,2,3,4,5,6,7,8,9,10,11,12,13",
                    help="comma-separated workloads, e.g. 1,5; c is W1's cachegrind counts alone")
    ap.add_argument("--counts", default="60,180", help="simulated seconds of the two runs that W1's counts difference")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--plexa", help="measure this simulator binary instead of the one built here")
    ap.add_argument("--peers", default=DEFAULT_PEERS,
                    help="folder of the reference programs (run-peers, peers/); default $PLEXA_PEERS or %(default)s")
    args = ap.parse_args()
    counts = tuple(int(t) for t in args.counts.split(","))
    if len(counts) != 2 or not 0 < counts[0] < counts[1]:
        ap.error("--counts takes two increasing numbers of seconds, e.g. 60,180")
    only = set(args.only.split(","))
    if only & {"1", "c", "9", "10"} and not os.path.isfile(os.path.join(args.peers, "run-peers")):
        ap.error("no reference programs in %s: name their folder with --peers or PLEXA_PEERS" % args.peers)
    subprocess.run(["cmake", "-S", ROOT, "-B", args.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DPLEXA_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build], check=True, stdout=subprocess.DEVNULL)
    args.build = os.path.abspath(args.build)
    plexa = os.path.abspath(args.plexa) if args.plexa else os.path.join(args.build, "plexa")
    bench = os.path.join(args.build, "bench")
    print("# plexa %s, %d rounds, %s" % (plexa if args.plexa else "Release build (-O3, link-time optimisation)",
                                       args.rounds, time.strftime("%Y-%m-%d %H:%M")))
    if "1" in only:
        w1(plexa, os.path.join(args.peers, "run-peers"), args.rounds, args.seconds)
    if "c" in only:
        w1_counts(plexa, build_floor(args.peers, args.build), counts)
    if "2" in only or "3" in only:
        w2_w3(plexa, os.path.join(bench, "bench_printf_replay"), args.rounds)
    if "4" in only:
        w4(plexa, os.path.join(bench, "bench_event_client"), os.path.join(bench, "bench_loopback_pair"), args.rounds)
    if "5" in only:
        w5(plexa, args.rounds)
    if "6" in only:
        w6(plexa, os.path.join(bench, "bench_event_client"), os.path.join(args.build, "tools", "plexa-ctl"), args.rounds)
    if "7" in only:
        w7(plexa, args.rounds)
    if "8" in only:
        w8(plexa, os.path.join(args.build, "web", "plexa-web"), os.path.join(bench, "bench_event_client"), args.rounds)
    if "9" in only:
        w9(plexa, os.path.join(args.build, "plexa-radiocount"), os.path.join(bench, "libbench_rand_count.so"),
           args.peers, args.build, args.rounds)
    if "10" in only:
        w10(args.build, os.path.join(args.peers, "run-peers"), args.rounds)
    if "11" in only:
        w11(os.path.join(args.build, "plexa-sense"), os.path.join(bench, "libbench_rand_count.so"), args.rounds)
    if "12" in only:
        w12(args.build)
    if "13" in only:
        w13(os.path.join(args.build, "plexa-radiocount"), os.path.join(bench, "bench_event_client"), args.rounds)


if __name__ == "__main__":
    sys.exit(main())
