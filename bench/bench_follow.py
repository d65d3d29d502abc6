"""StrandFollow on 50,000 strands of 32 points (mode-0 sample points every 4th point, mode-2
points between them, one group in five mode 1):
- `place` against a vectorised NumPy float32 transcription in the same operation order;
- `read` against the tests' vectorised NumPy reader, and against StrandSet.offsets() decoding
  as many points;
- the peak memory of `read` per point, against the record's 77 bytes per point.
Prints our time (all workers and one), the peer's time and the ratio."""

import os
import pickle
import subprocess
import sys
import tempfile

import numpy as np

import vanto_hairkit_native as vh
from common import best_pair, header, one_thread, packed_groom, probe, row

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import resource_fixtures as fx  # noqa: E402
import resource_fixtures_follow as ff  # noqa: E402

STRANDS, PER_STRAND = 50_000, 32


def images():
    rng = np.random.default_rng(1)
    strands, sim = ff.random_follow(rng, strands=STRANDS, blocks=256, guides=3, every=4, counts=(PER_STRAND, PER_STRAND))
    return ff.follow_images(strands, sim, width16=True), sim


def high_water_kb():
    """The process's peak resident size (VmHWM: unlike ru_maxrss, not carried over an exec)."""
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def peak_child(path):
    with open(path, "rb") as fh:
        (g, gm), (s, sm) = pickle.load(fh)
    groom, sim = vh.StrandSet(g, gm), vh.SimResource(s, sm)
    before = high_water_kb()
    f = vh.StrandFollow.read(groom, sim, True)
    after = high_water_kb()
    print((after - before) * 1024 / int(f.counts.sum()))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--peak":
        peak_child(sys.argv[2])
        return
    header(f"StrandFollow, {STRANDS:,} strands x {PER_STRAND} points")
    ((g, gm), (s, sm)), sim = images()
    groom, simr = vh.StrandSet(g, gm), vh.SimResource(s, sm)
    f = vh.StrandFollow.read(groom, simr, True)
    gp, fr = sim["guide_points"], sim["frames"]
    v = probe.follow_vectors(f) if probe else ff.numpy_read_follow(g, s, True)
    modes = np.bincount(v["modes"], minlength=3)
    print(f"  points by mode 0/1/2: {modes[0]:,} / {modes[1]:,} / {modes[2]:,}")

    ours, peer = best_pair(lambda: f.place(gp, fr), lambda: ff.numpy_place(v, gp, fr, exact_sines=False))
    row("place", ours, peer, "numpy f32", one_thread(lambda: f.place(gp, fr)))

    read = lambda: vh.StrandFollow.read(groom, simr, True)
    ours, peer = best_pair(read, lambda: ff.numpy_read_follow(g, s, True))
    row("read", ours, peer, "numpy reader", one_thread(read))

    _, _, _, (x, y, z), rec = packed_groom(STRANDS, PER_STRAND + 1)  # + the skipped root
    codes = np.zeros((STRANDS, 4), np.uint16)
    plain = vh.StrandSet(*fx.strand_set(0, {196: codes[:, :3].tobytes(), 212: x, 228: y, 244: z, 452: rec.tobytes()}))
    ours, offsets = best_pair(read, plain.offsets)
    row("read vs StrandSet.offsets() (peer)", ours, offsets, "offsets()", one_thread(read))

    with tempfile.NamedTemporaryFile(suffix=".pkl", delete=False) as fh:
        pickle.dump(((g, gm), (s, sm)), fh)
    try:
        out = subprocess.run([sys.executable, __file__, "--peak", fh.name], capture_output=True, text=True, check=True)
        print(f"  read peak memory: {float(out.stdout.split()[-1]):.1f} bytes per point (record: 77)")
    finally:
        os.unlink(fh.name)


if __name__ == "__main__":
    main()
