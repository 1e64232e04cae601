"""What the ``--follow`` of ``vantros info`` and of ``vantros plot`` share: their options, the one local
file they follow, and its blocks as it grows (``vantros.follow``), with the failures told as the other
commands tell them. Each command's follow mode is in its own module."""

from __future__ import annotations

import argparse
import sys
from typing import Any, Iterator, List, Optional

from .._errors import FileChangedError, PlotFileError
from .._follow import follow
from .._plot import Plot
from .._remote import is_url
from .runner import UsageError, failure_text
from .terminal import shown

# What a follow mode tells as the file's failure (and ends with 1).
FOLLOW_FAILURES = (PlotFileError, FileChangedError, OSError)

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
    group.add_argument("--wait", action="store_true",
                       help="wait for a FILE that is not there yet, as tail -F does (within --timeout)")


def no_wait_unfollowed(args: argparse.Namespace) -> None:
    if args.wait and not args.follow:
        raise UsageError("--wait waits for the FILE of --follow")


def checked(args: argparse.Namespace) -> str:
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


def blocks(path: str, args: argparse.Namespace, columns: Optional[List[Any]]) -> Iterator[Plot]:
    try:
        yield from follow(path, args.n_digits, columns=columns, poll=args.poll, timeout=args.timeout,
                          wait=args.wait)
    except KeyError as error:
        raise UsageError(f"{path} has no parameter named {error.args[0]!r}") from None
    except IndexError as error:
        raise UsageError(f"{path}: {error}") from None


def failed(path: str, error: Exception) -> int:
    print(shown(failure_text(path, error)), file=sys.stderr, flush=True)
    return 1


