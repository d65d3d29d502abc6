"""Follow fitting (probe): the precision refinement rule, the half-even quantiser, the moving-strand
error texts, fits of random follows checked against `place`, a NumPy oracle of the stored values,
the edge cases of refinement, kept values, failures that leave the follow as it was, and the
thread count."""

import numpy as np
import pytest

import resource_fixtures_follow as ff

import vanto_hairkit_native as vh

FOLDS = "Some strands fold back onto themselves: smooth them"
TOO_FAR = "Some moving strands can't be stored close enough to their guides"
ID = np.float32([0, 0, 0, 1])
f32 = np.float32


@pytest.fixture(scope="module")
def pr():
    return pytest.importorskip("vanto_hairkit_probe")


def make(pr, counts, modes, guides=None, anchors=None, residuals=None, scales=None, weights=None):
    counts = np.asarray(counts, np.uint32)
    n = len(modes)
    return pr.follow_from_parts(
        counts, np.asarray(scales if scales is not None else [124] * len(counts), np.uint8),
        np.asarray(weights if weights is not None else [(255, 0)] * len(counts), np.uint8).reshape(-1, 2),
        np.asarray(modes, np.uint8), np.asarray(guides if guides is not None else np.zeros((n, 3)), np.uint32).reshape(-1, 3),
        np.asarray(anchors if anchors is not None else [(0, 0)] * n, np.int32).reshape(-1, 2),
        np.asarray(residuals if residuals is not None else np.zeros((n, 3)), np.float64).reshape(-1, 3))


def fit(pr, f, targets, gp, fr=None, tol=0.0005, kept=None):
    """(follow after the fit, errors or None, error text or None)."""
    gp = np.asarray(gp, np.float32).reshape(-1, 3)
    fr = np.tile(ID, (len(gp), 1)) if fr is None else np.asarray(fr, np.float32)
    k = kept or {}
    return pr.follow_fit_outcome(f, np.asarray(targets, np.float64).reshape(-1, 3), gp, fr, tol,
                                 k.get("residuals"), k.get("scales"), k.get("flags"))


def starts_of(counts):
    counts = np.asarray(counts, np.int64)
    return np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64) if len(counts) else counts


def strand_max(values, counts):
    return np.array([values[s:s + c].max() if c else 0.0 for s, c in zip(starts_of(counts), np.asarray(counts, np.int64))])


def quantise(v, e):
    s = np.ldexp(1.0, -np.asarray(e, np.int64))
    return np.copysign(np.rint(np.abs(v) / s) * s, v)


def same_follow(pr, a, b):
    va, vb = pr.follow_vectors(a), pr.follow_vectors(b)
    for k in ("counts", "scales", "weights", "modes", "guide_indices", "anchor_offsets", "residuals"):
        assert va[k].tobytes() == vb[k].tobytes(), k
    if va["resolved"] is None:
        assert vb["resolved"] is None
    else:
        for k in ("point_weights", "local_offsets", "anchors"):
            assert va["resolved"][k].tobytes() == vb["resolved"][k].tobytes(), k


# --- the refinement rule, the quantiser and the texts ----------------------------------------------


def next_oracle(byte):
    e0, b0 = byte & 15, ((byte & 15) - (byte >> 4)) % 32
    cands = [(e, b) for e in range(e0, 16) for b in range(b0, 32) if (e, b) != (e0, b0) and (e - b) % 32 <= 15]
    if not cands:
        return None
    t1, t2 = min(max(e0, 11), 14), max(b0, 9)
    pool = [c for c in cands if c[0] > t1 and c[1] > t2] or cands
    e, b = min(pool, key=lambda c: ((c[0] - e0) + (c[1] - b0), c[0], c[1]))
    return 16 * ((e - b) % 32) + e


def test_next_precision_for_every_byte(pr):
    assert [pr.follow_next_precision(b) for b in range(256)] == [next_oracle(b) for b in range(256)]
    seq = [124]
    for _ in range(3):
        seq.append(pr.follow_next_precision(seq[-1]))
    assert seq == [124, 61, 62, 63]
    assert pr.follow_next_precision(255) == 16 * 5 + 15  # (15, 10)
    assert pr.follow_next_precision(15) is None  # (15, 15): nothing finer


