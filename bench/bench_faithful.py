"""Faithful answers: exact embedding-space nearest against faiss IndexFlatIP, the
graph index against hnswlib (build) and the exact search (recall and time), the
fidelity report against one default build, the category geometry from the original
vectors on the real corpus (neighbour overlap with the 384-D centroid top 5, domain
groups against scikit-learn's average-linkage clustering of the centroids), and
auto_tune on the trustworthiness metric.
"""
import time
from typing import Iterable

import numpy as np

from run import Row, best_of

DIM = 384
BIG = 100_000


def _synthetic(n: int, cats: int = 50, seed: int = 0):
    """Clustered unit rows, float32 values (as model embeddings come)."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((cats, DIM))
    labels = rng.integers(0, cats, n)
    x = (centres[labels] + 0.9 * rng.standard_normal((n, DIM))).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float64), [f"cat{c:02d}" for c in labels]


def _real():
    from corpus_10k import corpus

    x, cats = corpus()
    return np.ascontiguousarray(x), cats


def bench_exact_nearest_and_fidelity() -> Iterable[Row]:
    import korvalen

    x, cats = _synthetic(BIG)
    start = time.perf_counter()
    default = korvalen.Pipeline(cats, x)
    build = time.perf_counter() - start
    start = time.perf_counter()
    report = default.fidelity(sample=500, k=10, seed=0)
    fidelity = time.perf_counter() - start
    yield Row(f"fidelity() sample 500, {BIG}x{DIM}", fidelity, "one default Pipeline build", build, "<= 0.5x")
    del default

    import faiss

    p = korvalen.Pipeline(cats, x, config={"faithful": True})
    queries = x[np.random.default_rng(1).choice(BIG, 50, replace=False)] + 0.01
    xf = np.ascontiguousarray(x, dtype=np.float32)
    index = faiss.IndexFlatIP(DIM)
    index.add(xf / np.linalg.norm(xf, axis=1, keepdims=True))
    qf = np.ascontiguousarray(queries, dtype=np.float32)
    qf /= np.linalg.norm(qf, axis=1, keepdims=True)
    truth = np.argsort(-(x @ queries.T).T / np.linalg.norm(x, axis=1), axis=1, kind="stable")[:, :10]
    found = np.array([[int(h.id[2:]) for h in p.nearest(q, k=10)] for q in queries])
    same = float(np.mean([list(a) == list(b) for a, b in zip(found, truth)]))

    def ours():
        for q in queries:
            p.nearest(q, k=10)

    def theirs():
        for q in qf:
            index.search(q[None, :], 10)

    exact_seconds = best_of(ours, 3) / 50
    yield Row(f"exact nearest k=10 {BIG}x{DIM} x50 (ids = NumPy {same:.2f})", exact_seconds,
              "faiss IndexFlatIP, one query a call", best_of(theirs, 3) / 50, "<= 1.0x, ids 1.00")
    del p

    # The graph index: built on the first query (one insertion after another), then
    # queried; the peer is hnswlib with the same parameters on one thread.
    import hnswlib

    g = korvalen.Pipeline(cats, x, config={"query_space": "embedding", "embedding_index": "graph"})
    start = time.perf_counter()
    g.nearest(queries[0], k=10)
    first = time.perf_counter() - start
    graph_found = np.array([[int(h.id[2:]) for h in g.nearest(q, k=10)] for q in queries])
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(graph_found, truth)])

    def graph_queries():
        for q in queries:
            g.nearest(q, k=10)

    graph_seconds = best_of(graph_queries, 3) / 50
    peer = hnswlib.Index(space="ip", dim=DIM)
    start = time.perf_counter()
    peer.init_index(max_elements=BIG, ef_construction=200, M=16, random_seed=100)
    peer.set_num_threads(1)
    peer.add_items(xf / np.linalg.norm(xf, axis=1, keepdims=True))
    peer_build = time.perf_counter() - start
    yield Row(f"graph index build {BIG}x{DIM}, M 16, ef 200", first - graph_seconds,
              "hnswlib add_items, one thread", peer_build, "<= 1.2x")
    yield Row(f"graph nearest k=10: recall {recall:.3f}", graph_seconds, "the exact nearest above",
              exact_seconds, "recall >= 0.95, <= 0.2x")


def _overlap_and_ari(p, x, cats):
    from sklearn.cluster import AgglomerativeClustering
    from sklearn.metrics import adjusted_rand_score

    names = p.unique_categories()
    labels = np.array(cats)
    centroids = np.array([x[labels == c].mean(axis=0) for c in names])
    unit = centroids / np.linalg.norm(centroids, axis=1, keepdims=True)
    cos = unit @ unit.T
    np.fill_diagonal(cos, -np.inf)
    overlap = []
    for i, c in enumerate(names):
        top = {names[j] for j in np.argsort(-cos[i], kind="stable")[:5]}
        overlap.append(len(top & {s.name for s in p.category_neighbors(c, k=5)}) / 5)
    groups = p.domain_groups()
    ours = np.zeros(len(names), dtype=int)
    for g, info in enumerate(groups):
        for name in info.category_names:
            ours[names.index(name)] = g
    reference = AgglomerativeClustering(n_clusters=len(groups), metric="cosine", linkage="average").fit(centroids)
    return float(np.mean(overlap)), adjusted_rand_score(reference.labels_, ours)


def bench_category_geometry() -> Iterable[Row]:
    import korvalen

    x, cats = _real()
    start = time.perf_counter()
    default = korvalen.Pipeline(cats, x)
    default_build = time.perf_counter() - start
    start = time.perf_counter()
    faithful = korvalen.Pipeline(cats, x, config={"faithful": True})
    faithful_build = time.perf_counter() - start
    d_overlap, d_ari = _overlap_and_ari(default, x, cats)
    f_overlap, f_ari = _overlap_and_ari(faithful, x, cats)
    yield Row(f"real: faithful build; top-5 overlap {f_overlap:.3f}, ARI {f_ari:.3f}", faithful_build,
              f"default build: {d_overlap:.3f}, ARI {d_ari:.3f}", default_build, "overlap >= 0.95, ARI >= 0.9")
    for name, p in (("default", default), ("faithful", faithful)):
        start = time.perf_counter()
        r = p.fidelity(sample=500, k=10, seed=0)
        seconds = time.perf_counter() - start
        yield Row(f"real {name}: recall {r['nearest_recall']:.3f} trust {r['trustworthiness']:.3f}", seconds,
                  f"layout {r['layout_recall']:.3f} cat {r['category_agreement_nearest']:.3f}/"
                  f"{r['category_agreement_embedding']:.3f} self {r['self_retrieval']:.2f}", seconds, "report")


def bench_tune_trustworthiness() -> Iterable[Row]:
    import korvalen

    x, cats = _real()
    start = time.perf_counter()
    default_trust = korvalen.Pipeline(cats, x).fidelity()["trustworthiness"]
    one = time.perf_counter() - start
    start = time.perf_counter()
    _, tune = korvalen.auto_tune(cats, x, metric="trustworthiness", strategy="bayesian", budget=30, seed=1)
    seconds = time.perf_counter() - start
    yield Row(f"real: auto_tune trust budget 30: {tune['best_score']:.3f}", seconds,
              f"default config: trust {default_trust:.3f}", one, "best > default")


BENCHMARKS = {
    "faithful.exact_and_fidelity": bench_exact_nearest_and_fidelity,
    "faithful.category_geometry": bench_category_geometry,
    "faithful.tune_trustworthiness": bench_tune_trustworthiness,
}
