"""A short real workflow over what the module does so far.

Grows a synthetic groom of a few thousand strands over the upper half of a head-sized sphere,
measures it, resamples every strand to an even point spacing by arc length, lays it out with
moving strands tied to simulated guides (printing the simulation's metadata), measures how densely
the roots sit (kd-tree), maps the scalp's coverage onto a UV grid and finds its bald patches
(distance transform, median filter), and writes a picture of it all to out/demo.png. Then a
guided groom on two heads (out/guided.png) and the strand fitter's coverage overlay of a synthetic
head before and after filling its bald patch (out/coverage.png).
"""
import os
import time

import numpy as np

import vanto_hairkit_native as vh


def sim_template():
    """An empty simulation resource template that relocates all of its CPU arrays."""
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import resource_fixtures as rf

    return vh.SimResource(*rf.sim_resource(cpu={c: (0, b"") for c in rf.SIM_CPU}))


def synthetic_groom(strands=4000, seed=0):
    rng = np.random.default_rng(seed)
    # Roots on the upper part of a 9 cm sphere.
    z = rng.uniform(0.25, 1.0, strands)
    phi = rng.uniform(0, 2 * np.pi, strands)
    r = np.sqrt(1 - z * z)
    normals = np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)
    roots = 0.09 * normals
    counts = rng.integers(8, 40, strands).astype(np.int64)
    points = np.empty((counts.sum(), 3))
    at = 0
    gravity = np.array([0.0, 0.0, -1.0])
    for i, c in enumerate(counts):
        step = rng.uniform(0.004, 0.009)
        d = normals[i].copy()
        p = roots[i].copy()
        for k in range(c):
            points[at + k] = p
            # Strands leave the scalp along the normal and bend down under their weight.
            d = d + 0.18 * gravity + rng.normal(scale=0.05, size=3)
            d /= np.linalg.norm(d)
            p = p + step * d
        at += c
    return points, counts


