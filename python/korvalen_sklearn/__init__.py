"""korvalen as scikit-learn estimators: the sphere projection as a transformer and
its neighbour search as a `kneighbors` / `radius_neighbors` estimator. For example::

    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    from korvalen_sklearn import SphereProjector, SphereNeighbors

    xyz = make_pipeline(StandardScaler(), SphereProjector()).fit_transform(X)   # (n, 3)
    nn = SphereNeighbors(n_neighbors=10, faithful=True).fit(X, y)
    distances, indices = nn.kneighbors(Q)                                     # (m, 10) each

Both estimators build one `korvalen.Pipeline` in `fit` (kept as `pipeline_`), with
`y` as the items' categories (one category when `y` is None). Their constructor
parameters are the configuration fields a user reaches for, flat and named as
scikit-learn names them; every other field goes through `config`, the nested
configuration dict that `korvalen.Pipeline` takes (a flat parameter that is not
None, or `faithful=True`, overrides the same field in `config`):

- `projection` -> `projection_kind`: "pca" -> "Pca", "kernel_pca" -> "KernelPca",
  "laplacian_eigenmap" -> "LaplacianEigenmap", "umap_sphere" -> "UmapSphere";
- `n_neighbors` -> `umap.n_neighbors` and `laplacian.k_neighbors` (SphereProjector);
- `min_dist` -> `umap.min_dist`; `n_epochs` -> `umap.n_epochs`;
  `category_weight` -> `umap.category_weight`;
- `faithful` -> `faithful`;
- `random_state` -> `umap.seed` (None keeps the configuration's seed, so fits
  repeat exactly).

Rows are the items (float64 or float32; other numbers become float64); rows of
fewer than three features are padded with zero columns, which keeps every cosine.

Distances. `SphereNeighbors` reports cosine distances, 1 - cos(angle), as
`sklearn.neighbors.NearestNeighbors(metric="cosine")` does: in the embedding space
(`faithful=True` or `config={"query_space": "embedding"}`) the angle between the
embeddings, so indices and distances match scikit-learn's brute-force cosine
search; on the sphere (the default) the angle of arc between the positions, so
the answers are the map's. `radius` is a cosine distance too.

Estimator checks. Both classes pass every one of scikit-learn's own estimator
checks (`sklearn.utils.estimator_checks.parametrize_with_checks`);
`expected_failed_checks(estimator)`, the checks that cannot apply with their
reasons in the form `parametrize_with_checks` takes, is empty for both.
"""
from __future__ import annotations

import copy
import numbers
from typing import Any, Callable, Mapping, Optional

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, validate_data

import korvalen

__all__ = ["SphereProjector", "SphereNeighbors", "expected_failed_checks", "make_trustworthiness_scorer",
           "trustworthiness_scorer", "PROJECTIONS"]

# The projection names the estimators take, and the configuration's variant names.
PROJECTIONS = {"pca": "Pca", "kernel_pca": "KernelPca", "laplacian_eigenmap": "LaplacianEigenmap",
               "umap_sphere": "UmapSphere"}

# A pipeline needs three items at least.
_MIN_SAMPLES = 3
# The projections need three features; fewer are padded with zero columns.
_MIN_FEATURES = 3
# The single category of items fitted without y.
_NO_LABEL = "all"


def _check_int(name: str, value: Any, low: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral) or value < low:
        raise ValueError(f"{name} must be an integer >= {low}, got {value!r}")
    return int(value)


def _check_float(name: str, value: Any, low: float) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real) or not value >= low:
        raise ValueError(f"{name} must be a number >= {low}, got {value!r}")
    return float(value)


def _projection_name(projection: Any) -> str:
    if isinstance(projection, str):
        if projection in PROJECTIONS:
            return PROJECTIONS[projection]
        if projection in PROJECTIONS.values():
            return projection
    names = ", ".join(repr(n) for n in PROJECTIONS)
    raise ValueError(f"projection must be one of {names}, got {projection!r}")


def _seed(random_state: Any) -> Optional[int]:
    """The UMAP seed of random_state: None keeps the configuration's own seed."""
    if random_state is None:
        return None
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, (bool, np.bool_)):
        if random_state < 0:
            raise ValueError(f"random_state must be None, an integer >= 0 or a RandomState, got {random_state!r}")
        return int(random_state)
    return int(check_random_state(random_state).randint(np.iinfo(np.int32).max))


