"""Trains the survey classifier's built-in tree table and writes it with its datasheet.

    python train.py            # generate, train, export src/cloth/survey/survey_forest.bin and DATASHEET.md
    python train.py --check    # the same run, compared with the committed table instead of written

Offline only: the build, the tests and the module never run this. The run is seeded (SEED); with
the library versions of requirements.txt a rerun gives the same bytes."""
import argparse
import hashlib
import json
import os
import pathlib
import platform
import sys
import time
from multiprocessing import Pool

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests"))

import grooms  # noqa: E402
import survey_reference as sr  # noqa: E402
from collider_reference import np_capsules  # noqa: E402
from headfit_reference import scipy_fit, shape_rows  # noqa: E402

SEED = 20261217
TABLE = ROOT / "src" / "cloth" / "survey" / "survey_forest.bin"
DATASHEET = HERE / "DATASHEET.md"

TRAIN_GROOMS = 360
HELD_OUT_GROOMS = 40          # per held-out style
FRESH_GROOMS = 60             # training styles, seeds never used for training
ROWS_PER_GROOM = 600          # training rows kept per groom (levels pooled), drawn at random
POSITIVE_SHARE = 0.58         # the mix the base score encodes

N_TREES, MAX_LEAVES, MAX_DEPTH = 200, 31, 6
LEARNING_RATE = 0.1
MIN_SAMPLES_LEAF = 20


def groom_rows(job):
    """Feature rows and labels of every level of one groom."""
    seed, style = job
    g = grooms.make_groom(seed, style)
    up = g.head_points[g.upper]
    capsules = np_capsules(shape_rows(scipy_fit(up, np.zeros((0, 3)))))
    const = sr.survey_constants(g.head_points, g.upper, g.ears, capsules)
    rows, labels, levels = [], [], []
    for k, (p, t, kinds, lab) in enumerate(g.levels):
        rows.append(sr.level_features(p, t, const))
        labels.append(lab)
        levels.append(np.full(len(p), k, np.int8))
    return np.vstack(rows), np.concatenate(labels), np.concatenate(levels)


def jobs():
    """(seed, style) of every groom, and its set: 0 training, 1 held-out style, 2 fresh seed."""
    rng = np.random.default_rng(SEED)
    names = list(grooms.STYLE_WEIGHTS)
    w = np.array([grooms.STYLE_WEIGHTS[s] for s in names], float)
    out = []
    for i in range(TRAIN_GROOMS + FRESH_GROOMS):
        style = names[rng.choice(len(names), p=w / w.sum())]
        out.append((SEED * 1000 + i, style, 0 if i < TRAIN_GROOMS else 2))
    for j, style in enumerate(grooms.HELD_OUT_STYLES):
        for i in range(HELD_OUT_GROOMS):
            out.append((SEED * 1000 + 100000 + 1000 * j + i, style, 1))
    return out


class BasePrior:
    """The boosting's starting estimator: the probability whose log-odds is the table's base."""

    def fit(self, X, y, sample_weight=None):
        self.classes_ = np.array([0, 1])
        return self

    def predict_proba(self, X):
        p = 1.0 / (1.0 + np.exp(-sr.BASE))
        return np.tile([1.0 - p, p], (len(X), 1))

    def get_params(self, deep=True):
        return {}

    def set_params(self, **params):
        return self


def snap_down(t):
    """The largest float32 at or below t, as float64."""
    f = np.float32(t)
    if float(f) > t:
        f = np.nextafter(f, np.float32(-np.inf))
    return float(f)


def export_tree(est, scale, pad_counter):
    """One fitted regression tree as a pre-order `Tree` of 30 inner nodes and 31 leaves."""
    tr = est.tree_
    left, right = tr.children_left, tr.children_right

    def build(node, depth):
        if left[node] == -1:
            return {"leaf": scale * float(tr.value[node].ravel()[0]), "depth": depth}
        return {"f": int(tr.feature[node]), "t": snap_down(float(tr.threshold[node])), "depth": depth,
                "l": build(left[node], depth + 1), "r": build(right[node], depth + 1)}

    root = build(0, 0)

    def leaves(n):
        return [n] if "leaf" in n else leaves(n["l"]) + leaves(n["r"])

    while len(leaves(root)) < MAX_LEAVES:
        # Pad: split the first shallow leaf into two leaves that carry its value.
        leaf = next(n for n in leaves(root) if n["depth"] < MAX_DEPTH)
        v, d = leaf.pop("leaf"), leaf["depth"]
        f = pad_counter[0] % sr.FEATURE_COUNT
        pad_counter[0] += 1
        leaf.update(f=f, t=0.0, l={"leaf": v, "depth": d + 1}, r={"leaf": v, "depth": d + 1})

    feature, rgt, value = [], [], []

    def emit(n):
        k = len(feature)
        feature.append(sr.LEAF if "leaf" in n else n["f"])
        rgt.append(0)
        value.append(n["leaf"] if "leaf" in n else n["t"])
        if "leaf" not in n:
            emit(n["l"])
            rgt[k] = len(feature)
            emit(n["r"])

    emit(root)
    return sr.Tree(feature, rgt, value)