def cape_on_a_turning_head(side=10, spacing=0.02):
    """A small cloth pinned along its top row behind a capsule head, stepped while the head turns a
    quarter turn: world positions before and after, and the head's capsule."""
    idx = np.arange(side * side).reshape(side, side)
    rest = np.c_[(np.arange(side * side) % side) * spacing - spacing * (side - 1) / 2,
                 0.06 - (np.arange(side * side) // side) * spacing, np.full(side * side, -0.1)]

    def cset(a, b):
        a, b = a.ravel().astype(np.int64), b.ravel().astype(np.int64)
        return (a, b, np.linalg.norm(rest[a] - rest[b], axis=1), 0)

    stretch = cset(np.r_[idx[:, :-1].ravel(), idx[:-1].ravel()], np.r_[idx[:, 1:].ravel(), idx[1:].ravel()])
    shear = cset(np.r_[idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel()], np.r_[idx[1:, 1:].ravel(), idx[1:, :-1].ravel()])
    fold = cset(np.r_[idx[:, :-2].ravel(), idx[:-2].ravel()], np.r_[idx[:, 2:].ravel(), idx[2:].ravel()])
    solver = vh.Solver(side * side, side, stretch, shear, fold, [], np.zeros((0, 3), np.int64))
    head = np.zeros(19)
    head[3:9] = [0.0, 1.0, 0.0, 0.09, 0.08, 0.06]  # a vertical capsule: radii 9 and 8 cm, 12 cm long
    head[10] = 1
    settings = np.zeros(48)
    settings[1] = -9.81
    settings[3:10] = [1, 0, 4, 2, 1, 0, 2]
    settings[10:16] = [1.0, 1.0, 0.8, 0.8, 0.3, 0.3]
    settings[16:18] = [1.0, 1.0]  # a point may travel 1 m from its anchor
    settings[29:33] = [0.002, 0.01, 0.001, 1.0]
    settings[37:40] = [1 / 60, 0.98, 1.0]
    settings[47] = 0  # a last anchor pass puts the pinned row back on the head
    n = side * side
    reads = (4, settings, settings, np.ones(n), np.zeros(n), np.zeros(n), np.full(n, 0.005), np.zeros(n), head[None])
    st = vh.Stepper(solver, rest, 1.0, np.ones(n), np.tile([0.0, 0.0, -1.0], (n, 1)), np.eye(3), (0.0, 1.6, 0.0))
    st.run(np.repeat(np.eye(3)[None], 60, axis=0), np.tile([0.0, 1.6, 0.0], (60, 1)), reads)  # settle
    before = st.model(np.eye(3), (0.0, 0.0, 0.0))
    angles = np.linspace(0, np.pi / 2, 90)
    turns = np.array([[[np.cos(a), 0.0, -np.sin(a)], [0.0, 1.0, 0.0], [np.sin(a), 0.0, np.cos(a)]] for a in angles])
    t0 = time.perf_counter()
    st.run(turns, np.tile([0.0, 1.6, 0.0], (len(angles), 1)), reads)
    st.run(np.repeat(turns[-1:], 30, axis=0), np.tile([0.0, 1.6, 0.0], (30, 1)), reads)
    t1 = time.perf_counter()
    after = st.model(np.eye(3), (0.0, 0.0, 0.0))
    print(f"stepper: {n}-point cloth, {len(angles) + 30} poses x 4 substeps while the head turns 90 degrees "
          f"({(t1 - t0) * 1e3:.1f} ms); the lowest row swung {np.linalg.norm(after - before, axis=1).max() * 100:.1f} cm")
    return before, after, side


def main():
    os.makedirs("out", exist_ok=True)
    t0 = time.perf_counter()
    points, counts = synthetic_groom()
    print(f"groom: {counts.size} strands, {len(points)} points (made in {time.perf_counter() - t0:.2f} s)")

    t0 = time.perf_counter()
    lengths = vh.strand_lengths(points, counts)
    t1 = time.perf_counter()
    print(f"lengths: mean {lengths.mean() * 1000:.1f} mm, min {lengths.min() * 1000:.1f} mm, "
          f"max {lengths.max() * 1000:.1f} mm ({(t1 - t0) * 1e3:.2f} ms)")

    # One point every 4 mm, at least two per strand.
    targets = np.maximum(2, np.round(lengths / 0.004).astype(np.int64) + 1)
    t0 = time.perf_counter()
    even = vh.strand_resample(points, counts, targets)
    t1 = time.perf_counter()
    print(f"resampled to {len(even)} points at ~4 mm spacing ({(t1 - t0) * 1e3:.2f} ms)")
    after = vh.strand_lengths(even, targets)
    print(f"length change after resampling: at most {np.max(lengths - after) * 1e6:.1f} um "
          "(chords cut corners, never lengthen)")

    # Lay the groom out with moving strands: those of 6 cm or more follow simulated guides.
    t0 = time.perf_counter()
    laid = vh.moving_lay_out(sim_template(), points, counts.astype(np.uint32), 0.06, seed=1)
    t1 = time.perf_counter()
    print(f"moving lay-out ({(t1 - t0) * 1e3:.1f} ms): {laid.blocks} guide blocks, "
          f"segment lengths by class {[round(v * 1000, 2) for v in laid.max_segment_lengths]} mm")
    for key, value in laid.top.items():
        print(f"  {key}: {value}")

    # Root density: distance from every root to its 8 nearest neighbours.
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    roots = np.ascontiguousarray(points[starts])
    t0 = time.perf_counter()
    tree = vh.PointTree(roots)
    dist, _ = tree.query(roots, k=9)
    t1 = time.perf_counter()
    spacing = dist[:, 1:].mean(axis=1)
    print(f"root spacing (mean distance to the 8 nearest roots): median {np.median(spacing) * 1000:.2f} mm "
          f"({(t1 - t0) * 1e3:.2f} ms for tree and queries)")

    # Coverage on a 256 x 256 UV grid (longitude, height): bald cells lie far from every root.
    size = 256
    lon = (np.arctan2(roots[:, 1], roots[:, 0]) + np.pi) / (2 * np.pi)
    height = (roots[:, 2] / 0.09 - 0.25) / 0.75
    rows = np.clip((height * size).astype(int), 0, size - 1)
    cols = np.clip((lon * size).astype(int), 0, size - 1)
    covered = np.zeros((size, size), bool)
    covered[rows, cols] = True
    t0 = time.perf_counter()
    gap = vh.grid_distance_transform(covered)
    smooth = vh.grid_median_filter(gap, 5)
    t1 = time.perf_counter()
    print(f"UV coverage: {covered.mean() * 100:.1f}% of cells hold a root; the widest gap is "
          f"{gap.max():.1f} cells from any root ({(t1 - t0) * 1e3:.2f} ms for transform and median)")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cape_before, cape_after, cape_side = cape_on_a_turning_head()

    fig = plt.figure(figsize=(21, 5.5))
    axes = [fig.add_subplot(1, 4, 1, projection="3d"), fig.add_subplot(1, 4, 2, projection="3d")]
    uv = fig.add_subplot(1, 4, 3)
    cape = fig.add_subplot(1, 4, 4, projection="3d")
    u, v = np.meshgrid(np.linspace(0, 2 * np.pi, 24), np.linspace(-0.06, 0.06, 6))
    # y is the vertical axis of the cloth: drawn as the plot's upward axis.
    cape.plot_wireframe(0.085 * np.cos(u), 0.085 * np.sin(u), v + 1.6, color="tan", lw=0.5)
    for pts, colour, label in ((cape_before, "steelblue", "before the turn"), (cape_after, "crimson", "after")):
        grid = pts.reshape(cape_side, cape_side, 3)
        cape.plot_wireframe(grid[..., 0], grid[..., 2], grid[..., 1], color=colour, lw=0.8, label=label)
    cape.set_title("Stepper: cloth pinned on a capsule head,\nthe head turned 90 degrees")
    cape.legend(loc="upper left")
    cape.set_box_aspect((1, 1, 1))
    cape.view_init(elev=20, azim=-60)
    im = uv.imshow(smooth, origin="lower", cmap="magma", extent=(0, 1, 0, 1))
    uv.scatter(lon[::4], height[::4], s=0.5, color="cyan")
    uv.set_title("distance to the nearest root on the UV grid (cells)")
    uv.set_xlabel("longitude")
    uv.set_ylabel("height on the scalp")
    fig.colorbar(im, ax=uv, shrink=0.8)
    for ax, (pts, cnt, title) in zip(axes, ((points, counts, "input groom"), (even, targets, "resampled, 4 mm"))):
        starts = np.concatenate([[0], np.cumsum(cnt)[:-1]])
        for s, c in list(zip(starts, cnt))[::8]:
            seg = pts[s:s + c]
            ax.plot(seg[:, 0], seg[:, 1], seg[:, 2], lw=0.6, color="saddlebrown")
            ax.scatter(seg[:, 0], seg[:, 1], seg[:, 2], s=0.8, color="black")
        ax.set_title(f"{title}: {len(pts)} points")
        ax.set_box_aspect((1, 1, 1))
        ax.view_init(elev=15, azim=30)
    fig.tight_layout()
    fig.savefig("out/demo.png", dpi=110)
    print("wrote out/demo.png")
    guided_groom_on_heads(plt)
    strand_fitter_coverage(plt)
    regroomed(plt)
    surveyed_hair_mesh(plt)
    strands_from_cards(plt)
    moving_hair_workflow(plt)


def guided_groom_on_heads(plt):
    """A fixture guided groom (skin-bound strands bound to the head, follow strands hanging on
    simulated guides) shown on its head and on a head moved and widened: both kinds follow."""
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import resource_fixtures_guided as fg

    s = fg.guided_set(seed=3, skin=60, follow=40, head_vertices=60, scales=(0x0C,))
    groom = vh.GuidedGroom(s.groom(), s.sim(), s.bind(), s.bind_res(), True, False)
    moved = s.head * np.array([1.4, 1.0, 1.2]) + np.array([0.0, 0.05, 0.1])
    fig = plt.figure(figsize=(11, 5.5))
    for i, (head, title) in enumerate(((s.head, "groom on its head"), (moved, "on a moved, wider head"))):
        t0 = time.perf_counter()
        pts, counts, _ = groom.strands(head)
        ms = (time.perf_counter() - t0) * 1e3
        ax = fig.add_subplot(1, 2, i + 1, projection="3d")
        ax.scatter(head[:, 0], head[:, 1], head[:, 2], s=6, color="tan")
        starts = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)[:-1]])
        for k, (a, c) in enumerate(zip(starts.tolist(), counts.tolist())):
            seg = pts[a:a + c]
            ax.plot(seg[:, 0], seg[:, 1], seg[:, 2], lw=0.8, color="saddlebrown" if k < len(s.counts) else "steelblue")
        ax.set_title(f"{title}: {len(counts)} strands ({ms:.2f} ms)")
        ax.set_box_aspect((1, 1, 1))
    fig.tight_layout()
    fig.savefig("out/guided.png", dpi=100)
    print(f"guided groom: {len(s.counts)} skin-bound strands (brown), {len(counts) - len(s.counts)} follow "
          "strands (blue); wrote out/guided.png")


