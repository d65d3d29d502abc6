"""Native grid helpers (nearest sites, city-block distance, labels) through the probe module."""
import numpy as np
import pytest
import scipy.ndimage as ndi

probe = pytest.importorskip("vanto_hairkit_probe")


def mask_with(shape, cells):
    m = np.zeros(shape, np.uint8)
    for r, c in cells:
        m[r, c] = 1
    return m


def brute_sites(mask, spacing):
    """Nearest site of every cell; ties to the lowest column, then the lowest row."""
    rows, cols = mask.shape
    sr, sc = np.nonzero(mask)
    order = np.lexsort((sr, sc))  # by column, then row
    sr, sc = sr[order], sc[order]
    out_r = np.empty(mask.shape, np.int64)
    out_c = np.empty(mask.shape, np.int64)
    for r in range(rows):
        for c in range(cols):
            d = ((sc - c) * spacing[1]) ** 2 + ((sr - r) * spacing[0]) ** 2
            k = int(np.argmin(d))  # first of the smallest: lowest column, then lowest row
            out_r[r, c], out_c[r, c] = sr[k], sc[k]
    return out_r, out_c


# --- nearest sites -----------------------------------------------------------------------

# (shape, sites, spacing, query cell, expected site)
TIES = [
    ((1, 3), [(0, 0), (0, 2)], (1, 1), (0, 1), (0, 0)),
    ((3, 3), [(0, 1), (2, 1)], (1, 1), (1, 1), (0, 1)),
    ((2, 2), [(1, 0), (0, 1)], (1, 1), (0, 0), (1, 0)),
    ((3, 3), [(0, 0), (2, 2)], (1, 1), (1, 1), (0, 0)),
    ((3, 3), [(0, 2), (2, 0)], (1, 1), (1, 1), (2, 0)),
    ((3, 3), [(1, 0), (1, 2), (0, 1), (2, 1)], (1, 1), (1, 1), (1, 0)),
    ((2, 2), [(0, 1), (1, 0)], (1, 4), (0, 0), (1, 0)),  # one row away beats one column away
    ((2, 2), [(0, 1), (1, 0)], (4, 1), (0, 0), (0, 1)),
    ((3, 5), [(0, 0), (2, 4)], (2, 1), (1, 2), (0, 0)),
    ((1, 1), [(0, 0)], (1, 1), (0, 0), (0, 0)),
]


@pytest.mark.parametrize("shape,sites,spacing,cell,want", TIES)
@pytest.mark.parametrize("float_road", [False, True])
def test_nearest_site_tie_table(shape, sites, spacing, cell, want, float_road):
    rows, cols = probe.grid_nearest_sites(mask_with(shape, sites), *spacing, float_road=float_road)
    assert (rows[cell], cols[cell]) == want
    for s in sites:
        assert (rows[s], cols[s]) == s


@pytest.mark.parametrize("spacing", [(1.0, 1.0), (1.0, 4.0), (0.5, 2.0), (1.5, 1.0)])
@pytest.mark.parametrize("seed", range(6))
def test_nearest_sites_match_brute_force(spacing, seed):
    r = np.random.default_rng(seed)
    shape = tuple(r.integers(1, 24, 2))
    mask = (r.random(shape) < r.uniform(0.02, 0.4)).astype(np.uint8)
    if not mask.any():
        mask[r.integers(shape[0]), r.integers(shape[1])] = 1
    want = brute_sites(mask, spacing)
    for road in (False, True):
        got = probe.grid_nearest_sites(mask, *spacing, float_road=road)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


@pytest.mark.parametrize("spacing", [(1.0, 1.0), (1.0, 3.0), (0.7, 1.3), (2.5, 0.25)])
def test_nearest_site_distances_match_scipy_within_one_ulp(spacing):
    r = np.random.default_rng(7)
    mask = r.random((150, 190)) < 0.01
    rows, cols = probe.grid_nearest_sites(mask.astype(np.uint8), *spacing)
    rr, cc = np.indices(mask.shape)
    got = np.sqrt(((rows - rr) * spacing[0]) ** 2 + ((cols - cc) * spacing[1]) ** 2)
    want = ndi.distance_transform_edt(~mask, sampling=spacing)
    gap = np.abs(got - want) / np.spacing(np.maximum(want, 1e-300))
    assert gap.max() <= 1


