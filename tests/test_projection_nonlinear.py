"""KernelPcaProjection and LaplacianEigenmap: fits checked against NumPy's eigen-solver,
the bandwidth rule, the cost warning, texts, reprs and argument handling."""
import json
import logging
import math
import pickle
import re

import numpy as np
import pytest

import korvalen

KernelPca = korvalen.KernelPcaProjection
Laplacian = korvalen.LaplacianEigenmap

MASK64 = (1 << 64) - 1
WARNING_TEXT = ("KernelPcaProjection::fit: O(n²·d) cost, expect minutes-to-hours. "
                "Consider PCA or downsampling.")


# ---- fixtures --------------------------------------------------------------------------------
def clustered(sizes, dim, spread, seed):
    """Groups of the given sizes around random centres; unequal sizes give a centred
    kernel spectrum with clear gaps between its leading eigenvalues."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((len(sizes), dim)) * 3
    rows = [centres[g] + spread * rng.standard_normal(dim) for g, size in enumerate(sizes) for _ in range(size)]
    return np.array(rows)


def grouped_sparse(groups, per, seed, link=0.2):
    """Sparse vectors: each item of group g activates 6 of the 10 axes [10g, 10g + 10)
    (weights 0.3 to 1.3), sometimes one axis of the next group; the rest is
    sub-threshold noise."""
    rng = np.random.default_rng(seed)
    dim = 10 * groups
    out = (rng.random((groups * per, dim)) - 0.5) * 0.04
    for i in range(groups * per):
        g = i % groups
        axes = rng.choice(10, size=6, replace=False) + 10 * g
        out[i, axes] = 0.3 + rng.random(6)
        if rng.random() < link:
            out[i, (10 * (g + 1) + rng.integers(10)) % dim] = 0.5
    return out


def chain_sparse(sizes, seed, bridge=0.25):
    """Sparse vectors in a chain of groups: items of group g activate 6 of the axes
    [10g, 10g + 10); a quarter of them trade 3 of those for axes of group g + 1. The
    graph is connected and, the groups being of unequal sizes, its leading
    non-trivial eigenvalues are distinct."""
    rng = np.random.default_rng(seed)
    groups = len(sizes)
    out = (rng.random((sum(sizes), 10 * groups)) - 0.5) * 0.04
    i = 0
    for g, size in enumerate(sizes):
        for _ in range(size):
            axes = rng.choice(10, size=6, replace=False) + 10 * g
            if g + 1 < groups and rng.random() < bridge:
                axes[3:] = rng.choice(10, size=3, replace=False) + 10 * (g + 1)
            out[i, axes] = 0.3 + rng.random(6)
            i += 1
    return out


def unit_rows(x):
    x = np.asarray(x, dtype=float)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def pairwise_sq(u):
    diff = u[:, None, :] - u[None, :, :]
    return (diff * diff).sum(axis=2)


def centred_kernel(u, sigma):
    k = np.exp(-(0.5 / sigma**2) * pairwise_sq(u))
    np.fill_diagonal(k, 1.0)
    rm = k.mean(axis=1)
    return k - rm[:, None] - rm[None, :] + k.mean(), rm, k.mean()


def splitmix64(seed):
    state = seed
    while True:
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        yield z ^ (z >> 31)


def normalised_adjacency(x, k, threshold):
    """The neighbour graph the obvious way: Jaccard of active sets by matrix products,
    per item the k best (similarity, index) pairs, both directions united."""
    active = (np.abs(x) > threshold).astype(float)
    inter = active @ active.T
    sizes = active.sum(axis=1)
    union = sizes[:, None] + sizes[None, :] - inter
    s = np.divide(inter, union, out=np.zeros_like(inter), where=union > 0)
    n = len(x)
    w = np.zeros((n, n))
    for i in range(n):
        cand = sorted(((s[i, j], j) for j in range(n) if j != i and s[i, j] > 0), reverse=True)[:k]
        for sim, j in cand:
            w[i, j] = w[j, i] = sim
    d = np.maximum(w.sum(axis=1), 1e-6)
    return w / np.sqrt(d)[:, None] / np.sqrt(d)[None, :], d, active


def cartesian(point):
    c = point.to_cartesian()
    return np.array([c.x, c.y, c.z])


# ---- kernel PCA against numpy.linalg.eigh --------------------------------------------------
def test_kernel_pca_matches_eigh_of_the_centred_kernel():
    x = clustered([40, 25, 15, 8], 6, 0.4, seed=3)
    p = KernelPca.fit(x, volumetric=True)
    u = unit_rows(x)
    kc, _, _ = centred_kernel(u, p.sigma)
    lam, vec = np.linalg.eigh(kc)
    lam, vec = lam[::-1], vec[:, ::-1]
    assert lam[3] < 0.8 * lam[2] and lam[2] < 0.9 * lam[1] and lam[1] < 0.9 * lam[0]  # clear gaps

    assert p.explained_variance_ratio == pytest.approx(lam[:3].sum() / np.trace(kc), rel=1e-9)
    assert p.num_training_points == 88 and p.dimensionality == 6

    # Training item i lands at (√λ_k · v_k[i]) up to one sign per component.
    expected = vec[:, :3] * np.sqrt(lam[:3])
    got = np.array([cartesian(q) for q in p.project_batch(x)])
    signs = np.sign((got * expected).sum(axis=0))
    np.testing.assert_allclose(got, expected * signs, atol=2e-5 * np.sqrt(lam[0]))
    # Certainty: the share of the item's centred feature energy K̃_ii that is kept.
    rich = p.project_rich_batch(x)
    kept = (expected**2).sum(axis=1)
    np.testing.assert_allclose([r.certainty for r in rich], np.minimum(kept / np.diag(kc), 1), atol=1e-4)
    np.testing.assert_allclose([r.projection_magnitude for r in rich], np.sqrt(kept), rtol=1e-4)


def test_kernel_pca_out_of_sample_formula():
    x = clustered([30, 20, 10], 5, 0.5, seed=8)
    p = KernelPca.fit(x, sigma=0.8, radial=2.5)
    assert p.sigma == 0.8
    u = unit_rows(x)
    gamma = 0.5 / 0.8**2
    kc, rm, gm = centred_kernel(u, 0.8)
    lam, vec = np.linalg.eigh(kc)
    alphas = vec[:, ::-1][:, :3] / np.sqrt(lam[::-1][:3])
    q = np.array([0.3, -1.0, 2.0, 0.1, 0.7])
    uq = q / np.linalg.norm(q)
    kq = np.exp(-gamma * ((u - uq) ** 2).sum(axis=1))
    xyz = alphas.T @ (kq - kq.mean() - rm + gm)
    self_energy = max(1 - 2 * kq.mean() + gm, 0)
    r = p.project_rich(q)
    assert r.position.r == 2.5
    assert r.intensity == pytest.approx(np.linalg.norm(q))
    assert r.projection_magnitude == pytest.approx(np.linalg.norm(xyz), rel=1e-5)
    assert r.certainty == pytest.approx(min(xyz @ xyz / self_energy, 1), rel=1e-5)
    direction = cartesian(r.position) / 2.5
    assert abs(direction) == pytest.approx(abs(xyz) / np.linalg.norm(xyz), abs=1e-4)


# ---- the Lanczos eigen-solver -----------------------------------------------------------------
def orthogonal_groups(groups, per, dim, spread, seed):
    """Equal groups around mutually orthogonal centres: the symmetry puts the centred
    kernel's three leading eigenvalues within about 1% of one another."""
    rng = np.random.default_rng(seed)
    centres = np.eye(dim)[:groups] * 3
    return np.array([centres[g] + spread * rng.standard_normal(dim) for g in range(groups) for _ in range(per)])


