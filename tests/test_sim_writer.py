"""CompiledDraft.write_simulation and the native writer: the image against an independent struct
writer (tests/sim_image.py), the item table's edge cases, the collider rewrite, the argument
errors and a mutation run over collider tables."""
import re
import struct

import numpy as np
import pytest

import sim_image as si
import vanto_hairkit_native as vh

F32 = np.float32
SLICES = si.template_slices()
LENGTHS = [len(s) for s in SLICES]


def ribbon(rows, r=None):
    rows = np.asarray(rows, F32).reshape(-1, 2, 3)
    R = len(rows)
    if r is None:
        fields = [np.arange(2 * R, dtype=F32).reshape(R, 2) + 10 * k for k in range(5)]
    else:
        fields = [r.random((R, 2)).astype(F32) for _ in range(5)]
    return (rows, *fields)


def ladder(R, x=0.0):
    return ribbon([[[x, 0, i], [x + 1, 0, i]] for i in range(R)])


def random_guides(seed, count):
    r = np.random.default_rng(seed)
    ribbons = []
    for g in range(count):
        R = int(r.integers(0, 12))
        rows = r.normal(scale=0.01, size=(R, 2, 3)) + [0.05 * g, 0, 0]
        rows[:, 1, 0] += 0.03
        rows[:, :, 1] -= 0.02 * np.arange(R)[:, None]
        ribbons.append(ribbon(rows, r))
    with_rows = [g for g, rb in enumerate(ribbons) if len(rb[0])]
    tethers = [
        (True, 1.0, 0.0, [((g, i, s), (g, 0, s)) for g in with_rows for i in range(1, len(ribbons[g][0])) for s in (0, 1)]),
        (False, 0.25, 2.5, [((g, len(ribbons[g][0]) - 1, 0), (with_rows[0], 0, 1)) for g in with_rows[::3]]),
        (True, -1.0, 3.0, []),
    ]
    return ribbons, tethers


CASES = {
    "empty": ([], []),
    "three_rows": ([ladder(3)], []),
    "forty_guides": random_guides(7, 40),
}


def draft_pair(probe, name):
    ribbons, tethers = CASES[name]
    return vh.cloth_compile_guides(ribbons, tethers), probe.guides_compile(ribbons, tethers)


# --- the whole image ------------------------------------------------------------------------


@pytest.mark.parametrize("colliders", [None, [], si.HEAD_COLLIDERS], ids=["none", "empty_list", "head"])
@pytest.mark.parametrize("name", CASES)
def test_image_matches_struct_writer(probe, name, colliders):
    draft, record = draft_pair(probe, name)
    # The empty list meets the kit's head colliders: the table is walked, and fails.
    slices = SLICES if colliders != [] else si.template_slices(table=si.collider_table((0, 5, 3, 4)))
    image = draft.write_simulation(slices, colliders)
    assert type(image) is bytes
    assert image == si.reference_image(record, slices, colliders)
    # The native writer without the lock gives the same bytes from the same record.
    assert probe.guides_write_simulation(record, slices, colliders) == image
    back = si.read_image(image, [len(s) for s in slices])
    assert back["fixed"] == draft.fixed and back["slices"][:3] == slices[:3] and back["slices"][4:] == slices[4:]
    np.testing.assert_array_equal(back["points"], draft.points)
    np.testing.assert_array_equal(back["distances"], draft.distances)
    for key in ("packed_triangles", "packed_triangle_guides", "block_numbers", "block_masks", "normals"):
        np.testing.assert_array_equal(back[key], record[key])
    assert back["stretch_set"]["anchored"] == record["stretch_set"]["anchored"]
    assert len(back["tethers"]) == len(record["tethers"])
    # Every slot list names exactly the real slots holding its point.
    n = len(record["points"])
    lanes = (record["packed_triangles"][:, None] >> np.array([0, 16, 32], np.uint64)) & np.uint64(0xFFFF)
    real = np.flatnonzero(lanes[:, 0] < n)
    np.testing.assert_array_equal(back["real_slots"], real)
    for p in range(n):
        np.testing.assert_array_equal(back["slot_lists"][p], real[np.any(lanes[real] == p, axis=1)])


