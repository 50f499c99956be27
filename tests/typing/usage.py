"""Typed use of the module, checked by mypy against korvalen.pyi (tests/test_stubs.py).

Never run: it only has to type check. Each `# type: ignore[code]` marks a call the
stubs must reject (mypy runs with --warn-unused-ignores, so an accepted one fails).
"""
import copy
import pickle

import korvalen
from korvalen import (
    CartesianPoint,
    GeoPoint,
    NavigatorConfig,
    NearestHit,
    PcaProjection,
    Pipeline,
    ProjectedPoint,
    SphericalPoint,
)


def geometry() -> float:
    p = SphericalPoint(1.0, 0.5, 1.0)
    c: CartesianPoint = p.to_cartesian()
    g: GeoPoint = korvalen.spherical_to_geo(p)
    back: SphericalPoint = g.to_spherical()
    same: bool = p == back
    korvalen.angular_distance(p, c)  # type: ignore[arg-type]
    return korvalen.great_circle_distance(p, back, radius=2.0) + c.magnitude() + float(same)


def projections(rows: list[list[float]]) -> list[SphericalPoint]:
    pca = PcaProjection.fit(rows, radial="magnitude", volumetric=False)
    ratio: float = pca.explained_variance_ratio
    rich: ProjectedPoint = pca.project_rich(rows[0])
    kernel = korvalen.KernelPcaProjection.fit(rows, sigma=None)
    eig: tuple[float, float, float] = korvalen.LaplacianEigenmap.fit(rows, k_neighbors=10).eigenvalues
    rp = korvalen.RandomProjection(len(rows[0]), seed=7)
    PcaProjection.fit(rows, volumetric="yes")  # type: ignore[arg-type]
    restored: PcaProjection = pickle.loads(pickle.dumps(pca))
    clone = copy.deepcopy(kernel)
    _ = (ratio, rich.position.r, eig, rp.dimensionality, clone.sigma)
    return restored.project_batch(rows)


def pipeline(categories: list[str], rows: list[list[float]]) -> str:
    p = Pipeline(categories, rows, config={"projection_kind": "Pca"})
    hits: list[NearestHit] = p.nearest(rows[0], k=3)
    path = p.concept_path("0", "1", graph_k=5)
    total = path.total_distance if path is not None else 0.0
    summaries, inner = p.category_stats()
    report = korvalen.run_navigator(p, config=NavigatorConfig(coverage_samples=1000))
    cov: float = report.coverage.coverage_fraction
    tuned, info = korvalen.auto_tune(categories, rows, budget=2)
    n: int = len(tuned)
    p.nearest(rows[0], k="3")  # type: ignore[arg-type]
    _ = (hits[0].distance, total, summaries[0].name, inner, cov, info["best_score"], n)
    return p.to_json()


def feedback() -> None:
    agg = korvalen.FeedbackAggregator()
    agg.record(korvalen.FeedbackEvent("c", "q", 0.5))
    summary = agg.summarize("c")
    if summary is not None:
        print(summary["mean_score"])
    model = korvalen.DistanceWeightedMetaModel(epsilon=0.2)
    model.fit(korvalen.load_default_store())
    print(model.predict(korvalen.corpus_features(["a"], [[1.0, 2.0, 3.0]])))
