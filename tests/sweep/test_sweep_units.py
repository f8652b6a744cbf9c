"""plexa-sweep's parts in this process, without a simulator: what a run's key costs, and the
sweep file's loader against hostile and random input."""

import contextlib
import io
import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "sweep"))
from plexa_sweep import cli, runs, scenario  # noqa: E402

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
