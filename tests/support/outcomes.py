"""The outcome of a read in a form that compares:
- a call's result or its exception, as (type name, message), and tarvel's ReaderAbort message;
- tarvel's and vantros's outcome in one form, so that the two can be compared: ("ok", bits) with the
  binary32 bit patterns of every value, parameters x blocks, or ("failed", line) with the line at which the
  read stopped (tarvel's failure report gives it);
- everything a split read by vantros shows."""

import re
import tempfile
import warnings

import numpy as np
import pytest

import tarvel
import vantros
from support.descriptors import redirected
from vantros._read import ReadRequest, read_source

REPORT_LINE = re.compile(rb"while reading '.*', line (\d+)\n", re.S)


def call_outcome(call, *args, **kwargs):
    """("ok", the result) or (the exception's type name, its message): what `call(*args, **kwargs)` gives."""
    try:
        return ("ok", call(*args, **kwargs))
    except BaseException as error:  # noqa: BLE001
        return (type(error).__name__, str(error))


def reader_abort_message(call):
    """Runs `call`, which must fail with ReaderAbort, and returns the message."""
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value).__name__ == "ReaderAbort", repr(caught.value)
    return str(caught.value)


def read_message(path, n_digits):
    return reader_abort_message(lambda: tarvel.zorn_read_vantros(path, n_digits))


def tarvel_outcome(path, n_digits):
    """tarvel's outcome; its reports on fds 1 and 2 are captured and read for the line."""
    with tempfile.TemporaryFile() as report:
        with redirected(report.fileno(), report.fileno()):
            kind, result = call_outcome(tarvel.zorn_read_vantros, path, n_digits)
        if kind != "ok":
            assert kind == "ReaderAbort", (kind, result)
            if result.startswith("Plot file not found!"):
                return ("failed", None)
            report.seek(0)
            return ("failed", int(REPORT_LINE.findall(report.read())[-1]))
    times, columns = result
    table = np.array([times] + columns, dtype=np.float64).reshape(len(columns) + 1, len(times))
    return ("ok", table.astype(np.float32).view(np.uint32))


def plot_bits(plot):
    return plot.values.T.view(np.uint32)


def vantros_outcome(source, n_digits, **options):
    """vantros's outcome; an open failure counts as failing at no line, as tarvel's does."""
    try:
        plot = vantros.read(source, n_digits, **options)
    except vantros.PlotFileError as error:
        return ("failed", error.line)
    except FileNotFoundError:
        return ("failed", None)
    except IsADirectoryError:
        return ("failed", 0)
    return ("ok", plot_bits(plot))


def same(a, b):
    """Outcomes equal, arrays bit for bit."""
    if a[0] != b[0]:
        return False
    if a[0] == "ok":
        return a[1].shape == b[1].shape and np.array_equal(a[1], b[1])
    return a[1] == b[1]


def split_read_outcome(path, n_digits, threads, range_bytes=0, stats=None, **options):
    """Everything a read by `threads` threads shows: the values' bits and the Plot's facts with its warnings,
    or the error. `stats` (a dict) is filled with how the read was done."""
    stats = {} if stats is None else stats
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            request = ReadRequest(n_digits, threads=threads, range_bytes=range_bytes, stats=stats, **options)
            plot = read_source(path, request)
        except vantros.PlotFileError as error:
            return ("failed", error.line, error.parameter, error.reason)
        except (OSError, LookupError) as error:
            return ("raised", type(error).__name__, str(error))
    told = [str(w.message) for w in caught]
    return ("ok", plot.values.view(np.uint32).tobytes(), plot.values.shape, plot.names, plot.n_digits,
            plot.complete, told)
