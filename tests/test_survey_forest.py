"""The survey classifier's built-in tree table (its bytes, layout and reader) and the NumPy
transcription of the feature rows that the table was trained on."""
import hashlib
import math
import pathlib
import re
import struct

import numpy as np
import pytest

import survey_reference as sr
from collider_reference import np_capsules
from hair_fixtures import HANGING_CARD, SCALP_CAP, hair_mesh, head_mesh
from headfit_reference import X0, shape_rows

ROOT = pathlib.Path(__file__).resolve().parents[1]
TABLE = ROOT / "src" / "cloth" / "survey" / "survey_forest.bin"
DATASHEET = ROOT / "training" / "survey_forest" / "DATASHEET.md"


@pytest.fixture(scope="module")
def table():
    return TABLE.read_bytes()


@pytest.fixture(scope="module")
def forest(table):
    return sr.read_forest(table)


# ---------------------------------------------------------------- the committed bytes


def test_table_matches_datasheet_and_module(table):
    m = re.search(r"sha256: `([0-9a-f]{64})`", DATASHEET.read_text())
    assert m, "the datasheet records the table's sha256"
    assert hashlib.sha256(table).hexdigest() == m.group(1)
    assert len(table) == sr.TABLE_BYTES
    probe = pytest.importorskip("vanto_hairkit_probe")
    assert probe.survey_forest_table() == table


def test_table_layout(table, forest):
    assert len(forest) == sr.TREE_COUNT
    used = set()
    for t in forest:
        leaf = t.feature == sr.LEAF
        assert len(t) == sr.NODE_COUNT and leaf.sum() == 31 and (~leaf).sum() == 30
        assert 1 <= t.depth() <= 6
        assert (t.right[leaf] == 0).all()
        inner = np.flatnonzero(~leaf)
        assert (t.right[inner] > inner + 1).all() and (t.right[inner] < len(t)).all()
        assert (t.feature[inner] < sr.FEATURE_COUNT).all()
        # Thresholds are float32 values; every value is finite.
        th = t.value[inner]
        assert (th.astype(np.float32).astype(np.float64) == th).all()
        assert np.isfinite(t.value).all()
        used.update(int(f) for f in t.feature[inner])
    assert used == set(range(sr.FEATURE_COUNT))
    # The blocks end exactly at the last byte: packing the trees again gives the same bytes.
    assert sr.pack_forest(forest) == table


def test_scores_in_range_and_order(forest):
    rng = np.random.default_rng(4)
    rows = rng.normal(0, 50, (300, 16)).astype(np.float32).astype(np.float64)
    rows[::7, 3] = np.nan
    rows[::11, 1] = np.inf
    rows[::13, 2] = -np.inf
    s = sr.forest_scores(forest, rows)
    assert np.isfinite(s).all() and (s >= 0).all() and (s <= 1).all()
    # Leaves are added one tree at a time from the base.
    acc = np.full(len(rows), sr.BASE)
    for t in forest:
        acc = acc + sr.forest_sums([t], rows, 0.0)
    assert np.array_equal(acc, sr.forest_sums(forest, rows))


# ---------------------------------------------------------------- the rule and the reader


def tiny_table(feature=3, threshold=1.5):
    """One tree: node 0 tests `feature` against `threshold`; left leaf 10, right leaf -10."""
    t = sr.Tree([feature, sr.LEAF, sr.LEAF], [2, 0, 0], [threshold, 10.0, -10.0])
    return sr.pack_forest([t])


@pytest.mark.parametrize(
    "value, expected",
    [(1.5, 10.0), (np.nextafter(1.5, 2.0), -10.0), (np.nextafter(1.5, 0.0), 10.0), (np.nan, -10.0),
     (np.inf, -10.0), (-np.inf, 10.0)],
)
def test_rule_equal_goes_left_nan_goes_right(value, expected):
    trees = sr.read_forest(tiny_table(), size=None)
    row = np.zeros((1, 16))
    row[0, 3] = value
    assert sr.forest_sums(trees, row, 0.0)[0] == expected


def test_rule_on_the_builtin_first_split(forest):
    """At tree 0's first threshold a row takes the left subtree; just above it, or NaN, the right."""
    t = forest[0]
    f, th, r = int(t.feature[0]), t.value[0], int(t.right[0])
    marked = t.value.copy()
    marked[1:r][t.feature[1:r] == sr.LEAF] = np.nan  # a row that ends on the left sums to NaN
    probe_tree = sr.Tree(t.feature, t.right, marked)
    for v, went_left in ((th, True), (np.nextafter(th, np.inf), False), (np.nextafter(th, -np.inf), True),
                         (np.nan, False)):
        row = np.zeros((1, 16))
        row[0, f] = v
        assert np.isnan(sr.forest_sums([probe_tree], row, 0.0)[0]) == went_left


def corrupt(table, edit):
    b = bytearray(table)
    edit(b)
    return bytes(b)


