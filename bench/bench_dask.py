"""Distributed projection (examples/dask_projection.py) against one process, and
pickling of fitted objects against building them.

The cluster row compares per-core throughput: the wall time on a LocalCluster of
two single-threaded worker processes times two, against the wall time of one
process projecting the same blocks with one OpenMP thread. The goal is a cluster
overhead under 20% (ratio <= 1.2). Set KORVALEN_BENCH_DASK_ROWS to change the row
count (default 1,000,000 × 384). Needs the dask extra (pip install '.[dask]')."""
import os
import pathlib
import pickle
import runpy
import subprocess
import sys
import textwrap
import time
import types
from typing import Iterable

import numpy as np

from run import Row, best_of

ROWS = int(os.environ.get("KORVALEN_BENCH_DASK_ROWS", "1000000"))
DIM = 384
CHUNK = 50_000
HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE.parent / "examples" / "dask_projection.py"


def load_example():
    # Run as a file, not imported: its functions then travel to the workers by
    # value, as a user's script would.
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLE), run_name=EXAMPLE.stem))


ONE_PROCESS = textwrap.dedent("""
    import runpy, time, types
    ex = types.SimpleNamespace(**runpy.run_path({example!r}, run_name="dask_projection"))
    import korvalen, numpy as np
    corpus = ex.lazy_corpus({rows}, {dim}, {chunk})
    projection = ex.fit_on_sample(corpus, 20000)
    start = time.perf_counter()
    for b, s in enumerate(range(0, {rows}, {chunk})):
        ex.project_block(ex.synthetic_block(min({chunk}, {rows} - s), {dim}, 0, b), projection)
    print(time.perf_counter() - start)
""")


def bench_dask_cluster() -> Iterable[Row]:
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        return
    ex = load_example()
    env = dict(os.environ, OMP_NUM_THREADS="1")
    single = float(subprocess.run([sys.executable, "-c", ONE_PROCESS.format(
        example=str(EXAMPLE), rows=ROWS, dim=DIM, chunk=CHUNK)], env=env, check=True, capture_output=True,
        text=True).stdout)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      env={"OMP_NUM_THREADS": "1"}) as cluster, Client(cluster) as client:
        positions, _ = ex.run(client, ROWS, DIM, CHUNK, 20000, None)
        start = time.perf_counter()
        positions.sum().compute()
        cluster_time = time.perf_counter() - start
    yield Row(f"generate + project {ROWS}x{DIM}, per core", cluster_time * 2, "one process, one thread", single,
              "<= 1.2x")


def bench_pickling() -> Iterable[Row]:
    import korvalen

    rng = np.random.default_rng(0)
    x = rng.normal(size=(100_000, DIM))
    cats = [f"c{i % 40}" for i in range(len(x))]
    build = best_of(lambda: korvalen.Pipeline(cats, x), repeat=1)
    p = korvalen.Pipeline(cats, x)
    state = pickle.dumps(p)
    yield Row(f"Pipeline pickle + unpickle 100000x{DIM}", best_of(lambda: pickle.loads(pickle.dumps(p)), repeat=3),
              "Pipeline build", build, "<= 0.2x")
    pca = korvalen.PcaProjection.fit(x)
    fit = best_of(lambda: korvalen.PcaProjection.fit(x), repeat=1)
    yield Row(f"PcaProjection pickle + unpickle (dim {DIM})", best_of(lambda: pickle.loads(pickle.dumps(pca))),
              "PcaProjection.fit", fit, "<= 1 ms")
    del state


BENCHMARKS = {
    "dask.cluster_projection": bench_dask_cluster,
    "dask.pickling": bench_pickling,
}