def build_config(config: Optional[Mapping[str, Any]], **flat: Any) -> dict:
    """The nested configuration dict of `config` with the flat parameters that are
    not None written into their fields (see the module's table). `config` itself is
    not changed."""
    if config is not None and not isinstance(config, Mapping):
        raise ValueError(f"config must be a dict or None, got {type(config).__name__}")
    out = copy.deepcopy(dict(config or {}))

    def nested(key: str) -> dict:
        part = out.get(key)
        part = dict(part) if isinstance(part, Mapping) else {}
        out[key] = part
        return part

    if flat.get("projection") is not None:
        out["projection_kind"] = _projection_name(flat["projection"])
    if flat.get("n_neighbors") is not None:
        n_neighbors = _check_int("n_neighbors", flat["n_neighbors"], 1)
        nested("umap")["n_neighbors"] = n_neighbors
        nested("laplacian")["k_neighbors"] = n_neighbors
    if flat.get("min_dist") is not None:
        nested("umap")["min_dist"] = _check_float("min_dist", flat["min_dist"], 0.0)
    if flat.get("n_epochs") is not None:
        nested("umap")["n_epochs"] = _check_int("n_epochs", flat["n_epochs"], 1)
    if flat.get("category_weight") is not None:
        nested("umap")["category_weight"] = _check_float("category_weight", flat["category_weight"], 0.0)
    if flat.get("faithful") is not None:
        if not isinstance(flat["faithful"], (bool, np.bool_)):
            raise ValueError(f"faithful must be True or False, got {flat['faithful']!r}")
        if flat["faithful"]:
            out["faithful"] = True
    seed = _seed(flat.get("random_state"))
    if seed is not None:
        nested("umap")["seed"] = seed
    return out


def _categories(y: Any, n: int) -> list:
    if y is None:
        return [_NO_LABEL] * n
    labels = np.asarray(y)
    if labels.ndim != 1:
        labels = labels.reshape(n, -1)
        return [",".join(str(v) for v in row) for row in labels]
    return [str(v) for v in labels.tolist()]


def _fit_pipeline(estimator: BaseEstimator, X: Any, y: Any, config: dict) -> np.ndarray:
    """Validates X (and y), builds estimator.pipeline_ and returns the validated X."""
    if y is None:
        X = validate_data(estimator, X, dtype=[np.float64, np.float32], order="C",
                          ensure_min_samples=_MIN_SAMPLES)
    else:
        X, y = validate_data(estimator, X, y, dtype=[np.float64, np.float32], order="C",
                             ensure_min_samples=_MIN_SAMPLES, multi_output=True, y_numeric=False)
    estimator._fit_fingerprint = _fingerprint(X)
    X = _padded(X)
    estimator.pipeline_ = korvalen.Pipeline(_categories(y, X.shape[0]), X, config=config)
    return X


def _padded(X: np.ndarray) -> np.ndarray:
    """Rows of fewer than three features with zero columns appended (the
    projections need three; cosines and distances stay as they were)."""
    if X.shape[1] >= _MIN_FEATURES:
        return X
    return np.hstack((X, np.zeros((X.shape[0], _MIN_FEATURES - X.shape[1]), dtype=X.dtype)))


def _spherical_of_points(points: list) -> np.ndarray:
    out = np.fromiter((v for p in points for v in (p.r, p.theta, p.phi)), dtype=np.float64, count=3 * len(points))
    return out.reshape(len(points), 3)


def _item_positions(pipeline: korvalen.Pipeline) -> np.ndarray:
    """The fitted items' (r, theta, phi), (n, 3) float64: the pipeline's positions()
    array where it has one, else its exported points."""
    positions = getattr(pipeline, "positions", None)
    if positions is not None:
        return np.asarray(positions(), dtype=np.float64)
    points = pipeline.exported_points()
    out = np.fromiter((v for p in points for v in (p["r"], p["theta"], p["phi"])), dtype=np.float64,
                      count=3 * len(points))
    return out.reshape(len(points), 3)