@pytest.mark.parametrize(
    "make, size, message",
    [
        (lambda t: t[:-1], sr.TABLE_BYTES, "must be 122200 bytes"),
        (lambda t: t + b"\0", sr.TABLE_BYTES, "must be 122200 bytes"),
        (lambda t: t[:-1], None, "runs past the end"),
        (lambda t: corrupt(t, lambda b: b.__setitem__(611 * 199, 62)), sr.TABLE_BYTES, "runs past the end"),
        (lambda t: corrupt(t, lambda b: b.__setitem__(1, 16)), sr.TABLE_BYTES, "tests feature 16"),
        (lambda t: corrupt(t, lambda b: b.__setitem__(1, 254)), sr.TABLE_BYTES, "tests feature 254"),
        (lambda t: corrupt(t, lambda b: b.__setitem__(2, 61)), sr.TABLE_BYTES, "outside the tree"),
        (lambda t: corrupt(t, lambda b: b.__setitem__(2, 1)), sr.TABLE_BYTES, "outside the tree"),
    ],
)
def test_reader_refuses_bad_tables(table, make, size, message):
    with pytest.raises(ValueError, match=message):
        sr.read_forest(make(table), size=size)


def test_reader_accepts_empty_trees():
    # A block of count 0 is an empty tree; the Part's loop reads it and goes on.
    data = b"\0" + tiny_table()
    trees = sr.read_forest(data, size=None)
    assert [len(t) for t in trees] == [0, 3]
    assert struct.unpack("<d", data[4:12])[0] == 1.5


# ---------------------------------------------------------------- the feature rows


@pytest.fixture(scope="module")
def groom():
    head = head_mesh(seed=3)
    hair = hair_mesh(head, seed=3)
    caps = np_capsules(shape_rows(X0))
    const = sr.survey_constants(head.points, head.upper, head.ears, caps)
    return head, hair, const


def test_features_of_a_groom(groom):
    head, hair, const = groom
    rows = sr.level_features(hair.points, hair.triangles, const)
    assert rows.shape == (len(hair.points), 16)
    assert np.array_equal(rows.astype(np.float32).astype(np.float64), rows)
    p = hair.points
    # Height in the hair: 0 at the lowest point; depth in the piece: 0 at a piece's top, 1 at its bottom.
    assert rows[np.argmin(p[:, 1]), 6] == 0
    for piece in np.unique(hair.pieces):
        idx = np.flatnonzero(hair.pieces == piece)
        assert rows[idx[np.argmax(p[idx, 1])], 14] == 0
        if np.ptp(p[idx, 1]) > 1e-6:  # a flat piece divides by 1e-6 and stays 0
            assert rows[idx[np.argmin(p[idx, 1])], 14] == 1
    # Relative reach: 1 at the farthest vertex of each direction bin.
    sp = sr.survey_points(p, sr.nearest_head_distance(p, head.points), const["centre"], const["capsules"])
    for b in np.unique(sp["bin"]):
        idx = np.flatnonzero(sp["bin"] == b)
        assert rows[idx[np.argmax(sp["reach"][idx])], 7] == 1
    # Piece vertex count and area are log1p of the piece's totals.
    first = np.flatnonzero(hair.pieces == 0)
    assert rows[first[0], 10] == np.float32(math.log1p(len(first)))
    # Head and capsule distances in millimetres.
    d = np.linalg.norm(p[:, None, :] - head.points[None], axis=2).min(axis=1)
    np.testing.assert_allclose(rows[:, 0], d * 1000, rtol=1e-6)


@pytest.mark.parametrize(
    "offset, expected_bin",
    [((0, 0, 0), 200), ((0, 0.1, 0), 207), ((0, 0, -0.1), 8), ((0, -0.1, 0), 192), ((0.1, 0, 0), 8 + 16 * 18),
     ((-0.1, 0, 0), 8 + 16 * 6)],
)
def test_direction_bins(offset, expected_bin):
    centre = np.array([0.0, 1.7, 0.0])
    p = centre + np.array([offset], float)
    sp = sr.survey_points(p, np.zeros(1), centre, [])
    assert sp["bin"][0] == expected_bin
    assert sp["capsule_distance"][0] == np.inf


def test_piece_of_zero_height_and_infinite_features():
    p = np.array([[0.0, 1.6, 0.1], [0.01, 1.6, 0.1], [0.0, 1.6, 0.11]])
    t = np.array([[0, 1, 2]])
    const = sr.survey_constants(np.array([[0.0, 1.7, 0.0], [0.0, 1.8, 0.0]]), [0, 1], np.zeros((0, 3)), [])
    rows = sr.level_features(p, t, const)
    assert (rows[:, 14] == 0).all() and (rows[:, 8] == 0).all()
    assert (rows[:, 2] == -np.inf).all() and (rows[:, 1] == np.inf).all()
    assert np.isfinite(sr.forest_scores(sr.read_forest(TABLE.read_bytes()), rows)).all()


def test_builtin_table_separates_hanging_hair(groom, forest):
    """On the test kit's groom (not the training generator), hanging card tips score high and the
    scalp cap scores low."""
    head, hair, const = groom
    s = sr.forest_scores(forest, sr.level_features(hair.points, hair.triangles, const))
    tips = np.zeros(len(s), bool)
    for piece in np.unique(hair.pieces[hair.kinds == HANGING_CARD]):
        idx = np.flatnonzero(hair.pieces == piece)
        y = hair.points[idx, 1]
        tips[idx[y < y.max() - 0.06]] = True
    cap = hair.kinds == SCALP_CAP
    assert s[tips].mean() > 0.8 and s[cap].mean() < 0.2
    assert (s[tips][:, None] > s[cap][None, :]).mean() > 0.9
