"""A short real workflow over what the module does, on the small scene of examples/scene.py.

Prints what every step did and how long it took, and writes these pictures (lengths in cm):

- demo.png: a groom of a few thousand strands on a 9 cm sphere head, before and after resampling
  every strand to an even 4 mm point spacing; the scalp's root coverage on a longitude x height
  grid (distance transform, median filter) with the bald patches it finds hatched; a cloth pinned
  behind a capsule head, stepped while the head turns a quarter turn.
- layout.png: the moving lay-out of that groom: short strands stay still (bound to the skin), the
  others move with simulated guides; the strands and guides on the head beside the lay-out's steps
  and their counts.
- guided.png: the laid-out groom built, loaded and placed on its head and on a moved, wider head:
  skin-bound and moving strands follow both.
- workflow.png: the moving-hair workflow: the built groom loaded, an edit written and reloaded, a
  regroom (strands dropped, added and resampled) reloaded, and its moving strands placed in double
  precision on the rest guides. regroom.png: before and after the regroom.
- coverage.png: the strand fitter's coverage of a head's scalp with a bald patch, before and after
  `fill` adds strands there.
- survey.png: a polygon hair mesh (scalp cap, hanging cards, beard, strays) surveyed against its
  head, every vertex coloured by its survey weight.
- card_strands.png: strands grown from a ring of textured hair cards on a sphere head.

    python examples/demo.py [--out DIR] [--small]

--out (or VH_DEMO_OUT) names the picture folder (default out/); --small runs a smaller scene.
Needs the module, NumPy and matplotlib only.
"""
import argparse
import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.ticker import MaxNLocator  # noqa: E402
from mpl_toolkits.mplot3d.art3d import Line3DCollection  # noqa: E402

import scene  # noqa: E402
import vanto_hairkit_native as vh  # noqa: E402

CM = 100.0  # metres to the pictures' centimetres
SKIN, MOVING, GUIDE, HEAD = "saddlebrown", "steelblue", "crimson", "navajowhite"


class Timer:
    """Times the steps it runs; `times` keeps the milliseconds of every step name."""

    def __init__(self):
        self.times = {}

    def __call__(self, name, f):
        t = time.perf_counter()
        out = f()
        self.times[name] = self.times.get(name, 0.0) + (time.perf_counter() - t) * 1e3
        return out


# --- drawing helpers --------------------------------------------------------------------------


def axes3d(fig, where, title, elev=15, azim=30):
    """A 3-D panel drawn in the order its artists are added (the head first, strands on top)."""
    ax = fig.add_subplot(*where, projection="3d", computed_zorder=False)
    ax.set_title(title, fontsize=10)
    ax.view_init(elev=elev, azim=azim)
    return ax


def view_direction(ax):
    """Unit vector from the panel's centre towards its viewer (in plotted coordinates)."""
    e, a = np.radians(ax.elev), np.radians(ax.azim)
    return np.array([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)])


def equal_axes(ax, *clouds, labels=("x", "y", "z")):
    """Equal scales on all three axes around the given points (in cm), with units and a few ticks."""
    pts = np.vstack([np.asarray(c).reshape(-1, 3) for c in clouds])
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    centre, half = (lo + hi) / 2, (hi - lo).max() / 2 * 1.02
    for k, (setter, axis) in enumerate(((ax.set_xlim, ax.xaxis), (ax.set_ylim, ax.yaxis), (ax.set_zlim, ax.zaxis))):
        setter(centre[k] - half, centre[k] + half)
        axis.set_major_locator(MaxNLocator(4))
    ax.set_box_aspect((1, 1, 1))
    ax.set_xlabel(f"{labels[0]} (cm)", fontsize=8, labelpad=-2)
    ax.set_ylabel(f"{labels[1]} (cm)", fontsize=8, labelpad=-2)
    ax.set_zlabel(f"{labels[2]} (cm)", fontsize=8, labelpad=-2)
    ax.tick_params(labelsize=7, pad=0)


def draw_sphere_head(ax, points, zorder=2):
    """A level-0 sphere head (or a moved copy), shaded."""
    x, y, z = (g * CM for g in scene.head_grid(points))
    ax.plot_surface(x, y, z, color=HEAD, shade=True, linewidth=0, antialiased=False, rcount=24, ccount=48,
                    zorder=zorder)


