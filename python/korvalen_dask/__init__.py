"""Build a `korvalen.Pipeline` over a corpus held by a Dask cluster, and search it.

`build_pipeline` takes the corpus as a Dask array (rows = items) with one category per
row, and builds the pipeline without ever holding the corpus on the client:

1. a PCA is fitted on a seeded sample of rows (or the caller's fitted
   `PcaProjection` is used);
2. every row is projected on the workers, block by block;
3. each kept category's members are gathered to one worker, which computes its
   centroid, spread and inner sphere;
4. the client places the category caps; the bridges are found block by block on
   the workers against the centroids; the client builds the category graph and the
   domain groups; each domain group's inner sphere is fitted on one worker;
5. the client assembles the pipeline from those parts.

Given the same fitted projection, the pipeline is the one a single process builds
from the same rows, categories and configuration with
`korvalen.Pipeline(categories, rows, projection=pca, config=config)`: every part runs
the same arithmetic on the same values, so every answer (positions, queries,
category statistics, paths, exports) is identical whatever the blocking or the
number of workers. What differs from a default single-process build is the
projection: a PCA fitted on a sample instead of on every row (pass the same fitted
projection to both to compare them).

The assembled pipeline answers on the sphere; it does not hold the corpus, so
`query_space="embedding"` (and `faithful`) are refused and `fidelity()` is not
available. `embedding_nearest` answers nearest-neighbour questions in the original
space over the Dask corpus itself: a map over blocks and a top-k merge, by
direction only (rows and query are scaled by their largest absolute value before
any norm, so no finite scale overflows or underflows).

Blocks of no rows (what a masked corpus gives) are fine. A NaN or an infinity is a
ValueError naming its corpus row and column; a category that is not text (None, a
number in a list) is a TypeError naming its position.

For example::

    import dask.array as da, korvalen_dask
    from distributed import Client
    client = Client()                       # or an existing cluster's address
    corpus = da.from_zarr("embeddings.zarr")
    pipeline = korvalen_dask.build_pipeline(corpus, categories)
    pipeline.nearest(query, k=10)
    korvalen_dask.embedding_nearest(corpus, query, k=10)
"""
from __future__ import annotations

import logging
import operator
import time
from typing import Any, Mapping, Optional, Sequence

import numpy as np

import korvalen

__all__ = ["build_pipeline", "fit_projection", "embedding_nearest"]

# Each build phase is an INFO event here, with its duration.
_log = logging.getLogger("korvalen.dask")


class _Phases:
    def __init__(self):
        self._start = time.perf_counter()

    def done(self, phase: str, count: int) -> None:
        now = time.perf_counter()
        _log.info("%s: %d in %.3f s", phase, count, now - self._start)
        self._start = now


def _aligned(block: np.ndarray) -> np.ndarray:
    """The block as an aligned C-contiguous array of its own floating type: arrays
    that arrive over the network may sit at any offset of a receive buffer. An empty
    block (what a masked corpus gives) counts as aligned at any address, so it is
    always made afresh."""
    if block.dtype not in (np.float32, np.float64):
        block = block.astype(np.float64)
    if block.size == 0:
        return np.zeros(block.shape, dtype=block.dtype)
    if block.flags.c_contiguous and block.flags.aligned:
        return block
    return np.array(block, order="C", copy=True)


def _check_finite(rows: np.ndarray, row_index) -> None:
    """Refuses rows holding NaN or an infinity, naming the first one by its corpus row
    (`row_index(r)` for row r of `rows`) and column."""
    finite = np.isfinite(rows)
    if finite.all():
        return
    r, c = np.argwhere(~finite)[0]
    raise ValueError(f"corpus row {int(row_index(int(r)))}, column {int(c)} is {float(rows[r, c])!r}: "
                     "every value must be finite")


def _rows_of(corpus):
    import dask.array as da

    if not isinstance(corpus, da.Array):
        raise TypeError(f"corpus must be a dask.array.Array, not {type(corpus).__name__!r}")
    if corpus.ndim != 2:
        raise ValueError(f"corpus must be 2-dimensional (rows × dimensions), got {corpus.ndim} dimensions")
    return corpus.rechunk({1: -1})  # whole rows in every block


def _blocks(corpus):
    """The corpus's row blocks as delayed arrays, and the corpus index where each
    starts (one more entry: the row count)."""
    starts = np.concatenate([[0], np.cumsum(corpus.chunks[0])]).astype(np.int64)
    return corpus.to_delayed().ravel().tolist(), starts


