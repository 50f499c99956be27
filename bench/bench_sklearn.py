"""korvalen_sklearn: what the scikit-learn face costs over the pipeline itself, and
its exact neighbour search against scikit-learn's brute-force cosine search.

- `SphereProjector(projection="pca").fit_transform(X)` at 100,000 x 384 against
  `korvalen.Pipeline(categories, X)` (goal <= 1.1x: the wrapper adds nothing
  measurable);
- `SphereNeighbors(faithful=True).kneighbors(Q)`, 1,000 queries over
  100,000 x 384 float32, k = 10, against
  `NearestNeighbors(metric="cosine", algorithm="brute").kneighbors(Q)` (goal <= 0.5x,
  the same indices; the row says how many query rows agree).
"""
import time
from typing import Iterable

import numpy as np

from run import Row

DIM = 384
BIG = 100_000
QUERIES = 1_000


def _corpus(n: int = BIG, cats: int = 50, seed: int = 0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((cats, DIM)).astype(np.float32)
    labels = rng.integers(0, cats, n)
    x = centres[labels] + 0.9 * rng.standard_normal((n, DIM), dtype=np.float32)
    return np.ascontiguousarray(x, dtype=np.float32), labels


def _interleaved(ours, theirs, repeat: int = 3) -> tuple[float, object, float, object]:
    """The best time of each over `repeat` alternating runs (a shared machine's load
    then weighs on both alike), with each one's last result."""
    best = [float("inf"), float("inf")]
    out = [None, None]
    for _ in range(repeat):
        for i, fn in enumerate((ours, theirs)):
            out[i] = None
            start = time.perf_counter()
            out[i] = fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best[0], out[0], best[1], out[1]


def bench_projector() -> Iterable[Row]:
    import korvalen
    from korvalen_sklearn import SphereProjector

    x, labels = _corpus()
    categories = [str(v) for v in labels.tolist()]
    # The wrapper's time includes turning the labels into category strings.
    ours, _, theirs, _ = _interleaved(lambda: SphereProjector(projection="pca").fit_transform(x, labels),
                                      lambda: korvalen.Pipeline(categories, x))
    yield Row(f"SphereProjector pca fit_transform {BIG}x{DIM}", ours, "korvalen.Pipeline build", theirs, "<= 1.1x")


def bench_neighbors() -> Iterable[Row]:
    from sklearn.neighbors import NearestNeighbors

    from korvalen_sklearn import SphereNeighbors

    x, labels = _corpus()
    queries = _corpus(QUERIES, seed=1)[0]
    nn = SphereNeighbors(n_neighbors=10, faithful=True).fit(x, labels)
    ref = NearestNeighbors(n_neighbors=10, metric="cosine", algorithm="brute").fit(x)
    ours, (_, found), theirs, (_, truth) = _interleaved(lambda: nn.kneighbors(queries),
                                                        lambda: ref.kneighbors(queries))
    same = int(np.sum(np.all(found == truth, axis=1)))
    yield Row(f"SphereNeighbors kneighbors {QUERIES}q {BIG}x{DIM} ({same}/{QUERIES} same)", ours,
              "sklearn NearestNeighbors cosine brute", theirs, "<= 0.5x")


BENCHMARKS = {
    "sklearn.projector": bench_projector,
    "sklearn.neighbors": bench_neighbors,
}
