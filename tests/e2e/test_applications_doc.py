"""docs/applications.md as a newcomer follows it: in a copy of the source tree, its own
commands copy and rename the template, its CMake line adds the application, its build makes
plexa-blink and plexa-ctl, its run prints what the guide shows, its check with
plexa-ctl assert passes on its expectations, and its figure reaches the results file. The guide's fenced blocks are run as they are,
in the order it gives them."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GUIDE = os.path.join(ROOT, "docs", "applications.md")


def fenced_blocks(text):
    """(info string, body) of every fenced block, in order."""
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S)]


def run_shell(script, cwd, timeout, env=None):
    """Runs the script with sh -e in a process group of its own and returns its status and
    output; the whole group (the script may leave a run in the background) is ended when the
    script is done or out of time. Output goes through files, which a process left behind
    cannot hold open."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(["sh", "-e", "-c", script], cwd=cwd, env=env, stdout=out, stderr=err,
                                start_new_session=True)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        out.seek(0)
        err.seek(0)
        text, errors = out.read(), err.read()
    if proc.returncode == -signal.SIGKILL:
        raise AssertionError("timed out after %d s:\n%s\n%s\n%s" % (timeout, script, text, errors))
    return proc.returncode, text, errors


class ApplicationsGuide(unittest.TestCase):
    def test_the_guide_takes_the_template_to_a_checked_application(self):
        with open(GUIDE) as f:
            blocks = fenced_blocks(f.read())
        kinds = [info for info, _ in blocks if info in ("sh", "cmake", "text")]
        self.assertEqual(kinds, ["sh", "cmake", "sh", "sh", "text", "text", "sh", "sh", "text"],
                         "the guide's steps are no longer the ones this test follows")
        steps = [body for info, body in blocks if info in ("sh", "cmake", "text")]
        copy, cmake_line, build, run, shown, expectations, check, results, figures = steps

        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "src")
            shutil.copytree(ROOT, tree, ignore=lambda d, names: [
                n for n in names if d == ROOT and (n.startswith("build") or n == ".git")])

            rc, out, err = run_shell(copy, tree, 30)
            self.assertEqual(rc, 0, out + err)
            for name in ("BlinkM.cc", "Blink.h", "Blink.cc"):
                with open(os.path.join(tree, "apps", "blink", name)) as f:
                    self.assertNotIn("Template", f.read(), name)

            # Below the template's call, as the guide says.
            lists = os.path.join(tree, "CMakeLists.txt")
            with open(lists) as f:
                text = f.read()
            call = re.search(r"^plexa_application\(template .*?\)\n", text, re.M | re.S)
            self.assertIsNotNone(call)
            with open(lists, "w") as f:
                f.write(text[:call.end()] + cmake_line + text[call.end():])

            env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4")  # a shared machine
            rc, out, err = run_shell(build, tree, 600, env)
            self.assertEqual(rc, 0, out[-3000:] + err[-3000:])

            rc, out, err = run_shell(run, tree, 60)
            self.assertEqual(rc, 0, err)
            self.assertTrue(out.startswith(shown), "the run printed:\n" + out[:2000])
            self.assertTrue(out.endswith("Simulation of 2 motes completed.\n"))

            with open(os.path.join(tree, "expect.txt"), "w") as f:
                f.write(expectations)
            rc, out, err = run_shell(check, tree, 120)
            log = os.path.join(tree, "run.log")
            with open(log) as f:
                self.assertEqual(rc, 0, out + err + "\nrun.log begins:\n" + f.read()[:3000])
            count = len([line for line in expectations.splitlines() if line.strip()])
            self.assertIn("expect.txt: %d expectations hold" % count, out + err)
            with open(os.path.join(tree, "run.log")) as f:
                self.assertTrue(f.read().endswith("Simulation of 2 motes completed.\n"))

            rc, out, err = run_shell(results, tree, 60)
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(out.endswith(figures), "plexa-ctl results printed:\n" + out)


if __name__ == "__main__":
    sys.exit(unittest.main())
