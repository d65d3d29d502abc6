"""The per-card strand job: flow walks, card paths, beard stubs, noise, shaping and colours (probe entries)."""
import math

import numpy as np
import pytest

import card_strand_reference as ref

probe = pytest.importorskip("vanto_hairkit_probe")


def blur(grid, sigma):
    return probe.gaussian_blur_grid(np.ascontiguousarray(grid), sigma)


# --- fixtures ----------------------------------------------------------------------------------


def make_card(rows=20, cols=8, seed=0, wave=False, widths=False, coherence=0.5, corr=0.004, flat=False):
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:rows, 0:cols].astype(float)
    z = 0.0 * r if flat else 0.001 * np.sin(r * 0.5) + 0.0005 * c
    positions = np.stack([c * 0.002, -r * 0.003, z], axis=-1)
    tilt = 0.0 * r if flat else 0.1 * np.sin(r * 0.3)
    normals = np.stack([tilt, 0.0 * r, np.ones_like(r)], axis=-1)
    normals /= np.linalg.norm(normals, axis=-1, keepdims=True)
    coverage = np.clip(1.0 - np.abs(c - (cols - 1) / 2) / (cols / 2), 0, 1) * (1.1 - r / rows)
    coverage = np.clip(coverage + rng.uniform(-0.1, 0.1, coverage.shape), 0, 1)
    areas = np.full((rows, cols), 6e-6)
    areas[-1, :] = 0
    areas[:, -1] = 0
    ang = 0.0 * r if flat else 0.25 * np.sin(r / 3 + c)
    flow = np.stack([np.sin(ang), np.cos(ang)], axis=-1)
    colour_uvs = np.stack([c / (cols - 1), 1 - r / (rows - 1)], axis=-1)
    card = {
        "positions": positions,
        "normals": normals,
        "coverage": coverage,
        "areas": areas,
        "flow": flow,
        "colour_uvs": colour_uvs,
        "widths": rng.uniform(0.002, 0.01, (rows, cols)) if widths else None,
        "wave": None,
        "coherence": coherence,
        "correlation_length": corr,
        "column_spacing": 0.002,
    }
    if wave:
        i = np.arange(rows, dtype=float)
        card["wave"] = {
            "centre": (cols - 1) / 2 + 1.5 * np.sin(i * 0.6),
            "shift": 1.5 * np.sin(i * 0.6),
            "quadrature": 1.5 * np.cos(i * 0.6),
            "spread": 1.2 + 0.3 * np.cos(i),
        }
    return card


def make_gap(card, seed=1, lo=0.001, hi=0.02):
    rows, cols = card["coverage"].shape
    sr, sc = min(rows - 1, 8), min(cols - 1, 8)
    shape = (-(-rows // sr), -(-cols // sc))
    return np.random.default_rng(seed).uniform(lo, hi, shape), sr, sc


def colour_texture(h=16, w=16, seed=3):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 4), dtype=np.uint8)


# --- flow walks -------------------------------------------------------------------------------


def straight_card(rows, cols=5, thin_from=None):
    card = make_card(rows, cols, flat=True)
    card["flow"] = np.zeros((rows, cols, 2))
    card["flow"][..., 1] = 1.0
    card["coverage"] = np.ones((rows, cols))
    if thin_from is not None:
        card["coverage"][thin_from:] = 0.05
    return card


@pytest.mark.parametrize(
    "rows, thin_from, start, step, expected_y",
    [
        (20, None, (2.0, 0.0), 1.0, [0, 4, 8, 12, 16]),
        (20, None, (2.0, 19.0), -1.0, [19, 15, 11, 7, 3]),
        # Two points on thin coverage are kept, the third ends the walk.
        (40, 10, (2.0, 0.0), 1.0, [0, 4, 8, 12, 16]),
        # At most rows / 2 steps.
        (6, None, (2.0, 0.0), 1.0, [0, 4]),
    ],
)
def test_trace_card_flow(rows, thin_from, start, step, expected_y):
    path = probe.card_trace_flow(straight_card(rows, thin_from=thin_from), *start, step)
    np.testing.assert_array_equal(path[:, 1], expected_y)
    np.testing.assert_array_equal(path[:, 0], 2.0)


def test_trace_card_flow_matches_reference_and_survives_nan():
    card = make_card(30, 9, seed=4)
    for start in [(0.0, 0.0), (4.3, 7.5), (8.0, 29.0), (2.5, 14.5)]:
        for step in (1.0, -1.0):
            got = probe.card_trace_flow(card, *start, step)
            np.testing.assert_array_equal(got, np.array(ref.trace(card, start, step)))
    card["flow"][3:6] = np.nan
    path = probe.card_trace_flow(card, 4.0, 0.0, 1.0)
    assert path.shape[1] == 2 and np.all(path[:, 0] >= 0)
    assert len(probe.card_trace_flow(card, np.nan, np.nan, 1.0)) >= 1


