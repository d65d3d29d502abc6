"""cloth_compile_guides and the CompiledDraft class: argument and input errors in their order,
ribbons read in index order, the draft's members against the compiler's record and SciPy."""
import re
import threading
import time

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import dijkstra

import vanto_hairkit_native as vh

F32 = np.float32
NOT_CONTIGUOUS = "^The given array is not contiguous or is misaligned\\.$"
BAD_REF = "^A tether names a guide point the guides don't have$"
BAD_ROWS = "^Ribbon rows must be \\(rows, 2, 3\\)$"
BAD_FIELD = "^Ribbon field must match rows shape$"


def ribbon(rows, fields=None):
    rows = np.asarray(rows, F32).reshape(-1, 2, 3)
    R = len(rows)
    if fields is None:
        fields = [np.arange(2 * R, dtype=F32).reshape(R, 2) + 10 * k for k in range(5)]
    return (rows, *fields)


def ladder(R, x=0.0):
    return ribbon([[[x, 0, r], [x + 1, 0, r]] for r in range(R)])


def random_ribbon(r, R, x=0.0):
    rows = r.normal(scale=0.01, size=(R, 2, 3)) + [x, 0, 0]
    rows[:, 1, 0] += 0.03
    rows[:, :, 1] -= 0.02 * np.arange(R)[:, None]
    return ribbon(rows, [r.random((R, 2)).astype(F32) for _ in range(5)])


def strided(a):
    """The same values in a non-contiguous view (every second entry of a doubled array)."""
    big = np.repeat(a, 2, axis=0)
    return big[::2]


def with_item(rb, k, value):
    return tuple(value if i == k else a for i, a in enumerate(rb))


def notes(e):
    return getattr(e.value, "__notes__", [])


# --- the empty call, the class and the signature ------------------------------------------


def test_empty_call_and_class():
    d = vh.cloth_compile_guides([], [])
    assert type(d) is vh.CompiledDraft and d.fixed == 0 and d.ribbon_rows == []
    assert d.points.shape == (0, 3) and d.points.dtype == F32
    assert d.distances.shape == (0,) and d.distances.dtype == F32
    assert vh.CompiledDraft.__doc__ is None and vh.CompiledDraft.__text_signature__ is None
    with pytest.raises(TypeError):
        vh.CompiledDraft()
    assert vh.cloth_compile_guides.__text_signature__ == "(ribbons, tethers)"
    d = vh.cloth_compile_guides(tethers=(), ribbons=(ladder(2),))
    assert d.fixed == 2
    with pytest.raises(TypeError):
        vh.cloth_compile_guides([])
    for name in ("fixed", "points", "ribbon_rows"):
        with pytest.raises(AttributeError):
            setattr(d, name, getattr(d, name))


# --- errors, in the order the entry finds them ----------------------------------------------

