"""plexa-sweep: many isolated runs of plexa, over the values of its parameters, on this
machine or on a Slurm cluster, each leaving a manifest of its inputs and results.
Exit status: 0 done, 1 a run failed or something went wrong, 2 bad usage or input."""

import argparse
import os
import shlex
import signal
import sys
import time

from . import runs as runs_, sweepfile
from .sweepfile import SweepError

# collect, local and slurm are imported by the commands that use them: a run's start-up
# is part of what a sweep costs.

EXIT_DONE, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


def _shown_path(path):
    rel = os.path.relpath(path)
    return rel if len(rel) < len(path) else path


def command_text(sweep, run):
    p = run.params
    own = runs_.run_environment(run)
    if own["PLEXA_SEED"] == "1":
        del own["PLEXA_SEED"]  # the stream of a run without a seed
    words = ["%s=%s" % (k, shlex.quote(v)) for k, v in own.items()]
    words += [shlex.quote(w) for w in [_shown_path(sweep.binary_of(run))] + sweepfile.options(run, run.front_ends)]
    text = " ".join(words)
    if run.generated:
        text += " + play (generated, seed %d)" % run.seed
    elif "scenario" in p:
        text += " + play " + _shown_path(p["scenario"])
    if p.get("record"):
        text += " + record"
    return text


def cmd_plan(sweep, args):
    from . import collect
    combinations = len(sweep.runs) // sweep.replications
    how = "every combination of [vary]" if sweep.combine == "product" else "the [[row]] tables"
    print("%s: %d runs: %d from %s x %d replication%s, into %s" % (
        _shown_path(sweep.path), len(sweep.runs), combinations, how, sweep.replications,
        "" if sweep.replications == 1 else "s", _shown_path(sweep.out)))
    names = ["run"] + sweep.varying + (["seed"] if sweep.replications > 1 or any(r.generated for r in sweep.runs)
                                       else [])
    table = [[str(r.index)] + [str(collect._cell(r.params.get(n))) for n in sweep.varying] +
             ([str(r.seed)] if "seed" in names else []) for r in sweep.runs]
    widths = [max(len(n), *(len(row[i]) for row in table)) for i, n in enumerate(names)]
    print("  ".join(n.rjust(w) for n, w in zip(names, widths)) + "  command")
    for r, row in zip(sweep.runs, table):
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)) + "  " + command_text(sweep, r))
    return EXIT_DONE


def _report(sweep, manifests, stream=sys.stderr):
    counts = {}
    for m in manifests.values():
        counts[m["status"]] = counts.get(m["status"], 0) + 1
    missing = len(sweep.runs) - len(manifests)
    parts = ["%d ok" % counts.get("ok", 0), "%d failed" % counts.get("failed", 0),
             "%d timed out" % counts.get("timeout", 0)]
    if counts.get("changed"):
        parts.append("%d changed while they ran" % counts["changed"])
    if missing:
        parts.append("%d not made" % missing)
    print("plexa-sweep: %d runs: %s" % (len(sweep.runs), ", ".join(parts)), file=stream)
    for index in sorted(manifests):
        m = manifests[index]
        if m["status"] != "ok":
            print("  run %d %s: %s (%s)" % (index, m["status"], m["reason"], _shown_path(
                runs_.folder(sweep, sweep.runs[index]))), file=stream)


def cmd_run(sweep, args):
    from . import local
    start = time.monotonic()
    try:
        manifests, made, busy = local.run(sweep, args.jobs, _timeout(sweep, args), args.retry)
    except KeyboardInterrupt:
        print("plexa-sweep: interrupted; the runs not finished are made by the next run of this command",
              file=sys.stderr)
        return EXIT_FAILED
    print("plexa-sweep: made %d run%s in %s%s" % (made, "" if made == 1 else "s", local.clock(time.monotonic() - start),
                                                 ", %d being made elsewhere" % busy if busy else ""), file=sys.stderr)
    _report(sweep, manifests)
    ok = len(manifests) == len(sweep.runs) and all(m["status"] == "ok" for m in manifests.values())
    return EXIT_DONE if ok else EXIT_FAILED


def _timeout(sweep, args):
    return args.timeout if args.timeout is not None else sweep.timeout


