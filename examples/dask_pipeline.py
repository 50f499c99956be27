"""Build a korvalen Pipeline over a corpus that lives on a Dask cluster.

The corpus is generated lazily, block by block on the workers (float32 rows in
labelled clusters); the client holds only the categories, a sample for the PCA fit
and the pipeline's own parts (positions, category layer), never the rows.
`korvalen_dask.build_pipeline` fits the PCA on a seeded sample, projects the rows on
the workers, gathers each category to one worker for its centroid and inner
sphere, finds the bridges block by block and assembles the pipeline on the client.

    pip install 'korvalen[dask]'
    python examples/dask_pipeline.py --rows 1000000 --dim 384 --categories 200 --workers 2
    python examples/dask_pipeline.py --rows 20000 --check    # and compare with one process

With --check the same rows are also built in this process with the same fitted
PCA: the two pipelines' saved states are compared byte for byte.
"""
from __future__ import annotations

import argparse
import logging
import resource
import time

import dask.array as da
import numpy as np

import korvalen
import korvalen_dask


def block_labels(rows: int, categories: int, seed: int, block: int) -> np.ndarray:
    """The cluster of every row of block `block` (drawn before its rows)."""
    return np.random.default_rng([seed, 1, block]).integers(0, categories, size=rows)


def block_rows(rows: int, dim: int, categories: int, seed: int, block: int) -> np.ndarray:
    """Block `block` of the corpus, float32: the same for the same (seed, block)
    wherever and whenever it is generated."""
    centres = (np.random.default_rng([seed, 0]).normal(size=(categories, dim)) * 0.4).astype(np.float32)
    rng = np.random.default_rng([seed, 1, block])
    labels = rng.integers(0, categories, size=rows)
    out = rng.standard_normal((rows, dim), dtype=np.float32)
    out *= np.float32(0.1)
    out += centres[labels]
    return out


def lazy_corpus(n_rows: int, dim: int, categories: int, chunk_rows: int, seed: int = 0):
    """The n_rows × dim corpus as a lazy Dask array, and its categories (computed on
    the client from the labels alone)."""
    sizes = [chunk_rows] * (n_rows // chunk_rows) + ([n_rows % chunk_rows] if n_rows % chunk_rows else [])

    def make(block_info=None):
        info = block_info[None]
        return block_rows(info["chunk-shape"][0], dim, categories, seed, info["chunk-location"][0])

    corpus = da.map_blocks(make, chunks=(tuple(sizes), (dim,)), dtype=np.float32,
                           meta=np.empty((0, dim), dtype=np.float32))
    names = [f"topic-{label:03d}" for b, size in enumerate(sizes)
             for label in block_labels(size, categories, seed, b)]
    return corpus, names


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--categories", type=int, default=200)
    parser.add_argument("--chunk-rows", type=int, default=50_000)
    parser.add_argument("--sample-rows", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--check", action="store_true", help="also build in one process and compare")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s")
    logging.getLogger("distributed").setLevel(logging.WARNING)

    from distributed import Client, LocalCluster

    corpus, names = lazy_corpus(args.rows, args.dim, args.categories, args.chunk_rows, args.seed)
    # One thread per worker process, korvalen's own threads included: the workers
    # share the machine's cores instead of contending for them.
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      env={"OMP_NUM_THREADS": "1"}) as cluster, Client(cluster) as client:
        start = time.perf_counter()
        projection = korvalen_dask.fit_projection(corpus, sample_rows=args.sample_rows, seed=args.seed)
        pipeline = korvalen_dask.build_pipeline(corpus, names, projection=projection, client=client)
        seconds = time.perf_counter() - start
        query = block_rows(1, args.dim, args.categories, args.seed + 1, 0)[0].astype(np.float64)
        on_sphere = pipeline.nearest(query, k=5)
        in_embedding = korvalen_dask.embedding_nearest(corpus, query, k=5, client=client)

    client_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{pipeline!r}")
    print(f"built over {args.rows:,} rows on {args.workers} workers in {seconds:.1f} s; "
          f"client peak memory {client_mb:,.0f} MB (the rows: {args.rows * args.dim * 4 / 1e6:,.0f} MB)")
    print(f"{len(pipeline.category_stats()[0])} categories, {len(pipeline.domain_groups())} domain groups")
    print("nearest on the sphere:    ", [hit.id for hit in on_sphere])
    print("nearest in the embedding: ", [item for item, _ in in_embedding])

    if args.check:
        rows = np.vstack([block_rows(size, args.dim, args.categories, args.seed, b)
                          for b, size in enumerate(corpus.chunks[0])])
        single = korvalen.Pipeline(names, rows, projection=projection)
        same = single.__reduce__()[1][0] == pipeline.__reduce__()[1][0]
        print("one-process build with the same PCA:", "identical" if same else "DIFFERENT")
        if not same:
            raise SystemExit(1)


if __name__ == "__main__":
    main()
