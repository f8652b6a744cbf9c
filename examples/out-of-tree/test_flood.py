"""plexa-flood on a line of five nodes, 0 - 1 - 2 - 3 - 4: each flood node 0 starts reaches
every node over as many hops as the node stands from node 0, from its neighbour nearer to 0,
and every node relays each flood once, after a delay drawn below 64 counts. The program is
the one in PLEXA_APP; the test runs where nothing else binds the simulator's ports."""

import os
import re
import subprocess
import sys
import tempfile

NODES = 5
FLOODS = 5  # started by 32 s: the first about 5 s after node 0 boots, then one every 5 s


def main():
    with tempfile.TemporaryDirectory() as tmp:
        line = os.path.join(tmp, "line.nss")
        with open(line, "w") as f:
            for a in range(NODES):
                for b in (a - 1, a + 1):
                    if 0 <= b < NODES:
                        f.write("%d:%d 0.0\n" % (a, b))
        run = subprocess.run([os.environ["PLEXA_APP"], "-rf=" + line, "-b=1", "-t=32", str(NODES)],
                             env=dict(os.environ, DBG="usr1"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=60, text=True)
    out = run.stdout
    assert run.returncode == 0, (run.returncode, run.stderr)
    assert out.endswith("Simulation of %d motes completed.\n" % NODES), out[-500:]

    sent = re.findall(r"(?m)^0: flood (\d+) sent$", out)
    assert sent[:FLOODS] == [str(s) for s in range(1, FLOODS + 1)], sent
    for node in range(1, NODES):
        heard = re.findall(r"(?m)^%d: flood (\d+) from (\d+), hop (\d+): relay timer of (\d+) counts$" % node, out)
        assert [int(h[0]) for h in heard][:FLOODS] == list(range(1, FLOODS + 1)), (node, heard)
        for seq, sender, hops, delay in heard[:FLOODS]:
            assert (int(sender), int(hops)) == (node - 1, node), (node, seq, sender, hops)
            assert 0 <= int(delay) < 64, (node, seq, delay)
        relayed = re.findall(r"(?m)^%d: flood (\d+) relayed$" % node, out)
        assert relayed[:FLOODS] == [str(s) for s in range(1, FLOODS + 1)], (node, relayed)
    assert "not relayed" not in out and "lost" not in out, out
    print("%d floods reached all %d nodes" % (FLOODS, NODES))


if __name__ == "__main__":
    sys.exit(main())
