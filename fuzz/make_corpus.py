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


def _chunk(pair):
    data, meta = pair
    data, meta = bytes(data), bytes(meta)
    fixup_words = (len(data) - int.from_bytes(meta[:4], "little")) // 4
    return len(data).to_bytes(4, "little") + bytes([fixup_words]) + data


def _raw(data):
    return len(data).to_bytes(4, "little") + b"\0" + data


def guided(folder):
    """Seeds for the guided groom's fuzzer: byte 0 (target and flags), the groom, simulation,
    bind set and bind resource images, the head's level-0 points, then edit bytes."""
    import resource_fixtures_follow as ff
    import resource_fixtures_regroom as fr
    import follow_play_workflow as wf

    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(3)
    edits = rng.integers(0, 256, 64, dtype=np.uint8).tobytes()
    sets = []
    for seed in range(5):
        s = fr.regroom_set(seed=seed, skin=4 + seed % 3, follow=5 + 2 * (seed % 3))
        sets.append((f"regroom{seed}", (s.groom_image, s.sim_image, s.bind_image, s.bind_res_image),
                     np.ascontiguousarray(s.head * 0.4, np.float64)))  # head-sized: regroom bakes over its box
    w = wf.run_workflow(strands=24, seed=2)
    b = w["built"]
    sets.append(("built", (b["Groom"], b["Sim"], b["BindSet"], b["BindResource"]),
                 np.ascontiguousarray(wf.heightfield(16, 14)[0])))
    for name, images, head in sets:
        body = b"".join(_chunk(i) for i in images) + _raw(head.tobytes()) + edits
        for target in (1, 2, 3):
            for flags in (8 | 16, 16, 8, 8 | 16 | 32, 16 | 64):
                (out / f"{name}-{target}-{flags}").write_bytes(bytes([target | flags]) + body)
    for seed in range(4):
        strands, sim = ff.random_follow(np.random.default_rng(seed), strands=6, blocks=3, counts=(2, 9))
        g, s = ff.follow_images(strands, sim)
        body = _chunk(g) + _chunk(s) + _raw(b"") * 3
        (out / f"follow-{seed}").write_bytes(bytes([0]) + body)
        (out / f"follow-{seed}-complex").write_bytes(bytes([4]) + body)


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
    elif len(sys.argv) > 2 and sys.argv[1] == "--guided":
        guided(sys.argv[2])
    else:
        main(sys.argv[1] if len(sys.argv) > 1 else "build-fuzz/corpus")
