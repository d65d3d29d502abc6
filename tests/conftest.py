import os
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

import vanto_hairkit_native as vh

# A free-threaded interpreter (3.13t): no call holds the interpreter lock, so calls that keep it on
# the standard interpreter may overlap.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def pytest_configure(config):
    config.addinivalue_line("markers", "runs_last: runs after every other test of the session")


def pytest_report_header(config):
    # Which build the session tests: the development build, or an installed wheel.
    return f"vanto_hairkit_native: {vh.__file__}"


def pytest_collection_modifyitems(items):
    # Checks over what the whole session did (for example which entries released the lock) run last.
    items.sort(key=lambda item: item.get_closest_marker("runs_last") is not None)


@pytest.fixture(scope="session")
def probe():
    return pytest.importorskip("vanto_hairkit_probe")


class _MissingProbe:
    """Stands in for the test probe where the module has none (an installed wheel): the test that
    reaches for an entry of it is skipped, the module's other tests run."""

    def __getattr__(self, name):
        if name.startswith("_"):  # what pytest and inspect look for on a module's globals
            raise AttributeError(name)
        pytest.skip(f"needs the test probe (vanto_hairkit_probe.{name})", allow_module_level=True)


def probe_or_stand_in():
    """The test probe module; where it is missing, a stand-in that skips each test using it. For the
    modules of which a few tests also run against the installed wheel (`pytest -m wheel`)."""
    try:
        import vanto_hairkit_probe
    except ImportError:
        return _MissingProbe()
    return vanto_hairkit_probe


def run_python(code, threads=None, env_extra=None):
    """Runs `code` in a fresh interpreter (same module build); returns the CompletedProcess."""
    env = dict(os.environ)
    env.pop("VANTO_HAIRKIT_THREADS", None)
    if threads is not None:
        env["VANTO_HAIRKIT_THREADS"] = str(threads)
    if env_extra:
        env.update(env_extra)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)


def ends(f, limit=120.0):
    """Runs f on a helper thread and returns its result (or raises its exception), failing when it
    has not ended after `limit` seconds. A guard against runaway work on hostile input (a loop
    over a count the input names, a search that never stops), not a speed goal: the limit is far
    above any machine's time for the call, sanitizers included; timing goals live in bench/."""
    import threading

    box = {}

    def run():
        try:
            box["value"] = f()
        except BaseException as e:  # handed to the caller below
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(limit)
    assert not t.is_alive(), f"still running after {limit} s"
    if "error" in box:
        raise box["error"]
    return box.get("value")


def peak_growth_kib(f):
    """Runs f and returns how far (KiB) the process's peak resident size rose above its size before."""
    def status(key):
        with open("/proc/self/status") as s:
            return next(int(line.split()[1]) for line in s if line.startswith(key))
    with open("/proc/self/clear_refs", "w") as c:
        c.write("5")  # the peak starts again from the current size
    before = status("VmRSS")
    f()
    return status("VmHWM") - before


def random_strands(rng, strands, low=1, high=40):
    counts = rng.integers(low, high + 1, size=strands).astype(np.int64)
    points = rng.normal(size=(int(counts.sum()), 3))
    return points, counts
