"""New guide from chosen hair: the orderings, the selection graph and its main component, the
template, the root, the centre line and the rows, against a Python/SciPy transcription of the
builder (brute-force neighbours, csgraph components and shortest paths)."""
import math

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components, dijkstra

import region_reference as rr
import vanto_hairkit_native as vh
from collider_reference import np_capsules, np_clearance, np_lift

NO_COLLIDERS = np.zeros((0, 9))


# --- reference ------------------------------------------------------------------------------

def sq(a, b):
    d = a[:, None, :] - b[None, :, :]
    return (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]


def arc(path):
    out = [0.0]
    for i in range(1, len(path)):
        d = path[i] - path[i - 1]
        out.append(out[-1] + math.sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]))
    return np.array(out)


def resample(points, fractions):
    a = arc(points)
    L = a[-1]
    if L == 0:
        return np.repeat(points[:1], len(fractions), axis=0)
    u = a / L
    return np.array([[rr.interp_clamped(f, u, points[:, k]) for k in range(3)] for f in fractions])


def med(values):
    return rr.median(np.sort(np.asarray(values)))


def ref_percentile(values, p):
    return rr.quantile(np.sort(np.asarray(values)), p / 100)


def selection_graph(cp):
    nc = len(cp)
    d2 = sq(cp, cp)
    nb = np.argsort(d2, axis=1, kind="stable")[:, :9]
    pairs = {}
    for c in range(nc):
        for j in nb[c]:
            key = (min(c, j), max(c, j))
            w = math.sqrt(d2[c, j]) + 1e-9
            if key not in pairs or w > pairs[key]:
                pairs[key] = w
    rows, cols, ws = [], [], []
    for (a, b), w in pairs.items():
        if a != b:
            rows += [a, b]
            cols += [b, a]
            ws += [w, w]
    return coo_matrix((ws, (rows, cols)), shape=(nc, nc)).tocsr()


def ref_rows(C, mp, trows, tcentre, old_rest, colliders):
    L = arc(C)[-1]
    if L < 0.01:
        raise ValueError("The selected hair is too short for a guide")
    a = arc(tcentre)
    Y = len(tcentre)
    T = a[-1]
    U = a / T
    s = T / (Y - 1)
    x = L / s
    q = math.floor(x + 0.5) if x >= 0 else 0
    R = min(max(q + 1, 3), 12)
    knots = np.arange(Y) / (Y - 1)
    f = np.array([rr.interp_clamped(r / (R - 1), knots, U) for r in range(R)])
    row_map = [0] + [1 + int(np.argmin(np.abs(U[1:] - f[r]))) for r in range(1, R)]
    c = resample(C, f)
    T_ = []
    for r in range(R):
        t = c[1] - c[0] if r == 0 else (c[R - 1] - c[R - 2] if r == R - 1 else (c[r + 1] - c[r - 1]) / 2)
        T_.append(t / max(math.sqrt((t[0] * t[0] + t[1] * t[1]) + t[2] * t[2]), 1e-9))
    u = trows[0][1] - trows[0][0]
    un = u / math.sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2])
    cr = np.cross(T_[0], un)
    if math.sqrt((cr[0] * cr[0] + cr[1] * cr[1]) + cr[2] * cr[2]) < 0.1:
        u = np.array([-T_[0][2], 0.0, T_[0][0]])
    rungs = []
    for r in range(R):
        u = u - ((u[0] * T_[r][0] + u[1] * T_[r][1]) + u[2] * T_[r][2]) * T_[r]
        u = u / math.sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2])
        rungs.append(u)
    dist, _ = rr.project(mp, C)
    p = ref_percentile(dist, 90)
    h = min(max(2 * p, 0.012), 0.06) / 2
    rows = np.array([[c[r] - h * rungs[r], c[r] + h * rungs[r]] for r in range(R)])
    q0 = old_rest.sum(axis=0) * (1 / max(len(old_rest), 1))
    if ref_plane_side(rows, q0) != ref_plane_side(trows, q0):
        rows = rows[:, ::-1]
    lifted = np_lift(rows[1:].reshape(-1, 3).copy(), colliders, 0.005)
    rows = rows.copy()
    rows[1:] = lifted.reshape(-1, 2, 3)
    return rows, row_map


