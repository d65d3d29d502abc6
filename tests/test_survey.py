"""cloth_survey: the survey of a hair mesh against a head (hidden flags, hair weights, survey
weights from the built-in classifier, the fitted head model), its classifier and its checks."""
import math
import pathlib
import sys
import textwrap

import numpy as np
import pytest

import survey_reference as sr
import vanto_hairkit_native as vh
from collider_reference import np_capsules
from conftest import run_python
from hair_fixtures import hair_lods, hair_mesh, head_mesh

ROOT = pathlib.Path(__file__).resolve().parents[1]
TABLE = ROOT / "src" / "cloth" / "survey" / "survey_forest.bin"


def capsules_of(colliders):
    """The capsules of NewHeadCollider tuples, by the collider-row rule."""
    rows = np.array([[*c, *a, r0, r1, h] for _, c, a, r0, r1, h in colliders], np.float64)
    return np_capsules(rows)


def logistic(sums):
    return np.array([1.0 / (1.0 + math.exp(-s)) for s in sums])


@pytest.fixture(scope="module")
def forest():
    return sr.read_forest(TABLE.read_bytes())


@pytest.fixture(scope="module")
def kit():
    head = head_mesh(seed=3)
    hair = hair_mesh(head, seed=3)
    lods = [(p, t) for p, t, _ in hair_lods(hair)]
    return head, lods, vh.cloth_survey(lods, head.points, head.triangles, head.upper, head.ears)


# ---------------------------------------------------------------- against the transcription


def test_kit_groom_matches_the_transcription(kit, forest, probe):
    head, lods, (anchors, hidden, hair_w, survey_w, colliders) = kit
    assert np.array_equal(anchors, head.points[head.upper])
    assert [c[0] for c in colliders] == [1, 2, 2]
    const = sr.survey_constants(head.points, head.upper, head.ears, capsules_of(colliders))
    details = probe.survey_level_details(lods, head.points, head.triangles, head.upper, head.ears)
    assert len(hidden) == len(hair_w) == len(survey_w) == len(details) == 3
    for (p, t), h, hw, sw, (rows, scores, lo, hi) in zip(lods, hidden, hair_w, survey_w, details):
        assert h.dtype == bool and hw.dtype == sw.dtype == np.float64 and len(h) == len(hw) == len(sw) == len(p)
        # Features exactly, sums and scores exactly.
        ref_rows = sr.level_features(p, t, const)
        assert np.array_equal(rows, ref_rows, equal_nan=True)
        sums = sr.forest_sums(forest, rows)
        assert np.array_equal(probe.survey_sums(rows), sums)
        assert np.array_equal(scores, logistic(sums))
        np.testing.assert_allclose(scores, sr.forest_scores(forest, rows), rtol=0, atol=1e-15)
        # Hidden flags and hair weights are the analyses' own.
        assert np.array_equal(h, vh.cloth_hidden_pieces(p, t, head.points, head.triangles))
        assert np.array_equal(hw, np.where(h, 0.0, vh.cloth_facial_hair(p, t, head.points, head.ears)))
        # Window and survey weights.
        areas = sr.vertex_areas(p, t)
        assert (lo, hi) == sr.score_window(scores, hw, areas)
        np.testing.assert_allclose(sw, sr.survey_weights(scores, hw, areas, p, anchors), rtol=0, atol=1e-12)
        assert (sw >= 0).all() and (sw <= 1).all()
        assert (sw[h] == 0).all()


def test_thread_count_changes_nothing(kit, probe):
    head, lods, ref = kit
    probe.set_threads(1)
    try:
        one = vh.cloth_survey(lods, head.points, head.triangles, head.upper, head.ears)
    finally:
        probe.set_threads(0)
    assert np.array_equal(one[0], ref[0]) and one[4] == ref[4]
    for k in (1, 2, 3):
        assert all(np.array_equal(a, b) for a, b in zip(one[k], ref[k]))


def test_levels_are_surveyed_on_their_own(kit):
    head, lods, ref = kit
    alone = vh.cloth_survey(lods[2:], head.points, head.triangles, head.upper, head.ears)
    for k in (1, 2, 3):
        assert np.array_equal(alone[k][0], ref[k][2])


