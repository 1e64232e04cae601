"""The outcome of a read by tarvel and by vantros, in one form, so that the two can be compared:
("ok", bits) with the binary32 bit patterns of every value, parameters x blocks, or
("failed", line) with the line at which the read stopped (tarvel's failure report gives it)."""

import os
import re
import tempfile

import numpy as np

import tarvel
import vantros

REPORT_LINE = re.compile(rb"while reading '.*', line (\d+)\n", re.S)


def tarvel_outcome(path, n_digits):
    """tarvel's outcome; its reports on fds 1 and 2 are captured and read for the line."""
    with tempfile.TemporaryFile() as report:
        saved = os.dup(1), os.dup(2)
        os.dup2(report.fileno(), 1)
        os.dup2(report.fileno(), 2)
        try:
            times, columns = tarvel.zorn_read_vantros(path, n_digits)
        except BaseException as error:  # noqa: BLE001
            assert type(error).__name__ == "ReaderAbort", repr(error)
            report.seek(0)
            found = REPORT_LINE.findall(report.read())
            if str(error).startswith("Plot file not found!"):
                return ("failed", None)
            return ("failed", int(found[-1]))
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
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
