"""Faults on the road of every call: an application quitting while calls run, sequences that lie
about their length, guide counts of damaged simulation resources, sizes at the edge of NumPy."""

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import peak_growth_kib
import resource_fixtures as fx
import resource_fixtures_ext as fe

vh = pytest.importorskip("vanto_hairkit_native")


# --- interpreter exit with a call in flight ---------------------------------------------------

EXIT_SCRIPT = """
import threading, time, numpy as np, vanto_hairkit_native as vh
rng = np.random.default_rng({run})
{setup}
def spin():
    while True:
        {call}
threading.Thread(target=spin, daemon=True).start()
time.sleep({delay})
"""

# Entries that release the interpreter lock: a function, a method and a constructor. Each call
# takes tens of milliseconds, so the daemon thread is nearly always inside one when the
# interpreter shuts down and ends it.
EXIT_CASES = {
    "function": ("c = np.full(250_000, 8, np.int64); p = rng.random((2_000_000, 3))", "vh.strand_lengths(p, c)"),
    "method": ("t = vh.PointTree(rng.random((100_000, 3))); q = rng.random((50_000, 3))", "t.query(q, k=8)"),
    "constructor": ("x = rng.random((700, 3))", "vh.RbfSystem(x)"),
}
EXIT_RUNS = 20


def test_exit_with_calls_in_flight():
    env = dict(os.environ, VANTO_HAIRKIT_THREADS="2")
    scripts = [(kind, EXIT_SCRIPT.format(run=run, setup=setup, call=call, delay=0.25 + 0.01 * run))
               for kind, (setup, call) in EXIT_CASES.items() for run in range(EXIT_RUNS)]
    failures = []
    for start in range(0, len(scripts), 6):
        batch = [(kind, subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True))
                 for kind, code in scripts[start:start + 6]]
        for kind, proc in batch:
            out, err = proc.communicate(timeout=120)
            if proc.returncode != 0 or err:
                failures.append((kind, proc.returncode, err[-500:]))
    assert failures == []


# --- sequences read item by item ----------------------------------------------------------------

