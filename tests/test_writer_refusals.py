"""The resource writers and generators refuse what they could not store as given: non-finite strand
points and head vertices (GuidedGroom.write, GuidedGroom.regroom), trailer pointers a rebuild could
not move with the trailer (every groom, bind set and simulation rebuild path), more laid points than
strand records number (LaidHair.build), a simulation group with more guides than 16-bit guide
numbers name (GuidedGroom.regroom), a template whose root rung has no length (cloth_new_guide), and
argument conversion before layout checks (moving_lay_out). Every refusal leaves the caller's arrays
and resources as they were."""

import json
import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_guided as fg
import resource_fixtures_regroom as fr
from follow_play_workflow import curved_groom, heightfield, sim_template
from test_new_guide import scene

vh = pytest.importorskip("vanto_hairkit_native")

NOT_FINITE = "A strand point isn't finite"
HEAD_NOT_FINITE = "A head vertex isn't finite"
TRAILER = "The resource is damaged: its trailer pointers lie outside the resource's trailer"
CPU_OUTSIDE = "The resource is damaged: a CPU array lies outside the resource's trailer"
TOO_MANY_POINTS = "The groom has more points than its strand records can number"
GROUP_GUIDES = "A simulation group has more than 65,536 guides: new moving strands name their guides with 16 bits"
ZERO_RUNG = "The template guide's root row has a zero-length rung"
TABLE = {0: 644, 1: 332}  # the four-entry table T of each strand set layout
TESTS = Path(__file__).resolve().parent
# Peak memory bounds of the child processes grow under the sanitizer's shadow memory.
MEMORY_SCALE = 3 if os.environ.get("VH_ASAN") == "1" else 1


# --- fixtures -----------------------------------------------------------------------------------


def repointed(image, k=2, value=0):
    """A strand set image whose trailer pointer at T + 12k holds `value` (a callable gets the image's
    (base, trailer start, data end))."""
    data, meta = image
    t = TABLE[struct.unpack_from("<I", data, 0)[0]]
    fixup_offset = struct.unpack_from("<I", meta, 0)[0]
    slot = 636 if t == 644 else 316
    base = struct.unpack_from("<Q", data, slot)[0]
    trailer = (base + struct.unpack_from("<I", data, slot - 4)[0] + 15) // 16 * 16
    img = bytearray(data)
    struct.pack_into("<Q", img, t + 12 * k, value(base, trailer, fixup_offset) if callable(value) else value)
    return bytes(img), meta


def cpu_pointer(image, c, value):
    """A simulation image whose CPU array `c` points at `value` (callable: of the image's base)."""
    data, meta = image
    img = bytearray(data)
    base = struct.unpack_from("<Q", data, 400)[0]
    struct.pack_into("<Q", img, c + 4, value(base) if callable(value) else value)
    return bytes(img), meta


def head_object(points):
    return vh.StrandHead([heightfield(16, 14), heightfield(9, 8)]) if points is None else fr.strand_head(points)


def guided_write(nan_at=None, head_nan=False, groom=None, mesh_driven=False):
    s = fg.guided_set(seed=1)
    if groom is not None:
        s.groom_image = groom(s.groom_image)
    g = fg.load(s, mesh_driven=mesh_driven)
    pts, counts, _ = g.strands(s.head)
    pts = np.array(pts)
    if nan_at is not None:
        pts[nan_at] = (np.nan, pts[nan_at][1], np.inf if nan_at % 2 else np.nan)
    head = s.head.copy()
    if head_nan:
        head[int(s.bind_tris[0][1])] = (0.0, np.nan, 0.0)
    return g.write, (pts, counts, head)


def regroom(nan_at=None, head_nan=False, groom=None, bind=None):
    s = fr.regroom_set(seed=0)
    if groom is not None:
        s.groom_image = groom(s.groom_image)
    if bind is not None:
        s.bind_image = bind(s.bind_image)
    g = fg.load(s)
    pts, counts, _ = g.strands(s.head)
    pts = np.array(pts)
    if nan_at is not None:
        pts[nan_at, 1] = np.nan
    head = s.head.copy()
    if head_nan:
        head[2, 0] = np.inf
    return g.regroom, (pts, np.asarray(counts, np.uint32), fr.strand_head(head), 1, 1.0)


