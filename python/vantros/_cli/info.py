"""``vantros info``: what is in a plot file, as text or as JSON."""

from __future__ import annotations

import argparse
import json
from typing import Any, Dict, List, Optional

import numpy as np

from .._plot import Plot
from .._floats import float32_text, json_number
from . import follow
from .follow import add_follow_options
from .options import add_read_options, add_run_options, read_options, read_plot
from .runner import Run
from .terminal import shown

DESCRIPTION = """\
Prints, for each file, the field width, the blocks, the parameters, the time span and
each parameter's min, max and mean (the mean summed in float64; a NaN in a series
makes its min, max and mean NaN).

Names and paths are printed with their control characters escaped as repr() does
(\\x1b, \\n), so that none reaches the terminal; --json has them exactly (JSON escapes).

With --json: a list with one object per file that was read, {"path", "n_digits",
"blocks", "complete", "time": {"first", "last"}, "parameters": [{"name", "min",
"max", "mean"}, ...]}; min, max and the time as the shortest decimal that reads back
to the same float32, the mean as a float64; null for NaN and the infinities (and for
a file without blocks). Files that fail are reported on standard error only.

With --follow (one FILE), as tail -f: a line of the names (tab-separated), then, as the
file grows, a line per block: its time and the values of the --columns (all parameters
when not given), each the shortest decimal that reads back to the same float32, tab-
separated. It ends after --timeout seconds without growth, or on Ctrl-C.
With --wait, a FILE that is not there yet is waited for (as tail -F does); when --timeout
passes before it comes: "FILE: No such file or directory" and the exit status 1.
"""


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("info", help="what is in plot files: width, blocks, parameters, time, min/max/mean",
                                 description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("--json", action="store_true", help="print a JSON list, one object per file")
    add_read_options(parser)
    add_run_options(parser)
    add_follow_options(parser, "print each new block as the file grows, a line each: the time and the --columns")
    parser.set_defaults(run=run)


def summary(plot: Plot) -> Dict[str, Any]:
    """The facts that info prints about one file; numbers as NumPy scalars, None where there are none."""
    blocks = len(plot)
    parameters = []
    for j, name in enumerate(plot.names):
        series = plot[j]
        if blocks:
            with np.errstate(invalid="ignore"):  # inf and -inf in one series: a NaN mean
                low, high, mean = series.min(), series.max(), series.mean(dtype=np.float64)
        else:
            low = high = mean = None
        parameters.append({"name": name, "min": low, "max": high, "mean": mean})
    return {"path": plot.path, "n_digits": plot.n_digits, "blocks": blocks, "complete": plot.complete,
            "time": {"first": plot.time[0] if blocks else None, "last": plot.time[-1] if blocks else None},
            "parameters": parameters}


def as_json(facts: Dict[str, Any]) -> Dict[str, Any]:
    """One file's object for ``json.dumps``: each float32 as the float whose text is its shortest
    float32 text, the means as float64, None for NaN and the infinities."""
    time = facts["time"]
    return {**facts, "time": {"first": json_number(time["first"]), "last": json_number(time["last"])},
            "parameters": [{"name": p["name"], "min": json_number(p["min"]), "max": json_number(p["max"]),
                            "mean": json_number(p["mean"], float32=False)} for p in facts["parameters"]]}


def _g(value: Optional[np.floating]) -> str:
    return "-" if value is None else f"{float(value):.6g}"


def as_text(facts: Dict[str, Any]) -> str:
    """The text for a terminal: the path and the names with their control characters escaped."""
    count = len(facts["parameters"])
    names = [shown(p["name"]) for p in facts["parameters"]]
    lines = [shown(facts["path"]),
             f"  n_digits:   {facts['n_digits'] if facts['n_digits'] is not None else '- (no block to infer it from)'}",
             f"  blocks:     {facts['blocks']}" + ("" if facts["complete"] else " (incomplete: the file ends inside "
                                                  "the block after these)"),
             f"  parameters: {count} (the time and {count - 1} more)"]
    if facts["blocks"]:
        lines.append(f"  time:       {_g(facts['time']['first'])} .. {_g(facts['time']['last'])}")
        width = max(10, *(len(name) for name in names))
        lines.append(f"    {'name':<{width}} {'min':>13} {'max':>13} {'mean':>13}")
        for name, p in zip(names, facts["parameters"]):
            lines.append(f"    {name:<{width}} {_g(p['min']):>13} {_g(p['max']):>13} {_g(p['mean']):>13}")
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    follow.no_wait_unfollowed(args)
    if args.follow:
        return follow_info(args)
    options = read_options(args)
    files = Run("info", args.files, quiet=args.quiet, jobs=args.jobs)
    printed: List[Any] = []
    for _path, facts in files.each(lambda path: summary(read_plot(path, options, files.stop.cancel))):
        if args.json:
            printed.append(as_json(facts))
        else:
            print(("\n" if printed else "") + as_text(facts), flush=True)
            printed.append(facts["path"])
    if args.json:
        print(json.dumps(printed, allow_nan=False))  # (allow_nan=False: a NaN would not be JSON)
    return 1 if files.failed else 0


def follow_info(args: argparse.Namespace) -> int:
    """The names, then a line per block as the file grows."""
    path = follow.checked(args)
    named = False
    try:
        for new in follow.blocks(path, args, args.columns):
            if not named:
                print("\t".join(shown(name) for name in new.names), flush=True)
                named = True
            rows = new.values.tolist()
            print("\n".join("\t".join(float32_text(np.float32(v)) for v in row) for row in rows), flush=True)
    except BrokenPipeError:
        raise  # (the reader of the lines went away: the command line's own ending)
    except follow.FOLLOW_FAILURES as error:
        return follow.failed(path, error)
    return 0
