"""Sweep files: a TOML file names the simulator, the parameters of its runs and how their
values combine. Everything is checked before anything runs; a fault is reported with the
line it is on, as FILE:LINE: reason."""

import dataclasses
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unicodedata

MAX_NODES = 1000  # the node limit of the usual build; max_nodes names a build's other one
NODE_LIMIT = 65534  # the largest limit a build may have: 65535 is the broadcast address
INT_MAX = 2**31 - 1  # the simulator reads its numbers as C ints
MAX_RUNS = 10000  # runs a sweep may plan unless --max-runs allows more
MAX_DEPTH = 64  # arrays and inline tables nested deeper are refused before TOML reads them
SHOWN = 60  # characters of an echoed value in a message; the rest is cut

# The simulator's debug mode names, in the order of its help list.
DBG_NAMES = ("all", "boot", "clock", "task", "sched", "sensor", "led", "crypto", "route", "am", "crc",
             "packet", "encode", "radio", "logger", "adc", "i2c", "uart", "prog", "sounder", "time", "sim",
             "queue", "simradio", "hardware", "simmem", "usr1", "usr2", "usr3", "temp", "error", "none")


class SweepError(Exception):
    """A fault in a sweep file, or in what it names; the text is the whole message."""


def mode_on(dbg, name):
    """Whether DBG (None: unset) shows the messages of mode `name`: names apply left to
    right, "-" cancels, and only "all" and the name itself touch that mode's bit."""
    if dbg is None:
        return True
    on = False
    for word in dbg.split(","):
        cancel = word.startswith("-")
        base = word[1:] if cancel else word
        if base in ("all", name):
            on = not cancel
    return on


# ---- parameter checks: each takes a TOML value and returns it as used, or raises ValueError


def _whole(low, high):
    def check(value):
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError("%s is not a whole number" % _shown(value))
        if not low <= value <= high:
            raise ValueError("%s is out of range: %d to %d" % (_shown(value), low, high))
        return value
    return check


def _number(low, high, low_open=False):
    def check(value):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError("%s is not a number" % _shown(value))
        if value != value or value < low or value > high or (low_open and value == low):
            above = "above " if low_open else ""
            raise ValueError("%s is out of range: %s%g to %g" % (_shown(value), above, low, high))
        return value
    return check


def _choice(*names):
    def check(value):
        if value not in names:
            raise ValueError("%s is not one of %s" % (_shown(value), ", ".join('"%s"' % n for n in names)))
        return value
    return check


def _flag(value):
    if not isinstance(value, bool):
        raise ValueError("%s is not true or false" % _shown(value))
    return value


def _text(value):
    if not isinstance(value, str):
        raise ValueError("%s is not a string" % _shown(value))
    return value


def control_character(text):
    """The first character of `text` that ends a line or controls a terminal, or None. Such a
    character in a name written into a script (a job array's, gnuplot's) ends the line it is
    on and starts a command."""
    for c in text:
        if unicodedata.category(c) in ("Cc", "Zl", "Zp"):
            return c
    return None


def check_name(text, what):
    """Raises ValueError when a name that reaches a script has a control character."""
    c = control_character(text)
    if c is not None:
        raise ValueError("%s %s has a control character (U+%04X): a name that reaches a script must have none"
                         % (what, _shown(text), ord(c)))
    return text


def _name(value):
    return check_name(_text(value), "the name")


def _dbg(value):
    _text(value)
    for word in value.split(","):
        if word and word.lstrip("-") not in DBG_NAMES:
            raise ValueError("unknown debug mode %s (known: %s)" % (_shown(word.lstrip("-")), ", ".join(DBG_NAMES)))
    return value


def _span(low, high):
    """Two numbers [from, to] with low <= from <= to <= high."""
    inner = _number(low, high)

    def check(value):
        if not isinstance(value, list) or len(value) != 2:
            raise ValueError("%s is not a pair [from, to]" % _shown(value))
        a, b = inner(value[0]), inner(value[1])
        if a > b:
            raise ValueError("%s runs backwards" % _shown(value))
        return [a, b]
    return check


def _loss(value):
    """A bit-error probability for every link, or [low, high] to draw each one from."""
    if isinstance(value, list):
        return _span(0, 1)(value)
    return _number(0, 1)(value)


# A program named without a folder is found beside the binary: plexa, or a plexa-<app>.
_PROGRAM_NAME = re.compile(r"plexa(?:-[A-Za-z0-9_.+-]+)?\Z")


