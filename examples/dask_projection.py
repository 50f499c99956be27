"""Project a corpus larger than one machine's memory on a Dask cluster.

The corpus is a lazily generated Dask array: no worker ever holds more than a few
blocks of it. A PCA projection is fitted once, on an evenly spaced sample of rows,
then shipped to every worker (projections pickle as their fitted values, so the
workers do no fitting) and applied block by block with `map_blocks`. The positions
(r, theta, phi per row) are written to a Zarr store as they are computed.

    pip install 'korvalen[dask]'
    python examples/dask_projection.py --rows 1000000 --dim 384 --workers 2 --output positions.zarr

Each row of the output is bit for bit what `PcaProjection.project_batch` gives for
that row in a single process: rows are projected independently, so neither the
blocking nor the number of workers changes a result.
"""
from __future__ import annotations

import argparse
import math

import dask.array as da
import numpy as np

import korvalen


def synthetic_block(rows: int, dim: int, seed: int, block: int) -> np.ndarray:
    """Block `block` of the corpus: clustered float64 embeddings, the same for the
    same (seed, block) wherever and whenever it is generated."""
    centres = np.random.default_rng([seed, 0]).normal(size=(8, dim)) * 3.0
    rng = np.random.default_rng([seed, 1, block])
    labels = rng.integers(0, len(centres), size=rows)
    return centres[labels] + rng.normal(size=(rows, dim))


def lazy_corpus(n_rows: int, dim: int, chunk_rows: int, seed: int = 0) -> da.Array:
    """An n_rows × dim corpus generated block by block on the workers."""
    sizes = [chunk_rows] * (n_rows // chunk_rows)
    if n_rows % chunk_rows:
        sizes.append(n_rows % chunk_rows)

    def make(block_info=None):
        info = block_info[None]
        return synthetic_block(info["chunk-shape"][0], dim, seed, info["chunk-location"][0])

    return da.map_blocks(make, chunks=(tuple(sizes), (dim,)), dtype=np.float64,
                         meta=np.empty((0, dim), dtype=np.float64))


def aligned(block: np.ndarray) -> np.ndarray:
    """The block as an aligned C-contiguous float64 array: arrays that arrive over
    the network may sit at any offset of a receive buffer, which korvalen refuses."""
    if block.flags.c_contiguous and block.flags.aligned and block.dtype == np.float64:
        return block
    return np.array(block, dtype=np.float64, order="C", copy=True)


def fit_on_sample(corpus: da.Array, sample_rows: int) -> korvalen.PcaProjection:
    """A PCA projection fitted on about `sample_rows` evenly spaced rows."""
    step = max(1, math.ceil(corpus.shape[0] / sample_rows))
    sample = corpus[::step].compute()
    return korvalen.PcaProjection.fit(aligned(sample))


def project_block(block: np.ndarray, projection: korvalen.PcaProjection) -> np.ndarray:
    """(r, theta, phi) of every row of one block."""
    points = projection.project_batch(aligned(block))
    return np.array([(p.r, p.theta, p.phi) for p in points], dtype=np.float64).reshape(len(points), 3)


def project_positions(corpus: da.Array, projection) -> da.Array:
    """The positions of every row, as a lazy n × 3 array (one task per block).
    `projection` is a fitted projection or a future holding one."""
    corpus = corpus.rechunk({1: -1})  # whole rows in every block
    return corpus.map_blocks(project_block, projection, chunks=(corpus.chunks[0], (3,)), dtype=np.float64,
                             meta=np.empty((0, 3), dtype=np.float64))


def run(client, n_rows: int, dim: int, chunk_rows: int, sample_rows: int, output: str | None, seed: int = 0):
    """Fits, projects and (when `output` is given) writes the positions to Zarr.
    Returns the lazy positions and the projection."""
    corpus = lazy_corpus(n_rows, dim, chunk_rows, seed)
    projection = fit_on_sample(corpus, sample_rows)
    # One copy of the fitted projection on every worker instead of one per task.
    [shared] = client.scatter([projection], broadcast=True)
    positions = project_positions(corpus, shared)
    if output is not None:
        positions.to_zarr(output, overwrite=True)
    return positions, projection


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--chunk-rows", type=int, default=50_000)
    parser.add_argument("--sample-rows", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--output", default="positions.zarr")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True) as cluster, \
            Client(cluster) as client:
        _, projection = run(client, args.rows, args.dim, args.chunk_rows, args.sample_rows, args.output, args.seed)
    print(f"{projection!r}: {args.rows} positions written to {args.output}")


if __name__ == "__main__":
    main()