def test_quantiser_rounds_half_even_and_keeps_the_sign_bit(pr):
    e = 12
    s = 2.0 ** -e
    v = np.array([0.5 * s, 1.5 * s, 2.5 * s, -0.5 * s, -1.5 * s, -0.0, 0.0, 0.49 * s, 3 * s + 1e-9,
                  1e300, -1e300, np.inf, -np.inf, np.nan, 2.0 ** 60 + 0.0, 5e-324])
    got = pr.follow_quantise(v, e)
    np.testing.assert_array_equal(got, quantise(v, e))
    np.testing.assert_array_equal(np.signbit(got), np.signbit(v))
    assert list(got[:3] / s) == [0, 2, 2]
    rng = np.random.default_rng(0)
    for e in (0, 7, 15):
        v = rng.normal(size=2000) * 2.0 ** -e * rng.choice([1, 10, 1e4], 2000)
        v[::7] = np.round(v[::7] * 2.0 ** (e + 1)) / 2.0 ** (e + 1)  # many exact halves
        np.testing.assert_array_equal(pr.follow_quantise(v, e), quantise(v, e))


@pytest.mark.parametrize("worst", [0.73, 0.05, 0.25, 0.35, 0.0, 1234.56789, 9.95, 1e-9, 1e22, np.inf])
def test_shape_missed_text_spells_the_worst_as_python(pr, worst):
    assert pr.follow_error_text(3, 17, worst) == f"17 moving strands miss their shape by up to {format(worst, '.1f')} mm"


def test_error_texts(pr):
    assert pr.follow_error_text(1, 5, 1.0) == FOLDS
    assert pr.follow_error_text(2, 5, 1.0) == TOO_FAR
    assert pr.follow_error_text(3, 0, float("nan")) == "0 moving strands miss their shape by up to nan mm"
    rng = np.random.default_rng(1)
    for w in rng.random(200) * 10.0 ** rng.integers(-3, 4, 200):
        assert pr.follow_error_text(3, 2 ** 64 - 1, w).endswith(f" {format(w, '.1f')} mm")


# --- random follows ----------------------------------------------------------------------------------


def layout_follow(seed, strands=60):
    rng = np.random.default_rng(seed)
    desc, sim = ff.random_follow(rng, strands=strands, blocks=8, counts=(1, 16))
    (g, gm), (s, sm) = ff.follow_images(desc, sim, width16=True)
    f = vh.StrandFollow.read(vh.StrandSet(g, gm), vh.SimResource(s, sm), True)
    return f, sim["guide_points"], sim["frames"], rng


def parts_follow(pr, seed, strands=60):
    """Random parts in every mode (and an unknown one): mode-2 anchors are distinct points placed
    before them (pass-1 points or earlier mode-2 points), so chains of mode-2 points occur."""
    rng = np.random.default_rng(seed)
    counts = rng.integers(0, 10, strands)
    n = int(counts.sum())
    modes = rng.choice([0, 1, 2, 7], n, p=[0.35, 0.25, 0.35, 0.05]).astype(np.uint8)
    anchors = np.zeros((n, 2), np.int64)
    for s, c in zip(starts_of(counts), counts):
        for j in range(c):
            if modes[s + j] != 2:
                continue
            ok = [i for i in range(c) if modes[s + i] in (0, 1) or (modes[s + i] == 2 and i < j)]
            if len(ok) < 2:
                modes[s + j] = 0
                continue
            a, b = rng.choice(ok, 2, replace=False)
            anchors[s + j] = (a - j, b - j)
    G = 30
    guides = rng.integers(0, G, (n, 3))
    weights = np.stack([rng.integers(0, 128, strands), rng.integers(0, 128, strands)], axis=1)
    scales = rng.choice([0x0C, 0x7C, 0x3C, 0x1D, 0x0E], strands)
    f = make(pr, counts, modes, guides, anchors, None, scales, weights)
    gp = (rng.normal(size=(G, 3)) * 0.2).astype(np.float32)
    q = rng.normal(size=(G, 4))
    fr = (q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32)
    return f, gp, fr, rng


