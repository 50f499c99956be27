"""korvalen_sklearn: scikit-learn's own estimator checks on both estimators, the
configuration they build, transform against the pipeline's positions, kneighbors
and radius_neighbors against scikit-learn's brute-force cosine search, the
scorer, and the README's example."""
import pathlib
import pickle
import re

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("sklearn")

from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import GridSearchCV  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import korvalen  # noqa: E402
import korvalen_sklearn  # noqa: E402
from korvalen_sklearn import SphereNeighbors, SphereProjector, expected_failed_checks  # noqa: E402

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


@parametrize_with_checks([SphereProjector(), SphereNeighbors()], expected_failed_checks=expected_failed_checks)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def test_expected_failed_checks_have_reasons():
    for estimator in (SphereProjector(), SphereNeighbors()):
        listed = expected_failed_checks(estimator)
        assert all(isinstance(k, str) and isinstance(v, str) and v for k, v in listed.items())
    assert expected_failed_checks(StandardScaler()) == {}


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(7)
    centres = rng.normal(size=(4, 24))
    labels = np.repeat(np.arange(4), 60)
    X = centres[labels] + 0.6 * rng.normal(size=(240, 24))
    return X, labels


# ---- configuration ------------------------------------------------------------------------
@pytest.mark.parametrize("params, expected", [
    ({}, {}),
    ({"projection": "umap_sphere"}, {"projection_kind": "UmapSphere"}),
    ({"projection": "LaplacianEigenmap"}, {"projection_kind": "LaplacianEigenmap"}),
    ({"n_neighbors": 7}, {"umap": {"n_neighbors": 7}, "laplacian": {"k_neighbors": 7}}),
    ({"min_dist": 0.3, "n_epochs": 50, "category_weight": 0}, {"umap": {"min_dist": 0.3, "n_epochs": 50,
                                                                        "category_weight": 0.0}}),
    ({"faithful": True}, {"faithful": True}),
    ({"random_state": 3}, {"umap": {"seed": 3}}),
    ({"config": {"umap": {"n_epochs": 20}}, "min_dist": 0.2}, {"umap": {"n_epochs": 20, "min_dist": 0.2}}),
    ({"config": {"umap": {"min_dist": 0.9}}, "min_dist": 0.2}, {"umap": {"min_dist": 0.2}}),
    # Parameters left at their defaults leave the configuration's fields alone.
    ({"config": {"projection_kind": "KernelPca", "faithful": True}},
     {"projection_kind": "KernelPca", "faithful": True}),
])
def test_flat_parameters_map_onto_the_configuration(corpus, params, expected):
    X, y = corpus
    config = dict(params.get("config") or {})
    est = SphereProjector(**params)
    reference = korvalen.Pipeline(["a"] * 40, X[:40], config=_nested(expected)).config()
    est.fit(X[:40], y[:40])
    assert est.config_ == reference == est.pipeline_.config()
    assert est.config == (params.get("config")) and dict(est.config or {}) == config  # not changed by fit


def _nested(expected):
    return {k: (dict(v) if isinstance(v, dict) else v) for k, v in expected.items()}


@pytest.mark.parametrize("params, message", [
    ({"projection": "tsne"}, "projection must be one of 'pca', 'kernel_pca'"),
    ({"n_neighbors": 0}, "n_neighbors must be an integer >= 1"),
    ({"n_neighbors": 2.5}, "n_neighbors must be an integer"),
    ({"min_dist": -1.0}, "min_dist must be a number >= 0"),
    ({"faithful": "yes"}, "faithful must be True or False"),
    ({"random_state": -1}, "random_state must be None"),
    ({"output": "polar"}, "output must be 'cartesian' or 'spherical'"),
    ({"config": [1, 2]}, "config must be a dict or None"),
    ({"config": {"projection_kind": "Tsne"}}, "invalid PipelineConfig dict"),
])
def test_bad_parameters_raise_at_fit(corpus, params, message):
    X, _ = corpus
    est = SphereProjector(**params)  # scikit-learn's rule: nothing is checked before fit
    with pytest.raises(ValueError, match=re.escape(message)):
        est.fit(X[:20])


def test_a_random_state_instance_draws_a_seed(corpus):
    X, _ = corpus
    est = SphereProjector(projection="umap_sphere", n_epochs=5, random_state=np.random.RandomState(0)).fit(X[:30])
    assert 0 <= est.config_["umap"]["seed"] < 2**31


