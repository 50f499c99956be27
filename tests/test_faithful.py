"""Faithful answers: the fidelity report against NumPy and scikit-learn references,
item queries answered in the embedding space against NumPy brute force, the new
configuration fields and their written forms, pickling, and the real corpus."""
import math
import pathlib
import pickle
import re

import numpy as np
import pytest

from helpers import clusters, unit_vectors
from korvalen import Pipeline

ROOT = pathlib.Path(__file__).resolve().parent.parent
REAL = ROOT / "bench" / "data" / "docstrings_minilm"


def cosines(x, q):
    return (x @ q) / (np.linalg.norm(x, axis=1) * np.linalg.norm(q))


def brute_knn(x, q, k, skip=None):
    """Ids of the k highest cosines, ties by index (a stable sort of the negation)."""
    c = cosines(x, q)
    order = [int(i) for i in np.argsort(-c, kind="stable") if i != skip]
    return order[:k], c


def item(i):
    return f"s-{i:04d}"


@pytest.fixture(scope="module")
def corpus():
    return clusters(300, 16, 5, seed=7, spread=2.0)


@pytest.fixture(scope="module")
def sphere(corpus):
    return Pipeline(*corpus)


@pytest.fixture(scope="module")
def embedded(corpus):
    return Pipeline(*corpus, config={"query_space": "embedding"})


# ---- the fidelity report ----------------------------------------------------------------


def reference_report(p, cats, x, k):
    """Every figure of a full-sample report, recomputed with NumPy and scikit-learn."""
    from sklearn.manifold import trustworthiness

    n = len(x)
    pos = unit_vectors(p.exported_points())
    found = layout_found = same_near = near_count = same_layout = same_exact = self_first = 0
    for i in range(n):
        exact, _ = brute_knn(x, x[i], k, skip=i)
        layout, _ = brute_knn(pos, pos[i], k, skip=i)
        hits = [int(h.id[2:]) for h in p.nearest(x[i], k=k + 1)]
        self_first += hits[0] == i
        hits = [h for h in hits if h != i][:k] if i in hits else hits[:k]
        found += len(set(hits) & set(exact))
        layout_found += len(set(layout) & set(exact))
        same_near += sum(cats[h] == cats[i] for h in hits)
        near_count += len(hits)
        same_layout += sum(cats[h] == cats[i] for h in layout)
        same_exact += sum(cats[h] == cats[i] for h in exact)
    return {
        "nearest_recall": found / (n * k),
        "layout_recall": layout_found / (n * k),
        "trustworthiness": trustworthiness(x, pos, n_neighbors=k, metric="cosine"),
        "category_agreement_nearest": same_near / near_count,
        "category_agreement_layout": same_layout / (n * k),
        "category_agreement_embedding": same_exact / (n * k),
        "self_retrieval": self_first / n,
    }


@pytest.mark.parametrize("space", ["sphere", "embedding"])
def test_fidelity_matches_independent_references(corpus, sphere, embedded, space):
    cats, x = corpus
    p = sphere if space == "sphere" else embedded
    k = 6
    report = p.fidelity(sample=10_000, k=k, seed=3)
    assert report["items"] == report["sample"] == len(x)
    assert (report["k"], report["seed"], report["query_space"]) == (k, 3, space)
    expected = reference_report(p, cats, x, k)
    for key, value in expected.items():
        assert report[key] == pytest.approx(value, abs=1e-12), key
    if space == "embedding":
        assert report["nearest_recall"] == 1.0 and report["self_retrieval"] == 1.0
        assert report["category_agreement_nearest"] == report["category_agreement_embedding"]


