"""PcaProjection and RandomProjection: fitting against NumPy's eigen-solver,
projections, errors, reprs and the internal-failure exception."""
import math
import re

import numpy as np
import pytest

import korvalen
from helpers import clusters
from lock_probe import runs_without_interpreter_lock

MASK = (1 << 64) - 1


def clustered(n=600, dim=24, seed=1):
    return clusters(n, dim, 5, seed, spread=3)[1]


def xyz(points):
    out = []
    for p in points:
        c = p.to_cartesian()
        out.append((c.x, c.y, c.z))
    return np.array(out)


def reference_pca(x):
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    u = x / norms
    m = u - u.mean(axis=0)
    cov = m.T @ m / len(x)
    values, vectors = np.linalg.eigh(cov)
    return m, values[::-1], vectors[:, ::-1], np.trace(cov)


def test_pca_matches_numpy_eigh():
    x = clustered()
    m, values, vectors, trace = reference_pca(x)
    pca = korvalen.PcaProjection.fit(x, volumetric=True)
    assert pca.dimensionality == 24
    assert pca.explained_variance_ratio == pytest.approx(values[:3].sum() / trace, rel=1e-9)
    # Volumetric positions are the raw coordinates (u - mean) . axis_k. Power
    # iteration stops once 1 - |cos| between iterates is below 1e-10, so the axes
    # agree with the reference to about 1e-5.
    got = xyz(pca.project_batch(x))
    want = m @ vectors[:, :3]
    for k in range(3):
        sign = np.sign(got[:, k] @ want[:, k])
        np.testing.assert_allclose(sign * got[:, k], want[:, k], atol=1e-4)
        # The variance along each axis is its eigenvalue.
        assert np.mean(got[:, k] ** 2) == pytest.approx(values[k], rel=1e-6)


def test_pca_wide_corpus_matches_numpy():
    # More dimensions than rows: the solver takes its other path.
    x = clustered(n=40, dim=300, seed=4)
    m, values, vectors, trace = reference_pca(x)
    pca = korvalen.PcaProjection.fit(x, volumetric=True)
    assert pca.explained_variance_ratio == pytest.approx(values[:3].sum() / trace, rel=1e-8)
    got = xyz(pca.project_batch(x))
    for k in range(3):
        assert abs(got[:, k] @ (m @ vectors[:, k])) / (np.linalg.norm(got[:, k]) * np.linalg.norm(m @ vectors[:, k])) \
            == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("n, dim", [(60, 61), (61, 60), (60, 60), (12, 200), (3000, 16)])
def test_pca_matches_numpy_on_every_shape(n, dim):
    # Rows just below, at and above the dimension, far fewer and far more: the
    # solver picks its evaluation by cost; every one gives NumPy's decomposition.
    rng = np.random.default_rng(n + dim)
    axes, _ = np.linalg.qr(rng.normal(size=(dim, 3)))
    x = rng.normal(size=(n, 3)) * [6.0, 3.0, 1.5] @ axes.T + 0.2 * rng.normal(size=(n, dim)) + 4.0 * axes[:, 0]
    m, values, vectors, trace = reference_pca(x)
    pca = korvalen.PcaProjection.fit(x, volumetric=True)
    assert pca.explained_variance_ratio == pytest.approx(values[:3].sum() / trace, rel=1e-8)
    got = xyz(pca.project_batch(x))
    want = m @ vectors[:, :3]
    for k in range(3):
        sign = np.sign(got[:, k] @ want[:, k])
        np.testing.assert_allclose(sign * got[:, k], want[:, k], atol=1e-4)


def test_two_fits_are_bit_identical():
    x = clustered(n=3000, dim=64, seed=2)
    a = korvalen.PcaProjection.fit(x)
    b = korvalen.PcaProjection.fit(x.tolist())
    assert a.explained_variance_ratio == b.explained_variance_ratio
    pa = [(p.position.r, p.position.theta, p.position.phi, p.certainty) for p in a.project_rich_batch(x)]
    pb = [(p.position.r, p.position.theta, p.position.phi, p.certainty) for p in b.project_rich_batch(x)]
    assert pa == pb
    # Batch and single projections agree exactly.
    assert [(p.r, p.theta, p.phi) for p in a.project_batch(x[:50])] == \
        [(p.r, p.theta, p.phi) for p in (a.project(row) for row in x[:50])]