def _unit_xyz(spherical: np.ndarray) -> np.ndarray:
    theta, phi = spherical[:, 1], spherical[:, 2]
    sin_phi = np.sin(phi)
    return np.column_stack((sin_phi * np.cos(theta), sin_phi * np.sin(theta), np.cos(phi)))


class SphereProjector(TransformerMixin, BaseEstimator):
    """Projects embeddings onto the sphere: `fit` builds a `korvalen.Pipeline`
    (y = the items' categories; without y, one category), `transform` places rows
    with the pipeline's own fitted projection.

    Parameters
    ----------
    projection : {"pca", "kernel_pca", "laplacian_eigenmap", "umap_sphere"} or None, default=None
        The projection family (configuration field `projection_kind`); None keeps
        the configuration's ("Pca" unless `config` names another).
    n_neighbors : int or None, default=None
        Neighbours of the UMAP graph (`umap.n_neighbors`) and of the Laplacian
        eigenmap's graph (`laplacian.k_neighbors`); None keeps the configuration's
        value (15).
    min_dist : float or None, default=None
        `umap.min_dist` (None: 0.1).
    n_epochs : int or None, default=None
        `umap.n_epochs` (None: 200).
    category_weight : float or None, default=None
        `umap.category_weight`, the pull of each item toward its own category
        (None: 1.5; 0 turns the supervision off).
    faithful : bool, default=False
        True sets the `faithful` field: queries and category geometry in the
        embedding space and, for "umap_sphere", the layout preset that keeps
        neighbourhoods (False leaves the field as `config` has it).
    random_state : None, int or RandomState, default=None
        The UMAP seed (`umap.seed`). None keeps the configuration's seed, so
        repeated fits give the same map.
    output : {"cartesian", "spherical"}, default="cartesian"
        What `transform` returns per row: the unit vector (x, y, z) of the
        position, or the spherical position (r, theta, phi) in radians.
    config : dict or None, default=None
        Any other configuration field, as the nested dict `korvalen.Pipeline`
        takes; the parameters above override the same fields.

    Attributes
    ----------
    pipeline_ : korvalen.Pipeline
        The fitted pipeline.
    config_ : dict
        The configuration the pipeline was built with (`pipeline_.config()`).
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when fitted on a DataFrame with string column names.
    """

    def __init__(self, projection: Optional[str] = None, *, n_neighbors: Optional[int] = None,
                 min_dist: Optional[float] = None, n_epochs: Optional[int] = None,
                 category_weight: Optional[float] = None, faithful: bool = False, random_state: Any = None,
                 output: str = "cartesian", config: Optional[Mapping[str, Any]] = None):
        self.projection = projection
        self.n_neighbors = n_neighbors
        self.min_dist = min_dist
        self.n_epochs = n_epochs
        self.category_weight = category_weight
        self.faithful = faithful
        self.random_state = random_state
        self.output = output
        self.config = config

    def _build_config(self) -> dict:
        if self.output not in ("cartesian", "spherical"):
            raise ValueError(f"output must be 'cartesian' or 'spherical', got {self.output!r}")
        return build_config(self.config, projection=self.projection, n_neighbors=self.n_neighbors,
                            min_dist=self.min_dist, n_epochs=self.n_epochs,
                            category_weight=self.category_weight, faithful=self.faithful,
                            random_state=self.random_state)

    def fit(self, X: Any, y: Any = None) -> "SphereProjector":
        """Builds the pipeline over X (rows = items) with y as their categories."""
        _fit_pipeline(self, X, y, self._build_config())
        self.config_ = self.pipeline_.config()
        return self

    def _output(self, spherical: np.ndarray) -> np.ndarray:
        return spherical if self.output == "spherical" else _unit_xyz(spherical)

    def transform(self, X: Any) -> np.ndarray:
        """The positions of X's rows on the sphere, an (n, 3) float64 array."""
        check_is_fitted(self)
        X = validate_data(self, X, dtype=[np.float64, np.float32], order="C", reset=False)
        return self._output(_spherical_of_points(self.pipeline_.project_batch(_padded(X))))

    def fit_transform(self, X: Any, y: Any = None, **fit_params: Any) -> np.ndarray:
        """fit(X, y), then the fitted items' own positions (what transform(X) gives)."""
        X = _fit_pipeline(self, X, y, self._build_config())
        self.config_ = self.pipeline_.config()
        return self._output(_item_positions(self.pipeline_))

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        """["x", "y", "z"], or ["r", "theta", "phi"] with output="spherical"."""
        check_is_fitted(self, "n_features_in_")
        names = ["r", "theta", "phi"] if self.output == "spherical" else ["x", "y", "z"]
        return np.asarray(names, dtype=object)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.required = False
        tags.input_tags.allow_nan = False
        return tags


