"""The manual page and the README against the binary's own help: every option and every debug
mode that `plexa -h` lists is documented, under the name the binary accepts, and nothing more;
the manual page renders without a warning; and what the documents say a link at 1.0 does, in
their figures, is what runs of plexa-radiocount give."""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plexa_harness as h  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGE = os.path.join(ROOT, "docs", "plexa.1")
RADIOCOUNT_PAGE = os.path.join(ROOT, "docs", "plexa-radiocount.1")
RADIOCOUNT_SOURCE = os.path.join(ROOT, "apps", "radiocount", "RadioCountM.cc")
SENSE_PAGE = os.path.join(ROOT, "docs", "plexa-sense.1")
SENSE_SOURCES = [os.path.join(ROOT, "apps", "sense", name) for name in ("SenseM.cc", "CollectM.cc")]
README = os.path.join(ROOT, "README.md")
CTL_PAGE = os.path.join(ROOT, "docs", "plexa-ctl.1")
RADIOCOUNT = os.environ.get("PLEXA_RADIOCOUNT", "plexa-radiocount")
CTL = os.environ.get("PLEXA_CTL", "plexa-ctl")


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
    """The items (.TP and .TQ tags) of a section of a manual page: {tag text: text of the item}."""
    items, tag, current, tag_line = {}, None, None, None
    lines = read(page).splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            current, tag = line[3:].strip().strip('"'), None
        elif current != section or i == tag_line:
            continue
        elif line in (".TP", ".TQ"):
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
        for variable in ("DBG", "PLEXA_RESULTS", "PLEXA_SEED", "PLEXA_POWER", "PLEXA_MAC", "PLEXA_MAC_NAME"):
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
        for page in (PAGE, RADIOCOUNT_PAGE, SENSE_PAGE):
            with self.subTest(page=page):
                proc = subprocess.run(["groff", "-man", "-Tascii", "-ww", "-z", page],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))

    def test_application_pages_list_every_message_of_the_application(self):
        # Each line of the application's own modes, its numbers as the page's placeholders.
        for page, sources, modes, least in ((RADIOCOUNT_PAGE, [RADIOCOUNT_SOURCE], "USR1", 5),
                                            (SENSE_PAGE, SENSE_SOURCES, "USR1|ROUTE", 11)):
            formats = [fmt for source in sources
                       for fmt in re.findall(r'dbg\(DBG_(?:%s), "(.*?)\\n"' % modes, read(source))]
            self.assertGreaterEqual(len(formats), least, sources)
            items = page_items("OUTPUT", page)
            for fmt in formats:
                with self.subTest(page=page, message=fmt):
                    pattern = re.escape(fmt).replace("%d", r"\w+").replace("%u", r"\w+")
                    self.assertTrue(any(re.fullmatch(pattern, tag.strip()) for tag in items), sorted(items))


class LinkAtOne(unittest.TestCase):
    """A link at 1.0 delivers no frame but does not silence its sender; switching it off does."""

    def taken(self, tmp, links, scenario=None):
        """(node 0's counters node 1 took, node 0's counters sent) in a minute of 100 nodes on
        `links` (None: the simple model), with `scenario` played by plexa-ctl."""
        args = [RADIOCOUNT, "-b=1", "-t=60", "100"]
        if links is not None:
            with open(os.path.join(tmp, "f.nss"), "w") as f:
                f.write("".join(line + "\n" for line in links))
            args.insert(1, "-rf=f.nss")
        if scenario is None:
            out = subprocess.run(args, cwd=tmp, env=h.make_env("usr1"), stdout=subprocess.PIPE,
                                 timeout=30).stdout.decode()
        else:
            with open(os.path.join(tmp, "s.txt"), "w") as f:
                f.write("".join(line + "\n" for line in scenario))
            # The output goes to a file: a pipe nobody reads while the player runs would stop the run.
            with open(os.path.join(tmp, "out"), "w+b") as kept:
                sim = subprocess.Popen(args[:1] + ["-gui"] + args[1:], cwd=tmp, env=h.make_env("usr1"), stdout=kept)
                try:
                    played = subprocess.run([CTL, "play", "s.txt"], cwd=tmp, stdout=subprocess.DEVNULL, timeout=30)
                    self.assertEqual((played.returncode, sim.wait(10)), (0, 0))
                finally:
                    h.end_process(sim)
                kept.seek(0)
                out = kept.read().decode()
        return (len(re.findall(r"^1: received counter: \d+ from 0$", out, re.M)),
                len(re.findall(r"^0: sent counter: ", out, re.M)))

    def test_the_documents_figures_are_the_runs(self):
        others = ["at 2 off %d" % k for k in range(2, 100)]  # once booted
        with tempfile.TemporaryDirectory() as tmp:
            cut = ["0:1 0.0"] + ["%d:1 1.0" % k for k in range(2, 100)]
            lossy = self.taken(tmp, cut)
            alone = self.taken(tmp, ["0:1 0.0"])
            lossy_off = self.taken(tmp, cut, others)
            every = ["at 0 link %d %d 1.0" % (a, b) for a in range(100) for b in range(100) if a != b and (a, b) != (0, 1)]
            simple = self.taken(tmp, None, every)
            simple_off = self.taken(tmp, None, every + others)
        self.assertEqual([alone, lossy_off, simple_off], [(60, 60)] * 3)  # no other signal, all arrive
        for got in (lossy, simple):
            self.assertEqual(got[1], 60)
            self.assertLess(got[0], 30)  # the cut senders' bits spoil node 0's frames at node 1
        readme = " ".join(read(README).split())
        self.assertIn("node 1 takes %d of node 0's 60 counters (60 without those 98 lines)" % lossy[0], readme)
        self.assertIn("with every link but 0 → 1 set to 1.0, it takes %d of 60" % simple[0], readme)
        self.assertIn("with nodes 2 to 99 off from 2 s on, node 1 takes all 60 in both runs", readme)
        self.assertIn("grep -c '^1: received counter: .* from 0$' # %d" % lossy[0], readme)
        radiocount = " ".join(roff_text(line) for line in read(RADIOCOUNT_PAGE).splitlines())
        self.assertIn("node 1 takes %d of node 0's 60 counters in -b=1 -t=60, and all 60 without those 98 lines"
                      % lossy[0], radiocount)
        self.assertIn("but 0 to 1 set to 1.0, it takes %d." % simple[0], radiocount)
        ctl = " ".join(roff_text(line) for line in read(CTL_PAGE).splitlines())
        self.assertIn("takes %d of node 0's 60 counters in a minute" % lossy[0], ctl)


if __name__ == "__main__":
    unittest.main()
