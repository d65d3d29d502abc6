"""Writes seed inputs for the container fuzzer (fixture images in its input format)."""

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import resource_fixtures as fx  # noqa: E402
import sim_image  # noqa: E402

KINDS = ["strand0", "strand1", "sim", "bind"]


def main(folder):
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(1)
    for k, kind in enumerate(KINDS):
        offs = fx.descriptor_offsets(kind)
        for order in ("table", "tight", "reversed"):
            streams = {int(d): rng.integers(0, 256, int(rng.integers(0, 200)), dtype=np.uint8).tobytes()
                       for d in rng.choice(offs, 5, replace=False)}
            aligns = {d: int(rng.choice([0, 1, 3, 16, 512])) for d in streams}
            data, meta = fx.write(kind, streams, alignments=aligns, order=order)
            (out / f"{kind}-{order}").write_bytes(bytes([k]) + meta + data)
            fixup_words = (len(data) - int.from_bytes(meta[:4], "little")) // 4
            (out / f"{kind}-{order}-agreeing").write_bytes(bytes([k | 4, fixup_words]) + data)


def sim_writer(folder):
    """Seeds for the writer's fuzzer: byte 0 (collider count, bit 3 = given), kinds, the table."""
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for i, types in enumerate([sim_image.TEMPLATE_TYPES, (0, 3, 4, 5), (1,), (2, 2), ()]):
        table = sim_image.collider_table(types, seed=i)
        heads = [t for t in types if t in (1, 2)]
        (out / f"table-{i}").write_bytes(bytes([8 | len(heads)] + heads) + table)
        (out / f"table-{i}-plain").write_bytes(bytes([0]) + table)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--sim-writer":
        sim_writer(sys.argv[2])
    else:
        main(sys.argv[1] if len(sys.argv) > 1 else "build-fuzz/corpus")