def strand_fitter_coverage(plt):
    """Scalp hair on a synthetic head: the face texture says where hair should be, the strands
    leave a bald patch; `coverage` paints what is missing and `fill` adds strands there."""
    rings, segments, radius = 60, 120, 0.09
    lat = np.linspace(0.02, np.pi - 0.02, rings + 1)
    lon = np.linspace(0.0, 2 * np.pi, segments + 1)
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    head = np.column_stack([np.sin(la).ravel() * np.cos(lo).ravel(), np.sin(la).ravel() * np.sin(lo).ravel(),
                            np.cos(la).ravel()]) * radius
    w = segments + 1
    j, i = np.meshgrid(np.arange(rings), np.arange(segments), indexing="ij")
    a = (j * w + i).ravel()
    tris = np.concatenate([np.column_stack([a, a + 1, a + w + 1]), np.column_stack([a, a + w + 1, a + w])])
    # UV: u follows the longitude, v runs from the chin (0) up to the crown (1).
    uv = np.column_stack([lo.ravel() / (2 * np.pi), 1.0 - la.ravel() / np.pi])
    corner_uv = np.ascontiguousarray(uv[tris])
    fitter = vh.StrandFitter(head, tris.astype(np.int64), corner_uv)
    # Face texture (row 0 at v = 1): dark hair over the top 40%, skin below.
    rng = np.random.default_rng(4)
    tex = rng.integers(170, 220, (1024, 1024, 3)).astype(np.uint8)
    tex[:400] = rng.integers(20, 70, (400, 1024, 3)).astype(np.uint8)
    centres = corner_uv.mean(axis=1)
    zone = np.flatnonzero(centres[:, 1] > 0.55).astype(np.int64)                 # where scalp hair may grow
    fh = np.flatnonzero((centres[:, 1] > 0.2) & (centres[:, 1] < 0.45)).astype(np.int64)  # the face's skin
    # Strands over the scalp, except for a bald patch.
    n = 30000
    theta = np.arccos(rng.uniform(np.cos(0.38 * np.pi), 1.0, n))
    phi = rng.uniform(0, 2 * np.pi, n)
    bald = (np.abs(phi - 2.0) < 0.45) & (np.abs(theta - 0.9) < 0.25)
    theta, phi = theta[~bald], phi[~bald]
    normal = np.column_stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)])
    steps = np.linspace(0.0, 0.03, 8)
    strands = (normal[:, None, :] * (radius + steps[None, :, None])).reshape(-1, 3)
    counts = np.full(len(normal), 8, np.int64)
    t0 = time.perf_counter()
    image, covered, inside = fitter.coverage("hair", strands, counts, zone, fh, tex_pixels=tex)
    t1 = time.perf_counter()
    added, added_counts, donors = fitter.fill("hair", strands, counts, zone, fh, tex_pixels=tex)
    t2 = time.perf_counter()
    print(f"strand fitter: {len(counts)} strands cover {covered * 100:.1f}% of the scalp target, "
          f"{inside * 100:.1f}% of the roots lie in or near it ({(t1 - t0) * 1e3:.1f} ms); "
          f"fill adds {len(added_counts)} strands ({(t2 - t1) * 1e3:.1f} ms)")
    again = fitter.coverage("hair", np.vstack([strands, added]), np.concatenate([counts, added_counts]), zone, fh,
                            tex_pixels=tex)
    print(f"  after the fill: {again[1] * 100:.1f}% covered")
    fig, axes = plt.subplots(1, 2, figsize=(12, 6))
    for ax, (img, title) in zip(axes, ((image, f"coverage {covered * 100:.1f}%: missing cells in red"),
                                       (again[0], f"after fill: {again[1] * 100:.1f}%"))):
        ax.imshow(tex[::-1], origin="lower", extent=(0, 1, 0, 1))
        ax.imshow(img, origin="lower", extent=(0, 1, 0, 1))
        ax.set_title(title)
        ax.set_xlabel("u")
        ax.set_ylabel("v")
    fig.tight_layout()
    fig.savefig("out/coverage.png", dpi=100)
    print("wrote out/coverage.png")


