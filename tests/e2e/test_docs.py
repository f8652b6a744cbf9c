"""The manual page and the README against the binary's own help: every option and every debug
mode that `plexa -h` lists is documented, under the name the binary accepts, and nothing more;
and the manual page renders without a warning."""

import os
import re
import shlex
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGE = os.path.join(ROOT, "docs", "plexa.1")
RADIOCOUNT_PAGE = os.path.join(ROOT, "docs", "plexa-radiocount.1")
RADIOCOUNT_SOURCE = os.path.join(ROOT, "apps", "radiocount", "RadioCountM.cc")
README = os.path.join(ROOT, "README.md")


def read(path):
    with open(path) as f:
        return f.read()


# The help text calls the EEPROM option "-e="; the binary accepts "-ef=" (and rejects "-e="),
# so the documents list it under that name and say what the help text calls it.
ACCEPTED_AS = {"-e=": "-ef="}


def option_names(label):
    """'-h, --help' -> ['-h', '--help']; '-a=<model>' -> ['-a=']; 'num_nodes' -> ['num_nodes']."""
    return [re.sub(r"=.*", "=", name.strip()) for name in label.split(",")]


def read_help():
    """Runs `plexa -h`: {option name: the choices its "options:" line names}, and the mode names."""
    status, out, err = h.run(["-h"])
    assert status == 255, status
    options, last = {}, None
    for line in err.splitlines():
        m = re.match(r"  (\S.*?)(?:\s{2,}|$)", line)
        if m and m.group(1) != "[options] are:":
            names = [ACCEPTED_AS.get(n, n) for n in option_names(m.group(1))]
            for name in names:
                options[name] = []
            last = names
        elif line.strip().startswith("options:") and last:
            for name in last:
                options[name] += line.split()[1:]
    modes = re.fullmatch(r"Known dbg modes: (.*)\n", out).group(1).split(", ")
    return options, modes


def page_items(section, page=PAGE):
    """The items (.TP tags) of a section of a manual page: {tag text: text of the item}."""
    items, tag, current, tag_line = {}, None, None, None
    lines = read(page).splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            current, tag = line[3:].strip().strip('"'), None
        elif current != section or i == tag_line:
            continue
        elif line == ".TP":
            tag_line = i + 1
            tag = roff_text(lines[tag_line])
            items[tag] = ""
        elif tag is not None:
            items[tag] += roff_text(line) + " "
    return items


def roff_text(line):
    """What a line of roff shows: macros' arguments joined as the font macros join them."""
    line = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-").replace("\\(em", "-")
    if not line.startswith("."):
        return line
    macro, _, rest = line.partition(" ")
    words = shlex.split(rest)
    return ("".join(words) if macro in (".BR", ".BI", ".IR", ".IB", ".RB", ".RI") else " ".join(words))


class Manual(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.options, cls.modes = read_help()

    def test_help_lists_the_options_we_expect_to_find(self):
        # A parser that found nothing would make the other checks pass vacuously.
        self.assertIn("-t=", self.options)
        self.assertIn("--help", self.options)
        self.assertEqual(self.options["-r="], ["simple", "lossy"])
        self.assertIn("usr1", self.modes)

    def test_every_option_is_an_item_of_the_page_and_nothing_else_is(self):
        items = page_items("OPTIONS")
        documented = {}
        for tag, body in items.items():
            for name in option_names(tag):
                documented[name] = body
        self.assertEqual(sorted(documented), sorted(self.options))
        for name, choices in self.options.items():
            with self.subTest(option=name):
                for choice in choices:
                    self.assertRegex(documented[name], r"\b%s\b" % choice)
        self.assertIn("-e=", documented["-ef="])  # what the help text calls it

    def test_every_debug_mode_is_described(self):
        described = []
        for tag in page_items("ENVIRONMENT"):
            described += [name.strip() for name in tag.split(",")]
        for variable in ("DBG", "PLEXA_RESULTS", "PLEXA_SEED"):
            described.remove(variable)
        self.assertEqual(sorted(described), sorted(self.modes))

    def test_readme_command_line_table_lists_every_option(self):
        section = read(README).split("\n## Command line\n", 1)[1].split("\n## ", 1)[0]
        rows = [line for line in section.splitlines() if line.startswith("| `-")]
        listed = []
        for row in rows:
            first_cell = row.split("|")[1]
            listed += [re.sub(r"=.*", "=", name) for name in re.findall(r"`([^`]+)`", first_cell)]
        self.assertEqual(sorted(listed), sorted(n for n in self.options if n.startswith("-")))

    def test_pages_render_without_warnings(self):
        for page in (PAGE, RADIOCOUNT_PAGE):
            with self.subTest(page=page):
                proc = subprocess.run(["groff", "-man", "-Tascii", "-ww", "-z", page],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))

    def test_radio_counter_page_lists_every_message_of_the_application(self):
        # Each usr1 line the radio counter can print, its numbers as the page's placeholders.
        formats = re.findall(r'dbg\(DBG_USR1, "(.*?)\\n"', read(RADIOCOUNT_SOURCE))
        self.assertGreater(len(formats), 4)
        items = page_items("OUTPUT", RADIOCOUNT_PAGE)
        for fmt in formats:
            with self.subTest(message=fmt):
                pattern = re.escape(fmt).replace("%d", r"\w+")
                self.assertTrue(any(re.fullmatch(pattern, tag.strip()) for tag in items), sorted(items))


if __name__ == "__main__":
    unittest.main()