def test_keywords_distances_and_repeat(probe):
    draft, _ = draft_pair(probe, "three_rows")
    assert vh.CompiledDraft.write_simulation.__text_signature__ == "($self, ref_slices, new_colliders=None)"
    first = draft.write_simulation(SLICES)
    assert draft.write_simulation(ref_slices=SLICES, new_colliders=None) == first
    assert draft.write_simulation(SLICES) == first  # the draft is read, not changed
    with pytest.raises(TypeError):
        draft.write_simulation()
    with pytest.raises(TypeError):
        draft.write_simulation(SLICES, slices=SLICES)
    # Replaced distances are what the image holds.
    draft.distances = np.array([0, 0, 5, 6, 7, 8], F32)
    back = si.read_image(draft.write_simulation(SLICES), LENGTHS)
    np.testing.assert_array_equal(back["distances"], [0, 0, 5, 6, 7, 8])
    assert back["forms"]["distances"] == 8


# --- the item table's edge cases ------------------------------------------------------------

EMPTY_SET = {"first": np.zeros(0, np.uint16), "second": np.zeros(0, np.uint16), "rest": np.zeros(0, F32),
             "count": 0, "anchored": 0}


def custom_draft(n, fixed=0, words=(), triangle_slots=(), frames=None, seed=0):
    """A draft dict the compiler never makes: n points, the given slot words and triangles."""
    r = np.random.default_rng(seed)
    T = len(words)
    d = {
        "points": r.normal(size=(n, 3)).astype(F32),
        "normals": r.normal(size=(n, 3)).astype(F32),
        "distances": r.random(n).astype(F32),
        "triangle_frames": (r.normal(size=(len(triangle_slots), 12)) if frames is None else frames).astype(F32),
        "packed_triangles": np.array(words, np.uint64),
        "packed_triangle_guides": np.arange(T, dtype=np.uint32) * 3,
        "triangle_slots": np.array(triangle_slots, np.uint64),
        "stretch_set": EMPTY_SET, "shear_set": EMPTY_SET, "fold_set": EMPTY_SET, "tethers": [],
        "block_numbers": np.zeros(0, np.uint16), "block_masks": np.zeros(0, np.uint8), "fixed": fixed,
    }
    for k in range(1, 6):
        d[f"ribbon_field_{k}"] = r.random(n).astype(F32)
    return d


def word(a, b, c, mask=0):
    return a | b << 16 | c << 32 | mask << 48


def test_empty_draft_items():
    image = vh.cloth_compile_guides([], []).write_simulation(SLICES)
    at = 12 + 8 + sum(LENGTHS[:3]) + 8  # after items 1 to 3 (two float32 1.0 among the slices)
    assert struct.unpack_from("<2I", image, at) == (2, 0)  # item 4
    assert struct.unpack_from("<8I", image, at + 8) == (1, 0, 0, 1) * 2  # items 5 and 6, c = 0
    back = si.read_image(image, LENGTHS)
    # Items 15 and 16: P = 8 pairs (0, 0), no entries; k = 0.
    assert back["slot_pairs"].shape == (8, 2) and not back["slot_pairs"].any()
    assert back["real_slots"].size == 0
    item15 = struct.pack("<IHII", 1, 8, 0, 1) + bytes(64) + struct.pack("<I", 1)
    item16 = struct.pack("<6I", 1, 1, 0, 65536, 0, 1)
    item18 = struct.pack("<IIH", 0, 0, 9)
    item19 = struct.pack("<5I", 1, 1, 0, 0, 2)
    item20 = struct.pack("<4H", 1, 1, 0, 0)
    assert item15 + item16 + item18 + item19 + item20 + SLICES[3] in image


@pytest.mark.parametrize("n", [5, 8])
def test_short_and_long_float_forms(probe, n):
    d = custom_draft(n)
    image = probe.guides_write_simulation(d, SLICES)
    assert image == si.reference_image(d, SLICES)
    back = si.read_image(image, LENGTHS)
    assert back["forms"]["ribbon_field_1"] == back["forms"]["ribbon_field_2"] == n
    assert back["forms"]["ribbon_field_3"] == back["forms"]["distances"] == back["forms"]["ribbon_field_4"] == 8
    padding = bytes(4 * (8 - n))
    assert struct.pack("<2I", 1, n) + d["ribbon_field_1"].tobytes() + padding in image
    assert struct.pack("<2I", 1, 8) + d["ribbon_field_3"].tobytes() + padding in image
    np.testing.assert_array_equal(back["ribbon_field_5"], d["ribbon_field_5"])


