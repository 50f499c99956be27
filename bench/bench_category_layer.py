"""Category layer build (C++ driver) against the PCA fit of the same corpus.

The layer is rebuilt for every pipeline, tuner trial and self-tune iteration, so its
cost is measured relative to the weighted PCA fit a default pipeline runs first:
20,000 items x 384 dimensions in 50 categories, default configuration (100,000
Voronoi and coverage samples, 30,000 exclusivity samples per category).

Rows: the layer without inner spheres (grouping, summaries, spatial quality, bridges,
graph, domain groups), the spatial-quality record alone, and the full default build,
whose domain-group inner spheres fit PCA and kernel PCA on thousands of members.
"""
import subprocess
from typing import Iterable

from run import Row, cpp_driver

N, DIM, CATEGORIES, NOISE = 20000, 384, 50, 1.0


def _run(*extra: str, repeat: int) -> dict[str, float]:
    driver = cpp_driver("bench_category_layer")
    out = subprocess.run([str(driver), str(N), str(DIM), str(CATEGORIES), str(NOISE), str(repeat), *extra],
                         check=True, capture_output=True, text=True).stdout
    return {name: float(value) for name, value in (line.split() for line in out.splitlines())}


def bench_category_layer() -> Iterable[Row]:
    t = _run("parts", repeat=3)
    peer = "korvalen weighted PCA fit (same corpus)"
    yield Row(f"layer build, no inner spheres ({N}x{DIM}, {CATEGORIES} cats)", t["layer_without_inner"], peer,
              t["pca_fit"], "<= 1.0x")
    yield Row("  of which spatial quality (default samples)", t["spatial_quality"], peer, t["pca_fit"], "")


def bench_category_layer_full() -> Iterable[Row]:
    t = _run(repeat=1)
    what = (f"layer build, defaults ({int(t['group_inner_spheres'])} group inner spheres, "
            f"{int(t['kernel_group_inner_spheres'])} kernel)")
    yield Row(what, t["layer_build"], "korvalen weighted PCA fit (same corpus)", t["pca_fit"], "<= 1.0x")


BENCHMARKS = {
    "category_layer": bench_category_layer,
    "category_layer_full": bench_category_layer_full,
}
