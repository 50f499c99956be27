"""Self-tune loop: one iteration (embed, build, score, reweight, prune) on 20,000
concepts in 50 categories against one Pipeline build over the same 128-dimensional
vectors (goal <= 1.3x), and the loop's peak memory over 2 and over 10 iterations
(flat: each iteration's pipeline is dropped before the next is built).

The iteration cost is (run of 3 iterations − run of 1 iteration) / 2, so the final
score every run ends with and the argument reading cancel out. Qualities are high
enough that nothing is pruned and every iteration sees the same corpus.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import time
from typing import Iterable

import numpy as np

import korvalen
from run import Row

N, CATS, SEED = 20_000, 50, 0xDEADBEEF


def concepts(n: int = N, cats: int = CATS, seed: int = 0):
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, cats, n)
    out = []
    for i, c in enumerate(labels):
        axes = [(int(c) * 7 + k) % 128 for k in range(3)] + [int(a) for a in rng.integers(0, 128, 2)]
        weights = [1.0, 0.8, 0.6] + [float(w) for w in rng.uniform(0.1, 0.4, 2)]
        out.append(dict(label=f"concept-{i}", category=f"cat{int(c):02d}", features=[list(p) for p in zip(axes, weights)],
                        quality=0.9, axis_coherence=0.5, bridge_degree=0, source_confidence=1.0, home_affinity=1.0))
    return out


def embed(features, seed: int = SEED):
    """The synthetic embedder in NumPy (features, then the seed's noise)."""
    s = seed
    noise = np.empty(128)
    for j in range(128):
        s = (s * 6364136223846793005 + 1442695040888963407) % 2**64
        noise[j] = ((s >> 33) / 2147483648.0 - 0.5) * 0.04
    v = np.zeros(128)
    for axis, weight in features:
        if axis < 128:
            v[axis] = weight
    return v + noise


def bench_self_tune_iteration() -> Iterable[Row]:
    cs = concepts()
    x = np.array([embed(c["features"]) for c in cs])
    cats = [c["category"] for c in cs]
    start = time.perf_counter()
    korvalen.Pipeline(cats, x)
    build = time.perf_counter() - start

    def run(iterations: int) -> float:
        start = time.perf_counter()
        _, report = korvalen.run_self_tune(cs, cfg={"max_iterations": iterations, "plateau_epsilon": 0.0})
        assert len(report["iterations"]) == iterations and report["iterations"][-1]["n_pruned"] == 0
        return time.perf_counter() - start

    one, three = run(1), run(3)
    yield Row(f"self-tune iteration ({N} concepts, {CATS} cats)", (three - one) / 2,
              "Pipeline build (same 128-d vectors)", build, "<= 1.3x")


_MEMORY_CHILD = textwrap.dedent("""
    import json, sys
    import korvalen
    concepts = json.loads(sys.stdin.read())
    def status_kb(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kb("VmRSS:")
    korvalen.run_self_tune(concepts, cfg={"max_iterations": int(sys.argv[1]), "plateau_epsilon": 0.0})
    print((status_kb("VmHWM:") - before) / 1024.0)
""")


def bench_self_tune_memory() -> Iterable[Row]:
    payload = json.dumps(concepts())

    def peak(iterations: int) -> tuple[float, float]:
        start = time.perf_counter()
        out = subprocess.run([sys.executable, "-c", _MEMORY_CHILD, str(iterations)], input=payload, check=True,
                             capture_output=True, text=True, env=os.environ).stdout
        return float(out), time.perf_counter() - start

    two, t2 = peak(2)
    ten, t10 = peak(10)
    yield Row(f"self-tune 10 iterations: peak +{ten:.0f} MB (2 iterations: +{two:.0f} MB)", t10,
              "2 iterations", t2, "peak flat")


BENCHMARKS = {
    "self_tune_iteration": bench_self_tune_iteration,
    "self_tune_memory": bench_self_tune_memory,
}