def strand_lines(points, counts, every=1):
    starts = np.concatenate([[0], np.cumsum(np.asarray(counts, np.int64))])
    return [points[starts[k]:starts[k + 1]] * CM for k in range(0, len(counts), every)]


def draw_strands(ax, lines, colour, centre=(0.0, 0.0, 0.0), lw=0.6, label=None):
    """Strands around a head drawn in front of it or behind it: those rooted on the far side of the
    head go under it (drawn first), the others on top."""
    view = view_direction(ax)
    near = [(ln[0] - np.asarray(centre) * CM) @ view >= 0 for ln in lines]
    colours = colour if isinstance(colour, (list, np.ndarray)) else [colour] * len(lines)
    for front, z in ((False, 1), (True, 3)):
        pick = [k for k in range(len(lines)) if near[k] == front]
        if pick:
            ax.add_collection3d(Line3DCollection([lines[k] for k in pick], colors=[colours[k] for k in pick],
                                                 linewidths=lw, zorder=z, label=label if front else None))


# --- demo.png ---------------------------------------------------------------------------------


def cape_on_a_turning_head(side=10, spacing=0.02):
    """A small cloth pinned along its top row behind a capsule head, stepped while the head turns a
    quarter turn: world positions before and after (y up)."""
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
    swing = np.linalg.norm(after - before, axis=1).max() * CM
    print(f"stepper: {n}-point cloth, {len(angles) + 30} poses x 4 substeps while the head turns 90 degrees "
          f"({(t1 - t0) * 1e3:.1f} ms); the lowest row swung {swing:.1f} cm")
    return before, after, side


def root_coverage(roots, bald_cells=6.0):
    """The roots on a longitude x height grid (256 x 256 for 4000 roots, as many cells per root for
    other counts): the distance from every cell to the nearest cell that holds a root, median
    filtered; cells farther than `bald_cells` are bald."""
    size = max(64, int(round(256 * np.sqrt(len(roots) / 4000))))
    lon = np.arctan2(roots[:, 1], roots[:, 0])
    height = roots[:, 2] / scene.HEAD_RADIUS
    rows = np.clip(((height - 0.25) / 0.75 * size).astype(int), 0, size - 1)
    cols = np.clip(((lon + np.pi) / (2 * np.pi) * size).astype(int), 0, size - 1)
    covered = np.zeros((size, size), bool)
    covered[rows, cols] = True
    t0 = time.perf_counter()
    gap = vh.grid_distance_transform(covered)
    smooth = vh.grid_median_filter(gap, 5)
    t1 = time.perf_counter()
    bald = smooth > bald_cells
    print(f"root coverage: {covered.mean() * 100:.1f}% of {size} x {size} cells hold a root; the widest gap is "
          f"{gap.max():.1f} cells from any root; {bald.mean() * 100:.1f}% of the cells lie more than {bald_cells:g} "
          f"cells from one ({(t1 - t0) * 1e3:.2f} ms for transform and median)")
    # The patch the groom left empty, in grid cells: how much of it is found, how much of what is found lies in it.
    centre_lon = (np.arange(size) + 0.5) / size * 2 * np.pi - np.pi
    centre_height = 0.25 + (np.arange(size) + 0.5) / size * 0.75
    patch = np.outer((centre_height > scene.BALD_HEIGHT[0]) & (centre_height < scene.BALD_HEIGHT[1]),
                     (centre_lon > scene.BALD_LONGITUDE[0]) & (centre_lon < scene.BALD_LONGITUDE[1]))
    print(f"  the bald cells cover {bald[patch].mean() * 100:.0f}% of the patch the groom left empty; "
          f"{patch[bald].mean() * 100:.0f}% of them lie in it")
    return lon, height, smooth, bald