GOOD = ladder(3)
# Each case: (ribbons, tethers, error type, message pattern or None, note or None).
ERRORS = {
    # Argument stage: ribbons.
    "str_ribbons": ("abc", [], TypeError, None, "ribbons"),
    "ribbons_not_sequence": (5, [], TypeError, None, "ribbons"),
    "list_as_ribbon": ([list(GOOD)], [], TypeError, None, "ribbons"),
    "five_tuple": ([GOOD[:5]], [], ValueError, "^expected tuple of length 6, but got tuple of length 5$", "ribbons"),
    "float64_rows": ([with_item(GOOD, 0, GOOD[0].astype(float))], [], TypeError, "type mismatch", "ribbons"),
    "float64_rows_before_bad_tether": ([with_item(GOOD, 0, GOOD[0].astype(float))], [5], TypeError, None, "ribbons"),
    "rows_two_dims": ([with_item(GOOD, 0, GOOD[0].reshape(3, 6))], [], TypeError, "dimensionality", "ribbons"),
    "field_three_dims": ([with_item(GOOD, 3, GOOD[3][:, :, None])], [], TypeError, "dimensionality", "ribbons"),
    # Argument stage: tethers, reported before any ribbon shape.
    "bad_tether_before_bad_shape": ([ladder(3)[:1] + (np.zeros((3, 1), F32),) * 5], "x", TypeError, None, "tethers"),
    "tether_not_tuple": ([GOOD], [[True, 0.0, 0.0, []]], TypeError, None, "tethers"),
    "tether_three_tuple": ([GOOD], [(True, 0.0, 0.0)], ValueError, "tuple of length 4, but got tuple of length 3", "tethers"),
    "int_flag": ([GOOD], [(1, 0.0, 0.0, [])], TypeError, None, "tethers"),
    "none_value": ([GOOD], [(True, None, 0.0, [])], TypeError, None, "tethers"),
    "str_pairs": ([GOOD], [(True, 0.0, 0.0, "ab")], TypeError, None, "tethers"),
    "pair_of_three": ([GOOD], [(True, 0.0, 0.0, [((0, 0, 0), (0, 0, 0), (0, 0, 0))])], ValueError, None, "tethers"),
    "ref_of_two": ([GOOD], [(True, 0.0, 0.0, [((0, 0), (0, 0, 0))])], ValueError, None, "tethers"),
    "negative_ref": ([GOOD], [(True, 0.0, 0.0, [((0, 0, 0), (0, -1, 0))])], OverflowError, None, "tethers"),
    "float_ref": ([GOOD], [(True, 0.0, 0.0, [((0, 0, 0), (0, 1.0, 0))])], TypeError, None, "tethers"),
    "huge_ref_before_bad_shape": ([with_item(GOOD, 0, np.zeros((3, 3, 3), F32))],
                                  [(True, 0.0, 0.0, [((2**64, 0, 0), (0, 0, 0))])], OverflowError, None, "tethers"),
    # Input stage: ribbon shapes and memory, no note.
    "rows_3_3_3": ([with_item(GOOD, 0, np.zeros((3, 3, 3), F32))], [], ValueError, BAD_ROWS, None),
    "rows_3_2_4": ([with_item(GOOD, 0, np.zeros((3, 2, 4), F32))], [], ValueError, BAD_ROWS, None),
    "rows_empty_wrong": ([(np.zeros((0, 3, 3), F32),) + (np.zeros((0, 2), F32),) * 5], [], ValueError, BAD_ROWS, None),
    "rows_before_field": ([(np.zeros((3, 3, 3), F32),) + (np.zeros((3, 1), F32),) * 5], [], ValueError, BAD_ROWS, None),
    "field_3_1": ([with_item(GOOD, 1, np.zeros((3, 1), F32))], [], ValueError, BAD_FIELD, None),
    "field_2_2": ([with_item(GOOD, 5, np.zeros((2, 2), F32))], [], ValueError, BAD_FIELD, None),
    "field_4_2": ([with_item(GOOD, 2, np.zeros((4, 2), F32))], [], ValueError, BAD_FIELD, None),
    "field_3_3": ([with_item(GOOD, 4, np.zeros((3, 3), F32))], [], ValueError, BAD_FIELD, None),
    "strided_rows": ([with_item(GOOD, 0, strided(GOOD[0]))], [], TypeError, NOT_CONTIGUOUS, None),
    "strided_rows_before_bad_field": ([with_item(with_item(GOOD, 0, strided(GOOD[0])), 1, np.zeros((1, 2), F32))],
                                      [], TypeError, NOT_CONTIGUOUS, None),
    "strided_field": ([with_item(GOOD, 3, strided(GOOD[3]))], [], TypeError, NOT_CONTIGUOUS, None),
    "strided_field_1_before_bad_field_2": ([with_item(with_item(GOOD, 1, strided(GOOD[1])), 2, np.zeros((1, 2), F32))],
                                           [], TypeError, NOT_CONTIGUOUS, None),
    "bad_field_1_before_strided_field_2": ([with_item(with_item(GOOD, 1, np.zeros((1, 2), F32)), 2, strided(GOOD[2]))],
                                           [], ValueError, BAD_FIELD, None),
    "second_of_three_bad": ([GOOD, with_item(GOOD, 2, np.zeros((3, 1), F32)), with_item(GOOD, 0, strided(GOOD[0]))],
                            [], ValueError, BAD_FIELD, None),
    "ribbon_before_tether_ref": ([GOOD, with_item(GOOD, 1, np.zeros((3, 1), F32))],
                                 [(True, 0.0, 0.0, [((9, 0, 0), (0, 0, 0))])], ValueError, BAD_FIELD, None),
    # Input stage: tether references.
    "side_2": ([GOOD], [(True, 0.0, 0.0, [((0, 0, 0), (0, 1, 2))])], ValueError, BAD_REF, None),
    "row_R": ([GOOD], [(True, 0.0, 0.0, [((0, 3, 0), (0, 0, 0))])], ValueError, BAD_REF, None),
    "guide_count": ([GOOD, GOOD], [(False, 0.0, 0.0, []), (True, 0.0, 0.0, [((0, 0, 0), (2, 0, 0))])], ValueError, BAD_REF, None),
    "row_of_empty_guide": ([GOOD, ladder(0)], [(True, 0.0, 0.0, [((1, 0, 0), (0, 0, 0))])], ValueError, BAD_REF, None),
    "later_pair": ([GOOD], [(True, 0.0, 0.0, [((0, 2, 1), (0, 0, 0)), ((0, 0, 0), (1, 0, 0))])], ValueError, BAD_REF, None),
}


