"""scripts/setup.sh and scripts/sample.sh on a machine that lacks every program: each part
asks apt for what it needs, once, says so, and lets apt's output through; the sample asks
only for what building plexa needs, and its configuration needs no front end's library.
apt-get is a stand-in that records its arguments; no package is installed."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
BASH = shutil.which("bash")

FAKE_APT = """#!/bin/sh
echo "$*" >>"%(log)s"
echo "Get:1 apt's own progress line"
"""
# Stands in for cmake in the sample: records its arguments, and the build makes a plexa
# that says it ran.
FAKE_CMAKE = """#!/bin/sh
echo "$*" >>"%(log)s"
mkdir -p build && printf '#!/bin/sh\\necho "plexa ran: $*"\\n' >build/plexa && chmod +x build/plexa
"""

# What the sweep's part needs from Debian, and the parts' programs, all found by name.
BUILD = ["g++", "cmake", "ninja-build"]
SWEEP = ["gnuplot-nox", "bubblewrap", "iproute2", "slurmctld", "slurmd", "slurm-client", "munge"]


class Setup(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plexa-scripts-")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        for name in ("bash", "env", "id", "ls", "dirname", "mkdir", "chmod", "printf"):  # not what they install
            os.symlink(shutil.which(name), os.path.join(self.bin, name))
        self.apt_log = os.path.join(self.tmp, "apt.log")
        self.fake("apt-get", FAKE_APT % {"log": self.apt_log})

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def fake(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_script(self, script, *args, env=None):
        proc = subprocess.run([BASH, script, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60, cwd=self.tmp,
                              env=dict(os.environ, PATH=self.bin, PLEXA_FUZZ="1", PLEXA_BROWSER_TEST="1",
                                       **(env or {})))
        return proc.returncode, proc.stdout

    def apt_calls(self):
        with open(self.apt_log) as f:
            return [line.split() for line in f]

    def installed(self, calls):
        """Every package asked for, in order; the apt options dropped."""
        return [w for c in calls if "install" in c for w in c[c.index("install") + 1:] if not w.startswith("-")]

    def test_each_part_installs_what_it_lacks_once_and_says_what(self):
        setup = os.path.join(ROOT, "scripts", "setup.sh")
        for part, wanted in (("build", BUILD), ("test", BUILD + ["python3"])):
            with self.subTest(part=part):
                if os.path.exists(self.apt_log):
                    os.remove(self.apt_log)
                status, out = self.run_script(setup, part)
                self.assertEqual(status, 0, out)
                calls = self.apt_calls()
                packages = self.installed(calls)
                self.assertEqual(sorted(set(packages)), sorted(packages), "a package is asked for twice")
                self.assertEqual([c[-1] for c in calls].count("update"), 1, calls)
                for c in calls:
                    self.assertFalse({"-q", "-qq", "--quiet"} & set(c), c)
                self.assertIn("Get:1 apt's own progress line", out)  # apt's output is not hidden
                self.assertIn("installing from Debian: ", out)
                for pkg in packages:
                    self.assertIn(pkg, out.split("installing from Debian: ", 1)[1].splitlines()[0])
                if part == "build":
                    self.assertEqual(packages, BUILD)
                else:
                    for pkg in wanted + SWEEP + ["chromium", "chromium-driver", "groff-base", "clang"]:
                        self.assertIn(pkg, packages)

    def test_the_sample_installs_and_configures_only_what_plexa_needs(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "scripts"))
        for name in ("sample.sh", "setup.sh"):
            shutil.copy(os.path.join(ROOT, "scripts", name), os.path.join(tree, "scripts", name))
        cmake_log = os.path.join(self.tmp, "cmake.log")
        self.fake("cmake", FAKE_CMAKE % {"log": cmake_log})
        status, out = self.run_script(os.path.join(tree, "scripts", "sample.sh"))
        self.assertEqual(status, 0, out)
        self.assertEqual(self.installed(self.apt_calls()), ["g++", "ninja-build"])  # cmake is the stand-in
        self.assertIn("plexa ran: -b=1 -t=5 3", out)

        # The sample's configuration, made by the real cmake with every front end's and
        # test's package out of its reach, must succeed.
        with open(cmake_log) as f:
            configure = next(line.split() for line in f if "-S" in line.split())
        configure[configure.index("-S") + 1] = ROOT
        configure[configure.index("-B") + 1] = os.path.join(self.tmp, "build")
        hidden = ["-DCMAKE_DISABLE_FIND_PACKAGE_%s=TRUE" % p for p in ("nlohmann_json", "CLI11", "Boost", "GTest")]
        proc = subprocess.run([CMAKE] + configure + hidden, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
