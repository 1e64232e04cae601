"""Type information for the tarvel extension module."""

from typing import List, Tuple

__all__ = ["zorn_read_vantros"]

def zorn_read_vantros(file_path: str, n_digits: int) -> Tuple[List[float], List[List[float]]]:
    """Reads a VANTROS plot file.

    Returns the time of every output block and, for every further parameter,
    the list of its values, one per block. Every value is the binary32 number
    nearest to the field's decimal text, widened exactly to a Python float.

    Parameters
    ----------
    file_path: str
        the file path
    n_digits: int
        the width of one data field in bytes (12 or 15 in the files VANTROS writes)

    Returns
    -------
    (times, columns): tuple[list[float], list[list[float]]]

    Raises
    ------
    ReaderAbort
        when the file cannot be read or deviates from the format; the message
        says where and how. The type is not importable (its __module__,
        tarvel_runtime, names no module) and derives from BaseException only:
        catch it with ``except BaseException as e`` and test
        ``type(e).__name__ == "ReaderAbort"``.
    TypeError, OverflowError, UnicodeEncodeError
        for arguments that cannot be bound or converted.
    """
    ...