def seed_targets(pr, f, gp, fr, rng, spread):
    """Targets near a placement of the follow with random stored values."""
    v = pr.follow_vectors(f)
    n = len(v["modes"])
    res = rng.normal(size=(n, 3)) * 0.02
    two = v["modes"] == 2
    res[two, 0] = rng.random(two.sum()) * 0.01
    counts = v["counts"].astype(np.int64)
    sc = np.repeat(v["scales"][: len(counts)].astype(np.int64), counts)
    m = np.ldexp(1.0, (sc & 15) - ((sc & 15) - (sc >> 4)) % 32)
    res[two, 1:] = rng.random((two.sum(), 2)) / m[two, None]  # heights along the segment, any angle
    seeded = make(pr, v["counts"], v["modes"], v["guide_indices"], v["anchor_offsets"], res, v["scales"], v["weights"])
    return seeded.place(gp, fr).astype(np.float64) + rng.normal(size=(n, 3)) * spread


def mode01_oracle(v, targets, gp, fr, bytes_):
    """Stored values of mode-0 and mode-1 points at each strand's byte, in double precision."""
    counts = v["counts"].astype(np.int64)
    strand = np.repeat(np.arange(len(counts)), counts)
    e = (bytes_[strand] & 15).astype(np.int64)[:, None]
    gi = v["guide_indices"].astype(np.int64)
    wa, wb, wc = ff.strand_weights(v["weights"][strand, 0], v["weights"][strand, 1])
    anchor = ((wa[:, None] * gp[gi[:, 0]]).astype(np.float64) + (wb[:, None] * gp[gi[:, 1]]).astype(np.float64)) \
        + (wc[:, None] * gp[gi[:, 2]]).astype(np.float64)
    zero = quantise(targets - anchor, e)
    back = fr[gi[:, 0]].astype(np.float64) * np.array([-1, -1, -1, 1.0])
    one = quantise(ff._turn(back, targets - gp[gi[:, 0]].astype(np.float64)), e)
    return zero, one


def mode2_oracle(v, targets, placed, bytes_):
    """Stored mode-2 values from the placed anchors (float32 frame as placement builds it)."""
    counts = v["counts"].astype(np.int64)
    strand = np.repeat(np.arange(len(counts)), counts)
    two = np.nonzero(v["modes"] == 2)[0]
    an = two[:, None] + v["anchor_offsets"][two].astype(np.int64)
    p1, p2 = placed[an[:, 0]], placed[an[:, 1]]
    d = p2 - p1
    L = np.sqrt((d[:, 1] * d[:, 1] + d[:, 0] * d[:, 0]) + d[:, 2] * d[:, 2])
    cz = d[:, 2] / L
    c = np.clip(cz, f32(-1), f32(1))
    ac = np.abs(c)
    r = np.sqrt(f32(1) - ac) * (ac * f32(-0.168577) + f32(1.56723))
    theta = np.where(c >= 0, r, f32(3.1415927) - r)
    nx, ny = -d[:, 1] / L, d[:, 0] / L
    nn = np.sqrt(nx * nx + ny * ny)
    vert = np.abs(f32(1) - np.abs(cz)) < f32(1e-6)
    nx, ny = np.where(vert, f32(0), nx / nn), np.where(vert, f32(1), ny / nn)
    sn = ff.sin32(theta / f32(2))
    q = np.stack([-sn * nx, -sn * ny, np.zeros_like(sn), ff.cos32(theta / f32(2))], axis=1).astype(np.float64)
    u = ff._turn(q, targets[two] - p1.astype(np.float64))
    sc = bytes_[strand[two]].astype(np.int64)
    m = np.ldexp(1.0, (sc & 15) - ((sc & 15) - (sc >> 4)) % 32)
    stored = np.stack([np.sqrt(u[:, 0] ** 2 + u[:, 1] ** 2), u[:, 2] / L.astype(np.float64) / m,
                       (np.arctan2(u[:, 0], u[:, 1]) + np.pi) / (2 * np.pi) / m], axis=1)
    return two, quantise(stored, (sc & 15)[:, None]), np.ldexp(1.0, -(sc & 15))


@pytest.mark.parametrize("kind,seed,spread,tol", [("layout", 1, 1e-4, 0.0005), ("layout", 2, 4e-4, 0.0015),
                                                   ("parts", 3, 1e-4, 0.0005), ("parts", 4, 5e-4, 0.0015)])
