"""plexa-sweep on a real Slurm cluster of one node, this machine: munged, slurmctld and
slurmd started here with a generated slurm.conf, a sweep submitted as a job array, its
manifests checked, and every run's standard output compared with the same sweep made
locally with -j 1 and -j 8: isolation must not change results.

The daemons need real root. Where `unshare -n` works the test runs in a network namespace
of its own (loopback, plus a second address, since Slurm resolves even numeric addresses
only where a non-loopback address exists); elsewhere on the host, on free ports."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from sweep_support import CTL, PLEXA, manifest, sweep, write

DAEMONS = ("munged", "mungekey", "munge", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scontrol", "scancel")


def in_own_namespace():
    """Re-runs this test in a network namespace of its own, once, where that can be made."""
    if os.environ.get("PLEXA_SLURM_NETNS") or os.geteuid() != 0:
        return
    setup = "ip link set lo up && ip addr add 192.0.2.1/32 dev lo && exec \"$@\""
    probe = subprocess.run(["unshare", "-n", "sh", "-c", setup, "probe", "true"], stderr=subprocess.DEVNULL)
    if probe.returncode == 0:
        os.environ["PLEXA_SLURM_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", setup, "test", sys.executable] + sys.argv)
    os.environ["PLEXA_SLURM_NETNS"] = "0"


def refused_here():
    """Why the daemons cannot run here, or None: they drop their supplementary groups at
    start, and a user namespace (unshare -rn) refuses setgroups even to its root."""
    try:
        os.setgroups(os.getgroups())
    except PermissionError:
        return ("setgroups is refused here (not root, or a user namespace as under unshare -rn): "
                "the Slurm daemons need real root")
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, test, limit):
    deadline = time.monotonic() + limit
    while not test():
        if time.monotonic() > deadline:
            raise AssertionError("gave up after %g s waiting for %s" % (limit, what))
        time.sleep(0.1)


class Cluster:
    """munged, slurmctld and slurmd in a temporary folder; stop() ends the jobs first (a job
    outlives slurmd's stop), then every daemon, by its process id."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="plexa-slurm-")
        os.chmod(self.dir, 0o755)  # munged refuses a socket in a folder others cannot enter
        for sub in ("state", "spool", "log"):
            os.mkdir(os.path.join(self.dir, sub))
        self.procs = []
        self.jobs = []
        self.env = dict(os.environ, SLURM_CONF=os.path.join(self.dir, "slurm.conf"))

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def start(self):
        subprocess.run(["mungekey", "-c", "-k", self.path("munge.key")], check=True, timeout=30)
        self._daemon(["munged", "-F", "--socket=" + self.path("munge.sock"), "--key-file=" + self.path("munge.key"),
                      "--pid-file=" + self.path("munged.pid"), "--log-file=" + self.path("log", "munged.log"),
                      "--seed-file=" + self.path("munged.seed")], "munged.out")
        wait_until("munged's socket", lambda: os.path.exists(self.path("munge.sock")), 10)
        host = socket.gethostname().split(".")[0]
        with open("/proc/meminfo") as f:
            mib = int(f.readline().split()[1]) // 1024
        conf = {
            "ClusterName": "plexa", "SlurmctldHost": "%s(127.0.0.1)" % host, "SlurmUser": "root",
            "SlurmctldPort": free_port(), "SlurmdPort": free_port(), "AuthInfo": "socket=" + self.path("munge.sock"),
            "StateSaveLocation": self.path("state"), "SlurmdSpoolDir": self.path("spool"),
            "SlurmctldPidFile": self.path("slurmctld.pid"), "SlurmdPidFile": self.path("slurmd.pid"),
            "SlurmctldLogFile": self.path("log", "slurmctld.log"), "SlurmdLogFile": self.path("log", "slurmd.log"),
            "ProctrackType": "proctrack/linuxproc", "TaskPlugin": "task/none",  # nothing from cgroups
            "SelectType": "select/cons_tres", "SelectTypeParameters": "CR_CPU", "ReturnToService": 2,
            "MpiDefault": "none",
        }
        with open(self.env["SLURM_CONF"], "w") as f:
            f.writelines("%s=%s\n" % kv for kv in conf.items())
            f.write("NodeName=%s NodeAddr=127.0.0.1 CPUs=%d RealMemory=%d State=UNKNOWN\n"
                    % (host, os.cpu_count(), mib * 95 // 100))
            f.write("PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n")
        self._daemon(["slurmctld", "-D", "-f", self.env["SLURM_CONF"]], "slurmctld.out")
        self._daemon(["slurmd", "-D", "-f", self.env["SLURM_CONF"]], "slurmd.out")
        wait_until("the node to be idle", lambda: self.client("sinfo", "-h", "-o", "%T").strip() == "idle", 60)

    def _daemon(self, argv, log):
        with open(self.path("log", log), "wb") as out:
            self.procs.append(subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                               stderr=subprocess.STDOUT))
        if self.procs[-1].poll() is not None:
            raise AssertionError("%s ended at once: see %s" % (argv[0], self.path("log", log)))

    def client(self, *argv):
        proc = subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=30)
        return proc.stdout if proc.returncode == 0 else ""

    def queued(self, job):
        return self.client("squeue", "-h", "-j", job).strip() != ""

    def logs(self):
        text = []
        for name in sorted(os.listdir(self.path("log"))):
            with open(self.path("log", name), errors="replace") as f:
                text.append("== %s\n%s" % (name, f.read()[-3000:]))
        return "\n".join(text)

    def stop(self):
        try:
            for job in self.jobs:
                self.client("scancel", job)
            if self.jobs and self.procs and self.procs[-1].poll() is None:
                wait_until("the cancelled jobs to leave the queue", lambda: not any(map(self.queued, self.jobs)), 60)
        finally:
            for proc in reversed(self.procs):  # slurmd, slurmctld, then munged
                if proc.poll() is None:
                    proc.terminate()
                    try:
                        proc.wait(15)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait(15)
            shutil.rmtree(self.dir, ignore_errors=True)


class OnSlurm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        refused = refused_here()
        if refused:
            raise unittest.SkipTest(refused)
        missing = [d for d in DAEMONS if shutil.which(d) is None]
        if missing:
            raise AssertionError("not installed: %s (scripts/setup.sh installs slurmctld, slurmd, slurm-client, munge)"
                                 % ", ".join(missing))
        cls.cluster = Cluster()
        try:
            cls.cluster.start()
        except BaseException:
            logs = cls.cluster.logs()
            cls.cluster.stop()
            raise AssertionError("the cluster did not start:\n" + logs)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def test_a_job_array_makes_the_same_runs_as_local_sweeps(self):
        cluster = self.cluster
        shared = os.path.join(cluster.dir, "shared")  # the cluster's shared file system: one host here
        os.mkdir(shared)
        os.chmod(shared, 0o755)
        # A blank and a % in the folder: the job script quotes one and escapes the other for Slurm.
        path = write(shared, "s.toml", 'binary = "%s"\nctl = "%s"\ntimeout = 60\nout = "s 100%%A.runs"\n'
                                       "[fixed]\ntime = 12\ndbg = \"usr1,led\"\nboot_window = 3\n"
                                       "[[row]]\nnodes = 5\n[[row]]\nnodes = 40\nradio = \"lossy\"\n"
                                       "[[row]]\nnodes = 4\nboot_nodes = 1\nboot_spread = 4\nfailures = 2\n"
                                       "downtime = [1, 3]\n" % (PLEXA, CTL))
        out = os.path.join(shared, "s 100%A.runs")
        on_cluster = {"SLURM_CONF": cluster.env["SLURM_CONF"]}
        status, job, err = sweep("submit", path, "--slurm", "--partition", "main", "--max-running", 2, env=on_cluster)
        self.assertEqual(status, 0, err)
        job = job.strip()
        cluster.jobs.append(job)
        self.assertRegex(job, r"^\d+$")
        self.assertIn("3 runs (0-2), at most 2 at once", err)
        wait_until("job %s to finish" % job, lambda: not cluster.queued(job), 120)

        states = cluster.client("scontrol", "-o", "show", "job", job)
        for task in range(3):
            line = next((l for l in states.splitlines() if "ArrayTaskId=%d " % task in l), "")
            self.assertIn("JobState=COMPLETED", line, cluster.logs())
            self.assertIn("ExitCode=0:0", line)
            self.assertTrue(os.path.isfile(os.path.join(out, "slurm", "%s_%d.out" % (job, task))), os.listdir(out))
        slurm = [manifest(out, r) for r in range(3)]
        for r, m in enumerate(slurm):
            self.assertEqual((m["status"], m["slurm"]), ("ok", {"job": job, "task": str(r)}), m["reason"])
        self.assertEqual(slurm[2]["front_ends"], {"play": 0})
        self.assertIn("3 runs: 3 ok, 0 failed, 0 timed out", sweep("status", path)[1])
        self.assertEqual(sweep("submit", path, "--slurm", env=on_cluster)[::2],
                         (0, "plexa-sweep: all 3 runs are complete; nothing submitted\n"))

        hashes = [m["stdout"]["sha256"] for m in slurm]
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                local = os.path.join(shared, "j%d" % jobs)
                status, _, err = sweep("run", path, "-j", jobs, "--out", local)
                self.assertEqual(status, 0, err)
                self.assertEqual([manifest(local, r)["stdout"]["sha256"] for r in range(3)], hashes)


if __name__ == "__main__":
    in_own_namespace()
    result = unittest.main(verbosity=2, exit=False).result
    # 77 tells CTest the test was skipped (SKIP_RETURN_CODE), with the reason printed above.
    skipped_all = result.skipped and not result.failures and not result.errors and \
        len(result.skipped) >= result.testsRun
    sys.exit(77 if skipped_all else 0 if result.wasSuccessful() else 1)
