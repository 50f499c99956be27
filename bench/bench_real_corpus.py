"""The large-corpus rows again on real data: 12,376 MiniLM sentence embeddings of
docstrings in 55 categories (bench/corpus_10k.py).

Default pipeline build and per-call nearest queries against scikit-learn PCA
(randomized) + haversine BallTree, the UMAP sphere fit against umap-learn with a
haversine output metric, and the neighbour forest's build against Annoy (add_item
included) with the recall of its queries. The kernel PCA and Laplacian eigenmap rows on this corpus are in
bench_nonlinear_pipeline.py.
"""
import time
from typing import Iterable

import numpy as np

from run import Row, best_of


def _corpus():
    from corpus_10k import corpus

    x, cats = corpus()
    return np.ascontiguousarray(x), cats


def bench_real_pipeline() -> Iterable[Row]:
    import korvalen
    from bench_pipeline_python import nearest_timings, sklearn_stack

    x, cats = _corpus()
    n = len(x)
    start = time.perf_counter()
    p = korvalen.Pipeline(cats, x)
    ours_build = time.perf_counter() - start
    theirs_build = best_of(lambda: sklearn_stack(x), repeat=2)
    yield Row(f"real corpus: Pipeline build {n}x384", ours_build, "sklearn PCA(randomized) + BallTree",
              theirs_build, "<= 1.3x")

    queries = [x[i] for i in range(0, n, max(1, n // 1000))][:1000]
    ours_s, theirs_s = nearest_timings(p, x, queries)
    yield Row(f"real corpus: nearest k=10, {len(queries)} calls", ours_s, "pca.transform + BallTree.query", theirs_s,
              "<= 0.5x")


def bench_real_umap() -> Iterable[Row]:
    from sklearn.manifold import trustworthiness

    import bench_umap

    x, _ = _corpus()
    t_ours, p_ours = bench_umap.ours(x)
    t_theirs, p_theirs = bench_umap.theirs(x)
    sample = np.arange(0, len(x), 4)  # trustworthiness is O(n²): a quarter of the rows
    tw_ours = trustworthiness(x[sample], p_ours[sample], n_neighbors=10)
    tw_theirs = trustworthiness(x[sample], p_theirs[sample], n_neighbors=10)
    yield Row(f"real corpus: UMAP sphere fit {len(x)}x384 (trust {tw_ours:.3f})", t_ours,
              f"umap-learn haversine (trust {tw_theirs:.3f})", t_theirs, "<= 0.1x")


def bench_real_forest() -> Iterable[Row]:
    import annoy  # noqa: F401  (skip the benchmark when the peer is missing)

    import bench_ann
    from run import cpp_driver

    x, _ = _corpus()
    data, queries = np.ascontiguousarray(x[:-500]), np.ascontiguousarray(x[-500:])
    truth = np.argsort(-(queries @ data.T), axis=1, kind="stable")[:, :bench_ann.K]
    ours, ours_found = bench_ann.run_ours(cpp_driver("bench_ann"), data, queries, 3)
    theirs, theirs_found = bench_ann.run_annoy(data, queries, 3)
    yield Row(f"real corpus: ann build {len(data)}x384, 8 trees", ours["build_seconds"],
              "annoy add_item + build(8), angular", theirs["build_seconds"], "<= 1.0x")
    yield Row(f"real corpus: ann query x500: recall {bench_ann.recall(ours_found, truth):.3f}",
              ours["query_seconds"],
              f"annoy search_k=320: recall {bench_ann.recall(theirs_found, truth):.3f}", theirs["query_seconds"],
              "recall >= annoy's")


BENCHMARKS = {
    "real_corpus.pipeline": bench_real_pipeline,
    "real_corpus.umap": bench_real_umap,
    "real_corpus.forest": bench_real_forest,
}