def test_padding_slots_left_out(probe):
    n = 6
    words = [word(0, 1, 2, 7), word(3, 1, 2), word(4, 5, 3), word(n, n, n), word(n, n, n)]
    frames = np.arange(36, dtype=F32).reshape(3, 12)
    d = custom_draft(n, fixed=2, words=words, triangle_slots=[2, 0, 1], frames=frames)
    image = probe.guides_write_simulation(d, SLICES)
    assert image == si.reference_image(d, SLICES)
    back = si.read_image(image, LENGTHS)
    np.testing.assert_array_equal(back["real_slots"], [0, 1, 2])
    assert [list(x) for x in back["slot_lists"]] == [[0], [0, 1], [0, 1], [1, 2], [2], [2]]
    np.testing.assert_array_equal(back["slot_pairs"][:n], [[1, 0], [2, 1], [2, 3], [2, 5], [1, 7], [1, 8]])
    # Slot frames: each slot carries its triangle's frame, the padding slots the identity.
    np.testing.assert_array_equal(back["slot_frames"][:3], frames[[1, 2, 0]])
    np.testing.assert_array_equal(back["slot_frames"][3:], [[1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0]] * 2)


def test_constraint_set_without_padding_gets_zeros(probe):
    d = custom_draft(4, fixed=2)
    d["shear_set"] = {"first": np.array([2, 3, 3], np.uint16), "second": np.array([0, 1, 1], np.uint16),
                      "rest": np.array([1.5, 2.5, 2.5], F32), "count": 3, "anchored": 3}
    image = probe.guides_write_simulation(d, SLICES)
    assert image == si.reference_image(d, SLICES)
    assert struct.pack("<IIi8H", 1, 3, 3, 2, 3, 3, 0, 0, 0, 0, 0) in image


@pytest.mark.parametrize("field, value", [
    ("triangle_slots", [5]),                        # a triangle's slot past the slot count
    ("triangle_frames", np.zeros((0, 12), F32)),    # a triangle without a frame
    ("packed_triangles", [word(0, 9, 1)]),          # a real slot naming a point past the count
    ("fixed", 9),                                   # more fixed points than points
    ("normals", np.zeros((3, 3), F32)),             # arrays of different lengths
    ("stretch_set", dict(EMPTY_SET, count=8)),      # a set shorter than its count
])
def test_broken_draft_is_an_internal_fault(probe, field, value):
    d = custom_draft(4, words=[word(0, 1, 2)], triangle_slots=[0])
    d[field] = np.asarray(value, d[field].dtype) if isinstance(d[field], np.ndarray) else value
    with pytest.raises(vh.PanicException):
        probe.guides_write_simulation(d, SLICES)


# --- the collider table ------------------------------------------------------------------------


def table_of(image, slices=SLICES):
    at = si.read_image(image, [len(s) for s in slices])["collider_table_at"]
    return image[at: at + len(slices[3])]


def frame_of(table, r):
    return np.frombuffer(table[r + 16: r + 80], "<f4").reshape(4, 4)[:, :3]


def record_starts(types):
    starts, r = [], 12
    for t in types:
        starts.append(r)
        r += si.RECORD_LENGTH[t]
    return starts