def versions():
    import scipy
    import sklearn

    return {"python": platform.python_version(), "numpy": np.__version__, "scipy": scipy.__version__,
            "scikit-learn": sklearn.__version__}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true", help="compare with the committed table, write nothing")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("FOREST_JOBS", os.cpu_count() or 1)))
    args = ap.parse_args()
    from sklearn.ensemble import GradientBoostingClassifier
    from sklearn.metrics import log_loss, roc_auc_score

    t0 = time.time()
    js = jobs()
    with Pool(args.jobs) as pool:
        data = pool.map(groom_rows, [(s, st) for s, st, _ in js], chunksize=4)
    t_gen = time.time() - t0

    rng = np.random.default_rng(SEED + 1)
    X, y = [], []
    for (seed, style, part), (rows, lab, _) in zip(js, data):
        if part == 0:
            keep = np.sort(rng.permutation(len(rows))[:ROWS_PER_GROOM])
            X.append(rows[keep])
            y.append(lab[keep])
    X, y = np.vstack(X), np.concatenate(y)
    pos, neg = np.flatnonzero(y == 1), np.flatnonzero(y == 0)
    if len(pos) / len(y) > POSITIVE_SHARE:
        pos = rng.permutation(pos)[: int(round(len(neg) * POSITIVE_SHARE / (1 - POSITIVE_SHARE)))]
    else:
        neg = rng.permutation(neg)[: int(round(len(pos) * (1 - POSITIVE_SHARE) / POSITIVE_SHARE))]
    keep = np.sort(np.concatenate([pos, neg]))
    X, y = X[keep], y[keep]
    assert np.isfinite(X).all()

    t1 = time.time()
    model = GradientBoostingClassifier(n_estimators=N_TREES, max_leaf_nodes=MAX_LEAVES, max_depth=MAX_DEPTH,
                                       learning_rate=LEARNING_RATE, min_samples_leaf=MIN_SAMPLES_LEAF,
                                       init=BasePrior(), random_state=SEED)
    model.fit(X, y)
    t_fit = time.time() - t1

    pad = [0]
    trees = [export_tree(est[0], LEARNING_RATE, pad) for est in model.estimators_]
    table = sr.pack_forest(trees)
    assert len(table) == sr.TABLE_BYTES, len(table)
    back = sr.read_forest(table)

    def held(part_ids):
        rows = np.vstack([d[0] for (s, st, p), d in zip(js, data) if p in part_ids])
        lab = np.concatenate([d[1] for (s, st, p), d in zip(js, data) if p in part_ids])
        ok = ~np.isnan(rows).any(axis=1)
        return rows[ok], lab[ok]

    Xh, yh = held((1, 2))
    ours = sr.forest_scores(back, Xh)
    theirs = model.predict_proba(Xh)[:, 1]
    max_diff = float(np.abs(ours - theirs).max())
    metrics = {}
    for name, ids in (("held-out styles", (1,)), ("fresh seeds, training styles", (2,)), ("all held-out", (1, 2))):
        Xs, ys = held(ids)
        s = sr.forest_scores(back, Xs)
        metrics[name] = {"rows": int(len(ys)), "positives": float(ys.mean()), "auc": float(roc_auc_score(ys, s)),
                         "log_loss": float(log_loss(ys, np.clip(s, 1e-15, 1 - 1e-15)))}
    used = sorted({int(f) for t in back for f in t.feature if f != sr.LEAF})
    digest = hashlib.sha256(table).hexdigest()
    report = {"sha256": digest, "seed": SEED, "versions": versions(), "training_rows": int(len(y)),
              "training_positives": float(y.mean()), "max_score_difference": max_diff, "metrics": metrics,
              "padding_splits": pad[0], "features_used": len(used),
              "leaf_range": [float(min(t.value[t.feature == sr.LEAF].min() for t in back)),
                             float(max(t.value[t.feature == sr.LEAF].max() for t in back))],
              "seconds": {"generation": round(t_gen, 1), "training": round(t_fit, 1)}}
    print(json.dumps(report, indent=2))
    assert max_diff <= 1e-12, max_diff
    assert metrics["all held-out"]["auc"] >= 0.9
    assert len(used) == sr.FEATURE_COUNT

    if args.check:
        same = TABLE.exists() and TABLE.read_bytes() == table
        print("rerun gives the committed table" if same else "rerun DIFFERS from the committed table")
        if same and DATASHEET.exists():
            stamp = time.strftime("%Y-%m-%d", time.gmtime())
            text = DATASHEET.read_text().splitlines()
            text = [f"- rerun: the same bytes with this seed and these versions (`make forest-check`, {stamp})"
                    if line.startswith("- rerun:") else line for line in text]
            DATASHEET.write_text("\n".join(text) + "\n")
        sys.exit(0 if same else 1)
    TABLE.parent.mkdir(parents=True, exist_ok=True)
    TABLE.write_bytes(table)
    DATASHEET.write_text(datasheet(report))
    print(f"wrote {TABLE.relative_to(ROOT)} and {DATASHEET.relative_to(ROOT)}")