# ---- transform ----------------------------------------------------------------------------
@pytest.mark.parametrize("projection", ["pca", "kernel_pca", "laplacian_eigenmap", "umap_sphere"])
def test_transform_places_rows_where_the_pipeline_puts_them(corpus, projection):
    X, y = corpus
    est = SphereProjector(projection, n_epochs=30)
    xyz = est.fit_transform(X, y)
    points = est.pipeline_.exported_points()
    spherical = np.array([[p["r"], p["theta"], p["phi"]] for p in points])
    unit = np.column_stack([np.sin(spherical[:, 2]) * np.cos(spherical[:, 1]),
                            np.sin(spherical[:, 2]) * np.sin(spherical[:, 1]), np.cos(spherical[:, 2])])
    assert xyz.shape == (len(X), 3) and xyz.dtype == np.float64
    np.testing.assert_allclose(xyz, unit, atol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(xyz, axis=1), 1.0, atol=1e-12)
    # A fitted row placed again lands on its own position; new rows go where the
    # projection puts them, the same one by one as in a batch.
    np.testing.assert_allclose(est.transform(X), xyz, atol=1e-9)
    est.set_params(output="spherical")
    np.testing.assert_allclose(est.transform(X[:10]), spherical[:10], atol=1e-9)
    fresh = X[:5] + 0.1
    batch = est.transform(fresh)
    one_by_one = np.vstack([est.transform(row[None, :]) for row in fresh])
    np.testing.assert_array_equal(batch, one_by_one)
    assert list(est.get_feature_names_out()) == ["r", "theta", "phi"]
    assert list(est.set_params(output="cartesian").get_feature_names_out()) == ["x", "y", "z"]


def test_transform_errors(corpus):
    X, _ = corpus
    est = SphereProjector().fit(X)
    with pytest.raises(ValueError, match="X has 5 features, but SphereProjector is expecting 24 features"):
        est.transform(X[:, :5])
    with pytest.raises(ValueError, match="Input X contains NaN"):
        est.transform(np.full((2, 24), np.nan))


def test_without_y_every_item_is_in_one_category_and_float32_is_kept_as_input(corpus):
    X, _ = corpus
    est = SphereProjector().fit(X.astype(np.float32))
    assert set(est.pipeline_.categories) == {"all"}
    assert est.transform(X[:3].astype(np.float32)).dtype == np.float64


def test_in_a_scikit_learn_pipeline_and_pickled(corpus):
    X, y = corpus
    pipe = make_pipeline(StandardScaler(), SphereProjector())
    xyz = pipe.fit_transform(X, y)
    scaled = StandardScaler().fit_transform(X)
    direct = SphereProjector().fit_transform(scaled, y)
    np.testing.assert_array_equal(xyz, direct)
    again = pickle.loads(pickle.dumps(pipe))
    np.testing.assert_array_equal(again.transform(X[:7]), pipe.transform(X[:7]))
    assert clone(pipe[-1]).get_params() == pipe[-1].get_params()


def test_set_output_and_feature_names_with_pandas(corpus):
    pd = pytest.importorskip("pandas")
    X, y = corpus
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(X.shape[1])])
    est = SphereProjector().set_output(transform="pandas").fit(frame, y)
    out = est.transform(frame.iloc[:4])
    assert list(out.columns) == ["x", "y", "z"] and len(out) == 4
    assert list(est.feature_names_in_) == list(frame.columns)


# ---- neighbours ---------------------------------------------------------------------------
def reference(X, Q, k):
    return NearestNeighbors(n_neighbors=k, metric="cosine", algorithm="brute").fit(X).kneighbors(Q)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("config", [{"faithful": True}, {"config": {"query_space": "embedding"}}])