def test_head_colliders_change_only_their_bytes():
    draft = vh.cloth_compile_guides([ladder(4)], [])
    plain = draft.write_simulation(SLICES)
    new = draft.write_simulation(SLICES, si.HEAD_COLLIDERS)
    assert len(new) == len(plain)
    at = si.read_image(plain, LENGTHS)["collider_table_at"]
    assert new[:at] == plain[:at] and new[at + LENGTHS[3]:] == plain[at + LENGTHS[3]:]
    old_t, new_t = np.frombuffer(SLICES[3], np.uint8), np.frombuffer(table_of(new), np.uint8)
    changed = old_t != new_t
    assert not (changed & ~si.owned_mask(SLICES[3])).any()
    assert table_of(plain) == SLICES[3]
    starts = record_starts(si.TEMPLATE_TYPES)
    # The type-1 record takes the kind-1 collider, the two type-2 records the kind-2 ones in order.
    for r, c in zip([starts[1], starts[2], starts[4]], si.HEAD_COLLIDERS):
        u, v, a = si.collider_frame(c[2])
        np.testing.assert_array_equal(frame_of(table_of(new), r), np.array([u, v, a, c[1]], F32))
    tail = np.frombuffer(table_of(new)[starts[2] + 116: starts[2] + 128], "<f4")
    np.testing.assert_array_equal(tail, np.array(si.HEAD_COLLIDERS[1][3:], F32))
    # Colliders of other kinds change nothing.
    extra = [(0, (9, 9, 9), (1, 0, 0), 9, 9, 9)] + si.HEAD_COLLIDERS[:2] + [(3, (8, 8, 8), (0, 1, 0), 8, 8, 8)] + si.HEAD_COLLIDERS[2:]
    assert draft.write_simulation(SLICES, extra) == new


def test_kind_one_writes_no_second_radius():
    table = si.collider_table((1,))
    slices = si.template_slices(table=table)
    draft = vh.cloth_compile_guides([], [])
    a = draft.write_simulation(slices, [(1, (1, 2, 3), (0, 0, 1), 0.5, 1234.5, 0.25)])
    b = draft.write_simulation(slices, [(1, (1, 2, 3), (0, 0, 1), 0.5, -77.0, 0.25)])
    assert a == b and struct.pack("<f", 1234.5) not in a
    t = table_of(a, slices)
    assert struct.unpack_from("<2f", t, 12 + 116) == (0.5, 0.25)
    assert t[12 + 124:] == table[12 + 124:]


@pytest.mark.parametrize("axis, u, v, a", [
    ((0, 2, 0), (0, 0, 1), (1, 0, 0), (0, 1, 0)),
    ((0, 0, 3), (1, 0, 0), (0, 1, 0), (0, 0, 1)),
    ((0, 0.9, 0.4358898943540673), (0, -0.4358898943540673, 0.9), None, (0, 0.9, 0.4358898943540673)),
    ((0, -0.9, 0.4358898943540673), (0, -0.4358898943540673, -0.9), None, (0, -0.9, 0.4358898943540673)),
    ((1, 0.5, 0), None, None, None),
    ((-1, -3, -0.0), None, None, None),
])
def test_frames(axis, u, v, a):
    x, y, z = axis
    if a is not None and abs(a[1]) == 0.9:
        assert y / np.sqrt((x * x + y * y) + z * z) == a[1]  # |a.y| is exactly 0.9: h = (1, 0, 0)
    table = si.collider_table((2,))
    slices = si.template_slices(table=table)
    image = vh.cloth_compile_guides([], []).write_simulation(slices, [(2, (0.5, -1, 2), axis, 0.1, 0.2, 0.3)])
    got = table_of(image, slices)
    assert got == si.rewrite_table(table, [(2, (0.5, -1, 2), axis, 0.1, 0.2, 0.3)])  # zeros' signs included
    rows = frame_of(got, 12)
    for want, row in zip((u, v, a, (0.5, -1, 2)), rows):
        if want is not None:
            np.testing.assert_array_equal(row, np.array(want, F32))
    # Orthonormal whatever the axis.
    np.testing.assert_allclose(rows[:3] @ rows[:3].T, np.eye(3), atol=1e-6)


def test_none_copies_any_table():
    draft = vh.cloth_compile_guides([ladder(2)], [])
    for table in (b"", b"\x01\x02", si.collider_table((6, 9)), b"\xff" * 40):
        slices = si.template_slices(table=table)
        assert table_of(draft.write_simulation(slices), slices) == table


FAILURES = {
    "empty_list_vs_head_records": (si.TEMPLATE_TYPES, [], si.DIFFERENT),
    "missing_kind_2": (si.TEMPLATE_TYPES, si.HEAD_COLLIDERS[:2], si.DIFFERENT),
    "extra_kind_1": (si.TEMPLATE_TYPES, si.HEAD_COLLIDERS + si.HEAD_COLLIDERS[:1], si.DIFFERENT),
    "type_6": ((0, 6), [], si.UNKNOWN),
    "type_6_after_head": ((1, 6), si.HEAD_COLLIDERS[:1], si.UNKNOWN),
    "type_7_before_missing_head": ((7, 1), [], si.UNKNOWN),
}