@pytest.mark.wheel
def test_held_out_grooms_weigh_hanging_hair_higher():
    sys.path.insert(0, str(ROOT / "training" / "survey_forest"))
    try:
        import grooms
    finally:
        sys.path.pop(0)
    for seed, style in ((9101, "twin_tails"), (9102, "layered"), (9103, "long_cards")):
        g = grooms.make_groom(seed, style)
        lods = [(p, t) for p, t, _, _ in g.levels]
        _, _, _, weights, _ = vh.cloth_survey(lods, g.head_points, g.head_triangles, g.upper, g.ears)
        w = np.concatenate(weights)
        labels = np.concatenate([lab for _, _, _, lab in g.levels])
        assert w[labels == 1].mean() > w[labels == 0].mean() + 0.3, style


# ---------------------------------------------------------------- edge cases of the survey


@pytest.mark.parametrize(
    "offset, expected",
    [((0, 0, 0), 200), ((0, 0.1, 0), 207), ((0, 0, -0.1), 8), ((-0.0, 0, -0.1), 8), ((0, -0.1, 0), 192),
     ((0.001, 0, -0.1), 8 + 16 * 23), ((-0.001, 0, -0.1), 8), ((0.1, 0, 0), 8 + 16 * 18), ((-0.1, 0, 0), 8 + 16 * 6),
     ((np.nan, 0, 0), 0), ((0, np.inf, 0), 192)],
)
def test_direction_bins(probe, offset, expected):
    """Centre: sector 12, band 8; straight up band 15 (16 capped); straight behind sector 0 from
    both sides of -z (yaw +pi wraps 24 to 0); straight down band 0; NaN angles give 0."""
    got = probe.survey_bins(np.array([offset], np.float64))[0]
    ref = sr.survey_points(np.array([offset], np.float64), np.zeros(1), np.zeros(3), [])["bin"][0]
    assert got == ref == expected


def window_case(name):
    """(scores, hair weights, areas, lo, hi) of a named case."""
    if name == "35 % vertex at 0.45":
        # Ordinary hair of areas 1, 1, 1, 1 sorted by score: the 35 % mark (1.4) is first reached
        # by the second vertex, scoring 0.45.
        return [0.9, 0.45, 0.2, 0.1, 0.99], [1, 1, 1, 1, 0.5], [1, 1, 1, 1, 50], 0.5 - (0.65 - 0.45), 0.8 - (0.65 - 0.45)
    if name == "no ordinary hair":
        return [0.1, 0.2], [0.5, np.nan], [1, 1], 0.5, 0.8
    if name == "single ordinary vertex":
        return [0.3, 0.9], [1, 0], [1, 1], 0.5 - (0.65 - 0.3), 0.8 - (0.65 - 0.3)
    if name == "high scores keep the window":
        return [0.9, 0.8, 0.7], [1, 1, 1], [1, 1, 1], 0.5, 0.8
    if name == "NaN score counts highest":
        # In the total order a NaN score sorts above every number: it is the chosen vertex, and
        # its NaN shortfall leaves the window alone.
        return [0.3, np.nan], [1, 1], [1, 1], 0.5, 0.8
    raise KeyError(name)


@pytest.mark.parametrize("name", ["35 % vertex at 0.45", "no ordinary hair", "single ordinary vertex",
                                  "high scores keep the window", "NaN score counts highest"])
def test_score_window(probe, name):
    s, w, a, lo, hi = (np.asarray(v, np.float64) if isinstance(v, list) else v for v in window_case(name))
    got_lo, got_hi, smooth = probe.survey_window(s, w, a)
    assert (got_lo, got_hi) == (lo, hi) == sr.score_window(s, w, a)
    assert np.array_equal(smooth, sr.smoothed_scores(s, lo, hi), equal_nan=True)


def test_smoothing_at_the_window_ends(probe):
    lo, hi, smooth = probe.survey_window(np.array([0.45, 0.9, 0.2, 0.1]), np.ones(4), np.ones(4))
    assert lo == pytest.approx(0.3, abs=1e-15) and hi == pytest.approx(0.6, abs=1e-15)
    assert smooth[0] == pytest.approx(0.5, abs=1e-12)
    _, _, ends = probe.survey_window(np.array([0.9, 0.5, 0.8]), np.ones(3), np.ones(3))
    assert ends[1] == 0.0 and ends[2] == 1.0


