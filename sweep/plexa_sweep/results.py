"""A run's results file (PLEXA_RESULTS): its figures as the sweep's columns, and the files of
many runs gathered into one, with each run's parameters as its iteration variables.

A column is COMPONENT.FIGURE: a count's network total (a ratio's: the sum of its numerator
over the sum of its denominator), with :mean, :min and :max over the nodes; a statistic's
COMPONENT.FIGURE:count, :mean, :stddev, :min and :max over all samples of all nodes."""

import math
import os
import pathlib
import re
import sqlite3

APPLICATION_ID = 0x504C5841  # "PLXA": a file written by a PLEXA program
_NODE_MODULE = re.compile(r"node\[\d+\]\.(.*)\Z", re.S)
_SCALAR_PARTS = ("mean", "min", "max")
_STATISTIC_PARTS = ("count", "mean", "stddev", "min", "max")


class ResultsError(RuntimeError):
    """A results file that cannot be read, or is no PLEXA results file."""


def _open(path):
    try:
        db = sqlite3.connect(pathlib.Path(os.path.abspath(path)).as_uri() + "?mode=ro", uri=True)
        if db.execute("PRAGMA application_id").fetchone()[0] != APPLICATION_ID:
            db.close()
            raise ResultsError("%s is not a PLEXA results file" % path)
        return db
    except sqlite3.Error as e:
        raise ResultsError("%s: %s" % (path, e))


def _component(module):
    m = _NODE_MODULE.match(module)
    return m.group(1) if m else module


def summary(path):
    """The figures of the one run in the file at `path`, column by column, in the file's order."""
    db = _open(path)
    try:
        scalars = db.execute(
            "SELECT moduleName, scalarName, scalarValue, node, "
            "(SELECT attrValue FROM scalarAttr a WHERE a.scalarId = s.scalarId AND attrName = 'numerator'), "
            "(SELECT attrValue FROM scalarAttr a WHERE a.scalarId = s.scalarId AND attrName = 'denominator') "
            "FROM scalar s ORDER BY scalarId").fetchall()
        statistics = db.execute("SELECT moduleName, statName, statCount, statSum, statSqrsum, statMin, statMax "
                                "FROM statistic ORDER BY statId").fetchall()
    except sqlite3.Error as e:
        raise ResultsError("%s: %s" % (path, e))
    finally:
        db.close()

    groups = {}  # (component, name) -> rows, in the file's order
    for module, name, value, node, numerator, denominator in scalars:
        groups.setdefault((_component(module), name), []).append((value, node, numerator, denominator))
    out = {}
    for (component, name), rows in groups.items():
        column = "%s.%s" % (component, name)
        values = [v for v, _, _, _ in rows if v is not None]
        numerator, denominator = rows[0][2], rows[0][3]
        if numerator is not None and denominator is not None:
            above = sum(v for v, _, _, _ in groups.get((component, numerator), []) if v is not None)
            below = sum(v for v, _, _, _ in groups.get((component, denominator), []) if v is not None)
            out[column] = above / below if below else None
        else:
            out[column] = sum(values)
        if len(rows) == 1 and rows[0][1] is None:
            continue  # a figure of the whole network: its value is all there is
        out[column + ":mean"] = sum(values) / len(values) if values else None
        out[column + ":min"] = min(values) if values else None
        out[column + ":max"] = max(values) if values else None

    stats = {}
    for module, name, count, total, sqrsum, low, high in statistics:
        s = stats.setdefault((_component(module), name), [0, 0.0, 0.0, None, None])
        s[0] += count
        s[1] += total or 0
        s[2] += sqrsum or 0
        if low is not None:
            s[3] = low if s[3] is None else min(s[3], low)
        if high is not None:
            s[4] = high if s[4] is None else max(s[4], high)
    for (component, name), (count, total, sqrsum, low, high) in stats.items():
        column = "%s.%s" % (component, name)
        variance = (sqrsum - total * total / count) / (count - 1) if count > 1 else None
        out.update({column + ":count": count, column + ":mean": total / count if count else None,
                    column + ":stddev": math.sqrt(max(variance, 0)) if variance is not None else None,
                    column + ":min": low, column + ":max": high})
    return {k: _plain(v) for k, v in out.items()}