def test_projection_is_scale_invariant_with_magnitude_radius():
    x = clustered(n=200, dim=10, seed=3)
    pca = korvalen.PcaProjection.fit(x)
    q = x[7]
    a, b = pca.project(q), pca.project(q * 4.0)
    assert b.theta == pytest.approx(a.theta, abs=1e-12)
    assert b.phi == pytest.approx(a.phi, abs=1e-12)
    assert a.r == pytest.approx(np.linalg.norm(q), rel=1e-15)
    assert b.r == pytest.approx(4 * np.linalg.norm(q), rel=1e-15)
    rich = pca.project_rich(q)
    assert 0.0 <= rich.certainty <= 1.0
    assert rich.intensity == pytest.approx(np.linalg.norm(q), rel=1e-15)


def test_zero_query_and_degenerate_corpora():
    x = clustered(n=100, dim=6, seed=5)
    pca = korvalen.PcaProjection.fit(x)
    z = pca.project_rich(np.zeros(6))
    assert (z.intensity, z.position.r) == (0.0, 0.0)
    same = korvalen.PcaProjection.fit([[1.0, 2.0, 3.0]] * 4)
    assert same.explained_variance_ratio == 1.0
    zeros = korvalen.PcaProjection.fit(np.zeros((5, 4)))
    assert zeros.explained_variance_ratio == 1.0
    assert zeros.project_rich([0, 0, 0, 0]).certainty == 0.0


