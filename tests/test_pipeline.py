"""The Python Pipeline class: construction and its errors, properties, every query
kind against brute-force references, JSON and CSV forms, from_json, thread safety,
determinism and a quality floor on scikit-learn's digits."""
import json
import math
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import korvalen
from helpers import clusters, unit_vectors
from lock_probe import runs_without_interpreter_lock
from korvalen import GlobInfo, ManifoldInfo, NearestHit, PathResult, Pipeline

AXES = {"a": 0, "b": 1, "c": 2}


def axis_corpus(per=5):
    """Three categories of `per` items each, tight around the x, y and z axes."""
    cats, embs = [], []
    for name, axis in AXES.items():
        for j in range(per):
            v = [0.0, 0.0, 0.0]
            v[axis] = 1.0 + 0.1 * j
            v[(axis + 1) % 3] = 0.04 * (j - 2)
            v[(axis + 2) % 3] = 0.03 * ((j * 3) % 5 - 2)
            cats.append(name)
            embs.append(v)
    return cats, embs


def six_clusters(n=400, dim=16):
    return clusters(n, dim, 6, seed=3, spread=2.5)


@pytest.fixture(scope="module")
def corpus():
    return axis_corpus()


@pytest.fixture(scope="module")
def pipe(corpus):
    return Pipeline(*corpus)


def direction(point):
    c = point.to_cartesian()
    v = np.array([c.x, c.y, c.z])
    return v / np.linalg.norm(v)


def angles_to(query_dir, dirs):
    return np.arccos(np.clip(dirs @ query_dir, -1.0, 1.0))


