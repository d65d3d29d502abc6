"""The array boundary: what is accepted, how it is read, and every refusal's text."""
import threading
import time

import numpy as np
import pytest

import vanto_hairkit_native as vh

F64 = np.float64
I64 = np.int64
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def misaligned_f64(rows):
    raw = np.zeros(rows * 24 + 1, dtype=np.uint8)
    return raw[1:].view(F64).reshape(rows, 3)


# (helper, value, extra, exception type, message, carries the parameter note)
REFUSALS = [
    ("rows3", [[1.0, 2.0, 3.0]], None, TypeError, "'list' object is not an instance of 'ndarray'", True),
    ("rows3", None, None, TypeError, "'None' is not an instance of 'ndarray'", True),
    ("rows3", np.zeros(15), None, TypeError, "dimensionality mismatch:\n from=1, to=2", True),
    ("rows3", np.zeros((5, 3), np.float32), None, TypeError, "type mismatch:\n from=float32, to=float64", True),
    ("rows3", np.zeros((5, 3), ">f8"), None, TypeError, "type mismatch:\n from=>f8, to=float64", True),
    ("rows3", np.zeros((0, 4)), None, ValueError, "Expected (n, 3) array", False),
    ("rows3", np.zeros((5, 4)), None, ValueError, "Expected (n, 3) array", False),
    ("rows3", np.asfortranarray(np.arange(15.0).reshape(5, 3)), None, TypeError, NOT_CONTIGUOUS, False),
    ("rows3", np.zeros((5, 4))[:, :3], None, TypeError, NOT_CONTIGUOUS, False),
    ("rows3", np.zeros((10, 3))[::2], None, TypeError, NOT_CONTIGUOUS, False),
    ("rows3", misaligned_f64(4), None, TypeError, NOT_CONTIGUOUS, False),
    ("counts", np.array([2, 0, 1], I64), None, ValueError, "Every strand needs a point", False),
    ("counts", np.array([3, -1], I64), None, ValueError, "Every strand needs a point", False),
    ("counts", np.array([1, 2, 3, 4], I64)[::2], None, TypeError, NOT_CONTIGUOUS, False),
    ("counts", np.array([1, 2], np.int32), None, TypeError, "type mismatch:\n from=int32, to=int64", True),
    ("strand_counts", np.array([2, 2], I64), 5, ValueError, "The strands' point counts don't add up to their points", False),
    ("strand_counts", np.array([], I64), 1, ValueError, "The strands' point counts don't add up to their points", False),
    ("strand_counts", np.array([2**62, 2**62, 2**62, 2**62 + 5], I64), 5, ValueError,
     "The strands' point counts don't add up to their points", False),
    ("triangles", np.zeros((2, 4), I64), None, ValueError, "Triangles need three columns", False),
    ("triangles", np.zeros((0, 2), I64), None, ValueError, "Triangles need three columns", False),
    ("triangles", np.array([[0, 1, -1]], I64), None, ValueError, "A triangle names a negative or too large vertex", False),
    ("triangles", np.array([[0, 4294967296, 1]], I64), None, ValueError, "A triangle names a negative or too large vertex", False),
    ("mesh_triangles", np.array([[0, 1, 4294967295]], I64), 3, ValueError, "A triangle names a vertex past the count", False),
    ("mesh_triangles", np.array([[0, 1, 3]], I64), 3, ValueError, "A triangle names a vertex past the count", False),
    ("indices", np.array([0, 3], I64), 3, ValueError, "The cloth refers to a point it doesn't have", False),
    ("indices", np.array([-1], I64), 3, ValueError, "The cloth refers to a point it doesn't have", False),
    ("corner_uvs", np.zeros((2, 3, 2)), 3, ValueError, "Every triangle needs a UV at each corner", False),
    ("corner_uvs", np.zeros((2, 2, 3)), 2, ValueError, "Every triangle needs a UV at each corner", False),
    ("corner_uvs", np.zeros((2, 3, 4))[:, :, :2], 2, TypeError, NOT_CONTIGUOUS, False),
    ("lods", "abc", None, TypeError, None, True),
    ("lods", 5, None, TypeError, "'int' object is not an instance of 'Sequence'", True),
    ("lods", [[np.zeros((1, 3)), np.zeros((0, 3), I64)]], None, TypeError, "'list' object is not an instance of 'tuple'", True),
    ("lods", [(np.zeros((1, 3)), np.zeros((0, 3), I64), 1)], None, ValueError,
     "expected tuple of length 2, but got tuple of length 3", True),
    ("lods", [(np.zeros((1, 3)), np.zeros((0, 3), np.int32))], None, TypeError, "type mismatch:\n from=int32, to=int64", True),
    ("lods", [(np.zeros((2, 3)), np.array([[0, 1, 2]], I64))], None, ValueError, "A triangle names a vertex past the count", False),
    ("lods", [(np.zeros((2, 2)), np.zeros((0, 3), I64))], None, ValueError, "Expected (n, 3) array", False),
    ("bool", 1, None, TypeError, "'int' object is not an instance of 'bool'", True),
    ("bool", None, None, TypeError, "'None' is not an instance of 'bool'", True),
]