def _plain(v):
    """A whole number as an int: the file keeps counts as reals."""
    return int(v) if isinstance(v, float) and v.is_integer() and abs(v) < 2**53 else v


def gather(files, path):
    """Writes one results file at `path` of the runs' files: `files` is a list of (run number,
    its results file, its parameters as {name: text}). Each run keeps its attributes, scalars
    and statistics, its runId is its number, its parameters become its iteration variables;
    time series are left in the runs' own files. Written beside `path` and renamed, so that
    the file is whole or not there."""
    partial = path + ".partial"
    if os.path.exists(partial):
        os.remove(partial)
    try:
        db = sqlite3.connect(pathlib.Path(os.path.abspath(partial)).as_uri(), uri=True)
    except sqlite3.Error as e:
        raise ResultsError("%s: %s" % (path, e))
    try:
        _gather(db, files)
        db.commit()
        db.close()
    except BaseException as e:
        db.close()
        os.remove(partial)
        if isinstance(e, sqlite3.Error):
            raise ResultsError("%s: %s" % (path, e))
        raise
    os.replace(partial, path)


def _columns(db, schema, table):
    return [row[1] for row in db.execute("PRAGMA %s.table_info(%s)" % (schema, table))]


def _gather(db, files):
    schema_taken = False
    for number, source, itervars in files:
        try:
            db.execute("ATTACH DATABASE ? AS r", (pathlib.Path(os.path.abspath(source)).as_uri() + "?mode=ro",))
        except sqlite3.Error as e:
            raise ResultsError("%s: %s" % (source, e))
        try:
            if db.execute("PRAGMA r.application_id").fetchone()[0] != APPLICATION_ID:
                raise ResultsError("%s is not a PLEXA results file" % source)
            if not schema_taken:
                # The runs' own schema, so that every reader of a run's file reads this one.
                version = db.execute("PRAGMA r.user_version").fetchone()[0]
                db.execute("PRAGMA application_id = %d" % APPLICATION_ID)
                db.execute("PRAGMA user_version = %d" % int(version))
                for (sql,) in db.execute("SELECT sql FROM r.sqlite_master WHERE type = 'table' AND sql IS NOT NULL "
                                         "ORDER BY rowid").fetchall():
                    db.execute(sql)
                schema_taken = True
            runs = db.execute("SELECT runId FROM r.run").fetchall()
            if len(runs) != 1:
                raise ResultsError("%s holds %d runs, not one" % (source, len(runs)))
            old = runs[0][0]
            db.execute("INSERT INTO run (runId, runName, simtimeExp) SELECT ?, runName, simtimeExp FROM r.run", (number,))
            db.execute("INSERT INTO runAttr (runId, attrName, attrValue) SELECT ?, attrName, attrValue FROM r.runAttr",
                       (number,))
            db.executemany("INSERT INTO runItervar (runId, itervarName, itervarValue) VALUES (?, ?, ?)",
                           [(number, name, value) for name, value in itervars.items()])
            for table, key in (("scalar", "scalarId"), ("statistic", "statId")):
                shift = db.execute("SELECT COALESCE(MAX(%s), 0) FROM main.%s" % (key, table)).fetchone()[0]
                columns = _columns(db, "r", table)
                taken = ", ".join("%s + %d" % (c, shift) if c == key else "?" if c == "runId" else c for c in columns)
                db.execute("INSERT INTO main.%s (%s) SELECT %s FROM r.%s WHERE runId = ?" % (
                    table, ", ".join(columns), taken, table), (number, old))
                db.execute("INSERT INTO main.%sAttr (%s, attrName, attrValue) SELECT a.%s + %d, a.attrName, a.attrValue "
                           "FROM r.%sAttr a JOIN r.%s t USING (%s) WHERE t.runId = ?" % (
                               table, key, key, shift, table, table, key), (old,))
        except sqlite3.Error as e:
            raise ResultsError("%s: %s" % (source, e))
        finally:
            db.commit()
            db.execute("DETACH DATABASE r")
