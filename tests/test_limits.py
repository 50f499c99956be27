"""Sizes from the caller that cannot be allocated are a MemoryError, an ordinary
Exception that `except Exception` catches, never the internal-failure exception."""
import pytest

import korvalen


@pytest.mark.parametrize("dim", [10**12, 2**61, 2**64 - 1])
def test_random_projection_beyond_memory_is_a_memory_error(dim):
    with pytest.raises(MemoryError, match=f"RandomProjection: dim {dim} needs three axes"):
        korvalen.RandomProjection(dim)
    try:
        korvalen.RandomProjection(dim)
    except Exception:
        pass


# ---- the audit: every count from the caller that sizes an allocation ------------------------
import numpy as np  # noqa: E402

HUGE = 2**64 - 1


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(5)
    emb = rng.normal(size=(30, 5))
    cats = ["a", "b", "c"] * 10
    return cats, emb, korvalen.Pipeline(cats, emb)


# Counts that select at most what exists: a huge one answers as the whole corpus does.
@pytest.mark.parametrize("call", [
    lambda p, q, n: p.nearest(q, k=n),
    lambda p, q, n: p.hierarchical_nearest(q, k=n),
    lambda p, q, n: p.concept_path("s-0000", "s-0005", graph_k=n),
    lambda p, q, n: p.detect_globs(k=n),
    lambda p, q, n: p.detect_globs(max_k=n),
    lambda p, q, n: p.local_manifold(q, neighborhood_k=n),
    lambda p, q, n: p.category_neighbors("a", k=n),
    lambda p, q, n: p.drill_down("a", q, k=n),
], ids=["nearest", "hierarchical_nearest", "graph_k", "globs k", "max_k", "neighborhood_k",
        "category_neighbors", "drill_down"])
def test_counts_beyond_the_corpus_answer_as_the_whole_corpus(small, call):
    cats, emb, p = small
    assert repr(call(p, emb[0], HUGE)) == repr(call(p, emb[0], len(cats)))


@pytest.mark.parametrize("config", [
    {"routing": {"num_domain_groups": HUGE}},
    {"min_category_size": HUGE},
    {"inner_sphere": {"min_size": HUGE}},
    {"projection_kind": "LaplacianEigenmap", "laplacian": {"k_neighbors": HUGE}},
    {"projection_kind": "UmapSphere", "umap": {"n_neighbors": HUGE, "n_epochs": 5}},
])
def test_config_counts_beyond_the_corpus_build(small, config):
    cats, emb, _ = small
    assert korvalen.Pipeline(cats, emb, config=config).num_items == 30


def test_laplacian_neighbours_beyond_the_corpus(small):
    _, emb, _ = small
    assert repr(korvalen.LaplacianEigenmap.fit(emb, k_neighbors=HUGE)) == repr(
        korvalen.LaplacianEigenmap.fit(emb, k_neighbors=29))


# Sizes whose bookkeeping cannot fit: a MemoryError naming the size, raised before
# anything is allocated.
@pytest.mark.parametrize("samples", [2**62, HUGE])
@pytest.mark.parametrize("field", ["coverage_samples", "exclusivity_samples", "voronoi_samples"])
def test_sample_counts_beyond_memory(small, field, samples):
    cats, emb, _ = small
    with pytest.raises(MemoryError, match=rf"^spatial\.{field} = {samples}: needs about \d+ MB, more memory than is available$"):
        korvalen.Pipeline(cats, emb, config={"spatial": {field: samples}})


def test_category_count_beyond_memory():
    # 200,000 categories of one item: a complete category graph of about 2.5 TB.
    n = 200_000
    emb = np.zeros((n, 3))
    emb[:, 0] = 1.0
    with pytest.raises(MemoryError, match=rf"^a category layer of {n} categories: needs about \d+ MB, more memory"):
        korvalen.Pipeline([f"c{i}" for i in range(n)], emb)
