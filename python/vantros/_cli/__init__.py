"""The ``vantros`` command line: ``vantros info``, ``vantros convert``, ``vantros plot``, ``vantros diff``.

Exit codes: 0 on success, 1 when any file failed (each failure printed on standard
error as ``FILE, line N: reason``; the other files are still worked on), 2 on a
usage error (an unknown option, format or parameter name, a missing library).
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from typing import Any, List, NoReturn, Optional

from .._errors import IncompleteFileWarning
from . import convert, diff, info, plot
from .options import url_files
from .runner import UsageError, workers_left
from .terminal import shown

EPILOG = """\
exit codes: 0 success, 1 a file failed (the others are still done), 2 a usage error
(diff: 0 within tolerance, 1 different, 2 a usage error or a file that cannot be read).
See 'vantros COMMAND --help' for each command."""


class Parser(argparse.ArgumentParser):
    """argparse, with the arguments that its error messages echo (``unrecognized arguments: ...``)
    shown without their control characters; the subcommands' parsers are of this class too."""

    def error(self, message: str) -> NoReturn:
        super().error(shown(message))


class Version(argparse.Action):
    """``--version``: prints ``vantros VERSION`` (the installed distribution's) and exits; the version is
    looked up only then."""

    def __init__(self, option_strings: List[str], dest: str, help: Optional[str] = None) -> None:
        super().__init__(option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: Optional[str] = None) -> NoReturn:
        from .. import __version__

        print(f"{parser.prog} {__version__}")
        parser.exit()


def parser() -> argparse.ArgumentParser:
    top = Parser(prog="vantros", description="VANTROS plot files: look inside, convert, plot.", epilog=EPILOG,
                 formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    top.add_argument("--version", action=Version, help="show the version of vantros and exit")
    commands = top.add_subparsers(title="commands", metavar="COMMAND", dest="command", required=True)
    for command in (info, convert, plot, diff):
        command.add_parser(commands)
    return top


def _warning_shown(message: Any, category: Any, filename: str, lineno: int, file: Any = None,
                   line: Optional[str] = None) -> None:
    print(shown(f"warning: {message}"), file=sys.stderr, flush=True)


def main(argv: Optional[List[str]] = None) -> int:
    args = parser().parse_args(argv)
    code = _run(args)
    if workers_left():
        # A run that stopped (Ctrl-C, a usage error) ended its reads and removed its outputs; a read
        # blocked in opening a FIFO cannot be ended, and the interpreter's exit would wait for it.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(code)
    return code


def _run(args: argparse.Namespace) -> int:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always", IncompleteFileWarning)
            warnings.showwarning = _warning_shown
            args.files = url_files(args.files, args.storage_options)
            return int(args.run(args))
    except (UsageError, ImportError) as error:
        # (ImportError: the library of a URL's protocol, gcsfs for gcs:// say, is not installed; fsspec's
        # message names it.)
        print(shown(f"vantros {args.command}: error: {error}"), file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of standard output went away (``vantros info ... | head``).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