def fit_projection(corpus, *, sample_rows: int = 20_000, seed: int = 0) -> korvalen.PcaProjection:
    """A PCA fitted on `sample_rows` rows of the Dask `corpus` drawn without
    replacement with NumPy's generator seeded by `seed` (every row when the corpus
    has no more rows than that). Only the sample reaches the client."""
    corpus = _rows_of(corpus)
    n = corpus.shape[0]
    if sample_rows <= 0:
        raise ValueError("sample_rows must be positive")
    if n <= sample_rows:
        picks = np.arange(n)
        sample = corpus.compute()
    else:
        picks = np.sort(np.random.default_rng(seed).choice(n, size=sample_rows, replace=False))
        sample = corpus[picks].compute()
    sample = _aligned(np.asarray(sample))
    _check_finite(sample, lambda r: picks[r])
    return korvalen.PcaProjection.fit(sample)


# ---- worker tasks -----------------------------------------------------------------------------

def _items_task(projection, first, block):
    block = _aligned(block)
    _check_finite(block, lambda r: first + r)
    return korvalen.Pipeline._part_items(projection, block)


def _split_task(block, codes, wanted):
    """The block's rows of each wanted bucket, in row order: {bucket: rows}."""
    block = np.asarray(block)
    return {int(c): block[codes == c] for c in wanted}


def _joined(pieces):
    """The pieces' rows, one after another."""
    pieces = [p for p in pieces if len(p)]
    return pieces[0] if len(pieces) == 1 else np.concatenate(pieces)


def _rows_of_items(indices, rows, wanted):
    """The rows of the corpus items `wanted`, from `rows` that hold the ascending
    items `indices`."""
    picked = _aligned(rows[np.searchsorted(indices, wanted)])
    _check_finite(picked, lambda r: wanted[r])
    return picked


def _batch_task(projection, config, names, member_lists, *pieces):
    """The parts of a batch of categories, from the pieces of their rows (all the
    batch's rows, in corpus order)."""
    indices = np.sort(np.concatenate(member_lists))
    rows = _joined(pieces)
    return [korvalen.Pipeline._part_category(projection, config, name, members,
                                             _rows_of_items(indices, rows, members))
            for name, members in zip(names, member_lists)]


def _group_task(projection, config, members, sizes, *pieces):
    return korvalen.Pipeline._part_group(projection, config, members,
                                         _rows_of_items(np.sort(members), _joined(pieces), members), sizes)


def _bridges_task(context, config, sources, first, block):
    block = _aligned(block)
    _check_finite(block, lambda r: first + r)
    return korvalen.Pipeline._part_bridges(context, config, sources, first, block)


def _scaled(rows: np.ndarray) -> np.ndarray:
    """Each row divided by its largest absolute value (zero rows kept): the same
    directions, with norms and dot products that can neither overflow nor underflow."""
    scale = np.max(np.abs(rows), axis=-1, keepdims=True) if rows.size else np.ones(rows.shape[:-1] + (1,))
    return np.divide(rows, scale, out=np.zeros_like(rows), where=scale > 0)


def _nearest_task(block, first, query, k):
    """The block's k best rows by cosine to the unit query, ties by lower index:
    (cosines, indices). Rows count by direction only, at any finite scale."""
    block = np.asarray(block, dtype=np.float64)
    _check_finite(block, lambda r: first + r)
    block = _scaled(block)
    norms = np.linalg.norm(block, axis=1)
    dots = block @ query
    cosines = np.zeros(len(block))
    np.divide(dots, norms, out=cosines, where=norms > 0)
    np.clip(cosines, -1.0, 1.0, out=cosines)
    order = np.lexsort((np.arange(len(block)), -cosines))[:k]
    return cosines[order], order.astype(np.int64) + first


# ---- the build --------------------------------------------------------------------------------