def test_integer_and_float_roads_agree_on_larger_grids():
    r = np.random.default_rng(8)
    for density in (0.0005, 0.02, 0.5):
        mask = (r.random((211, 173)) < density).astype(np.uint8)
        a = probe.grid_nearest_sites(mask)
        b = probe.grid_nearest_sites(mask, float_road=True)
        assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
        d = probe.grid_distance_core(mask)
        rr, cc = np.indices(mask.shape)
        assert np.array_equal(d, np.hypot(rr - a[0], cc - a[1]))


def test_nearest_sites_without_sites_and_odd_bytes():
    assert probe.grid_nearest_sites(np.zeros((3, 4), np.uint8)) is None
    assert probe.grid_nearest_sites(np.zeros((0, 4), np.uint8)) is None
    assert probe.grid_nearest_sites(np.zeros((4, 0), np.uint8), float_road=True) is None
    odd = mask_with((4, 5), [(1, 1), (3, 4)]) * np.uint8(7)
    for road in (False, True):
        got = probe.grid_nearest_sites(odd, float_road=road)
        want = brute_sites(odd != 0, (1.0, 1.0))
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    assert np.all(np.isposinf(probe.grid_distance_core(np.zeros((2, 3), np.uint8))))


# --- city-block distance ------------------------------------------------------------------


def outside_steps(shape):
    rr, cc = np.indices(shape)
    return np.minimum.reduce([rr + 1, cc + 1, shape[0] - rr, shape[1] - cc])


@pytest.mark.parametrize("shape,density,seed", [((31, 47), 0.03, 1), ((1, 20), 0.1, 2), ((20, 1), 0.2, 3),
                                                ((64, 64), 0.001, 4), ((9, 9), 0.5, 5)])
def test_city_block_matches_scipy_taxicab(shape, density, seed):
    r = np.random.default_rng(seed)
    mask = (r.random(shape) < density).astype(np.uint8)
    mask[r.integers(shape[0]), r.integers(shape[1])] = 3  # any non-zero byte is set
    cap = shape[0] + shape[1] + 2
    taxicab = ndi.distance_transform_cdt(mask == 0, metric="taxicab")
    got = probe.grid_city_block_distance(mask, False)
    assert got.dtype == np.uint32
    assert np.array_equal(got, np.minimum(taxicab, cap))
    assert np.array_equal(probe.grid_city_block_distance(mask, True), np.minimum(taxicab, outside_steps(shape)))


def test_city_block_without_set_cells():
    shape = (5, 7)
    empty = np.zeros(shape, np.uint8)
    assert np.all(probe.grid_city_block_distance(empty, False) == 5 + 7 + 2)
    rings = probe.grid_city_block_distance(empty, True)
    assert np.array_equal(rings, outside_steps(shape))
    assert rings[0].tolist() == [1] * 7 and rings[2, 3] == 3
    assert probe.grid_city_block_distance(np.zeros((0, 3), np.uint8), True).shape == (0, 3)


# --- component labels ---------------------------------------------------------------------


@pytest.mark.parametrize("density", [0.0, 0.3, 0.55, 0.75])
def test_labels_match_scipy_label(density):
    r = np.random.default_rng(int(density * 100))
    mask = (r.random((1024, 1024)) < density).astype(np.uint8)
    labels, count = probe.grid_label_components(mask)
    want, want_count = ndi.label(mask)
    assert count == want_count and labels.dtype == np.uint32
    assert np.array_equal(labels, want)


def test_labels_corners_full_and_odd_bytes():
    mask = np.zeros((1024, 1024), np.uint8)
    mask[0, 0] = mask[1, 1] = 9  # touching only at a corner
    mask[1023, 1023] = mask[1023, 1022] = 1
    mask[0, 1023] = mask[1, 1023] = 1  # a column piece on the right edge
    mask[5, 1023] = mask[6, 0] = 1  # the row ends do not wrap
    labels, count = probe.grid_label_components(mask)
    assert count == 6
    assert (labels[0, 0], labels[0, 1023], labels[1, 1], labels[5, 1023], labels[6, 0], labels[1023, 1022]) == (
        1, 2, 3, 4, 5, 6)
    assert labels[1, 1023] == 2 and labels[1023, 1023] == 6
    full, n = probe.grid_label_components(np.ones((1024, 1024), np.uint8))
    assert n == 1 and np.all(full == 1)
