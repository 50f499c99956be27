"""auto_tune: strategies, report, errors, progress events, interrupt, and the
metrics checked against independent references."""
import logging
import math
import re
import textwrap

import numpy as np
import pytest

import korvalen
from helpers import interrupt_child, unit_vectors
from lock_probe import runs_without_interpreter_lock

METRICS = [
    "territorial_health",
    "bridge_coherence",
    "bridge_diversity",
    "cluster_silhouette",
    "graph_modularity",
    "default_composite",
    "connectivity_composite",
]

# Small sample counts keep each trial's pipeline build cheap.
FAST_BASE = {"spatial": {"coverage_samples": 2000, "exclusivity_samples": 2000, "voronoi_samples": 2000}}

PCA_SPACE = {
    "projection_kinds": ["Pca"],
    "laplacian_k_neighbors": [10],
    "laplacian_active_threshold": [0.05],
    "umap_n_neighbors": [10],
    "umap_n_epochs": [50],
    "umap_category_weight": [0.0],
    "umap_min_dist": [0.1],
    "num_domain_groups": [3, 5],
    "low_evr_threshold": [0.25, 0.35],
    "overlap_artifact_territorial": [0.3],
    "threshold_base": [0.4, 0.5, 0.6],
    "threshold_evr_penalty": [0.4],
    "min_evr_improvement": [0.1],
}


def corpus(n_categories=4, per=15, dim=12, seed=7, spread=0.35):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(n_categories, dim)) * 2.0
    cats, rows = [], []
    for i in range(per):
        for c in range(n_categories):
            rows.append(centres[c] + rng.normal(scale=spread, size=dim))
            cats.append(f"cat{c}")
    return cats, np.array(rows)


@pytest.fixture(scope="module")
def small():
    return corpus()


def tune(data, **kwargs):
    kwargs.setdefault("base_config", FAST_BASE)
    return korvalen.auto_tune(*data, **kwargs)


def test_defaults_run_random_24_trials_with_the_base_first(small):
    pipeline, report = korvalen.auto_tune(*small)
    assert isinstance(pipeline, korvalen.Pipeline)
    assert list(report) == ["metric_name", "best_score", "best_config", "trials_count", "failures_count", "mean_score"]
    assert report["metric_name"] == "default_composite"
    assert report["trials_count"] + report["failures_count"] == 24
    assert 0.0 <= report["mean_score"] <= report["best_score"] <= 1.0
    assert report["best_config"] == pipeline.config()
    assert pipeline.num_items == len(small[0])


def test_budget_one_evaluates_only_the_base(small):
    base = dict(FAST_BASE, projection_kind="Pca", min_category_size=1)
    _, report = korvalen.auto_tune(*small, budget=1, base_config=base)
    assert report["trials_count"] == 1 and report["failures_count"] == 0
    assert report["best_score"] == report["mean_score"]
    expected = korvalen.Pipeline(*small, config=base).config()
    assert report["best_config"] == expected


def test_same_seed_same_run_and_seed_matters(small):
    runs = [tune(small, budget=5, seed=s, search_space=PCA_SPACE)[1] for s in (11, 11, 12)]
    assert runs[0] == runs[1]
    # Different seeds draw different candidates for the 4 samples (12 candidate
    # combinations); equal reports would mean the seed is ignored.
    assert runs[0]["mean_score"] != runs[2]["mean_score"] or runs[0]["best_config"] != runs[2]["best_config"]


def test_grid_walks_the_whole_grid_and_ignores_budget(small):
    _, report = tune(small, strategy="grid", budget=0, search_space=PCA_SPACE)
    assert report["trials_count"] + report["failures_count"] == 2 * 2 * 3


def test_bayesian_runs_the_budget(small):
    _, report = tune(small, strategy="bayesian", budget=6, warmup=2, gamma=0.01, seed=3, search_space=PCA_SPACE)
    assert report["trials_count"] + report["failures_count"] == 6