LANCZOS_CORPORA = {
    "300 rows, four groups": lambda: clustered([120, 90, 60, 30], 8, 0.5, seed=11),
    "500 rows, five groups": lambda: clustered([150, 120, 100, 80, 50], 12, 0.6, seed=12),
    "800 rows, five groups": lambda: clustered([250, 200, 150, 120, 80], 16, 0.7, seed=13),
    "400 rows, near-degenerate": lambda: orthogonal_groups(4, 100, 10, 0.3, seed=14),
}
SEPARATED = [name for name in LANCZOS_CORPORA if "degenerate" not in name]


@pytest.mark.parametrize("name", LANCZOS_CORPORA)
def test_lanczos_eigenvalues_match_eigsh_and_sklearn(name):
    from scipy.sparse.linalg import eigsh
    from sklearn.decomposition import KernelPCA

    x = LANCZOS_CORPORA[name]()
    p = KernelPca.fit(x, solver="lanczos")
    u = unit_rows(x)
    kc, _, _ = centred_kernel(u, p.sigma)
    reference = np.sort(eigsh(kc, k=3, which="LA", tol=0)[0])[::-1]
    if "degenerate" in name:
        assert reference[2] > 0.97 * reference[0]
    np.testing.assert_allclose(p.eigenvalues, reference, rtol=1e-8)
    theirs = KernelPCA(n_components=3, kernel="rbf", gamma=0.5 / p.sigma**2, eigen_solver="arpack",
                       random_state=0).fit(u)
    np.testing.assert_allclose(p.eigenvalues, theirs.eigenvalues_, rtol=1e-8)
    assert p.explained_variance_ratio == pytest.approx(reference.sum() / np.trace(kc), rel=1e-9)


