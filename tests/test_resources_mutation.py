"""Damaged images through the resource classes (fixed seeds): the constructor opens the image or
raises ValueError, and every method of an opened object returns or raises ValueError, without
growing memory by more than a few times the image. Anything else (PanicException, a crash, a
sanitizer report in `make test-asan`) is a failure."""

import numpy as np
import pytest

from conftest import peak_growth_kib
import resource_fixtures as fx
import resource_fixtures_ext as fe

vh = pytest.importorskip("vanto_hairkit_native")

PER_KIND = 1200
CLASSES = {"strand0": "StrandSet", "strand1": "StrandSet", "sim": "SimResource", "bind": "BindResource"}


def seeds(kind, rng):
    out = []
    for k, order in enumerate(("table", "tight", "reversed")):
        if kind == "strand0":
            uv = rng.random(12).astype(np.float16).tobytes()
            extra = {580: uv, 468: b"x" * 12 * k, 260: bytes(k)}
            data, meta, _ = fe.groom_set(strands=6, seed=k, extra=extra, order=order)
        elif kind == "strand1":
            levels = {lod: (rng.random((4, 2)), rng.integers(0, 65536, (4, 3))) for lod in range(k + 1)}
            data, meta = fe.bind_set(levels, order=order, flag=k)
        elif kind == "sim":
            runs = fe.run_words([(0, 4), (12, 3), (18, 5)], 28)
            cpu = {420: (28, rng.random(84).astype(np.float32).tobytes()), 444: (3, bytes(48)),
                   432: (0, b""), 504: (1, bytes(16)), 516: (2, bytes(8)), 600: (1, b"abcd")}
            streams = {36: runs, 0: fx.u32s([1, 2, 3]), 204: bytes(12), 252: b"\xff" * 8 * k, 312: bytes(32)}
            data, meta = fx.sim_resource(streams, cpu=cpu, order=order)
        else:
            bary, tris = fx.binding_streams(rng.random((5, 2)), rng.integers(0, 65536, (5, 3)))
            data, meta = fx.bind_resource({0: bary, 72: tris, 216: bytes(10), 36: bary}, order=order, gap=3 * k)
        out.append((data, meta))
    return out


def call(f, *args):
    try:
        return f(*args)
    except ValueError:
        return None


def exercise(kind, obj):
    """Every method; returns the rebuilt image pair (or None)."""
    offs = fx.descriptor_offsets(kind)
    for d in offs[:: 5] + [offs[-1], 1]:
        call(obj.stream, d)
    if kind.startswith("strand"):
        obj.guided()
        for m in (obj.metadata_words, obj.roots, obj.uvs, obj.offsets):
            call(m)
        for lod in (0, 1, 5, 6):
            call(obj.bind_roots, lod)
        call(obj.rebuild, {offs[3]: bytes(300), 212: b""})
        return call(obj.rebuild, {})
    if kind == "sim":
        obj.group_count()
        assert isinstance(obj.fixups, list) and len(obj.CPU) == 19
        for m in (obj.guide_points, obj.guide_frames, obj.guides):
            call(m)
        call(obj.rebuild, {36: b"abcd"}, {504: (1, b"1234"), 420: (0, b"")})
        return call(obj.rebuild, {}, {})
    obj.guided()
    call(obj.rebuild, {72: b""})
    return call(obj.rebuild, {})


@pytest.mark.parametrize("kind", list(CLASSES))
def test_damaged_images(kind):
    rng = np.random.default_rng(list(CLASSES).index(kind) + 200)
    cls = getattr(vh, CLASSES[kind])
    originals = seeds(kind, rng)
    groom = vh.StrandSet(*fe.groom_set(strands=2)[:2])
    sim = vh.SimResource(*fx.sim_resource())
    opened = 0
    for i in range(PER_KIND):
        data, meta = originals[i % len(originals)]
        for _ in range(int(rng.integers(1, 3))):
            data, meta = fe.mutate(kind, data, meta, rng)
        obj = call(cls, data, meta)
        if obj is None:
            continue
        opened += 1

        def use():
            again = exercise(kind, obj)
            if again is not None:  # the rebuilt image opens (or is refused) and can be used again
                obj2 = call(cls, *again)
                if obj2 is not None:
                    exercise(kind, obj2)

        # Results are a few times the image (offsets: six floats per packed point) plus allocator slack.
        assert peak_growth_kib(use) < (8 * len(data) + (16 << 20)) // 1024
        if kind == "sim":
            sim = obj
        elif kind.startswith("strand"):
            groom = obj
        vh.groom_editable(groom, sim, False, False)
    assert PER_KIND // 10 < opened < PER_KIND