def test_random_fits_agree_with_placement(pr, kind, seed, spread, tol):
    f, gp, fr, rng = layout_follow(seed) if kind == "layout" else parts_follow(pr, seed)
    v0 = pr.follow_vectors(f)
    T = seed_targets(pr, f, gp, fr, rng, spread)
    g, errors, text = fit(pr, f, T, gp, fr, tol)
    assert text is None, text
    v = pr.follow_vectors(g)
    counts = v["counts"]
    # The placement of the fitted follow is what the fit measured, to the bit.
    P = g.place(gp, fr).astype(np.float64)
    dist = np.sqrt(((P - T) ** 2).sum(axis=1))
    np.testing.assert_allclose(errors, strand_max(dist, counts), rtol=0, atol=1e-15)
    assert (errors <= tol).all()
    assert (v["scales"] != v0["scales"]).any()  # some strands were refined
    for k in ("counts", "weights", "modes", "guide_indices", "anchor_offsets"):
        np.testing.assert_array_equal(v[k], v0[k])
    # The stored values are the quantised ones the oracle computes at each strand's byte.
    zero, one = mode01_oracle(v, T, gp, fr, v["scales"])
    m = v["modes"]
    np.testing.assert_array_equal(v["residuals"][m == 0], zero[m == 0])
    np.testing.assert_array_equal(v["residuals"][m == 1], one[m == 1])
    two, want, step = mode2_oracle(v, T, P.astype(np.float32), v["scales"])
    # (The oracle's frame may differ by a unit in the last place: the angle of a short radius
    # is left out.)
    off = np.abs(v["residuals"][two] - want) / step[:, None]
    assert (off[:, :2] <= 1.0001).all() and (off[want[:, 0] > 2e-3, 2] <= 1.0001).all()
    assert (v["residuals"][m == 7] == 0).all()
    # The resolution is rebuilt from the fitted values.
    r = ff.expected_resolved(v)
    np.testing.assert_array_equal(v["resolved"]["anchors"], r["anchors"])
    np.testing.assert_array_max_ulp(v["resolved"]["local_offsets"], r["local_offsets"], maxulp=2)
    # Fitting the placed points again accepts every strand at its byte.
    g2, errors2, text2 = fit(pr, g, P, gp, fr, tol)
    assert text2 is None
    np.testing.assert_array_equal(pr.follow_vectors(g2)["scales"], v["scales"])
    assert (errors2 <= tol).all()


def test_fit_fills_a_follow_without_stored_values(pr):
    f0, gp, fr, rng = parts_follow(pr, 9, strands=20)
    v0 = pr.follow_vectors(f0)
    bare = make(pr, v0["counts"], v0["modes"], v0["guide_indices"], v0["anchor_offsets"], np.zeros((0, 3)),
                v0["scales"], v0["weights"])
    assert pr.follow_vectors(bare)["resolved"] is None
    T = seed_targets(pr, f0, gp, fr, rng, 1e-4)
    g, errors, text = fit(pr, bare, T, gp, fr, 0.0015)
    assert text is None
    v = pr.follow_vectors(g)
    assert v["residuals"].shape == (len(v0["modes"]), 3) and v["resolved"] is not None
    # The same fit as from a follow that had stored values.
    same, errors_same, _ = fit(pr, f0, T, gp, fr, 0.0015)
    same_follow(pr, g, same)
    np.testing.assert_array_equal(errors, errors_same)


def test_results_do_not_depend_on_the_thread_count(pr):
    f, gp, fr, rng = parts_follow(pr, 12, strands=3000)
    T = seed_targets(pr, f, gp, fr, rng, 2e-4)
    pr.set_threads(1)
    try:
        one = fit(pr, f, T, gp, fr, 0.0008)
    finally:
        pr.set_threads(0)
    many = fit(pr, f, T, gp, fr, 0.0008)
    T[::97] += 0.01  # some strands miss their shape
    pr.set_threads(1)
    try:
        one_bad = fit(pr, f, T, gp, fr, 0.0005)
    finally:
        pr.set_threads(0)
    many_bad = fit(pr, f, T, gp, fr, 0.0005)
    assert one[2] is None and one_bad[2] is not None and one_bad[2] == many_bad[2]
    same_follow(pr, one[0], many[0])
    assert one[1].tobytes() == many[1].tobytes()


# --- edge cases --------------------------------------------------------------------------------------


def single_points(pr, scales, modes=None):
    """One point per strand, mode 0 on guide 0 at the origin with weights (255, 0)."""
    n = len(scales)
    return make(pr, [1] * n, modes if modes is not None else [0] * n, scales=scales)


ORIGIN = np.zeros((1, 3), np.float32)