@pytest.mark.parametrize("helper,value,extra,exc,message,noted", [r for r in REFUSALS if r[3] is not None])
def test_refusals(probe, helper, value, extra, exc, message, noted):
    with pytest.raises(exc) as e:
        probe.boundary(helper, value, extra)
    if message is not None:
        assert str(e.value) == message
    assert getattr(e.value, "__notes__", []) == (["while processing 'value'"] if noted else [])


def test_read_write_borrow_needs_a_writeable_array(probe):
    a = np.zeros((2, 3))
    a.setflags(write=False)
    with pytest.raises(TypeError) as e:
        probe.boundary("rows3_mut", a)
    assert str(e.value) == "The given array is not writeable"
    assert probe.boundary("rows3_mut", np.zeros((2, 3))) == 2


@pytest.mark.parametrize("helper,value,extra,expected", [
    ("rows3", np.zeros((0, 3)), None, 0),
    ("rows3", np.zeros((5, 3)), None, 5),
    ("rows3", np.asfortranarray(np.zeros((1, 3))), None, 1),
    ("rows3", np.zeros((5, 3))[::-1][::-1], None, 5),
    ("counts", np.array([], I64), None, 0),
    ("counts", np.array([1, 2, 3, 4], I64)[::2][:0], None, 0),
    ("strand_counts", np.array([], I64), 0, 0),
    ("strand_counts", np.array([2, 3], I64), 5, 2),
    ("indices", np.array([], I64), 0, 0),
    ("indices", np.array([0, 2], I64), 3, 2),
    ("corner_uvs", np.zeros((0, 3, 2)), 0, 0),
    ("lods", [], None, 0),
    ("lods", ((np.zeros((3, 3)), np.array([[0, 1, 2]], I64)),), None, 1),
    ("bool", True, None, True),
    ("bool", np.bool_(False), None, False),
])
def test_accepted(probe, helper, value, extra, expected):
    assert probe.boundary(helper, value, extra) == expected


def test_triangles_are_read_element_by_element_in_any_layout(probe):
    t = np.array([[0, 1, 2], [3, 4, 5], [6, 7, 8], [2, 1, 0]], I64)
    for view in (t, np.asfortranarray(t), t.T.copy().T, t[::-1][::-1], np.ascontiguousarray(t.T).T):
        got = probe.boundary("triangles", view, None)
        assert got.dtype == np.uint32 and np.array_equal(got, t)
    assert np.array_equal(probe.boundary("triangles", t[::-2], None), t[::-2])
    assert probe.boundary("triangles", np.zeros((0, 3), I64), None).shape == (0, 3)
    assert np.array_equal(probe.boundary("mesh_triangles", np.array([[4294967295 - 1, 0, 0]], I64), 2**32), [[2**32 - 2, 0, 0]])


def test_bytes_pair(probe):
    data, meta = probe.boundary("bytes_pair", None, None)
    assert data == b"" and meta == bytes(range(1, 17))


def test_arrays_held_for_writing_refuse_other_calls(probe):
    a = np.zeros((1000, 3))
    started = threading.Event()
    out = {}

    def hold():
        started.set()
        out["r"] = probe.hold_mut(a, 0.5)

    t = threading.Thread(target=hold)
    t.start()
    started.wait()
    time.sleep(0.15)
    with pytest.raises(TypeError) as e:
        vh.strand_lengths(a, np.array([1000], I64))
    assert str(e.value) == "The given array is already borrowed"
    assert e.value.__notes__ == ["while processing 'points'"]
    # A view of another part of the memory is free.
    t.join()
    assert out["r"] == 1000
    assert vh.strand_lengths(a, np.array([1000], I64)).shape == (1,)


def test_results_are_new_writeable_c_arrays():
    p = np.random.default_rng(0).normal(size=(10, 3))
    r = vh.strand_resample(p, np.array([10], I64), np.array([7], I64))
    assert r.flags.c_contiguous and r.flags.writeable and r.flags.owndata is False
    r[:] = 0  # the memory is ours to change
    e = vh.strand_resample(np.zeros((0, 3)), np.array([], I64), np.array([], I64))
    assert e.shape == (0, 3) and e.dtype == np.float64
