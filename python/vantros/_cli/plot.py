"""``vantros plot``: parameters against the time, several files overlaid, to an image."""

from __future__ import annotations

import argparse
import os
import queue
import sys
import threading
from pathlib import Path
from typing import Any, List, Optional, Tuple

import numpy as np

from .._extras import require
from .._output import write_into
from .._plot import Plot
from .convert import no_input_replaced
from . import follow
from .follow import add_follow_options
from .options import add_read_options, add_run_options, read_options, read_plot
from .runner import OutputError, Run, UsageError
from .terminal import shown

# matplotlib's backends that draw into files only.
NON_INTERACTIVE = ("agg", "cairo", "pdf", "pgf", "ps", "svg", "template")

DESCRIPTION = """\
Draws each parameter given with -p against the time, one panel per parameter (the
time axis shared), every file a line of its own with the file in the legend. The
image type is OUT's suffix (.png, .svg, .pdf, ...). Drawn with matplotlib's Agg
renderer: no display is needed.

With --follow (one FILE), the curves are redrawn as the file grows: OUT is rewritten
at each update (drawn under a temporary name, then renamed over it, so that a viewer
never shows half an image), or, without -o, a window shows them (on a display).
It ends after --timeout seconds without growth, on Ctrl-C, or when the window is closed.
With --wait, a FILE that is not there yet is waited for (as tail -F does); when --timeout
passes before it comes: "FILE: No such file or directory" and the exit status 1.
"""


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("plot", help="parameters against the time, to an image (matplotlib)",
                                 description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("-p", "--parameter", action="append", required=True, metavar="PARAM", dest="parameters",
                        help="a parameter to draw, by name (repeat for more)")
    parser.add_argument("-o", "--output", metavar="OUT.png",
                        help="the image to write (required but with --follow on a display)")
    parser.add_argument("--logx", action="store_true", help="a logarithmic time axis")
    parser.add_argument("--logy", action="store_true", help="logarithmic value axes")
    parser.add_argument("--title", help="a title above the panels")
    add_read_options(parser, with_columns=False)
    add_run_options(parser)
    add_follow_options(parser, "redraw as the file grows: in a window, or OUT rewritten at each update")
    parser.set_defaults(run=run)


def figure_size(parameters: List[str]) -> Tuple[float, float]:
    return (8, 1.0 + 2.4 * len(parameters))


def draw(plots: List[Tuple[str, Plot]], parameters: List[str], args: argparse.Namespace) -> None:
    """Draws the plots into the image ``-o``, written as the library's writers write a path (under a
    temporary name, renamed over it when complete)."""
    from matplotlib.figure import Figure

    figure = Figure(figsize=figure_size(parameters), layout="constrained")
    compose(figure, plots, parameters, args)
    out = args.output
    # The image type from OUT's suffix, as matplotlib tells it from a path's (the file it is given has none).
    image_type = os.path.splitext(out)[1][1:] or None
    try:
        write_into(out, lambda file: figure.savefig(file, format=image_type))
    except OSError as error:
        raise OutputError(f"{out}: {error.strerror or error}") from None
    except ValueError as error:  # e.g. an image type that matplotlib does not know
        raise UsageError(f"cannot write {out}: {error}") from None
    except RuntimeError as error:  # e.g. the program that draws the image type (LaTeX for .pgf) missing
        raise OutputError(f"{out}: {error}") from None


def compose(figure: Any, plots: List[Tuple[str, Plot]], parameters: List[str], args: argparse.Namespace) -> None:
    """The panels, one per parameter, every plot a line in each."""
    axes = figure.subplots(len(parameters), 1, sharex=True, squeeze=False)[:, 0]
    for label, plot in plots:
        for ax, name in zip(axes, parameters):
            ax.plot(plot.time, plot[name], label=label, linewidth=1.0)
    for ax, name in zip(axes, parameters):
        ax.set_ylabel(name)
        ax.grid(True, linewidth=0.4, alpha=0.5)
        if args.logy:
            ax.set_yscale("log")
    if args.logx:
        axes[-1].set_xscale("log")
    axes[-1].set_xlabel(plots[0][1].names[0])
    if len(plots) > 1:
        axes[0].legend(fontsize="small", ncol=max(1, len(plots) // 12 + 1))
    title = args.title if args.title is not None else (plots[0][0] if len(plots) == 1 else None)
    if title:
        figure.suptitle(title)


def run(args: argparse.Namespace) -> int:
    try:
        require(("matplotlib",), "plot", "plot")
    except ImportError as error:
        raise UsageError(str(error)) from None
    follow.no_wait_unfollowed(args)
    if args.follow:
        return follow_plot(args)
    if args.output is None:
        raise UsageError("the following arguments are required: -o/--output (or --follow on a display)")
    no_input_replaced(args.files, [Path(args.output)])
    parameters: List[str] = args.parameters
    options = read_options(args, columns=parameters)
    files = Run("plot", args.files, quiet=args.quiet, jobs=args.jobs)
    plots = list(files.each(lambda path: read_plot(path, options, files.stop.cancel)))
    if not plots:
        return 1
    try:
        draw(plots, parameters, args)
    except OutputError as error:
        files.report(str(error))
        return 1
    return 1 if files.failed else 0


def follow_plot(args: argparse.Namespace) -> int:
    """The curves redrawn at each update: into OUT, replaced whole each time, or in a window."""
    path = follow.checked(args)
    parameters: List[str] = args.parameters
    if args.output is None:
        if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            raise UsageError("no display to show a window on: give -o OUT.png, which is rewritten at each update")
        return _follow_in_window(path, parameters, args)
    out = Path(args.output)
    no_input_replaced([path], [out])

    grown: Optional[Plot] = None
    try:
        for new in follow.blocks(path, args, parameters):
            grown = _joined(grown, new)
            draw([(path, grown)], parameters, args)
    except follow.FOLLOW_FAILURES as error:
        return follow.failed(path, error)
    except OutputError as error:
        print(shown(str(error)), file=sys.stderr, flush=True)
        return 1
    return 0


def _joined(grown: Optional[Plot], new: Plot) -> Plot:
    if grown is None:
        return new
    return Plot(new.names, np.concatenate([np.asarray(grown).T, np.asarray(new).T], axis=1), new.n_digits, new.path)


def _follow_in_window(path: str, parameters: List[str], args: argparse.Namespace) -> int:
    """A window redrawn as blocks come; the file is followed in a thread, so that the window stays
    responsive between looks. Closing the window ends it."""
    import matplotlib.pyplot as plt

    if plt.get_backend().lower() in NON_INTERACTIVE:
        raise UsageError(f"matplotlib has no window to show on (its backend is {plt.get_backend()}): "
                         "give -o OUT.png, which is rewritten at each update")
    told: "queue.Queue[Tuple[str, Any]]" = queue.Queue()

    def reader() -> None:
        try:
            for new in follow.blocks(path, args, parameters):
                told.put(("blocks", new))
            told.put(("end", None))
        except BaseException as error:  # handed to the main thread
            told.put(("failed", error))

    threading.Thread(target=reader, name="vantros-follow", daemon=True).start()
    figure = plt.figure(figsize=figure_size(parameters), layout="constrained")
    plt.show(block=False)
    grown: Optional[Plot] = None
    while plt.fignum_exists(figure.number):
        updated = False
        while not told.empty():
            kind, value = told.get()
            if kind == "failed":
                if isinstance(value, follow.FOLLOW_FAILURES):
                    return follow.failed(path, value)
                raise value
            if kind == "end":  # (the file stopped growing: the window stays until closed)
                if updated and grown is not None:
                    figure.clear()
                    compose(figure, [(path, grown)], parameters, args)
                plt.show()
                return 0
            grown = _joined(grown, value)
            updated = True
        if updated and grown is not None:
            figure.clear()
            compose(figure, [(path, grown)], parameters, args)
            figure.canvas.draw_idle()
        plt.pause(0.1)
    return 0