def test_refinement_walks_124_61_62_63(pr):
    # A target k 2^-e with k odd needs exponent e exactly (tolerance far below every step).
    e = [12, 13, 14, 15]
    targets = [[3 * 2.0 ** -x, -5 * 2.0 ** -x, 2.0 ** -x] for x in e]
    g, errors, text = fit(pr, single_points(pr, [124] * 4), targets, ORIGIN, tol=1e-12)
    assert text is None
    v = pr.follow_vectors(g)
    assert list(v["scales"]) == [124, 61, 62, 63]
    np.testing.assert_array_equal(v["residuals"], targets)
    assert (errors == 0).all()
    # One more bit would be needed: the strand misses its shape after three refinements.
    g, errors, text = fit(pr, single_points(pr, [124] * 5), targets + [[2.0 ** -16, 0, 0]], ORIGIN, tol=1e-12)
    assert text == "1 moving strands miss their shape by up to 0.0 mm" and errors is None


def test_an_error_equal_to_the_tolerance_is_accepted(pr):
    import math
    t = np.array([[0.3 * 2.0 ** -12, 0.45 * 2.0 ** -12, -0.2 * 2.0 ** -12]])
    p = np.zeros(3)  # every coordinate rounds to 0 at byte 124
    d = p - t[0]
    error = math.sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2])
    g, errors, text = fit(pr, single_points(pr, [124]), t, ORIGIN, tol=error)
    assert text is None and errors[0] == error and pr.follow_vectors(g)["scales"][0] == 124
    g, errors, text = fit(pr, single_points(pr, [124]), t, ORIGIN, tol=np.nextafter(error, 0))
    assert text is None and pr.follow_vectors(g)["scales"][0] == 61


def rise(pr, scale, target, kept=None, tol=0.0015):
    """Mode-2 point between mode-1 points at (0, 0, 0) and (0, 0, 1): the +z frame."""
    f = make(pr, [3], [1, 1, 2], guides=[[0] * 3, [1] * 3, [0] * 3], anchors=[(0, 0), (0, 0), (-2, -1)],
             scales=[scale])
    gp = np.array([[0, 0, 0], [0, 0, 1]], np.float32)
    return fit(pr, f, [[0, 0, 0], [0, 0, 1], target], gp, tol=tol, kept=kept)


def assert_unchanged(pr, f, out):
    assert out[1] is None
    same_follow(pr, f, out[0])


def test_edge_cases(pr):
    far = [0.00073, 0, 0]  # an unknown mode stays at the origin: error 0.73 mm at every precision
    # Accepted at the current byte without refinement: targets are the placement at that byte.
    f, gp, fr, rng = parts_follow(pr, 21, strands=30)
    T = seed_targets(pr, f, gp, fr, rng, 0)
    seeded, _, _ = fit(pr, f, T, gp, fr, 1.0)  # every strand accepted at its byte
    P = seeded.place(gp, fr).astype(np.float64)
    again, errors, text = fit(pr, seeded, P, gp, fr, 1e-7)
    assert text is None and (errors <= 1e-7).all()
    np.testing.assert_array_equal(pr.follow_vectors(again)["scales"], pr.follow_vectors(f)["scales"])

    # Shape missed through 124, 61, 62, 63: count 1, worst 0.7 mm (the worst of all strands).
    f = single_points(pr, [124, 124, 124], modes=[0, 3, 0])
    out = fit(pr, f, [[0.001, 0, 0], far, [0, 0.002, 0]], ORIGIN)
    assert out[2] == "1 moving strands miss their shape by up to 0.7 mm"
    assert_unchanged(pr, f, out)

    # Byte 15 ((15, 15)) that misses the tolerance: too far, also over strands that missed their shape.
    f = single_points(pr, [124, 15, 15], modes=[3, 0, 3])
    out = fit(pr, f, [far, [0.001, 0, 0], far], ORIGIN)
    assert out[2] == TOO_FAR
    assert_unchanged(pr, f, out)
    g, errors, text = fit(pr, single_points(pr, [15]), [[0.001, 0, 0]], ORIGIN)
    assert text is None and pr.follow_vectors(g)["scales"][0] == 15

    # Byte 255 ((15, 0)): a height needs b = 10 first, so the strand lands on (15, 10).
    g, errors, text = rise(pr, 255, [0, 0.1, 0.3])
    assert text is None and pr.follow_vectors(g)["scales"][0] == 16 * 5 + 15
    P = g.place(np.array([[0, 0, 0], [0, 0, 1]], np.float32), np.tile(ID, (2, 1)))
    assert np.linalg.norm(P[2] - [0, 0.1, 0.3]) <= 0.0015

    # Coincident anchors fold back, over strands too far and strands missing their shape; so do
    # anchors at a NaN guide point.
    for spot in ([0, 0, 0], [np.nan, 0, 0]):
        f = make(pr, [1, 1, 3], [3, 3, 1, 1, 2], guides=[[0] * 3] * 5, anchors=[(0, 0)] * 4 + [(-2, -1)],
                 scales=[124, 15, 124])
        out = fit(pr, f, [far, far, [0, 0, 0], [0, 0, 0], [0.1, 0, 0]], np.float32([spot]))
        assert out[2] == FOLDS
        assert_unchanged(pr, f, out)

    # A strand of no points keeps its byte and has error 0.
    f = make(pr, [0, 1, 0], [0], scales=[0x37, 124, 0xFF])
    g, errors, text = fit(pr, f, [[0.01, 0.02, 0.03]], ORIGIN)
    assert text is None and list(pr.follow_vectors(g)["scales"]) == [0x37, 124, 0xFF]
    assert errors[0] == 0 and errors[2] == 0

    # No strands at all, and strands without points: accepted, no resolution.
    for counts in ([], [0, 0]):
        f = make(pr, counts, [], scales=[9] * len(counts))
        g, errors, text = fit(pr, f, np.zeros((0, 3)), ORIGIN)
        assert text is None and len(errors) == len(counts) and pr.follow_vectors(g)["resolved"] is None