class SphereNeighbors(BaseEstimator):
    """Nearest-neighbour search through a `korvalen.Pipeline`, with scikit-learn's
    `kneighbors` / `radius_neighbors` shapes and conventions.

    Answers in the embedding space with `faithful=True` (or
    `config={"query_space": "embedding"}`): exact cosine neighbours, the same
    indices as `NearestNeighbors(metric="cosine", algorithm="brute")`. By default
    it answers on the sphere: the pipeline's own `nearest`, quick and matching the
    map, but a 3-D map keeps few exact neighbours (see `pipeline_.fidelity()`).
    Distances are cosine distances 1 - cos(angle) in the space that answers.

    Parameters
    ----------
    n_neighbors : int, default=5
        The default k of `kneighbors`.
    radius : float, default=1.0
        The default cosine-distance radius of `radius_neighbors`.
    faithful : bool, default=False
        True answers in the embedding space (sets the `faithful` configuration field).
    projection : {"pca", "kernel_pca", "laplacian_eigenmap", "umap_sphere"} or None, default=None
        The projection family; None keeps the configuration's ("Pca" by default).
    random_state : None, int or RandomState, default=None
        The UMAP seed (None keeps the configuration's).
    config : dict or None, default=None
        Any other configuration field (nested dict); the parameters above override.

    Attributes
    ----------
    pipeline_ : korvalen.Pipeline
        The fitted pipeline.
    config_ : dict
        The configuration the pipeline was built with (`pipeline_.config()`).
    effective_metric_ : str
        "cosine".
    n_samples_fit_ : int
    n_features_in_ : int
    """

    def __init__(self, n_neighbors: int = 5, *, radius: float = 1.0, faithful: bool = False,
                 projection: Optional[str] = None, random_state: Any = None, config: Optional[Mapping[str, Any]] = None):
        self.n_neighbors = n_neighbors
        self.radius = radius
        self.faithful = faithful
        self.projection = projection
        self.random_state = random_state
        self.config = config

    def fit(self, X: Any, y: Any = None) -> "SphereNeighbors":
        """Builds the pipeline over X (rows = items) with y as their categories."""
        _check_int("n_neighbors", self.n_neighbors, 1)
        _check_float("radius", self.radius, 0.0)
        config = build_config(self.config, projection=self.projection, faithful=self.faithful,
                              random_state=self.random_state)
        X = _fit_pipeline(self, X, y, config)
        self.config_ = self.pipeline_.config()
        self.effective_metric_ = "cosine"
        self.n_samples_fit_ = X.shape[0]
        self._fit_X = X
        self._embedding_space = bool(self.config_.get("faithful")) or self.config_.get("query_space") == "embedding"
        # The exact scan's unit rows, only where the pipeline has no batch search.
        self._unit_rows = None
        if self._embedding_space and not hasattr(self.pipeline_, "search"):
            self._unit_rows = _unit_rows(X)
        return self

    # ---- search -----------------------------------------------------------------------
    def _search(self, queries: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
        """(indices int64, cosine distances float64), both (m, k), nearest first."""
        search = getattr(self.pipeline_, "search", None)
        if search is not None:
            indices, angles = search(queries, k=k)
            return np.asarray(indices, dtype=np.int64), 1.0 - np.cos(np.asarray(angles, dtype=np.float64))
        if self._unit_rows is not None:
            return _exact_cosine_search(self._unit_rows, queries, k)
        indices = np.empty((queries.shape[0], k), dtype=np.int64)
        angles = np.empty((queries.shape[0], k), dtype=np.float64)
        for row, query in enumerate(queries):
            hits = self.pipeline_.nearest(query, k=k)
            indices[row] = [_item_index(h) for h in hits]
            angles[row] = [h.distance for h in hits]
        return indices, 1.0 - np.cos(angles)

    def _queries(self, X: Any) -> tuple[np.ndarray, bool]:
        check_is_fitted(self)
        if X is None:
            return self._fit_X, True
        return _padded(validate_data(self, X, dtype=[np.float64, np.float32], order="C", reset=False)), False

    def kneighbors(self, X: Any = None, n_neighbors: Optional[int] = None, return_distance: bool = True):
        """The n_neighbors nearest fitted rows of each row of X: (distances, indices)
        as (m, n_neighbors) arrays, nearest first (or only indices). With X None, the
        neighbours of every fitted row, the row itself excluded."""
        queries, own = self._queries(X)
        k = _check_int("n_neighbors", self.n_neighbors if n_neighbors is None else n_neighbors, 1)
        wanted = k + 1 if own else k
        if wanted > self.n_samples_fit_:
            raise ValueError(f"Expected n_neighbors <= n_samples_fit, but n_neighbors = {wanted}, "
                             f"n_samples_fit = {self.n_samples_fit_}, n_samples = {queries.shape[0]}")
        indices, distances = self._search(queries, wanted)
        if own:
            # Drop each row's own index; where an equal row took its place, the first hit.
            keep = indices != np.arange(queries.shape[0])[:, None]
            missing = keep.all(axis=1)
            keep[missing, 0] = False
            indices = indices[keep].reshape(queries.shape[0], k)
            distances = distances[keep].reshape(queries.shape[0], k)
        np.maximum(distances, 0.0, out=distances)
        return (distances, indices) if return_distance else indices

    def kneighbors_graph(self, X: Any = None, n_neighbors: Optional[int] = None, mode: str = "connectivity"):
        """The k-neighbours graph as a sparse CSR matrix of m rows by the number of
        fitted rows: ones ("connectivity") or cosine distances ("distance")."""
        from scipy.sparse import csr_matrix

        if mode not in ("connectivity", "distance"):
            raise ValueError(f"mode must be 'connectivity' or 'distance', got {mode!r}")
        distances, indices = self.kneighbors(X, n_neighbors, return_distance=True)
        m, k = indices.shape
        data = np.ones(m * k) if mode == "connectivity" else distances.ravel()
        return csr_matrix((data, indices.ravel(), np.arange(0, m * k + 1, k)), shape=(m, self.n_samples_fit_))

    def radius_neighbors(self, X: Any = None, radius: Optional[float] = None, return_distance: bool = True,
                         sort_results: bool = False):
        """The fitted rows within cosine distance `radius` of each row of X (the
        pipeline's `similar_above` with min_cosine = 1 - radius): object arrays of
        per-row index (and distance) arrays, in corpus order unless sort_results.
        With X None, every fitted row's neighbours, the row itself excluded."""
        queries, own = self._queries(X)
        radius = _check_float("radius", self.radius if radius is None else radius, 0.0)
        if sort_results and not return_distance:
            raise ValueError("return_distance must be True if sort_results is True.")
        all_indices = np.empty(queries.shape[0], dtype=object)
        all_distances = np.empty(queries.shape[0], dtype=object)
        for row, query in enumerate(queries):
            hits = self.pipeline_.similar_above(query, min_cosine=1.0 - radius)
            indices = np.fromiter((_item_index(h) for h in hits), dtype=np.int64, count=len(hits))
            distances = np.maximum(1.0 - np.cos(np.fromiter((h.distance for h in hits), dtype=np.float64,
                                                            count=len(hits))), 0.0)
            if own:
                distances, indices = distances[indices != row], indices[indices != row]
            if sort_results:
                order = np.lexsort((indices, distances))
                distances, indices = distances[order], indices[order]
            all_indices[row], all_distances[row] = indices, distances
        return (all_distances, all_indices) if return_distance else all_indices

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.required = False
        return tags


def _item_index(hit: Any) -> int:
    index = getattr(hit, "index", None)
    return int(index) if index is not None else int(hit.id[2:])


def _unit_rows(X: np.ndarray) -> np.ndarray:
    norms = np.linalg.norm(X, axis=1, keepdims=True)
    return X / np.where(norms > 0, norms, 1).astype(X.dtype)


def _exact_cosine_search(unit_rows: np.ndarray, queries: np.ndarray, k: int, block: int = 512):
    """Exact cosine k nearest rows by blocked matrix products: (indices, 1 - cos),
    nearest first, ties to the lower index."""
    m, n = queries.shape[0], unit_rows.shape[0]
    indices = np.empty((m, k), dtype=np.int64)
    distances = np.empty((m, k), dtype=np.float64)
    units = _unit_rows(np.asarray(queries, dtype=unit_rows.dtype))
    for start in range(0, m, block):
        sims = units[start:start + block] @ unit_rows.T
        rows = np.arange(sims.shape[0])[:, None]
        top = np.argpartition(sims, n - k, axis=1)[:, n - k:] if k < n else np.broadcast_to(np.arange(n), sims.shape)
        values = sims[rows, top]
        # Nearest first, ties by index.
        order = np.lexsort((top, -values), axis=1)
        top, values = np.take_along_axis(top, order, 1), np.take_along_axis(values, order, 1)
        if k < n:
            # Where the k-th similarity ties with rows outside the partition, the
            # lower indices among all the tied rows win.
            tied = np.flatnonzero((sims >= values[:, -1:]).sum(axis=1) > k)
            for r in tied:
                candidates = np.flatnonzero(sims[r] >= values[r, -1])
                chosen = candidates[np.lexsort((candidates, -sims[r, candidates]))[:k]]
                top[r], values[r] = chosen, sims[r, chosen]
        indices[start:start + sims.shape[0]] = top
        distances[start:start + sims.shape[0]] = 1.0 - values.astype(np.float64)
    return indices, distances


# ---- scoring ---------------------------------------------------------------------------------
def make_trustworthiness_scorer(*, k: int = 10, sample: int = 500, seed: int = 0) -> Callable:
    """A scorer for GridSearchCV / cross_val_score: the trustworthiness@k of the
    sphere positions from the pipeline's fidelity report (`Pipeline.fidelity`), in
    [0, 1], higher is better. Scored on the rows the estimator was fitted on, it
    reads the fitted pipeline's report; on other rows (a held-out fold), it fits a
    clone of the estimator (the same parameters) on those rows and reads that
    pipeline's report, so each candidate is scored by how faithfully its
    configuration lays out the held-out items."""
    def score(estimator: BaseEstimator, X: Any, y: Any = None) -> float:
        check_is_fitted(estimator)
        fitted = _fitted_on(estimator, X)
        pipeline = estimator.pipeline_ if fitted else clone(estimator).fit(X, y).pipeline_
        return float(pipeline.fidelity(sample=sample, k=k, seed=seed)["trustworthiness"])

    score.__name__ = "trustworthiness_scorer"
    score.__doc__ = f"trustworthiness@{k} of the sphere positions (Pipeline.fidelity)."
    return score


def _fingerprint(X: np.ndarray) -> tuple:
    """A cheap summary of the fitted rows (shape and 64 rows spread over them) by
    which a scorer recognises them without keeping them."""
    picks = np.linspace(0, X.shape[0] - 1, num=min(64, X.shape[0])).astype(np.int64)
    return X.shape, X[picks].astype(np.float64).tobytes()


def _fitted_on(estimator: BaseEstimator, X: Any) -> bool:
    """Whether X holds the rows estimator.pipeline_ was built from."""
    known = getattr(estimator, "_fit_fingerprint", None)
    if known is None:
        return False
    try:
        X = np.ascontiguousarray(X, dtype=np.float64 if getattr(X, "dtype", None) != np.float32 else np.float32)
    except (TypeError, ValueError):
        return False
    return X.ndim == 2 and _fingerprint(X) == known


trustworthiness_scorer = make_trustworthiness_scorer()


# ---- the estimator checks that cannot apply ------------------------------------------------------
_PROJECTOR_CHECKS: dict = {}
_NEIGHBORS_CHECKS: dict = {}


def expected_failed_checks(estimator: BaseEstimator) -> dict:
    """The scikit-learn estimator checks that cannot apply to `estimator`, as
    {check name: reason}, the form `parametrize_with_checks(...,
    expected_failed_checks=...)` and `check_estimator(..., expected_failed_checks=...)`
    take."""
    if isinstance(estimator, SphereProjector):
        return dict(_PROJECTOR_CHECKS)
    if isinstance(estimator, SphereNeighbors):
        return dict(_NEIGHBORS_CHECKS)
    return {}
