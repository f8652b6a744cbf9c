"""plexa-topo as a user runs it: the files it writes and where, the one line and exit status
of each refusal (with nothing written), and its manual page against its own help. The links
themselves are checked through the simulator's reader in tests/unit/topo_test.cc."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

TOPO = os.environ.get("PLEXA_TOPO", "plexa-topo")
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "plexa-topo.1")


def topo(*args, cwd=None):
    proc = subprocess.run([TOPO] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=30, cwd=cwd)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="plexa-topo-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def test_both_files_are_written_and_the_positions_sit_beside(self):
        status, out, err = topo("line", 3, "--spacing", 2.5, "--range", 2.5, "-o", "net.nss", cwd=self.dir)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(self.read("net.nss"), "0:1 0.0\n1:0 0.0\n1:2 0.0\n2:1 0.0\n")
        self.assertEqual(self.read("net.pos"), "0 0 0\n1 2.5 0\n2 5 0\n")
        mode = os.stat(os.path.join(self.dir, "net.nss")).st_mode & 0o777
        self.assertEqual(mode, 0o666 & ~current_umask())

        status, _, err = topo("grid", "2X1", "--spacing", 1, "--range", 1, "--loss", 0.5, "-o", "g",
                              "--positions", "here.txt", cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.read("g"), "0:1 0.5\n1:0 0.5\n")
        self.assertEqual(self.read("here.txt"), "0 0 0\n1 1 0\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["g", "here.txt", "net.nss", "net.pos"])  # no temporaries

        # Named after the file's own name, not after a dot in its folder's.
        os.mkdir(os.path.join(self.dir, "run.1"))
        status, _, err = topo("line", 2, "--spacing", 1, "--range", 1, "-o", "run.1/net", cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "run.1"))), ["net", "net.pos"])
        self.assertEqual(self.read("run.1/net.pos"), "0 0 0\n1 1 0\n")

    def test_nodes_without_a_link_are_warned_about_and_still_written(self):
        status, _, err = topo("grid", "2x2", "--spacing", 10, "--range", 5, "-o", "far.nss", cwd=self.dir)
        self.assertEqual(status, 0)
        self.assertEqual(err, "plexa-topo: warning: 4 of 4 nodes have no link (range 5)\n")
        self.assertEqual(self.read("far.nss"), "")
        self.assertEqual(len(self.read("far.pos").splitlines()), 4)

    def test_a_file_that_cannot_be_written_is_status_1(self):
        status, _, err = topo("line", 2, "--spacing", 1, "--range", 1, "-o", "missing/x.nss", cwd=self.dir)
        self.assertEqual(status, 1)
        self.assertRegex(err, r"^plexa-topo: cannot write missing/x.nss: No such file or directory\n$")
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_failure_leaves_both_files_as_they_were(self):
        old = {"net.nss": "0:1 0.5\n1:0 0.5\n", "net.pos": "0 0 0\n1 1 0\n"}
        for name, text in old.items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        os.mkdir(os.path.join(self.dir, "dir"))
        cases = [
            # The positions' folder is missing: found before either file is replaced.
            (["--positions", "missing/net.pos"], "cannot write missing/net.pos: No such file or directory"),
            # A folder where the positions go: found only when the new file is moved into place.
            (["--positions", "dir"], "cannot write dir: Is a directory"),
        ]
        for args, fault in cases:
            with self.subTest(args=args):
                status, out, err = topo("line", 3, "--spacing", 1, "--range", 1, "-o", "net.nss", *args, cwd=self.dir)
                self.assertEqual((status, out, err), (1, "", "plexa-topo: %s\n" % fault))
                for name, text in old.items():
                    self.assertEqual(self.read(name), text, name)
                self.assertEqual(sorted(os.listdir(self.dir)), ["dir", "net.nss", "net.pos"])  # no temporaries
                self.assertEqual(os.listdir(os.path.join(self.dir, "dir")), [])

    def test_one_file_named_twice_is_refused_however_written(self):
        with open(os.path.join(self.dir, "grid.nss"), "w") as f:
            f.write("0:1 0.5\n")
        os.mkdir(os.path.join(self.dir, "sub"))
        os.symlink(".", os.path.join(self.dir, "here"))
        for positions in ["grid.nss", "./grid.nss", "sub/../grid.nss", "here/grid.nss",
                          os.path.join(self.dir, "grid.nss")]:
            with self.subTest(positions=positions):
                status, out, err = topo("line", 2, "--spacing", 1, "--range", 1, "-o", "grid.nss",
                                        "--positions", positions, cwd=self.dir)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err, "plexa-topo: --positions %s is the connectivity file itself\n" % positions)
                self.assertEqual(self.read("grid.nss"), "0:1 0.5\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["grid.nss", "here", "sub"])

    def test_bad_input_is_one_line_status_2_and_nothing_written(self):
        ok = ["--range", 10, "-o", "x.nss"]
        cases = [
            ([], "a placement is needed"),
            (["ring", 5], 'unknown placement "ring"'),
            (["--bogus"], 'unknown option "--bogus"'),
            (["line", "--spacing", 1] + ok, "N is required"),
            (["line", 5] + ok, "--spacing is required"),
            (["line", 5, "--spacing", 1, "-o", "x.nss"], "--range is required"),
            (["line", 5, "--spacing", 1, "--range", 1], "--output is required"),
            (["line", 0, "--spacing", 1] + ok, "node count \"0\" is out of range: 1 to "),
            (["line", 70000, "--spacing", 1] + ok, "node count \"70000\" is out of range"),  # past any build's limit
            (["random", "5a", "--side", 1] + ok, 'node count "5a" is not a whole number'),
            (["line", 5, 6, "--spacing", 1] + ok, "not expected: 6"),
            (["grid", 10, "--spacing", 1] + ok, 'grid "10" is not WIDTHxHEIGHT'),
            (["grid", "0x5", "--spacing", 1] + ok, "grid width \"0\" is out of range"),
            (["grid", "5x", "--spacing", 1] + ok, 'grid height "" is not a whole number'),
            (["grid", "300x300", "--spacing", 1] + ok, "grid 300x300 has 90000 nodes, more than "),
            (["line", 5, "--spacing", 0] + ok, "--spacing 0 is out of range: above 0"),
            (["line", 5, "--spacing", "nan"] + ok, "--spacing nan is out of range"),
            (["line", 5, "--spacing", "inf"] + ok, "--spacing inf is out of range"),
            (["line", 5, "--spacing", "ten"] + ok, "--spacing"),
            (["random", 5, "--side", -3] + ok, "--side -3 is out of range"),
            # Coordinates past the largest double would be infinite, and every distance NaN.
            (["line", 10, "--spacing", 1e308] + ok, "--spacing 1e+308 is out of range: above 0, at most 1.99"),
            (["grid", "10x10", "--spacing", 1e308] + ok, "--spacing 1e+308 is out of range: above 0, at most 1.99"),
            (["random", 5, "--side", 1e306] + ok, "--side 1e+306 is out of range: above 0, at most 1.79"),
            (["random", 5, "--side", 9, "--seed", -1] + ok, '--seed "-1" is not a whole number'),
            (["random", 5, "--spacing", 9, "--side", 9] + ok, "--spacing"),
            (["line", 5, "--spacing", 1, "--range", 0, "-o", "x.nss"], "--range 0 is out of range"),
            (["line", 5, "--spacing", 1, "--radio", "cell"] + ok, '--radio "cell" is not disk or distance'),
            (["line", 5, "--spacing", 1, "--loss", 1.5] + ok, "--loss 1.5 is out of range: from 0, at most 1"),
            (["line", 5, "--spacing", 1, "--exponent", 2] + ok, "--exponent applies to --radio distance only"),
            (["line", 5, "--spacing", 1, "--max-loss", 0.2] + ok, "--max-loss applies to --radio distance only"),
            (["line", 5, "--spacing", 1, "--radio", "distance", "--loss", 0] + ok,
             "--loss applies to --radio disk only"),
            (["line", 5, "--spacing", 1, "--radio", "distance", "--exponent", 0] + ok, "--exponent 0 is out of range"),
            (["line", 5, "--spacing", 1, "--radio", "distance", "--max-loss", 0.6] + ok,
             "--max-loss 0.6 is out of range: above 0, at most 0.5"),
            (["line", 5, "--spacing", 1, "--positions", "x.nss"] + ok, "--positions x.nss is the connectivity file"),
        ]
        for args, fault in cases:
            with self.subTest(args=args):
                status, out, err = topo(*args, cwd=self.dir)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, "")
                self.assertRegex(err, r"^plexa-topo: [^\n]+\n$")
                self.assertIn(fault, err)
                self.assertEqual(os.listdir(self.dir), [])


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def help_of(*words):
    proc = subprocess.run([TOPO] + list(words) + ["--help"], stdout=subprocess.PIPE, timeout=10, check=True)
    return proc.stdout.decode()


def section(text, title):
    """The first word of each indented line of one section of a help text."""
    out, inside = [], False
    for line in text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            inside = line == title + ":"
        elif inside and line.startswith("  "):
            out.append(line.split()[0])
    return [n for e in out for n in e.split(",")]


class Manual(unittest.TestCase):
    def test_every_placement_option_and_argument_is_described(self):
        with open(PAGE) as f:
            text = re.sub(r"\\f[BIRP]", "", f.read()).replace("\\-", "-")
        placements = section(help_of(), "Subcommands")
        self.assertEqual(placements, ["line", "grid", "random"])
        for sub in placements:
            with self.subTest(placement=sub):
                self.assertRegex(text, r"\n\.SS %s\b" % sub)
                help_text = help_of(sub)
                for word in section(help_text, "Options") + section(help_text, "Positionals"):
                    self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(word), "%s %s" % (sub, word))

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_the_page_renders_without_warnings(self):
        proc = subprocess.run(["groff", "-t", "-man", "-Tutf8", "-ww", "-z", PAGE], stderr=subprocess.PIPE,
                              timeout=30)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
