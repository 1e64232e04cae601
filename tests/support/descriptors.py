"""File descriptors 1 and 2 pointed elsewhere for the length of a block: tarvel writes its count notice to
fd 1 and its failure reports to fd 2 itself, past sys.stdout and sys.stderr."""

import contextlib
import os
import sys


@contextlib.contextmanager
def redirected(stdout_fd, stderr_fd):
    """fd 1 writes to `stdout_fd` and fd 2 to `stderr_fd` inside the block; both are restored after it."""
    saved = os.dup(1), os.dup(2)
    try:
        os.dup2(stdout_fd, 1)
        os.dup2(stderr_fd, 2)
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        os.close(saved[0])
        os.close(saved[1])


@contextlib.contextmanager
def quiet():
    """File descriptors 1 and 2 and sys.stderr go to /dev/null."""
    null = os.open(os.devnull, os.O_WRONLY)
    old_stderr = sys.stderr
    try:
        with redirected(null, null), open(os.devnull, "w") as sink:
            sys.stderr = sink
            yield
    finally:
        sys.stderr = old_stderr
        os.close(null)