def _app(value):
    """The program of the runs: a name of a program beside the binary, or a path (with a
    "/"), which the loader resolves against the sweep file's folder."""
    _name(value)
    if os.sep not in value and not _PROGRAM_NAME.match(value):
        raise ValueError('%s is neither a plexa-* program (found beside the binary) nor a path (with a "/")'
                         % _shown(value))
    return value


ENV = "env."  # a parameter of this prefix is a variable of the run's environment: env.PLEXA_MAC
_ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
# What the runner sets itself (DBG comes from dbg), and the sweep's own settings.
_ENV_OWN = ("DBG", "PLEXA_RESULTS", "PLEXA_SEED", "TMPDIR")


def _env_name(name):
    if not _ENV_NAME.match(name):
        raise ValueError("%s is not the name of an environment variable" % quoted(name))
    if name in _ENV_OWN or name.startswith("PLEXA_SWEEP_"):
        raise ValueError("%s is the runner's%s" % (name, " (give dbg)" if name == "DBG" else ""))
    return name


def _env_value(value):
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        raise ValueError("%s is not a string or a number" % _shown(value))
    if isinstance(value, float) and value != value:
        raise ValueError("nan is not a value")
    return check_name(value, "the value") if isinstance(value, str) else value


def env_text(value):
    """An env value as the run's environment holds it."""
    return value if isinstance(value, str) else repr(value)


PLACEMENTS = ("line", "grid", "random")
# What the runner gives plexa-topo itself: the files go into the run's folder.
_TOPO_OWN = ("-o", "--output", "--positions", "-h", "--help")


def _topology(value):
    """plexa-topo's words for a placement and a radio model, "grid 10x10 --spacing 10
    --range 15": checked here for their form, by plexa-topo itself when the sweep loads."""
    words = check_name(_text(value), "the topology").split()
    if not words or words[0] not in PLACEMENTS:
        raise ValueError("%s does not start with a placement (%s)" % (_shown(value), ", ".join(PLACEMENTS)))
    for w in words:
        if w.split("=", 1)[0] in _TOPO_OWN:
            raise ValueError("%s: %s is the runner's (the files go into each run's folder)" % (_shown(value), w))
    return " ".join(words)


@dataclasses.dataclass(frozen=True)
class Param:
    check: object
    help: str
    path: bool = False  # a file named relative to the sweep file
    program: bool = False  # a program beside the binary, or a path relative to the sweep file


PARAMS = {
    "nodes": Param(_whole(1, MAX_NODES), "number of nodes (the last argument)"),
    "time": Param(_whole(1, INT_MAX), "simulated seconds (-t=)"),
    "dbg": Param(_dbg, "the DBG variable; not given: unset, every message"),
    "boot_window": Param(_whole(-INT_MAX, INT_MAX), "boot window in seconds (-b=)"),
    "boot_nodes": Param(_whole(0, MAX_NODES), "nodes that boot by themselves (-s=)"),
    "rate": Param(_number(0, 1e9, low_open=True), "pace against real time (-l=)"),
    "radio": Param(_choice("simple", "lossy"), "radio model (-r=)"),
    "connectivity": Param(_name, "connectivity file of the lossy model (-rf=)", path=True),
    "adc": Param(_choice("generic", "random"), "ADC model (-a=)"),
    "eeprom": Param(_flag, "keep an EEPROM file in the run's folder (-ef=)"),
    "app": Param(_app, "the program: a plexa-* program beside the binary, or a path to one", program=True),
    "topology": Param(_topology, "plexa-topo's placement and radio model, written into the run's folder (-rf=)"),
    "topology_loss": Param(_number(0, 1), "every link's bit-error probability in the topology (plexa-topo --loss)"),
    "scenario": Param(_name, "scenario file for plexa-ctl play", path=True),
    "record": Param(_flag, "record the events with plexa-ctl record into the run's events.jsonl"),
    "boot_spread": Param(_number(0, INT_MAX, low_open=True),
                         "generated scenario: nodes past boot_nodes are turned on within these seconds"),
    "link_loss": Param(_loss, "generated scenario: every link's loss, or [low, high] to draw it from"),
    "link_degree": Param(_whole(1, MAX_NODES - 1), "generated scenario: links per node (default: to every other)"),
    "failures": Param(_whole(0, 100000), "generated scenario: node failures"),
    "failure_window": Param(_span(0, INT_MAX), "generated scenario: [from, to] seconds of the failures"),
    "downtime": Param(_span(0, INT_MAX), "generated scenario: [shortest, longest] seconds a node stays down"),
}
GENERATED = ("boot_spread", "link_loss", "link_degree", "failures", "failure_window", "downtime")
REQUIRED = ("nodes", "time")