@pytest.mark.parametrize("ribbons, tethers, error, text, note", ERRORS.values(), ids=ERRORS.keys())
def test_errors(ribbons, tethers, error, text, note):
    with pytest.raises(error) as e:
        vh.cloth_compile_guides(ribbons, tethers)
    assert type(e.value) is error and re.search(text or "", str(e.value))
    assert notes(e) == ([f"while processing '{note}'"] if note else [])


def test_accepted_edges():
    # No rows (any strides), an empty pair list, NumPy bools and integer values.
    empty = ribbon(np.zeros((0, 2, 3)), [np.zeros((0, 4), F32)[:, ::2] for _ in range(5)])
    d = vh.cloth_compile_guides([GOOD, empty, ladder(1, x=3)], [(np.True_, 1, 2, []), (False, 0.5, 0.25, ())])
    rows = d.ribbon_rows
    assert [r.shape for r in rows] == [(3, 2), (0, 2), (1, 2)] and all(r.dtype == np.int64 for r in rows)
    assert d.fixed == 4 and len(d.points) == 8
    np.testing.assert_array_equal(rows[0], [[0, 1], [4, 5], [6, 7]])
    np.testing.assert_array_equal(rows[2], [[2, 3]])


def test_cloth_limits():
    with pytest.raises(ValueError, match="^A cloth holds at most 65526 points$"):
        vh.cloth_compile_guides([ladder(1)] * 32764, [])
    with pytest.raises(ValueError, match="^A cloth holds at most 65528 triangle slots$"):
        vh.cloth_compile_guides([ladder(32763)], [])
    assert len(vh.cloth_compile_guides([ladder(1)] * 32763, []).points) == 65526


# --- borrows ------------------------------------------------------------------------------------


def test_arrays_released_after_errors_and_refused_while_held(probe):
    rows = ladder(3)[0]
    flat = rows.reshape(-1).view(np.float64).reshape(3, 3)  # the same memory, as the probe takes it
    rb = (rows,) + GOOD[1:]
    for args in ([rb, with_item(GOOD, 1, np.zeros((3, 1), F32))], []), ([rb], [(True, 0.0, 0.0, [((5, 0, 0), (0, 0, 0))])]):
        with pytest.raises(ValueError):
            vh.cloth_compile_guides(*args)
        assert probe.hold_mut(flat, 0) == 3  # nothing stays borrowed
    # A ribbon array held for writing by another call is refused in the argument stage.
    started = threading.Event()
    t = threading.Thread(target=lambda: (started.set(), probe.hold_mut(flat, 0.5)))
    t.start()
    started.wait()
    time.sleep(0.15)
    with pytest.raises(TypeError) as e:
        vh.cloth_compile_guides([GOOD, rb], [])
    assert str(e.value) == "The given array is already borrowed" and notes(e) == ["while processing 'ribbons'"]
    t.join()
    assert vh.cloth_compile_guides([rb], []).fixed == 2