def test_fidelity_sample_is_seeded_and_deterministic(sphere):
    a = sphere.fidelity(sample=50, k=5, seed=1)
    assert a == sphere.fidelity(sample=50, k=5, seed=1)
    assert a["sample"] == 50
    assert a != sphere.fidelity(sample=50, k=5, seed=2)
    assert list(a) == ["items", "sample", "k", "seed", "query_space", "nearest_recall", "layout_recall",
                       "trustworthiness", "category_agreement_nearest", "category_agreement_layout",
                       "category_agreement_embedding", "self_retrieval"]
    assert sphere.fidelity() == sphere.fidelity(sample=500, k=10, seed=0)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"k": 0}, ValueError, "k must be at least 1 and below half the item count (300), got 0"),
    ({"k": 150}, ValueError, "k must be at least 1 and below half the item count (300), got 150"),
    ({"sample": 0}, ValueError, "sample must be at least 1, got 0"),
    ({"k": -1}, (ValueError, OverflowError, TypeError), None),
    ({"seed": "x"}, TypeError, None),
])
def test_fidelity_rejects(sphere, kwargs, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        sphere.fidelity(**kwargs)


def test_fidelity_takes_keywords_only(sphere):
    with pytest.raises(TypeError):
        sphere.fidelity(100)


# ---- queries in the embedding space ------------------------------------------------------


def test_embedding_queries_match_brute_force(corpus, embedded):
    cats, x = corpus
    rng = np.random.default_rng(5)
    for q in list(x[:5]) + list(rng.normal(size=(5, x.shape[1]))):
        ids, c = brute_knn(x, q, 8)
        hits = embedded.nearest(q, k=8)
        assert [h.id for h in hits] == [item(i) for i in ids]
        assert [h.category for h in hits] == [cats[i] for i in ids]
        # Compared as cosines: arccos near 1 turns one ulp into 1.5e-8 radians.
        assert np.cos([h.distance for h in hits]) == pytest.approx(c[ids], abs=1e-12)
        assert embedded.hierarchical_nearest(q, k=8) == hits
        above = embedded.similar_above(q, min_cosine=0.5)
        assert [h.id for h in above] == [item(i) for i in np.flatnonzero(c >= 0.5)]


def test_embedding_ties_go_to_the_lower_index():
    # Items 1 and 3 point the same way, lengths a power of two apart (equal cosines in floats).
    x = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.0, 4.0, 0.0], [1.0, 1.0, 0.0]]
    p = Pipeline(["a", "b", "c", "b", "a"], x, config={"query_space": "embedding"})
    assert [h.id for h in p.nearest([0.0, 2.0, 0.1], k=3)] == ["s-0001", "s-0003", "s-0004"]


def test_embedding_concept_path_is_the_shortest_path_of_the_cosine_graph(corpus, embedded):
    from scipy.sparse import lil_matrix
    from scipy.sparse.csgraph import dijkstra

    _, x = corpus
    n, graph_k = len(x), 4
    g = lil_matrix((n, n))
    for i in range(n):
        ids, c = brute_knn(x, x[i], graph_k, skip=i)
        for j in ids:
            g[i, j] = g[j, i] = math.acos(min(1.0, max(-1.0, c[j])))
    dist = dijkstra(g.tocsr(), directed=False, indices=[0])[0]
    for target in (17, 123, 299):
        path = embedded.concept_path(item(0), item(target), graph_k=graph_k)
        if math.isinf(dist[target]):
            assert path is None
            continue
        assert path.steps[0].id == item(0) and path.steps[-1].id == item(target)
        assert path.total_distance == pytest.approx(dist[target], abs=1e-9)
        for a, b in zip(path.steps, path.steps[1:]):
            assert g[int(a.id[2:]), int(b.id[2:])] == pytest.approx(b.hop_distance, abs=1e-12)


def test_embedding_local_manifold_fits_the_cosine_neighbourhood(corpus, embedded):
    _, x = corpus
    pos = np.array([[e["x"], e["y"], e["z"]] for e in embedded.exported_points()])
    q = x[42] + 0.1
    ids, _ = brute_knn(x, q, 12)
    m = embedded.local_manifold(q, neighborhood_k=12)
    pts = pos[ids]
    centroid = pts.mean(axis=0)
    w, v = np.linalg.eigh(np.cov((pts - centroid).T, bias=True))
    assert list(m.centroid) == pytest.approx(centroid, abs=1e-9)
    normal = np.array(m.normal)
    assert abs(normal @ v[:, 0]) == pytest.approx(1.0, abs=1e-6)


def test_sphere_answers_stay_when_only_the_query_space_changes(corpus, sphere, embedded):
    # Positions and the category layer come from the sphere in both.
    assert sphere.exported_points() == embedded.exported_points()
    assert sphere.category_stats() == embedded.category_stats()
    groups = [[(g.category_names, g.centroid_theta, g.centroid_phi) for g in p.domain_groups()]
              for p in (sphere, embedded)]
    assert groups[0] == groups[1]
    assert repr(sphere) == "Pipeline(items=300)"
    assert repr(embedded) == "Pipeline(items=300, query_space='embedding')"


