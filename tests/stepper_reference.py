"""The Stepper written as a Python loop over `colliders()` and `Solver.step`, with the pose
blending, the anchors and the normals in NumPy in the Stepper's operation order (sums left to
right, no matrix product), as the oracle of the tests and the peer of the benchmark."""
import numpy as np

import vanto_hairkit_native as vh


def place(p, r, t):
    """p R + t, each component summed left to right."""
    return p[:, 0:1] * r[0] + p[:, 1:2] * r[1] + p[:, 2:3] * r[2] + t


def turn(a, r):
    return a[:, 0:1] * r[0] + a[:, 1:2] * r[1] + a[:, 2:3] * r[2]


def same(a, b):
    return bool(np.all(a == b))


class PyStepper:
    def __init__(self, solver, rest, scale, masses, normals, rotation, translation):
        self.solver = solver
        self.scale = float(scale)
        self.rest = scale * np.asarray(rest, np.float64)
        self.masses = np.array(masses, np.float64)
        self.normals = np.array(normals, np.float64)
        r = np.array(rotation, np.float64)
        t = np.array(translation, np.float64)
        self.anchors = np.c_[place(self.rest, r, t), self.masses]
        self.cur = self.anchors.copy()
        self.cur[:, :3] -= t
        self.prev = self.cur.copy()
        self.turned = np.c_[turn(self.normals, r), np.zeros(len(self.masses))]
        self.origin = t.copy()
        self.last = (r, t)
        self.normals_rotation = r.copy()

    def frame(self, rotation, translation, reads):
        substeps, first, later, travel, distances, springs, radii, penetration, rows = reads
        k = int(substeps)
        if k == 0:
            return
        target = (np.array(rotation, np.float64), np.array(translation, np.float64))
        start = self.last
        same_pose = same(target[0], start[0]) and same(target[1], start[1])
        for s in range(k):
            if not same_pose and s < k - 1:
                f = (s + 1) / k
                q = (start[0] + f * (target[0] - start[0]), start[1] + f * (target[1] - start[1]))
            else:
                q = target
            settings = np.array(first if s == 0 else later, np.float64)
            settings[40:43] = self.origin
            moved = not (same(q[0], self.last[0]) and same(q[1], self.last[1]))
            anchors = np.c_[place(self.rest, q[0], q[1]), self.masses] if moved else self.anchors
            if not same(q[0], self.normals_rotation):
                self.turned = np.c_[turn(self.normals, q[0]), np.zeros(len(self.masses))]
                self.normals_rotation = q[0]
            placed = vh.colliders(rows, q[0], q[1], self.last[0], self.last[1], self.scale)
            new = self.solver.step(self.prev, self.cur, anchors, self.anchors, self.turned, q[1], settings, placed,
                                   travel, distances, springs, radii, penetration)
            shift = q[1] - self.origin
            self.prev = self.cur.copy()
            self.prev[:, :3] = self.cur[:, :3] - shift
            self.cur = new
            self.origin = np.array(q[1])
            if moved:
                self.anchors = anchors
                self.last = q

    def run(self, rotations, translations, reads):
        for r, t in zip(rotations, translations):
            self.frame(r, t, reads)

    def model(self, rotation, translation):
        m = self.scale * np.array(rotation, np.float64)
        inv = np.linalg.inv(m)
        w = self.cur[:, :3] + self.origin - np.asarray(translation, np.float64)
        return w @ inv