def regroomed(plt):
    """A fixture guided groom regroomed: every seventh strand removed, shifted copies of a few
    skin-bound strands added; the result is loaded again and drawn beside the original."""
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import resource_fixtures_guided as fg
    from resource_fixtures_regroom import regroom_set

    s = regroom_set(seed=3, skin=60, follow=40, head_vertices=60, scales=(0x0C,))
    groom = fg.load(s)
    pts, counts, _ = groom.strands(s.head)
    starts = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)])
    strands = [pts[starts[i]:starts[i + 1]] for i in range(len(counts))]
    new = [x for i, x in enumerate(strands) if i % 7 != 3] + [strands[i] + 0.002 for i in range(0, 60, 12)]
    t0 = time.perf_counter()
    res, meta, _, stats = groom.regroom(np.concatenate(new), np.array([len(x) for x in new], np.uint32),
                                        s.head_object, 1, 1.0, seed=1)
    ms = (time.perf_counter() - t0) * 1e3
    again = vh.GuidedGroom(vh.StrandSet(*res["Groom"]), vh.SimResource(*res["Sim"]), vh.StrandSet(*res["BindSet"]),
                           vh.BindResource(*res["BindResource"]), True, False)
    fig = plt.figure(figsize=(11, 5.5))
    for i, (g, title) in enumerate(((groom, "before"), (again, "regroomed"))):
        p, c, _ = g.strands(s.head)
        ax = fig.add_subplot(1, 2, i + 1, projection="3d")
        ax.scatter(s.head[:, 0], s.head[:, 1], s.head[:, 2], s=6, color="tan")
        at = np.concatenate([[0], np.cumsum(c, dtype=np.int64)])
        skin = meta["SkinOnlyRenderStrandCount"] if i else len(s.counts)
        for k in range(len(c)):
            seg = p[at[k]:at[k + 1]]
            ax.plot(seg[:, 0], seg[:, 1], seg[:, 2], lw=0.8, color="saddlebrown" if k < skin else "steelblue")
        ax.set_title(f"{title}: {len(c)} strands")
        ax.set_box_aspect((1, 1, 1))
    fig.tight_layout()
    fig.savefig("out/regroom.png", dpi=100)
    print(f"regroom: {stats['Added']} added, {stats['Removed']} removed, {stats['Strands']} strands, "
          f"largest fitting error {stats['MaximumErrorMm']:.3f} mm ({ms:.1f} ms); wrote out/regroom.png")


