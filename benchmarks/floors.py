"""What getting a file's bytes out of the page cache costs, for the speed targets to be set against.

- ``readinto_loop``: one thread, ``readinto`` of 1 MiB at a time on an unbuffered file, into one reused
  buffer: the bytes copied once, nothing parsed.
- ``parallel_pread``: as many threads as asked, each reading its slice of the file with ``os.preadv`` (a few
  MiB at a time, the interpreter lock released during each call) into its part of one buffer that the
  caller allocated, and faulted in, beforehand: the copy alone, on every core.

Standard library only: the timing child imports this module under any interpreter.
"""

from __future__ import annotations

import os
import threading
from typing import List, Optional

READINTO_BYTES = 1 << 20
PREAD_BYTES = 4 << 20


def readinto_loop(path: str) -> int:
    """Reads the file once, 1 MiB at a time; returns the bytes read."""
    buf = bytearray(READINTO_BYTES)
    total = 0
    with open(path, "rb", buffering=0) as f:
        readinto = f.readinto
        while True:
            n = readinto(buf)
            if not n:
                return total
            total += n


def pread_buffer(path: str) -> bytearray:
    """A buffer for parallel_pread on the file: its size, its pages faulted in (bytearray fills it)."""
    return bytearray(os.stat(path).st_size)


def parallel_pread(path: str, threads: int, buffer: bytearray) -> int:
    """Reads the file into `buffer` with `threads` threads, one slice each; returns the bytes read."""
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        if size > len(buffer):
            raise ValueError(f"a buffer of {len(buffer)} bytes for a file of {size}")
        view = memoryview(buffer)
        failures: List[Optional[BaseException]] = [None] * threads

        def read_slice(k: int) -> None:
            at, end = size * k // threads, size * (k + 1) // threads
            try:
                while at < end:
                    n = os.preadv(fd, [view[at:min(end, at + PREAD_BYTES)]], at)
                    if n == 0:
                        raise EOFError(f"{path} ended at byte {at} of {size}")
                    at += n
            except BaseException as error:  # handed to the caller below
                failures[k] = error

        workers = [threading.Thread(target=read_slice, args=(k,)) for k in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        for failure in failures:
            if failure is not None:
                raise failure
        return size
    finally:
        os.close(fd)
