"""The read options that the subcommands share (``--n-digits``, ``--columns``,
``--blocks``, ``--partial``) and the read they lead to."""

from __future__ import annotations

import argparse
import json
import re
from typing import Any, Dict, List, Optional, Sequence, Union, cast

from .. import _reader
from .._plot import Plot
from .._read import ReadRequest, _width, read_source
from .._remote import StorageOptionsError, is_url, url_list
from .runner import UsageError, read_progress

Column = Union[str, int]

_INDEX = re.compile(r"[+-]?[0-9]+")
_SLICE = re.compile(r"(-?[0-9]*):(-?[0-9]*)(?::(-?[0-9]*))?")


def _whole(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def width(text: str) -> int:
    """A field width as ``read`` takes it: 0 .. 2**64 - 1."""
    try:
        return cast(int, _width(_whole(text)))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def positive(text: str) -> int:
    value = _whole(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive, not {value}")
    return value


def columns(text: str) -> List[Column]:
    """``PRES-01,3,TEMP-02``: names, and indices as numbered in the file's names (0 the time)."""
    chosen: List[Column] = []
    for item in text.split(","):
        item = item.strip()
        if not item:
            raise argparse.ArgumentTypeError(f"an empty column in {text!r}")
        chosen.append(int(item) if _INDEX.fullmatch(item) else item)
    return chosen


def blocks(text: str) -> slice:
    """``START:STOP[:STEP]`` as in a Python slice, each part optional (``-100:``, ``::10``)."""
    match = _SLICE.fullmatch(text.strip())
    if match is None:
        raise argparse.ArgumentTypeError(f"not START:STOP[:STEP]: {text!r}")
    start, stop, step = (int(part) if part else None for part in match.groups())
    if step == 0:
        raise argparse.ArgumentTypeError("the step of --blocks cannot be zero")
    return slice(start, stop, step)


def storage_options(text: str) -> Dict[str, Any]:
    """A JSON object: the options of the file system of the URLs given (``{"endpoint_url": "..."}``)."""
    try:
        options = json.loads(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"not JSON: {error}") from None
    if not isinstance(options, dict):
        raise argparse.ArgumentTypeError(f"not a JSON object: {text!r}")
    return options


# The names of the storage options whose values are credentials, kept out of every message.
_CREDENTIAL = re.compile(r"key|secret|token|password|passwd|credential|signature", re.IGNORECASE)


def _credentials(options: Any) -> List[str]:
    """The text values of the options (at any depth) whose names say that they are credentials."""
    found: List[str] = []
    if isinstance(options, dict):
        for name, value in options.items():
            if isinstance(value, str) and _CREDENTIAL.search(str(name)):
                found.append(value)
            else:
                found.extend(_credentials(value))
    elif isinstance(options, list):
        for value in options:
            found.extend(_credentials(value))
    return found


def options_refused(error: StorageOptionsError, options: Optional[Dict[str, Any]]) -> UsageError:
    """The usage error of options or a URL that the file system cannot work with, no credential in its words."""
    words = str(error)
    for secret in sorted(_credentials(options), key=len, reverse=True):
        if len(secret) >= 3:
            words = words.replace(secret, "***")
    return UsageError(words)


def url_files(files: Sequence[str], options: Optional[Dict[str, Any]]) -> List[str]:
    """The files given, a URL pattern (which no shell expands) replaced by its matches; a pattern that
    matches nothing, or cannot be listed, stays as it is given, as a shell leaves it, and its read fails;
    options that the file system cannot work with are a usage error."""
    found: List[str] = []
    for name in files:
        if is_url(name) and any(c in name for c in "*?["):
            try:
                found.extend(url_list(name, options))
                continue
            except OSError:
                pass
            except StorageOptionsError as error:
                raise options_refused(error, options) from None
        found.append(name)
    return found


def add_read_options(parser: argparse.ArgumentParser, *, with_columns: bool = True) -> None:
    group = parser.add_argument_group("reading")
    group.add_argument("-n", "--n-digits", type=width, metavar="N",
                       help="the field width (12 or 15); inferred from the first data line when not given")
    if with_columns:
        group.add_argument("--columns", type=columns, metavar="A,B",
                           help="the parameters to keep, names or indices (0 is the time, which is always kept)")
    group.add_argument("--blocks", type=blocks, metavar="START:STOP[:STEP]",
                       help="the blocks to keep, as a Python slice: ::10 every tenth, --blocks=-100: the last hundred "
                            "(with =, as the value starts with -)")
    group.add_argument("--partial", action="store_true",
                       help="a file that ends inside a block gives its complete blocks (with a warning)")
    group.add_argument("--storage-options", type=storage_options, metavar="JSON",
                       help="for URLs (s3://bucket/run*.plt, read with fsspec): the options of their file system, "
                            "a JSON object such as '{\"endpoint_url\": \"http://127.0.0.1:9000\"}'")


def add_run_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    parser.add_argument("-j", "--jobs", type=positive, metavar="N",
                        help="files worked on at once (default: the CPUs this process may use)")


def read_options(args: argparse.Namespace, columns: Optional[Sequence[Column]] = None) -> Dict[str, Any]:
    chosen = columns if columns is not None else getattr(args, "columns", None)
    return {"n_digits": args.n_digits, "columns": chosen, "blocks": args.blocks, "partial": args.partial,
            "storage_options": args.storage_options}


def read_plot(path: str, options: Dict[str, Any], cancel: Optional[_reader.Cancellation]) -> Plot:
    """``vantros.read``, ended when ``cancel`` (the run's ``Stop.cancel``) is set, reporting its progress to
    the run's bar, with a column that the file does not have as a usage error."""
    try:
        request = ReadRequest(options["n_digits"], columns=options["columns"], blocks=options["blocks"],
                              partial=options["partial"], threads=None, cancel=cancel, progress=read_progress(),
                              storage_options=options["storage_options"] if is_url(path) else None)
        return read_source(path, request)
    except KeyError as error:
        raise UsageError(f"{path} has no parameter named {error.args[0]!r}") from None
    except IndexError as error:
        raise UsageError(f"{path}: {error}") from None
    except StorageOptionsError as error:
        raise options_refused(error, options["storage_options"]) from None
