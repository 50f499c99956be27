"""The UMAP sphere's fast epoch and epochs by corpus size.

The fast epoch takes x^b in its force coefficients by a portable vectorised exp/log
instead of libm: its positions are measured against the exact epoch's (angle
between each item's two positions, scikit-learn's trustworthiness of both) and are
the same bits at any thread count. Both fields are written only when set."""
from __future__ import annotations

import json
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvalen
from helpers import clusters, unit_vectors


def _unit_positions(p: korvalen.Pipeline) -> np.ndarray:
    return unit_vectors(p.exported_points())


def _digits() -> tuple[list[str], np.ndarray]:
    datasets = pytest.importorskip("sklearn.datasets")
    digits = datasets.load_digits()
    return [str(t) for t in digits.target], digits.data.astype(np.float64) + 1e-3  # no zero rows


def _corpus(n: int, dim: int, n_cat: int, seed: int) -> tuple[list[str], np.ndarray]:
    return clusters(n, dim, n_cat, seed, noise=0.7, cyclic=True, prefix="c")


@pytest.mark.parametrize("umap", [{}, {"category_weight": 0.0}], ids=["default", "unsupervised"])
def test_fast_epoch_positions_stay_near_the_exact_ones_on_digits(umap):
    from sklearn.manifold import trustworthiness

    cats, x = _digits()
    exact = _unit_positions(korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere", "umap": umap}))
    fast = _unit_positions(korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere",
                                                              "umap": dict(umap, fast_epoch=True)}))
    angle = np.arccos(np.clip(np.sum(exact * fast, axis=1), -1.0, 1.0))
    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    trust_exact = trustworthiness(u, exact, n_neighbors=10, metric="cosine")
    trust_fast = trustworthiness(u, fast, n_neighbors=10, metric="cosine")
    print(f"max angle {angle.max():.3g} rad, median {np.median(angle):.3g}; "
          f"trustworthiness exact {trust_exact:.4f}, fast {trust_fast:.4f}")
    # Measured: max 1.5e-3 rad (default), 1.8e-5 (unsupervised); trust equal to 1e-4.
    assert 0.0 < angle.max() < 0.02
    assert np.median(angle) < 1e-4
    assert abs(trust_fast - trust_exact) < 0.005


def test_fast_epoch_gives_the_same_bits_with_one_and_two_threads():
    # 60 epochs: past the first timing round, so epochs run both on the workers and
    # on the calling thread alone.
    script = textwrap.dedent(
        """
        import hashlib, struct
        import korvalen
        from sklearn.datasets import load_digits
        d = load_digits()
        cats = [str(t) for t in d.target]
        p = korvalen.Pipeline(cats, d.data + 1e-3, config={"projection_kind": "UmapSphere",
                              "umap": {"fast_epoch": True, "n_epochs": 60}})
        h = hashlib.sha256()
        for point in p.exported_points():
            for key in sorted(point):
                if isinstance(point[key], float):
                    h.update(struct.pack("<d", point[key]))
        print(h.hexdigest())
        """
    )
    pytest.importorskip("sklearn.datasets")
    digests = []
    for threads in ("1", "2"):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
        assert out.returncode == 0, out.stderr
        digests.append(out.stdout.strip())
    assert digests[0] == digests[1]


@pytest.mark.parametrize("umap", [{"fast_epoch": True}, {"epochs_by_size": True},
                                  {"fast_epoch": True, "epochs_by_size": True}])
def test_fields_round_trip_and_are_absent_at_their_defaults(umap):
    cats, x = _corpus(80, 8, 3, seed=4)
    plain = korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere", "umap": {"n_epochs": 5}})
    for form in (json.dumps(plain.config()), pickle.dumps(plain)):
        for field in ("fast_epoch", "epochs_by_size"):
            assert (field.encode() if isinstance(form, bytes) else field) not in form
    p = korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere", "umap": dict(umap, n_epochs=5)})
    assert {k: v for k, v in p.config()["umap"].items() if k in ("fast_epoch", "epochs_by_size")} == umap
    refit = korvalen.Pipeline(cats, x, config=json.loads(json.dumps(p.config())))  # the JSON text reads back
    assert refit.config() == p.config()
    assert np.array_equal(_unit_positions(refit), _unit_positions(p))
    restored = pickle.loads(pickle.dumps(p))
    assert restored.config() == p.config()
    assert np.array_equal(_unit_positions(restored), _unit_positions(p))


def test_epochs_by_size_runs_500_epochs_below_10000_items():
    cats, x = _corpus(150, 8, 3, seed=6)

    def positions(umap):
        return _unit_positions(korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere", "umap": umap}))

    by_size = positions({"epochs_by_size": True, "n_epochs": 7})
    assert np.array_equal(by_size, positions({"n_epochs": 500}))
    assert not np.array_equal(by_size, positions({"n_epochs": 7}))
