"""The UMAP sphere's opt-in fields and the projections' default layouts.

The default layouts are fingerprinted: with the default configuration every
projection kind places every item exactly where it always has (the SHA-256 of the
exported positions' IEEE bits). The opt-in fields are written only when set, and
their layouts are measured against scikit-learn's trustworthiness. Every long fit
stops on Ctrl-C."""
from __future__ import annotations

import hashlib
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvalen
from helpers import SANITIZED, clusters, interrupt_child, unit_vectors


def _corpus(n: int, dim: int, n_cat: int, seed: int) -> tuple[list[str], np.ndarray]:
    return clusters(n, dim, n_cat, seed, noise=0.7, cyclic=True, prefix="c")


def _fingerprint(p: korvalen.Pipeline) -> str:
    h = hashlib.sha256()
    for point in p.exported_points():
        for key in sorted(point):
            if isinstance(point[key], float):
                h.update(struct.pack("<d", point[key]))
    return h.hexdigest()


def _unit_positions(p: korvalen.Pipeline) -> np.ndarray:
    return unit_vectors(p.exported_points())


# Positions of the default configuration of each kind (300 rows: the exact
# neighbour paths; 2,400 rows: the neighbour forest of the UMAP fit and the
# Laplacian's larger neighbour search).
DEFAULT_FINGERPRINTS = {
    ("Pca", 300): "b0ca6a3aa6311ceec3d2d81fb56e128b8851b0c209c7ddf48ad2b9a44983fbef",
    ("KernelPca", 300): "624e748d88209e659273d08ad8a1358c526cda89619e3c037dd7ab1fe6cc301e",
    ("LaplacianEigenmap", 300): "8c9508c76a1835926b1492c8fdad4eb2abec322f8ce0486e656cfa5c11ddcb28",
    ("LaplacianEigenmap", 2400): "0001d98549caf61c2c29090dc06c8c538491eedc524d8aa2a1ffc66ef69c7965",
    ("UmapSphere", 300): "316153aefd9144c9e2dd25e62f0c215a261e7a4c6e2a17cbda592aba3a84e028",
    ("UmapSphere", 2400): "36f7e8256e4ac8008f21f56a0792167cccf92f06837572106fe353464d39d2e7",
}


# The fingerprints are those of the shipped (Release) build on an x86-64 machine with
# AVX2 and FMA (whose function clones may contract to fused multiply-adds); a sanitizer
# build, compiled with other optimisations, or another machine may round differently
# in the last bit.


def _recorded_kind_of_machine():
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return False
    return "avx2" in flags and "fma" in flags


@pytest.mark.skipif(SANITIZED, reason="fingerprints are of the release build")
@pytest.mark.skipif(not _recorded_kind_of_machine(), reason="fingerprints were recorded on an AVX2/FMA machine")
@pytest.mark.parametrize("kind, n", sorted(DEFAULT_FINGERPRINTS))
def test_default_positions_are_unchanged(kind, n):
    cats, x = _corpus(n, 24, 6, seed=n)
    p = korvalen.Pipeline(cats, x, config={"projection_kind": kind})
    assert _fingerprint(p) == DEFAULT_FINGERPRINTS[(kind, n)]


