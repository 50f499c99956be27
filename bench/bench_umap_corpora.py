"""The faithful UMAP sphere on the wider bench: every real labelled corpus in
bench/data/ plus scikit-learn's digits, side by side with umap-learn.

Ours: the whole pipeline build with {"projection_kind": "UmapSphere", "faithful":
true}, its positions normalised. Peer: umap-learn with n_components=3,
metric="cosine", n_neighbors=15, its layout normalised onto the unit sphere, timed
for fit_transform after its JIT warm-up (at both neighbour-search sizes).

Quality: trustworthiness@10 (scikit-learn, cosine input metric) on a 2,000-item
subsample, and layout recall@10: for 500 sampled items, the share of their 10
nearest positions among their 10 exact cosine neighbours in the input space (exact
by NumPy). Goals: both >= peer on every corpus, time <= 0.3x at 10,000-12,000 items.

Run alone for the full table (and to try other configurations):

    python bench/bench_umap_corpora.py [--config '{"umap": {...}}'] [--corpora digits,man_names]
        [--peer-cache DIR]   # reuse umap-learn's layouts and times between runs
"""
from __future__ import annotations

import argparse
import json
import pathlib
import time
import warnings
from typing import Iterable

import numpy as np

from run import Row

DATA = pathlib.Path(__file__).resolve().parent / "data"
NEIGHBORS = 15
FAITHFUL = {"projection_kind": "UmapSphere", "faithful": True}
# The real text corpora of bench/data (bench/make_wider_corpora.py and
# bench/make_docstring_corpus.py make them), float16 or float32 rows of 384 values.
TEXT_CORPORA = ["docstrings", "man_names", "debian_packages", "cmake_help", "awscli_examples"]


def load(name: str) -> tuple[np.ndarray, list[str]]:
    """(rows as float64, one label per row)."""
    if name == "digits":
        from sklearn.datasets import load_digits

        d = load_digits()
        return d.data.astype(np.float64) + 1e-3, [str(t) for t in d.target]  # no zero rows under cosine
    stem = DATA / f"{name}_minilm"
    path = stem.with_suffix(".f16") if stem.with_suffix(".f16").exists() else stem.with_suffix(".f32")
    x = np.fromfile(path, dtype="<f2" if path.suffix == ".f16" else "<f4").reshape(-1, 384).astype(np.float64)
    labels = [line.split("\t", 1)[0] for line in stem.with_suffix(".tsv").read_text(encoding="utf-8").splitlines()]
    if len(labels) != len(x):
        raise ValueError(f"{path.name} holds {len(x)} rows, {stem.name}.tsv {len(labels)}")
    return x, labels


def available() -> list[str]:
    return ["digits"] + [n for n in TEXT_CORPORA if (DATA / f"{n}_minilm.tsv").exists()]


def ours(x: np.ndarray, labels: list[str], config: dict) -> tuple[float, np.ndarray]:
    import korvalen

    start = time.perf_counter()
    p = korvalen.Pipeline(labels, x, config=config)
    seconds = time.perf_counter() - start
    pos = np.array([[q["x"], q["y"], q["z"]] for q in p.exported_points()])
    return seconds, pos / np.linalg.norm(pos, axis=1, keepdims=True)


def theirs(x: np.ndarray, cache: pathlib.Path | None = None, name: str = "") -> tuple[float, np.ndarray]:
    if cache is not None and (cache / f"{name}.npz").exists():
        saved = np.load(cache / f"{name}.npz")
        return float(saved["seconds"]), saved["positions"]
    import umap

    def fit(rows):
        return umap.UMAP(n_components=3, metric="cosine", n_neighbors=NEIGHBORS, random_state=0).fit_transform(rows)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit(x[:300])
        if len(x) > 4096:
            fit(x[:4200])
        start = time.perf_counter()
        emb = fit(x)
        seconds = time.perf_counter() - start
    positions = emb / np.linalg.norm(emb, axis=1, keepdims=True)
    if cache is not None:
        cache.mkdir(parents=True, exist_ok=True)
        np.savez(cache / f"{name}.npz", seconds=seconds, positions=positions)
    return seconds, positions


def quality(x: np.ndarray, positions: np.ndarray, seed: int = 0) -> tuple[float, float]:
    from sklearn.manifold import trustworthiness

    rng = np.random.default_rng(seed)
    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    sub = rng.choice(len(x), min(2000, len(x)), replace=False)
    trust = trustworthiness(u[sub], positions[sub], n_neighbors=10, metric="cosine")
    queries = rng.choice(len(x), min(500, len(x)), replace=False)
    s = u[queries] @ u.T
    t = positions[queries] @ positions.T
    s[np.arange(len(queries)), queries] = -np.inf
    t[np.arange(len(queries)), queries] = -np.inf
    truth = np.argsort(-s, axis=1, kind="stable")[:, :10]
    found = np.argsort(-t, axis=1, kind="stable")[:, :10]
    recall = float(np.mean([len(set(a) & set(b)) / 10 for a, b in zip(truth, found)]))
    return float(trust), recall


def table(names: list[str], config: dict, cache: pathlib.Path | None = None) -> list[dict]:
    out = []
    for name in names:
        x, labels = load(name)
        t_ours, p_ours = ours(x, labels, config)
        t_theirs, p_theirs = theirs(x, cache, name)
        trust_o, recall_o = quality(x, p_ours)
        trust_t, recall_t = quality(x, p_theirs)
        out.append({"corpus": name, "items": len(x), "labels": len(set(labels)), "trust": trust_o,
                    "recall": recall_o, "peer_trust": trust_t, "peer_recall": recall_t, "seconds": t_ours,
                    "peer_seconds": t_theirs})
    return out


def bench_umap_corpora() -> Iterable[Row]:
    import umap  # noqa: F401  (skip when the peer is missing)

    for r in table(available(), FAITHFUL):
        yield Row(f"faithful UMAP, {r['corpus']} {r['items']} (trust {r['trust']:.3f}, recall {r['recall']:.3f})",
                  r["seconds"], f"umap-learn (trust {r['peer_trust']:.3f}, recall {r['peer_recall']:.3f})",
                  r["peer_seconds"], "<= 0.3x, trust and recall >= peer")


BENCHMARKS = {"projection.umap_corpora": bench_umap_corpora}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", default=json.dumps(FAITHFUL))
    ap.add_argument("--corpora", default=",".join(available()))
    ap.add_argument("--peer-cache", type=pathlib.Path)
    args = ap.parse_args()
    rows = table(args.corpora.split(","), json.loads(args.config), args.peer_cache)
    print(f"{'corpus':<18}{'items':>7}{'labels':>7}  {'trust':>6} {'peer':>6}  {'recall':>6} {'peer':>6}  "
          f"{'seconds':>8} {'peer':>8} {'ratio':>6}")
    for r in rows:
        print(f"{r['corpus']:<18}{r['items']:>7}{r['labels']:>7}  {r['trust']:6.3f} {r['peer_trust']:6.3f}  "
              f"{r['recall']:6.3f} {r['peer_recall']:6.3f}  {r['seconds']:8.2f} {r['peer_seconds']:8.2f} "
              f"{r['seconds'] / r['peer_seconds']:6.2f}")
    worst = min(rows, key=lambda r: min(r["trust"] - r["peer_trust"], r["recall"] - r["peer_recall"]))
    print("worst corpus:", worst["corpus"])


if __name__ == "__main__":
    main()
