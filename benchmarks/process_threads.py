"""How many threads this process has, sampled from /proc/self/task while something runs.

A thread that is neither the interpreter's (a ``threading`` thread: its ``native_id``) nor one of those the
process had before (the main thread, a BLAS's pool started by NumPy's import: ``before``) is a reader's, so
``most_reader_threads`` is the most reader threads seen at once. A thread of the interpreter's is in
/proc/self/task before ``threading`` knows it (until it first gets the interpreter lock, up to a switch
interval later), and one that finds nothing to do may end before the next sample sees it; so every thread
that ``threading`` starts meanwhile tells its id through a ``threading.settrace`` hook as it starts
running, and a thread counts as a reader's only if it never was the interpreter's.
"""

from __future__ import annotations

import os
import sys
import threading
import time
from typing import Dict, List, Optional, Set

TASKS = "/proc/self/task"
SETTLE_SECONDS = 1.0


def tasks() -> Set[int]:
    """The ids of the process's threads."""
    return {int(tid) for tid in os.listdir(TASKS)}


def _python_threads() -> Set[int]:
    return {thread.native_id for thread in threading.enumerate()}


class ThreadSampler:
    """Counts the process's threads every `interval` seconds from a thread of its own while the `with`
    block runs (the reads release the interpreter lock, so it runs beside them)."""

    def __init__(self, before: Optional[Set[int]] = None, interval: float = 0.0005) -> None:
        self.before = tasks() if before is None else before
        self.interval = interval
        self.most_tasks = 0
        self.samples: List[Set[int]] = []  # each sample's threads that were not the interpreter's
        self.python: Set[int] = set()  # every thread seen as the interpreter's
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="thread-sampler", daemon=True)

    def _sample(self) -> None:
        now = tasks()
        python = _python_threads()
        self.python |= python
        self.most_tasks = max(self.most_tasks, len(now))
        self.samples.append(now - python - self.before)

    def _run(self) -> None:
        while not self._stop.is_set():
            self._sample()
            self._stop.wait(self.interval)

    def _trace(self, frame, event, arg):
        """The first call in every thread that `threading` starts: its id, then the tracing it had."""
        self.python.add(threading.get_native_id())
        sys.settrace(self._previous_trace)
        return self._previous_trace(frame, event, arg) if self._previous_trace is not None else None

    def __enter__(self) -> "ThreadSampler":
        self._previous_trace = threading.gettrace() if hasattr(threading, "gettrace") else None  # (3.10)
        threading.settrace(self._trace)
        # The threads of an earlier call that are ending (read_many's workers are not joined) have left
        # `threading` already; they go within milliseconds. Threads that stay are counted.
        deadline = time.monotonic() + SETTLE_SECONDS
        while time.monotonic() < deadline and tasks() - self.before - _python_threads():
            time.sleep(0.001)
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()
        self._sample()
        threading.settrace(self._previous_trace)

    def figures(self) -> Dict[str, int]:
        most = max((len(sample - self.python) for sample in self.samples), default=0)
        return {"most_tasks": self.most_tasks, "most_reader_threads": most, "samples": len(self.samples)}