@pytest.mark.parametrize("name", SEPARATED)
def test_lanczos_places_rows_as_the_power_iteration_does(name):
    x = LANCZOS_CORPORA[name]()
    power = KernelPca.fit(x, volumetric=True)
    lanczos = KernelPca.fit(x, volumetric=True, solver="lanczos")
    assert lanczos.sigma == power.sigma
    kc, _, _ = centred_kernel(unit_rows(x), power.sigma)
    lam, vec = np.linalg.eigh(kc)
    lam, vec = lam[::-1][:3], vec[:, ::-1][:, :3]
    exact = vec * np.sqrt(lam)
    got_power = np.array([cartesian(q) for q in power.project_batch(x)])
    got_lanczos = np.array([cartesian(q) for q in lanczos.project_batch(x)])
    # The power iteration's sign for each component, and the Lanczos coordinates the
    # exact ones under those signs, far closer than the power iteration's own.
    signs = np.sign((got_power * exact).sum(axis=0))
    np.testing.assert_allclose(got_lanczos, exact * signs, atol=1e-9 * np.sqrt(lam[0]))
    np.testing.assert_allclose(got_power, got_lanczos, atol=2e-5 * np.sqrt(lam[0]))
    # New rows too, and the fitted state pickles like any other.
    queries = x[:20] + 0.05 * np.random.default_rng(1).standard_normal((20, x.shape[1]))
    np.testing.assert_allclose([cartesian(q) for q in lanczos.project_batch(queries)],
                               [cartesian(q) for q in power.project_batch(queries)], atol=2e-5 * np.sqrt(lam[0]))
    restored = pickle.loads(pickle.dumps(lanczos))
    assert restored.eigenvalues == lanczos.eigenvalues
    assert [q.position for q in restored.project_rich_batch(queries)] == [
        q.position for q in lanczos.project_rich_batch(queries)]


def test_lanczos_fits_are_deterministic_and_handle_tiny_corpora():
    x = LANCZOS_CORPORA["300 rows, four groups"]()
    a = KernelPca.fit(x, solver="lanczos")
    b = KernelPca.fit(x, solver="lanczos")
    assert a.eigenvalues == b.eigenvalues
    assert [q.position for q in a.project_rich_batch(x)] == [q.position for q in b.project_rich_batch(x)]
    # Fewer rows than components, a given bandwidth, identical rows: as the power iteration.
    for rows, kwargs in [(x[:2], {}), (x[:5], {"sigma": 0.7}), (np.tile(x[:1], (6, 1)), {})]:
        power = KernelPca.fit(rows, **kwargs)
        lanczos = KernelPca.fit(rows, solver="lanczos", **kwargs)
        np.testing.assert_allclose(lanczos.eigenvalues, power.eigenvalues, rtol=1e-6, atol=1e-12)
        np.testing.assert_allclose([cartesian(q) for q in lanczos.project_batch(rows)],
                                   [cartesian(q) for q in power.project_batch(rows)], rtol=1e-3, atol=1e-9)


