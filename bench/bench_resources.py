"""StrandSet.offsets() of a groom set with 100,000 strands of 32 points against np.copy of the
set's image bytes. Prints our time (all workers and one), the copy's time and the ratio."""

import os
import subprocess
import sys

import numpy as np

import vanto_hairkit_native as vh
from common import best_of as best, packed_groom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import resource_fixtures as fx  # noqa: E402

STRANDS, PER_STRAND = 100_000, 32


def groom_image():
    _, _, _, (x, y, z), rec = packed_groom(STRANDS, PER_STRAND)
    codes = np.zeros((STRANDS, 4), np.uint16)  # roots at the origin: their codes do not matter here
    streams = {196: codes[:, :3].tobytes(), 212: x, 228: y, 244: z, 452: rec.tobytes()}
    return fx.strand_set(0, streams)


def main():
    data, meta = groom_image()
    s = vh.StrandSet(data, meta)
    image = np.frombuffer(data, np.uint8)
    if os.environ.get("BENCH_CHILD"):
        print(best(s.offsets))
        return
    ours = best(s.offsets)
    peer = best(lambda: np.copy(image))
    env = dict(os.environ, VANTO_HAIRKIT_THREADS="1", BENCH_CHILD="1")
    one = float(subprocess.run([sys.executable, __file__], env=env, capture_output=True, text=True,
                               check=True).stdout.split()[-1])
    out, _ = s.offsets()
    result_copy = best(lambda: np.copy(out))
    print(f"cores: {os.cpu_count()}; image {len(data) / 1e6:.1f} MB; {len(out):,} points decoded "
          f"({out.nbytes / 1e6:.1f} MB)")
    print(f"StrandSet.offsets(): {ours * 1e3:8.2f} ms (one worker {one * 1e3:.2f} ms); "
          f"np.copy of the image bytes {peer * 1e3:.2f} ms; ratio {ours / peer:.2f}")
    print(f"  for scale: np.copy of the decoded offsets {result_copy * 1e3:.2f} ms; "
          f"ratio {ours / result_copy:.2f}")


if __name__ == "__main__":
    main()