def small_head():
    return head_mesh(rings=10, segments=12, seed=1)


def strip_level(points):
    """A level of separate single triangles at the given points (three each)."""
    points = np.ascontiguousarray(points, np.float64)
    return points, np.arange(len(points), dtype=np.int64).reshape(-1, 3)


def test_scalp_falloff(probe):
    """A vertex 10 mm from the nearest anchor point gets half its smoothed score and hair weight;
    one 3 mm away gets nothing."""
    head = small_head()
    top = head.points[head.upper[0]]
    pts = np.array([top + [0, 0.010, 0], top + [0.001, 0.010, 0], top + [0, 0.010, 0.001],
                    top + [0, 0.003, 0], top + [0.0005, 0.003, 0], top + [0, 0.003, 0.0005]])
    # The nearest anchor of the lifted points is the top itself: the head's pole.
    assert np.argmax(head.points[:, 1]) == head.upper[0]
    level = strip_level(pts)
    _, hidden, hw, sw, _ = vh.cloth_survey([level], head.points, head.triangles, head.upper)
    (rows, scores, lo, hi), = probe.survey_level_details([level], head.points, head.triangles, head.upper)
    smooth = sr.smoothed_scores(scores, lo, hi)
    falloff = sr.scalp_falloff(pts, head.points[head.upper])
    assert falloff[0] == pytest.approx(0.5, abs=1e-12) and (falloff[3:] == 0).all()
    assert hw[0][0] > 0 and smooth[0] > 0
    sw = sw[0]
    hw = hw[0]
    np.testing.assert_allclose(sw, smooth * hw * falloff, rtol=0, atol=1e-15)
    assert (sw[3:] == 0).all()


def test_empty_level_and_empty_lods():
    head = small_head()
    empty = (np.zeros((0, 3)), np.zeros((0, 3), np.int64))
    anchors, hidden, hw, sw, colliders = vh.cloth_survey([empty], head.points, head.triangles, head.upper)
    assert [len(hidden[0]), len(hw[0]), len(sw[0])] == [0, 0, 0]
    assert hidden[0].dtype == bool and sw[0].dtype == np.float64
    anchors, hidden, hw, sw, colliders = vh.cloth_survey([], head.points, head.triangles, head.upper)
    assert hidden == hw == sw == [] and len(anchors) == len(head.upper) and len(colliders) == 3


def test_accessory_refits_the_model_but_not_the_capsule_distances(kit, probe):
    head, lods, ref = kit
    args = (lods[2:], head.points, head.triangles, head.upper, head.ears)
    base = vh.cloth_survey(*args)
    # An empty accessory: same anchors, the model fitted once more to the same points.
    empty = vh.cloth_survey(*args, accessory=np.zeros((0, 3)))
    assert np.array_equal(empty[0], base[0]) and empty[4] == base[4]
    assert all(np.array_equal(a[0], b[0]) for a, b in zip(empty[1:4], base[1:4]))
    # Accessory points well above the head: appended to the anchors, the model refitted to all.
    acc = head.points[head.upper[:5]] + [0.0, 0.05, 0.0]
    with_acc = vh.cloth_survey(*args, accessory=acc)
    assert np.array_equal(with_acc[0], np.vstack([head.points[head.upper], acc]))
    assert with_acc[4] == probe.fit_head_model(with_acc[0], np.zeros((0, 3)))
    assert with_acc[4] != base[4]
    assert base[4] == probe.fit_head_model(head.points[head.upper], np.zeros((0, 3)))
    # Hidden flags and hair weights do not change; survey weights only where the falloff does.
    p = lods[2][0]
    assert np.array_equal(with_acc[1][0], base[1][0]) and np.array_equal(with_acc[2][0], base[2][0])
    far = sr.scalp_falloff(p, with_acc[0]) == sr.scalp_falloff(p, base[0])
    assert far.sum() > len(p) // 2
    assert np.array_equal(with_acc[3][0][far], base[3][0][far])


