"""Pipeline build with many small categories against the same items in few.

The category layer keeps a complete category graph, so its memory and part of its
time grow with the square of the category count; the domain-group agglomeration
used to grow with the cube (1,000 single-item categories took about 15 s, 4,000
about 290 s on the CI machine). Peer: the same 2,000 items (16 dimensions) in 20
categories, default configuration.
"""
from typing import Iterable

import numpy as np

from run import Row, best_of

N, DIM = 2000, 16


def bench_many_categories() -> Iterable[Row]:
    import korvalen

    emb = np.random.default_rng(0).normal(size=(N, DIM))
    single = [f"c{i}" for i in range(N)]
    few = [f"c{i % 20}" for i in range(N)]
    ours = best_of(lambda: korvalen.Pipeline(single, emb), repeat=1)
    theirs = best_of(lambda: korvalen.Pipeline(few, emb), repeat=1)
    yield Row(f"pipeline build, {N} single-item categories", ours, f"same {N} items in 20 categories", theirs,
              "<= 20x")


BENCHMARKS = {"many_categories": bench_many_categories}