def test_a_fold_at_a_missed_precision_still_ends_the_strand(pr):
    # Byte 124 misses at point 2 (pass 1); mode-2 point 3 then lands on point 1 (height 1 + 10/1024
    # rounds to 1 at steps of 1/32), so point 4, anchored on points 3 and 1, folds back. At byte 61
    # everything lands exactly, so only the evaluation at 124 can report the fold.
    modes = [1, 1, 0, 2, 2]
    f = make(pr, [5], modes, guides=[[0] * 3, [1] * 3, [0] * 3, [0] * 3, [0] * 3],
             anchors=[(0, 0), (0, 0), (0, 0), (-3, -2), (-1, -3)])
    h = 1 + 10 / 1024
    targets = [[0, 0, 0], [0, 0, 1], [3 * 2.0 ** -13, 0, 0], [0, 0, h], [0, 0, (h + 1) / 2]]
    gp = np.array([[0, 0, 0], [0, 0, 1]], np.float32)
    out = fit(pr, f, targets, gp, tol=1e-4)
    assert out[2] == FOLDS
    # Without the fold (point 4 anchored on points 0 and 1) the strand is accepted at 61.
    f = make(pr, [5], modes, guides=[[0] * 3, [1] * 3, [0] * 3, [0] * 3, [0] * 3],
             anchors=[(0, 0), (0, 0), (0, 0), (-3, -2), (-4, -3)])
    targets[4] = [0, 0, 0.5]
    g, errors, text = fit(pr, f, targets, gp, tol=1e-4)
    assert text is None and pr.follow_vectors(g)["scales"][0] == 61


@pytest.mark.parametrize("radius", [-0.02, -0.0])
def test_negative_kept_radius_stays_negative_half_a_turn_away(pr, radius):
    target = [0.05, 0.1, 0.3]
    plain, _, text = rise(pr, 124, target)
    assert text is None
    kept = dict(residuals=np.array([[0, 0, 0], [0, 0, 0], [radius, 0.25, 0.25]]), scales=np.uint8([124]),
                flags=np.zeros(3, bool))
    neg, _, text = rise(pr, 124, target, kept)
    assert text is None
    vp, vn = pr.follow_vectors(plain), pr.follow_vectors(neg)
    assert vp["scales"][0] == vn["scales"][0] == 61  # (13, 10): m = 8
    rp, rn = vp["residuals"][2], vn["residuals"][2]
    assert rn[0] == -rp[0] < 0 and rn[1] == rp[1]
    assert abs(abs(rn[2] - rp[2]) * 8 - 0.5) <= 2.0 ** -13 * 8
    gp = np.array([[0, 0, 0], [0, 0, 1]], np.float32)
    P = neg.place(gp, np.tile(ID, (2, 1)))
    assert np.linalg.norm(P[2] - target) <= 0.0015


