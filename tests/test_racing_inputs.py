"""Python objects that other threads change while an entry reads them: bytearrays resized and dicts
rewritten while a resource rebuilds from them, a constructor's keyword dict rewritten while the
constructor runs, a head's level list rewritten while the head is built. Every call gives a result
(or the entry's own ValueError), never a crash. On a free-threaded interpreter these calls run with
no lock at all; on the standard one the threads interleave between the interpreter's steps."""
import functools
import subprocess
import sys
import threading

import numpy as np
import pytest

from test_reliability import bind_resource, sim_resource
import resource_fixtures_ext as fe

vh = pytest.importorskip("vanto_hairkit_native")

CALLS = 400
CHANGERS = 3
# Large enough that the allocator maps a bytearray's memory on its own, so memory read after the
# bytearray gave it up is unmapped rather than merely stale.
BIG = 1 << 20


@pytest.fixture(autouse=True)
def short_switches():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


def run_racing(call, changers, calls=CALLS, allowed=(ValueError,)):
    """Runs `call` `calls` times while the `changers` (functions of a stop event) run in threads;
    returns the outcomes (results, or the text of an `allowed` error)."""
    stop = threading.Event()
    errors = []

    def guard(f):
        try:
            f(stop)
        except BaseException as e:  # reported to the test
            errors.append(e)
            stop.set()

    threads = [threading.Thread(target=guard, args=(f,), daemon=True) for f in changers]
    for t in threads:
        t.start()
    outcomes = []
    try:
        for _ in range(calls):
            try:
                outcomes.append(call())
            except allowed as e:
                outcomes.append(str(e))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []
    return outcomes


def outcome(call):
    try:
        return call()
    except ValueError as e:
        return str(e)


def resizer(ba, sizes):
    """Grows and shrinks `ba` between the given sizes; a resize refused while an entry holds the
    bytearray's buffer raises BufferError, which is the point."""
    def run(stop):
        k = 0
        while not stop.is_set():
            n = sizes[k % len(sizes)]
            k += 1
            try:
                if n > len(ba):
                    ba.extend(b"\1" * (n - len(ba)))
                else:
                    del ba[n:]
            except BufferError:
                pass
    return run


def strand_set():
    return vh.StrandSet(*fe.groom_set(strands=3)[:2])


# (resource, rebuild with the value at one stream, the key of that stream in the dict)
REBUILDS = {
    "StrandSet.rebuild": (strand_set, lambda r, d: r.rebuild(d), 196),
    "BindResource.rebuild": (bind_resource, lambda r, d: r.rebuild(d), 0),
    "SimResource.rebuild gpu": (sim_resource, lambda r, d: r.rebuild(d, {}), 36),
    "SimResource.rebuild cpu": (sim_resource, lambda r, d: r.rebuild({}, {504: (1, d[504])}), 504),
}


@pytest.mark.parametrize("name", list(REBUILDS))
def test_rebuild_while_bytearrays_resize_and_the_dict_changes(name):
    make, rebuild, key = REBUILDS[name]
    r = make()
    shared = bytearray(b"\1" * BIG)
    values = {key: shared}

    def rewrite(stop):
        # Fresh values in and out of the dict: the one a rebuild took must stay alive for it.
        k = 0
        while not stop.is_set():
            k += 1
            values[key] = bytearray(b"\1" * (BIG if k % 2 else 16)) if k % 3 else shared

    # One resizer: the interpreter's bytearray is not itself safe against two threads resizing it.
    outcomes = run_racing(lambda: rebuild(r, values), [resizer(shared, [0, BIG, 7, 2 * BIG]), rewrite])
    # A value read while another thread writes it may hold anything (a grown bytearray is filled
    # after it is resized), so each outcome is only a result or the entry's error; once the threads
    # stop the rebuild gives the serial result again.
    for out in outcomes:
        assert isinstance(out, str) or (isinstance(out[0], bytes) and len(out[1]) == 16)
    assert outcome(lambda: rebuild(r, values)) == outcome(lambda: rebuild(r, {key: bytes(values[key])}))


