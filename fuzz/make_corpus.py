"""Writes seed inputs for the container fuzzer (fixture images in its input format)."""

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import resource_fixtures as fx  # noqa: E402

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


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build-fuzz/corpus")