def test_flagged_kept_points_keep_their_values(pr):
    f, gp, fr, rng = parts_follow(pr, 31, strands=80)
    T = seed_targets(pr, f, gp, fr, rng, 0)
    base, _, text = fit(pr, f, T, gp, fr, 1.0)
    assert text is None
    v = pr.follow_vectors(base)
    n = len(v["modes"])
    flags = rng.random(n) < 0.5
    kept = dict(residuals=v["residuals"].copy(), scales=v["scales"].copy(), flags=flags)
    # The unflagged points move; a tolerance below the coarser steps refines strands.
    moved = ~flags & (v["modes"] <= 2)
    T2 = base.place(gp, fr).astype(np.float64) + rng.normal(size=(n, 3)) * 2e-4 * moved[:, None]
    g, errors, text = fit(pr, base, T2, gp, fr, 1.2e-4, kept)
    assert text is None
    w = pr.follow_vectors(g)
    assert (w["scales"] != v["scales"]).any()
    counts = v["counts"].astype(np.int64)
    strand = np.repeat(np.arange(len(counts)), counts)
    modes = v["modes"]
    own = np.arange(n)
    an = own[:, None] + v["anchor_offsets"].astype(np.int64)
    keep01 = flags & (modes <= 1)
    np.testing.assert_array_equal(w["residuals"][keep01], v["residuals"][keep01])
    keep2 = (modes == 2) & flags & flags[an[:, 0].clip(0, n - 1)] & flags[an[:, 1].clip(0, n - 1)]
    assert keep2.any()

    def mult(sc):
        sc = sc.astype(np.int64)
        return np.ldexp(1.0, (sc & 15) - ((sc & 15) - (sc >> 4)) % 32)

    ratio = mult(v["scales"])[strand] / mult(w["scales"])[strand]
    want = v["residuals"] * np.stack([np.ones(n), ratio, ratio], axis=1)
    np.testing.assert_array_equal(w["residuals"][keep2], quantise(want, (w["scales"][strand] & 15)[:, None])[keep2])
    # The placement still agrees with the reported errors.
    P = g.place(gp, fr).astype(np.float64)
    np.testing.assert_allclose(errors, strand_max(np.sqrt(((P - T2) ** 2).sum(axis=1)), counts), rtol=0, atol=1e-15)


def test_non_finite_targets(pr):
    # A NaN distance is ignored and its stored value stays NaN; an infinite one is stored as
    # infinite and the packer refuses it later.
    f = single_points(pr, [124, 124])
    g, errors, text = fit(pr, f, [[np.nan, 0.001, 0], [np.inf, 0, 0]], ORIGIN)
    assert text is None and (errors == 0).all()
    res = pr.follow_vectors(g)["residuals"]
    assert np.isnan(res[0, 0]) and res[0, 1] == quantise(0.001, 12) and res[1, 0] == np.inf
    with pytest.raises(ValueError, match="A strand reaches too far from its root to pack"):
        pr.pack_bits(res, np.int64([1, 1]), np.zeros((2, 3)), np.uint32([12, 12]), 0)
    # A target of NaN in a mode-2 point: ignored as a distance as well.
    g, errors, text = rise(pr, 124, [np.nan, 0, 0.5])
    assert text is None and np.isnan(pr.follow_vectors(g)["residuals"][2]).any()


def test_limits_are_internal_faults(pr):
    f = make(pr, [2], [0, 0], guides=[[0, 0, 0], [0, 5, 0]])
    with pytest.raises(vh.PanicException):
        fit(pr, f, np.zeros((2, 3)), ORIGIN)
    with pytest.raises(vh.PanicException):
        fit(pr, make(pr, [1], [0]), np.zeros((0, 3)), ORIGIN)
    with pytest.raises(vh.PanicException):
        fit(pr, make(pr, [1], [1], guides=[[1, 1, 1]]), np.zeros((1, 3)), np.zeros((2, 3)), fr=np.tile(ID, (1, 1)))
    kept = dict(residuals=np.zeros((0, 3)), scales=np.uint8([124]), flags=np.zeros(1, bool))
    with pytest.raises(vh.PanicException):
        fit(pr, make(pr, [1], [0]), np.zeros((1, 3)), ORIGIN, kept=kept)
