#!/usr/bin/env python3
"""Whole runs of two simulator binaries, compared byte for byte: standard output, standard
error and exit status, each run in a network namespace of its own. For a change that must not
alter what a run prints (memory layout, start-up work): give the build before the change and
the one after it.

    scripts/compare_runs.py REFERENCE CANDIDATE [--only NAME,...]
    scripts/compare_runs.py --radio REFERENCE CANDIDATE [--env NAME=VALUE ...]

Addresses in the memory and command-event messages differ from build to build; they are
masked. A case with a front end connects one inside the run's namespace: it sends set-link,
switch and packet commands (radio and serial, to a node on and to one switched off) while the
simulator waits for it (-gui), then acknowledges every event.

--radio runs the cases of a radio application instead (plexa-radiocount, plexa-sense, or
another that takes the same command line) over the example topologies, with and without
PLEXA_SEED; its front end switches nodes off and on again at times spread over the run and,
where the run shows mode radio, in the middle of frames and of the waits before a listen. --env sets a variable for the
candidate's runs alone: PLEXA_MAC=csma, say, to show that naming the default changes nothing."""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IN_NETNS = os.path.join(ROOT, "tests", "support", "in_netns.sh")
LOSSY = os.path.join(ROOT, "examples", "lossy.nss")
GRID100 = os.path.join(ROOT, "examples", "grid100.nss")
GRID10 = os.path.join(ROOT, "examples", "grid10x10.nss")
LINE5 = os.path.join(ROOT, "examples", "line5.nss")

# (name, DBG, arguments, front end)
CASES = [
    ("queue-2", "queue", ["-b=1", "-t=5", "2"], False),
    ("mixed-50", "clock,queue,usr1,led,boot", ["-t=20", "50"], False),
    ("usr1-led-1000", "usr1,led", ["-t=600", "1000"], False),
    ("all-3", "all", ["-b=1", "-t=4", "3"], False),
    ("mem-clock-5", "mem,clock", ["-t=10", "5"], False),
    ("sim-boot-600", "sim,boot", ["-t=1", "600"], False),
    ("led-1000", "led", ["-t=300", "1000"], False),
    ("boot-1000", "boot", ["-t=1", "1000"], False),
    ("lossy-fallback", "sim,boot,usr1", ["-r=lossy", "-t=5", "20"], False),
    ("lossy-file", "sim,boot,usr1", ["-rf=" + LOSSY, "-t=5", "20"], False),
    ("lossy-all-3", "all", ["-r=lossy", "-b=1", "-t=3", "3"], False),
    ("over-limit", "all", ["1001"], False),
    ("help", None, ["-h"], False),
    ("gui-links-simple", "all", ["-gui", "-b=1", "-t=3", "4"], True),
    ("gui-links-lossy", "all", ["-gui", "-r=lossy", "-b=1", "-t=3", "4"], True),
    ("gui-links-1000", "sim,usr1", ["-gui", "-t=30", "1000"], True),
]

# (name, DBG, arguments, front end, environment) of a radio application.
RADIO_CASES = [
    ("cell-all", "all", ["-b=1", "-t=5", "4"], False, {}),
    ("line5-all", "all", ["-rf=" + LINE5, "-b=1", "-t=20", "5"], False, {}),
    ("line5-seed", "radio,packet,crc,am,usr1,route,led", ["-rf=" + LINE5, "-t=60", "5"], False, {"PLEXA_SEED": "3"}),
    ("grid100-usr1-led", "usr1,led", ["-rf=" + GRID100, "-t=60", "100"], False, {}),
    ("grid100-seed", "usr1,am", ["-rf=" + GRID100, "-t=60", "100"], False, {"PLEXA_SEED": "4000000000"}),
    ("grid10x10-route", "usr1,route,led", ["-rf=" + GRID10, "-t=120", "100"], False, {}),
    ("grid10x10-seed", "usr1,route", ["-rf=" + GRID10, "-t=120", "100"], False, {"PLEXA_SEED": "12345"}),
    ("line5-front-end", "all", ["-gui", "-rf=" + LINE5, "-b=1", "-t=30", "5"], 5, {}),
    ("grid100-front-end", "usr1,led,am,packet,sim", ["-gui", "-rf=" + GRID100, "-t=40", "100"], 100, {}),
    ("grid100-mid-frame", "radio,usr1,sim", ["-gui", "-rf=" + GRID100, "-b=1", "-t=8", "100"], 100, {}),
    ("grid10x10-front-end", "usr1,route,am", ["-gui", "-rf=" + GRID10, "-t=60", "100"], 100,
     {"PLEXA_SEED": "9"}),
]

ADDRESS = re.compile(r"0x[0-9a-f]+")

HEADER = struct.Struct(">HHqH")