def _table(value):
    if not isinstance(value, dict):
        raise ValueError("%s is not a table" % _shown(value))
    return value


def _tables(value):
    if not (isinstance(value, list) and all(isinstance(r, dict) for r in value)):
        raise ValueError("%s is not a list of tables ([[row]])" % _shown(value))
    return value


@dataclasses.dataclass(frozen=True)
class Setting:
    check: object  # takes the TOML value and returns it as used, or raises ValueError
    help: str


SETTINGS = {
    "binary": Setting(_name, "the plexa binary (default: plexa on PATH)"),
    "ctl": Setting(_name, "the plexa-ctl binary (default: beside the binary, or on PATH)"),
    "max_nodes": Setting(_whole(1, NODE_LIMIT), "the node limit the binary was built with (-DPLEXA_MAX_NODES; "
                                                "default 1000)"),
    "out": Setting(_name, "folder of the runs (default: the sweep file's name with .runs, beside it)"),
    "timeout": Setting(_number(0, 1e9, low_open=True), "seconds a run may take before it is stopped"),
    "combine": Setting(_choice("product", "rows"), '"product" of the [vary] lists, or the listed "rows"'),
    "replications": Setting(_whole(1, 100000), "runs per combination, replication K with seed K (PLEXA_SEED and the "
                                                "generated scenario)"),
    "keep_output": Setting(_flag, "keep each run's standard output and error (default true)"),
    "fixed": Setting(_table, "table of the parameters of every run"),
    "vary": Setting(_table, "table of a list of values per parameter"),
    "row": Setting(_tables, "[[row]] tables: one combination each"),
}


def _cut(text, limit=SHOWN):
    return text if len(text) <= limit else "%s... (%d characters)" % (text[:limit], len(text))


def quoted(text, limit=SHOWN):
    """`text` in double quotes as a message shows it: every control character and quote
    escaped, cut at `limit` characters."""
    out = []
    for c in text[:limit]:
        if c in '"\\':
            out.append("\\" + c)
        elif unicodedata.category(c) in ("Cc", "Zl", "Zp"):
            out.append("\\x%02x" % ord(c) if ord(c) < 0x100 else "\\u%04x" % ord(c))
        else:
            out.append(c)
    more = "... (%d characters)" % len(text) if len(text) > limit else ""
    return '"%s"%s' % ("".join(out), more)


def _shown(value):
    """A value of the file as a message echoes it: quoted, cut."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return quoted(value)
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return _cut("[%s]" % ", ".join(_shown(v) for v in value[:10]) if len(value) <= 10 else
                    "a list of %d values" % len(value))
    return _cut(str(value))


def _unknown(word, known):
    import difflib
    close = difflib.get_close_matches(word, known, n=1) if len(word) <= 40 else []
    return "unknown key %s%s" % (quoted(word), ' (did you mean "%s"?)' % close[0] if close else "")


# ---- where each key is written


_HEADER = re.compile(r"^\s*(\[\[?)\s*([A-Za-z0-9_.\-]+)\s*\]\]?")
_KEY = re.compile(r'^\s*("[^"]*"|[A-Za-z0-9_\-]+)\s*[.=]')
_ENV_KEY = re.compile(r'^\s*env\s*\.\s*("[^"]*"|[A-Za-z0-9_\-]+)\s*=')


def _key_name(word):
    """A key as TOML reads it: a quoted one with its escapes undone."""
    if word.startswith('"'):
        try:
            return next(iter(tomllib.loads(word + " = 0")))
        except (tomllib.TOMLDecodeError, StopIteration):
            pass
    return word.strip('"')


def _lines_of(text):
    """The line of every key: ("binary",), ("fixed", "time"), ("row", 2, "nodes"), and of
    every table header: ("fixed",), ("row", 2). A key is the first word of a line outside
    multi-line strings and arrays, which is what TOML files look like."""
    where = {}
    table = ()
    prefix = ""  # "env." in an env sub-table: [fixed.env], [vary.env], [row.env]
    rows = -1
    depth = 0  # brackets still open: inside a multi-line array
    in_string = None  # the quotes that end a multi-line string
    for number, line in enumerate(text.splitlines(), 1):
        if in_string:
            if in_string in line:
                in_string = None
            continue
        code = line.replace('"""', "\x00").replace("'''", "\x01")
        code = re.sub(r'"(?:\\.|[^"\\])*"|\'[^\']*\'', '""', code)
        code = code.split("#", 1)[0]
        if depth == 0:
            m = _HEADER.match(code)
            if m:
                name = m.group(2)
                prefix = ""
                if m.group(1) == "[[" and name == "row":
                    rows += 1
                    table = ("row", rows)
                elif m.group(1) == "[" and name in ("fixed.env", "vary.env", "row.env"):
                    table, prefix = ("row", rows) if name == "row.env" else (name[:-4],), ENV
                    where.setdefault(table + ("env",), number)
                    continue
                else:
                    table = (name,)
                where.setdefault(table, number)
                continue
            m = _ENV_KEY.match(line)
            if m:
                where.setdefault(table + (ENV + _key_name(m.group(1)),), number)
            m = _KEY.match(line)
            if m:
                where.setdefault(table + (prefix + _key_name(m.group(1)),), number)
        depth = max(0, depth + code.count("[") - code.count("]"))
        for mark, quote in (("\x00", '"""'), ("\x01", "'''")):
            if code.count(mark) % 2:
                in_string = quote
    return where


