"""``--follow`` of ``vantros info`` and ``vantros plot``: a file that a running simulation writes,
as it grows (``vantros.follow``)."""

from __future__ import annotations

import argparse
import os
import queue
import sys
import threading
from pathlib import Path
from typing import Any, Iterator, List, Optional, Tuple

import numpy as np

from .._errors import PlotFileError
from .._floats import float32_text
from .._follow import FileChangedError, follow
from .._plot import Plot
from .._remote import is_url
from .runner import OutputError, UsageError, failure_text
from .terminal import shown

# matplotlib's backends that draw into files only.
NON_INTERACTIVE = ("agg", "cairo", "pdf", "pgf", "ps", "svg", "template")


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds, not {text}")
    return value


def add_follow_options(parser: argparse.ArgumentParser, what: str) -> None:
    group = parser.add_argument_group("following a file that is being written")
    group.add_argument("-f", "--follow", action="store_true", help=what)
    group.add_argument("--poll", type=seconds, default=1.0, metavar="SECONDS",
                       help="the most seconds between two looks at the file (default 1)")
    group.add_argument("--timeout", type=seconds, metavar="SECONDS",
                       help="end once the file has not grown for this long (default: never)")


def _checked(args: argparse.Namespace) -> str:
    """The one file to follow; a usage error for the options that following does not take."""
    if len(args.files) != 1:
        raise UsageError("--follow follows one FILE")
    if is_url(args.files[0]):
        raise UsageError("--follow follows a local FILE, not a URL")
    for option, given in (("--blocks", args.blocks is not None), ("--partial", args.partial),
                          ("--json", getattr(args, "json", False))):
        if given:
            raise UsageError(f"{option} and --follow cannot be combined")
    if args.poll <= 0:
        raise UsageError("--poll must be more than 0 seconds")
    return str(args.files[0])


def _blocks(path: str, args: argparse.Namespace, columns: Optional[List[Any]]) -> Iterator[Plot]:
    try:
        yield from follow(path, args.n_digits, columns=columns, poll=args.poll, timeout=args.timeout)
    except KeyError as error:
        raise UsageError(f"{path} has no parameter named {error.args[0]!r}") from None
    except IndexError as error:
        raise UsageError(f"{path}: {error}") from None


def _failed(path: str, error: Exception) -> int:
    print(shown(failure_text(path, error)), file=sys.stderr, flush=True)
    return 1


def follow_info(args: argparse.Namespace) -> int:
    """The names, then a line per block as the file grows."""
    path = _checked(args)
    named = False
    try:
        for new in _blocks(path, args, args.columns):
            if not named:
                print("\t".join(shown(name) for name in new.names), flush=True)
                named = True
            rows = new.values.tolist()
            print("\n".join("\t".join(float32_text(np.float32(v)) for v in row) for row in rows), flush=True)
    except BrokenPipeError:
        raise  # (the reader of the lines went away: the command line's own ending)
    except (PlotFileError, FileChangedError, OSError) as error:
        return _failed(path, error)
    return 0


def follow_plot(args: argparse.Namespace) -> int:
    """The curves redrawn at each update: into OUT, replaced whole each time, or in a window."""
    from .convert import no_input_replaced

    path = _checked(args)
    parameters: List[str] = args.parameters
    if args.output is None:
        if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            raise UsageError("no display to show a window on: give -o OUT.png, which is rewritten at each update")
        return _follow_in_window(path, parameters, args)
    out = Path(args.output)
    no_input_replaced([path], [out])
    from .plot import draw

    grown: Optional[Plot] = None
    try:
        for new in _blocks(path, args, parameters):
            grown = _joined(grown, new)
            draw([(path, grown)], parameters, args)
    except (PlotFileError, FileChangedError, OSError) as error:
        return _failed(path, error)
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

    from .plot import compose, figure_size

    if plt.get_backend().lower() in NON_INTERACTIVE:
        raise UsageError(f"matplotlib has no window to show on (its backend is {plt.get_backend()}): "
                         "give -o OUT.png, which is rewritten at each update")
    told: "queue.Queue[Tuple[str, Any]]" = queue.Queue()

    def reader() -> None:
        try:
            for new in _blocks(path, args, parameters):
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
                if isinstance(value, (PlotFileError, FileChangedError, OSError)):
                    return _failed(path, value)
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