# ---- configuration, written forms and pickling -------------------------------------------


def test_new_fields_are_written_only_when_chosen(corpus, sphere, embedded):
    assert not {"query_space", "category_space", "faithful"} & set(sphere.config())
    assert embedded.config()["query_space"] == "embedding"
    assert "faithful" not in embedded.config()
    cats, x = corpus
    p = Pipeline(cats, x, config={"faithful": True})
    assert p.config()["faithful"] is True
    assert "query_space" not in p.config()
    assert p.fidelity(sample=40, k=5)["query_space"] == "embedding"
    # A configuration dict read back gives the same configuration.
    assert Pipeline(cats, x, config=p.config()).config() == p.config()


@pytest.mark.parametrize("config, message", [
    ({"query_space": "plane"}, 'unknown variant "plane", expected one of "sphere", "embedding"'),
    ({"faithful": 1}, "expected a boolean, found integer 1"),
    ({"category_space": None}, "expected a variant name"),
])
def test_new_fields_reject(corpus, config, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        Pipeline(*corpus, config=config)


def test_pickle_keeps_the_embeddings_only_where_they_answer(corpus, sphere, embedded):
    again = pickle.loads(pickle.dumps(embedded))
    _, x = corpus
    assert again.config() == embedded.config()
    assert again.nearest(x[3], k=7) == embedded.nearest(x[3], k=7)
    assert again.fidelity(sample=30, k=4) == embedded.fidelity(sample=30, k=4)
    assert len(pickle.dumps(embedded)) > len(pickle.dumps(sphere)) + x.size * 8
    restored = pickle.loads(pickle.dumps(sphere))
    assert restored.nearest(x[3], k=7) == sphere.nearest(x[3], k=7)
    with pytest.raises(ValueError, match="fidelity needs the corpus embeddings"):
        restored.fidelity()


# ---- the real corpus ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def real():
    x = np.fromfile(f"{REAL}.f32", dtype="<f4").reshape(-1, 384).astype(np.float64)
    cats = [line.split("\t", 1)[0] for line in pathlib.Path(f"{REAL}.tsv").read_text().splitlines()]
    return cats, x


def test_real_corpus_embedding_queries_are_exact(real):
    cats, x = real
    p = Pipeline(cats, x, config={"faithful": True})
    for i in range(0, len(x), 1237):
        ids, _ = brute_knn(x, x[i], 10)
        assert [h.id for h in p.nearest(x[i], k=10)] == [item(j) for j in ids]
    report = p.fidelity(sample=200, k=10, seed=0)
    assert report["nearest_recall"] == 1.0
    assert report["self_retrieval"] == 1.0
    assert 0.3 < report["category_agreement_embedding"] < 0.7


# ---- the tuner's fidelity metrics -----------------------------------------------------------


@pytest.mark.parametrize("metric, key", [("neighbor_recall", "nearest_recall"), ("layout_recall", "layout_recall"),
                                         ("trustworthiness", "trustworthiness")])
def test_auto_tune_scores_the_fidelity_figures(corpus, metric, key):
    import korvalen

    cats, x = corpus
    base = {"spatial": {"coverage_samples": 2000, "exclusivity_samples": 2000, "voronoi_samples": 2000}}
    best, report = korvalen.auto_tune(cats, x, metric=metric, strategy="random", budget=3, seed=2,
                                      base_config=base)
    assert report["metric_name"] == metric
    assert report["best_score"] == best.fidelity(sample=500, k=10, seed=0)[key]


@pytest.mark.parametrize("config, message", [
    ({"embedding_index": "hnsw"}, 'unknown variant "hnsw", expected one of "auto", "exact", "graph"'),
])
def test_embedding_index_rejects(corpus, config, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        Pipeline(*corpus, config=config)


def test_real_corpus_graph_index_recall(real):
    cats, x = real
    p = Pipeline(cats, x, config={"query_space": "embedding", "embedding_index": "graph"})
    assert p.config()["embedding_index"] == "graph"
    report = p.fidelity(sample=300, k=10, seed=1)
    assert report["nearest_recall"] >= 0.95
    again = pickle.loads(pickle.dumps(p))
    assert again.nearest(x[5], k=10) == p.nearest(x[5], k=10)