def test_repeated_upper_entries(kit):
    head, lods, _ = kit
    upper = np.concatenate([head.upper[:1], head.upper])
    anchors, *_ = vh.cloth_survey(lods[2:], head.points, head.triangles, upper)
    assert len(anchors) == len(head.upper) + 1 and np.array_equal(anchors[0], anchors[1])


def test_empty_ears_differ_from_absent_ears(kit, probe):
    head, lods, _ = kit
    args = (lods[2:], head.points, head.triangles, head.upper)
    (absent_rows, *_), = probe.survey_level_details(*args)
    (empty_rows, *_), = probe.survey_level_details(*args, np.zeros((0, 3)))
    assert (empty_rows[:, 2] == -np.inf).all()
    ear_level = head.points[head.upper, 1].min()
    p = lods[2][0]
    assert np.array_equal(absent_rows[:, 2], ((p[:, 1] - ear_level) * 1000).astype(np.float32).astype(np.float64))
    for ears in (None, np.zeros((0, 3))):
        _, hidden, hw, _, _ = vh.cloth_survey(*args, ears=ears)
        assert np.array_equal(hw[0], np.where(hidden[0], 0.0, 1.0))


# ---------------------------------------------------------------- the classifier


def test_unpacking_the_builtin_table(probe, forest):
    feature, right, value, starts = probe.survey_forest_unpack(TABLE.read_bytes())
    assert np.array_equal(starts, np.arange(201) * 61)
    assert np.array_equal(feature, np.concatenate([t.feature for t in forest]))
    assert np.array_equal(right, np.concatenate([t.right for t in forest]))
    assert np.array_equal(value, np.concatenate([t.value for t in forest]))


def test_scores_at_thresholds_nan_and_infinities(probe, forest):
    """Rows sitting exactly on thresholds, just above them, NaN and infinite: the native walk
    equals the transcription's (left when <=, NaN right)."""
    rng = np.random.default_rng(11)
    thresholds = {f: [] for f in range(16)}
    for t in forest:
        for f, v in zip(t.feature, t.value):
            if f != sr.LEAF:
                thresholds[int(f)].append(v)
    rows = np.empty((600, 16))
    for f in range(16):
        th = np.array(thresholds[f])
        pick = th[rng.integers(len(th), size=600)]
        rows[:, f] = np.where(rng.random(600) < 0.5, pick, np.nextafter(pick, np.inf))
    rows[::7, 3] = np.nan
    rows[::11, 1] = np.inf
    rows[::13, 2] = -np.inf
    sums = probe.survey_sums(rows)
    assert np.array_equal(sums, sr.forest_sums(forest, rows))
    assert np.array_equal(probe.survey_scores(rows), logistic(sums))
    assert probe.survey_scores(np.zeros((0, 16))).shape == (0,)


def corrupt(table, pos, byte):
    b = bytearray(table)
    b[pos] = byte
    return bytes(b)


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda t: t[:-1], "runs past the table"),
        (lambda t: corrupt(t, 611 * 199, 62), "runs past the table"),
        (lambda t: corrupt(t, 1, 16), "tests feature 16"),
        (lambda t: corrupt(t, 1, 254), "tests feature 254"),
        (lambda t: corrupt(t, 2, 61), "outside the tree"),
        (lambda t: corrupt(t, 2, 1), "outside the tree"),
        (lambda t: corrupt(t, 2, 0), "outside the tree"),
        # A last node that tests a feature has no left child.
        (lambda t: corrupt(t, 1 + 10 * 60, 3), "outside the tree"),
    ],
)
def test_damaged_tables_are_internal_faults(probe, edit, message):
    with pytest.raises(vh.PanicException, match=message):
        probe.survey_forest_unpack(edit(TABLE.read_bytes()))


def test_empty_trees_unpack_and_add_nothing(probe):
    tree = sr.Tree([3, sr.LEAF, sr.LEAF], [2, 0, 0], [1.5, 10.0, -10.0])
    feature, right, value, starts = probe.survey_forest_unpack(b"\0" + sr.pack_forest([tree]) + b"\0")
    assert list(starts) == [0, 0, 3, 3] and list(feature) == [3, 255, 255]
    assert probe.survey_forest_unpack(b"")[3].tolist() == [0]