def front_end(nodes=None):
    """Runs inside the namespace beside the simulator (see main): commands first, while the
    simulator waits for its event client, then every event acknowledged to the end. With
    `nodes`, a radio run's: nodes switched off and on again at times no frame boundary knows."""
    import socket
    import time

    def connect(port):
        for _ in range(400):
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=30)
            except OSError:
                time.sleep(0.05)
        raise SystemExit("no simulator on port %d" % port)

    def link(sender, receiver, scaled):
        return HEADER.pack(9, sender, 0, 8) + struct.pack("<HHI", receiver, 0, scaled)

    # Nothing here may print a message that is forwarded (a refused node would): with -gui it
    # would wait for the event client, which connects only after the last acknowledgement.
    def packet(kind, node, time):
        return HEADER.pack(kind, node, time, 44) + struct.pack("<HBBB", node, 4, 0, 4) + bytes(range(1, 40))

    commands = [link(0, 1, 5000), link(2, 2, 10000), link(3, 999, 2500), link(1, 0, 0),
                link(0, 1, 7500), HEADER.pack(6, 2, 6_000_000, 0), HEADER.pack(5, 2, 8_000_000, 0),
                packet(7, 2, 7_000_000), packet(8, 2, 7_000_000), packet(7, 1, 7_000_000), packet(8, 1, 9_000_000)]
    if nodes is not None:
        commands = [link(1, 0, 1500), packet(7, 1, 9_000_123)]
        for k in range(24):
            node = 1 + (k * 37) % (nodes - 1)
            off = 8_000_000 + k * 3_713_117  # about one a second from 2 s on, at no round time
            commands.append(HEADER.pack(6, node, off, 0))
            commands.append(HEADER.pack(5, node, off + 1_000 + (k * 7_919) % 2_000_000, 0))
    cmd = connect(10584)
    time.sleep(0.5)  # the simulator is then waiting for its event client, its models built
    for c in commands:
        cmd.sendall(c)
        if cmd.recv(1) == b"":
            raise SystemExit("command port closed")
    ev = connect(10585)
    # A radio run's messages of mode radio, if shown, also switch the node they name off and
    # on again: 1.25 ms into the frame it has just put on the air, or in the wait before its
    # listen. The run waits for each acknowledgement, so the command is in before the time it
    # names, and both runs are switched at the same points.
    switched = {}
    while True:
        head = b""
        while len(head) < HEADER.size:
            chunk = ev.recv(HEADER.size - len(head))
            if not chunk:
                return
            head += chunk
        kind, node, at, length = HEADER.unpack(head)
        payload = b""
        while len(payload) < length:
            chunk = ev.recv(length - len(payload))
            if not chunk:
                return
            payload += chunk
        if nodes is not None and kind == 0 and 0 < node < nodes and switched.get(node, 0) < 4:
            text = payload.split(b"\0", 1)[0]
            # Each node in the wait the first time, in its frame the next, and so on.
            wanted = b"RADIO: waiting " if switched.get(node, 0) % 2 == 0 else b"RADIO: frame of "
            delay = (20 if wanted == b"RADIO: waiting " else 5_000) if text.startswith(wanted) else None
            if delay is not None and at > switched.get(("until", node), 0):
                switched[node] = switched.get(node, 0) + 1
                switched[("until", node)] = at + delay + 50_000
                for c in (HEADER.pack(6, node, at + delay, 0), HEADER.pack(5, node, at + delay + 40_000, 0)):
                    cmd.sendall(c)
                    if cmd.recv(1) == b"":
                        raise SystemExit("command port closed")
        ev.sendall(b"\x01")


def run(binary, dbg, args, with_front_end, cwd, extra_env=None):
    env = dict(os.environ)
    env.pop("DBG", None)
    if dbg is not None:
        env["DBG"] = dbg
    env.update(extra_env or {})
    sim = "%s %s" % (binary, " ".join(args))
    if with_front_end:
        # The front end in the same namespace: started first, it retries until the ports are up.
        nodes = "" if with_front_end is True else " %d" % with_front_end
        script = ('"%s" "%s" --front-end%s & fe=$!; %s; rc=$?; wait $fe; exit $rc' %
                  (sys.executable, os.path.abspath(__file__), nodes, sim))
    else:
        script = "exec " + sim
    proc = subprocess.Popen([IN_NETNS, "sh", "-c", script], env=env, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)  # the whole group this run started: shell, simulator, front end
        proc.communicate()
        raise
    return proc.returncode, ADDRESS.sub("0x?", out.decode()), err.decode().replace(binary, "PLEXA")


def main():
    if sys.argv[1:2] == ["--front-end"]:
        return front_end(int(sys.argv[2]) if len(sys.argv) > 2 else None)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("reference")
    ap.add_argument("candidate")
    ap.add_argument("--only", help="comma-separated case names")
    ap.add_argument("--radio", action="store_true", help="the cases of a radio application")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="a variable for the candidate's runs alone")
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else None
    extra = dict(e.split("=", 1) for e in a.env)
    cases = RADIO_CASES if a.radio else [c + ({},) for c in CASES]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:  # no lossy.nss here: -r=lossy falls back to one cell
        for name, dbg, args, fe, env in cases:
            if only and name not in only:
                continue
            ref = run(os.path.abspath(a.reference), dbg, args, fe, tmp, env)
            new = run(os.path.abspath(a.candidate), dbg, args, fe, tmp, dict(env, **extra))
            same = ref == new
            failed += not same
            print("%-18s %s  status %d, %d lines" % (name, "same" if same else "DIFFERENT", ref[0],
                                                   ref[1].count("\n")), flush=True)
            if not same:
                for label, r, n in (("status", ref[0], new[0]), ("stdout", ref[1], new[1]), ("stderr", ref[2], new[2])):
                    if r != n:
                        print("   %s differs" % label)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