@pytest.mark.parametrize("umap, written", [
    ({}, {}),
    ({"learning_rate": 0.2}, {"learning_rate": 0.2}),
    ({"negative_sample_rate": 1, "neighbor_graph": "hnsw"}, {"negative_sample_rate": 1, "neighbor_graph": "hnsw"}),
    ({"neighbor_graph": {"exact": None}}, {"neighbor_graph": "exact"}),
    ({"learning_rate": 0.05, "negative_sample_rate": 5, "neighbor_graph": "forest"}, {}),  # the defaults
    ({"fast_epoch": True}, {"fast_epoch": True}),
    ({"epochs_by_size": True, "learning_rate": 0.2}, {"learning_rate": 0.2, "epochs_by_size": True}),
    ({"fast_epoch": False, "epochs_by_size": False}, {}),  # the defaults
])
def test_umap_fields_are_written_only_when_set(umap, written):
    cats, x = _corpus(60, 8, 3, seed=1)
    p = korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere", "umap": dict(umap, n_epochs=5)})
    got = p.config()["umap"]
    extra = {k: got[k] for k in ("learning_rate", "negative_sample_rate", "neighbor_graph", "fast_epoch",
                                 "epochs_by_size") if k in got}
    assert extra == written
    assert list(got)[:6] == ["n_neighbors", "n_epochs", "category_weight", "min_dist", "warm_start_anchor", "seed"]
    again = korvalen.Pipeline(cats, x, config=p.config())  # the written form reads back
    assert again.config() == p.config()
    assert _fingerprint(again) == _fingerprint(p)


@pytest.mark.parametrize("umap, message", [
    ({"neighbor_graph": "annoy"}, "neighbor_graph"),
    ({"neighbor_graph": 1}, "neighbor_graph"),
    ({"negative_sample_rate": -1}, "negative_sample_rate"),
    ({"learning_rate": "fast"}, "learning_rate"),
    ({"fast_epoch": 1}, "fast_epoch"),
    ({"epochs_by_size": "auto"}, "epochs_by_size"),
])
def test_umap_fields_reject_bad_values(umap, message):
    cats, x = _corpus(40, 8, 2, seed=2)
    with pytest.raises(ValueError, match=message):
        korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere", "umap": umap})


def _layout_quality(x: np.ndarray, positions: np.ndarray, k: int = 10) -> tuple[float, float]:
    """(trustworthiness@k by scikit-learn, layout recall@k against exact cosine kNN)."""
    from sklearn.manifold import trustworthiness

    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    s = u @ u.T
    np.fill_diagonal(s, -np.inf)
    truth = np.argsort(-s, axis=1)[:, :k]
    t = positions @ positions.T
    np.fill_diagonal(t, -np.inf)
    found = np.argsort(-t, axis=1)[:, :k]
    recall = np.mean([len(set(a) & set(b)) / k for a, b in zip(truth, found)])
    return trustworthiness(u, positions, n_neighbors=k, metric="cosine"), float(recall)


@pytest.mark.parametrize("graph", ["exact", "hnsw"])
def test_faithful_fields_keep_neighbourhoods_better_on_digits(graph):
    datasets = pytest.importorskip("sklearn.datasets")
    x = datasets.load_digits().data.astype(np.float64) + 1e-3  # no zero rows
    cats = [str(t) for t in datasets.load_digits().target]
    default = korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere"})
    faithful = korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere", "umap": {
        "neighbor_graph": graph, "category_weight": 0.0, "learning_rate": 0.1, "negative_sample_rate": 1,
        "n_epochs": 500}})  # the faithful preset's fields
    trust_default, recall_default = _layout_quality(x, _unit_positions(default))
    trust, recall = _layout_quality(x, _unit_positions(faithful))
    assert trust >= 0.97
    assert trust > trust_default
    assert recall > recall_default


