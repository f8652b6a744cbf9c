"""Sweep files: a TOML file names the simulator, the parameters of its runs and how their
values combine. Everything is checked before anything runs; a fault is reported with the
line it is on, as FILE:LINE: reason."""

import dataclasses
import itertools
import os
import re
import shutil
import tomllib

MAX_NODES = 1000  # the node limit of the usual build; max_nodes names a build's other one
NODE_LIMIT = 65534  # the largest limit a build may have: 65535 is the broadcast address
INT_MAX = 2**31 - 1  # the simulator reads its numbers as C ints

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
            raise ValueError("%d is out of range: %d to %d" % (value, low, high))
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


def _dbg(value):
    _text(value)
    for word in value.split(","):
        if word and word.lstrip("-") not in DBG_NAMES:
            raise ValueError('unknown debug mode "%s" (known: %s)' % (word.lstrip("-"), ", ".join(DBG_NAMES)))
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


@dataclasses.dataclass(frozen=True)
class Param:
    check: object
    help: str
    path: bool = False  # a file named relative to the sweep file


PARAMS = {
    "nodes": Param(_whole(1, MAX_NODES), "number of nodes (the last argument)"),
    "time": Param(_whole(1, INT_MAX), "simulated seconds (-t=)"),
    "dbg": Param(_dbg, "the DBG variable; not given: unset, every message"),
    "boot_window": Param(_whole(-INT_MAX, INT_MAX), "boot window in seconds (-b=)"),
    "boot_nodes": Param(_whole(0, MAX_NODES), "nodes that boot by themselves (-s=)"),
    "rate": Param(_number(0, 1e9, low_open=True), "pace against real time (-l=)"),
    "radio": Param(_choice("simple", "lossy"), "radio model (-r=)"),
    "connectivity": Param(_text, "connectivity file of the lossy model (-rf=)", path=True),
    "adc": Param(_choice("generic", "random"), "ADC model (-a=)"),
    "eeprom": Param(_flag, "keep an EEPROM file in the run's folder (-ef=)"),
    "scenario": Param(_text, "scenario file for plexa-ctl play", path=True),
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

SETTINGS = {
    "binary": "the plexa binary (default: plexa on PATH)",
    "ctl": "the plexa-ctl binary (default: beside the binary, or on PATH)",
    "max_nodes": "the node limit the binary was built with (-DPLEXA_MAX_NODES; default 1000)",
    "out": "folder of the runs (default: the sweep file's name with .runs, beside it)",
    "timeout": "seconds a run may take before it is stopped",
    "combine": '"product" of the [vary] lists, or the listed "rows"',
    "replications": "runs per combination, with seeds 1 to K for the generated scenario",
    "keep_output": "keep each run's standard output and error (default true)",
    "fixed": "table of the parameters of every run",
    "vary": "table of a list of values per parameter",
    "row": "[[row]] tables: one combination each",
}


def _shown(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"%s"' % value
    if isinstance(value, dict):
        return "a table"
    return str(value)


def _unknown(word, known):
    import difflib
    close = difflib.get_close_matches(word, known, n=1)
    return 'unknown key "%s"%s' % (word, ' (did you mean "%s"?)' % close[0] if close else "")


# ---- where each key is written


_HEADER = re.compile(r"^\s*(\[\[?)\s*([A-Za-z0-9_.\-]+)\s*\]\]?")
_KEY = re.compile(r'^\s*("[^"]*"|[A-Za-z0-9_\-]+)\s*[.=]')


def _lines_of(text):
    """The line of every key: ("binary",), ("fixed", "time"), ("row", 2, "nodes"), and of
    every table header: ("fixed",), ("row", 2). A key is the first word of a line outside
    multi-line strings and arrays, which is what TOML files look like."""
    where = {}
    table = ()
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
                if m.group(1) == "[[" and name == "row":
                    rows += 1
                    table = ("row", rows)
                else:
                    table = (name,)
                where.setdefault(table, number)
                continue
            m = _KEY.match(line)
            if m:
                where.setdefault(table + (m.group(1).strip('"'),), number)
        depth = max(0, depth + code.count("[") - code.count("]"))
        for mark, quote in (("\x00", '"""'), ("\x01", "'''")):
            if code.count(mark) % 2:
                in_string = quote
    return where


# ---- the sweep


@dataclasses.dataclass
class Run:
    index: int
    params: dict  # every parameter of the run, files as absolute paths
    seed: object  # the generated scenario's seed (the replication, 1 to K), or None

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


def load(path, binary=None, ctl=None, out=None):
    """Reads and checks the sweep file at `path`; `binary`, `ctl` and `out` override the
    file's settings (relative to the current folder). Raises SweepError."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise SweepError("%s: %s" % (path, e.strerror))
    try:
        text = raw.decode("utf-8")
        data = tomllib.loads(text)
    except UnicodeDecodeError:
        raise SweepError("%s:1: not UTF-8 text" % path)
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"^(.*) \(at line (\d+), column \d+\)$", str(e))
        if m:
            raise SweepError("%s:%s: %s" % (path, m.group(2), m.group(1)))
        raise SweepError("%s:1: %s" % (path, e))

    lines = _lines_of(text)
    base = os.path.dirname(os.path.abspath(path))

    def where(*key):
        for k in (key, key[:-1], key[:1]):
            if k in lines:
                return "%s:%d" % (path, lines[k])
        return "%s:1" % path

    def fail(key, reason):
        raise SweepError("%s: %s" % (where(*key), reason))

    for key in data:
        if key not in SETTINGS:
            fail((key,), _unknown(key, list(SETTINGS)) + ("; parameters go in [fixed], [vary] or [[row]]"
                                                             if key in PARAMS else ""))

    def setting(key, check):
        if key not in data:
            return None
        try:
            return check(data[key])
        except ValueError as e:
            fail((key,), "%s: %s" % (key, e))

    timeout = setting("timeout", _number(0, 1e9, low_open=True))
    replications = setting("replications", _whole(1, 100000)) or 1
    keep = setting("keep_output", _flag)
    combine = setting("combine", _choice("product", "rows"))
    # The node parameters are bounded by the binary's limit, not the usual build's.
    max_nodes = setting("max_nodes", _whole(1, NODE_LIMIT)) or MAX_NODES
    params = dict(PARAMS)
    for name, low, below in (("nodes", 1, 0), ("boot_nodes", 0, 0), ("link_degree", 1, 1)):
        params[name] = dataclasses.replace(PARAMS[name], check=_whole(low, max_nodes - below))
    for key in ("binary", "ctl", "out"):
        setting(key, _text)
    for key in ("fixed", "vary"):
        if key in data and not isinstance(data[key], dict):
            fail((key,), "%s must be a table ([%s])" % (key, key))
    if "row" in data and not (isinstance(data["row"], list) and all(isinstance(r, dict) for r in data["row"])):
        fail(("row",), "row must be a list of tables ([[row]])")
    fixed, vary, rows = data.get("fixed", {}), data.get("vary", {}), data.get("row", [])
    if combine is None:
        combine = "rows" if rows else "product"
    if combine == "product" and rows:
        fail(("row", 0), "[[row]] tables need combine = \"rows\"")
    if combine == "rows" and vary:
        fail(("vary",), "[vary] needs combine = \"product\"; with rows, every row lists its own values")
    if combine == "rows" and not rows:
        fail(("combine",), "combine = \"rows\" needs at least one [[row]] table")

    def param(table_key, name, value):
        if name not in params:
            fail(table_key + (name,), _unknown(name, list(params)))
        try:
            value = params[name].check(value)
        except ValueError as e:
            fail(table_key + (name,), "%s: %s" % (name, e))
        if params[name].path:
            value = os.path.abspath(os.path.join(base, value))
            if not os.path.isfile(value):
                fail(table_key + (name,), "%s: no such file: %s" % (name, value))
        return value

    fixed = {k: param(("fixed",), k, v) for k, v in fixed.items()}
    combos = []  # (values, the table each varied value comes from, the row's own key)
    if combine == "product":
        lists = []
        for name, values in vary.items():
            if name in fixed:
                fail(("vary", name), "%s is both fixed and varied" % name)
            if not isinstance(values, list) or not values:
                fail(("vary", name), "vary.%s must be a non-empty list of values" % name)
            lists.append([(name, param(("vary",), name, v)) for v in values])
        for chosen in itertools.product(*lists):
            combos.append((dict(fixed, **dict(chosen)), {n: ("vary",) for n, _ in chosen}, None))
    else:
        for i, row in enumerate(rows):
            values = dict(fixed)
            for name, value in row.items():
                values[name] = param(("row", i), name, value)
            combos.append((values, {n: ("row", i) for n in row}, ("row", i)))

    def origin(froms, name):
        return froms.get(name, ("fixed",))

    runs = []
    for values, froms, row_key in combos:
        for name in REQUIRED:
            if name not in values:
                fail(row_key if combine == "rows" else ("fixed",),
                     "no %s for %s (give it in [fixed], [vary] or every [[row]])" % (
                         name, "this row" if combine == "rows" else "the runs"))
        _check_combination(values, lambda name, reason: fail(origin(froms, name) + (name,), reason))
        generated = any(k in values for k in GENERATED)
        if replications > 1 and not generated:
            fail(("replications",), "replications differ only by the seed of a generated scenario (boot_spread, "
                                    "link_loss or failures): without one every replication is the same run")
        for seed in range(1, replications + 1):
            runs.append(Run(len(runs), values, seed if generated else None))

    names = list(dict.fromkeys(name for r in runs for name in r.params))
    varying = [n for n in names if len({repr(r.params.get(n)) for r in runs}) > 1]

    stem = os.path.splitext(os.path.basename(path))[0]
    if out is None:
        out = os.path.join(base, data["out"]) if "out" in data else os.path.join(base, stem + ".runs")
    if binary is not None:
        binary = _program(binary, os.getcwd(), "binary", "--binary")
    else:
        binary = _program(data.get("binary", "plexa"), base, "binary", where("binary"))
    if not any(r.front_ends for r in runs):
        ctl = None
    elif ctl is not None:
        ctl = _program(ctl, os.getcwd(), "plexa-ctl", "--ctl")
    elif "ctl" in data:
        ctl = _program(data["ctl"], base, "plexa-ctl", where("ctl"))
    else:
        ctl = _find_ctl(binary)
        if ctl is None:
            first = next(r for r in runs if r.front_ends)
            key = next(k for k in ("scenario", "record") + GENERATED if k in first.params)
            fail(("fixed", key), "%s needs plexa-ctl: none beside %s nor on PATH (set ctl = ...)" % (key, binary))
    return Sweep(path=os.path.abspath(path), name=stem, out=os.path.abspath(out), binary=binary, ctl=ctl,
                 timeout=timeout, keep_output=True if keep is None else keep, combine=combine,
                 replications=replications, runs=runs, varying=varying)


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
    if "link_loss" in values and values.get("radio") != "lossy" and "connectivity" not in values:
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
    if "adc" in p:
        args.append("-a=%s" % p["adc"])
    if p.get("eeprom"):
        args.append("-ef=eeprom")
    args.append(str(p["nodes"]))
    return args