def _batch_count(corpus, categories: int) -> int:
    """Batches of categories: at least 8, and about 256 MB of rows each."""
    nbytes = corpus.shape[0] * corpus.shape[1] * corpus.dtype.itemsize
    return max(1, min(categories, max(8, -(-nbytes // (256 << 20)))))


def _batches(sizes: list, count: int) -> list:
    """Category indices split into `count` batches of about equal total size: the
    largest first, each to the lightest batch so far (ties to the lower batch)."""
    totals = [0] * count
    batches: list = [[] for _ in range(count)]
    for c in sorted(range(len(sizes)), key=lambda c: (-sizes[c], c)):
        k = min(range(count), key=lambda k: (totals[k], k))
        totals[k] += sizes[c]
        batches[k].append(c)
    return [sorted(batch) for batch in batches if batch]


def _config_dict(config) -> dict:
    if config is None:
        return {}
    if not isinstance(config, Mapping):
        raise TypeError(f"config must be a dict or None, not {type(config).__name__!r}")
    config = dict(config)
    kind = config.get("projection_kind", "Pca")
    if kind != "Pca":
        raise ValueError(f"a distributed build projects with PCA: projection_kind {kind!r} is not supported")
    if config.get("faithful") or config.get("query_space", "sphere") != "sphere":
        raise ValueError("a distributed build answers on the sphere: query_space must be \"sphere\" "
                         "and faithful false (use embedding_nearest for the original space)")
    return config


def _categories_of(categories, n: int) -> list:
    import dask.array as da

    if isinstance(categories, da.Array):
        categories = categories.compute()
    if isinstance(categories, str):
        raise TypeError("categories must be a sequence of str, not a str")
    # A NumPy or Dask array's scalars (numbers included) read as their text.
    categories = [c if isinstance(c, str) or not isinstance(c, np.generic) else str(c) for c in categories] \
        if not isinstance(categories, list) else categories
    for i, c in enumerate(categories):
        if not isinstance(c, str):
            raise TypeError(f"categories must be str: item {i} is {type(c).__name__!r}")
    if len(categories) != n:
        raise ValueError(f"categories length ({len(categories)}) != corpus length ({n})")
    return categories


def build_pipeline(corpus, categories: Sequence[str], *, projection: Optional[korvalen.PcaProjection] = None,
                   config: Optional[Mapping[str, Any]] = None, sample_rows: int = 20_000, seed: int = 0,
                   client=None) -> korvalen.Pipeline:
    """A Pipeline over the rows of the Dask array `corpus` (n × d, float32 or float64)
    labelled with `categories` (n str, a sequence or a Dask array), built on the
    cluster of `client` (default: Dask's current scheduler).

    `projection`: a fitted PcaProjection; when None, one is fitted with
    `fit_projection(corpus, sample_rows=sample_rows, seed=seed)`. `config`: a
    pipeline configuration dict with the "Pca" projection kind and sphere queries.
    The result equals `korvalen.Pipeline(categories, rows, projection=projection,
    config=config)` of the same rows.
    """
    import dask

    phases = _Phases()
    corpus = _rows_of(corpus)
    n = corpus.shape[0]
    categories = _categories_of(categories, n)
    config = _config_dict(config)
    if n < 3:
        raise ValueError("a pipeline needs at least 3 items")
    if projection is None:
        projection = fit_projection(corpus, sample_rows=sample_rows, seed=seed)
    elif not isinstance(projection, korvalen.PcaProjection):
        raise TypeError(f"projection must be a korvalen.PcaProjection, not {type(projection).__name__!r}")
    if corpus.shape[1] != projection.dimensionality:
        raise ValueError(f"the corpus has {corpus.shape[1]} dimensions, but the projection expects "
                         f"{projection.dimensionality}")
    phases.done("projection", projection.dimensionality)

    def compute(*values):
        if client is not None:
            return client.compute(list(values), sync=True)
        return list(dask.compute(*values))

    def ship(values: list) -> list:
        """Large task arguments sent to the cluster once, ahead of the task graph."""
        return client.scatter(values) if client is not None and values else values

    # Kept categories in first-appearance order; code = kept index, -1 for none.
    names, first_seen, codes_all = np.unique(np.asarray(categories, dtype=object), return_index=True,
                                             return_inverse=True)
    counts = np.bincount(codes_all, minlength=len(names))
    min_size = int(config.get("min_category_size", 1))
    order = [u for u in np.argsort(first_seen, kind="stable") if counts[u] >= min_size]
    kept_of_unique = np.full(len(names), -1, dtype=np.int64)
    kept_of_unique[order] = np.arange(len(order))
    codes = kept_of_unique[codes_all.reshape(-1)]
    kept_names = [str(names[u]) for u in order]
    sorted_rows = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[sorted_rows], np.arange(len(order) + 1))
    members = [sorted_rows[bounds[c]:bounds[c + 1]].astype(np.int64) for c in range(len(order))]

    blocks, starts = _blocks(corpus)
    shared = dask.delayed(projection, pure=True)
    task = dask.delayed

    def gathered(buckets):
        """For rows grouped into buckets (bucket per row, -1 for none): the delayed
        pieces of each bucket, block by block; the rows are split where they are."""
        pieces = [[] for _ in range(int(buckets.max(initial=-1)) + 1)]
        slices = [buckets[starts[b]:starts[b + 1]].astype(np.int32) for b in range(len(blocks))]
        wanted = [[int(c) for c in np.unique(block_buckets) if c >= 0] for block_buckets in slices]
        for b, (block, block_buckets) in enumerate(zip(blocks, ship(slices))):
            split = task(_split_task, pure=True)(block, block_buckets, wanted[b])
            for c in wanted[b]:
                pieces[c].append(task(operator.getitem, pure=True)(split, c))
        return pieces

    # The categories go to the workers in batches of about equal rows (a task per
    # category would make thousands of small transfers); each batch's rows are
    # split out of every block and gathered to one worker.
    batches = _batches([len(m) for m in members], _batch_count(corpus, len(order)))
    batch_of_category = np.full(len(order) + 1, -1, dtype=np.int64)
    for k, batch in enumerate(batches):
        batch_of_category[batch] = k
    pieces = gathered(batch_of_category[codes])
    item_tasks = [task(_items_task, pure=True)(shared, int(starts[b]), block) for b, block in enumerate(blocks)]
    batch_members = ship([[members[c] for c in batch] for batch in batches])
    batch_tasks = [task(_batch_task, pure=True)(shared, config, [kept_names[c] for c in batch], batch_members[k],
                                                *pieces[k]) for k, batch in enumerate(batches)]
    phases.done("plan", len(order))
    item_parts, batch_parts = compute(item_tasks, batch_tasks)
    category_parts = [None] * len(order)
    for batch, parts in zip(batches, batch_parts):
        for c, part in zip(batch, parts):
            category_parts[c] = part
    phases.done("items and categories", n)

    # The bridges block by block, and each domain group's inner sphere (from the
    # group's rows gathered to one worker), in one pass over the corpus.
    layer, context, groups = korvalen.Pipeline._layer_start(projection, config, category_parts)
    phases.done("spatial quality and domain groups", len(groups))
    shared_context = task(context, pure=True)
    sources = ship([codes[starts[b]:starts[b + 1]] for b in range(len(blocks))])
    bridge_tasks = [task(_bridges_task, pure=True)(shared_context, config, sources[b], int(starts[b]), block)
                    for b, block in enumerate(blocks)]
    group_tasks = []
    if len(groups) >= 2:
        group_of_category = np.full(len(order) + 1, -1, dtype=np.int64)
        for g, group in enumerate(groups):
            group_of_category[group] = g
        group_pieces = gathered(group_of_category[codes])
        group_members = ship([np.concatenate([members[c] for c in group]) for group in groups])
        group_sizes = [np.array([len(members[c]) for c in group], dtype=np.int64) for group in groups]
        group_tasks = [task(_group_task, pure=True)(shared, config, group_members[g], group_sizes[g],
                                                    *group_pieces[g])
                       for g in range(len(groups))]
    bridge_parts, group_parts = compute(bridge_tasks, group_tasks)
    phases.done("bridges and group inner spheres", n)
    layer = korvalen.Pipeline._layer_graph(projection, config, layer, bridge_parts)
    phases.done("category graph", len(order))
    pipeline = korvalen.Pipeline._assemble(projection, config, categories, item_parts, layer, group_parts)
    phases.done("assembly", n)
    return pipeline


def embedding_nearest(corpus, query, k: int = 10, *, client=None) -> list:
    """The k rows of the Dask array `corpus` nearest to `query` in the original space:
    a list of (id, distance) pairs, nearest first, where id is the row's pipeline id
    ("s-0042" for row 42) and distance the angle in radians between the row and the
    query (ties by lower row index). A map over blocks (each keeps its k best) and a
    merge on the client; zero rows rank as orthogonal."""
    import dask

    corpus = _rows_of(corpus)
    q = np.asarray(query, dtype=np.float64).reshape(-1)
    if q.shape[0] != corpus.shape[1]:
        raise ValueError(f"query has dimension {q.shape[0]}, but the corpus has {corpus.shape[1]}")
    if not np.all(np.isfinite(q)):
        raise ValueError("query must be finite")
    if k <= 0:
        return []
    q = _scaled(q)  # the direction only: no overflow or underflow in the norm
    norm = np.linalg.norm(q)
    q = q / norm if norm > 0 else q
    blocks, starts = _blocks(corpus)
    tasks = [dask.delayed(_nearest_task, pure=True)(block, int(starts[b]), q, k) for b, block in enumerate(blocks)]
    parts = client.compute(tasks, sync=True) if client is not None else dask.compute(*tasks)
    cosines = np.concatenate([p[0] for p in parts])
    indices = np.concatenate([p[1] for p in parts])
    best = np.lexsort((indices, -cosines))[:k]
    return [(_item_id(int(indices[i])), float(np.arccos(cosines[i]))) for i in best]


def _item_id(index: int) -> str:
    return f"s-{index:04d}"
