"""The SDK as a user with only an installed PLEXA meets it. The build is installed to a
temporary prefix; the installed examples/out-of-tree is copied elsewhere and built with
find_package(plexa), and once more with pkg-config alone, and each program runs byte for byte
as the tree's plexa-flood does; its own tests run under ctest. Every fault of a
plexa_application() call is one line at configure time, and so is a build that asks for
another node limit than the installation's, naming both. Every header that an application
of the tree includes, and every header those include, is installed."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ["PLEXA_BUILD_DIR"]
FLOOD = os.environ["PLEXA_FLOOD"]
CXX = os.environ["PLEXA_CXX"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CTEST = os.environ.get("CTEST_COMMAND", "ctest")
EXAMPLE = "share/doc/plexa/examples/out-of-tree"
APPLICATION_CALL = "plexa_application(flood TIMERS 2 SOURCES FloodM.cc Flood.cc TESTS test_flood.py)"
# Where a bundled application's includes of the simulator are resolved, in the tree and installed.
SIM_FOLDERS = ("client/", "interfaces/", "platform/", "system/", "types/")


def call(args, timeout=300, **kwargs):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, text=True,
                          **kwargs)
    assert proc.returncode == 0, "%s failed (%d):\n%s" % (args, proc.returncode, proc.stdout[-4000:])
    return proc.stdout


def run_program(binary, args, dbg):
    proc = subprocess.run([binary] + args, env=h.make_env(dbg), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


def cmake_errors(text):
    """The message of each "CMake Error at ...:" block, its wrapped lines joined again."""
    messages = []
    for block in re.findall(r"CMake Error at [^\n]*:\n((?:  [^\n]*\n|\n)*)", text):
        messages.append(" ".join(line.strip() for line in block.splitlines() if line.strip()))
    return messages


def quoted_includes(path):
    with open(path, errors="replace") as f:
        return re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), re.M)


class OutsideTheTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="plexa-sdk-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        call([CMAKE, "--install", BUILD, "--prefix", cls.prefix])
        cls.line = os.path.join(cls.prefix, "share/doc/plexa/examples/line5.nss")
        cls.runs = [(["-rf=" + cls.line, "-b=1", "-t=25", "5"], "usr1,led,am,clock"),
                    (["-b=2", "-t=12", "6"], "usr1,led,packet,crc,boot")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def project(self, name, application_call=APPLICATION_CALL):
        """A copy of the installed example under a folder of its own, with its call replaced."""
        folder = os.path.join(self.tmp, name, "flood")
        shutil.copytree(os.path.join(self.prefix, EXAMPLE), folder)
        lists = os.path.join(folder, "CMakeLists.txt")
        with open(lists) as f:
            text = f.read()
        self.assertIn(APPLICATION_CALL, text)
        with open(lists, "w") as f:
            f.write(text.replace(APPLICATION_CALL, application_call))
        return folder

    def configure(self, folder, *options):
        return subprocess.run([CMAKE, "-S", folder, "-B", os.path.join(folder, "build"), "-DCMAKE_PREFIX_PATH=" +
                               self.prefix, "-DCMAKE_CXX_COMPILER=" + CXX] + list(options),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, text=True)

    def assert_runs_as_in_the_tree(self, program):
        for args, dbg in self.runs:
            with self.subTest(program=program, args=args):
                ran = run_program(program, args, dbg)
                self.assertEqual(ran, run_program(FLOOD, args, dbg))
                self.assertEqual(ran[0], 0)
                self.assertTrue(ran[1].endswith(h.completed(int(args[-1])).encode()), ran[1][-300:])
                self.assertIn(b" relayed\n", ran[1])

    def test_the_example_builds_anywhere_and_runs_as_in_the_tree(self):
        folder = self.project("cmake")
        configured = self.configure(folder)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        call([CMAKE, "--build", os.path.join(folder, "build")])
        self.assert_runs_as_in_the_tree(os.path.join(folder, "build", "plexa-flood"))
        tests = call([CTEST, "--test-dir", os.path.join(folder, "build"), "--output-on-failure"])
        self.assertIn("flood.test_flood", tests)
        self.assertIn("100% tests passed, 0 tests failed out of 1", tests)
        # Where a namespace can be made, the test runs in one of its own; else under the lock.
        listed = call([CTEST, "--test-dir", os.path.join(folder, "build"), "-N", "-V"])
        netns = subprocess.run([os.path.join(self.prefix, "lib/cmake/plexa/in_netns.sh"), "true"]).returncode == 0
        self.assertEqual("lib/cmake/plexa/in_netns.sh" in listed, netns, listed)
        self.assertEqual("plexa_ports" in listed, not netns, listed)

    def test_tests_of_every_kind_run_beside_the_application(self):
        folder = self.project("tests", APPLICATION_CALL.replace("test_flood.py", "test_flood.py timers_test.cc "
                                                                 "program.sh broken.sh"))
        # A program of its own over the application's components: the flood's two timers.
        with open(os.path.join(folder, "timers_test.cc"), "w") as f:
            f.write('#include "system/TimerM.h"\n'
                    "int main() {\n"
                    "  return NUM_TIMERS == 2 && TimerM$Timer$start(2, TIMER_ONE_SHOT, 10) == FAIL &&\n"
                    "         TimerM$Timer$start(1, TIMER_ONE_SHOT, 10) == SUCCESS ? 0 : 1;\n"
                    "}\n")
        with open(os.path.join(folder, "program.sh"), "w") as f:
            f.write('"$PLEXA_APP" -b=1 -t=1 2 | tail -n 1 | grep -qx "Simulation of 2 motes completed."\n')
        with open(os.path.join(folder, "broken.sh"), "w") as f:
            f.write("exit 1\n")
        configured = self.configure(folder)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        call([CMAKE, "--build", os.path.join(folder, "build")])
        tests = subprocess.run([CTEST, "--test-dir", os.path.join(folder, "build")], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=300, text=True).stdout
        self.assertIn("75% tests passed, 1 tests failed out of 4", tests)
        self.assertRegex(tests, r"\d+ - flood\.broken \(Failed\)")
        for name in ("test_flood", "timers_test", "program"):
            self.assertRegex(tests, r"flood\.%s \.+ +Passed" % name)

    def test_pkg_config_alone_builds_the_same_program(self):
        folder = self.project("pkg-config")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.prefix, "lib/pkgconfig"))
        flags = call(["pkg-config", "--cflags", "--libs", "plexasim"], env=env).split()
        sources = call(["pkg-config", "--variable=sources", "plexasim"], env=env).split()
        self.assertEqual(call(["pkg-config", "--variable=max_nodes", "plexasim"], env=env), "1000\n")
        program = os.path.join(folder, "plexa-flood")
        call([CXX, "-O2", "-DPLEXA_TIMERS=2", os.path.join(folder, "FloodM.cc"), os.path.join(folder, "Flood.cc")] +
             sources + flags + ["-o", program])
        self.assert_runs_as_in_the_tree(program)

    def test_each_fault_of_a_call_is_one_line_at_configure_time(self):
        call_at = re.escape("plexa_application(flood)")
        cases = [
            ("missing source", APPLICATION_CALL.replace("Flood.cc", "Flod.cc"),
             call_at + ": no such file among its SOURCES: .*/missing-source/flood/Flod.cc"),
            ("missing test", APPLICATION_CALL.replace("test_flood.py", "test_flod.py"),
             call_at + ": no such file among its TESTS: .*/test_flod.py"),
            ("installed program", APPLICATION_CALL.replace("(flood ", "(sense "),
             r"plexa_application\(sense\): plexa-sense is a program of the installed PLEXA \(.*/prefix/bin/"
             r"plexa-sense\); choose another NAME or PROGRAM"),
            ("installed program named", APPLICATION_CALL.replace("TIMERS 2", "PROGRAM plexa-ctl"),
             call_at + r": plexa-ctl is a program of the installed PLEXA .*"),
            ("unknown option first", APPLICATION_CALL.replace("TIMERS 2", "COLOUR red"),
             call_at + ": unknown option 'COLOUR' \\(the options are PROGRAM, TIMERS, SOURCES and TESTS\\)"),
            ("unknown option among the sources", APPLICATION_CALL.replace("TIMERS 2 SOURCES FloodM.cc Flood.cc",
                                                                         "SOURCES FloodM.cc Flood.cc TIMER 2"),
             call_at + ": unknown option 'TIMER' .*"),
            ("too many timers", APPLICATION_CALL.replace("TIMERS 2", "TIMERS 8"),
             call_at + ": TIMERS is a number from 1 to 7, not '8'"),
            ("no timer", APPLICATION_CALL.replace("TIMERS 2", "TIMERS 0"),
             call_at + ": TIMERS is a number from 1 to 7, not '0'"),
            ("no sources", "plexa_application(flood TIMERS 2)", call_at + ": no SOURCES"),
        ]
        for name, application_call, message in cases:
            with self.subTest(case=name):
                folder = self.project(name.replace(" ", "-"), application_call)
                configured = self.configure(folder)
                self.assertNotEqual(configured.returncode, 0)
                errors = cmake_errors(configured.stderr)
                self.assertEqual(len(errors), 1, configured.stderr)
                self.assertRegex(errors[0], "^%s$" % message)

    def test_a_build_for_another_node_limit_is_refused_naming_both(self):
        folder = self.project("limit")
        configured = self.configure(folder, "-DPLEXA_MAX_NODES=10000")
        self.assertNotEqual(configured.returncode, 0)
        self.assertEqual(cmake_errors(configured.stderr), [
            "PLEXA_MAX_NODES is 10000 here, but the PLEXA in %s is built for at most 1000 nodes: build against an "
            "installation for 10000 nodes, or leave PLEXA_MAX_NODES out" % self.prefix])
        configured = self.configure(folder, "-DPLEXA_MAX_NODES=1000")
        self.assertEqual(configured.returncode, 0, configured.stderr)

    def test_every_header_an_application_reaches_is_installed(self):
        include = os.path.join(self.prefix, "include/plexasim")
        wanted = set()
        for folder in ("apps", "examples"):
            for parent, _, names in os.walk(os.path.join(ROOT, folder)):
                for name in names:
                    if name.endswith((".h", ".cc")):
                        wanted.update(i for i in quoted_includes(os.path.join(parent, name))
                                      if i.startswith(SIM_FOLDERS))
        self.assertIn("system/radio/RadioC.h", wanted)
        seen = set()
        while wanted - seen:
            header = sorted(wanted - seen)[0]
            seen.add(header)
            with self.subTest(header=header):
                installed = os.path.join(include, header)
                self.assertTrue(os.path.isfile(installed), header)
                with open(installed, "rb") as f, open(os.path.join(ROOT, header), "rb") as g:
                    self.assertEqual(f.read(), g.read())
                wanted.update(quoted_includes(installed))


if __name__ == "__main__":
    unittest.main()
