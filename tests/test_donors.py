"""DonorRanker: donors of S samples yielded best match first by their chamfer distance to the hair."""
import gc

import numpy as np
import pytest
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from conftest import FREE_THREADED, run_python

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def mean_nearest(rows, points, divisor):
    """The distances from each point to its nearest row, summed in order, divided by `divisor`."""
    if len(points) == 0:
        return 0.0
    _, idx = cKDTree(rows).query(points)
    d = points - rows[idx]
    dist = np.sqrt((d[:, 0] ** 2 + d[:, 1] ** 2) + d[:, 2] ** 2)
    return float(np.add.accumulate(dist)[-1]) / divisor


def reference_scores(hair, donors):
    """Each donor's score computed on its own: forward mean plus backward mean, in the ranker's orders."""
    d_count, s = donors.shape[:2]
    out = []
    for d in range(d_count):
        forward = mean_nearest(hair, donors[d], float(s))
        backward = mean_nearest(donors[d], hair, float(max(len(hair), 1)))
        out.append(backward + forward)
    return np.array(out)


def chamfer(hair, donor):
    """An independent chamfer distance: cKDTree's own distances and NumPy means."""
    forward = cKDTree(hair).query(donor)[0].mean()
    backward = cKDTree(donor).query(hair)[0].mean()
    return forward + backward


@pytest.fixture(scope="module")
def scene():
    rng = np.random.default_rng(51)
    hair = rng.normal(size=(300, 3))
    donors = rng.normal(size=(40, 24, 3)) * rng.uniform(0.5, 2.0, size=(40, 1, 1))
    donors += rng.normal(scale=0.5, size=(40, 1, 3))
    donors[::5] += rng.normal(scale=10.0, size=(8, 1, 3))  # far outside the hair
    return hair, donors


def test_yields_every_donor_in_ascending_score(scene):
    hair, donors = scene
    got = list(vh.DonorRanker(hair, donors))
    idx = [i for i, _ in got]
    scores = np.array([s for _, s in got])
    assert sorted(idx) == list(range(len(donors)))
    assert all(isinstance(i, int) and isinstance(s, float) for i, s in got)
    assert np.all(np.diff(scores) >= 0)
    ref = reference_scores(hair, donors)
    # Bit for bit with the per-donor reference, and close to an independent chamfer distance.
    assert scores.tobytes() == ref[idx].tobytes()
    cham = np.array([chamfer(hair, donors[i]) for i in idx])
    np.testing.assert_allclose(scores, cham, rtol=0, atol=1e-12)


def test_exact_donor_first_and_identical_donors_lower_index_first(scene):
    hair, donors = scene
    hair = hair[:24]
    d = donors.copy()
    d[7] = hair                # the hair itself: score 0.0
    d[20] = d[3]               # a twin of donor 3
    got = list(vh.DonorRanker(hair, d))
    assert got[0] == (7, 0.0)
    pos = {i: k for k, (i, _) in enumerate(got)}
    assert pos[20] == pos[3] + 1
    assert got[pos[3]][1] == got[pos[20]][1]


def test_one_hair_point_backward_is_distance_to_nearest_sample():
    rng = np.random.default_rng(3)
    hair = rng.normal(size=(1, 3))
    donors = rng.normal(size=(5, 7, 3))
    got = dict(vh.DonorRanker(hair, donors))
    for d in range(5):
        dist = np.sqrt(((donors[d] - hair) ** 2).sum(axis=1))
        forward = float(np.add.accumulate(dist)[-1]) / 7.0
        assert got[d] == dist.min() + forward


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0, 3)])
@pytest.mark.parametrize("n", [0, 6])
def test_no_donors_end_at_once(shape, n):
    r = vh.DonorRanker(np.ones((n, 3)), np.zeros(shape))
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(r)


def test_iteration_protocol(scene):
    hair, donors = scene
    r = vh.DonorRanker(hair_points=hair, donors=donors[:3])
    assert iter(r) is r
    assert type(r).__doc__ is None and type(r).__text_signature__ == "(hair_points, donors)"
    assert gc.is_tracked(r)
    assert len([next(r) for _ in range(3)]) == 3
    for _ in range(3):
        with pytest.raises(StopIteration) as e:
            next(r)
        assert e.value.value is None
    assert list(r) == []


def test_fortran_donors_rank_as_their_c_copy(scene):
    hair, donors = scene
    f = np.asfortranarray(donors)
    assert not f.flags.c_contiguous
    assert list(vh.DonorRanker(hair, f)) == list(vh.DonorRanker(hair, donors))