def test_constructor_keywords_from_a_dict_another_thread_rewrites():
    """A partial object hands its own keyword dict to the constructor: another thread replacing
    the value drops the old array while the constructor may still be reading it."""
    rng = np.random.default_rng(60)
    points = rng.random((500, 3))
    q = rng.random((50, 3))
    make = functools.partial(vh.PointTree, points=points.copy())
    expected = vh.PointTree(points).query(q, k=2)

    def rewrite(stop):
        while not stop.is_set():
            make.keywords["points"] = points.copy()

    outcomes = run_racing(lambda: make().query(q, k=2), [rewrite] * CHANGERS)
    for d, i in outcomes:
        np.testing.assert_array_equal(d, expected[0])
        np.testing.assert_array_equal(i, expected[1])


def test_head_from_a_level_list_another_thread_rewrites():
    """The items of `lods` are taken with strong references: another thread replacing them drops
    the old tuples and their arrays while the head reads them."""
    from caller_writes_cases_core import sheet

    levels = [sheet(6, 5, seed=1), sheet(4, 4, seed=2)]
    lods = [tuple(a.copy() for a in lod) for lod in levels]
    q = np.random.default_rng(61).uniform(-0.1, 0.1, (100, 3))
    expected = vh.StrandHead(levels).nearest(q, candidates=6)

    def rewrite(stop):
        k = 0
        while not stop.is_set():
            k += 1
            lods[k % 2] = tuple(a.copy() for a in levels[k % 2])

    outcomes = run_racing(lambda: vh.StrandHead(lods).nearest(q, candidates=6), [rewrite] * CHANGERS)
    for out in outcomes:
        for got, want in zip(out, expected):
            np.testing.assert_array_equal(got, want)


@pytest.mark.filterwarnings("ignore:Setting the shape:DeprecationWarning")
def test_arrays_given_new_shapes_by_another_thread():
    """Setting an array's shape replaces (and frees) its list of dimensions: an entry reads the
    shape it checked, never the array's list again. Each call gives the serial result or refuses
    the shape it met."""
    from caller_writes_cases_core import sphere

    points, triangles = sphere(2)
    tris = np.ascontiguousarray(np.concatenate([triangles + k * len(points) for k in range(3)]))
    rows = np.random.default_rng(62).normal(size=(3000, 3))
    counts = np.full(500, 6, np.int64)
    expected = (vh.mesh_pieces(3 * len(points), tris), vh.strand_lengths(rows, counts))
    t, n = len(tris), len(rows)

    def reshaper(a, shapes):
        def run(stop):
            k = 0
            while not stop.is_set():
                k += 1
                a.shape = shapes[k % len(shapes)]
        return run

    def call():
        return vh.mesh_pieces(3 * len(points), tris), vh.strand_lengths(rows, counts)

    outcomes = run_racing(call, [reshaper(tris, [(t, 3), (3 * t,), (3, t), (t, 3)]),
                                 reshaper(rows, [(n, 3), (3, n), (3 * n,), (n, 3)])],
                          allowed=(ValueError, TypeError))
    for out in outcomes:
        if not isinstance(out, str):
            np.testing.assert_array_equal(out[0], expected[0])
            np.testing.assert_array_equal(out[1], expected[1])


FIRST_CALLS_SCRIPT = r"""
import inspect, threading, vanto_hairkit_native as vh
entries = []
for n in sorted(dir(vh)):
    obj = getattr(vh, n)
    if n.startswith("_") or isinstance(obj, type) or not callable(obj):
        continue
    entries.append((n, obj, list(inspect.signature(obj).parameters)))
THREADS = 8
barrier = threading.Barrier(THREADS)
seen = [[] for _ in entries]

def first_calls():
    for k, (n, f, params) in enumerate(entries):
        barrier.wait()
        try:
            f(**{p: None for p in params})
            seen[k].append("returned")
        except (TypeError, ValueError) as e:
            seen[k].append(type(e).__name__ + ": " + str(e))

threads = [threading.Thread(target=first_calls) for _ in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for (n, _, _), outs in zip(entries, seen):
    assert len(set(outs)) == 1 and "keyword" not in outs[0], (n, sorted(set(outs)))
print(len(entries))
"""


def test_first_keyword_calls_from_many_threads_at_once():
    """An entry learns its parameter names on its first call: the first calls of every function,
    all by keyword and made by eight threads at once, match their arguments alike (in a fresh
    interpreter per run, since the names are learned once per process)."""
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", FIRST_CALLS_SCRIPT], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr[-3000:]
        assert int(r.stdout) > 40