def test_first_callers_share_one_unpacking():
    code = textwrap.dedent(f"""
        import sys, threading
        import numpy as np, vanto_hairkit_native as vh, vanto_hairkit_probe as probe
        sys.path.insert(0, {str(ROOT / "tests")!r})
        from hair_fixtures import hair_mesh, head_mesh
        rows = np.random.default_rng(2).normal(0, 30, (20000, 16))
        assert probe.survey_forest_loads() == 0
        barrier = threading.Barrier(8)
        out = [None] * 8
        def run(k):
            barrier.wait()
            out[k] = probe.survey_scores(rows)
        threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        head = head_mesh(seed=5)
        hair = hair_mesh(head, seed=5)
        vh.cloth_survey([(hair.points, hair.triangles)], head.points, head.triangles, head.upper, head.ears)
        print(probe.survey_forest_loads(), all(np.array_equal(o, out[0]) for o in out))
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "True"]


# ---------------------------------------------------------------- arguments and checks


@pytest.fixture(scope="module")
def small():
    head = small_head()
    hair = hair_mesh(head, cap=None, cards=2, beard=0, inside=0, strays=1, seed=2)
    return head, (hair.points, hair.triangles)


def call(small, **over):
    head, level = small
    args = dict(lods=[level], head=head.points, head_triangles=head.triangles, upper=head.upper, ears=head.ears,
                accessory=None)
    args.update(over)
    return vh.cloth_survey(**args)


def separate_triangles(count):
    p = np.zeros((3 * count, 3))
    p[:, 0] = np.arange(3 * count) * 1e-3
    return p, np.arange(3 * count, dtype=np.int64).reshape(-1, 3)


BAD_LEVEL = (np.zeros((3, 3)), np.array([[0, 1, 3]], np.int64))
BAD_EARS = np.zeros((2, 2))


def bad_upper(small, value):
    return np.array([0, value], np.int64)


@pytest.mark.parametrize(
    "case, error, message",
    [
        ("upper -1", ValueError, "The cloth refers to a point it doesn't have"),
        ("upper m", ValueError, "The cloth refers to a point it doesn't have"),
        ("head triangle past the count", ValueError, "A triangle names a vertex past the count"),
        ("empty upper", ValueError, "upper needs at least one head point"),
        ("65537 pieces", ValueError, "Mesh piece limit exceeded"),
        ("head two columns", ValueError, r"Expected \(n, 3\) array"),
        ("ears two columns", ValueError, r"Expected \(n, 3\) array"),
        ("accessory two columns", ValueError, r"Expected \(n, 3\) array"),
        ("level triangle past the count", ValueError, "A triangle names a vertex past the count"),
        ("negative head triangle", ValueError, "A triangle names a negative or too large vertex"),
        ("head triangles two columns", ValueError, "Triangles need three columns"),
        ("strided upper", TypeError, "The given array is not contiguous or is misaligned."),
        ("Fortran head", TypeError, "The given array is not contiguous or is misaligned."),
        ("Fortran level points", TypeError, "The given array is not contiguous or is misaligned."),
    ],
)
def test_input_errors_in_order(small, case, error, message):
    head, level = small
    m = len(head.points)
    over = {
        # Bad upper entries win over bad ears, accessory and levels.
        "upper -1": dict(upper=bad_upper(small, -1), ears=BAD_EARS, accessory=BAD_EARS, lods=[BAD_LEVEL]),
        "upper m": dict(upper=bad_upper(small, m), ears=BAD_EARS, accessory=BAD_EARS, lods=[BAD_LEVEL]),
        # A bad head triangle wins over a bad upper.
        "head triangle past the count": dict(head_triangles=np.vstack([head.triangles, [[0, 1, m]]]),
                                             upper=bad_upper(small, m)),
        "empty upper": dict(upper=np.zeros(0, np.int64), ears=BAD_EARS, lods=[BAD_LEVEL]),
        "65537 pieces": dict(lods=[level, separate_triangles(65537)]),
        "head two columns": dict(head=np.zeros((4, 2)), upper=bad_upper(small, m)),
        "ears two columns": dict(ears=BAD_EARS, accessory=BAD_EARS, lods=[BAD_LEVEL]),
        "accessory two columns": dict(accessory=BAD_EARS, lods=[BAD_LEVEL]),
        "level triangle past the count": dict(lods=[level, BAD_LEVEL]),
        "negative head triangle": dict(head_triangles=np.vstack([head.triangles, [[0, 1, -1]]])),
        "head triangles two columns": dict(head_triangles=np.zeros((2, 2), np.int64)),
        "strided upper": dict(upper=np.repeat(head.upper, 2)[::2]),
        "Fortran head": dict(head=np.asfortranarray(head.points)),
        "Fortran level points": dict(lods=[(np.asfortranarray(level[0]), level[1])]),
    }[case]
    with pytest.raises(error, match=message):
        call(small, **over)


def test_65536_pieces_pass(small):
    head, level = small
    ok = call(small, lods=[level, separate_triangles(65536)])
    assert len(ok[1]) == 2 and len(ok[1][1]) == 3 * 65536


@pytest.mark.parametrize(
    "over, error, message, note",
    [
        (dict(upper=np.zeros(3, np.int32), head=np.zeros((4, 2))), TypeError, None, "upper"),
        (dict(lods="ab"), TypeError, None, "lods"),
        (dict(lods=[(np.zeros((3, 3)),)]), ValueError, "expected tuple of length 2, but got tuple of length 1", "lods"),
        (dict(lods=[[np.zeros((3, 3)), np.zeros((1, 3), np.int64)]]), TypeError, None, "lods"),
        (dict(lods=[(np.zeros((3, 3)), np.zeros((1, 3)))]), TypeError, None, "lods"),
        (dict(ears=np.zeros(3)), TypeError, None, "ears"),
        (dict(accessory=[[0.0, 0.0, 0.0]]), TypeError, None, "accessory"),
    ],
)
def test_argument_errors_name_the_argument(small, over, error, message, note):
    with pytest.raises(error, match=message) as e:
        call(small, **over)
    assert f"while processing '{note}'" in getattr(e.value, "__notes__", [])


def test_matching_and_accepted_layouts(small):
    head, level = small
    with pytest.raises(TypeError):
        vh.cloth_survey([level], head.points, head.triangles)
    with pytest.raises(TypeError):
        vh.cloth_survey([level], head.points, head.triangles, head.upper, bogus=1)
    ref = call(small)
    # Triangles keep any layout.
    wide = np.repeat(head.triangles, 2, axis=1)[:, ::2]
    assert not wide.flags.c_contiguous
    got = call(small, head_triangles=wide, lods=[(level[0], np.asfortranarray(level[1]))])
    assert np.array_equal(got[3][0], ref[3][0]) and got[4] == ref[4]
    positional = vh.cloth_survey([level], head.points, head.triangles, head.upper, head.ears, None)
    assert np.array_equal(positional[3][0], ref[3][0])
    assert vh.cloth_survey.__text_signature__ == "(lods, head, head_triangles, upper, ears=None, accessory=None)"


def test_non_finite_points_are_surveyed_without_harm(small, probe):
    """NaN and infinite hair points, and an infinite accessory point, give results of the right
    lengths with every finite vertex's weight in [0, 1]."""
    head, (p, t) = small
    bad = p.copy()
    bad[0] = np.nan
    bad[1, 1] = np.inf
    bad[2, 0] = -np.inf
    acc = np.array([[0.0, np.inf, 0.0]])
    anchors, hidden, hw, sw, colliders = call(small, lods=[(bad, t)], accessory=acc)
    assert len(hidden[0]) == len(hw[0]) == len(sw[0]) == len(p) and len(anchors) == len(head.upper) + 1
    finite = np.isfinite(bad).all(axis=1)
    ok = sw[0][finite]
    assert ((ok >= 0) & (ok <= 1)).all()
    (rows, scores, _, _), = probe.survey_level_details([(bad, t)], head.points, head.triangles, head.upper,
                                                       head.ears)
    assert rows.shape == (len(p), 16) and ((scores >= 0) & (scores <= 1)).all()