def test_axis_vectors_from_int_lists():
    pca = korvalen.PcaProjection.fit([[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    assert repr(pca) == "PcaProjection(dim=3, explained_variance=1.0000)"
    assert pca.dimensionality == 3


def test_volumetric_query_on_the_mean_is_the_centre():
    pca = korvalen.PcaProjection.fit([[0, 3, 4]] * 3, volumetric=True)
    p = pca.project([0, 6, 8])
    assert (p.r, p.theta, p.phi) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "corpus, message",
    [
        ([], "need at least one embedding to fit a projection"),
        ([[1, 2], [3, 4]], "embedding dimension 2 is below the minimum 3 for this projection"),
        ([[1, 2, 3, 4, 5], [1, 2, 3, 4, 5], [1, 2, 3, 4]], "embedding 2 has dimension 4, expected 5"),
        ([[1, 2, 3], [1, 2, 3, 4]], "embedding 1 has dimension 4, expected 3"),
    ],
)
def test_fit_errors(corpus, message):
    with pytest.raises(ValueError) as info:
        korvalen.PcaProjection.fit(corpus)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, pattern",
    [
        (lambda: korvalen.PcaProjection.fit([[1, 2, 3]], volumetric=1), TypeError, "^argument 'volumetric': "),
        (lambda: korvalen.PcaProjection.fit([[1, 2, 3]], "magnitude"), TypeError, "positional"),
        (lambda: korvalen.PcaProjection.fit(), TypeError, "missing required argument 'embeddings'"),
        (lambda: korvalen.PcaProjection.fit([[1, 2, 3]], sigma=1), TypeError, "unexpected keyword"),
        (lambda: korvalen.PcaProjection(), TypeError, "cannot create"),
        (lambda: korvalen.RandomProjection(-1), TypeError, "^argument 'dim': "),
        (lambda: korvalen.RandomProjection(4.0), TypeError, "^argument 'dim': "),
        (lambda: korvalen.RandomProjection(4, seed=-1), TypeError, "^argument 'seed': "),
        (lambda: korvalen.RandomProjection(4, seed=1 << 64), TypeError, "^argument 'seed': "),
        (lambda: korvalen.RandomProjection(4, None), TypeError, "positional"),
    ],
)
def test_argument_errors(call, exc, pattern):
    with pytest.raises(exc, match=pattern):
        call()


def test_volumetric_is_checked_before_the_embeddings():
    with pytest.raises(TypeError, match="^argument 'volumetric'"):
        korvalen.PcaProjection.fit("not embeddings", volumetric="yes")


PCA4 = lambda: korvalen.PcaProjection.fit([[1, 0, 0, 0], [0, 1, 0, 0]])  # noqa: E731


@pytest.mark.parametrize(
    "make, method, arg, message",
    [
        (PCA4, "project", [1, 2, 3], "embedding dimension mismatch: expected 4, got 3"),
        (PCA4, "project_rich", [], "embedding dimension mismatch: expected 4, got 0"),
        (PCA4, "project", [1, 2, 3, 4, 5], "embedding dimension mismatch: expected 4, got 5"),
        (PCA4, "project_batch", [[1, 2, 3, 4]] * 300 + [[1, 2, 3]] + [[1, 2]] * 300,
         "embedding dimension mismatch in row 300: expected 4, got 3"),
        (PCA4, "project_rich_batch", [[1, 2, 3]], "embedding dimension mismatch in row 0: expected 4, got 3"),
        (lambda: korvalen.RandomProjection(5), "project", [1, 2, 3], "embedding dimension mismatch: expected 5, got 3"),
        (lambda: korvalen.RandomProjection(5), "project_rich", [1] * 6,
         "embedding dimension mismatch: expected 5, got 6"),
        (lambda: korvalen.RandomProjection(5), "project_batch", [[1, 2, 3, 4, 5], [1] * 4],
         "embedding dimension mismatch in row 1: expected 5, got 4"),
        (lambda: korvalen.RandomProjection(5), "project_rich_batch", [[1, 2, 3, 4, 5], [1] * 6],
         "embedding dimension mismatch in row 1: expected 5, got 6"),
        (lambda: korvalen, "RandomProjection", 2, "invalid dim 2: must be >= 3"),
        (lambda: korvalen, "RandomProjection", 0, "invalid dim 0: must be >= 3"),
    ],
)
def test_user_mistakes_raise_value_error(make, method, arg, message):
    target = make()
    with pytest.raises(ValueError) as info:
        getattr(target, method)(arg)
    assert str(info.value) == message
    # The interpreter and the module stay usable.
    assert korvalen.RandomProjection(5).dimensionality == 5
    assert korvalen.PcaProjection.fit([[1, 0, 0], [0, 1, 0]]).dimensionality == 3


def test_repr_table():
    cases = [
        (korvalen.PcaProjection.fit([[1, 0, 0], [0, 1, 0], [0, 0, 1]]), "PcaProjection(dim=3, explained_variance=1.0000)"),
        (korvalen.RandomProjection(3), "RandomProjection(dim=3)"),
        (korvalen.RandomProjection(1536, seed=7), "RandomProjection(dim=1536)"),
    ]
    for obj, text in cases:
        assert repr(obj) == text
    x = clustered(n=300, dim=20, seed=8)
    pca = korvalen.PcaProjection.fit(x)
    assert repr(pca) == f"PcaProjection(dim=20, explained_variance={pca.explained_variance_ratio:.4f})"


# ---- RandomProjection against an independent implementation of its generator --------------
def splitmix_gaussians(seed, count):
    state = seed
    def draw():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        z ^= z >> 31
        return (z >> 11) * 2.0 ** -53
    out = []
    for _ in range(count):
        u1 = max(draw(), 2.2250738585072014e-308)
        u2 = draw()
        out.append(math.sqrt(-2 * math.log(u1)) * math.cos(2 * math.pi * u2))
    return np.array(out)


@pytest.mark.parametrize("seed", [0, 42, (1 << 64) - 1])
def test_random_projection_matches_reference(seed):
    dim = 16
    axes = splitmix_gaussians(seed, 3 * dim).reshape(3, dim)
    rp = korvalen.RandomProjection(dim, seed=seed, radial=2.5)
    x = np.random.default_rng(seed % 1000).normal(size=(20, dim))
    got = xyz(rp.project_batch(x))
    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    want = u @ axes.T
    want = 2.5 * want / np.linalg.norm(want, axis=1, keepdims=True)
    np.testing.assert_allclose(got, want, atol=1e-12)


def test_random_projection_seeds_and_rich_results():
    x = np.random.default_rng(0).normal(size=(10, 8))
    a, b, c = korvalen.RandomProjection(8), korvalen.RandomProjection(8, seed=42), korvalen.RandomProjection(8, seed=43)
    pa = [(p.r, p.theta, p.phi) for p in a.project_batch(x)]
    assert pa == [(p.r, p.theta, p.phi) for p in b.project_batch(x)]
    assert pa != [(p.r, p.theta, p.phi) for p in c.project_batch(x)]
    for row, rich in zip(x, a.project_rich_batch(x)):
        assert rich.certainty == 1.0
        assert rich.projection_magnitude == 1.0
        assert rich.intensity == pytest.approx(np.linalg.norm(row), rel=1e-15)
        p = a.project(row)
        assert (rich.position.r, rich.position.theta, rich.position.phi) == (p.r, p.theta, p.phi)
    assert korvalen.RandomProjection(3).project_rich([1, 2, 3]).certainty == 1.0


def test_fit_releases_the_interpreter_lock():
    # While a large fit runs, another Python thread keeps running.
    x = clustered(n=40000, dim=128, seed=9)
    assert runs_without_interpreter_lock(lambda: korvalen.PcaProjection.fit(x))
