"""``vantros diff``: a run compared with a reference run, within tolerances, as ``cmp`` and ``diff`` exit."""

from __future__ import annotations

import argparse
import json
import math
import os
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from .._compare import Comparison, aligned_series, compare
from .._extras import require
from .._output import write_into
from .._plot import Plot
from .convert import no_input_replaced
from .options import add_read_options, add_run_options, read_options, read_plot
from .runner import OutputError, Run, UsageError
from .terminal import shown

DESCRIPTION = """\
Compares OTHER with REFERENCE parameter by parameter: a value is within tolerance when
|other - reference| <= atol + rtol * |reference|, in float64. NaN on both sides at a block
is equal, NaN on one side is a difference; the same infinity on both sides is equal.
Without --interpolate both must have the same blocks at the same times, bit for bit;
with it, OTHER is interpolated linearly onto the reference's times, and reference blocks
outside OTHER's time span are a difference. A parameter on one side only is a difference.

The report names, for each parameter beyond tolerance, the blocks beyond it, the first
of them and the largest absolute difference, with their block number (from 0) and time.

Two folders: the files of the same name in both are compared, each pair reported, and
the files found in one folder only are named (a difference). A folder and a file: the
file is compared with the folder's file of the same name.

With --json: one JSON object {"equal", "times_equal", "only_in_reference",
"only_in_other", "parameters": [{"name", "max_abs", "max_rel", "count", "first_block",
"first_time", "worst_block", "worst_time", "within", "rtol", "atol"}, ...]}, an infinite
difference as null; for two folders {"equal", "only_in_reference", "only_in_other" (the
files), "pairs": [{"reference", "other", and the keys above}, ...]}.

exit codes: 0 within tolerance, 1 different, 2 a usage error or a file that cannot be
read (a line naming it on standard error).
"""
# The parameters that --plot draws: those beyond tolerance with the largest relative differences.
PLOTTED = 4


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("diff", help="compare a run with a reference within tolerances (exit 0, 1 or 2)",
                                 description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("reference", metavar="REFERENCE", help="the reference run: a plot file, a folder or a URL")
    parser.add_argument("other", metavar="OTHER", help="the run compared with it")
    parser.add_argument("--rtol", type=tolerance, default=0.0, help="the relative tolerance (default 0)")
    parser.add_argument("--atol", type=tolerance, default=0.0, help="the absolute tolerance (default 0)")
    parser.add_argument("--tolerance", type=pattern_tolerance, action="append", default=[],
                        metavar="PATTERN=RTOL,ATOL", dest="tolerances",
                        help="the tolerances of the parameters that match PATTERN (fnmatch: 'PRES-*'), either left "
                             "empty for the default ('TEMP-*=,0.5'); the first that matches wins (repeatable)")
    parser.add_argument("-p", "--parameter", action="append", metavar="PARAM", dest="parameters",
                        help="a parameter to compare, by name (repeatable; default: every parameter of REFERENCE)")
    parser.add_argument("--interpolate", action="store_true",
                        help="interpolate OTHER linearly onto the reference's times")
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--plot", metavar="OUT.png",
                        help="draw the worst parameters: both curves and their difference with the tolerance band")
    add_read_options(parser, with_columns=False)
    add_run_options(parser)
    parser.set_defaults(run=run, files=[])


def tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"a tolerance is 0 or more, not {text!r}")
    return value


def pattern_tolerance(text: str) -> Tuple[str, Dict[str, float]]:
    """``PATTERN=RTOL,ATOL``, either number left empty (``PRES-*=1e-3,``)."""
    pattern, equals, numbers = text.rpartition("=")
    parts = numbers.split(",")
    if not equals or not pattern or len(parts) != 2:
        raise argparse.ArgumentTypeError(f"not PATTERN=RTOL,ATOL: {text!r}")
    return pattern, {key: tolerance(part) for key, part in zip(("rtol", "atol"), parts) if part.strip()}


def _pairs(reference: str, other: str) -> Tuple[List[Tuple[str, str, str]], List[str], List[str]]:
    """The (label, reference, other) pairs compared, and the files found in one folder only."""
    folders = os.path.isdir(reference), os.path.isdir(other)
    if folders == (True, True):
        def files(folder: str) -> List[str]:
            return sorted(name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name)))

        in_reference, in_other = files(reference), files(other)
        both = [name for name in in_reference if name in set(in_other)]
        return ([(name, os.path.join(reference, name), os.path.join(other, name)) for name in both],
                [name for name in in_reference if name not in set(in_other)],
                [name for name in in_other if name not in set(in_reference)])
    if folders == (True, False):
        reference = os.path.join(reference, os.path.basename(other))
    elif folders == (False, True):
        other = os.path.join(other, os.path.basename(reference))
    return [(other, reference, other)], [], []


def as_json(comparison: Comparison) -> Dict[str, Any]:
    """The comparison's object for ``json.dumps``: its dict, an infinite difference as null."""
    facts = comparison.as_dict()
    for record in facts["parameters"]:
        for key in ("max_abs", "max_rel"):
            if math.isinf(record[key]):
                record[key] = None
    return facts