@pytest.mark.parametrize("types, colliders, message", FAILURES.values(), ids=FAILURES.keys())
def test_collider_failures(types, colliders, message):
    slices = si.template_slices(table=si.collider_table(types))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$") as e:
        vh.cloth_compile_guides([ladder(3)], []).write_simulation(slices, colliders)
    assert type(e.value) is ValueError and not getattr(e.value, "__notes__", None)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        si.rewrite_table(slices[3], colliders)


def test_empty_list_walks_a_table_without_head_records():
    slices = si.template_slices(table=si.collider_table((0, 3, 4, 5)))
    draft = vh.cloth_compile_guides([ladder(3)], [])
    assert draft.write_simulation(slices, []) == draft.write_simulation(slices)


CUT_TABLES = {
    "empty": b"",
    "eleven_bytes": si.collider_table(())[:11],
    "record_past_end": si.collider_table((0, 2), trailing=0)[:-1],
    "type_word_past_end": si.collider_table((0,), trailing=0, count=2) + b"\x00\x00\x00",
    "count_past_table": si.collider_table((0,), trailing=0, count=0xFFFFFFFF),
}


@pytest.mark.parametrize("table", CUT_TABLES.values(), ids=CUT_TABLES.keys())
def test_cut_short_table(table):
    slices = si.template_slices(table=table)
    draft = vh.cloth_compile_guides([], [])
    with pytest.raises(ValueError, match=f"^{re.escape(si.CUT)}$"):
        draft.write_simulation(slices, [])
    assert table_of(draft.write_simulation(slices), slices) == table


# --- arguments ---------------------------------------------------------------------------------


class BytesSub(bytes):
    pass


class TupleSub(tuple):
    pass


def test_subclasses_accepted():
    draft = vh.cloth_compile_guides([ladder(2)], [])
    expect = draft.write_simulation(SLICES)
    assert draft.write_simulation(TupleSub(BytesSub(s) for s in SLICES)) == expect
    cols = [(np.uint8(1), np.array([0.0, 1.62, 0.01]), [0, 0.1, 0.02], 0.095, 1, np.float64(0.04))]
    slices = si.template_slices(table=si.collider_table((1,)))
    assert draft.write_simulation(slices, tuple(cols)) == draft.write_simulation(slices, [
        (1, (0.0, 1.62, 0.01), (0.0, 0.1, 0.02), 0.095, 1.0, 0.04)])


GOOD_COLLIDER = (1, (0, 0, 0), (0, 1, 0), 0.1, 0.2, 0.3)
ARG_ERRORS = {
    "slices_list": (list(SLICES), None, TypeError, None, "ref_slices"),
    "slices_six": (SLICES[:6], None, ValueError, "^expected tuple of length 7, but got tuple of length 6$", "ref_slices"),
    "slices_eight": (SLICES + (b"",), None, ValueError, "got tuple of length 8$", "ref_slices"),
    "slice_bytearray": (SLICES[:3] + (bytearray(SLICES[3]),) + SLICES[4:], None, TypeError, None, "ref_slices"),
    "slice_str": (("",) + SLICES[1:], None, TypeError, None, "ref_slices"),
    "colliders_str": (SLICES, "abc", TypeError, None, "new_colliders"),
    "colliders_int": (SLICES, 5, TypeError, None, "new_colliders"),
    "collider_list": (SLICES, [list(GOOD_COLLIDER)], TypeError, None, "new_colliders"),
    "collider_five": (SLICES, [GOOD_COLLIDER[:5]], ValueError, "^expected tuple of length 6, but got tuple of length 5$", "new_colliders"),
    "kind_256": (SLICES, [(256,) + GOOD_COLLIDER[1:]], OverflowError, "^number too large to fit in target type$", "new_colliders"),
    "kind_huge": (SLICES, [(2**70,) + GOOD_COLLIDER[1:]], OverflowError, "^number too large to fit in target type$", "new_colliders"),
    "kind_minus_1": (SLICES, [(-1,) + GOOD_COLLIDER[1:]], OverflowError, "^number too small to fit in target type$", "new_colliders"),
    "kind_float": (SLICES, [(1.0,) + GOOD_COLLIDER[1:]], TypeError, None, "new_colliders"),
    "centre_two": (SLICES, [(1, (0, 0)) + GOOD_COLLIDER[2:]], ValueError, r"^expected a sequence of length 3 \(got 2\)$", "new_colliders"),
    "axis_str": (SLICES, [GOOD_COLLIDER[:2] + ("abc",) + GOOD_COLLIDER[3:]], TypeError, None, "new_colliders"),
    "r0_none": (SLICES, [GOOD_COLLIDER[:3] + (None,) + GOOD_COLLIDER[4:]], TypeError, None, "new_colliders"),
    "bad_second_item": (SLICES, [GOOD_COLLIDER, GOOD_COLLIDER[:5] + ("x",)], TypeError, None, "new_colliders"),
    # Arguments first: a bad slice tuple is reported before a bad collider list.
    "slices_before_colliders": (SLICES[:6], "abc", ValueError, None, "ref_slices"),
}


