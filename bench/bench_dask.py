"""Distributed projection (examples/dask_projection.py) against one process, a
pipeline built over a Dask corpus (examples/dask_pipeline.py) against the
single-process build of the same rows with the same fitted PCA, the exact
embedding-space search over Dask blocks against a NumPy scan, and pickling of
fitted objects against building them.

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


PIPELINE_EXAMPLES = str(HERE.parent / "examples")
CATEGORIES = 200

# One side of the pipeline row in a fresh process (its peak memory is its own):
# prints seconds, peak bytes and the SHA-256 of the built pipeline's saved state.
PIPELINE_SIDE = textwrap.dedent("""
    import hashlib, resource, sys, time
    import numpy as np
    sys.path.insert(0, {examples!r})
    import korvalen, korvalen_dask
    from dask_pipeline import block_rows, lazy_corpus
    corpus, names = lazy_corpus({rows}, {dim}, {categories}, {chunk}, 0)
    projection = korvalen_dask.fit_projection(corpus, sample_rows=20_000)
    if {side!r} == "single":
        rows = np.vstack([block_rows(s, {dim}, {categories}, 0, b) for b, s in enumerate(corpus.chunks[0])])
        start = time.perf_counter()
        pipeline = korvalen.Pipeline(names, rows, projection=projection)
        seconds = time.perf_counter() - start
    else:
        from distributed import Client, LocalCluster
        from distributed import wait
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                          env={{"OMP_NUM_THREADS": "1"}}) as cluster, Client(cluster) as client:
            # The rows already on the workers, as the one process has them in memory.
            corpus = corpus.persist()
            wait(corpus)
            start = time.perf_counter()
            pipeline = korvalen_dask.build_pipeline(corpus, names, projection=projection, client=client)
            seconds = time.perf_counter() - start
    state = hashlib.sha256(pipeline.__reduce__()[1][0]).hexdigest()
    print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, state)
""")

NEAREST = textwrap.dedent("""
    import sys, time
    import numpy as np
    sys.path.insert(0, {examples!r})
    import korvalen_dask
    from dask_pipeline import block_rows, lazy_corpus
    from distributed import Client, LocalCluster
    corpus, _ = lazy_corpus({rows}, {dim}, {categories}, {chunk}, 0)
    queries = np.random.default_rng(3).normal(size=(5, {dim})) * 0.4
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      env={{"OMP_NUM_THREADS": "1"}}) as cluster, Client(cluster) as client:
        corpus = corpus.persist()  # the rows stay on the workers between queries
        korvalen_dask.embedding_nearest(corpus, queries[0], k=10, client=client)
        start = time.perf_counter()
        got = [korvalen_dask.embedding_nearest(corpus, q, k=10, client=client) for q in queries]
        ours = (time.perf_counter() - start) / len(queries)
    rows = np.vstack([block_rows(s, {dim}, {categories}, 0, b) for b, s in enumerate(corpus.chunks[0])])
    start = time.perf_counter()
    expected = []
    for q in queries:
        cos = (rows @ q.astype(np.float32)) / np.linalg.norm(rows, axis=1)
        expected.append(np.lexsort((np.arange(len(cos)), -cos))[:10])
    theirs = (time.perf_counter() - start) / len(queries)
    hits = sum(len({{i for i, _ in g}} & {{f"s-{{j:04d}}" for j in e}}) for g, e in zip(got, expected))
    print(ours, theirs, hits / (10 * len(queries)))
""")


def _child(code: str) -> list:
    return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout.split()


def bench_dask_pipeline() -> Iterable[Row]:
    try:
        import distributed  # noqa: F401
    except ImportError:
        return
    fields = dict(examples=PIPELINE_EXAMPLES, rows=ROWS, dim=DIM, categories=CATEGORIES, chunk=CHUNK)
    single_s, single_peak, single_state = _child(PIPELINE_SIDE.format(side="single", **fields))
    dask_s, dask_peak, dask_state = _child(PIPELINE_SIDE.format(side="dask", **fields))
    same = "same state" if single_state == dask_state else "STATES DIFFER"
    yield Row(f"Dask pipeline build {ROWS}x{DIM} float32, {CATEGORIES} cats, 2 workers ({same})", float(dask_s),
              "one-process build, same PCA", float(single_s), "<= 1.5x")
    # Memory in the time columns: 1 ms there stands for 1 MB.
    yield Row("  client peak memory (MB as ms)", float(dask_peak) / 1e9, "one process's peak",
              float(single_peak) / 1e9, "client <= 2 GB")


def bench_dask_nearest() -> Iterable[Row]:
    try:
        import distributed  # noqa: F401
    except ImportError:
        return
    fields = dict(examples=PIPELINE_EXAMPLES, rows=ROWS, dim=DIM, categories=CATEGORIES, chunk=CHUNK)
    ours, theirs, recall = (float(v) for v in _child(NEAREST.format(**fields)))
    yield Row(f"Dask exact embedding nearest k=10, {ROWS} rows (recall {recall:.3f})", ours,
              "NumPy scan, one process", theirs, "recall 1.0")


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
    "dask.pipeline": bench_dask_pipeline,
    "dask.nearest": bench_dask_nearest,
    "dask.pickling": bench_pickling,
}