# ---- the sweep


def is_file(name):
    """Whether parameter `name` names an input file (known by its content)."""
    return not name.startswith(ENV) and PARAMS[name].path


def param_names(runs):
    """The parameters the runs have: those of PARAMS in its order, then the environment's in
    the order written."""
    have = dict.fromkeys(name for r in runs for name in r.params)
    return [n for n in PARAMS if n in have] + [n for n in have if n.startswith(ENV)]


def environment(run):
    """The variables of the run's environment its env entries set."""
    return {name[len(ENV):]: env_text(v) for name, v in run.params.items() if name.startswith(ENV)}


@dataclasses.dataclass
class Run:
    index: int
    params: dict  # every parameter of the run, files as absolute paths
    seed: int  # the replication, 1 to K: PLEXA_SEED and the generated scenario's seed

    @property
    def generated(self):
        return any(k in self.params for k in GENERATED)

    @property
    def front_ends(self):
        return self.generated or "scenario" in self.params or self.params.get("record", False)


@dataclasses.dataclass
class Sweep:
    path: str  # the sweep file
    name: str
    out: str  # folder of the runs
    binary: str
    ctl: object  # plexa-ctl, or None when no run needs it
    timeout: object  # seconds, or None
    keep_output: bool
    combine: str
    replications: int
    runs: list
    varying: list  # parameters whose value differs between runs, in the order written
    max_runs: int = MAX_RUNS  # the limit it was loaded with, which its job array's tasks need too
    topo: object = None  # plexa-topo, or None when no run has a topology

    def binary_of(self, run):
        """The program a run starts: its app (a path, or a name beside the binary), or the binary."""
        app = run.params.get("app")
        if app is None:
            return self.binary
        return app if os.path.isabs(app) else os.path.join(os.path.dirname(self.binary), app)


def _program(name, base, what, place):
    """The absolute path of a program named by a path (relative to `base`) or found on PATH;
    `place` says where it was named, for the message."""
    if os.sep in name:
        path = os.path.abspath(os.path.join(base, name))
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise SweepError("%s: %s %s is not an executable file" % (place, what, path))
        return path
    found = shutil.which(name)
    if not found:
        raise SweepError("%s: %s %s is not found on PATH" % (place, what, name))
    return os.path.abspath(found)


def _read(path):
    """The text of the sweep file and what TOML makes of it."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise SweepError("%s: %s" % (path, e.strerror))
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise SweepError("%s:%d: not UTF-8 text" % (path, raw.count(b"\n", 0, e.start) + 1))
    deep = _too_deep(text)
    if deep:
        raise SweepError("%s:%d: arrays or tables nested more than %d deep" % (path, deep, MAX_DEPTH))
    try:
        return text, tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"^(.*) \(at line (\d+), column \d+\)$", str(e))
        if m:
            raise SweepError("%s:%s: %s" % (path, m.group(2), _cut(m.group(1), 200)))
        raise SweepError("%s:1: %s" % (path, _cut(str(e), 200)))
    except ValueError:  # a number of more digits than Python converts
        m = re.search(r"[0-9_]{%d,}" % (sys.get_int_max_str_digits() or 4300), text)
        raise SweepError("%s:%d: a number of more digits than any setting takes" % (
            path, text.count("\n", 0, m.start()) + 1 if m else 1))
    except RecursionError:
        raise SweepError("%s:1: arrays or tables nested too deeply" % path)


_TOKEN = re.compile(r'"""|\'\'\'|"(?:\\.|[^"\\\n])*"?|\'[^\'\n]*\'?|#[^\n]*|[\[\]{}\n]')


