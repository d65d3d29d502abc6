"""face_through_skin on a two-layer head (skin sphere in a hair shell with a poke-through patch),
and the triangle ray casts against a vectorised NumPy brute-force caster of the same rays."""
import numpy as np

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, peak_growth, probe, row


def sphere(n_lat, n_lon, radius):
    th = np.pi * np.arange(1, n_lat) / n_lat
    ph = 2 * np.pi * np.arange(n_lon) / n_lon
    ring = np.stack([np.outer(np.sin(th), np.cos(ph)), np.outer(np.sin(th), np.sin(ph)),
                     np.repeat(np.cos(th)[:, None], n_lon, 1)], -1).reshape(-1, 3)
    pts = np.concatenate([[[0, 0, 1.0], [0, 0, -1.0]], ring]) * radius
    idx = lambda i, j: 2 + (i - 1) * n_lon + j % n_lon  # noqa: E731
    tris = []
    for j in range(n_lon):
        tris += [[0, idx(1, j), idx(1, j + 1)], [1, idx(n_lat - 1, j + 1), idx(n_lat - 1, j)]]
        for i in range(1, n_lat - 1):
            a, b, c, d = idx(i, j), idx(i + 1, j), idx(i + 1, j + 1), idx(i, j + 1)
            tris += [[a, b, c], [a, c, d]]
    return pts, np.array(tris, dtype=np.int64)


def two_layers(n_lat, n_lon, seed=0):
    rng = np.random.default_rng(seed)
    sp, st = sphere(n_lat, n_lon, 1.0)
    hp, ht = sphere(n_lat, n_lon, 1.05)
    hp[hp[:, 2] > 0.8] *= 0.9
    points = np.concatenate([sp, hp]) + rng.uniform(-1e-4, 1e-4, (len(sp) + len(hp), 3))
    triangles = np.concatenate([st, ht + len(sp)])
    t = len(triangles)
    skin = np.arange(t) < len(st)
    part = np.where(skin, -1, rng.integers(0, 4, t)).astype(np.int64)
    return dict(points=points, triangles=triangles, skin=skin, wrong=rng.random(t) < 0.5, part=part,
                wide=np.array([0.0, 0.01, 0.02, 0.0]))


def numpy_cast(tris, o, d, f, step):
    """Every ray against all faces per pass, passing through faces turned away from f."""
    a, b, c = tris[:, 0:3], tris[:, 3:6], tris[:, 6:9]
    e1, e2 = b - a, c - a
    normal = np.cross(e1, e2)
    o = o.copy()
    dist = np.full(len(o), np.nan)
    travelled = np.zeros(len(o))
    live = np.arange(len(o))
    with np.errstate(all="ignore"):
        for _ in range(len(tris) + 1):
            if len(live) == 0:
                break
            dd = d[live]
            p = np.cross(dd[:, None, :], e2[None])
            det = np.einsum("tk,rtk->rt", e1, p)
            inv = 1.0 / det
            s = o[live][:, None, :] - a[None]
            u = np.einsum("rtk,rtk->rt", s, p) * inv
            q = np.cross(s, e1[None])
            v = np.einsum("rk,rtk->rt", dd, q) * inv
            t = np.einsum("tk,rtk->rt", e2, q) * inv
            ok = (det != 0) & (u >= 0) & (u <= 1) & (v >= 0) & (u + v <= 1) & (t > 0)
            t = np.where(ok, t, np.inf)
            best = np.argmin(t, axis=1)
            bt = t[np.arange(len(live)), best]
            hit = np.isfinite(bt)
            facing = np.einsum("rk,rk->r", normal[best], f[live]) > 0
            done = hit & facing
            dist[live[done]] = travelled[live[done]] + bt[done]
            go = hit & ~facing
            adv = bt[go] + step
            o[live[go]] += adv[:, None] * d[live[go]]
            travelled[live[go]] += adv
            live = live[go]
    return dist


def main():
    header("face_through_skin and triangle ray casts")
    mesh = two_layers(88, 86)
    t = len(mesh["triangles"])
    views = np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1], [1, 1, 1], [-1, 0.5, 1]],
                     dtype=float)
    rng = np.random.default_rng(1)
    spots = rng.dirichlet(np.ones(3), 4)
    fine = rng.dirichlet(np.ones(3), 16)
    args = dict(mesh, views=views, spots=spots, fine=fine, least=0.005, off=1e-5, far=0.1)
    call = lambda: vh.face_through_skin(**args)  # noqa: E731
    from common import best_of
    ours = best_of(call, 3)
    ours1 = one_thread(call, 1)
    grew, _ = peak_growth(call)
    print(f"  {t} faces, 8 views, 4 spots, 16 fine: {ours * 1e3:.1f} ms, 1 thread {ours1 * 1e3:.1f} ms, "
          f"peak +{grew / 1024:.1f} MiB")

    if probe is None:
        return
    sub = mesh["points"][mesh["triangles"][t // 2 - 1000:t // 2 + 1000]].reshape(-1, 9)
    m = 1000
    origins = rng.uniform(-1.2, 1.2, (m, 3))
    d = rng.normal(size=(m, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    ours_c, peer_c = best_pair(lambda: probe.bvh_nearest_hits(sub, origins, d, d, 1e-5),
                               lambda: numpy_cast(sub, origins, d, d, 1e-5), repeat=3)
    got = probe.bvh_nearest_hits(sub, origins, d, d, 1e-5)[0]
    want = numpy_cast(sub, origins, d, d, 1e-5)
    assert np.allclose(np.nan_to_num(got, nan=-1), np.nan_to_num(want, nan=-1))
    row(f"{m} casts on 2,000 faces (incl. build)", ours_c, peer_c, "numpy brute force")


if __name__ == "__main__":
    main()