def cmd_task(sweep, args):
    from . import slurm
    from .isolation import Isolation
    if not 0 <= args.run < len(sweep.runs):
        raise SweepError("run %d: the sweep has runs 0 to %d" % (args.run, len(sweep.runs) - 1))
    run = sweep.runs[args.run]
    slurm.check_planned(sweep, run)
    m = runs_.read_manifest(os.path.join(runs_.folder(sweep, run), runs_.MANIFEST))
    if runs_.complete(m, sweep, run):
        print("plexa-sweep: run %d is complete already (%s)" % (run.index, m["status"]), file=sys.stderr)
        return EXIT_DONE
    def on_term(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, on_term)
    try:
        m = runs_.make(sweep, run, Isolation.find(), _timeout(sweep, args))
    except KeyboardInterrupt:
        runs_.kill_running()
        print("plexa-sweep: run %d interrupted; it leaves no manifest" % run.index, file=sys.stderr)
        return EXIT_FAILED
    if m is None:
        print("plexa-sweep: run %d is being made by another process" % run.index, file=sys.stderr)
        return EXIT_FAILED
    print("plexa-sweep: run %d %s%s" % (run.index, m["status"], ": " + m["reason"] if m["reason"] else ""),
          file=sys.stderr)
    return EXIT_DONE if m["status"] == "ok" else EXIT_FAILED


def cmd_submit(sweep, args):
    from . import slurm
    if not args.slurm:
        raise SweepError("submit needs a cluster: --slurm")
    if args.partition is not None:
        _name_option("partition", args.partition)
    job, todo = slurm.submit(sweep, args.partition, args.max_running, _timeout(sweep, args))
    if job is None:
        print("plexa-sweep: all %d runs are complete; nothing submitted" % len(sweep.runs), file=sys.stderr)
        return EXIT_DONE
    print(job)
    print("plexa-sweep: job %s: %d runs (%s)%s; manifests in %s" % (
        job, len(todo), slurm.ranges(todo), ", at most %d at once" % args.max_running if args.max_running else "",
        _shown_path(os.path.join(sweep.out, "runs"))), file=sys.stderr)
    return EXIT_DONE


def cmd_status(sweep, args):
    from . import collect, slurm
    stale, changed = [], []
    found = collect.manifests(sweep, stale, changed)
    manifests = {r.index: m for r, m in found if m is not None}
    _report(sweep, manifests, sys.stdout)
    unfinished = [r.index for r, m in found
                  if m is None and r.index not in stale + changed and collect.started(sweep, r)]
    if stale:
        print("  made with other inputs or another binary (made again by the next run): %s" % slurm.ranges(stale))
    if changed:
        print("  inputs changed while they ran (made again by the next run): %s" % slurm.ranges(changed))
    if unfinished:
        print("  started, no manifest yet (going on, or interrupted): %s" % slurm.ranges(unfinished))
    return EXIT_DONE


def cmd_collect(sweep, args):
    from . import collect
    if args.by and not args.plot:
        raise SweepError("--by needs --plot X Y")
    if args.png is not None:
        _name_option("png", args.png)
    if args.sqlite is not None:
        _name_option("sqlite", args.sqlite)
    rows = collect.rows(sweep)
    if args.plot:  # before the CSV, which may go to a reader that stops early
        x, y = args.plot
        png = args.png or os.path.join(sweep.out, "%s-%s.png" % (y, x))
        collect.plot(sweep, rows, x, y, args.by, png)
        print("plexa-sweep: wrote %s" % _shown_path(png), file=sys.stderr)
    # Every run's results in one file beside the CSV (in the runs' folder when the CSV goes
    # to standard output).
    database = args.sqlite or (os.path.splitext(args.output)[0] + ".sqlite" if args.output not in (None, "-")
                               else os.path.join(sweep.out, sweep.name + ".sqlite"))
    gathered = collect.gather(sweep, database)
    if gathered:
        print("plexa-sweep: wrote %s (%d run%s)" % (_shown_path(database), gathered, "" if gathered == 1 else "s"),
              file=sys.stderr)
    else:
        print("plexa-sweep: no ok run has a results file: %s not written" % _shown_path(database), file=sys.stderr)
    if args.output in (None, "-"):
        collect.write_csv(sweep, rows, sys.stdout)
        sys.stdout.flush()
    else:
        with open(args.output, "w", newline="") as f:
            collect.write_csv(sweep, rows, f)
    return EXIT_DONE