def _too_deep(text):
    """The line where arrays and inline tables first nest more than MAX_DEPTH deep, or None.
    Brackets in strings and comments do not count; TOML itself says what else is wrong."""
    depth, line, at = 0, 1, 0
    while True:
        m = _TOKEN.search(text, at)
        if m is None:
            return None
        token, at = m.group(), m.end()
        if token in ('"""', "'''"):  # a multi-line string: on to its end
            end = text.find(token, at)
            if end < 0:
                return None
            line += text.count("\n", at, end)
            at = end + 3
        elif token == "\n":
            line += 1
        elif token in ("[", "{"):
            depth += 1
            if depth > MAX_DEPTH:
                return line
        elif token in ("]", "}"):
            depth = max(0, depth - 1)


class _Places:
    """Where each key of a sweep file is written, for the FILE:LINE of a fault."""

    def __init__(self, path, text):
        self.path = path
        self.lines = _lines_of(text)

    def where(self, *key):
        for k in (key, key[:-1], key[:1]):
            if k in self.lines:
                return "%s:%d" % (self.path, self.lines[k])
        return "%s:1" % self.path

    def fail(self, key, reason):
        raise SweepError("%s: %s" % (self.where(*key), reason))


def _settings(data, places):
    """The file's settings, each checked by its row of SETTINGS."""
    settings = {}
    for key, value in data.items():
        if key not in SETTINGS:
            places.fail((key,), _unknown(key, list(SETTINGS)) + ("; parameters go in [fixed], [vary] or [[row]]"
                                                                    if key in PARAMS else ""))
        try:
            settings[key] = SETTINGS[key].check(value)
        except ValueError as e:
            places.fail((key,), "%s: %s" % (key, e))
    return settings


def _combine(settings, places):
    """How the values combine: "product" of the [vary] lists or the listed "rows"."""
    rows, vary = settings.get("row", []), settings.get("vary", {})
    combine = settings.get("combine", "rows" if rows else "product")
    if combine == "product" and rows:
        places.fail(("row", 0), "[[row]] tables need combine = \"rows\"")
    if combine == "rows" and vary:
        places.fail(("vary",), "[vary] needs combine = \"product\"; with rows, every row lists its own values")
    if combine == "rows" and not rows:
        places.fail(("combine",), "combine = \"rows\" needs at least one [[row]] table")
    return combine


def _params(settings):
    """The parameters' table for this sweep: the node parameters are bounded by the binary's
    limit, not the usual build's."""
    max_nodes = settings.get("max_nodes", MAX_NODES)
    params = dict(PARAMS)
    for name, low, below in (("nodes", 1, 0), ("boot_nodes", 0, 0), ("link_degree", 1, 1)):
        params[name] = dataclasses.replace(PARAMS[name], check=_whole(low, max_nodes - below))
    return params


def _param(places, base, params, table_key, name, value):
    """One parameter's value as a run uses it (a file as an absolute path)."""
    if name.startswith(ENV):
        try:
            return _env_value(value)
        except ValueError as e:
            places.fail(table_key + (name,), "%s: %s" % (name, e))
    if name not in params:
        places.fail(table_key + (name,), _unknown(name, list(params)))
    try:
        value = params[name].check(value)
    except ValueError as e:
        places.fail(table_key + (name,), "%s: %s" % (name, e))
    if params[name].path:
        value = os.path.abspath(os.path.join(base, value))
        if not os.path.isfile(value):
            places.fail(table_key + (name,), "%s: no such file: %s" % (name, value))
    if params[name].program and os.sep in value:
        value = os.path.abspath(os.path.join(base, value))
        if not (os.path.isfile(value) and os.access(value, os.X_OK)):
            places.fail(table_key + (name,), "%s: %s is not an executable file" % (name, value))
    return value