# --- card paths -------------------------------------------------------------------------------


CASES = [(wave, beard, seed) for wave in (False, True) for beard in (False, True) for seed in (5, 11)]


@pytest.mark.parametrize("wave, beard, seed", CASES)
def test_card_paths_match_reference(wave, beard, seed):
    card = make_card(24, 9, seed=seed, wave=wave)
    gap, sr, sc = make_gap(card, seed=seed)
    n = 40
    got, state = probe.card_paths(card, gap, sr, sc, n, beard, seed)
    st = ref.Stream(seed)
    want = ref.card_paths(card, gap, sr, sc, n, beard, st, blur)
    assert state == st.state
    assert ref.draws_between(seed, state) == st.draws
    assert len(got) == len(want) > 0
    for (path, root, depth), w in zip(got, want):
        np.testing.assert_allclose(path, np.array(w["path"]), rtol=0, atol=1e-12)
        assert len(path) >= 4
        if not beard:
            assert root == w["root"]
        if wave:
            np.testing.assert_allclose(depth, w["depth"], rtol=0, atol=1e-12)
            assert len(depth) == len(path)
        else:
            assert depth is None


@pytest.mark.parametrize("wave, beard, per_strand", [(False, False, 4), (True, False, 5)])
def test_draw_counts_per_path(wave, beard, per_strand):
    card = make_card(24, 9, wave=wave)
    gap, sr, sc = make_gap(card)
    _, state = probe.card_paths(card, gap, sr, sc, 17, beard, 99)
    assert ref.draws_between(99, state) == 17 * per_strand


def test_beard_draws_follow_all_paths():
    # A traced beard card: 3 draws per path, then one per path of 2 or more points.
    card = make_card(24, 9, seed=2)
    gap, sr, sc = make_gap(card, seed=2)
    st = ref.Stream(7)
    n = 25
    ref.card_paths(card, gap, sr, sc, n, True, st, blur)
    _, state = probe.card_paths(card, gap, sr, sc, n, True, 7)
    assert ref.draws_between(7, state) == st.draws
    assert 3 * n < st.draws <= 4 * n


def test_no_paths_leave_the_stream_untouched():
    card = make_card()
    gap, sr, sc = make_gap(card)
    for wave in (False, True):
        c = make_card(wave=wave)
        assert probe.card_paths(c, gap, sr, sc, 0, False, 5) == ([], 5)
    thin = make_card()
    thin["coverage"] = np.minimum(thin["coverage"], 0.12)
    assert probe.card_paths(thin, gap, sr, sc, 1000, False, 5) == ([], 5)
    nan_area = make_card()
    nan_area["areas"][3, 3] = np.nan
    assert probe.card_paths(nan_area, gap, sr, sc, 10, False, 5) == ([], 5)


def test_roots_stay_near_their_cells_and_in_the_grid():
    # Only the first column is covered: roots lie in [0, 0.5], never below 0.
    card = make_card(24, 9, seed=3, flat=True)
    card["coverage"][:] = 0.0
    card["coverage"][:, 0] = 1.0
    card["areas"][:, 0] = 1e-5
    gap, sr, sc = make_gap(card)
    paths, _ = probe.card_paths(card, gap, sr, sc, 60, False, 3)
    assert len(paths) > 10
    for path, root, _ in paths:
        assert 0.0 <= path[root, 0] <= 0.5


def full_trace(card, root):
    back = probe.card_trace_flow(card, *root, -1.0)
    fwd = probe.card_trace_flow(card, *root, 1.0)
    return np.concatenate([back[::-1], fwd[1:]])


@pytest.mark.parametrize("rising", [True, False])
def test_fade_cut_falls_after_the_root(rising):
    card = make_card(30, 9, seed=6)
    r = np.arange(30.0)[:, None]
    ramp = np.clip(r / 30 + 0.15, 0, 1) if rising else np.clip(1.0 - r / 30, 0.13, 1)
    card["coverage"] = ramp * np.ones((1, 9))
    gap, sr, sc = make_gap(card)
    paths, _ = probe.card_paths(card, gap, sr, sc, 50, False, 8)
    cut = 0
    for path, root, _ in paths:
        whole = full_trace(card, path[root])
        np.testing.assert_array_equal(path, whole[: len(path)])
        if rising:
            # Coverage rising from root to tip: the walk never stops.
            assert len(path) == len(whole)
        else:
            # Fading towards the tip: any cut keeps the root and the point after it.
            assert len(path) >= min(root + 2, len(whole))
            cut += len(path) < len(whole)
    assert rising or cut > 0