def surveyed_hair_mesh(plt):
    """A polygon hair mesh (scalp cap, hanging cards, beard, strays) surveyed against its head:
    every vertex coloured by its survey weight (hanging hair high, scalp and face low)."""
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import hair_fixtures as hf

    head = hf.head_mesh(seed=3)
    hair = hf.hair_mesh(head, cards=16, card_rows=12, seed=3)
    lods = [(p, t) for p, t, _ in hf.hair_lods(hair)]
    t0 = time.perf_counter()
    anchors, hidden, hair_w, survey_w, colliders = vh.cloth_survey(lods, head.points, head.triangles, head.upper,
                                                                   head.ears)
    ms = (time.perf_counter() - t0) * 1e3
    fig = plt.figure(figsize=(11, 5.5))
    for i, (azim, title) in enumerate(((0, "from the side"), (-90, "from behind"))):
        ax = fig.add_subplot(1, 2, i + 1, projection="3d")
        # y is up: plotted as the vertical axis.
        ax.scatter(head.points[:, 0], head.points[:, 2], head.points[:, 1], s=2, color="tan", alpha=0.3)
        p = lods[0][0]
        sc = ax.scatter(p[:, 0], p[:, 2], p[:, 1], s=6, c=survey_w[0], cmap="viridis", vmin=0, vmax=1)
        ax.set_title(f"survey weight, {title}")
        ax.set_box_aspect((1, 1, 1))
        ax.view_init(elev=10, azim=azim)
        ax.set_xlabel("x")
        ax.set_ylabel("z")
        ax.set_zlabel("y")
    fig.colorbar(sc, ax=fig.axes, shrink=0.6)
    fig.savefig("out/survey.png", dpi=100)
    kinds = hair.kinds
    means = ", ".join(f"{hf.KIND_NAMES[k]} {survey_w[0][kinds == k].mean():.2f}" for k in np.unique(kinds))
    print(f"cloth survey ({ms:.1f} ms, {sum(len(w) for w in survey_w)} vertices in {len(lods)} levels, "
          f"{int(sum(h.sum() for h in hidden))} hidden): mean survey weight by piece kind: {means}; "
          "wrote out/survey.png")