# ---- construction ---------------------------------------------------------------------------
@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((["a", "b"], [[1, 0, 0]]), {}, ValueError, "categories length (2) != embeddings length (1)"),
        ((["a", "a"], [[1, 0, 0], [0, 1, 0]]), {}, ValueError, "need at least 3 embeddings, got 2"),
        (([], []), {}, ValueError, "need at least 3 embeddings, got 0"),
        # The lengths are compared before the configuration is read.
        ((["a"], [[1, 0, 0], [0, 1, 0]]), {"config": {"projection_kind": "nope"}}, ValueError,
         "categories length (1) != embeddings length (2)"),
        ((["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]), {"config": {"projection_kind": "umap"}},
         ValueError, "invalid PipelineConfig dict: "),
        ((["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]), {"config": {"routing": {"num_domain_groups": 2.5}}},
         ValueError, "invalid PipelineConfig dict: "),
        ((["a", "b", "c"], [[1, 0, 0], [float("nan"), 1, 0], [0, 0, 1]]), {}, ValueError,
         "embedding values must be finite (no NaN or Inf), found NaN at [1][0]"),
        ((["a", "b", "c"], [[1, 0, 0], [0, 1], [0, 0, 1]]), {}, ValueError, "projection fit failed: "),
        (("abc", [[1, 0, 0], [0, 1, 0], [0, 0, 1]]), {}, TypeError, "argument 'categories': "),
        ((["a", 2, "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]), {}, TypeError, "argument 'categories': "),
        ((5, [[1, 0, 0]]), {}, TypeError, "argument 'categories': "),
        ((["a", "b", "c"], "xyz"), {}, TypeError, "argument 'embeddings': "),
        ((["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]), {"projection": "pca"}, TypeError,
         "argument 'projection': "),
        ((["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]), {"config": 3}, ValueError,
         "invalid PipelineConfig dict: "),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Pipeline(*args, **kwargs)
    assert str(info.value).startswith(message)


def test_constructor_argument_forms(corpus):
    cats, embs = corpus
    with pytest.raises(TypeError):
        Pipeline(cats, embs, None)  # projection and config are keyword-only
    with pytest.raises(TypeError):
        Pipeline(cats)
    # Iterables, float32 and float64 arrays all read as the same corpus.
    ref = Pipeline(cats, embs).to_json()
    assert Pipeline(tuple(cats), np.array(embs)).to_json() == ref
    assert Pipeline(iter(cats), [tuple(e) for e in embs]).to_json() == ref
    x32 = np.array(embs, dtype=np.float32)
    assert Pipeline(cats, x32).to_json() == Pipeline(cats, x32.astype(np.float64)).to_json()


def test_projection_of_another_dimension_is_refused(corpus):
    cats, embs = corpus
    pca4 = korvalen.PcaProjection.fit(np.eye(4))
    with pytest.raises(ValueError, match=re.escape("invalid input: ")):
        Pipeline(cats, embs, projection=pca4)


def test_properties(pipe, corpus):
    cats, embs = corpus
    assert len(pipe) == pipe.num_items == 15
    assert bool(pipe)
    assert repr(pipe) == "Pipeline(items=15)"
    assert pipe.categories == cats
    assert pipe.projection_kind == "pca"
    # Three directions in three dimensions: PCA keeps all the variance.
    assert pipe.explained_variance_ratio == pytest.approx(
        korvalen.PcaProjection.fit(embs).explained_variance_ratio, rel=1e-12)
    assert pipe.explained_variance_ratio == pytest.approx(1.0, abs=1e-9)
    assert pipe.unique_categories() == ["a", "b", "c"]
    with pytest.raises(AttributeError):
        pipe.num_items = 3
    assert Pipeline.projection_kind.__doc__ == (
        'Short stable name of the projection family \u2014 "pca", "kernel_pca",\n'
        '"laplacian_eigenmap", or "umap_sphere".')


@pytest.mark.parametrize(
    "kind, short, extra",
    [
        ("Pca", "pca", {}),
        ("KernelPca", "kernel_pca", {}),
        ("LaplacianEigenmap", "laplacian_eigenmap", {"laplacian": {"k_neighbors": 4}}),
        ("UmapSphere", "umap_sphere", {"umap": {"n_epochs": 20, "n_neighbors": 4}}),
    ],
)
def test_projection_kind_follows_configuration(corpus, kind, short, extra):
    p = Pipeline(*corpus, config={"projection_kind": kind, **extra})
    assert p.projection_kind == short
    assert p.config()["projection_kind"] == kind
    hits = p.nearest(corpus[1][0], k=3)
    assert len(hits) == 3


def test_given_projection_wins_over_configured_kind(corpus):
    cats, embs = corpus
    pca = korvalen.PcaProjection.fit(embs)
    p = Pipeline(cats, embs, projection=pca, config={"projection_kind": "UmapSphere", "min_category_size": 2})
    assert p.projection_kind == "pca"
    assert p.config()["projection_kind"] == "UmapSphere"
    assert p.config()["min_category_size"] == 2
    assert p.explained_variance_ratio == pca.explained_variance_ratio
    # Projection only: the default configuration is kept.
    q = Pipeline(cats, embs, projection=pca)
    assert q.config()["projection_kind"] == "Pca"
    assert repr(pca).startswith("PcaProjection(dim=3")  # the caller's object is untouched


def test_config_round_trip(corpus):
    default = Pipeline(*corpus).config()
    assert list(default) == ["projection_kind", "inner_sphere", "bridges", "routing", "laplacian", "umap",
                             "spatial", "min_category_size"]
    assert default["umap"]["seed"] == 2712847316
    assert default["routing"] == {"num_domain_groups": 5, "group_routing_alpha": 0.8, "low_evr_threshold": 0.35}
    custom = dict(default, min_category_size=5, routing=dict(default["routing"], low_evr_threshold=1))
    got = Pipeline(*corpus, config=custom).config()
    assert got["min_category_size"] == 5
    assert got["routing"]["low_evr_threshold"] == 1.0 and isinstance(got["routing"]["low_evr_threshold"], float)
    assert Pipeline(*corpus, config=got).config() == got


def test_max_fit_rows_is_written_only_when_set_and_leaves_positions_alone():
    names, rows = clusters(600, 12, 6, 4)
    config = {"routing": {"num_domain_groups": 2}, "inner_sphere": {"min_evr_improvement": -1.0}}
    default = Pipeline(names, rows, config=config)
    assert "max_fit_rows" not in default.config()["inner_sphere"]
    sampled = Pipeline(names, rows, config={**config, "inner_sphere": {"min_evr_improvement": -1.0,
                                                                       "max_fit_rows": 120}})
    assert sampled.config()["inner_sphere"]["max_fit_rows"] == 120
    assert Pipeline(names, rows, config=sampled.config()).config() == sampled.config()
    # Only the group spheres read a sample: every position and category sphere is the default's.
    assert sampled.to_json() == default.to_json()
    fields = ("category_name", "member_count", "projection_type", "inner_evr", "global_subset_evr")
    spheres = [[tuple(getattr(s, f) for f in fields) for s in p.category_stats()[1]] for p in (sampled, default)]
    assert spheres[0] == spheres[1] and len(spheres[0]) == 6


def test_unknown_configuration_keys_are_skipped_with_a_warning(corpus, caplog):
    import logging

    with caplog.at_level(logging.WARNING, logger="korvalen"):
        p = Pipeline(*corpus, config={"bogus": 1, "umap": {"n_epoch": 5}, "min_category_size": 1})
    assert p.config() == Pipeline(*corpus).config()
    warned = [r.getMessage() for r in caplog.records if r.getMessage().startswith("unknown configuration key")]
    assert warned == ['unknown configuration key "bogus" skipped', 'unknown configuration key "umap.n_epoch" skipped']
    assert {r.name for r in caplog.records if r.getMessage() in warned} == {"korvalen.embed.pipeline"}


def test_method_docstrings():
    assert Pipeline.hierarchical_nearest.__doc__ == (
        "Hierarchical nearest-neighbor search. Falls back to plain\nnearest() when EVR is above\n"
        "config.routing.low_evr_threshold; otherwise routes the query\nto a domain group and drills into its "
        "member categories.")
    assert Pipeline.domain_groups.__doc__ == "Coarse domain groups detected from category geometry."
    assert Pipeline.projection_warnings.__doc__ == (
        "Structured warnings when projection quality (EVR) is below the\nconfigured threshold. Empty when the "
        "projection is healthy.")
    assert Pipeline.config.__doc__ == "Return the PipelineConfig this pipeline was built with, as a dict."
    assert Pipeline.nearest.__doc__.startswith("The k items nearest to query on the sphere")


# ---- item queries ---------------------------------------------------------------------------
def test_nearest_matches_brute_force(pipe, corpus):
    cats, embs = corpus
    pca = korvalen.PcaProjection.fit(embs)
    points = pipe.exported_points()
    dirs = unit_vectors(points)
    for i, q in enumerate(embs):
        hits = pipe.nearest(q, k=4)
        assert [type(h) for h in hits] == [NearestHit] * 4
        assert hits[0].id == f"s-{i:04d}" and hits[0].distance == pytest.approx(0.0, abs=1e-7)
        # The four nearest stored positions to the projected query, by angle.
        want = angles_to(direction(pca.project(q)), dirs)
        order = np.argsort(want, kind="stable")[:4]
        assert sorted(h.id for h in hits) == sorted(points[j]["id"] for j in order)
        assert [h.distance for h in hits] == sorted(h.distance for h in hits)
        for h in hits:
            j = int(h.id[2:])
            assert h.category == cats[j]
            assert h.distance == pytest.approx(want[j], abs=1e-7)  # arccos near 1 is coarse
            assert (h.certainty, h.intensity) == (points[j]["certainty"], points[j]["intensity"])
        # Each item's nearest neighbours are its own category's.
        assert {h.category for h in hits} == {cats[i]}
    assert len(pipe.nearest(embs[0], k=100)) == 15
    assert pipe.nearest(embs[0], k=0) == []
    assert len(pipe.nearest(embs[0])) == 5


def test_similar_above_matches_brute_force(pipe, corpus):
    cats, embs = corpus
    pca = korvalen.PcaProjection.fit(embs)
    points = pipe.exported_points()
    dirs = unit_vectors(points)
    for min_cos in (0.999, 0.99, 0.9, 0.0, -1.0):
        hits = pipe.similar_above(embs[7], min_cosine=min_cos)
        angles = angles_to(direction(pca.project(embs[7])), dirs)
        want = [points[j]["id"] for j in range(15) if angles[j] <= math.acos(min_cos) + 1e-12]
        assert [h.id for h in hits] == want  # index order, not sorted
        for h in hits:
            assert h.distance == pytest.approx(angles[int(h.id[2:])], abs=1e-7)
    assert {h.category for h in pipe.similar_above(embs[7])} == {"b"}


def test_json_forms_of_item_queries(pipe, corpus):
    cats, embs = corpus
    cases = [
        (pipe.nearest(embs[3], k=3), pipe.nearest_json(embs[3], k=3)),
        (pipe.similar_above(embs[3], 0.95), pipe.similar_above_json(embs[3], min_cosine=0.95)),
        (pipe.detect_globs(k=3), pipe.detect_globs_json(k=3)),
    ]
    for objects, text in cases:
        assert text == "[" + ",".join(o.to_json() for o in objects) + "]"
        assert " " not in text and "\n" not in text
        cls = type(objects[0])
        assert [cls.from_json(json.dumps(d, separators=(",", ":"))) for d in json.loads(text)] == objects
    m = pipe.local_manifold(embs[3], neighborhood_k=5)
    assert pipe.local_manifold_json(embs[3], neighborhood_k=5) == m.to_json()
    assert ManifoldInfo.from_json(m.to_json()) == m
    path = pipe.concept_path("s-0000", "s-0004")
    assert pipe.concept_path_json("s-0000", "s-0004") == path.to_json()
    assert PathResult.from_json(path.to_json()) == path
    # Keys are alphabetical inside each object.
    hit = json.loads(pipe.nearest_json(embs[3], k=1))[0]
    assert list(hit) == ["category", "certainty", "distance", "id", "intensity"]


def test_concept_path(pipe):
    path = pipe.concept_path("s-0000", "s-0004")
    assert isinstance(path, PathResult)
    steps = path.steps
    assert steps[0].id == "s-0000" and steps[-1].id == "s-0004"
    assert all(s.category == "a" for s in steps)
    cumulative = [s.cumulative_distance for s in steps]
    assert cumulative == sorted(cumulative) and cumulative[0] == 0.0
    assert path.total_distance == pytest.approx(cumulative[-1])
    assert sum(s.hop_distance for s in steps) == pytest.approx(path.total_distance)
    # With two neighbours per item the three axis clusters are not connected.
    assert pipe.concept_path("s-0000", "s-0010", graph_k=2) is None
    assert pipe.concept_path_json("s-0000", "s-0010", graph_k=2) == "null"
    assert pipe.concept_path_json("s-0000", "s-0010", graph_k=0) == "null"
    # The query is checked but does not take part.
    assert pipe.concept_path("s-0000", "s-0004", query=[5, 5, 5]) == path
    assert pipe.concept_path("s-0000", "s-0004", query=None) == path


@pytest.mark.parametrize(
    "source, target, message",
    [
        ("s-9999", "s-0001", 'unknown id: "s-9999"'),
        ("s-0001", "nope", 'unknown id: "nope"'),
        ("x", "y", 'unknown id: "x"'),  # the source is named first
        ('s"\\', "s-0001", 'unknown id: "s\\"\\\\"'),
    ],
)
def test_concept_path_unknown_ids(pipe, source, target, message):
    for method in (pipe.concept_path, pipe.concept_path_json):
        with pytest.raises(ValueError) as info:
            method(source, target)
        assert str(info.value) == message


def test_detect_globs(pipe):
    globs = pipe.detect_globs(k=3)
    assert [type(g) for g in globs] == [GlobInfo] * 3
    assert sum(g.member_count for g in globs) == 15
    assert sorted(g.top_categories for g in globs) == [[("a", 5)], [("b", 5)], [("c", 5)]]
    # The silhouette picks the three axis clusters by itself.
    auto = pipe.detect_globs()
    assert sorted(g.top_categories for g in auto) == sorted(g.top_categories for g in globs)
    assert pipe.detect_globs(query=[0, 0, 1]) == auto
    assert len(pipe.detect_globs(k=2, max_k=2)) == 2


def test_local_manifold(pipe, corpus):
    m = pipe.local_manifold(corpus[1][0])
    assert isinstance(m, ManifoldInfo)
    assert np.linalg.norm(m.normal) == pytest.approx(1.0)
    assert 0.0 <= m.variance_ratio <= 1.0 + 1e-12


# ---- category queries -----------------------------------------------------------------------
def test_category_queries(pipe, corpus):
    cats, embs = corpus
    path = pipe.category_concept_path("a", "c")
    assert [s.category_name for s in path.steps][0] == "a"
    assert path.steps[-1].category_name == "c"
    assert path.total_distance == pytest.approx(path.steps[-1].cumulative_distance)
    same = pipe.category_concept_path("b", "b")
    assert len(same.steps) == 1 and same.total_distance == 0.0 and same.path_confidence == 1.0

    neighbours = pipe.category_neighbors("a", k=5)
    assert sorted(s.name for s in neighbours) == ["b", "c"]
    assert len(pipe.category_neighbors("a", k=1)) == 1
    assert pipe.category_neighbors("a", 0) == []

    hits = pipe.drill_down("b", embs[6], k=3)
    assert len(hits) == 3 and hits[0].item_index == 6 and hits[0].distance == pytest.approx(0.0, abs=1e-7)
    assert all(5 <= h.item_index < 10 for h in hits)
    assert [h.distance for h in hits] == sorted(h.distance for h in hits)
    # Without a domain-group detour the hits equal the plain search inside the category.
    plain = [h for h in pipe.nearest(embs[6], k=15) if h.category == "b"][:3]
    assert [f"s-{h.item_index:04d}" for h in hits] == [h.id for h in plain]


@pytest.mark.parametrize(
    "call",
    [
        lambda p, q: p.category_neighbors("nope"),
        lambda p, q: p.drill_down("nope", q),
        lambda p, q: p.category_concept_path("nope", "a"),
        lambda p, q: p.category_concept_path("a", "nope"),
        lambda p, q: p.category_concept_path("nope", "also-missing"),
    ],
)
def test_unknown_category(pipe, corpus, call):
    with pytest.raises(ValueError) as info:
        call(pipe, corpus[1][0])
    assert str(info.value) == 'unknown category: "nope"'


def test_small_categories_count_as_unknown(corpus):
    cats, embs = corpus
    cats = cats[:-1] + ["lonely"]
    p = Pipeline(cats, embs, config={"min_category_size": 2})
    assert p.unique_categories() == ["a", "b", "c"]
    with pytest.raises(ValueError, match='unknown category: "lonely"'):
        p.category_neighbors("lonely")
    summaries, spheres = Pipeline(*corpus, config={"min_category_size": 6}).category_stats()
    assert summaries == [] and spheres == []


def test_hierarchical_nearest(pipe, corpus):
    cats, embs = corpus
    # EVR 1 is above the low-EVR threshold: the plain search.
    for q in embs:
        assert pipe.hierarchical_nearest(q, k=4) == pipe.nearest(q, k=4)
    # Forced below the threshold, the query is routed into the nearest domain group
    # (one category each here) and its hits are that category's, nearest first.
    routed = Pipeline(cats, embs, config={"routing": {"low_evr_threshold": 2.0}})
    hits = routed.hierarchical_nearest(embs[11], k=10)
    assert [h.category for h in hits] == ["c"] * 5
    assert hits[0].id == "s-0011"
    assert [h.distance for h in hits] == sorted(h.distance for h in hits)


def test_domain_groups_warnings_and_stats(pipe):
    groups = pipe.domain_groups()
    assert len(groups) == 3  # five requested, three categories
    assert sorted(n for g in groups for n in g.category_names) == ["a", "b", "c"]
    assert sum(g.total_items for g in groups) == 15
    for g in groups:
        assert [pipe.unique_categories()[i] for i in g.member_categories] == g.category_names
    assert pipe.projection_warnings() == []

    summaries, spheres = pipe.category_stats()
    assert [s.name for s in summaries] == ["a", "b", "c"]
    assert [s.member_count for s in summaries] == [5, 5, 5]
    assert spheres == []  # inner spheres need 20 members
    assert summaries[0] == pipe.category_stats()[0][0]


def test_projection_warning_on_a_weak_projection():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(60, 40))
    p = Pipeline([f"c{i % 4}" for i in range(60)], x)
    warnings = p.projection_warnings()
    assert p.explained_variance_ratio < 0.35
    assert len(warnings) == 1
    w = warnings[0]
    assert w.evr == p.explained_variance_ratio
    assert w.severity == ("Critical" if w.evr < 0.15 else "Warning" if w.evr < 0.25 else "Info")
    assert "EVR=" in w.message


def flat_categories(seed=5, groups=8, per=30, dim=40):
    """Categories that each vary along three directions of their own: the global
    projection is weak, each category's own PCA is strong."""
    rng = np.random.default_rng(seed)
    cats, rows = [], []
    for c in range(groups):
        centre = rng.normal(size=dim) * 2
        basis = rng.normal(size=(3, dim))
        for _ in range(per):
            rows.append(centre + rng.normal(size=3) @ basis * 0.7 + rng.normal(size=dim) * 0.01)
            cats.append(f"k{c}")
    return cats, np.array(rows)


def test_inner_spheres():
    cats, x = flat_categories()
    p = Pipeline(cats, x)
    summaries, spheres = p.category_stats()
    assert [s.name for s in summaries] == [f"k{c}" for c in range(8)]
    assert [s.category_name for s in spheres] == [f"k{c}" for c in range(8)]
    for s in spheres:
        assert s.category_index == int(s.category_name[1:]) and s.member_count == 30
        assert s.projection_type == "LinearPca"
        members = x[[i for i, c in enumerate(cats) if c == s.category_name]]
        assert s.inner_evr == pytest.approx(korvalen.PcaProjection.fit(members).explained_variance_ratio, rel=1e-12)
        assert s.evr_improvement == pytest.approx(s.inner_evr - s.global_subset_evr)
        assert s.evr_improvement > 0.1
    hits = p.drill_down("k0", x[0], k=3)
    assert [h.used_inner_sphere for h in hits] == [True] * 3
    assert hits[0].item_index == 0 and all(h.item_index < 30 for h in hits)
    # Above the low-EVR threshold the hierarchical search is the plain one: every
    # item finds itself first.
    assert 0.35 <= p.explained_variance_ratio < 0.9
    assert all(p.hierarchical_nearest(x[i], k=1)[0].id == f"s-{i:04d}" for i in range(240))
    # Below 0.9 `nearest` drills into the clearly nearest domain group's inner
    # sphere, which misroutes some items (measured: 191 of 240 find themselves).
    found = sum(p.nearest(x[i], k=1)[0].id == f"s-{i:04d}" for i in range(240))
    assert found >= 180


# ---- query argument errors ------------------------------------------------------------------
QUERY_CALLS = {
    "nearest": lambda p, q: p.nearest(q),
    "nearest_json": lambda p, q: p.nearest_json(q, k=2),
    "similar_above": lambda p, q: p.similar_above(q),
    "similar_above_json": lambda p, q: p.similar_above_json(q),
    "concept_path": lambda p, q: p.concept_path("s-0000", "s-0001", query=q),
    "concept_path_json": lambda p, q: p.concept_path_json("s-0000", "s-0001", query=q),
    "detect_globs": lambda p, q: p.detect_globs(query=q),
    "detect_globs_json": lambda p, q: p.detect_globs_json(query=q),
    "local_manifold": lambda p, q: p.local_manifold(q),
    "local_manifold_json": lambda p, q: p.local_manifold_json(q),
    "drill_down": lambda p, q: p.drill_down("a", q),
    "hierarchical_nearest": lambda p, q: p.hierarchical_nearest(q),
}


@pytest.mark.parametrize("name", sorted(QUERY_CALLS))
def test_query_dimension_mismatch(pipe, name):
    call = QUERY_CALLS[name]
    for q, n in (([1, 0, 0, 0], 4), ([], 0), (np.zeros(2), 2)):
        with pytest.raises(ValueError) as info:
            call(pipe, q)
        assert str(info.value) == f"query dimension mismatch: expected 3, got {n}"
    with pytest.raises(ValueError, match=re.escape("found inf at index 1")):
        call(pipe, [0, float("inf"), 0])
    with pytest.raises(TypeError, match="argument 'query'"):
        call(pipe, "abc")


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda p, q: p.nearest(q, k=-1), "k"),
        (lambda p, q: p.nearest(q, k=2.0), "k"),
        (lambda p, q: p.similar_above(q, min_cosine="x"), "min_cosine"),
        (lambda p, q: p.concept_path(1, "s-0001"), "source_id"),
        (lambda p, q: p.concept_path("s-0000", "s-0001", graph_k=-2), "graph_k"),
        (lambda p, q: p.detect_globs(k="3"), "k"),
        (lambda p, q: p.detect_globs(max_k=None), "max_k"),
        (lambda p, q: p.local_manifold(q, neighborhood_k=1.5), "neighborhood_k"),
        (lambda p, q: p.category_neighbors(None), "category"),
        (lambda p, q: p.drill_down(b"a", q), "category"),
        (lambda p, q: p.category_concept_path("a", 3), "target_category"),
        (lambda p, q: p.nearest(None), "query"),
    ],
)
def test_query_argument_types(pipe, corpus, call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(pipe, corpus[1][0])


def test_keyword_only_and_missing_arguments(pipe, corpus):
    q = corpus[1][0]
    with pytest.raises(TypeError):
        pipe.concept_path("s-0000", "s-0001", 3)
    with pytest.raises(TypeError):
        pipe.detect_globs(3)
    with pytest.raises(TypeError):
        pipe.local_manifold(q, 3)
    with pytest.raises(TypeError):
        pipe.nearest()
    with pytest.raises(TypeError):
        pipe.nearest(q, kk=3)
    assert pipe.nearest(query=q, k=2) == pipe.nearest(q, 2)
    assert repr(pipe.drill_down(k=2, query=q, category="a")) == repr(pipe.drill_down("a", q, 2))


def test_huge_counts_do_not_fail(pipe, corpus):
    q = corpus[1][0]
    assert len(pipe.nearest(q, k=2**62)) == 15
    assert len(pipe.drill_down("a", q, k=2**62)) == 5
    assert len(pipe.category_neighbors("a", k=2**62)) == 2
    assert len(pipe.hierarchical_nearest(q, k=2**62)) == 15
    assert sum(g.member_count for g in pipe.detect_globs(max_k=2**62)) == 15


# ---- exports --------------------------------------------------------------------------------
def test_exported_points(pipe, corpus):
    cats, embs = corpus
    points = pipe.exported_points()
    assert len(points) == 15
    for i, e in enumerate(points):
        assert list(e) == ["id", "category", "r", "theta", "phi", "x", "y", "z", "certainty", "intensity"]
        assert e["id"] == f"s-{i:04d}" and e["category"] == cats[i]
        # Both positions come from the same projection of the same embedding.
        c = korvalen.SphericalPoint(e["r"], e["theta"], e["phi"]).to_cartesian()
        assert (c.x, c.y, c.z) == pytest.approx((e["x"], e["y"], e["z"]), abs=1e-12)
        assert e["r"] == pytest.approx(np.linalg.norm(embs[i]))  # magnitude radius
    assert json.loads(pipe.to_json()) == points


def test_csv(corpus):
    cats, embs = corpus
    cats = list(cats)
    cats[0] = 'say "hi", twice\nplease'
    p = Pipeline(cats, embs)
    text = p.to_csv()
    assert text.startswith("id,category,r,theta,phi,x,y,z,certainty,intensity\n")
    assert text.endswith("\n") and not text.endswith("\n\n")
    assert text.split("\n")[1].startswith('"s-0000","say ""hi"", twice')
    assert text.count("\n") == 1 + 15 + 1  # the category's own line break
    row = text.split("\n")[3].split(",")  # s-0001
    e = p.exported_points()[1]
    assert row[0] == '"s-0001"' and row[1] == '"a"'
    assert row[2:] == [f"{e[k]:.6f}" for k in ("r", "theta", "phi", "x", "y", "z", "certainty", "intensity")]


# ---- from_json ------------------------------------------------------------------------------
def test_from_json_round_trip(pipe, corpus):
    cats, embs = corpus
    doc = json.dumps({"embeddings": embs, "note": {"nested": [[{}]]}, "categories": cats})
    p = Pipeline.from_json(doc)
    assert isinstance(p, Pipeline)
    assert p.to_json() == pipe.to_json()
    assert p.nearest(embs[2], k=3) == pipe.nearest(embs[2], k=3)
    # Integers are numbers too.
    ints = json.dumps({"categories": ["a", "b", "c", "a"], "embeddings": [[1, 0, 0], [0, 1, 0], [0, 0, 1], [2, 0, 1]]})
    q = Pipeline.from_json(ints)
    assert len(q) == 4
    with pytest.raises(ValueError, match=re.escape("query dimension mismatch: expected 3, got 2")):
        q.nearest([1, 0])


@pytest.mark.parametrize(
    "doc, message",
    [
        ('{"categories": ["a", 5], "embeddings": []}', "category at index 1 must be a string"),
        ('{"embeddings": [[1, 0, 0]]}', "missing 'categories' array"),
        ('{"categories": "abc", "embeddings": []}', "missing 'categories' array"),
        ("[1, 2, 3]", "missing 'categories' array"),
        ('"text"', "missing 'categories' array"),
        ('{"categories": ["a"]}', "missing 'embeddings' array"),
        ('{"categories": ["a"], "embeddings": {"0": [1]}}', "missing 'embeddings' array"),
        ('{"categories": ["a", "b"], "embeddings": [[1, 0], 2]}', "embedding at index 1 must be an array"),
        ('{"categories": ["a"], "embeddings": [[1, 0], [0, 1, "2"]]}', "embedding[1][2] must be a number"),
        ('{"categories": ["a"], "embeddings": [[null]]}', "embedding[0][0] must be a number"),
        ('{"categories": ["a"], "embeddings": [[[1]]]}', "embedding[0][0] must be a number"),
        # Categories are checked before embeddings, whatever the document order.
        ('{"embeddings": [1], "categories": [1]}', "category at index 0 must be a string"),
        ('{"categories": ["a", "b"], "embeddings": [[1, 0, 0], [0, 1, 0]]}', "need at least 3 embeddings, got 2"),
        ('{"categories": ["a"], "embeddings": [[1, 0, 0], [0, 1, 0]]}',
         "categories length (1) must equal embeddings length (2)"),
        ('{"categories": ["a", "b", "c"], "embeddings": [[1, 0, 0], [0, 1], [0, 0, 1]]}', "projection fit failed: "),
        ('{"categories": [], "categories": []}', 'duplicate field "categories" at line 1'),
        ('{"categories": [5], "embeddings": [}', "at line 1, column "),  # syntax first
        ("", "unexpected end of input"),
        ('{"categories": [], "embeddings": [[1e999]]}', "number overflow"),
    ],
)
def test_from_json_errors(doc, message):
    with pytest.raises(ValueError) as info:
        Pipeline.from_json(doc)
    assert message in str(info.value)
    if not message.startswith(("at line", "duplicate", "number", "unexpected")):
        assert str(info.value).startswith(message)


def test_from_json_refuses_its_own_export_and_non_str(pipe):
    with pytest.raises(ValueError, match="missing 'categories' array"):
        Pipeline.from_json(pipe.to_json())
    with pytest.raises(TypeError, match="argument 'json'"):
        Pipeline.from_json(b"{}")
    # Deep nesting under an ignored key is only parsed, never built.
    deep = '{"x": ' + "[" * 100000 + "]" * 100000 + ', "categories": []}'
    with pytest.raises(ValueError, match="missing 'embeddings' array"):
        Pipeline.from_json(deep)


# ---- threads and determinism ----------------------------------------------------------------
def query_battery(p, x, cats):
    out = []
    for i in range(0, len(x), 37):
        out.append(repr(p.nearest(x[i], k=7)) + p.nearest_json(x[i], k=7))
        out.append(p.similar_above_json(x[i], 0.95))
        out.append(p.local_manifold_json(x[i]))
        out.append(p.concept_path_json("s-0000", f"s-{i:04d}"))
        out.append(repr(p.drill_down(cats[i], x[i], k=5)))
        out.append(repr(p.hierarchical_nearest(x[i], k=5)))
        out.append(repr([(s.name, s.cohesion) for s in p.category_neighbors(cats[i], k=3)]))
    out.append(p.detect_globs_json(k=6))
    out.append(repr(p.category_concept_path(cats[0], cats[-1]).path_confidence))
    out.append(repr(p.category_stats()))
    return out


def test_concurrent_queries_agree_with_one_thread():
    cats, x = six_clusters()
    p = Pipeline(cats, x)
    reference = query_battery(p, x, cats)
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(lambda _: query_battery(p, x, cats), range(12)))
    assert all(r == reference for r in results)


def test_concurrent_builds_are_identical():
    cats, x = six_clusters(n=300)
    with ThreadPoolExecutor(max_workers=4) as pool:
        built = list(pool.map(lambda _: Pipeline(cats, x), range(4)))
    texts = {p.to_json() for p in built}
    assert len(texts) == 1


def test_two_builds_are_identical():
    cats, x = six_clusters()
    p, q = Pipeline(cats, x), Pipeline(cats, x)
    assert p.to_json() == q.to_json()
    assert p.to_csv() == q.to_csv()
    assert repr(p.category_stats()) == repr(q.category_stats())
    assert p.category_stats()[0] == q.category_stats()[0]
    assert query_battery(p, x, cats) == query_battery(q, x, cats)
    assert p.explained_variance_ratio == q.explained_variance_ratio


def test_build_releases_the_interpreter_lock():
    cats, x = six_clusters(n=3000, dim=32)
    assert runs_without_interpreter_lock(lambda: Pipeline(cats, x))


# ---- quality on a real corpus ---------------------------------------------------------------
def neighbour_agreement(p, x, labels, method, k=5):
    same = total = 0
    for i in range(len(labels)):
        hits = [h for h in getattr(p, method)(x[i], k=k + 1) if h.id != f"s-{i:04d}"][:k]
        same += sum(h.category == labels[i] for h in hits)
        total += len(hits)
    return same / total


def test_digits_neighbours_share_their_category():
    datasets = pytest.importorskip("sklearn.datasets")
    digits = datasets.load_digits()
    x = digits.data.astype(np.float64)
    labels = [str(v) for v in digits.target]
    p = Pipeline(labels, x)
    assert p.unique_categories() == [str(d) for d in range(10)]
    # Measured: 0.698 through the domain-group routing of `nearest` (EVR 0.41) and
    # 0.608 for the plain sphere search; chance is 0.1.
    assert neighbour_agreement(p, x, labels, "nearest") >= 0.66
    plain = neighbour_agreement(p, x, labels, "hierarchical_nearest")
    assert plain >= 0.57
    # Above the low-EVR threshold the hierarchical search is the plain k-NN on the
    # sphere: it agrees with brute force over the stored positions.
    dirs = unit_vectors(p.exported_points())
    sims = dirs @ dirs.T
    np.fill_diagonal(sims, -np.inf)
    nn = np.argsort(-sims, axis=1, kind="stable")[:, :5]
    y = np.array(labels)
    assert plain == pytest.approx((y[nn] == y[:, None]).mean(), abs=0.01)