def test_short_paths_are_dropped():
    # A 6-row card walks at most 3 steps each way; a wave over 3 rows gives 3-point paths.
    card = make_card(6, 5, wave=True)
    for key in ("centre", "shift", "quadrature", "spread"):
        card["wave"][key] = card["wave"][key][:3]
    gap, sr, sc = make_gap(card)
    got, state = probe.card_paths(card, gap, sr, sc, 10, False, 1)
    assert got == [] and ref.draws_between(1, state) == 50


def test_beard_stub_spacing_and_counts():
    # A flat card with linear positions: the stub's 3-D arc length is its span.
    card = make_card(40, 9, seed=9, flat=True)
    gap, sr, sc = make_gap(card, lo=0.004, hi=0.008)
    paths, _ = probe.card_paths(card, gap, sr, sc, 80, True, 4)
    assert paths
    for path, _, _ in paths:
        P = np.array([ref.sample(card["positions"], *p) for p in path])
        steps = np.linalg.norm(np.diff(P, axis=0), axis=1)
        span = steps.sum()
        assert len(path) == max(math.ceil(span / 0.001 - 1e-9) + 1, 4)
        assert np.all(steps <= 0.001 + 1e-12)
        np.testing.assert_allclose(steps, span / (len(path) - 1), rtol=1e-9)
    assert max(len(p) for p, _, _ in paths) > 4


def test_beard_contact_at_the_root_when_close():
    # Gap 0 everywhere: the contact is the root itself, the stub 0.75 to 2.25 mm long.
    card = make_card(40, 9, seed=9, flat=True)
    gap, sr, sc = make_gap(card, lo=0.0, hi=0.0)
    plain, _ = probe.card_paths(card, gap, sr, sc, 30, False, 12)
    assert plain
    paths, _ = probe.card_paths(card, gap, sr, sc, 30, True, 12)
    for path, _, _ in paths:
        P = np.array([ref.sample(card["positions"], *p) for p in path])
        span = np.linalg.norm(np.diff(P, axis=0), axis=1).sum()
        assert span < 0.00225 + 1e-12
        assert len(path) in (4,)


# --- noise and colours -------------------------------------------------------------------------


def test_strand_noise_matches_reference():
    s = np.cumsum(np.random.default_rng(0).uniform(0, 0.003, 50))
    for period in (0.05, 0.0185):
        got, state = probe.card_strand_noise(s, period, 77)
        st = ref.Stream(77)
        np.testing.assert_allclose(got, ref.strand_noise(s, period, st), rtol=0, atol=1e-12)
        assert state == st.state and st.draws == 9
    got, state = probe.card_strand_noise(np.zeros(0), 0.05, 77)
    assert len(got) == 0 and ref.draws_between(77, state) == 9