def test_embedding_space_kneighbors_matches_scikit_learn(corpus, dtype, config):
    X, y = corpus
    X = X.astype(dtype)
    Q = np.random.default_rng(1).normal(size=(15, X.shape[1])).astype(dtype)
    nn = SphereNeighbors(n_neighbors=6, **config).fit(X, y)
    distances, indices = nn.kneighbors(Q)
    ref_distances, ref_indices = reference(X, Q, 6)
    assert indices.dtype == np.int64 and distances.dtype == np.float64 and indices.shape == (15, 6)
    np.testing.assert_array_equal(indices, ref_indices)
    np.testing.assert_allclose(distances, ref_distances, atol=1e-5 if dtype == np.float32 else 1e-9)
    # X=None: every fitted row's neighbours, itself excluded, as scikit-learn does.
    own_distances, own_indices = nn.kneighbors()
    ref_own_distances, ref_own_indices = NearestNeighbors(n_neighbors=6, metric="cosine",
                                                          algorithm="brute").fit(X).kneighbors()
    np.testing.assert_array_equal(own_indices, ref_own_indices)
    np.testing.assert_allclose(own_distances, ref_own_distances, atol=1e-5 if dtype == np.float32 else 1e-9)
    assert not (own_indices == np.arange(len(X))[:, None]).any()
    np.testing.assert_array_equal(nn.kneighbors(Q, 3, return_distance=False), ref_indices[:, :3])


def test_exact_scan_breaks_ties_by_index():
    X = np.array([[1.0, 0, 0], [0, 1, 0], [2.0, 0, 0], [0, 0, 1], [3.0, 0, 0], [0, 1, 1]])
    nn = SphereNeighbors(faithful=True).fit(X)
    distances, indices = nn.kneighbors(np.array([[1.0, 0.0, 0.0]]), 4)
    np.testing.assert_array_equal(indices, [[0, 2, 4, 1]])
    np.testing.assert_allclose(distances, [[0, 0, 0, 1]], atol=1e-12)
    # Duplicates of a row: self exclusion drops the row itself, not its twin.
    own = nn.kneighbors(n_neighbors=2, return_distance=False)
    np.testing.assert_array_equal(own[:3], [[2, 4], [5, 0], [0, 4]])


def test_sphere_kneighbors_are_the_pipelines_nearest(corpus):
    X, y = corpus
    nn = SphereNeighbors(n_neighbors=4).fit(X, y)
    distances, indices = nn.kneighbors(X[:6] + 0.05)
    for row, query in enumerate(X[:6] + 0.05):
        hits = nn.pipeline_.nearest(query, k=4)
        assert [int(h.id[2:]) for h in hits] == list(indices[row])
        np.testing.assert_allclose(distances[row], [1 - np.cos(h.distance) for h in hits], atol=1e-12)


@pytest.mark.parametrize("faithful", [True, False])
def test_radius_neighbors_are_similar_above(corpus, faithful):
    X, y = corpus
    nn = SphereNeighbors(radius=0.3, faithful=faithful).fit(X, y)
    Q = X[:5] + 0.01
    distances, indices = nn.radius_neighbors(Q, sort_results=True)
    for row, query in enumerate(Q):
        hits = nn.pipeline_.similar_above(query, min_cosine=0.7)
        assert sorted(indices[row]) == sorted(int(h.id[2:]) for h in hits)
        assert np.all(np.diff(distances[row]) >= 0) and np.all(distances[row] <= 0.3 + 1e-12)
    if faithful:  # the embedding space: scikit-learn's radius search
        ref = NearestNeighbors(radius=0.3, metric="cosine", algorithm="brute").fit(X)
        _, ref_indices = ref.radius_neighbors(Q)
        for mine, theirs in zip(indices, ref_indices):
            assert sorted(mine) == sorted(theirs)
    own = nn.radius_neighbors(return_distance=False)
    assert len(own) == len(X) and all(i not in row for i, row in enumerate(own))


def test_kneighbors_graph(corpus):
    X, y = corpus
    nn = SphereNeighbors(n_neighbors=3, faithful=True).fit(X, y)
    ref = NearestNeighbors(n_neighbors=3, metric="cosine", algorithm="brute").fit(X)
    for mode in ("connectivity", "distance"):
        np.testing.assert_allclose(nn.kneighbors_graph(X[:10], mode=mode).toarray(),
                                   ref.kneighbors_graph(X[:10], mode=mode).toarray(), atol=1e-9)