@pytest.mark.parametrize("solver, message", [
    ("arpack", "unknown solver 'arpack': expected 'power' or 'lanczos'"),
    ("Lanczos", "unknown solver 'Lanczos': expected 'power' or 'lanczos'"),
    ("", "unknown solver '': expected 'power' or 'lanczos'"),
    (None, "solver must be 'power' or 'lanczos'"),
    (1, "solver must be 'power' or 'lanczos'"),
])
def test_unknown_solver_rejected(solver, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        KernelPca.fit(clustered([10, 10], 4, 0.3, seed=1), solver=solver)


def test_pipeline_kernel_pca_solver_configuration():
    x = clustered([40, 30, 20], 6, 0.5, seed=21)
    cats = [f"c{i % 3}" for i in range(len(x))]
    default = korvalen.Pipeline(cats, x, config={"projection_kind": "KernelPca"})
    assert "kernel_pca_solver" not in default.config()
    assert "kernel_pca_solver" not in korvalen.Pipeline(
        cats, x, config={"projection_kind": "KernelPca", "kernel_pca_solver": "power"}).config()
    chosen = korvalen.Pipeline(cats, x, config={"projection_kind": "KernelPca", "kernel_pca_solver": "lanczos"})
    written = chosen.config()
    assert written["kernel_pca_solver"] == "lanczos"
    assert list(written)[-1] == "kernel_pca_solver"
    again = korvalen.Pipeline(cats, x, config=written)
    assert again.config() == written
    assert again.to_json() == chosen.to_json()
    assert pickle.loads(pickle.dumps(chosen)).config() == written
    # The same layout as the power iteration, up to its convergence.
    ours = json.loads(chosen.to_json())
    theirs = json.loads(default.to_json())
    for a, b in zip(ours, theirs):
        assert a["id"] == b["id"]
        assert [a["x"], a["y"], a["z"]] == pytest.approx([b["x"], b["y"], b["z"]], abs=1e-4)
    with pytest.raises(ValueError, match=re.escape(
            'unknown variant "arpack", expected one of "power", "lanczos"')):
        korvalen.Pipeline(cats, x, config={"kernel_pca_solver": "arpack"})


# ---- the bandwidth rule -------------------------------------------------------------------
def test_bandwidth_uses_all_pairs_up_to_100_rows_and_5000_sampled_pairs_above():
    x = np.random.default_rng(5).standard_normal((101, 4))
    u = unit_rows(x)
    dist = np.sqrt(pairwise_sq(u))

    all_pairs = np.sort(dist[:100, :100][np.triu_indices(100, 1)])
    assert len(all_pairs) == 4950
    assert KernelPca.fit(x[:100]).sigma == pytest.approx(all_pairs[4950 // 2] * 0.7071067811865476, rel=1e-12)

    draw = splitmix64(0xCAFEBABE)
    sampled = []
    for _ in range(5000):
        i = next(draw) % 101
        j = next(draw) % 101
        if j == i:
            j = (j + 1) % 101
        sampled.append(dist[i, j])
    sampled.sort()
    sigma = KernelPca.fit(x).sigma
    assert sigma == pytest.approx(sampled[2500] * 0.7071067811865476, rel=1e-12)
    all_101 = np.sort(dist[np.triu_indices(101, 1)])
    assert sigma != pytest.approx(all_101[len(all_101) // 2] * 0.7071067811865476, rel=1e-9)
    assert KernelPca.fit(x).sigma == sigma  # reproducible


@pytest.mark.parametrize("rows, sigma, ratio", [
    ([[1.0, 2.0, 3.0]], 1.0, 1.0),                                   # one row
    ([[1, 1, 0], [2, 2, 0], [3, 3, 0], [0.5, 0.5, 0]], 1e-8, 1.0),    # identical directions
])
def test_bandwidth_degenerate_corpora(rows, sigma, ratio):
    p = KernelPca.fit(rows)
    assert p.sigma == sigma
    assert p.explained_variance_ratio == ratio
    point = p.project([0.0, 2.0, 0.0])
    assert (point.r, point.theta, point.phi) == (2.0, 0.0, 0.0)


# ---- the cost warning ------------------------------------------------------------------------
@pytest.mark.parametrize("n, logged", [(1999, False), (2000, True)])
def test_cost_warning_from_2000_rows(caplog, n, logged):
    # A wrong-length last row fails the fit right after the warning step, so the
    # boundary is checked without a 2000-row fit.
    rows = [[1.0, 0.0, 0.0]] * (n - 1) + [[1.0, 0.0, 0.0, 0.0]]
    with caplog.at_level(logging.WARNING):
        with pytest.raises(ValueError, match=re.escape(f"embedding {n - 1} has dimension 4, expected 3")):
            KernelPca.fit(rows)
    records = [r for r in caplog.records if "kernel_pca" in r.name]
    if not logged:
        assert records == []
        return
    assert len(records) == 1
    rec = records[0]
    assert rec.levelno == logging.WARNING
    assert rec.name == "korvalen.embed.kernel_pca"
    assert rec.getMessage() == WARNING_TEXT
    assert (rec.n, rec.dim) == (2000, 3)


@pytest.mark.parametrize("n, level", [(11, logging.DEBUG), (2000, logging.INFO)])
@pytest.mark.parametrize("fit, logger, label", [
    (lambda x: KernelPca.fit(x, sigma=0.5), "korvalen.embed.kernel_pca", "kernel PCA fit"),
    (lambda x: Laplacian.fit(np.abs(x), k_neighbors=4), "korvalen.embed.laplacian", "Laplacian eigenmap fit"),
], ids=["kernel", "laplacian"])
def test_fits_log_their_start_and_end_with_sizes(caplog, fit, logger, label, n, level):
    # A costly fit reports at info level, the small ones (a pipeline's inner spheres)
    # at debug level.
    x = np.tile(clustered([6, 5], 7, 0.4, seed=3), (n // 11 + 1, 1))[:n]
    with caplog.at_level(logging.DEBUG):
        fit(x)
    records = [r for r in caplog.records if r.name == logger and r.levelno < logging.WARNING]
    assert [(r.levelno, r.getMessage()) for r in records] == [(level, f"{label}: start"), (level, f"{label}: done")]
    assert all((r.n, r.dim) == (n, 7) for r in records)
    assert records[1].seconds >= 0.0


def test_cost_warning_on_a_real_fit_is_emitted_once(caplog):
    x = np.zeros((2000, 3))
    x[:, 0] = 1.0
    with caplog.at_level(logging.WARNING):
        p = KernelPca.fit(x, sigma=0.5)
    assert [r.getMessage() for r in caplog.records if "kernel_pca" in r.name] == [WARNING_TEXT]
    assert p.num_training_points == 2000


# ---- Laplacian eigenmap against numpy.linalg.eigh --------------------------------------------
def test_laplacian_matches_eigh_of_the_normalised_adjacency():
    x = chain_sparse([20, 16, 12, 10], seed=0)
    k = 8
    p = Laplacian.fit(x, k_neighbors=k)
    m, degrees, active = normalised_adjacency(x, k, 0.05)
    mu, vec = np.linalg.eigh(m)
    trivial = np.sqrt(degrees) / np.sqrt(degrees.sum())
    t_index = np.argmax(np.abs(vec.T @ trivial))
    assert mu[t_index] == pytest.approx(1.0)
    rest = [i for i in range(len(mu)) if i != t_index]
    by_size = sorted(rest, key=lambda i: -abs(mu[i]))
    top = sorted(by_size[:3], key=lambda i: -mu[i])
    # Distinct eigenvalues with clear gaps, so the eigenvectors are well defined.
    assert mu[top[0]] - mu[top[1]] > 0.02 and mu[top[1]] - mu[top[2]] > 0.02
    assert abs(mu[by_size[3]]) < 0.8 * abs(mu[by_size[2]])

    assert p.eigenvalues == pytest.approx(tuple(mu[top]), abs=1e-7)
    assert list(p.eigenvalues) == sorted(p.eigenvalues, reverse=True)
    assert p.connectivity_ratio == pytest.approx(np.abs(mu[top]).mean(), abs=1e-7)
    assert p.explained_variance_ratio == p.connectivity_ratio
    assert p.dimensionality == 40

    # Nyström placement of each training item (norm of the three coordinates is
    # independent of the eigenvector signs).
    s = (active @ active.T) / np.maximum(
        active.sum(1)[:, None] + active.sum(1)[None, :] - active @ active.T, 1)
    coords = (s / np.sqrt(np.maximum(s.sum(axis=1), 1e-6))[:, None] / np.sqrt(degrees)[None, :]) @ vec[:, top]
    coords /= mu[top]
    rich = p.project_rich_batch(x)
    # The iteration stops at 1 − |cos| < 1e-10 (an angle near 1.4e-5).
    np.testing.assert_allclose([r.projection_magnitude for r in rich], np.linalg.norm(coords, axis=1), rtol=1e-4)
    np.testing.assert_allclose([r.certainty for r in rich], np.tanh(np.linalg.norm(coords, axis=1)), rtol=1e-4)


def test_laplacian_parameters_and_query_edges():
    x = grouped_sparse(3, 4, seed=9)
    base = Laplacian.fit(x, k_neighbors=0)
    assert base.eigenvalues == Laplacian.fit(x, k_neighbors=1).eigenvalues
    assert Laplacian.fit(x, k_neighbors=11).eigenvalues == Laplacian.fit(x, k_neighbors=10**6).eigenvalues
    # An axis exactly at the threshold is not active: raising every kept weight to
    # exactly the threshold empties the graph.
    flat = np.where(np.abs(x) > 0.05, 0.05, 0.0)
    assert Laplacian.fit(flat, active_threshold=0.05).eigenvalues == (0.0, 0.0, 0.0)

    p = Laplacian.fit(x, radial=3.0)
    # No shared active axis, any length up to the fitted one: (r, 0, 0) with certainty 0.
    for q in ([0.0] * 30, [0.01] * 7):
        r = p.project_rich(q)
        assert (r.position.r, r.position.theta, r.position.phi, r.certainty) == (3.0, 0.0, 0.0, 0.0)
    # Only the active set matters: the same set with other weights lands at the same place.
    a = p.project(x[0])
    b = p.project(np.where(np.abs(x[0]) > 0.05, 7.0, 0.0))
    assert (a.theta, a.phi) == (b.theta, b.phi)


def test_laplacian_accepts_rows_of_other_lengths():
    x = [list(r) for r in grouped_sparse(2, 4, seed=1)]
    x[3] = [0.0, 0.9, 0.0, 0.7]
    p = Laplacian.fit(x, k_neighbors=3)
    assert p.dimensionality == 20
    p.project([0.0, 0.9])
    p.project_batch([[0.0, 0.9], [1.0] * 20])


# ---- determinism, input forms, batches ---------------------------------------------------------
@pytest.mark.parametrize("fit", [
    lambda x: KernelPca.fit(x),
    lambda x: KernelPca.fit(x, sigma=0.7, volumetric=True),
    lambda x: Laplacian.fit(np.abs(x) * (np.abs(x) > 0.8), k_neighbors=5, active_threshold=0.1),
], ids=["kernel", "kernel-volumetric", "laplacian"])
def test_fits_are_bit_identical_and_input_forms_agree(fit):
    x = clustered([70, 60, 50, 40], 8, 0.6, seed=4).astype(np.float32)
    a, b = fit(x), fit(x)
    c, d = fit(x.astype(np.float64)), fit(x.astype(np.float64).tolist())
    pa = [(q.position.r, q.position.theta, q.position.phi, q.certainty, q.intensity, q.projection_magnitude)
          for q in a.project_rich_batch(x)]
    for other in (b, c, d):
        assert repr(other) == repr(a)
        assert other.explained_variance_ratio == a.explained_variance_ratio
        assert [(q.position.r, q.position.theta, q.position.phi, q.certainty, q.intensity,
                 q.projection_magnitude) for q in other.project_rich_batch(x)] == pa
    # Single-vector and batch methods agree.
    singles = [a.project(row) for row in x[:10]]
    assert [(s.r, s.theta, s.phi) for s in singles] == [(q[0], q[1], q[2]) for q in pa[:10]]
    assert [(s.r, s.theta, s.phi) for s in a.project_batch(x[:10])] == [(q[0], q[1], q[2]) for q in pa[:10]]
    rich = a.project_rich(x[3].tolist())
    assert (rich.certainty, rich.intensity) == (pa[3][3], pa[3][4])
    assert a.project_batch([]) == [] and a.project_rich_batch(np.zeros((0, 8))) == []


@pytest.mark.parametrize("rows", ["training", "new", "mixed"])
def test_kernel_pca_batch_equals_rows_one_at_a_time(rows):
    # The batch runs in tiles over the training rows (and, for exactly the training
    # rows, over the kernel triangle); every number must equal the single-row path.
    x = clustered([40, 30, 20], 12, 0.5, seed=8)
    p = KernelPca.fit(x)
    fresh = clustered([9, 8], 12, 0.9, seed=21)
    batch = {"training": x, "new": fresh, "mixed": np.vstack([fresh[:7], x[:30], fresh[7:]])}[rows]

    def numbers(q):
        return (q.position.r, q.position.theta, q.position.phi, q.certainty, q.intensity, q.projection_magnitude)

    singles = [numbers(p.project_rich(row)) for row in batch]
    assert [numbers(q) for q in p.project_rich_batch(batch)] == singles
    assert [(s.r, s.theta, s.phi) for s in p.project_batch(batch.tolist())] == [q[:3] for q in singles]


@pytest.mark.parametrize("fit, method, arg, message", [
    (KernelPca.fit, "project", [1.0, 2.0, 3.0], "embedding dimension mismatch: expected 5, got 3"),
    (KernelPca.fit, "project", [], "embedding dimension mismatch: expected 5, got 0"),
    (KernelPca.fit, "project_rich", [1.0] * 6, "embedding dimension mismatch: expected 5, got 6"),
    (KernelPca.fit, "project_batch", [[1.0] * 5, [1.0, 2.0, 3.0]],
     "embedding dimension mismatch in row 1: expected 5, got 3"),
    (KernelPca.fit, "project_rich_batch", [[1.0, 2.0, 3.0]], "embedding dimension mismatch in row 0: expected 5, got 3"),
    # The Laplacian eigenmap reads a shorter vector as zeros on the missing axes.
    (Laplacian.fit, "project", [], "embedding dimension mismatch: expected 1 to 5, got 0"),
    (Laplacian.fit, "project", [1.0] * 6, "embedding dimension mismatch: expected 1 to 5, got 6"),
    (Laplacian.fit, "project_rich", [], "embedding dimension mismatch: expected 1 to 5, got 0"),
    (Laplacian.fit, "project_batch", [[1.0] * 5, [1.0] * 9], "embedding dimension mismatch in row 1: expected 1 to 5, got 9"),
    (Laplacian.fit, "project_rich_batch", [[1.0] * 3, []], "embedding dimension mismatch in row 1: expected 1 to 5, got 0"),
])
def test_wrong_length_is_a_value_error(fit, method, arg, message):
    p = fit(clustered([5, 5], 5, 0.3, seed=1))
    with pytest.raises(ValueError) as info:
        getattr(p, method)(arg)
    assert str(info.value) == message


# ---- texts: errors, reprs, docs ------------------------------------------------------------------
X5 = [[1, 0, 0, 0, 0], [0, 1, 0, 0, 0], [0, 0, 1, 0, 0], [0, 0, 0, 1, 0], [0.5, 0.5, 0, 0, 0]]


@pytest.mark.parametrize("call, exc, message", [
    (lambda: KernelPca.fit(X5, sigma=0.0), ValueError, "kernel bandwidth σ must be positive, got 0"),
    (lambda: KernelPca.fit(X5, sigma=-1), ValueError, "kernel bandwidth σ must be positive, got -1"),
    (lambda: KernelPca.fit([], sigma=-0.5), ValueError, "kernel bandwidth σ must be positive, got -0.5"),
    (lambda: KernelPca.fit(X5, sigma=float("nan")), ValueError, "kernel bandwidth σ must be positive, got NaN"),
    (lambda: KernelPca.fit([]), ValueError, "need at least one embedding to fit a projection"),
    (lambda: KernelPca.fit([[1, 2], [3, 4]]), ValueError,
     "embedding dimension 2 is below the minimum 3 for this projection"),
    (lambda: KernelPca.fit([[1, 2, 3, 4, 5], [1, 2, 3, 4, 5], [1, 2, 3, 4]]), ValueError,
     "embedding 2 has dimension 4, expected 5"),
    (lambda: KernelPca.fit([[1.0, math.nan, 0.0]]), ValueError,
     "embedding values must be finite (no NaN or Inf), found NaN at [0][1]"),
    (lambda: KernelPca.fit(np.array([[1.0, 2.0, 3.0], [1.0, math.inf, 0.0]])), ValueError,
     "embedding values must be finite (no NaN or Inf), found inf at index 4 (row 1, column 1)"),
    (lambda: KernelPca.fit(X5, radial="Magnitude"), ValueError,
     "unknown radial strategy 'Magnitude': expected 'magnitude' or a float"),
    (lambda: KernelPca.fit(X5, radial=[1.0]), ValueError, "radial must be 'magnitude' or a float value"),
    (lambda: Laplacian.fit(X5[:3]), ValueError, "need at least 4 embeddings, got 3"),
    (lambda: Laplacian.fit([]), ValueError, "need at least 4 embeddings, got 0"),
    (lambda: Laplacian.fit([[], [1.0], [1.0], [1.0]]), ValueError,
     "embedding dimension 0 is below the minimum 1 for this projection"),
    (lambda: Laplacian.fit(X5, radial="fixed"), ValueError,
     "unknown radial strategy 'fixed': expected 'magnitude' or a float"),
    (lambda: Laplacian.fit([[1.0, 0.0], [0.0, -math.inf], [1.0, 1.0], [0.5, 0.5]]), ValueError,
     "embedding values must be finite (no NaN or Inf), found -inf at [1][1]"),
])
def test_error_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call, exc, argument", [
    # Arguments are read in a fixed order: the first bad one is reported.
    (lambda: KernelPca.fit("abc", sigma="x", volumetric=1), TypeError, "sigma"),
    (lambda: KernelPca.fit("abc", volumetric=1), TypeError, "volumetric"),
    (lambda: KernelPca.fit("abc", radial=[1.0]), TypeError, "embeddings"),
    (lambda: KernelPca.fit([["a", 1, 2]]), TypeError, "embeddings"),
    (lambda: Laplacian.fit("abc", k_neighbors=-1, active_threshold="x"), TypeError, "k_neighbors"),
    (lambda: Laplacian.fit("abc", k_neighbors=2.5), TypeError, "k_neighbors"),
    (lambda: Laplacian.fit("abc", active_threshold="x"), TypeError, "active_threshold"),
    (lambda: Laplacian.fit(["abc"] * 4), TypeError, "embeddings"),
    (lambda: KernelPca.fit(X5).project("abcde"), TypeError, "embedding"),
    (lambda: Laplacian.fit(X5).project_batch("abc"), TypeError, "embeddings"),
])
def test_argument_errors_name_the_argument(call, exc, argument):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(f"argument '{argument}': ")


@pytest.mark.parametrize("call", [
    lambda: KernelPca.fit(X5, 1.0),
    lambda: Laplacian.fit(X5, None),
    lambda: KernelPca.fit(X5, bandwidth=1.0),
    lambda: Laplacian.fit(),
    lambda: KernelPca(),
    lambda: Laplacian(),
    lambda: KernelPca.__new__(KernelPca),
])
def test_signature_misuse_and_no_public_constructor(call):
    with pytest.raises(TypeError):
        call()


def test_reprs():
    one = KernelPca.fit([[3.0, 4.0, 0.0]])
    same = KernelPca.fit([[1, 1, 0], [2, 2, 0], [3, 3, 0]])
    fixed = KernelPca.fit(X5, sigma=2.0)
    lap = Laplacian.fit(grouped_sparse(3, 5, seed=6), k_neighbors=4)
    mu = lap.eigenvalues
    cases = [
        (one, "KernelPcaProjection(dim=3, sigma=1.0000, explained_variance=1.0000)"),
        (same, "KernelPcaProjection(dim=3, sigma=0.0000, explained_variance=1.0000)"),
        (fixed, f"KernelPcaProjection(dim=5, sigma=2.0000, explained_variance={fixed.explained_variance_ratio:.4f})"),
        (lap, f"LaplacianEigenmap(dim=30, connectivity={lap.connectivity_ratio:.4f}, "
              f"eigenvalues=[{mu[0]:.3f}, {mu[1]:.3f}, {mu[2]:.3f}])"),
    ]
    for obj, text in cases:
        assert repr(obj) == text
    assert re.fullmatch(r"KernelPcaProjection\(dim=5, sigma=2\.0000, explained_variance=0\.\d{4}\)", repr(fixed))


def test_properties_and_docs():
    p = KernelPca.fit(X5, sigma=1.5)
    assert (p.sigma, p.dimensionality, p.num_training_points) == (1.5, 5, 5)
    assert 0.0 <= p.explained_variance_ratio <= 1.0
    lap = Laplacian.fit(grouped_sparse(3, 5, seed=6))
    assert isinstance(lap.eigenvalues, tuple) and len(lap.eigenvalues) == 3
    for obj in (p, lap):
        with pytest.raises(AttributeError):
            obj.dimensionality = 3

    assert Laplacian.eigenvalues.__doc__ == "The three retained non-trivial eigenvalues, in descending order."
    assert Laplacian.connectivity_ratio.__doc__ == (
        "Same scalar as `explained_variance_ratio`, but under the spectrally-accurate name.")
    assert Laplacian.explained_variance_ratio.__doc__ == (
        "Mean of `|μ_k|` across the three retained eigenvalues, in `[0, 1]`.\n\n"
        "Exposed under the same name as PCA's EVR for adaptive-threshold compatibility — "
        "but the two quantities have distinct meaning.")
    doc = Laplacian.fit.__doc__
    assert doc.startswith("Fit a Laplacian-eigenmap projection to a corpus.")
    for fragment in ("at least 4 rows", "\"magnitude\" (default)", "typical range 10–30", "default 15",
                     "default 0.05"):
        assert fragment in doc
    assert str(__import__("inspect").signature(Laplacian.fit)) == (
        "(embeddings, *, radial=None, k_neighbors=None, active_threshold=None)")
    assert str(__import__("inspect").signature(KernelPca.fit)) == (
        "(embeddings, *, sigma=None, radial=None, volumetric=False, solver='power')")


def test_concurrent_fits_and_batches_agree():
    # fit and the batch methods run without the interpreter lock; objects are shared.
    from concurrent.futures import ThreadPoolExecutor

    x = clustered([30, 20, 10], 6, 0.4, seed=12)
    s = chain_sparse([10, 8, 6], seed=1)
    with ThreadPoolExecutor(4) as pool:
        kernels = list(pool.map(lambda _: KernelPca.fit(x), range(4)))
        laplacians = list(pool.map(lambda _: Laplacian.fit(s, k_neighbors=5), range(4)))
        shared = kernels[0]
        batches = list(pool.map(lambda _: [(q.theta, q.phi) for q in shared.project_batch(x)], range(4)))
    assert len({repr(k) for k in kernels}) == 1
    assert len({(repr(p), p.eigenvalues) for p in laplacians}) == 1
    assert all(b == batches[0] for b in batches)
