"""Ways of doing one thing timed side by side in one process, their order rotated each round, and their
figures against the first way."""

from __future__ import annotations

import gc
import statistics
import time
from typing import Any, Callable, Dict, List


def rotated_rounds(ways: Dict[str, Callable[[], Any]], rounds: int) -> Dict[str, List[float]]:
    """The seconds of each way in each round; each round starts one way later than the one before."""
    times: Dict[str, List[float]] = {name: [] for name in ways}
    names = list(ways)
    for round_ in range(rounds):
        for name in names[round_ % len(names):] + names[:round_ % len(names)]:
            gc.collect()
            start = time.perf_counter()
            result = ways[name]()
            times[name].append(time.perf_counter() - start)
            del result
    return times


def ways_figures(times: Dict[str, List[float]], size: int, width: int) -> Dict[str, Dict[str, float]]:
    """Prints each way's median, best, throughput over `size` bytes and ratio to the first way's median;
    returns them by way."""
    names = list(times)
    first_median = statistics.median(times[names[0]])
    figures = {}
    for name in names:
        median, best = statistics.median(times[name]), min(times[name])
        ratio = median / first_median
        print(f"  {name:{width}s} median {median * 1e3:8.1f} ms  best {best * 1e3:8.1f} ms  "
              f"{size / median / 1e6:7.0f} MB/s  x{ratio:.2f} of the read")
        figures[name] = {"median_s": median, "best_s": best, "ratio_to_read": ratio}
    return figures