def draw(out: str, reference: Plot, other: Plot, comparison: Comparison, interpolate: bool) -> None:
    """The worst parameters, a pair of panels each: both curves against the time, then their difference
    with the band of the tolerance shaded."""
    from matplotlib.figure import Figure

    beyond = sorted((p for p in comparison.parameters if not p.within), key=lambda p: (-p.max_rel, -p.max_abs))
    chosen = (beyond or sorted(comparison.parameters, key=lambda p: -p.max_abs))[:PLOTTED]
    figure = Figure(figsize=(8, 1.0 + 4.0 * max(1, len(chosen))), layout="constrained")
    axes = figure.subplots(2 * max(1, len(chosen)), 1, sharex=True, squeeze=False)[:, 0]
    for k, record in enumerate(chosen):
        time, values, others = aligned_series(reference, other, record.name, interpolate)
        curves, differences = axes[2 * k], axes[2 * k + 1]
        curves.plot(time, values, label=f"reference {reference.path}", linewidth=1.0)
        shown_blocks = len(other) if interpolate else len(time)  # (interpolated: the other at its own times)
        curves.plot(other.time[:shown_blocks], other[record.name][:shown_blocks], label=f"other {other.path}",
                    linewidth=1.0, linestyle="--")
        curves.set_ylabel(record.name)
        curves.legend(fontsize="small")
        band = record.atol + record.rtol * abs(values)
        differences.fill_between(time, -band, band, alpha=0.3, label="tolerance", step="mid")
        differences.plot(time, others - values, linewidth=1.0, color="C3", label="other - reference")
        differences.set_ylabel(f"{record.name} difference")
        differences.legend(fontsize="small")
        for ax in (curves, differences):
            ax.grid(True, linewidth=0.4, alpha=0.5)
    axes[-1].set_xlabel(reference.names[0])
    figure.suptitle(f"{'equal' if comparison.equal else 'not equal'}: {other.path} against {reference.path}")
    image_type = os.path.splitext(out)[1][1:] or None
    try:
        write_into(out, lambda file: figure.savefig(file, format=image_type))
    except OSError as error:
        raise OutputError(f"{out}: {error.strerror or error}") from None
    except ValueError as error:  # an image type that matplotlib does not know
        raise UsageError(f"cannot write {out}: {error}") from None


def run(args: argparse.Namespace) -> int:
    pairs, only_in_reference, only_in_other = _pairs(args.reference, args.other)
    folders = os.path.isdir(args.reference) and os.path.isdir(args.other)
    if args.plot is not None:
        if folders:
            raise UsageError("--plot draws the comparison of two files, not of two folders")
        try:
            require(("matplotlib",), "plot", "diff --plot")
        except ImportError as error:
            raise UsageError(str(error)) from None
        no_input_replaced([args.reference, args.other], [Path(args.plot)])
    options = read_options(args, columns=None)
    keywords: Dict[str, Any] = {"rtol": args.rtol, "atol": args.atol, "tolerances": dict(args.tolerances),
                                "columns": args.parameters, "time": "interpolate" if args.interpolate else "exact"}
    files = Run("diff", [label for label, _, _ in pairs], quiet=args.quiet, jobs=args.jobs)
    sources = {label: (reference, other) for label, reference, other in pairs}

    def work(label: str) -> Tuple[Comparison, Plot, Plot]:
        reference, other = (read_plot(path, options, files.stop.cancel) for path in sources[label])
        try:
            return compare(reference, other, **keywords), reference, other
        except KeyError as error:
            raise UsageError(str(error.args[0])) from None
        except ValueError as error:
            raise UsageError(str(error)) from None

    outcomes: List[Tuple[str, Comparison]] = []
    for label, (comparison, reference, other) in files.each(work):
        outcomes.append((label, comparison))
        if args.plot is not None:
            try:
                draw(args.plot, reference, other, comparison, args.interpolate)
            except OutputError as error:
                files.report(str(error))
                return 2
        if not args.json:
            heading = f"{shown(sources[label][0])} and {shown(sources[label][1])}:\n" if folders else ""
            report = "\n".join(shown(line) for line in str(comparison).splitlines())
            print(heading + report + ("\n" if folders else ""), flush=True)
    equal = not files.failed and not only_in_reference and not only_in_other and all(c.equal for _, c in outcomes)
    if args.json:
        if folders:
            printed: Dict[str, Any] = {
                "equal": equal, "only_in_reference": only_in_reference, "only_in_other": only_in_other,
                "pairs": [{"reference": sources[label][0], "other": sources[label][1], **as_json(c)}
                          for label, c in outcomes]}
        else:
            printed = as_json(outcomes[0][1]) if outcomes else {}
        if outcomes or folders:
            print(json.dumps(printed, allow_nan=False))
    else:
        for name in only_in_reference:
            print(f"Only in {shown(args.reference)}: {shown(name)}")
        for name in only_in_other:
            print(f"Only in {shown(args.other)}: {shown(name)}")
    if files.failed:
        return 2
    return 0 if equal else 1