def draw_demo(out, points, counts, even, targets, roots, coverage, cape):
    fig = plt.figure(figsize=(14, 12))
    head_pts = scene.sphere_head(*scene.HEAD_LEVELS[0])[0]
    every = max(1, len(counts) // 250)
    for i, (pts, cnt, title) in enumerate(((points, counts, "input groom"), (even, targets, "resampled to 4 mm"))):
        ax = axes3d(fig, (2, 2, i + 1), f"{title}: {len(pts)} points\n(1 strand in {every} drawn, dots = points)")
        draw_sphere_head(ax, head_pts)
        lines = strand_lines(pts, cnt, every)
        draw_strands(ax, lines, SKIN, lw=0.5)
        dots = np.vstack([ln for ln in lines if (ln[0] @ view_direction(ax)) >= 0])
        ax.scatter(dots[:, 0], dots[:, 1], dots[:, 2], s=0.3, color="black", zorder=4, depthshade=False)
        equal_axes(ax, np.vstack(lines), head_pts * CM)

    lon, height, smooth, bald = coverage
    uv = fig.add_subplot(2, 2, 3)
    extent = (-180, 180, 0.25 * scene.HEAD_RADIUS * CM, scene.HEAD_RADIUS * CM)
    im = uv.imshow(smooth, origin="lower", cmap="magma", extent=extent, aspect="auto")
    uv.contourf(bald, levels=[0.5, 1.5], colors="none", hatches=["////"], extent=extent, origin="lower")
    uv.contour(bald, levels=[0.5], colors="cyan", linewidths=1.5, extent=extent, origin="lower")
    uv.scatter(np.degrees(lon[::2]), (height[::2] * scene.HEAD_RADIUS) * CM, s=0.4, color="white", alpha=0.6)
    bl, bh = np.degrees(scene.BALD_LONGITUDE), np.array(scene.BALD_HEIGHT) * scene.HEAD_RADIUS * CM
    uv.add_patch(plt.Rectangle((bl[0], bh[0]), bl[1] - bl[0], bh[1] - bh[0], fill=False, ls="--", color="lime"))
    uv.legend(handles=[Patch(facecolor="none", edgecolor="cyan", hatch="////", label="bald: far from every root"),
                       Line2D([], [], ls="--", color="lime", label="where the groom left no roots"),
                       Line2D([], [], ls="", marker=".", color="white", markeredgecolor="grey", label="roots")],
              loc="lower left", fontsize=8, framealpha=0.8)
    uv.set_title("root coverage: distance to the nearest root (median filtered)", fontsize=10)
    uv.set_xlabel("longitude (degrees)")
    uv.set_ylabel("root height z (cm)")
    uv.xaxis.set_major_locator(MaxNLocator(8))
    fig.colorbar(im, ax=uv, shrink=0.8, label="distance (grid cells)")

    before, after, side = cape
    ax = axes3d(fig, (2, 2, 4), "Stepper: cloth pinned behind a capsule head,\nthe head turned 90 degrees",
                elev=20, azim=-60)
    u, v = np.meshgrid(np.linspace(0, 2 * np.pi, 24), np.linspace(-0.06, 0.06, 6))
    capsule = np.stack([0.085 * np.cos(u), 0.085 * np.sin(u), v + 1.6], -1) * CM
    ax.plot_surface(*np.moveaxis(capsule, -1, 0), color=HEAD, shade=True, linewidth=0, alpha=0.6, zorder=1)
    for pts, colour, label in ((before, MOVING, "before the turn"), (after, GUIDE, "after")):
        grid = pts.reshape(side, side, 3) * CM  # y up: plotted as the vertical axis
        ax.plot_wireframe(grid[..., 0], grid[..., 2], grid[..., 1], color=colour, lw=0.8, label=label, zorder=2)
    ax.legend(loc="upper left", fontsize=8)
    equal_axes(ax, capsule, before[:, [0, 2, 1]] * CM, after[:, [0, 2, 1]] * CM, labels=("x", "z", "y, up"))
    fig.tight_layout()
    fig.savefig(os.path.join(out, "demo.png"), dpi=90)
    plt.close(fig)


# --- the moving lay-out and the workflow ------------------------------------------------------


def lay_out_steps(ax, laid, stats, still_below, input_points):
    """The lay-out's steps as a small flow chart with their counts."""
    top = laid.top
    classes = ", ".join(f"{v * 1000:.1f}" for v in laid.max_segment_lengths[1:])
    boxes = [
        ((0.5, 0.93), f"{stats['Strands']} strands, {input_points} points in"),
        ((0.22, 0.74), f"still (shorter than {still_below * CM:g} cm):\n{top['SkinOnlyRenderStrandCount']} strands, "
                       f"{top['SkinOnlyRenderPointCount']} points\nbound to the skin"),
        ((0.78, 0.74), f"moving: {stats['Moving']} strands"),
        ((0.78, 0.52), f"clustered into {top['SimStrandsTotalCount']} guides\nin {laid.blocks} blocks of up to 8,\n"
                       f"{top['RodSimPointCount']} simulated points;\nlongest guide segment\nby class: {classes} mm"),
        ((0.78, 0.28), f"follow data fitted to the guides:\n{top['InterpolatedRenderPointCount']} moving points,\n"
                       f"largest error {stats['MaximumErrorMm']:.3f} mm"),
        ((0.5, 0.07), f"{top['TotalRenderStrandCount']} render strands, {len(laid.points)} points,\n"
                      f"{top['TotalRenderSegmentCount']} segments, decimated in blocks of "
                      f"{top['RenderStrandsDecimationBlockSize']} strands"),
    ]
    arrows = [(0, 1), (0, 2), (2, 3), (3, 4), (1, 5), (4, 5)]
    for (x, y), text in boxes:
        ax.text(x, y, text, ha="center", va="center", fontsize=9,
                bbox=dict(boxstyle="round,pad=0.5", facecolor="white", edgecolor="grey"))
    for a, b in arrows:
        ax.annotate("", xy=boxes[b][0], xytext=boxes[a][0],
                    arrowprops=dict(arrowstyle="-|>", color="grey", shrinkA=28, shrinkB=28))
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.axis("off")
    ax.set_title("moving lay-out: the steps and their counts", fontsize=10)


def draw_layout(out, laid, stats, still, follow_pts, follow_counts, guides, still_below, head_pts, input_points):
    fig = plt.figure(figsize=(14, 6.5))
    ax = axes3d(fig, (1, 2, 1), "the laid-out groom on its head")
    draw_sphere_head(ax, head_pts)
    every = max(1, len(follow_counts) // 300)
    moving = strand_lines(follow_pts, follow_counts, every)
    draw_strands(ax, moving, MOVING, lw=0.4, label=f"moving strands ({len(follow_counts)}, 1 in {every} drawn)")
    draw_strands(ax, strand_lines(*still), SKIN, lw=0.8, label=f"still strands ({len(still[1])})")
    draw_strands(ax, list(guides[::4] * CM), GUIDE, lw=1.2, label=f"guides ({len(guides)}, every 4th drawn, rest pose)")
    ax.legend(loc="upper left", fontsize=8)
    equal_axes(ax, np.vstack(moving), head_pts * CM)
    lay_out_steps(fig.add_subplot(1, 2, 2), laid, stats, still_below, input_points)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "layout.png"), dpi=90)
    plt.close(fig)