def _flatten_env(settings, places):
    """Each env table of [fixed], [vary] and the [[row]] tables becomes parameters of its own,
    env.NAME, that combine like any other."""
    tables = [(("fixed",), settings.get("fixed")), (("vary",), settings.get("vary"))]
    tables += [(("row", i), row) for i, row in enumerate(settings.get("row", []))]
    for key, table in tables:
        if not table or "env" not in table:
            continue
        entries = table.pop("env")
        if not isinstance(entries, dict):
            places.fail(key + ("env",), "env is not a table of variables (env.NAME = value)")
        for name, value in entries.items():
            try:
                _env_name(name)
            except ValueError as e:
                places.fail(key + (ENV + name,), "env.%s: %s" % (name, e))
            table[ENV + name] = value


def _count(settings, combine, places, replications, max_runs):
    """Refuses a sweep of more than `max_runs` runs, counted before any is built."""
    if combine == "rows":
        runs, key = len(settings["row"]) * replications, ("row", 0)
    else:
        runs, key = replications, ("vary",)
        for name, values in settings.get("vary", {}).items():
            if not isinstance(values, list) or not values:
                places.fail(("vary", name), "vary.%s must be a non-empty list of values" % name)
            runs *= len(values)
    if runs > max_runs:
        places.fail(key if replications == 1 else ("replications",),
                    "the sweep plans %d runs, more than the %d allowed: --max-runs %d makes them" % (
                        runs, max_runs, runs))


def _combinations(settings, combine, places, base):
    """(values, the table each value comes from, the row's own key) of every combination."""
    params = _params(settings)
    fixed = {k: _param(places, base, params, ("fixed",), k, v) for k, v in settings.get("fixed", {}).items()}
    if combine == "rows":
        out = []
        for i, row in enumerate(settings["row"]):
            values = dict(fixed)
            values.update((name, _param(places, base, params, ("row", i), name, value)) for name, value in row.items())
            out.append((values, {name: ("row", i) for name in row}, ("row", i)))
        return out
    lists = []
    for name, values in settings.get("vary", {}).items():
        if name in fixed:
            places.fail(("vary", name), "%s is both fixed and varied" % name)
        lists.append([(name, _param(places, base, params, ("vary",), name, v)) for v in values])
    return [(dict(fixed, **dict(chosen)), {name: ("vary",) for name, _ in chosen}, None)
            for chosen in itertools.product(*lists)]


def _runs(combinations, combine, replications, places):
    """Every run, numbered: each combination, checked, once per replication."""
    runs = []
    for values, froms, row_key in combinations:
        for name in REQUIRED:
            if name not in values:
                places.fail(row_key if combine == "rows" else ("fixed",),
                            "no %s for %s (give it in [fixed], [vary] or every [[row]])" % (
                                name, "this row" if combine == "rows" else "the runs"))
        _check_combination(values, lambda name, reason: places.fail(froms.get(name, ("fixed",)) + (name,), reason))
        for seed in range(1, replications + 1):
            runs.append(Run(len(runs), values, seed))
    return runs


def _programs(settings, runs, places, base, binary, ctl):
    """The absolute paths of plexa and of plexa-ctl (None when no run needs it): from the
    command line, the file, or found."""
    if binary is not None:
        binary = _program(binary, os.getcwd(), "binary", "--binary")
    else:
        binary = _program(settings.get("binary", "plexa"), base, "binary", places.where("binary"))
    if not any(r.front_ends for r in runs):
        return binary, None
    if ctl is not None:
        return binary, _program(ctl, os.getcwd(), "plexa-ctl", "--ctl")
    if "ctl" in settings:
        return binary, _program(settings["ctl"], base, "plexa-ctl", places.where("ctl"))
    found = _find_ctl(binary)
    if found is None:
        first = next(r for r in runs if r.front_ends)
        key = next(k for k in ("scenario", "record") + GENERATED if k in first.params)
        places.fail(("fixed", key), "%s needs plexa-ctl: none beside %s nor on PATH (set ctl = ...)" % (key, binary))
    return binary, found


def _options(path, given):
    """Refuses a control character in the sweep file's name or in a name given on the command
    line: each reaches a script."""
    c = control_character(path)
    if c is not None:
        raise SweepError("%s: the sweep file's name has a control character (U+%04X): a name that reaches a "
                         "script must have none" % (quoted(path, 200), ord(c)))
    for option, value in given.items():
        if value is not None:
            try:
                check_name(value, "the name")
            except ValueError as e:
                raise SweepError("--%s: %s" % (option, e))