def format_build(groom=None, bind=None, sim=None):
    import test_format_build as tb
    t = tb.templates()
    for key, change in (("groom", groom), ("bind", bind), ("sim", sim)):
        if change is not None:
            t[key] = change(t[key])
    groom_set, sim_res, bind_set, res = tb.opened(t)
    a = tb.inputs(seed=3)
    return vh.format_build, (groom_set, sim_res, bind_set, res, a["group_count"], False, 0, a["roots"], a["points"],
                             a["counts"], a["uvs"], a["groups"], a["first_rec"], a["second_rec"], None)


def laid_build(groom=None, bind=None):
    pts, cnt = curved_groom(60, seed=4)
    h = vh.moving_lay_out(sim_template(), pts, cnt, 0.005, seed=2)
    groom_image = fx.strand_set(0, {260: b"carried", 196: b"old"})
    bind_image = fx.strand_set(1, {292: b"old values", 20: b"level one"}, flag=1)
    groom_image = groom(groom_image) if groom else groom_image
    bind_image = bind(bind_image) if bind else bind_image
    rows = np.random.default_rng(5).uniform(-1.2, 1.2, (7, 4))
    return h.build, (vh.StrandSet(*groom_image), vh.StrandSet(*bind_image),
                     vh.BindResource(*fx.bind_resource({0: b"keep"})), head_object(None), 1, rows, rows + 0.5)


def strand_rebuild(layout, k, value):
    image = fx.strand_set(layout, {fx.descriptor_offsets(f"strand{layout}")[3]: bytes(range(200))})
    s = vh.StrandSet(*repointed(image, k, value))
    return s.rebuild, ({fx.descriptor_offsets(f"strand{layout}")[3]: bytes(700)},)


def sim_rebuild(c, value):
    image = fx.sim_resource({36: b"runs", 0: b"tags"}, cpu={408: (2, bytes(8)), 420: (1, bytes(12)), 444: (0, b"")})
    return vh.SimResource(*cpu_pointer(image, c, value)).rebuild, ({}, {})


def lay_out(c, value):
    cpu = {c0: (0, b"") for c0 in fx.SIM_CPU}
    cpu[408] = (2, bytes(8))
    template = vh.SimResource(*cpu_pointer(fx.sim_resource({36: b"runs"}, cpu=cpu), c, value))
    pts, cnt = curved_groom(40, seed=6)
    return vh.moving_lay_out, (template, pts, cnt, 0.005)


def new_guide(degenerate):
    pts, chosen, head, cols, rest, ribs, regions = scene()
    ribs = [np.column_stack([r[:, 0], r[:, 0]]) if degenerate(g) else r for g, r in enumerate(ribs)]
    return vh.cloth_new_guide, (pts, chosen, head, cols, rest, ribs, regions)


def lay_out_arguments(still_below, seed):
    pts, cnt = curved_groom(12, seed=7)
    counts = np.repeat(cnt, 2)[::2]  # strided: refused by the layout check
    return vh.moving_lay_out, (sim_template(), pts, counts, still_below, seed)


def at_zero(base, trailer, end):
    return 0


def into_streams(base, trailer, end):
    return base


def before_trailer(base, trailer, end):
    return trailer - 4


def at_end(base, trailer, end):
    return end


def past_end(base, trailer, end):
    return end + 16


