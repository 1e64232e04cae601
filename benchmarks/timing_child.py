"""A child process that times reads under another interpreter (another version of vantros and tarvel
installed in its own virtual environment), driven by the benchmark over a pipe; and the digest of a result
that both sides compute to check each other bit for bit.

Run as ``PYTHON benchmarks/timing_child.py``, it reads one JSON request a line from stdin and answers one JSON
line on stdout:

- ``{"op": "info"}``: the interpreter and where vantros and tarvel were imported from;
- ``{"op": "digest", "reader": R, "path": P, "n_digits": N}``: one read's ``digest``;
- ``{"op": "time", "reader": R, "path": P, "n_digits": N}``: the seconds of one read (a ``gc.collect()``
  before it, the result released after the clock stops);

with the readers ``vantros`` (``vantros.read(threads=1)``), ``tarvel`` (``tarvel.zorn_read_vantros``) and
``readinto`` (``floors.readinto_loop``, digest: the bytes read). A failure answers ``{"error": text}``.
Imports the standard library, NumPy and the readers alone, so it runs under any version of them. The child
starts in a temporary folder; an isolated one (an old version's environment) also without PYTHONPATH, so
that it imports its own environment's packages, never those that PYTHONPATH points at.
"""

from __future__ import annotations

import gc
import hashlib
import json
import os
import subprocess
import sys
import time
from array import array
from pathlib import Path
from typing import Callable, Iterable, Optional, Tuple

HERE = Path(__file__).resolve().parent


def digest_rows(rows: Iterable[bytes], shape: Tuple[int, int]) -> str:
    """sha256 of the shape and of the binary32 rows (one per parameter, the time first)."""
    h = hashlib.sha256(("%d %d\n" % shape).encode())
    for row in rows:
        h.update(row)
    return h.hexdigest()


def digest_plot(plot) -> str:
    """The digest of a vantros Plot's values (``plot[j]``: the series of parameter j)."""
    rows = len(plot.names)
    return digest_rows((plot[j].tobytes() for j in range(rows)), (rows, len(plot)))


def digest_lists(result) -> str:
    """The digest of tarvel's (times, columns): the same as of a Plot holding the same values."""
    times, columns = result
    rows = [times] + list(columns)
    return digest_rows((array("f", row).tobytes() for row in rows), (len(rows), len(times)))


def _reader(name: str) -> Tuple[Callable[[str, int], object], Callable[[object], str]]:
    if name == "vantros":
        import vantros

        return (lambda path, n_digits: vantros.read(path, n_digits, threads=1)), digest_plot
    if name == "tarvel":
        import tarvel

        return tarvel.zorn_read_vantros, digest_lists
    if name == "readinto":
        import floors

        return (lambda path, n_digits: floors.readinto_loop(path)), str
    raise ValueError(f"unknown reader {name!r}")


def _answer(request: dict) -> dict:
    op = request["op"]
    if op == "info":
        import tarvel
        import vantros

        return {"python": sys.executable, "version": sys.version.split()[0], "vantros": vantros.__file__,
                "tarvel": tarvel.__file__}
    read, digest = _reader(request["reader"])
    path, n_digits = request["path"], request["n_digits"]
    if op == "digest":
        return {"digest": digest(read(path, n_digits))}
    if op == "time":
        gc.collect()
        start = time.perf_counter()
        result = read(path, n_digits)
        seconds = time.perf_counter() - start
        del result
        return {"seconds": seconds}
    raise ValueError(f"unknown op {op!r}")


def serve() -> None:
    for line in sys.stdin:
        try:
            answer = _answer(json.loads(line))
        except Exception as error:  # reported to the benchmark, which stops
            answer = {"error": f"{type(error).__name__}: {error}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


class ChildError(RuntimeError):
    pass


class TimingChild:
    """The benchmark's side: one child under `python`, asked one request at a time."""

    def __init__(self, python: str, cwd: str, isolated: bool) -> None:
        env = dict(os.environ)
        if isolated:
            env.pop("PYTHONPATH", None)
        self.python = python
        self.proc: Optional[subprocess.Popen] = subprocess.Popen(
            [python, str(HERE / "timing_child.py")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            cwd=cwd, env=env)
        self.info = self.ask({"op": "info"})

    def ask(self, request: dict) -> dict:
        assert self.proc is not None and self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise ChildError(f"the timing child under {self.python} ended (exit status {self.proc.wait()})")
        answer = json.loads(line)
        if "error" in answer:
            raise ChildError(f"the timing child under {self.python}: {answer['error']}")
        return answer

    def seconds(self, reader: str, path: str, n_digits: int) -> float:
        return self.ask({"op": "time", "reader": reader, "path": path, "n_digits": n_digits})["seconds"]

    def digest(self, reader: str, path: str, n_digits: int) -> str:
        return self.ask({"op": "digest", "reader": reader, "path": path, "n_digits": n_digits})["digest"]

    def close(self) -> None:
        if self.proc is not None:
            assert self.proc.stdin is not None and self.proc.stdout is not None
            self.proc.stdin.close()  # (the child's loop ends)
            self.proc.wait()
            self.proc.stdout.close()
            self.proc = None

    def __enter__(self) -> "TimingChild":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


if __name__ == "__main__":
    serve()
