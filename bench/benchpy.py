"""bench/benchpy.py - what the Python rows of the benchmark share."""

import statistics
import time


def median_of(fn, runs):
    """The median wall time in seconds of runs calls of fn()."""
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)