def skin_and_moving(ax, pts, counts, skin_count, every=1, edited=()):
    """Skin-bound strands (all) and moving ones (1 in `every`); the `edited` strands on top."""
    lines = strand_lines(pts, counts, 1)
    draw_strands(ax, lines[skin_count::every], MOVING, lw=0.4,
                 label="moving" + (f" (1 in {every} drawn)" if every > 1 else ""))
    draw_strands(ax, lines[:skin_count], SKIN, lw=0.7, label="skin-bound")
    if len(edited):
        step = max(1, len(edited) // 80)
        draw_strands(ax, [lines[k] for k in edited[::step]], "darkorange", lw=0.7,
                     label=f"edited ({len(edited)}, 1 in {step} drawn)")


def new_strand_set(strands, rng, drop, resampled, add_every):
    """The regroom's new strands: the current ones in order, some dropped, some resampled by arc length
    to three more points, and a copy 3.6 mm off beside every add_every-th."""
    dropped = set(rng.choice(len(strands), drop, replace=False).tolist())
    changed = set(rng.choice([i for i in range(len(strands)) if i not in dropped], resampled, replace=False).tolist())
    new = []
    for i, a in enumerate(strands):
        if i not in dropped:
            if i in changed:
                arc = np.r_[0, np.cumsum(np.linalg.norm(np.diff(a, axis=0), axis=1))]
                t = np.linspace(0, arc[-1], len(a) + 3)
                a = np.stack([np.interp(t, arc, a[:, k]) for k in range(3)], 1)
            new.append(a)
        if i % add_every == 0:
            new.append(strands[i] + [0.003, -0.002, 0.0])
    return np.ascontiguousarray(np.concatenate(new)), np.array([len(a) for a in new], np.uint32)


def moving_hair(out, points, counts, small):
    """The groom laid out with moving strands, built on the sphere head, loaded and placed on two
    heads, edited and written, regroomed, and placed on its rest guides."""
    step = Timer()
    still_below = 0.06
    laid = step("moving_lay_out", lambda: vh.moving_lay_out(scene.sim_template(), points, counts.astype(np.uint32),
                                                            still_below, seed=1))
    head, head_pts = scene.strand_head()
    rng = np.random.default_rng(4)
    light = rng.uniform(-1.2, 1.2, (2, len(laid.points), 4))  # lighting rows the build stores per point
    built, _, _, stats = step("build", lambda: laid.build(*scene.build_templates(), head, 2, light[0], light[1]))
    print(f"moving lay-out: {stats['Strands']} strands, {stats['Moving']} moving on {stats['Guides']} guides, "
          f"{laid.blocks} guide blocks; follow data fitted to {stats['MaximumErrorMm']:.3f} mm")
    for key, value in laid.top.items():
        print(f"  {key}: {value}")
    groom = step("GuidedGroom", lambda: scene.load(built))
    still_pts, still_counts, follow, _ = step("moving_parts", lambda: groom.moving_parts(head_pts))
    guides, frames = scene.rest_guides(built["Sim"][0])
    follow_pts = follow.place(guides, frames)
    draw_layout(out, laid, stats, (still_pts, still_counts), follow_pts, follow.counts, guides.reshape(-1, 8, 3),
                still_below, head_pts, len(points))
    print("wrote layout.png")

    # The built groom on its head and on a moved, wider head.
    moved = head_pts * np.array([1.4, 1.0, 1.2]) + np.array([0.0, 0.05, 0.1])
    fig = plt.figure(figsize=(13, 6.5))
    placed = []
    for h in (head_pts, moved):
        t0 = time.perf_counter()
        p, c, _ = groom.strands(h)
        placed.append((p, c, (time.perf_counter() - t0) * 1e3))
    for i, (h, title) in enumerate(((head_pts, "groom on its head"), (moved, "on a moved, wider head"))):
        p, c, ms = placed[i]
        ax = axes3d(fig, (1, 2, i + 1), f"{title}: {len(c)} strands ({ms:.1f} ms)")
        draw_sphere_head(ax, h)
        if i:
            ax.plot_wireframe(*(g * CM for g in scene.head_grid(head_pts)), rstride=4, cstride=8, color="grey",
                              lw=0.3, zorder=4, label="the head it was made on")
        lines = strand_lines(p, c)
        every = max(1, len(c) // 500)
        draw_strands(ax, lines[len(still_counts)::every], MOVING, h.mean(axis=0), lw=0.4,
                     label=f"moving (1 in {every} drawn)")
        draw_strands(ax, lines[:len(still_counts)], SKIN, h.mean(axis=0), lw=0.7, label="skin-bound")
        ax.legend(loc="upper left", fontsize=8)
        equal_axes(ax, placed[0][0] * CM, placed[1][0] * CM, moved * CM, head_pts * CM)  # the same box in both
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    fig.savefig(os.path.join(out, "guided.png"), dpi=90)
    plt.close(fig)
    print(f"guided groom: {len(still_counts)} skin-bound strands, {len(follow.counts)} moving strands; "
          f"their centre moved by {np.linalg.norm(placed[1][0].mean(0) - placed[0][0].mean(0)) * CM:.1f} cm "
          "with the head; wrote guided.png")

    # An edit: a tenth of the strands bent by up to 4 mm at the tip, roots in place; written and reloaded.
    p, c, _ = placed[0]
    edit = p.copy()
    ends = np.cumsum(c.astype(np.int64))
    edited_ids = np.sort(rng.choice(len(c), max(1, len(c) // 10), replace=False))
    for k in edited_ids:
        s0, n = ends[k] - c[k], int(c[k])
        edit[s0 + 1:s0 + n] += np.linspace(0, 1, n)[1:, None] * rng.normal(size=3) * 0.004
    groom_bytes, sim_bytes, distance = step("write", lambda: groom.write(edit, c, head_pts))
    edited = step("GuidedGroom", lambda: scene.load(dict(built, Groom=groom_bytes, Sim=sim_bytes)))
    ep, ec, _ = step("strands", lambda: edited.strands(head_pts))

    # The regroom: strands dropped, resampled and added beside others; reloaded.
    strands = np.split(ep, np.cumsum(ec.astype(np.int64))[:-1])
    scale = 1 if small else 5
    npts, ncnt = new_strand_set(strands, rng, drop=12 * scale, resampled=6 * scale, add_every=25)
    res, meta, _, rstats = step("regroom", lambda: edited.regroom(npts, ncnt, head, 2, 1.0, 7))
    final = step("GuidedGroom", lambda: scene.load(res))
    fp, fc, _ = step("strands", lambda: final.strands(head_pts))
    fskin, fskin_counts, ffollow, _ = step("moving_parts", lambda: final.moving_parts(head_pts))
    rguides, rframes = scene.rest_guides(res["Sim"][0])
    play = step("place_play", lambda: ffollow.place_play(rguides.astype(np.float64), rframes.astype(np.float64)))
    print("moving-hair workflow: " + ", ".join(f"{k} {v:.1f} ms" for k, v in step.times.items()))
    print(f"  write: largest fitting distance {distance * 1e3:.3f} mm; regroom: {rstats['Added']} added, "
          f"{rstats['Removed']} removed, {rstats['Moving']} of {rstats['Strands']} strands moving, largest fitting "
          f"error {rstats['MaximumErrorMm']:.3f} mm")

    fig = plt.figure(figsize=(18, 5.5))
    panels = ((p, c, len(still_counts), "built and loaded"),
              (ep, ec, len(still_counts), "edit (tips bent by up to 4 mm)\nwritten, reloaded"),
              (fp, fc, len(fskin_counts), "regroomed, reloaded"))
    for i, (pp, cc, skin, title) in enumerate(panels):
        ax = axes3d(fig, (1, 4, i + 1), f"{title}: {len(cc)} strands")
        draw_sphere_head(ax, head_pts)
        skin_and_moving(ax, pp, cc, skin, every=max(1, len(cc) // 400), edited=edited_ids if i == 1 else ())
        ax.legend(loc="upper left", fontsize=7)
        equal_axes(ax, pp * CM, head_pts * CM)
    ax = axes3d(fig, (1, 4, 4), f"moving strands on the rest guides\n(place_play): {len(ffollow.counts)} strands")
    draw_sphere_head(ax, head_pts)
    every = max(1, len(ffollow.counts) // 400)
    lines = strand_lines(play, ffollow.counts, every)
    draw_strands(ax, lines, MOVING, lw=0.4, label=f"moving (1 in {every} drawn)")
    draw_strands(ax, list(rguides.reshape(-1, 8, 3)[::4] * CM), GUIDE, lw=1.0, label="rest guides (every 4th)")
    ax.legend(loc="upper left", fontsize=7)
    equal_axes(ax, np.vstack(lines), head_pts * CM)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "workflow.png"), dpi=90)
    plt.close(fig)
    print("wrote workflow.png")

    fig = plt.figure(figsize=(13, 6.5))
    for i, (pp, cc, skin, title) in enumerate(panels[1:]):
        ax = axes3d(fig, (1, 2, i + 1), f"{('before the regroom', 'regroomed')[i]}: {len(cc)} strands, "
                                        f"{len(cc) - skin} moving", elev=35, azim=40)
        draw_sphere_head(ax, head_pts)
        skin_and_moving(ax, pp, cc, skin, every=max(1, len(cc) // 500))
        ax.legend(loc="upper left", fontsize=8)
        equal_axes(ax, pp * CM, head_pts * CM)
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    fig.savefig(os.path.join(out, "regroom.png"), dpi=90)
    plt.close(fig)
    print(f"regroom: {rstats['Added']} added, {rstats['Removed']} removed ({step.times['regroom']:.1f} ms); "
          "wrote regroom.png")


# --- the strand fitter, the cloth survey, strands from cards ----------------------------------


def strand_fitter_coverage(out, small):
    """Scalp hair on a sphere head: the face texture says where hair should be, the strands leave a
    bald patch; `coverage` paints what is missing and `fill` adds strands there."""
    head, tris, corner_uv = scene.sphere_head(60, 120)
    fitter = vh.StrandFitter(head, tris, corner_uv)
    # Face texture (row 0 at v = 1): dark hair over the top 40%, skin below.
    rng = np.random.default_rng(4)
    size = 256 if small else 1024
    tex = rng.integers(170, 220, (size, size, 3)).astype(np.uint8)
    tex[:size * 4 // 10] = rng.integers(20, 70, (size * 4 // 10, size, 3)).astype(np.uint8)
    centres = corner_uv.mean(axis=1)
    zone = np.flatnonzero(centres[:, 1] > 0.55).astype(np.int64)                          # where scalp hair may grow
    skin = np.flatnonzero((centres[:, 1] > 0.2) & (centres[:, 1] < 0.45)).astype(np.int64)  # the face's skin
    n = 6000 if small else 30000
    theta = np.arccos(rng.uniform(np.cos(0.38 * np.pi), 1.0, n))
    phi = rng.uniform(0, 2 * np.pi, n)
    bald = (np.abs(phi - 2.0) < 0.45) & (np.abs(theta - 0.9) < 0.25)
    theta, phi = theta[~bald], phi[~bald]
    normal = np.column_stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)])
    strands = (normal[:, None, :] * (scene.HEAD_RADIUS + np.linspace(0.0, 0.03, 8)[None, :, None])).reshape(-1, 3)
    counts = np.full(len(normal), 8, np.int64)
    t0 = time.perf_counter()
    image, covered, inside = fitter.coverage("hair", strands, counts, zone, skin, tex_pixels=tex)
    t1 = time.perf_counter()
    added, added_counts, _ = fitter.fill("hair", strands, counts, zone, skin, tex_pixels=tex)
    t2 = time.perf_counter()
    print(f"strand fitter: {len(counts)} strands cover {covered * 100:.1f}% of the scalp target, "
          f"{inside * 100:.1f}% of the roots lie in or near it ({(t1 - t0) * 1e3:.1f} ms); "
          f"fill adds {len(added_counts)} strands ({(t2 - t1) * 1e3:.1f} ms)")
    again = fitter.coverage("hair", np.vstack([strands, added]), np.concatenate([counts, added_counts]), zone, skin,
                            tex_pixels=tex)
    print(f"  after the fill: {again[1] * 100:.1f}% covered")
    fig, axes = plt.subplots(1, 2, figsize=(12, 6))
    for ax, (img, title) in zip(axes, ((image, f"coverage {covered * 100:.1f}%"),
                                       (again[0], f"after fill: {again[1] * 100:.1f}%"))):
        ax.imshow(tex[::-1], origin="lower", extent=(0, 1, 0, 1))
        ax.imshow(img, origin="lower", extent=(0, 1, 0, 1))
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("u (longitude / 360 degrees)")
        ax.set_ylabel("v (0 chin, 1 crown)")
        ax.legend(handles=[Patch(color="red", label="scalp cells without hair")], loc="lower left", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "coverage.png"), dpi=90)
    plt.close(fig)
    print("wrote coverage.png")


def surveyed_hair_mesh(out):
    """A polygon hair mesh surveyed against its head: every vertex coloured by its survey weight
    (hanging hair high, scalp and face low)."""
    head, head_tris, upper, ears = scene.survey_head()
    points, tris, kinds = scene.hair_mesh()
    lods = [(points, tris)] + [scene.coarser(points, tris, cell) for cell in (0.01, 0.02)]
    t0 = time.perf_counter()
    _, hidden, _, survey_w, _ = vh.cloth_survey(lods, head, head_tris, upper, ears)
    ms = (time.perf_counter() - t0) * 1e3
    fig = plt.figure(figsize=(13, 6))
    swap = [0, 2, 1]  # y is up: plotted as the vertical axis
    for i, (azim, title) in enumerate(((20, "from the side"), (-70, "from behind"))):
        ax = axes3d(fig, (1, 2, i + 1), f"survey weight of every hair vertex, {title}", elev=15, azim=azim)
        ax.plot_trisurf(*(head[:, swap] * CM).T, triangles=head_tris, color=HEAD, shade=True, linewidth=0,
                        zorder=2)
        p = points[:, swap] * CM
        near = (p - scene.SURVEY_CENTRE[swap] * CM) @ view_direction(ax) >= 0
        for side, z in ((~near, 1), (near, 3)):  # vertices behind the head first, then the head, then the rest
            sc = ax.scatter(*p[side].T, s=7, c=survey_w[0][side], cmap="viridis", vmin=0, vmax=1, zorder=z,
                            depthshade=False)
        equal_axes(ax, p, head[:, swap] * CM, labels=("x", "z, to the face", "y, up"))
    fig.colorbar(sc, ax=fig.axes, shrink=0.6, label="survey weight")
    fig.savefig(os.path.join(out, "survey.png"), dpi=90)
    plt.close(fig)
    means = ", ".join(f"{name} {survey_w[0][kinds == k].mean():.2f}" for k, name in enumerate(scene.PIECE_KINDS))
    print(f"cloth survey ({ms:.1f} ms, {sum(len(w) for w in survey_w)} vertices in {len(lods)} levels, "
          f"{int(sum(h.sum() for h in hidden))} hidden): mean survey weight by piece kind: {means}; wrote survey.png")


def strands_from_cards(out, small):
    """Strands grown from a ring of textured hair cards hanging on a sphere head (y up), coloured by
    the cards' colour texture."""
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
    target = 1000 if small else 3000
    t0 = time.perf_counter()
    points, counts, colours, got = vh.card_strands(
        False, np.array(pts), tris, uvs, uvs, coverage, colour, None, head, head_tris.astype(np.int64),
        head[:, 1] > 0.02, np.zeros(0, np.int64), target, 1.0, 1.2, 1)
    ms = (time.perf_counter() - t0) * 1e3
    print(f"card strands: {len(tris) // 12} cards grew {len(counts)} strands of {len(points)} points "
          f"(target {got}) in {ms:.1f} ms")
    fig = plt.figure(figsize=(7.5, 7.5))
    ax = axes3d(fig, (1, 1, 1), f"card_strands: {len(counts)} strands from {len(tris) // 12} cards", elev=20, azim=30)
    swap = [0, 2, 1]  # y is up: plotted as the vertical axis
    grid = (head[:, swap] * CM).reshape(n + 1, n + 1, 3)
    ax.plot_surface(*np.moveaxis(grid, -1, 0), color=HEAD, shade=True, linewidth=0, antialiased=False, zorder=2)
    shade = np.clip(colours[0] ** (1 / 2.2), 0, 1)
    every = 3
    lines = [ln[:, swap] for ln in strand_lines(points, counts, every)]
    draw_strands(ax, lines, list(shade[::every]), lw=0.5)
    equal_axes(ax, np.vstack(lines), grid, labels=("x", "z", "y, up"))
    fig.tight_layout()
    fig.savefig(os.path.join(out, "card_strands.png"), dpi=90)
    plt.close(fig)
    print("wrote card_strands.png")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.environ.get("VH_DEMO_OUT", "out"), help="picture folder (out/)")
    parser.add_argument("--small", action="store_true", help="a smaller scene, for a quick run")
    args = parser.parse_args()
    out = args.out
    os.makedirs(out, exist_ok=True)

    t0 = time.perf_counter()
    points, counts = scene.groom(800 if args.small else 4000)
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

    # Root density: distance from every root to its 8 nearest neighbours.
    roots = np.ascontiguousarray(points[np.concatenate([[0], np.cumsum(counts)[:-1]])])
    t0 = time.perf_counter()
    dist, _ = vh.PointTree(roots).query(roots, k=9)
    t1 = time.perf_counter()
    print(f"root spacing (mean distance to the 8 nearest roots): median "
          f"{np.median(dist[:, 1:].mean(axis=1)) * 1000:.2f} mm ({(t1 - t0) * 1e3:.2f} ms for tree and queries)")
    coverage = root_coverage(roots)
    cape = cape_on_a_turning_head()
    draw_demo(out, points, counts, even, targets, roots, coverage, cape)
    print("wrote demo.png")

    moving_hair(out, points, counts, args.small)
    strand_fitter_coverage(out, args.small)
    surveyed_hair_mesh(out)
    strands_from_cards(out, args.small)
    print(f"pictures in {os.path.abspath(out)}")


if __name__ == "__main__":
    main()