# --- the draft's contents ----------------------------------------------------------------------


def scipy_distances(points, ribbon_rows, fixed):
    """Shortest paths from the fixed points along the rungs and rails, in float64, as float32."""
    edges = set()
    for g in ribbon_rows:
        for i in range(len(g)):
            edges.add(tuple(sorted(g[i])))
            if i:
                edges |= {tuple(sorted((g[i - 1][0], g[i][0]))), tuple(sorted((g[i - 1][1], g[i][1])))}
    edges = [e for e in edges if not (e[0] < fixed and e[1] < fixed)]
    n = len(points)
    a = np.array([e[0] for e in edges], int)
    b = np.array([e[1] for e in edges], int)
    p = points.astype(float)
    w = np.sqrt(np.sum((p[a] - p[b]) ** 2, axis=1))
    g = coo_matrix((w, (a, b)), shape=(n, n)).tocsr()
    return dijkstra(g, directed=False, indices=range(fixed), min_only=True).astype(F32)


def test_three_row_guide():
    d = vh.cloth_compile_guides([ladder(3)], [])
    assert d.fixed == 2 and len(d.ribbon_rows) == 1
    np.testing.assert_array_equal(d.ribbon_rows[0], [[0, 1], [2, 3], [4, 5]])
    np.testing.assert_array_equal(d.points, ladder(3)[0].reshape(-1, 3))
    np.testing.assert_array_equal(d.distances, [0, 0, 1, 1, 2, 2])