def ref_plane_side(rows, p):
    ma, mb = (rows[0][0] + rows[0][1]) / 2, (rows[1][0] + rows[1][1]) / 2
    n = np.cross(rows[0][1] - rows[0][0], mb - ma)
    d = ma - p
    return (d[0] * n[0] + d[1] * n[1]) + d[2] * n[2] > 0


def ref_new_guide(points, chosen, head, colliders, old_rest, old_ribbons, regions):
    ch = np.flatnonzero(chosen)
    if len(ch) < 9:
        raise ValueError("Select more hair for a guide")
    g = selection_graph(points[ch])
    _, labels = connected_components(g, directed=False)
    first = {}
    for v, lab in enumerate(labels):
        first.setdefault(lab, v)
    sizes = np.bincount(labels)
    best = max(first, key=lambda lab: (sizes[lab], first[lab]))  # largest, then found last
    main = np.flatnonzero(labels == best)
    used = np.zeros(len(points), bool)
    used[ch[main]] = True
    mp = points[ch[main]]
    mg = g[main][:, main]
    nm = len(main)
    counted = regions[used & (regions >= 0)]
    if len(counted):
        votes = np.bincount(counted, minlength=len(old_ribbons))
        tmpl = int(np.argmax(votes))
    else:
        c = mp.sum(axis=0) * (1 / nm)
        mids = [(old_rest[r[0][0]] + old_rest[r[0][1]]) / 2 for r in old_ribbons]
        tmpl = int(np.argmin([math.dist(c, m) for m in mids]))
    trib = old_ribbons[tmpl]
    trows = np.array([[old_rest[a], old_rest[b]] for a, b in trib])
    tcentre = (trows[:, 0] + trows[:, 1]) / 2

    def far(d):
        return int(np.flatnonzero(d == d.max())[-1])

    d0 = dijkstra(mg, indices=0)
    A = far(d0)
    dA = dijkstra(mg, indices=A)
    B = far(dA)
    dB = dijkstra(mg, indices=B)
    kg = min(max(nm // 20, 3), nm)
    ga = np.argsort(dA, kind="stable")[:kg]
    gb = np.argsort(dB, kind="stable")[:kg]
    ma = med(rr.project(mp[ga], tcentre)[1])
    mb = med(rr.project(mp[gb], tcentre)[1])
    if abs(ma - mb) > 0.1:
        root = gb if ma > mb else ga
    else:
        ha = med(np.sqrt(sq(mp[ga], head).min(axis=1)))
        hb = med(np.sqrt(sq(mp[gb], head).min(axis=1)))
        root = gb if ha > hb else ga
    d = dijkstra(mg, indices=root, min_only=True)
    D = d.max()
    m = min(max(nm // 12, 4), nm)
    centres = []
    for l in range(25):
        t = (l / 24) * D
        order = np.lexsort((np.arange(nm), np.abs(d - t)))[:m]
        s = np.zeros(3)
        for k in order:
            s = s + mp[k]
        centres.append(s / m)
    fr = np.arange(25) / 24
    C = resample(np.array(centres), fr)
    dv = C[24] - C[23]
    dv = dv / max(math.sqrt((dv[0] * dv[0] + dv[1] * dv[1]) + dv[2] * dv[2]), 1e-9)
    x = mp - C[24]
    e = ref_percentile((x[:, 0] * dv[0] + x[:, 1] * dv[1]) + x[:, 2] * dv[2], 98)
    if not e >= 0:
        e = 0.0
    C[24] = C[24] + e * dv
    C = resample(C, fr)
    rows, row_map = ref_rows(C, mp, trows, tcentre, old_rest, colliders)
    return tmpl, rows, row_map, used


# --- fixtures -------------------------------------------------------------------------------

def lock(n, start, direction, length=0.2, width=0.01, seed=0):
    """n points spread round a straight lock from `start` along `direction`."""
    rng = np.random.default_rng(seed)
    direction = np.asarray(direction, np.float64) / np.linalg.norm(direction)
    t = np.sort(rng.uniform(0, length, n))
    return np.asarray(start) + t[:, None] * direction + rng.normal(0, width / 3, (n, 3))


def guides(count=3, rows=6, spacing=0.03, x0=0.0):
    """`count` hanging ladders 5 cm apart in x, 2 cm wide, row 0 at y = 0.1."""
    rest, ribs = [], []
    for g in range(count):
        rib = []
        for r in range(rows):
            rest.append([x0 + 0.05 * g, 0.1 - spacing * r, 0.0])
            rest.append([x0 + 0.05 * g + 0.02, 0.1 - spacing * r, 0.0])
            rib.append([len(rest) - 2, len(rest) - 1])
        ribs.append(np.array(rib, np.int64))
    return np.array(rest), ribs


HEAD = np.array([[0.0, 0.15, 0.0], [0.05, 0.15, 0.02], [-0.05, 0.14, -0.02]])


def scene(n=120, regions_of=-1, seed=0):
    pts = lock(n, [0.055, 0.1, 0.01], [0.0, -1.0, 0.05], length=0.15, seed=seed)
    rest, ribs = guides()
    chosen = np.ones(n, bool)
    regions = np.full(n, regions_of, np.int64)
    return pts, chosen, HEAD, NO_COLLIDERS, rest, ribs, regions


def run(args):
    return vh.cloth_new_guide(*args)


def check_against_reference(args, rtol=1e-9):
    tmpl, rows, row_map, used = run(args)
    rt, rrows, rmap, rused = ref_new_guide(*args)
    assert tmpl == rt and row_map == rmap and np.array_equal(used, rused)
    assert rows.shape == rrows.shape == (len(row_map), 2, 3)
    np.testing.assert_allclose(rows, rrows, rtol=rtol, atol=1e-12)
    return tmpl, rows, row_map, used


# --- orderings and result shape -------------------------------------------------------------

def test_orderings(probe):
    assert list(probe.ribbons_sort_by_key([2.0, np.nan, -1.0, 2.0])) == [2, 0, 3, 1]
    assert list(probe.ribbons_sort_by_gap([1.0, 3.0, 2.0, np.nan], 2.0)) == [2, 0, 1, 3]
    keys = np.array([-np.nan, np.inf, -0.0, 0.0, -np.inf, np.nan, 1.0])
    assert list(probe.ribbons_sort_by_key(keys)) == [0, 4, 2, 3, 6, 1, 5]
    vals = np.array([np.inf, 5.0, -1.0, np.nan, 3.0])
    assert list(probe.ribbons_sort_by_gap(vals, 1.0)) == [2, 4, 1, 0, 3]


def test_lock_follows_the_template_and_matches_reference():
    args = scene()
    tmpl, rows, row_map, used = check_against_reference(args)
    assert tmpl == 1 and used.all() and 3 <= len(row_map) <= 12 and row_map[0] == 0
    # The root row sits at the top of the lock (positions near the template's row 0).
    assert rows[0, :, 1].mean() > rows[-1, :, 1].mean()
    assert isinstance(tmpl, int) and all(isinstance(r, int) for r in row_map)


def test_template_vote_ties_to_the_lower_guide():
    pts, chosen, head, cols, rest, ribs, regions = scene(n=10)
    regions[:] = -1
    regions[:5] = 2
    regions[5:] = 0
    assert run((pts, chosen, head, cols, rest, ribs, regions))[0] == 0
    regions[5:] = 2
    regions[:5] = 1
    assert run((pts, chosen, head, cols, rest, ribs, regions))[0] == 1
    regions[:3] = -1  # 2 for guide 1, 5 for guide 2
    assert run((pts, chosen, head, cols, rest, ribs, regions))[0] == 2


@pytest.mark.parametrize("count, outcome", [(8, "Select more hair for a guide"), (9, None)])
def test_chosen_count(count, outcome):
    pts, chosen, head, cols, rest, ribs, regions = scene(n=40)
    chosen[:] = False
    chosen[np.linspace(0, 39, count).astype(int)] = True
    if outcome:
        with pytest.raises(ValueError, match=outcome):
            run((pts, chosen, head, cols, rest, ribs, regions))
    else:
        check_against_reference((pts, chosen, head, cols, rest, ribs, regions))


def test_main_component_and_unchosen_vertices():
    small = lock(12, [0.3, 0.1, 0.0], [0, -1, 0], length=0.05, seed=1)
    big = lock(30, [0.055, 0.1, 0.0], [0, -1, 0], length=0.15, seed=2)
    stray = lock(50, [-0.3, 0.1, 0.0], [0, -1, 0], length=0.2, seed=3)
    pts = np.vstack([small, big, stray])
    chosen = np.r_[np.ones(42, bool), np.zeros(50, bool)]
    rest, ribs = guides()
    args = (pts, chosen, HEAD, NO_COLLIDERS, rest, ribs, np.full(92, -1, np.int64))
    tmpl, rows, row_map, used = check_against_reference(args)
    assert used[12:42].all() and not used[:12].any() and not used[42:].any()
    # Moving the unchosen vertices changes nothing.
    moved = pts.copy()
    moved[42:] += 1.0
    again = run((moved, *args[1:]))
    assert again[0] == tmpl and again[2] == row_map and np.array_equal(again[1], rows)


def test_equal_clusters_take_the_one_found_last():
    a = lock(20, [0.055, 0.1, 0.0], [0, -1, 0], length=0.15, seed=4)
    b = a + [0.5, 0.0, 0.0]
    pts = np.vstack([a, b])
    rest, ribs = guides()
    args = (pts, np.ones(40, bool), HEAD, NO_COLLIDERS, rest, ribs, np.full(40, -1, np.int64))
    _, _, _, used = check_against_reference(args)
    assert used[20:].all() and not used[:20].any()


def test_nearest_root_row_without_regions():
    pts, chosen, head, cols, rest, ribs, regions = scene()
    pts = pts + [0.05, 0.0, 0.0]  # nearest guide 2's root row
    assert run((pts, chosen, head, cols, rest, ribs, regions))[0] == 2


def test_root_by_template_position_and_by_head():
    # Along the template: the end near its row 0 becomes row 0 whichever way the points are numbered.
    pts, chosen, head, cols, rest, ribs, regions = scene()
    for p in (pts, pts[::-1].copy()):
        rows = run((p, chosen, head, cols, rest, ribs, regions))[1]
        assert rows[0, :, 1].mean() > rows[-1, :, 1].mean()
    # Across the template (both ends project within 0.1): the end nearer the head is the root.
    across = lock(120, [-0.1, 0.12, 0.0], [1, 0, 0], length=0.2, seed=5)
    for head in (np.array([[-0.15, 0.12, 0.0]]), np.array([[0.15, 0.12, 0.0]])):
        args = (across, chosen, head, cols, rest, ribs, regions)
        rows = check_against_reference(args)[1]
        near_end = head[0, 0]
        assert abs(rows[0, :, 0].mean() - near_end) < abs(rows[-1, :, 0].mean() - near_end)
    with pytest.raises(ValueError, match="The head needs at least one point"):
        run((across, chosen, np.zeros((0, 3)), cols, rest, ribs, regions))


def test_compact_blob_is_too_short():
    blob = np.random.default_rng(6).normal(0, 0.001, (40, 3)) + [0.05, 0.05, 0.0]
    rest, ribs = guides()
    with pytest.raises(ValueError, match="The selected hair is too short for a guide"):
        run((blob, np.ones(40, bool), HEAD, NO_COLLIDERS, rest, ribs, np.full(40, -1, np.int64)))


# --- rows -----------------------------------------------------------------------------------

def straight_line(L, direction=(0.0, -1.0, 0.0), start=(0.0, 0.1, 0.0)):
    t = np.arange(25) / 24 * L
    return np.asarray(start) + t[:, None] * np.asarray(direction)


def template(ys, width=0.02, mirrored=False):
    rest = []
    rib = []
    for y in ys:
        rest += [[0.0, y, 0.0], [width, y, 0.0]]
        rib.append([len(rest) - 1, len(rest) - 2] if mirrored else [len(rest) - 2, len(rest) - 1])
    return np.array(rest), np.array(rib, np.int64)


@pytest.mark.parametrize("L, spacing, rows", [(0.05, 0.02, 4), (0.012, 0.01, 3), (0.3, 0.01, 12), (0.06, 0.05, 3)])
def test_row_count(probe, L, spacing, rows):
    rest, rib = template(0.1 - spacing * np.arange(6))
    C = straight_line(L)
    got_rows, row_map = probe.ribbons_guide_rows(C, C, rest, rib, NO_COLLIDERS)
    assert len(row_map) == rows and got_rows.shape == (rows, 2, 3)


@pytest.mark.parametrize("L, ok", [(0.0099, False), (0.01, True)])
def test_too_short_centre_line(probe, L, ok):
    rest, rib = template([0.1, 0.08, 0.06])
    C = straight_line(L, direction=(1.0, 0.0, 0.0), start=(0.0, 0.0, 0.0))
    if ok:
        probe.ribbons_guide_rows(C, C, rest, rib, NO_COLLIDERS)
    else:
        with pytest.raises(ValueError, match="The selected hair is too short for a guide"):
            probe.ribbons_guide_rows(C, C, rest, rib, NO_COLLIDERS)


def test_row_map_and_positions(probe):
    rest, rib = template([0.1, 0.09])  # two rows
    C = straight_line(0.2)
    _, row_map = probe.ribbons_guide_rows(C, C, rest, rib, NO_COLLIDERS)
    assert row_map[0] == 0 and set(row_map[1:]) == {1}
    # Five rows at 0, 0.1, 0.3, 0.6, 1 of a 0.4 m template; L = 0.4 gives R = 5.
    rest, rib = template(0.1 - 0.4 * np.array([0, 0.1, 0.3, 0.6, 1.0]))
    rows, row_map = probe.ribbons_guide_rows(C * 2 - [0, 0.1, 0], C, rest, rib, NO_COLLIDERS)
    assert row_map == [0, 1, 2, 3, 4]
    mids = rows.mean(axis=1)
    np.testing.assert_allclose((0.1 - mids[:, 1]) / 0.4, [0, 0.1, 0.3, 0.6, 1.0], atol=1e-12)


def test_parallel_first_rung_and_widths(probe):
    # A template whose rung runs along z, and a new guide starting along z: the first rung is
    # the tangent crossed with +y, (-1, 0, 0) for the tangent (0, 0, 1).
    rest = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.02], [0.0, -0.05, 0.0], [0.0, -0.05, 0.02]])
    rib = np.array([[0, 1], [2, 3]], np.int64)
    C = straight_line(0.1, direction=(0.0, 0.0, 1.0), start=(0.0, 0.0, 0.0))
    rows, _ = probe.ribbons_guide_rows(C, C, rest, rib, NO_COLLIDERS)
    rung = rows[0, 1] - rows[0, 0]
    np.testing.assert_allclose(np.abs(rung / np.linalg.norm(rung)), [1.0, 0.0, 0.0], atol=1e-12)
    assert np.linalg.norm(rung) == pytest.approx(0.012)  # main points on C: 12 mm
    spread = C + [0.05, 0.0, 0.0]
    rows, _ = probe.ribbons_guide_rows(C, spread, rest, rib, NO_COLLIDERS)
    assert np.linalg.norm(rows[0, 1] - rows[0, 0]) == pytest.approx(0.06)


def test_mirrored_template_swaps_sides(probe):
    C = straight_line(0.12)
    plain = template(0.1 - 0.03 * np.arange(5))
    mirrored = template(0.1 - 0.03 * np.arange(5), mirrored=True)
    extra = np.array([[0.05, 0.0, 0.3]])  # moves old_rest's centroid off the template plane
    rows_a, _ = probe.ribbons_guide_rows(C, C, np.vstack([plain[0], extra]), plain[1], NO_COLLIDERS)
    rows_b, _ = probe.ribbons_guide_rows(C, C, np.vstack([mirrored[0], extra]), mirrored[1], NO_COLLIDERS)
    np.testing.assert_array_equal(rows_a[:, ::-1], rows_b)


def test_lift_out_of_capsules(probe):
    rest, rib = template(0.1 - 0.03 * np.arange(5))
    C = straight_line(0.12)
    plain, _ = probe.ribbons_guide_rows(C, C, rest, rib, NO_COLLIDERS)
    # Capsules round row 0 and row 2.
    cols = np.array([[*plain[0, 0], 1.0, 0.0, 0.0, 0.01, 0.01, 0.001],
                     [*plain[2, 0], 1.0, 0.0, 0.0, 0.01, 0.01, 0.001]])
    lifted, _ = probe.ribbons_guide_rows(C, C, rest, rib, cols)
    np.testing.assert_array_equal(lifted[0], plain[0])
    clearance = np_clearance(lifted[2, :1], np_capsules(cols))
    assert clearance[0] == pytest.approx(0.005, abs=1e-4)
    ref = np_lift(plain[1:].reshape(-1, 3).copy(), cols, 0.005)
    np.testing.assert_array_equal(lifted[1:].reshape(-1, 3), ref)


def test_with_colliders_matches_reference():
    pts, chosen, head, _, rest, ribs, regions = scene()
    cols = np.array([[0.06, 0.0, 0.01, 0.0, 1.0, 0.0, 0.01, 0.012, 0.03]])
    check_against_reference((pts, chosen, head, cols, rest, ribs, regions))


# --- boundary -------------------------------------------------------------------------------

def test_entry_checks():
    pts, chosen, head, cols, rest, ribs, regions = scene(n=20)
    with pytest.raises(ValueError, match="Chosen or hair_regions length mismatch"):
        run((pts, chosen[:-1], head, cols, rest, ribs, regions))
    with pytest.raises(ValueError, match="Chosen or hair_regions length mismatch"):
        run((pts, chosen, head, cols, rest, ribs, regions[:-1]))
    with pytest.raises(ValueError, match="Select more hair for a guide"):
        run((np.zeros((0, 3)), np.zeros(0, bool), head, cols, rest, ribs, np.zeros(0, np.int64)))
    with pytest.raises(ValueError, match="Every collider needs its shape"):
        run((pts, chosen, head, np.zeros((1, 8)), rest, ribs, regions))
    with pytest.raises(TypeError, match="not contiguous"):
        run((pts, chosen, head, np.asfortranarray(np.zeros((2, 9))), rest, ribs, regions))
    with pytest.raises(ValueError, match=r"Expected \(n, 2\) array"):
        run((pts, chosen, head, cols, rest, [np.zeros((2, 3), np.int64)], regions))
    with pytest.raises(TypeError):
        run((pts, chosen, head, cols, rest, "ribbons", regions))
    with pytest.raises(ValueError, match="old_ribbons needs at least one guide"):
        run((pts, chosen, head, cols, rest, [], regions))
    bad = regions.copy()
    bad[3] = 3
    with pytest.raises(ValueError, match="hair_regions names a guide that old_ribbons doesn't have"):
        run((pts, chosen, head, cols, rest, ribs, bad))
    with pytest.raises(ValueError, match="old_ribbons names a point that old_rest doesn't have"):
        run((pts, chosen, head, cols, rest, ribs + [np.array([[0, len(rest)]], np.int64)], regions))
    with pytest.raises(ValueError, match="old_ribbons names a point that old_rest doesn't have"):
        run((pts, chosen, head, cols, rest, ribs + [np.array([[-1, 0]], np.int64)], regions))


def test_short_or_degenerate_templates():
    pts, chosen, head, cols, rest, ribs, regions = scene()
    one_row = [ribs[0][:1], ribs[1][:1]]
    with pytest.raises(ValueError, match="The template guide needs at least two rows"):
        run((pts, chosen, head, cols, rest, one_row, regions))
    no_rows = [np.zeros((0, 2), np.int64), ribs[1]]
    with pytest.raises(ValueError, match="The template guide needs at least two rows"):
        run((pts, chosen, head, cols, rest, no_rows, regions))
    flat = [np.array([[0, 1], [0, 1], [0, 1]], np.int64)]
    with pytest.raises(ValueError, match="The template guide has no length"):
        run((pts, chosen, head, cols, rest, flat, regions))


def test_ribbon_rows_of_a_compiled_draft_as_old_ribbons():
    rest, ribs = guides()
    f32 = np.float32
    ribbons = []
    for rib in ribs:
        rows = rest[rib].astype(f32)
        ribbons.append((rows, *[np.zeros((len(rib), 2), f32) for _ in range(5)]))
    draft = vh.cloth_compile_guides(ribbons, [])
    old = [np.asarray(r, np.int64) for r in draft.ribbon_rows]
    pts, chosen, head, cols, _, _, regions = scene()
    out = vh.cloth_new_guide(pts, chosen, head, cols, np.asarray(draft.points, np.float64), old, regions)
    assert len(out) == 4 and out[1].shape[1:] == (2, 3)


def test_same_result_at_any_thread_count(probe):
    args = scene(n=3000, seed=9)
    runs = []
    for threads in (1, 0):
        probe.set_threads(threads)
        try:
            runs.append(run(args))
        finally:
            probe.set_threads(0)
    assert runs[0][0] == runs[1][0] and runs[0][2] == runs[1][2]
    assert np.array_equal(runs[0][1], runs[1][1]) and np.array_equal(runs[0][3], runs[1][3])


class FreshArrays:
    """A sequence that hands out a new copy of each array on every read: nothing but the call
    holds the array it is given."""

    def __init__(self, arrays):
        self.arrays = arrays

    def __len__(self):
        return len(self.arrays)

    def __getitem__(self, i):
        return self.arrays[i].copy()


def test_old_ribbons_kept_alive_while_read():
    # Freed arrays of one size hand their memory to the next: a ribbon read after its array
    # was dropped would show the next ribbon's numbers.
    pts, chosen, head, cols, rest, ribs, regions = scene()
    want = run((pts, chosen, head, cols, rest, ribs, regions))
    assert want[0] == 1
    for _ in range(3):
        got = run((pts, chosen, head, cols, rest, FreshArrays(ribs), regions))
        assert got[0] == want[0] and got[2] == want[2]
        assert np.array_equal(got[1], want[1]) and np.array_equal(got[3], want[3])


def test_head_written_while_the_root_is_chosen_by_it():
    # Across the template the root is chosen by the head's distances, over a tree built on the
    # head: writes to the head during the call give some answer, never a fault.
    import caller_writes
    rng = np.random.default_rng(21)
    head = np.r_[[[-0.15, 0.12, 0.0]], rng.normal(0, 0.05, (2000, 3)) + [-0.3, 0.12, 0.0]]
    across = lock(120, [-0.1, 0.12, 0.0], [1, 0, 0], length=0.2, seed=5)
    _, chosen, _, cols, rest, ribs, regions = scene()

    def case():
        return (lambda: run((across, chosen, head, cols, rest, ribs, regions))), [head]
    caller_writes.drive(case, calls=200)