@pytest.mark.parametrize("n, root_points, tip_points", [(4, [0, 1], [2, 3]), (21, range(7), range(14, 21))])
def test_strand_colours_take_the_named_points(n, root_points, tip_points):
    card = make_card(24, 9, flat=True)
    card["coverage"][:] = 0.0  # every point weighs 0.02: plain means
    tex = colour_texture()
    path = np.stack([np.linspace(0.3, 7.7, n), np.linspace(1.2, 22.5, n)], axis=1)
    uv = probe.card_sample_grid(card["colour_uvs"], path[:, 0].copy(), path[:, 1].copy())
    cols = np.stack([probe.card_sample_texture(tex, uv[:, 0].copy(), uv[:, 1].copy(), k, True) for k in range(3)], 1)
    root, tip = probe.card_strand_colours(card, path, tex)
    np.testing.assert_allclose(root, cols[list(root_points)].mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(tip, cols[list(tip_points)].mean(axis=0), rtol=1e-12)


def test_strand_colours_weigh_by_coverage():
    card = make_card(24, 9, seed=2)
    tex = colour_texture(seed=5)
    path = [(1.5, 2.0), (2.5, 5.5), (4.0, 9.0), (5.5, 13.0), (6.0, 17.5), (7.2, 21.0), (8.0, 23.0)]
    got = probe.card_strand_colours(card, np.array(path), tex)
    np.testing.assert_allclose(got, ref.strand_colours(card, path, tex), rtol=1e-13)


# --- shaping ------------------------------------------------------------------------------------


GROW_CASES = [
    # wave, beard, curly, curl, corr, widths, coloured
    (False, False, False, 1.0, 0.004, False, True),
    (False, False, True, 0.7, 0.02, True, False),
    (False, True, False, 1.0, 0.004, True, True),
    (True, False, False, 1.0, 0.004, False, True),
    (True, False, False, 0.0, 0.004, False, False),
    (True, True, False, 0.5, 0.004, False, True),
    (False, False, False, 1.0, 0.05, False, False),
]


@pytest.mark.parametrize("wave, beard, curly, curl, corr, widths, coloured", GROW_CASES)
def test_grow_on_card_matches_reference(wave, beard, curly, curl, corr, widths, coloured):
    card = make_card(24, 9, seed=13, wave=wave, widths=widths, corr=corr, coherence=0.3)
    gap, sr, sc = make_gap(card, seed=13)
    tex = colour_texture() if coloured else None
    crown = (0.01, -0.02, -0.05)
    amount = 1.0 if beard else 0.8
    got, state = probe.grow_on_card(card, gap, sr, sc, 30, crown, curl, amount, curly, beard, 21, tex)
    st = ref.Stream(21)
    want = ref.grow_on_card(card, gap, sr, sc, 30, crown, curl, amount, curly, beard, st, blur, tex)
    assert state == st.state
    assert len(got) == len(want) > 0
    for g, w in zip(got, want):
        np.testing.assert_allclose(g["points"], w["points"], rtol=0, atol=1e-12)
        np.testing.assert_allclose(g["root_direction"], w["root_direction"], rtol=0, atol=1e-12)
        np.testing.assert_allclose(g["side_direction"], w["side_direction"], rtol=0, atol=1e-12)
        assert g["coloured"] == coloured
        if coloured:
            np.testing.assert_allclose(g["root_colour"], w["root_colour"], rtol=1e-12)
            np.testing.assert_allclose(g["tip_colour"], w["tip_colour"], rtol=1e-12)


def grow(card, n=20, crown=(0.0, 0.0, -1.0), curl=1.0, amount=1.0, curly=False, beard=False, state=5, tex=None, gap=None):
    g, sr, sc = make_gap(card) if gap is None else gap
    return probe.grow_on_card(card, g, sr, sc, n, crown, curl, amount, curly, beard, state, tex)


@pytest.mark.parametrize(
    "corr, curly, curl, amount, wave, waves_on",
    [
        (0.004, False, 1.0, 1.0, False, True),  # A = 0.0048
        (0.0085, False, 1.0, 1.0, False, True),  # fade 1/6: A = 0.001
        (0.0088, False, 1.0, 1.0, False, False),  # fade 1/15: A = 0.0004
        (0.009, False, 1.0, 1.0, False, False),
        (0.02, True, 1.0, 1.0, False, True),
        (0.03, True, 1.0, 1.0, False, False),
        (math.inf, True, 1.0, 1.0, False, False),
        (0.004, False, 0.1, 1.0, False, False),  # A = 0.00048
        (0.004, False, 1.0, 0.1, False, False),
        (0.004, False, 0.0, 1.0, False, False),  # curl 0: no wave
        (0.004, False, 1.0, 1.0, True, False),  # a painted wave never gets the helix
    ],
)
def test_wave_amplitude_switches_the_wave_draws(corr, curly, curl, amount, wave, waves_on):
    card = make_card(corr=corr, wave=wave)
    strands, state = grow(card, n=0, curl=curl, amount=amount, curly=curly)
    assert strands == []
    assert ref.draws_between(5, state) == (2 if waves_on else 0)
    if wave:
        return
    thin = make_card(corr=corr)
    thin["coverage"][:] = 0.1
    strands, state = grow(thin, n=50, curl=curl, amount=amount, curly=curly)
    assert strands == [] and ref.draws_between(5, state) == (2 if waves_on else 0)


def test_shaping_cases():
    card = make_card(24, 9, seed=17)
    gap = make_gap(card, seed=17)
    tex_rgb = np.zeros((8, 8, 3), np.uint8)
    tex_rgb[:] = (100, 150, 3)
    paths, _ = probe.card_paths(card, *gap, 20, False, 5)
    strands, _ = grow(card, gap=gap, tex=tex_rgb)
    assert len(strands) == len(paths) > 0
    decoded = [ref.srgb(b) for b in (100, 150, 3)]
    for s, (path, _, _) in zip(strands, paths):
        # The root stays on the card surface exactly.
        np.testing.assert_array_equal(s["points"][0], ref.sample(card["positions"], *path[0]))
        np.testing.assert_allclose(s["root_colour"], decoded, rtol=1e-14)
        np.testing.assert_allclose(s["tip_colour"], decoded, rtol=1e-14)
        assert abs(np.linalg.norm(s["root_direction"]) - 1) < 1e-12
    # Without a colour map no strand is coloured.
    assert not any(s["coloured"] for s in grow(card, gap=gap)[0])
    # Normals facing the crown centre are reversed: the side vectors flip.
    below, _ = grow(card, gap=gap, crown=(0.0, 0.0, -1.0))
    above, _ = grow(card, gap=gap, crown=(0.0, 0.0, 1.0))
    for b, a in zip(below, above):
        np.testing.assert_array_equal(a["side_direction"], np.negative(b["side_direction"]))
        np.testing.assert_array_equal(a["root_direction"], b["root_direction"])


def test_beard_roots_are_offset():
    card = make_card(40, 9, seed=9)
    gap = make_gap(card, lo=0.0, hi=0.004)
    paths, _ = probe.card_paths(card, *gap, 20, True, 5)
    strands, _ = grow(card, gap=gap, beard=True)
    assert strands
    moved = [np.linalg.norm(s["points"][0] - ref.sample(card["positions"], *p[0])) for s, (p, _, _) in zip(strands, paths)]
    assert min(moved) > 0


def test_curl_zero_straightens_wave_cards():
    card = make_card(24, 9, seed=19, wave=True)
    gap = make_gap(card)
    paths, _ = probe.card_paths(card, *gap, 20, False, 5)
    strands, _ = grow(card, gap=gap, curl=0.0)
    shift = card["wave"]["shift"]
    amp = 0.0003 * (1 + 1 / 2 + 1 / 3) * 4.5  # noise bound for |normal draws| < 4.5
    for s, (path, _, _) in zip(strands, paths):
        x = np.clip(path[:, 0] - shift[: len(path)], 0, 8)
        P = np.array([ref.sample(card["positions"], xx, yy) for xx, yy in zip(x, path[:, 1])])
        np.testing.assert_array_equal(s["points"][0], P[0])
        assert np.all(np.linalg.norm(s["points"] - P, axis=1) <= amp * math.sqrt(2))


def test_nan_inputs_do_not_crash():
    card = make_card(24, 9, seed=23, widths=True)
    card["positions"][5:7, 2:4] = np.nan
    card["flow"][10, :] = np.nan
    card["widths"][3, :] = np.nan
    card["colour_uvs"][8, 4] = np.nan
    gap, sr, sc = make_gap(card)
    gap[1, 0] = np.nan
    for beard in (False, True):
        strands, _ = grow(card, n=30, beard=beard, tex=colour_texture(), gap=(gap, sr, sc))
        for s in strands:
            assert len(s["points"]) >= 4
    wave = make_card(24, 9, wave=True)
    wave["wave"]["centre"][4] = np.nan
    wave["wave"]["spread"][9] = np.inf
    for beard in (False, True):
        grow(wave, n=30, beard=beard, gap=(gap, sr, sc))


@pytest.mark.parametrize("key, value", [("coverage", np.zeros((1, 5))), ("flow", np.zeros((20, 8, 3)))])
def test_probe_rejects_malformed_cards(key, value):
    card = make_card()
    card[key] = value
    gap, sr, sc = make_gap(make_card())
    with pytest.raises(ValueError):
        probe.card_paths(card, gap, sr, sc, 3, False, 1)


@pytest.mark.parametrize("span, points", [(0.0025, 4), (0.0105, 12)])
def test_beard_stub_point_counts(span, points):
    # A wave beard card whose strands run 3-D distance `span` over their first row and none after:
    # far from the head the contact is point 0, so every stub rooted past row 0 spans `span`.
    rows = 40
    card = make_card(rows, 5, flat=True, wave=True)
    i = np.arange(rows, dtype=float)
    card["positions"][:] = 0.0
    card["positions"][1:, :, 1] = -span
    card["wave"] = {"centre": np.full(rows, 2.0), "shift": 0 * i, "quadrature": 0 * i, "spread": 0 * i}
    gap, sr, sc = make_gap(card, lo=0.01, hi=0.01)
    paths, _ = probe.card_paths(card, gap, sr, sc, 40, True, 31)
    counts = [len(p) for p, _, _ in paths]
    assert len(counts) == 40 and set(counts) <= {4, points}
    full = [(p, depth) for p, _, depth in paths if abs(p[-1, 1] - 1.0) < 1e-12]
    assert len(full) >= 30
    for p, depth in full:
        assert len(p) == points
        np.testing.assert_allclose(p[:, 1], np.linspace(0, 1, points), atol=1e-12)
        assert len(depth) == points