def load(path, binary=None, ctl=None, out=None, max_runs=MAX_RUNS):
    """Reads and checks the sweep file at `path`; `binary`, `ctl` and `out` override the
    file's settings (relative to the current folder); a sweep of more than `max_runs` runs
    is refused. Raises SweepError."""
    _options(path, {"binary": binary, "ctl": ctl, "out": out})
    text, data = _read(path)
    places = _Places(path, text)
    base = os.path.dirname(os.path.abspath(path))
    settings = _settings(data, places)
    _flatten_env(settings, places)
    combine = _combine(settings, places)
    replications = settings.get("replications", 1)
    _count(settings, combine, places, replications, max_runs)
    runs = _runs(_combinations(settings, combine, places, base), combine, replications, places)
    names = list(dict.fromkeys(name for r in runs for name in r.params))
    varying = [n for n in names if len({repr(r.params.get(n)) for r in runs}) > 1]
    stem = os.path.splitext(os.path.basename(path))[0]
    if out is None:
        out = os.path.join(base, settings["out"]) if "out" in settings else os.path.join(base, stem + ".runs")
    binary, ctl = _programs(settings, runs, places, base, binary, ctl)
    sweep = Sweep(path=os.path.abspath(path), name=stem, out=os.path.abspath(out), binary=binary, ctl=ctl,
                  timeout=settings.get("timeout"), keep_output=settings.get("keep_output", True), combine=combine,
                  replications=replications, runs=runs, varying=varying, max_runs=max_runs)
    _applications(sweep, settings, places)
    sweep.topo = _topologies(sweep, settings, places, binary)
    return sweep


def _key_of(settings, name):
    """Where a parameter is written: [fixed], [vary] or the first [[row]] that has it."""
    if name in settings.get("fixed", {}):
        return ("fixed", name)
    if name in settings.get("vary", {}):
        return ("vary", name)
    for i, row in enumerate(settings.get("row", [])):
        if name in row:
            return ("row", i, name)
    return ("fixed",)


def _applications(sweep, settings, places):
    """Each program a run names without a folder must be built beside the binary."""
    for app in dict.fromkeys(r.params["app"] for r in sweep.runs if "app" in r.params):
        if os.path.isabs(app):
            continue
        path = os.path.join(os.path.dirname(sweep.binary), app)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            places.fail(_key_of(settings, "app"), "app: no %s beside %s" % (app, sweep.binary))


