"""Installation and the Debian package: `cmake --install` into a DESTDIR puts the programs with
their manual pages, the README with the guides, the examples, the libraries and the bridge
with its page under the prefix, exactly what the README's table of an installation lists; the
installed plexa, plexa-radiocount and plexa-sense run as the built ones do (on the installed
samples), the installed bridge serves its installed page; and the .deb that CPack makes holds
exactly the installed files. (tests/e2e/test_sdk.py builds applications on an installation.)"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ["PLEXA_BUILD_DIR"]
RADIOCOUNT = os.environ["PLEXA_RADIOCOUNT"]
SENSE = os.environ["PLEXA_SENSE"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")

# What the simulator's part of an installation under /usr must hold, with the source of each
# file that is installed as it is.
REQUIRED = {
    "usr/bin/plexa": None,
    "usr/share/man/man1/plexa.1.gz": None,
    "usr/share/doc/plexa/README.md": "README.md",
    "usr/share/doc/plexa/examples/README.md": "examples/README.md",
    "usr/share/doc/plexa/examples/lossy.nss": "examples/lossy.nss",
    "usr/share/doc/plexa/examples/grid100.nss": "examples/grid100.nss",
    "usr/share/doc/plexa/examples/grid10x10.nss": "examples/grid10x10.nss",
    "usr/share/doc/plexa/examples/grid10x10.pos": "examples/grid10x10.pos",
    "usr/share/doc/plexa/examples/default.power": "examples/default.power",
    "usr/bin/plexa-radiocount": None,
    "usr/share/man/man1/plexa-radiocount.1.gz": None,
    "usr/bin/plexa-sense": None,
    "usr/share/man/man1/plexa-sense.1.gz": None,
    "usr/share/doc/plexa/applications.md": "docs/applications.md",
    "usr/share/doc/plexa/examples/delivery.toml": "examples/delivery.toml",
    "usr/share/doc/plexa/examples/duty-cycle.toml": "examples/duty-cycle.toml",
    "usr/share/doc/plexa/examples/failures.toml": "sweep/failures.toml",
    "usr/share/doc/plexa/examples/apps/template/TemplateM.cc": "examples/apps/template/TemplateM.cc",
    "usr/share/doc/plexa/examples/out-of-tree/CMakeLists.txt": "examples/out-of-tree/CMakeLists.txt",
    "usr/share/doc/plexa/examples/out-of-tree/FloodM.cc": "examples/out-of-tree/FloodM.cc",
    "usr/lib/libplexasim.a": None,
    "usr/lib/pkgconfig/plexasim.pc": None,
    "usr/lib/cmake/plexa/plexaConfig.cmake": None,
    "usr/lib/cmake/plexa/PlexaApplication.cmake": "cmake/PlexaApplication.cmake",
    "usr/include/plexasim/system/TimerM.h": "system/TimerM.h",
    "usr/share/plexa/src/system/TimerM.cc": "system/TimerM.cc",
    "usr/share/plexa/src/platform/pc/Quil_main.cc": "platform/pc/Quil_main.cc",
    "usr/bin/plexa-topo": None,
    "usr/share/man/man1/plexa-topo.1.gz": None,
    "usr/bin/plexa-web": None,
    "usr/share/man/man1/plexa-web.1.gz": None,
    "usr/share/plexa/web/index.html": "web/page/index.html",
    "usr/share/plexa/web/app.js": "web/page/app.js",
    "usr/bin/plexa-sweep": None,
    "usr/share/man/man1/plexa-sweep.1.gz": None,
    "usr/share/plexa/sweep/plexa-sweep": "sweep/plexa-sweep",
    "usr/share/plexa/sweep/plexa_sweep/cli.py": "sweep/plexa_sweep/cli.py",
    "usr/share/plexa/sweep/plexa_sweep/front_ends.sh": "sweep/plexa_sweep/front_ends.sh",
    "usr/share/doc/plexa/LICENSE": "LICENSE",
    "usr/share/doc/plexa/copyright": "docs/copyright",
}
# Everything an installation holds lies under one of these.
PLACES = ("usr/bin/", "usr/lib/", "usr/include/", "usr/share/man/", "usr/share/doc/plexa/", "usr/share/plexa/")


def call(args, timeout=120, **kwargs):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **kwargs)
    assert proc.returncode == 0, "%s failed (%d):\n%s" % (args, proc.returncode, proc.stdout.decode())
    return proc.stdout.decode()


def read(path):
    with open(path) as f:
        return f.read()


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def run_plexa(binary, args, dbg, cwd):
    proc = subprocess.run([binary] + args, env=h.make_env(dbg), cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="plexa-install-")
        cls.root = os.path.join(cls.tmp, "root")
        call([CMAKE, "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=cls.root))
        cls.files = files_under(cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_files_lie_under_the_prefix(self):
        for path, source in REQUIRED.items():
            with self.subTest(path=path):
                self.assertIn(path, self.files)
                if source is not None:
                    with open(os.path.join(self.root, path), "rb") as f, open(os.path.join(ROOT, source), "rb") as g:
                        self.assertEqual(f.read(), g.read())
        for path in self.files:
            with self.subTest(path=path):
                self.assertTrue(path.startswith(PLACES), path)
        for name in ("plexa", "plexa-radiocount", "plexa-sense"):
            with self.subTest(program=name):
                self.assertTrue(os.access(os.path.join(self.root, "usr/bin", name), os.X_OK))
                with gzip.open(os.path.join(self.root, "usr/share/man/man1/%s.1.gz" % name), "rb") as f, \
                        open(os.path.join(ROOT, "docs/%s.1" % name), "rb") as g:
                    self.assertEqual(f.read(), g.read())
        self.assertNotIn("usr/bin/plexa-template", self.files)

    def test_the_readme_lists_what_is_installed(self):
        """Its table of an installation: every place it names is there, every installed file lies
        in one, and the programs, manual pages, documents and examples are those it names."""
        readme = read(os.path.join(ROOT, "README.md"))
        table = readme.split("An installation holds, under its prefix:\n\n", 1)[1].split("\n\n", 1)[0]
        rows = {}
        for row in table.splitlines()[2:]:
            where, what = row.split("|")[1:3]
            rows[tuple(re.findall(r"`([^`]+)`", where))] = re.findall(r"`([^`]+)`", what)
        places = ["usr/" + place for where in rows for place in where]
        for place in places:
            with self.subTest(place=place):
                self.assertTrue(any(f == place or (place.endswith("/") and f.startswith(place))
                                    for f in self.files), place)
        for path in self.files:
            with self.subTest(path=path):
                self.assertTrue(any(path == p or (p.endswith("/") and path.startswith(p)) for p in places), path)

        def entries(folder):
            """The names in an installed folder, a folder's with its '/'."""
            inside = [f[len(folder):] for f in self.files if f.startswith(folder)]
            return sorted({name.split("/")[0] + "/" if "/" in name else name for name in inside})
        programs = sorted(name for name in rows[("bin/",)] if "/" not in name)
        self.assertEqual(programs, entries("usr/bin/"))
        self.assertEqual(entries("usr/share/man/man1/"), sorted(p + ".1.gz" for p in programs))
        self.assertEqual(sorted(rows[("share/doc/plexa/",)]), [e for e in entries("usr/share/doc/plexa/")
                                                              if not e.endswith("/")])
        examples = rows[("share/doc/plexa/examples/",)]
        self.assertEqual(sorted({e.split("/")[0] + "/" if "/" in e else e for e in examples}),
                         entries("usr/share/doc/plexa/examples/"))
        for folder in (e for e in examples if e.endswith("/")):
            self.assertTrue(entries("usr/share/doc/plexa/examples/" + folder), folder)
        # Every manual page of the sources is installed.
        self.assertEqual(sorted(f + ".gz" for f in os.listdir(os.path.join(ROOT, "docs")) if f.endswith(".1")),
                         entries("usr/share/man/man1/"))

    def test_package_holds_the_installed_files(self):
        out = os.path.join(self.tmp, "package")
        call([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out])
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(out, debs[0])
        self.assertEqual(call(["dpkg-deb", "--field", deb, "Package"]), "plexa\n")
        depends = call(["dpkg-deb", "--field", deb, "Depends"])
        self.assertIn("libc6", depends)
        self.assertIn("python3 (>= 3.11)", depends)
        # A link is listed as "./usr/bin/plexa-sweep -> ../share/...".
        listing = [line.split(" -> ")[0].split()[-1] for line in call(["dpkg-deb", "--contents", deb]).splitlines()
                   if not line.startswith("d")]
        self.assertEqual(sorted(p[2:] if p.startswith("./") else p for p in listing), self.files)

        # The packaged binary is stripped; it must run all the same.
        unpacked = os.path.join(self.tmp, "unpacked")
        call(["dpkg-deb", "--extract", deb, unpacked])
        self.check_runs_as_built(os.path.join(unpacked, "usr"))

    def test_installed_programs_run_as_the_built_ones(self):
        self.check_runs_as_built(os.path.join(self.root, "usr"))

    def test_installed_sweep_runs_from_its_link(self):
        # In a copy, so that nothing it writes (Python's caches) lands in the listed tree.
        moved = os.path.join(self.tmp, "moved-sweep")
        shutil.copytree(os.path.join(self.root, "usr"), moved, symlinks=True)
        link = os.path.join(moved, "bin", "plexa-sweep")
        self.assertTrue(os.path.islink(link))
        with open(os.path.join(self.tmp, "s.toml"), "w") as f:
            f.write("[fixed]\nnodes = 2\ntime = 3\n[vary]\nboot_window = [1, 2]\n")
        proc = subprocess.run([link, "plan", os.path.join(self.tmp, "s.toml"), "--binary",
                               os.path.join(moved, "bin", "plexa")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"2 runs: 2 from every combination of [vary]", proc.stdout)
        proc = subprocess.run([link, "run", "--help"], stdout=subprocess.PIPE, timeout=60)
        self.assertIn(b"--max-runs", proc.stdout)
        with gzip.open(os.path.join(moved, "share/man/man1/plexa-sweep.1.gz"), "rb") as f, \
                open(os.path.join(ROOT, "docs/plexa-sweep.1"), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_installed_bridge_serves_its_installed_page(self):
        # A copy of the installation whose page differs from the sources' one, so that the
        # page served shows which of the two the bridge found.
        moved = os.path.join(self.tmp, "moved")
        shutil.copytree(os.path.join(self.root, "usr"), moved)
        with open(os.path.join(moved, "share/plexa/web/index.html"), "ab") as f:
            f.write(b"<!-- the installed copy -->\n")
        bridge = subprocess.Popen([os.path.join(moved, "bin", "plexa-web"), "--listen", "127.0.0.1:8591"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:8591/", timeout=5) as page:
                        served = page.read()
                    break
                except OSError:
                    self.assertIsNone(bridge.poll(), "plexa-web ended")
                    self.assertLess(time.monotonic(), deadline, "plexa-web never answered")
                    time.sleep(0.05)
            with open(os.path.join(moved, "share/plexa/web/index.html"), "rb") as f:
                self.assertEqual(served, f.read())
        finally:
            h.end_process(bridge)

    def check_runs_as_built(self, usr):
        """The programs under `usr`, on the samples under it, against the built ones."""
        examples = os.path.join(usr, "share/doc/plexa/examples")
        runs = [
            ("plexa", h.PLEXA, ["-b=1", "-t=3", "3"], "usr1,led"),
            ("plexa", h.PLEXA, ["-rf=" + os.path.join(examples, "lossy.nss"), "-b=1", "-t=2", "4"], "sim,boot"),
            ("plexa-radiocount", RADIOCOUNT,
             ["-r=lossy", "-rf=" + os.path.join(examples, "grid100.nss"), "-b=1", "-t=3", "100"], "usr1,sim"),
            ("plexa-sense", SENSE, ["-rf=" + os.path.join(examples, "line5.nss"), "-b=1", "-t=20", "5"], "route,usr1"),
        ]
        for name, built, args, dbg in runs:
            binary = os.path.join(usr, "bin", name)
            with self.subTest(binary=binary, args=args):
                status, out, err = run_plexa(binary, args, dbg, self.tmp)
                self.assertEqual((status, out, err), run_plexa(built, args, dbg, self.tmp))
                self.assertEqual(status, 0)
                self.assertTrue(out.endswith(h.completed(int(args[-1]))), out[-200:])
                # The sample was read: a graph under plexa; under the radio counter, frames
                # reach only a node's neighbours (node 0 at a corner of the grid has 3).
                self.assertNotIn("Cannot open", out)
                if dbg == "sim,boot":
                    self.assertIn("0: RFM connectivity graph constructed.\n", out)
                elif name == "plexa-radiocount":
                    self.assertEqual(set(re.findall(r"(?m)^0: received counter: \d+ from (\d+)$", out)),
                                     {"1", "10", "11"})
                elif name == "plexa-sense":  # the line: node 4 is four hops from node 0
                    self.assertIn("4: ROUTE: parent 3, hops 4\n", out)


if __name__ == "__main__":
    unittest.main()
