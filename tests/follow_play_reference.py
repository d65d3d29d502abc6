"""A float64 NumPy transcription of play placement (the test oracle and the benchmark's peer):
pass 1 vectorised over all points, pass 2 over strands one point position at a time, the turns
by SciPy rotations."""

import numpy as np
from scipy.spatial.transform import Rotation

PI32 = float(np.float32(3.1415927))


def play_oracle(v, points, frames):
    """Float64 transcription: pass 1 vectorised over all points, pass 2 over strands one point
    position at a time; the turns by SciPy rotations."""
    r = v["resolved"]
    counts = np.asarray(v["counts"], np.int64)
    P = len(v["modes"])
    out = np.zeros((P, 3), np.float32)
    if P == 0:
        return out
    strand = np.repeat(np.arange(len(counts)), counts)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    pos = np.arange(P) - starts[strand]
    modes = np.asarray(v["modes"])
    gi = np.asarray(v["guide_indices"], np.int64)
    o = r["local_offsets"].astype(np.float64)
    w = r["point_weights"].astype(np.float64)
    z = modes == 0
    out[z] = ((o[z] + w[z, :1] * points[gi[z, 0]]) + w[z, 1:2] * points[gi[z, 1]]) + w[z, 2:] * points[gi[z, 2]]
    one = modes == 1
    if one.any():
        out[one] = points[gi[one, 0]] + Rotation.from_quat(frames[gi[one, 0]]).apply(o[one])
    an = np.asarray(r["anchors"], np.int64)
    two = np.nonzero(modes == 2)[0]
    for j in range(int(counts.max(initial=0))):
        sel = two[pos[two] == j]
        if not len(sel):
            continue
        b = out[an[sel, 0]].astype(np.float64)
        d = out[an[sel, 1]].astype(np.float64) - b
        raw = np.sqrt((d[:, 1] ** 2 + d[:, 0] ** 2) + d[:, 2] ** 2)
        L = np.maximum(raw, 1e-30)
        cz = d[:, 2] / L
        c = np.clip(cz, -1, 1)
        ac = np.abs(c)
        rr = np.sqrt(1 - ac) * (ac * -0.168577 + 1.56723)
        theta = np.where(c >= 0, rr, PI32 - rr)
        axis = np.stack([-d[:, 1], d[:, 0], np.zeros(len(sel))], axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            axis /= np.linalg.norm(axis, axis=1, keepdims=True)
        vert = np.abs(1 - np.abs(cz)) < 1e-6
        axis[vert] = (0, 1, 0)
        rot = theta[:, None] * axis
        rot[~np.isfinite(rot).all(axis=1)] = 0  # coincident anchors: the +z frame
        loc = np.stack([o[sel, 0], o[sel, 1], o[sel, 2] * L], axis=1)
        out[sel] = b + Rotation.from_rotvec(rot).apply(loc)
    return out