def strands_from_cards(plt):
    """Strands grown from a ring of textured hair cards hanging on a sphere head, coloured by the
    cards' colour texture."""
    n = 40
    th, ph = np.meshgrid(np.linspace(0.02, np.pi - 0.02, n + 1), np.linspace(0, 2 * np.pi, n + 1), indexing="ij")
    head = 0.1 * np.stack([np.sin(th) * np.cos(ph), np.cos(th), np.sin(th) * np.sin(ph)], axis=-1).reshape(-1, 3)
    i, j = np.mgrid[0:n, 0:n]
    a = (i * (n + 1) + j).ravel()
    head_tris = np.concatenate([np.stack([a, a + 1, a + n + 1], 1), np.stack([a + 1, a + n + 2, a + n + 1], 1)])
    pts, tris, uvs = [], [], []
    for k in range(24):
        phi, theta0, base = 2 * np.pi * k / 24, 0.3 + 0.25 * (k % 2), len(pts)
        for s in range(7):
            f = s / 6
            t, r = theta0 + 0.9 * f, 0.103 + 0.015 * f
            d = 0.012 / (r * np.sin(t))
            for p, u in ((phi - d, 0.1), (phi + d, 0.45)):
                pts.append(r * np.array([np.sin(t) * np.cos(p), np.cos(t), np.sin(t) * np.sin(p)]))
                uvs.append((u, 0.95 - 0.85 * f))
        for s in range(6):
            q = base + 2 * s
            tris += [(q, q + 1, q + 3), (q, q + 3, q + 2)]
    tris = np.array(tris, np.int64)
    uvs = np.array(uvs)[tris]
    coverage = np.zeros((128, 128, 2), np.uint8)
    coverage[..., 1] = 220
    coverage[:, ::5, 1] = 40
    colour = np.zeros((64, 64, 3), np.uint8)
    colour[..., 0] = np.linspace(90, 230, 64)[:, None]  # darker at the tips (bottom rows)
    colour[..., 1] = np.linspace(40, 150, 64)[:, None]
    colour[..., 2] = 30
    t0 = time.perf_counter()
    points, counts, colours, target = vh.card_strands(
        False, np.array(pts), tris, uvs, uvs, coverage, colour, None, head, head_tris.astype(np.int64),
        head[:, 1] > 0.02, np.zeros(0, np.int64), 3000, 1.0, 1.2, 1)
    ms = (time.perf_counter() - t0) * 1e3
    print(f"card strands: {len(tris) // 12} cards grew {len(counts)} strands of {len(points)} points "
          f"(target {target}) in {ms:.1f} ms")
    fig = plt.figure(figsize=(7, 7))
    ax = fig.add_subplot(1, 1, 1, projection="3d")
    ax.plot_wireframe(head[:, 0].reshape(n + 1, n + 1), head[:, 2].reshape(n + 1, n + 1),
                      head[:, 1].reshape(n + 1, n + 1), color="tan", lw=0.3)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    shade = np.clip(colours[0] ** (1 / 2.2), 0, 1)
    for k in range(0, len(counts), 3):
        seg = points[starts[k]:starts[k] + counts[k]]
        ax.plot(seg[:, 0], seg[:, 2], seg[:, 1], lw=0.5, color=shade[k])
    ax.set_title(f"card_strands: {len(counts)} strands from {len(tris) // 12} cards")
    ax.set_box_aspect((1, 1, 1))
    fig.tight_layout()
    fig.savefig("out/card_strands.png", dpi=100)
    print("wrote out/card_strands.png")


