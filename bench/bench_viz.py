"""The visualisation page against what a user would otherwise write: scikit-learn
PCA plus a plotly Scatter3d figure (one trace per category, so it has a legend too)
written with write_html(include_plotlyjs="cdn"). From raw embeddings (visualize),
from precomputed coordinates (visualize_pipeline), and the page sizes."""
from __future__ import annotations

import os
import tempfile
from typing import Iterable

import numpy as np

import korvalen
from run import Row, best_of

N, DIM, CATS = 100_000, 384, 50


def corpus(seed: int = 0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((CATS, DIM))
    labels = rng.integers(0, CATS, N)
    x = centres[labels] + 0.9 * rng.standard_normal((N, DIM))
    return x, [f"cat{c:02d}" for c in labels]


def plotly_page(xyz, cats, path):
    import plotly.graph_objects as go

    cats = np.asarray(cats)
    fig = go.Figure()
    for c in sorted(set(cats.tolist())):
        mask = cats == c
        fig.add_trace(go.Scatter3d(x=xyz[mask, 0], y=xyz[mask, 1], z=xyz[mask, 2], mode="markers", name=c,
                                   marker={"size": 2}))
    fig.write_html(path, include_plotlyjs="cdn")


def bench_visualize() -> Iterable[Row]:
    from sklearn.decomposition import PCA

    x, cats = corpus()
    with tempfile.TemporaryDirectory() as tmp:
        ours_page = os.path.join(tmp, "ours.html")
        their_page = os.path.join(tmp, "plotly.html")

        def theirs():
            u = x / np.linalg.norm(x, axis=1, keepdims=True)
            plotly_page(PCA(n_components=3).fit_transform(u), cats, their_page)

        ours = best_of(lambda: korvalen.visualize(cats, x, output=ours_page, open_browser=False), repeat=2)
        yield Row(f"visualize {N}x{DIM}, {CATS} cats", ours, "sklearn PCA + plotly write_html",
                  best_of(theirs, repeat=2), "<= 1.0x")

        p = korvalen.Pipeline(cats, x)
        xyz = np.array(_positions(p))
        ours = best_of(lambda: korvalen.visualize_pipeline(p, output=ours_page, open_browser=False), repeat=3)
        theirs = best_of(lambda: plotly_page(xyz, cats, their_page), repeat=3)
        yield Row(f"visualize_pipeline {N} points", ours, "plotly write_html (given xyz)", theirs, "<= 0.5x")
        # Sizes in the time columns: 1 ms there stands for 1 kB.
        yield Row("page size (kB shown as ms)", os.path.getsize(ours_page) / 1e6, "plotly page size",
                  os.path.getsize(their_page) / 1e6, "<= 1.0x")


def _positions(p):
    import json

    return [(e["x"], e["y"], e["z"]) for e in json.loads(p.to_json())]


BENCHMARKS = {"viz": bench_visualize}