def _topologies(sweep, settings, places, binary):
    """plexa-topo, beside the binary (or in its tools/) or on PATH, when a run has a topology;
    each topology is written once into a scratch folder, so that one plexa-topo refuses is
    reported before anything runs, with plexa-topo's own line."""
    wanted = list(dict.fromkeys(tuple(topology_args(r.params)) for r in sweep.runs if "topology" in r.params))
    if not wanted:
        return None
    folder = os.path.dirname(binary)
    topo = next((p for p in (os.path.join(folder, "plexa-topo"), os.path.join(folder, "tools", "plexa-topo"))
                 if os.path.isfile(p) and os.access(p, os.X_OK)), None) or shutil.which("plexa-topo")
    if topo is None:
        places.fail(_key_of(settings, "topology"), "topology needs plexa-topo: none beside %s nor on PATH" % binary)
    topo = os.path.abspath(topo)
    placed = {}
    with tempfile.TemporaryDirectory(prefix="plexa-sweep-topo-") as scratch:
        for args in wanted:
            proc = subprocess.run([topo] + list(args), cwd=scratch, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            if proc.returncode != 0:
                said = proc.stderr.decode("utf-8", "replace").strip().splitlines()
                places.fail(_key_of(settings, "topology"), "topology %s: %s" % (
                    quoted(" ".join(args[:-2])), said[0] if said else "plexa-topo exit status %d" % proc.returncode))
            placed[args] = _placed(os.path.join(scratch, os.path.splitext(TOPOLOGY_FILE)[0] + ".pos"))
            if placed[args] is None:
                places.fail(_key_of(settings, "topology"), "topology %s: plexa-topo wrote no positions" % (
                    quoted(" ".join(args[:-2]))))
    # A run of other nodes than its topology's would leave nodes without links, or links to
    # nodes it does not simulate.
    for r in sweep.runs:
        if "topology" not in r.params:
            continue
        args = tuple(topology_args(r.params))
        if r.params["nodes"] != placed[args]:
            blamed = "nodes" if "nodes" not in settings.get("fixed", {}) and "topology" in settings.get("fixed", {}) \
                else "topology"
            places.fail(_key_of(settings, blamed), "topology %s places %d nodes, but nodes is %d" % (
                quoted(r.params["topology"]), placed[args], r.params["nodes"]))
    return topo


def _placed(positions):
    """The nodes plexa-topo placed: its positions file has a line for each."""
    try:
        with open(positions, "rb") as f:
            return sum(1 for line in f if line.strip())
    except OSError:
        return None


def _find_ctl(binary):
    folder = os.path.dirname(binary)
    for path in (os.path.join(folder, "plexa-ctl"), os.path.join(folder, "tools", "plexa-ctl")):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    found = shutil.which("plexa-ctl")
    return os.path.abspath(found) if found else None


def _check_combination(values, fail):
    """What one run's values must agree on; `fail(name, reason)` names the culprit."""
    nodes = values["nodes"]
    if values.get("boot_nodes", 0) > nodes:
        fail("boot_nodes", "boot_nodes %d is more than nodes %d" % (values["boot_nodes"], nodes))
    if "connectivity" in values and values.get("radio") == "simple":
        fail("radio", 'radio = "simple" and a connectivity file exclude each other')
    if "topology" in values and "connectivity" in values:
        fail("topology", "a topology and a connectivity file exclude each other")
    if "topology" in values and values.get("radio") == "simple":
        fail("radio", 'radio = "simple" and a topology exclude each other')
    if "topology_loss" in values and "topology" not in values:
        fail("topology_loss", "topology_loss needs a topology")
    if "link_loss" in values and values.get("radio") != "lossy" and "connectivity" not in values and \
            "topology" not in values:
        fail("link_loss", 'link_loss needs the lossy radio model (radio = "lossy" or a connectivity file)')
    if "link_degree" in values and "link_loss" not in values:
        fail("link_degree", "link_degree needs link_loss")
    if "link_degree" in values and values["link_degree"] > nodes - 1:
        fail("link_degree", "link_degree %d needs more than %d nodes" % (values["link_degree"], nodes))
    for name in ("failure_window", "downtime"):
        if name in values and "failures" not in values:
            fail(name, "%s needs failures" % name)
    if values.get("failure_window", [0, 0])[1] > values["time"]:
        fail("failure_window", "failure_window ends after the run's time %d" % values["time"])
    if values.get("record") and ("scenario" in values or any(k in values for k in GENERATED)):
        fail("record", "record and a scenario exclude each other: the player must be first on the event port, "
                       "so that the run cannot start before its commands, and the recorder would miss events")
    if "scenario" in values and any(k in values for k in GENERATED):
        fail("scenario", "a scenario file and a generated scenario (%s) exclude each other" % ", ".join(
            k for k in GENERATED if k in values))


# ---- one run's command

TOPOLOGY_FILE = "topology.nss"  # in the run's folder, with topology.pos beside it


def topology_args(params):
    """plexa-topo's arguments for a run's topology, or None."""
    if "topology" not in params:
        return None
    args = params["topology"].split()
    if "topology_loss" in params:
        args += ["--loss", repr(float(params["topology_loss"]))]
    return args + ["-o", TOPOLOGY_FILE]


def options(run, front_ends):
    """The simulator's arguments for a run, node count last."""
    p = run.params
    args = ["-gui"] if front_ends else []
    args.append("-t=%d" % p["time"])
    if "boot_window" in p:
        args.append("-b=%d" % p["boot_window"])
    boot_nodes = p.get("boot_nodes", 0 if "boot_spread" in p else None)
    if boot_nodes is not None:
        args.append("-s=%d" % boot_nodes)
    if "rate" in p:
        args.append("-l=%r" % float(p["rate"]))
    if "radio" in p:
        args.append("-r=%s" % p["radio"])
    if "connectivity" in p:
        args.append("-rf=%s" % p["connectivity"])
    if "topology" in p:
        args.append("-rf=%s" % TOPOLOGY_FILE)
    if "adc" in p:
        args.append("-a=%s" % p["adc"])
    if p.get("eeprom"):
        args.append("-ef=eeprom")
    args.append(str(p["nodes"]))
    return args