@pytest.mark.parametrize("metric", METRICS)
def test_every_metric_name_scores_in_unit_interval(small, metric):
    _, report = tune(small, metric=metric, budget=1)
    assert report["metric_name"] == metric
    assert 0.0 <= report["best_score"] <= 1.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            {"metric": "modularity"},
            'unknown metric "modularity"; expected one of: territorial_health, bridge_coherence, bridge_diversity, '
            "cluster_silhouette, graph_modularity, default_composite, connectivity_composite",
        ),
        ({"metric": 'a"b'}, 'unknown metric "a\\"b"; expected one of: '),
        ({"strategy": "annealing"}, 'unknown strategy "annealing"; expected one of: grid, random, bayesian'),
        ({"strategy": "bayesian", "budget": 1}, "invalid search space: Bayesian search requires budget >= 2 (got 1)"),
        ({"strategy": "bayesian", "warmup": 1}, "invalid search space: Bayesian search requires warmup >= 2 (got 1)"),
        ({"strategy": "bayesian", "gamma": 1.0}, "invalid search space: Bayesian gamma must be in (0, 1), got 1"),
        ({"budget": 0}, "invalid search space: Random search requires budget >= 1"),
        ({"search_space": {"projection_kinds": ["Pca"]}}, "invalid search_space dict: missing field `laplacian_k_neighbors`"),
        (
            {"search_space": {k: v for k, v in PCA_SPACE.items() if k != "min_evr_improvement"}},
            "invalid search_space dict: missing field `min_evr_improvement`",
        ),
        (
            {"search_space": dict(PCA_SPACE, projection_kinds=["Pca", "Umap"])},
            "invalid search_space dict: field `projection_kinds`: element 1: unknown variant",
        ),
        (
            {"search_space": dict(PCA_SPACE, projection_kinds=["UmapSphere"], umap_min_dist=[])},
            "invalid search space: axis `umap_min_dist` is empty",
        ),
        ({"search_space": dict(PCA_SPACE, projection_kinds=[])}, "invalid search space: axis `projection_kinds` is empty"),
        ({"base_config": {"routing": {"num_domain_groups": -1}}}, "invalid base_config dict: "),
    ],
)
def test_error_messages(small, kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        korvalen.auto_tune(*small, **kwargs)


def test_empty_axis_of_an_unlisted_kind_validates(small):
    space = dict(PCA_SPACE, umap_min_dist=[])
    _, report = tune(small, budget=2, search_space=space)
    assert report["trials_count"] == 2


def test_argument_errors(small):
    with pytest.raises(ValueError, match=re.escape("categories length (3) != embeddings length (60)")):
        korvalen.auto_tune(["a", "b", "c"], small[1])
    with pytest.raises(TypeError, match="argument 'budget'"):
        korvalen.auto_tune(*small, budget=-1)
    with pytest.raises(TypeError, match="argument 'seed'"):
        korvalen.auto_tune(*small, seed=2**64)
    with pytest.raises(TypeError, match="positional"):
        korvalen.auto_tune(*small, "default_composite")


def test_every_trial_failing_lists_the_first_failures_as_notes():
    # Two items: no pipeline can be built (at least three are needed).
    with pytest.raises(ValueError) as info:
        korvalen.auto_tune(["a", "b"], [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], budget=3)
    assert str(info.value) == "auto_tune produced no successful trials (3 failures)"
    notes = info.value.__notes__
    assert len(notes) == 3
    assert all(n.startswith(f"trial {i + 1} (") for i, n in enumerate(notes))


def test_a_huge_grid_is_an_error_not_a_wrapped_count(small):
    big = list(range(1, 2**16 + 1))
    space = dict(PCA_SPACE, num_domain_groups=big, low_evr_threshold=[0.1] * 2**16,
                 threshold_base=[0.5] * 2**16, min_evr_improvement=[0.1] * 2**16,
                 overlap_artifact_territorial=[0.3] * 2)
    with pytest.raises(ValueError, match="^invalid search space: grid too large$"):
        tune(small, strategy="grid", search_space=space)


def test_progress_events_one_per_trial(small, caplog):
    with caplog.at_level(logging.INFO, logger="korvalen"):
        tune(small, budget=4, search_space=PCA_SPACE)
    events = [r for r in caplog.records if r.name == "korvalen.embed.tuner"]
    assert [r.trial for r in events] == [1, 2, 3, 4]
    assert all(r.levelno == logging.INFO and r.budget == 4 for r in events)
    assert all(re.match(r"trial \d/4: score \d\.\d{4} \(best \d\.\d{4}\)$", r.getMessage()) for r in events)
    # Every trial of a PCA-only space shares one fitted projection.
    assert [r.projection_cached for r in events] == [False, True, True, True]


def test_runs_without_the_interpreter_lock(small):
    assert runs_without_interpreter_lock(lambda: tune(small, budget=3, search_space=PCA_SPACE))


@pytest.mark.parametrize("configure_logging", [False, True])
def test_ctrl_c_raises_keyboard_interrupt_promptly(configure_logging):
    # The child restores Python's SIGINT handler: a runner started in the background
    # by a non-interactive shell passes SIGINT down as ignored. With logging
    # configured, the progress events run Python code that may see the signal first.
    script = textwrap.dedent(
        f"""
        import logging, signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import numpy as np
        import korvalen
        if {configure_logging}:
            logging.basicConfig(level=logging.INFO, stream=sys.stderr)
        rng = np.random.default_rng(0)
        emb = rng.normal(size=(120, 16))
        cats = [f"c{{i % 6}}" for i in range(120)]
        print("started", flush=True)
        t = time.monotonic()
        try:
            korvalen.auto_tune(cats, emb, strategy="grid")  # 7290 pipeline builds
        except KeyboardInterrupt:
            print(f"interrupted {{time.monotonic() - t:.3f}}", flush=True)
            sys.exit(0)
        print("finished", flush=True)
        """
    )
    out, err, sent, waited, returncode = interrupt_child(script, after=1.0, timeout=60)
    assert out.startswith("interrupted"), out
    assert returncode == 0
    assert waited < 30


# ---- metrics against independent references --------------------------------------------------


@pytest.mark.parametrize("n_categories, per, k", [(3, 10, 4), (5, 40, 15), (2, 3, 15)])
def test_graph_modularity_matches_networkx_on_the_exact_knn_graph(n_categories, per, k):
    nx = pytest.importorskip("networkx")
    data = corpus(n_categories, per, dim=10, seed=n_categories + per, spread=1.2)
    pipeline, report = tune(data, metric="graph_modularity", budget=1)
    u = unit_vectors(pipeline.exported_points())
    n = len(u)
    cross = np.linalg.norm(np.cross(u[:, None, :], u[None, :, :]), axis=2)
    angles = np.arctan2(cross, u @ u.T)
    kk = max(min(15, n - 1), 1)
    graph = nx.Graph()
    graph.add_nodes_from(range(n))
    for i in range(n):
        d = angles[i].copy()
        d[i] = np.inf
        for j in np.argsort(d, kind="stable")[:kk]:
            graph.add_edge(i, int(j))
    labels = data[0]
    communities = [{i for i in range(n) if labels[i] == c} for c in sorted(set(labels))]
    expected = nx.community.modularity(graph, communities)
    assert report["best_score"] == pytest.approx(min(max(expected, 0.0), 1.0), abs=1e-9)


def test_cluster_silhouette_matches_a_direct_computation():
    data = corpus(4, 20, dim=10, seed=3, spread=1.0)
    pipeline, report = tune(data, metric="cluster_silhouette", budget=1)
    u = unit_vectors(pipeline.exported_points())
    summaries = pipeline.category_stats()[0]
    names = [s.name for s in summaries]
    c = unit_vectors([{"theta": s.centroid_theta, "phi": s.centroid_phi} for s in summaries])
    ang = np.arctan2(np.linalg.norm(np.cross(u[:, None, :], c[None, :, :]), axis=2), u @ c.T)
    idx = np.array([names.index(x) for x in data[0]])
    a = ang[np.arange(len(u)), idx]
    ang[np.arange(len(u)), idx] = np.inf
    b = ang.min(axis=1)
    s = (b - a) / np.maximum(np.maximum(a, b), 2.220446049250313e-16)
    assert report["best_score"] == pytest.approx((s.mean() + 1) / 2, abs=1e-12)


@pytest.mark.parametrize("space, kinds", [
    ("umap", ["Pca", "LaplacianEigenmap", "UmapSphere"]),
    ("default", ["Pca", "LaplacianEigenmap"]),
    ({"extends": "default", "projection_kinds": ["Pca"], "num_domain_groups": [3]}, ["Pca"]),
    ({"extends": "umap", "projection_kinds": ["UmapSphere"], "umap_n_epochs": [20]}, ["UmapSphere"]),
])
def test_named_and_partial_search_spaces(small, space, kinds):
    _, report = tune(small, budget=4, seed=1, search_space=space)
    assert report["trials_count"] + report["failures_count"] == 4
    assert report["best_config"]["projection_kind"] in kinds + ["Pca"]  # the base trial is a Pca one
    if isinstance(space, dict) and "umap_n_epochs" in space and report["best_config"]["projection_kind"] == "UmapSphere":
        assert report["best_config"]["umap"]["n_epochs"] == 20


@pytest.mark.parametrize("space, message", [
    ("wide", "unknown search_space \"wide\"; expected one of: default, umap"),
    ({"extends": "wide"}, "invalid search_space dict: field `extends`: expected the name of a search space"),
    ({"extends": "umap", "umap_min_dist": [-1, "x"]}, "invalid search_space dict: field `umap_min_dist`: element 1"),
])
def test_search_space_name_errors(small, space, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        tune(small, budget=2, search_space=space)


def test_sampled_metrics_report_their_error_and_keep_only_clear_leads(small):
    _, exact = tune(small, budget=3, search_space=PCA_SPACE)
    assert "best_score_error" not in exact  # exact metrics: the report keeps its keys
    cats, x = corpus(n_categories=6, per=120, dim=16, seed=2, spread=1.5)  # 720 items: a sample of 500
    _, sampled = korvalen.auto_tune(cats, x, metric="trustworthiness", budget=4, seed=0, base_config=FAST_BASE,
                                    search_space=PCA_SPACE)
    assert 0 < sampled["best_score_error"] < 0.05
    # Every trial of a Pca space has the same positions: the same score, never a clear
    # lead, so the base trial stays the best.
    assert sampled["best_config"] == korvalen.Pipeline(cats[:10], x[:10], config=FAST_BASE).config()