@pytest.mark.parametrize("call, message", [
    (lambda nn, X: nn.kneighbors(X[:2], 0), "n_neighbors must be an integer >= 1"),
    (lambda nn, X: nn.kneighbors(X[:2], 241), "Expected n_neighbors <= n_samples_fit"),
    (lambda nn, X: nn.kneighbors(None, 240), "Expected n_neighbors <= n_samples_fit"),
    (lambda nn, X: nn.kneighbors(X[:2, :3]), "X has 3 features"),
    (lambda nn, X: nn.radius_neighbors(X[:2], -0.5), "radius must be a number >= 0"),
    (lambda nn, X: nn.radius_neighbors(X[:2], return_distance=False, sort_results=True), "return_distance"),
    (lambda nn, X: nn.kneighbors_graph(X[:2], mode="weights"), "mode must be"),
])
def test_neighbour_errors(corpus, call, message):
    X, y = corpus
    nn = SphereNeighbors(faithful=True).fit(X, y)
    with pytest.raises(ValueError, match=re.escape(message)):
        call(nn, X)


# ---- scoring ------------------------------------------------------------------------------
def test_trustworthiness_scorer_reads_the_fidelity_report(corpus):
    X, y = corpus
    est = SphereProjector().fit(X, y)
    score = korvalen_sklearn.trustworthiness_scorer
    assert score(est, X, y) == est.pipeline_.fidelity()["trustworthiness"]
    held_out = X[::2]
    expected = SphereProjector().fit(held_out, y[::2]).pipeline_.fidelity()["trustworthiness"]
    assert score(est, held_out, y[::2]) == expected
    five = korvalen_sklearn.make_trustworthiness_scorer(k=5, sample=50, seed=2)
    assert five(est, X, y) == est.pipeline_.fidelity(k=5, sample=50, seed=2)["trustworthiness"]


def test_grid_search_picks_the_most_trustworthy_map(corpus):
    X, y = corpus
    grid = {"n_neighbors": [5, 30], "min_dist": [0.1, 0.8]}
    search = GridSearchCV(SphereProjector("umap_sphere", n_epochs=30, category_weight=0.0), grid,
                          scoring=korvalen_sklearn.trustworthiness_scorer, cv=2).fit(X)
    scores = search.cv_results_["mean_test_score"]
    assert search.best_score_ == scores.max() and 0 < scores.min() <= scores.max() <= 1
    assert search.best_estimator_.config_["umap"]["n_neighbors"] == search.best_params_["n_neighbors"]


# ---- the package --------------------------------------------------------------------------
def test_korvalen_keeps_its_fifty_names():
    names = [n for n in vars(korvalen) if not n.startswith("_")]
    assert len(names) == 50 and not any("sklearn" in n.lower() for n in names)


@pytest.mark.skipif(not README.exists(), reason="source tree not available")
def test_readme_example_runs():
    text = README.read_text(encoding="utf-8")
    section = text.split("## scikit-learn estimators", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```", section, flags=re.S | re.M)
    assert blocks
    namespace = {"__name__": "readme"}
    for block in blocks:
        exec(compile(block, "README.md scikit-learn section", "exec"), namespace)
    assert namespace["xyz"].shape == (600, 3)
    assert set(namespace["search"].best_params_) == {"n_neighbors", "min_dist"}
    assert namespace["indices"].shape == (5, 10) and (namespace["indices"][:, 0] == np.arange(5)).all()


class _WithSearch:
    """A pipeline with the batch search contract (indices int64, angles float64, both
    (m, min(k, n))), answered here by one nearest() per row."""

    def __init__(self, pipeline):
        self._pipeline = pipeline
        self.calls = 0

    def __getattr__(self, name):
        return getattr(self._pipeline, name)

    def search(self, queries, k=10):
        self.calls += 1
        hits = [self._pipeline.nearest(q, k=k) for q in queries]
        return (np.array([[int(h.id[2:]) for h in row] for row in hits], dtype=np.int64),
                np.array([[h.distance for h in row] for row in hits], dtype=np.float64))


@pytest.mark.parametrize("faithful", [True, False])
def test_kneighbors_goes_through_the_batch_search_where_the_pipeline_has_one(corpus, faithful):
    X, y = corpus
    plain = SphereNeighbors(n_neighbors=5, faithful=faithful).fit(X, y)
    batched = SphereNeighbors(n_neighbors=5, faithful=faithful).fit(X, y)
    batched.pipeline_ = _WithSearch(batched.pipeline_)
    Q = X[:8] + 0.02
    for args in ((Q,), ()):
        distances, indices = batched.kneighbors(*args)
        expected_distances, expected_indices = plain.kneighbors(*args)
        np.testing.assert_array_equal(indices, expected_indices)
        np.testing.assert_allclose(distances, expected_distances, atol=1e-9)
    assert batched.pipeline_.calls == 2