@pytest.mark.parametrize("slices, colliders, error, text, note", ARG_ERRORS.values(), ids=ARG_ERRORS.keys())
def test_argument_errors(slices, colliders, error, text, note):
    draft = vh.cloth_compile_guides([ladder(2)], [])
    with pytest.raises(error) as e:
        draft.write_simulation(slices, colliders)
    assert type(e.value) is error and re.search(text or "", str(e.value))
    assert getattr(e.value, "__notes__", []) == [f"while processing '{note}'"]


@pytest.mark.parametrize("value, result", [(0, 0), (255, 255), (True, 1), (np.int64(7), 7)])
def test_u8_conversion(probe, value, result):
    assert probe.convert_u8(value) == result


# --- mutation run ------------------------------------------------------------------------------


def mutate(table, r):
    t = bytearray(table)
    for _ in range(int(r.integers(1, 4))):
        op = int(r.integers(0, 6))
        if op == 0 and t:  # flip a byte
            t[int(r.integers(0, len(t)))] = int(r.integers(0, 256))
        elif op == 1 and len(t) >= 8:  # a new record count
            t[4:8] = struct.pack("<I", int(r.choice([0, 1, 3, 5, 6, 9, 2**31, 2**32 - 1])))
        elif op == 2:  # cut
            del t[int(r.integers(0, len(t) + 1)):]
        elif op == 3:  # a type word at a record start
            starts = record_starts(si.TEMPLATE_TYPES)
            s = starts[int(r.integers(0, len(starts)))]
            if s + 8 <= len(t):
                t[s + 4: s + 8] = struct.pack("<I", int(r.choice([0, 1, 2, 3, 4, 5, 6, 255, 2**32 - 1])))
        elif op == 4:  # extra bytes
            t += r.integers(0, 256, int(r.integers(0, 200)), dtype=np.uint8).tobytes()
        else:  # a record's worth of bytes dropped from the middle
            k = int(r.integers(0, len(t) + 1))
            del t[k: k + int(r.integers(1, 180))]
    return bytes(t)


def test_mutated_tables_give_bytes_or_value_error():
    r = np.random.default_rng(2024)
    draft = vh.cloth_compile_guides([], [])
    base = si.collider_table()
    outcomes = set()
    for i in range(3000):
        table = mutate(base, r)
        kinds = list(r.choice([1, 2, 2], size=3, replace=False)) if i % 2 else list(r.integers(0, 4, int(r.integers(0, 5))))
        colliders = [(int(k), tuple(r.normal(size=3)), tuple(r.normal(size=3)), *r.random(3)) for k in kinds]
        slices = si.template_slices(table=table)
        try:
            expect = si.rewrite_table(table, colliders)
        except ValueError as e:
            expect = str(e)
        try:
            got = table_of(draft.write_simulation(slices, colliders), slices)
        except ValueError as e:
            assert type(e) is ValueError
            got = str(e)
        assert got == expect, (i, table.hex(), colliders)
        outcomes.add(expect if isinstance(expect, str) else "bytes")
    assert outcomes == {"bytes", si.CUT, si.UNKNOWN, si.DIFFERENT}