def moving_hair_workflow(plt):
    """The moving-hair workflow end to end: a groom laid out with moving strands, built, loaded,
    an edit written and reloaded, regroomed with strands dropped, added and resampled, reloaded,
    and its follow strands placed in double precision on the rest guides (out/workflow.png)."""
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import follow_play_workflow as wf

    times = {}

    def timer(name, f):
        t = time.perf_counter()
        out = f()
        times[name] = times.get(name, 0.0) + (time.perf_counter() - t) * 1e3
        return out

    w = wf.run_workflow(strands=400, timer=timer)
    st = w["regroom_stats"]
    print("moving-hair workflow: " + ", ".join(f"{k} {v:.1f} ms" for k, v in times.items()))
    print(f"  write: largest fitting distance {w['write_distance'] * 1e3:.3f} mm; regroom: {st['Added']} added, "
          f"{st['Removed']} removed, {st['Moving']} of {st['Strands']} strands moving")
    fig = plt.figure(figsize=(16, 5.5))
    panels = ((w["loaded_points"], w["loaded_counts"], "built and loaded"),
              (w["edit_points"], w["edit_counts"], "edit written and reloaded"),
              (w["final_points"], w["final_counts"], "regroomed and reloaded"))
    for i, (p, c, title) in enumerate(panels):
        ax = fig.add_subplot(1, 4, i + 1, projection="3d")
        at = np.concatenate([[0], np.cumsum(c, dtype=np.int64)])
        for k in range(0, len(c), 2):
            seg = p[at[k]:at[k + 1]]
            ax.plot(seg[:, 0], seg[:, 1], seg[:, 2], lw=0.5, color="saddlebrown")
        ax.set_title(f"{title}: {len(c)} strands")
        ax.set_box_aspect((1, 1, 1))
    ax = fig.add_subplot(1, 4, 4, projection="3d")
    gp, _ = w["rest"]
    follow = w["parts"][2]
    at = np.concatenate([[0], np.cumsum(follow.counts, dtype=np.int64)])
    for k in range(len(follow.counts)):
        seg = w["play"][at[k]:at[k + 1]]
        ax.plot(seg[:, 0], seg[:, 1], seg[:, 2], lw=0.5, color="steelblue")
    for g in gp.reshape(-1, 8, 3):
        ax.plot(g[:, 0], g[:, 1], g[:, 2], lw=1.5, color="crimson")
    ax.set_title(f"follow on the rest guides (place_play): {len(follow.counts)} strands")
    ax.set_box_aspect((1, 1, 1))
    fig.tight_layout()
    fig.savefig("out/workflow.png", dpi=100)
    print("wrote out/workflow.png")


if __name__ == "__main__":
    main()