@pytest.mark.parametrize("config", [
    {"projection_kind": "UmapSphere", "umap": {"n_epochs": 10**9}},
    {"projection_kind": "UmapSphere", "umap": {"n_epochs": 10**9, "neighbor_graph": "hnsw"}},
])
@pytest.mark.parametrize("call", ["Pipeline", "auto_tune"])
def test_ctrl_c_stops_a_long_fit_within_a_second(config, call):
    # The child restores Python's SIGINT handler (a runner started in the background
    # by a non-interactive shell passes SIGINT down as ignored).
    script = textwrap.dedent(
        f"""
        import signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import numpy as np
        import korvalen
        rng = np.random.default_rng(0)
        x = rng.normal(size=(400, 16))
        cats = [f"c{{i % 4}}" for i in range(400)]
        print("started", flush=True)
        try:
            if {call!r} == "Pipeline":
                korvalen.Pipeline(cats, x, config={config!r})
            else:
                space = {{"projection_kinds": ["UmapSphere"], "laplacian_k_neighbors": [10],
                          "laplacian_active_threshold": [0.05], "umap_n_neighbors": [10],
                          "umap_n_epochs": [10**9], "umap_category_weight": [0.0], "umap_min_dist": [0.1],
                          "num_domain_groups": [3], "low_evr_threshold": [0.35],
                          "overlap_artifact_territorial": [0.3], "threshold_base": [0.5],
                          "threshold_evr_penalty": [0.4], "min_evr_improvement": [0.1]}}
                korvalen.auto_tune(cats, x, strategy="random", budget=2, base_config={config!r},
                                   search_space=space)
        except KeyboardInterrupt:
            print(f"interrupted {{time.monotonic():.6f}}", flush=True)
            sys.exit(0)
        print("finished", flush=True)
        """
    )
    out, err, sent, waited, returncode = interrupt_child(script, after=1.5, timeout=30)
    assert out.startswith("interrupted"), (out, err)
    assert float(out.split()[1]) - sent < 1.0


@pytest.mark.parametrize("umap, written", [
    ({"spectral_init": True}, {"spectral_init": True}),
    ({"spectral_init": False}, {}),  # the default
])
def test_spectral_init_is_written_only_when_set(umap, written):
    cats, x = _corpus(60, 8, 3, seed=1)
    p = korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere", "umap": dict(umap, n_epochs=5)})
    got = p.config()["umap"]
    assert {k: got[k] for k in ("spectral_init",) if k in got} == written
    again = korvalen.Pipeline(cats, x, config=p.config())
    assert _fingerprint(again) == _fingerprint(p)


@pytest.mark.parametrize("umap", [{}, {"spectral_init": True}])
def test_faithful_layout_against_scikit_learn_and_numpy(umap):
    # The fidelity report over every item is the usual full trustworthiness and the
    # layout recall by exact k-NN; both are checked against scikit-learn and NumPy,
    # and the layout keeps most neighbourhoods of a clustered corpus.
    cats, x = _corpus(400, 24, 6, seed=3)
    p = korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere", "faithful": True, "umap": umap})
    trust, recall = _layout_quality(x, _unit_positions(p))
    report = p.fidelity(sample=len(x), k=10)
    assert report["trustworthiness"] == pytest.approx(trust, abs=1e-9)
    assert report["layout_recall"] == pytest.approx(recall, abs=1e-9)
    assert trust > 0.9
    assert recall > 0.3


def _positions_digest_in_child(threads: int, config: dict, n: int) -> str:
    script = textwrap.dedent(
        f"""
        import hashlib, struct, sys
        import korvalen
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from helpers import clusters
        cats, x = clusters({n}, 24, 6, 5, noise=0.7, cyclic=True, prefix="c")
        p = korvalen.Pipeline(cats, x, config={config!r})
        h = hashlib.sha256()
        for point in p.exported_points():
            for key in ("x", "y", "z"):
                h.update(struct.pack("<d", point[key]))
        print(h.hexdigest())
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    return out.stdout.strip()


@pytest.mark.parametrize("config", [
    {"projection_kind": "UmapSphere", "faithful": True, "umap": {"n_epochs": 40}},
    {"projection_kind": "UmapSphere", "faithful": True, "umap": {"n_epochs": 40, "spectral_init": True}},
    {"projection_kind": "UmapSphere", "umap": {"n_epochs": 40, "spectral_init": True, "fast_epoch": True}},
])
def test_thread_count_does_not_change_the_positions(config):
    # 5,200 items: the graph index, the parallel epoch's blocks and the spectral solve.
    digests = {_positions_digest_in_child(threads, config, 5200) for threads in (1, 2)}
    assert len(digests) == 1
