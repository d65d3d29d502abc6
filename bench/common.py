"""Shared timing helpers for the benchmarks."""
import os
import time

import vanto_hairkit_native  # noqa: F401  (imports the module before the probe name)

try:
    import vanto_hairkit_probe as probe
except ImportError:  # released builds have no probe
    probe = None


def best_of(f, repeat=5, number=1):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            f()
        best = min(best, (time.perf_counter() - t) / number)
    return best


def one_thread(f, repeat=3, number=1):
    """Time of f with the pool capped at one worker (None without the probe)."""
    if probe is None:
        return None
    probe.set_threads(1)
    try:
        return best_of(f, repeat, number)
    finally:
        probe.set_threads(0)


def header(title):
    print(f"{title} (cores: {os.cpu_count()})")


def row(name, ours, peer, peer_name, ours_1t=None):
    unit = lambda t: f"{t * 1e3:9.3f} ms" if t >= 1e-4 else f"{t * 1e6:9.3f} us"
    line = f"  {name:<44} ours {unit(ours)}   {peer_name} {unit(peer)}   ratio {peer / ours:6.2f}x"
    if ours_1t is not None:
        line += f"   (1 thread: {unit(ours_1t)}, {peer / ours_1t:5.2f}x)"
    print(line)