CASES = {
    # non-finite strand points and head vertices
    "write, a skin-bound point (nan, y, nan)": (lambda: guided_write(nan_at=2), ValueError, NOT_FINITE),
    "write, a follow point (nan, y, inf)": (lambda: guided_write(nan_at=-3), ValueError, NOT_FINITE),
    "write, a NaN head vertex of a mesh-driven groom":
        (lambda: guided_write(head_nan=True, mesh_driven=True), ValueError, HEAD_NOT_FINITE),
    "regroom, a NaN strand point": (lambda: regroom(nan_at=4), ValueError, NOT_FINITE),
    "regroom, an infinite head vertex": (lambda: regroom(head_nan=True), ValueError, HEAD_NOT_FINITE),
    # trailer pointers that would not move with the trailer
    "write, groom pointer T + 24 at 0":
        (lambda: guided_write(groom=lambda i: repointed(i, 2, 0)), ValueError, TRAILER),
    "regroom, groom pointer T + 24 at 0":
        (lambda: regroom(groom=lambda i: repointed(i, 2, 0)), ValueError, TRAILER),
    "regroom, bind set pointer T + 24 into the streams":
        (lambda: regroom(bind=lambda i: repointed(i, 2, into_streams)), ValueError, TRAILER),
    "format_build, groom template pointer T + 24 at 0":
        (lambda: format_build(groom=lambda i: repointed(i, 2, 0)), ValueError, TRAILER),
    "format_build, bind template pointer T + 24 into the streams":
        (lambda: format_build(bind=lambda i: repointed(i, 2, into_streams)), ValueError, TRAILER),
    "format_build, simulation CPU array 408 in the header":
        (lambda: format_build(sim=lambda i: cpu_pointer(i, 408, 16)), ValueError, CPU_OUTSIDE),
    "LaidHair.build, groom template pointer T + 24 at 0":
        (lambda: laid_build(groom=lambda i: repointed(i, 2, 0)), ValueError, TRAILER),
    "LaidHair.build, bind template pointer T past the end":
        (lambda: laid_build(bind=lambda i: repointed(i, 0, past_end)), ValueError, TRAILER),
    "moving_lay_out, template CPU array 408 in the streams":
        (lambda: lay_out(408, lambda base: base), ValueError, CPU_OUTSIDE),
    **{f"StrandSet.rebuild, layout {layout}, pointer T + {12 * k} {where.__name__}":
       (lambda layout=layout, k=k, where=where: strand_rebuild(layout, k, where), ValueError, TRAILER)
       for layout in (0, 1) for k, where in ((2, at_zero), (2, into_streams), (2, at_end), (0, before_trailer),
                                             (3, past_end))},
    "SimResource.rebuild, CPU array 408 at 0": (lambda: sim_rebuild(408, 0), ValueError, CPU_OUTSIDE),
    "SimResource.rebuild, CPU array 420 in the streams":
        (lambda: sim_rebuild(420, lambda base: base + 4), ValueError, CPU_OUTSIDE),
    # a template without a rung
    "cloth_new_guide, every row names one point twice": (lambda: new_guide(lambda g: True), ValueError, ZERO_RUNG),
    # conversion before the layout checks
    "moving_lay_out, strided counts and still_below 'x'":
        (lambda: lay_out_arguments("x", 0), TypeError, "must be real number"),
    "moving_lay_out, strided counts and seed -1": (lambda: lay_out_arguments(0.005, -1), OverflowError, "negative"),
}


def fingerprint(value):
    """What a call could change of its arguments, as comparable values."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (list, tuple)):
        return tuple(fingerprint(v) for v in value)
    if isinstance(value, dict):
        return tuple((k, fingerprint(v)) for k, v in value.items())
    if isinstance(value, (vh.StrandSet, vh.SimResource, vh.BindResource)):
        streams = []
        for d in range(0, 640, 4):
            try:
                streams.append((d, value.stream(d)))
            except ValueError:
                pass
        return (type(value).__name__, tuple(streams), tuple(getattr(value, "fixups", ())))
    return repr(value) if isinstance(value, (bytes, int, float, str)) else id(value)


@pytest.mark.parametrize("case", list(CASES))
def test_refusal_leaves_the_inputs_as_they_were(case):
    make, error, text = CASES[case]
    call, args = make()
    before = fingerprint(args)
    with pytest.raises(error, match=text) as e:
        call(*args)
    if error is ValueError:
        assert str(e.value) == text
    assert fingerprint(args) == before


def test_what_the_checks_accept():
    """Pointers inside the trailer (its first byte, the last four bytes for the size record, the
    end for the others) rebuild; a rung that is not the template's does not matter."""
    for layout in (0, 1):
        for k, where in ((2, lambda b, t, e: t), (2, lambda b, t, e: e - 4), (1, at_end)):
            call, args = strand_rebuild(layout, k, where)
            data, meta = call(*args)
            s = vh.StrandSet(data, meta)
            assert s.stream(fx.descriptor_offsets(f"strand{layout}")[3]) == bytes(700)
    call, args = new_guide(lambda g: g == 0)  # the lock hangs beside guide 1
    assert call(*args)[0] == 1


# --- the large cases, each in a child process with its peak memory reported --------------------