def datasheet(r):
    m = r["metrics"]
    lines = [
        "# Survey classifier table: datasheet",
        "",
        "The project's own table. It was trained here on synthetic labelled grooms (grooms.py, LABELS.md)",
        "and is not a copy of any other table; survey weights are this classifier's judgement.",
        "",
        f"- file: `src/cloth/survey/survey_forest.bin`, {sr.TABLE_BYTES} bytes",
        f"- sha256: `{r['sha256']}`",
        f"- seed: {r['seed']}",
        "- versions: " + ", ".join(f"{k} {v}" for k, v in r["versions"].items()),
        f"- model: log-loss gradient boosting, {N_TREES} trees, at most {MAX_LEAVES} leaves and depth {MAX_DEPTH},"
        f" learning rate {LEARNING_RATE}, at least {MIN_SAMPLES_LEAF} rows a leaf, starting from the base"
        f" {sr.BASE!r}",
        f"- export: pre-order blocks of 61 nodes, leaves times the learning rate, thresholds snapped down to"
        f" float32; {r['padding_splits']} padding splits (two leaves of the parent's value); all"
        f" {r['features_used']} features tested",
        f"- leaf scores from {r['leaf_range'][0]!r} to {r['leaf_range'][1]!r}",
        f"- label rule (LABELS.md): 1 for a vertex of a hanging card, ribbon or tail more than"
        f" {grooms.ARC_BELOW_ROOT * 100:g} cm of arc below its root and more than {grooms.OFF_HEAD * 1000:g} mm"
        " off the head; 0 for all else",
        f"- training rows: {r['training_rows']} ({r['training_positives']:.1%} positive), from {TRAIN_GROOMS}"
        f" grooms of the styles {', '.join(grooms.TRAINING_STYLES)}; three levels of detail each",
        f"- held-out styles: {', '.join(grooms.HELD_OUT_STYLES)} ({HELD_OUT_GROOMS} grooms each); fresh seeds:"
        f" {FRESH_GROOMS} grooms of the training styles",
        f"- table scores against the trained model's predict_proba on all held-out rows: largest difference"
        f" {r['max_score_difference']:.3g} (at most 1e-12 required)",
        f"- run time: generation {r['seconds']['generation']} s, training {r['seconds']['training']} s",
        "- rerun: not checked yet (`make forest-check`)",
        "- its trees are its own: no nodes of any other table were copied or forced into it",
        "",
        "| held-out set | rows | positives | AUC | log-loss |",
        "|---|---|---|---|---|",
    ]
    for name, v in m.items():
        lines.append(f"| {name} | {v['rows']} | {v['positives']:.1%} | {v['auc']:.4f} | {v['log_loss']:.4f} |")
    lines += ["", "Regenerate with `make forest`; `make forest-check` reruns the training and compares the bytes.",
              "CI never retrains.", ""]
    return "\n".join(lines)


if __name__ == "__main__":
    main()
