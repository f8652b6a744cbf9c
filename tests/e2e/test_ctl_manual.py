"""docs/plexa-ctl.1 against plexa-ctl's own help: every subcommand, option and argument
that the help lists is in the manual page, and the page renders without a warning."""

import os
import re
import shutil
import subprocess
import unittest

CTL = os.environ.get("PLEXA_CTL", "plexa-ctl")
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "plexa-ctl.1")


def help_of(*words):
    proc = subprocess.run([CTL] + list(words) + ["--help"], stdout=subprocess.PIPE, timeout=10, check=True)
    return proc.stdout.decode()


def section(text, title):
    """The entries of one section of a help text: the first word of each indented line."""
    out, inside = [], False
    for line in text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            inside = line == title + ":"
        elif inside and line.startswith("  "):
            out.append(line.split()[0])
    return out


def names(entries):
    """"-h,--help" -> ["-h", "--help"]; "--progress{auto}" -> ["--progress"]."""
    return [re.sub(r"\{.*\}$", "", n) for e in entries for n in e.split(",")]


class Manual(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PAGE) as f:
            roff = f.read()
        # The words as the reader sees them: no font changes, \- as -, \e as \.
        cls.text = re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-").replace("\\e", "\\")

    def assert_in_page(self, word, where):
        if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(word), self.text):
            self.fail("%s (from %s) is not in %s" % (word, where, PAGE))

    def test_every_subcommand_option_and_argument_is_described(self):
        top = help_of()
        subcommands = section(top, "Subcommands")
        self.assertIn("play", subcommands)
        self.assertGreaterEqual(len(subcommands), 11)
        for option in names(section(top, "Options")):
            self.assert_in_page(option, "plexa-ctl --help")
        for sub in subcommands:
            with self.subTest(subcommand=sub):
                # A section of its own, or shared with its twin ("on NODE, off NODE").
                if not re.search(r"\n\.SS (?:[^\n]*, )?%s\b" % re.escape(sub), self.text):
                    self.fail("no section .SS %s in %s" % (sub, PAGE))
                text = help_of(sub)
                for word in names(section(text, "Options")) + section(text, "Positionals"):
                    self.assert_in_page(word, "plexa-ctl %s --help" % sub)

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_the_page_renders_without_warnings(self):
        proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", PAGE], stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