def _name_option(option, value):
    try:
        sweepfile.check_name(value, "the name")
    except ValueError as e:
        raise SweepError("--%s: %s" % (option, e))


def cmd_scenario(sweep, args):
    if not 0 <= args.run < len(sweep.runs):
        raise SweepError("run %d: the sweep has runs 0 to %d" % (args.run, len(sweep.runs) - 1))
    text = runs_.scenario_of(sweep.runs[args.run])
    if text is None:
        raise SweepError("run %d has no generated scenario" % args.run)
    sys.stdout.write(text)
    return EXIT_DONE


def parser():
    p = argparse.ArgumentParser(prog="plexa-sweep",
                                description="Many isolated runs of plexa over the values of its parameters, "
                                            "on this machine or on a Slurm cluster.",
                                epilog="Exit status: 0 done, 1 a run failed or something went wrong, "
                                       "2 bad usage or input.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add(name, func, help):
        s = sub.add_parser(name, help=help, description=help)
        s.add_argument("file", metavar="FILE", help="the sweep file (TOML)")
        s.add_argument("--binary", help="the plexa binary, in place of the file's")
        s.add_argument("--ctl", help="the plexa-ctl binary, in place of the file's")
        s.add_argument("--out", help="the folder of the runs, in place of the file's")
        s.add_argument("--max-runs", type=_positive(int), default=sweepfile.MAX_RUNS, metavar="N",
                       help="refuse a sweep of more than N runs (default %(default)s)")
        s.set_defaults(func=func)
        return s

    def timeout(s):
        s.add_argument("--timeout", type=_positive(float), metavar="SECONDS",
                       help="stop a run after this long and record it as timed out")

    add("plan", cmd_plan, "check the sweep file and print the runs it makes, numbered")
    s = add("run", cmd_run, "make the runs on this machine, N at a time; complete ones are kept")
    s.add_argument("-j", "--jobs", type=_positive(int), default=len(os.sched_getaffinity(0)),
                   help="runs at once (default: the number of cores, %(default)s)")
    s.add_argument("--retry", action="store_true", help="make again the runs that failed or timed out")
    timeout(s)
    s = add("submit", cmd_submit, "submit the runs without a complete manifest as one job array")
    s.add_argument("--slurm", action="store_true", help="to a Slurm cluster, with sbatch")
    s.add_argument("--partition", help="the Slurm partition")
    s.add_argument("--max-running", type=_positive(int), metavar="M", help="at most M tasks at once")
    timeout(s)
    s = add("task", cmd_task, "make one run (what each task of a job array does)")
    s.add_argument("run", type=int, metavar="RUN", help="the run's number")
    timeout(s)
    add("status", cmd_status, "count the runs that are ok, failed, timed out or not made")
    s = add("collect", cmd_collect, "one CSV row per run (inputs and figures), one results file of all, and a plot")
    s.add_argument("-o", "--output", metavar="CSV", help="write the CSV here (default: standard output)")
    s.add_argument("--plot", nargs=2, metavar=("X", "Y"), help="a PNG of column Y against parameter X (Y,Y2,...: a panel each)")
    s.add_argument("--by", metavar="Z", help="one line per value of parameter Z")
    s.add_argument("--png", metavar="PATH", help="where the plot goes (default: OUT/Y-X.png)")
    s.add_argument("--sqlite", metavar="PATH", help="where the results file of every ok run goes (default: beside "
                                                    "the CSV, as CSV's name with .sqlite; OUT/NAME.sqlite when the "
                                                    "CSV goes to standard output)")
    s = add("scenario", cmd_scenario, "print the generated scenario of a run")
    s.add_argument("run", type=int, metavar="RUN", help="the run's number")
    return p


def _positive(kind):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a number" % text)
        if not value > 0:
            raise argparse.ArgumentTypeError("%r is not above 0" % text)
        return value
    return parse


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        sweep = sweepfile.load(args.file, binary=args.binary, ctl=args.ctl, out=args.out, max_runs=args.max_runs)
        return args.func(sweep, args)
    except SweepError as e:
        print(e, file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        return EXIT_FAILED
    except (OSError, RuntimeError) as e:
        print("plexa-sweep: %s" % e, file=sys.stderr)
        return EXIT_FAILED
