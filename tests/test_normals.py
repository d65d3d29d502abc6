"""generate_normal: byte for byte against a NumPy transcription of its steps, and its checks."""
import numpy as np
import pytest

import vanto_hairkit_native as vh
from grid_reference import generate_normal as reference

probe = pytest.importorskip("vanto_hairkit_probe")

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
CHANNELS = "The color texture must have at least 3 channels"
SIZES = "Reference images must match the color texture's size"
SMALL = "The color texture must be at least 16 pixels wide and high"


def texture(seed, h, w, channels=3):
    """Smooth shapes plus noise, so every stage has something to do."""
    r = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w]
    wave = 127 + 60 * np.sin(xx / 3.0 + seed) * np.cos(yy / 5.0)
    color = np.clip(wave[..., None] + r.normal(0, 25, (h, w, channels)), 0, 255).astype(np.uint8)
    base = r.integers(0, 256, (h, w, 3), dtype=np.uint8)
    red = r.integers(40, 200, (h, w), dtype=np.uint8)
    green = np.clip(r.normal(128, 30, (h, w)), 0, 255).astype(np.uint8)
    return color, base, red, green


def ref(color, base, red, green, strength):
    return reference(color, base, red, green, strength, probe.gaussian_kernel)


@pytest.mark.parametrize("seed,h,w,channels,strength", [(0, 16, 16, 3, 1.0), (1, 23, 19, 4, 2.5), (2, 40, 33, 3, -0.7)])
def test_matches_numpy_transcription_in_c_and_fortran_order(seed, h, w, channels, strength):
    color, base, red, green = texture(seed, h, w, channels)
    want = ref(color, base, red, green, strength)
    got = vh.generate_normal(color, base, red, green, strength)
    assert got.shape == (h, w, 3) and got.dtype == np.uint8
    assert np.array_equal(got, want)
    fortran = [np.asfortranarray(a) for a in (color, base, red, green)]
    assert np.array_equal(vh.generate_normal(*fortran, detail_strength=strength), want)


def test_bytes_that_have_no_effect_and_the_empty_third_byte():
    color, base, red, green = texture(3, 20, 18, 5)
    got = vh.generate_normal(color, base, red, green, 1.5)
    assert np.all(got[..., 2] == 0)
    color2, base2 = color.copy(), base.copy()
    color2[..., 3:] = 255 - color2[..., 3:]
    base2[..., 2] = 7
    assert np.array_equal(vh.generate_normal(color2, base2, red, green, 1.5), got)
    assert np.array_equal(vh.generate_normal(np.ascontiguousarray(color[..., :3]), base, red, green, 1.5), got)


def test_strength_zero_and_the_fade_rows():
    color, base, red, green = texture(4, 16, 24)
    zero = vh.generate_normal(color, base, red, green, 0.0)
    assert np.array_equal(zero, ref(color, base, red, green, 0.0))
    strong = vh.generate_normal(color, base, red, green, 3.0)
    # 16 rows: lo = 12, hi = 13; rows from 13 on carry no detail whatever the strength
    assert np.array_equal(strong[13:], zero[13:])
    assert not np.array_equal(strong[:13], zero[:13])
    # a flat base under zero strength: the detail normal's slight tilt only
    flat = np.zeros_like(base)
    flat[..., :2] = 128
    out = vh.generate_normal(color, flat, red, green, 0.0)
    assert np.all(out[..., :2] == out[0, 0, :2])


def test_flat_slopes_take_the_reference_mean():
    # a constant colour has no detail: blended slope bytes are constant (no spread)
    color = np.full((18, 18, 3), 90, np.uint8)
    base = np.full((18, 18, 3), 128, np.uint8)
    red = np.full((18, 18), 77, np.uint8)
    green = np.random.default_rng(5).integers(0, 256, (18, 18), dtype=np.uint8)
    assert np.array_equal(vh.generate_normal(color, base, red, green, 1.0), ref(color, base, red, green, 1.0))


@pytest.mark.parametrize("strength", [float("nan"), float("inf"), float("-inf"), 1e308])
def test_unbounded_strengths_give_bytes(strength):
    color, base, red, green = texture(6, 16, 17)
    a = vh.generate_normal(color, base, red, green, strength)
    b = vh.generate_normal(color, base, red, green, strength)
    assert a.shape == (16, 17, 3) and np.array_equal(a, b)
    assert np.all(a[..., 2] == 0)


def test_identical_at_any_thread_count():
    color, base, red, green = texture(7, 300, 260)
    outs = []
    for threads in (1, 3, 0):
        probe.set_threads(threads)
        try:
            outs.append(vh.generate_normal(color, base, red, green, 1.7).tobytes())
        finally:
            probe.set_threads(0)
    assert outs[0] == outs[1] == outs[2]


def arrays(h=16, w=16, c=3):
    return [np.zeros((h, w, c), np.uint8), np.zeros((h, w, 3), np.uint8), np.zeros((h, w), np.uint8),
            np.zeros((h, w), np.uint8)]


def with_(i, value, h=16, w=16, c=3):
    a = arrays(h, w, c)
    a[i] = value
    return a


@pytest.mark.parametrize("args,kind,text", [
    (arrays(10, 10, 2), ValueError, CHANNELS),                                  # channels before size
    ([np.zeros((10, 16, 2), np.uint8), np.zeros((1, 1, 3), np.uint8), np.zeros((3, 3), np.uint8),
      np.zeros((3, 3), np.uint8)], ValueError, CHANNELS),
    (with_(1, np.zeros((16, 16, 4), np.uint8)), ValueError, SIZES),
    (with_(1, np.zeros((16, 15, 3), np.uint8)), ValueError, SIZES),
    (with_(2, np.zeros((15, 16), np.uint8)), ValueError, SIZES),
    (with_(3, np.zeros((16, 17), np.uint8)), ValueError, SIZES),
    (with_(3, np.zeros((16, 17), np.uint8), 10, 10), ValueError, SIZES),        # sizes before the size check
    (with_(0, np.zeros((16, 32, 3), np.uint8)[:, ::2]), TypeError, NOT_CONTIGUOUS),
    (with_(2, np.zeros((10, 32), np.uint8)[:, ::2], 10, 16), TypeError, NOT_CONTIGUOUS),  # before the size check
    (with_(3, np.zeros((32, 16), np.uint8)[::2]), TypeError, NOT_CONTIGUOUS),
    (arrays(15, 40), ValueError, SMALL),
    (arrays(40, 15), ValueError, SMALL),
    (arrays(0, 0), ValueError, SMALL),
    (with_(0, np.zeros((16, 16, 3), np.float32)), TypeError, "type mismatch"),
    (with_(2, np.zeros((16, 16, 1), np.uint8)), TypeError, "dimensionality mismatch"),
])
def test_refusals_in_order(args, kind, text):
    with pytest.raises(kind, match=text):
        vh.generate_normal(*args, 1.0)


def test_argument_names_in_conversion_errors():
    a = arrays()
    with pytest.raises(TypeError) as e:
        vh.generate_normal(a[0], a[1], a[2], a[3].astype(np.int8), 1.0)
    assert "green_reference" in "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError):
        vh.generate_normal(*a, "strong")
    with pytest.raises(TypeError, match="detail_strength"):
        vh.generate_normal(*a)