CHILD = textwrap.dedent("""
    import json, resource, sys
    sys.path.insert(0, {tests!r})
    import numpy as np
    import vanto_hairkit_native as vh
    def peak_mb():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out = {{}}
    {body}
    out["peak_mb"] = peak_mb()
    print(json.dumps(out))
""")


def run_child(body, timeout=240):
    code = CHILD.format(tests=str(TESTS), body=textwrap.dedent(body))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_laid_hair_past_2_24_points_is_refused_before_any_work():
    """262,200 still strands of 64 laid points and two moving ones: 16,780,928 laid points, the
    last strand starting past 2^24. The build refuses before it allocates anything sizeable."""
    out = run_child("""
        import resource_fixtures as fx
        from follow_play_workflow import heightfield, sim_template
        n = 262200 + 2
        rng = np.random.default_rng(0)
        roots = np.column_stack([rng.uniform(-0.1, 0.1, (n, 2)), np.zeros(n)])
        pts = np.repeat(roots, 2, axis=0)
        pts[1::2, 2] -= 0.2
        pts[1, 2] = pts[3, 2] = -1.5  # two strands long enough to move
        counts = np.full(n, 2, np.uint32)
        h = vh.moving_lay_out(sim_template(), pts, counts, 1.0)
        laid = h.counts
        out["points"] = int(laid.sum())
        out["last_first"] = int(laid.sum() - laid[-1])
        groom = vh.StrandSet(*fx.strand_set(0, {260: b"carried"}))
        bind = vh.StrandSet(*fx.strand_set(1, {292: b"old values"}, flag=1))
        res = vh.BindResource(*fx.bind_resource({0: b"keep"}))
        head = vh.StrandHead([heightfield(6, 6)])
        rows = np.zeros((3, 4))
        kept = [groom.stream(260), bind.stream(292), res.stream(0), rows.tobytes()]
        before = peak_mb()
        try:
            h.build(groom, bind, res, head, 1, rows, rows)
            out["error"] = None
        except ValueError as e:
            out["error"] = str(e)
        out["grew_mb"] = peak_mb() - before
        out["untouched"] = kept == [groom.stream(260), bind.stream(292), res.stream(0), rows.tobytes()]
    """)
    assert out["points"] == 16780928 and out["last_first"] >= 2 ** 24
    assert out["error"] == TOO_MANY_POINTS and out["untouched"]
    assert out["grew_mb"] < 64, out
    assert out["peak_mb"] < 4096 * MEMORY_SCALE, out


def test_a_group_past_65536_guides_is_refused_before_any_work():
    """A guided group of 65,540 guides of two points: a new strand fitted on guide 65,537 would be
    stored as guide 1. A group of 65,536 guides regrooms."""
    out = run_child("""
        import resource_fixtures_guided as fg
        import resource_fixtures_regroom as fr
        for guides in (65540, 65536):
            fr.TAGGED_RUNS = [(8, 3, 0), (2, guides, 1)]  # group 1: `guides` guides of two points
            s = fr.regroom_set(seed=3, follow=6, groups=[(0, 7), (1, 0)], frames=24 + 2 * guides)
            g = fg.load(s)
            pts, counts, _ = g.strands(s.head)
            pts = np.array(pts)
            counts = np.asarray(counts, np.uint32)
            # Every strand kept, and a copy of a strand of the large group added beside it.
            big = next(k for k in range(len(s.counts), len(counts)) if s.strands[k - len(s.counts)]["block"] == 1)
            at = int(np.sum(counts[:big]))
            extra = pts[at:at + counts[big]] + 0.002
            new_pts = np.concatenate([pts, extra])
            new_counts = np.append(counts, counts[big])
            head = fr.strand_head(s.head)
            kept = (new_pts.tobytes(), new_counts.tobytes())
            before = peak_mb()
            try:
                g.regroom(new_pts, new_counts, head, 1, 1.0)
                out[str(guides)] = None
            except ValueError as e:
                out[str(guides)] = str(e)
            out[f"grew_{guides}"] = peak_mb() - before
            out[f"untouched_{guides}"] = kept == (new_pts.tobytes(), new_counts.tobytes())
    """)
    assert out["65540"] == GROUP_GUIDES and out["untouched_65540"]
    assert out["grew_65540"] < 64, out
    assert out["65536"] is None and out["untouched_65536"]
    assert out["peak_mb"] < 2048 * MEMORY_SCALE, out