def test_random_guides_against_oracles(probe):
    r = np.random.default_rng(3)
    ribbons = [random_ribbon(r, int(r.integers(0, 40)), x=0.1 * g) for g in range(30)]
    tethers = [(True, 0.5, 1.0, [((g, len(rb[0]) - 1, 1), (g, 0, 0)) for g, rb in enumerate(ribbons) if len(rb[0])])]
    d = vh.cloth_compile_guides(ribbons, tethers)
    rows = d.ribbon_rows
    # Row-0 points first, then the other rows guide by guide; every point once.
    assert d.fixed == 2 * sum(len(rb[0]) > 0 for rb in ribbons)
    expect_first = np.concatenate([rb[0][:1].reshape(-1, 3) for rb in ribbons])
    np.testing.assert_array_equal(d.points[: d.fixed], expect_first)
    for g, rb in enumerate(ribbons):
        np.testing.assert_array_equal(d.points[rows[g]], rb[0])
    np.testing.assert_array_equal(np.sort(np.concatenate([x.ravel() for x in rows])), np.arange(len(d.points)))
    np.testing.assert_array_equal(d.distances, scipy_distances(d.points, rows, d.fixed))
    # The same record as the compiler's own, whatever the thread count.
    full = probe.guides_compile(ribbons, tethers)
    probe.set_threads(1)
    try:
        single = probe.guides_compile(ribbons, tethers)
    finally:
        probe.set_threads(0)
    for key, value in full.items():
        if isinstance(value, np.ndarray):
            assert value.tobytes() == single[key].tobytes(), key
        elif isinstance(value, dict):
            assert all(np.array_equal(value[k], single[key][k]) for k in value), key
    assert len(full["tethers"]) == 1 and full["tethers"][0]["set"]["count"] == single["tethers"][0]["set"]["count"]
    np.testing.assert_array_equal(d.points, full["points"])
    np.testing.assert_array_equal(d.distances, full["distances"])
    for a, b in zip(rows, full["ribbon_rows"]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("which", ["rows", "fields", "all"])
def test_fortran_ribbons_read_in_index_order(probe, which):
    r = np.random.default_rng(5)
    ribbons = [random_ribbon(r, R, x=0.2 * i) for i, R in enumerate([1, 2, 7])]

    pick = {"rows": {0}, "fields": {1, 2, 3, 4, 5}, "all": set(range(6))}[which]

    def fortran(rb):
        return tuple(np.asfortranarray(a) if k in pick else a for k, a in enumerate(rb))

    f_ribbons = [fortran(rb) for rb in ribbons]
    assert not f_ribbons[2][0 if which != "fields" else 1].flags.c_contiguous
    d, f = vh.cloth_compile_guides(ribbons, []), vh.cloth_compile_guides(f_ribbons, [])
    np.testing.assert_array_equal(f.points, d.points)
    np.testing.assert_array_equal(f.distances, d.distances)
    a, b = probe.guides_compile(ribbons, []), probe.guides_compile(f_ribbons, [])
    for k in range(1, 6):
        np.testing.assert_array_equal(b[f"ribbon_field_{k}"], a[f"ribbon_field_{k}"])
    np.testing.assert_array_equal(b["normals"], a["normals"])


# --- distances -------------------------------------------------------------------------------


def test_distances_write():
    d = vh.cloth_compile_guides([ladder(3)], [])
    new = np.array([0.0, 0.5, 1e-30, np.inf, -2.0, np.nan], F32)
    d.distances = new
    got = d.distances
    assert got.dtype == F32 and got.tobytes() == new.tobytes()
    got[:] = 7  # a copy: the draft keeps its values
    assert d.distances.tobytes() == new.tobytes()
    np.testing.assert_array_equal(d.points, ladder(3)[0].reshape(-1, 3))
    d.distances = new[::-1].copy()
    np.testing.assert_array_equal(d.distances, new[::-1])
    empty = vh.cloth_compile_guides([], [])
    empty.distances = np.zeros(0, F32)
    assert empty.distances.shape == (0,)


@pytest.mark.parametrize(
    "value, error, text, note",
    [
        (np.zeros(5, F32), ValueError, "^Distances must match point count$", None),
        (np.zeros(7, F32), ValueError, "^Distances must match point count$", None),
        (np.zeros(6), TypeError, "type mismatch", "values"),
        (np.zeros((6, 1), F32), TypeError, "dimensionality", "values"),
        ([0.0] * 6, TypeError, None, "values"),
        (None, TypeError, None, "values"),
        (np.zeros(12, F32)[::2], TypeError, NOT_CONTIGUOUS, None),
    ],
)
def test_distances_write_errors(value, error, text, note):
    d = vh.cloth_compile_guides([ladder(3)], [])
    with pytest.raises(error) as e:
        d.distances = value
    assert re.search(text or "", str(e.value))
    assert notes(e) == ([f"while processing '{note}'"] if note else [])
    np.testing.assert_array_equal(d.distances, [0, 0, 1, 1, 2, 2])


def test_distances_written_while_read_elsewhere():
    # On a free-threaded interpreter nothing orders a read of the draft and a write of its
    # distances: one that meets the other is refused ("Already borrowed" for the write,
    # "Already mutably borrowed" for a read), and a read never sees a mix of two writes.
    d = vh.cloth_compile_guides([ladder(200)], [])
    n = len(d.points)
    first = d.distances.tobytes()
    values = [np.full(n, 1.5, F32), np.arange(n, dtype=F32)]
    whole = {first} | {v.tobytes() for v in values}
    refused, seen = [], set()
    done = threading.Event()

    def write():
        try:
            for k in range(3000):
                try:
                    d.distances = values[k % 2]
                except RuntimeError as e:
                    refused.append(("write", str(e)))
        finally:
            done.set()

    def read():
        while not done.is_set():
            try:
                seen.add(d.distances.tobytes())
            except RuntimeError as e:
                refused.append(("read", str(e)))

    threads = [threading.Thread(target=write)] + [threading.Thread(target=read) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen <= whole
    assert set(refused) <= {("write", "Already borrowed"), ("read", "Already mutably borrowed")}
    d.distances = values[0]
    assert d.distances.tobytes() == values[0].tobytes()


def test_distances_delete():
    d = vh.cloth_compile_guides([ladder(2)], [])
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del d.distances
    np.testing.assert_array_equal(d.distances, [0, 0, 1, 1])