class LyingLength:
    """A sequence of three 1s that claims 2**62 items."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return 1
        raise IndexError


class Endless:
    """A sequence without end whose items count up: 256 is the first that is not a byte."""

    def __getitem__(self, i):
        return i


def strand_set():
    return vh.StrandSet(*fe.groom_set(strands=2)[:2])


def bind_resource():
    return vh.BindResource(*fx.bind_resource({0: bytes(8)}))


def sim_resource():
    return vh.SimResource(*fx.sim_resource())


# (resource, call with the sequence in place of the bytes)
SEQUENCE_CALLS = {
    "StrandSet.rebuild": (strand_set, lambda r, v: r.rebuild({196: v})),
    "BindResource.rebuild": (bind_resource, lambda r, v: r.rebuild({0: v})),
    "SimResource.rebuild gpu": (sim_resource, lambda r, v: r.rebuild({36: v}, {})),
    "SimResource.rebuild cpu": (sim_resource, lambda r, v: r.rebuild({}, {504: (3, v)})),
}


@pytest.mark.parametrize("name", list(SEQUENCE_CALLS))
def test_lying_length_is_only_a_hint(name):
    make, call = SEQUENCE_CALLS[name]
    r = make()
    assert call(r, LyingLength()) == call(r, b"\1\1\1")


@pytest.mark.parametrize("name", list(SEQUENCE_CALLS))
@pytest.mark.parametrize("values, error, text", [
    (range(10**7), ValueError, "bytes must be in range(0, 256)"),
    (Endless(), ValueError, "bytes must be in range(0, 256)"),
    ([1, 2, "x"] + [0] * 10**6, TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_first_bad_item_fails_at_once(name, values, error, text):
    make, call = SEQUENCE_CALLS[name]
    r = make()

    def bad_call():
        with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
            call(r, values)

    assert peak_growth_kib(bad_call) < 8 * 1024


def test_lods_sequence_reads_its_pairs_as_they_come(probe):
    pair = (np.zeros((3, 3)), np.array([[0, 1, 2]], np.int64))

    class LyingLods:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 2:
                return (np.zeros((3, 3)), np.array([[0, 1, 2]], np.int64))  # fresh arrays every time
            raise IndexError

    assert probe.boundary("lods", LyingLods()) == 2
    assert probe.boundary("lods", [pair] * 3) == 3
    with pytest.raises(TypeError, match="'int' object is not an instance of 'tuple'"):
        probe.boundary("lods", [pair, 5] + [pair] * 10**5)


# --- guide counts of a simulation resource ----------------------------------------------------

WIDE_RUN = [(0 << 6) | 1, ((2**26 - 1) << 6) | 1]  # 2^26 - 1 guides of one point


@pytest.mark.parametrize("words, cpu, expected", [
    (WIDE_RUN, {}, None),
    (WIDE_RUN, {420: (4096, bytes(12 * 4096))}, None),
    (WIDE_RUN, {420: (2**32 - 1, bytes(12))}, None),  # a count the image cannot hold
    ([(0 << 6) | 4, (12 << 6) | 4], {420: (2, bytes(24))}, None),
    ([(0 << 6) | 4, (12 << 6) | 4], {420: (3, bytes(36))}, [0, 4, 8]),
    ([(0 << 6) | 4, (12 << 6) | 4], {420: (12, bytes(144))}, [0, 4, 8]),
])
def test_guides_never_outnumber_guide_points(words, cpu, expected):
    s = vh.SimResource(*fx.sim_resource({36: fx.u32s(words), 0: fx.u32s([7])}, cpu=cpu))
    if expected is None:
        with pytest.raises(ValueError, match="The resource is damaged: it lists more guides than guide points"):
            s.guides()
    else:
        assert s.guides()[0].tolist() == expected


# --- sizes at the edge of NumPy -----------------------------------------------------------------

def test_query_with_no_rows_and_huge_k():
    t = vh.PointTree(np.random.default_rng(0).random((10, 3)))
    d, i = t.query(np.empty((0, 3)), k=1000)
    assert d.shape == i.shape == (0, 1000)
    for k in (2**62, 2**63 - 1, 2**63, 2**64 - 1):
        with pytest.raises(MemoryError, match="k times the number of points is too large"):
            t.query(np.empty((0, 3)), k=k)


@pytest.mark.parametrize("shape", [(0, 2**32 - 2), (0, 2**33), (2**32 - 2, 0), (2**40, 0)])
def test_city_block_of_an_empty_grid(probe, shape):
    mask = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=shape, strides=(0, 0))
    for outside_is_set in (False, True):
        assert probe.grid_city_block_distance(mask, outside_is_set).shape == shape


# --- sanitizer builds see the module's own blocks -----------------------------------------------

SANITIZED = os.environ.get("VH_ASAN") == "1"


def test_sanitizer_builds_use_the_system_allocator(probe):
    assert probe.allocator() == ("system" if SANITIZED else "mimalloc")


@pytest.mark.skipif(not SANITIZED, reason="a planted overflow is only safe to run under the sanitizer")
@pytest.mark.parametrize("kind", ["vec", "buf"])
def test_sanitizer_catches_an_overflow_of_a_module_block(kind):
    code = f"import vanto_hairkit_probe as p; p.overflow_plant({kind!r}, 24)"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode != 0
    assert "heap-buffer-overflow" in r.stderr


def test_float32_round_trips_survive_the_optimiser(probe):
    """Values rounded to float32 two at a time keep their rounding (a build-flag guard)."""
    x = np.random.default_rng(0).normal(size=1001)
    got = probe.f32_round_pairs(x)
    assert np.array_equal(got, x.astype(np.float32).astype(np.float64))


@pytest.mark.skipif(SANITIZED, reason="the sanitizer build serves the module's blocks from the system allocator")
def test_only_the_module_binds_to_mimalloc():
    # Imported before NumPy, the module loads the C++ runtime: that runtime must keep its own operator
    # new and delete (mimalloc's library defines them too), and so must everything loaded after it.
    code = ("import vanto_hairkit_native as vh; import numpy as np; import scipy.spatial; "
            "print(vh.strand_lengths(np.zeros((3, 3)), np.array([3], np.int64))[0])")
    env = dict(os.environ, LD_DEBUG="bindings")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert r.returncode == 0, r.stderr[-2000:]
    binders = set()
    for line in r.stderr.splitlines():
        if "binding file " in line and " to " in line and "mimalloc" in line.split(" to ", 1)[1].split(":")[0]:
            binders.add(os.path.basename(line.split("binding file ", 1)[1].split(" [")[0]))
    assert binders, "mimalloc serves the module's blocks"
    assert all(b.startswith(("vanto_hairkit_native", "libmimalloc")) for b in binders), binders