def test_inputs_are_copied(scene):
    hair, donors = scene
    h, d = hair.copy(), donors[:6].copy()
    r = vh.DonorRanker(h, d)
    first = list(vh.DonorRanker(h, d))
    h[:] = 0.0
    d[:] = 5.0
    assert list(r) == first


@pytest.mark.parametrize(
    "hair, donors, error, text",
    [
        (np.zeros((4, 2)), np.zeros((2, 3, 2)), ValueError, "Expected (n, 3) array"),  # column error first
        (np.zeros((4, 3)), np.zeros((2, 3, 2)), ValueError, "Donor samples need three coordinates"),
        (np.zeros((4, 3)), np.zeros((2, 3, 4)), ValueError, "Donor samples need three coordinates"),
        (np.zeros((4, 3)), np.zeros((2, 3, 8))[..., ::2], ValueError, "Donor samples need three coordinates"),
        (np.zeros((4, 6))[:, ::2], np.zeros((2, 3, 3)), TypeError, NOT_CONTIGUOUS),
        (np.zeros((4, 3)), np.zeros((2, 3, 6))[..., ::2], TypeError, NOT_CONTIGUOUS),
        (np.zeros((0, 3)), np.zeros((2, 3, 3)), ValueError, "Donors need hair points to be ranked against"),
    ],
)
def test_construction_errors(hair, donors, error, text):
    with pytest.raises(error) as e:
        vh.DonorRanker(hair, donors)
    assert str(e.value) == text


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError) as e:
        vh.DonorRanker(np.zeros((4, 3), np.float32), np.zeros((2, 3, 3)))
    assert "hair_points" in "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError) as e:
        vh.DonorRanker(np.zeros((4, 3)), np.zeros((6, 3)))
    assert "donors" in "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError):
        vh.DonorRanker(np.zeros((4, 3)))


def test_same_bits_on_one_thread(scene):
    hair, donors = scene
    code = (
        "import numpy as np, vanto_hairkit_native as vh\n"
        "rng = np.random.default_rng(9)\n"
        "h = rng.normal(size=(2000, 3)); d = rng.normal(size=(300, 16, 3))\n"
        "print(np.array([s for _, s in vh.DonorRanker(h, d)]).tobytes().hex(),"
        " [i for i, _ in vh.DonorRanker(h, d)])\n"
    )
    one = run_python(code, threads=1)
    many = run_python(code, threads=4)
    assert one.returncode == 0, one.stderr
    assert one.stdout == many.stdout


def test_large_lock_scores_match_reference():
    """Hair in random order along a helix and donors well inside, across and far from it (forward
    searches from far outside the hair): the same bits as the reference, every donor yielded."""
    rng = np.random.default_rng(7)
    s = rng.random(10_000) * 0.3
    a = 2 * np.pi * s / 0.1
    hair = np.stack([0.03 * np.sin(a), -s, 0.03 * np.cos(a)], -1) + rng.normal(scale=0.001, size=(10_000, 3))
    t = np.linspace(0, 1, 64)[None, :, None]
    starts = rng.normal(scale=0.05, size=(12, 1, 3))
    starts[::4] += 3.0
    donors = starts + t * rng.normal(scale=0.4, size=(12, 1, 3))
    got = list(vh.DonorRanker(hair, donors))
    ref = reference_scores(hair, donors)
    assert sorted(i for i, _ in got) == list(range(12))
    assert all(s == ref[i] for i, s in got)


def test_one_ranker_pulled_by_eight_threads(scene):
    """Threads sharing one ranker take every donor exactly once, each thread in ascending order.
    Where calls can overlap (no interpreter lock) an overlapping pull is refused with the borrow
    error rather than waited for; with the lock they never overlap, so nothing is refused."""
    import threading

    hair, donors = scene
    serial = list(vh.DonorRanker(hair, donors))
    for _ in range(5):
        r = vh.DonorRanker(hair, donors)
        barrier = threading.Barrier(8)
        taken = [[] for _ in range(8)]
        refused = []

        def pull(k):
            barrier.wait()
            while True:
                try:
                    taken[k].append(next(r))
                except StopIteration:
                    return
                except RuntimeError as e:
                    refused.append(str(e))

        threads = [threading.Thread(target=pull, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        position = {item: i for i, item in enumerate(serial)}
        for own in taken:
            assert [position[item] for item in own] == sorted(position[item] for item in own)
        assert sorted(item for own in taken for item in own) == sorted(serial)
        assert set(refused) <= ({"Already borrowed", "Already mutably borrowed"} if FREE_THREADED else set())
