"""Benchmarks: korvalen against its peers, measured side by side in one run.

    python bench/run.py              # every benchmark
    python bench/run.py geometry     # only those whose name contains "geometry"

Each benchmark yields rows (what, korvalen seconds, peer name, peer seconds, goal);
the table shows the ratio korvalen / peer (below 1 means korvalen is faster).
Timings are the best of a few repeats. Peers that are not installed are skipped
(pip install '.[bench]').
"""
from __future__ import annotations

import math
import sys
import time
from dataclasses import dataclass
from typing import Callable, Iterable

import korvalen


@dataclass
class Row:
    what: str
    ours: float
    peer: str
    theirs: float
    goal: str = ""


def best_of(fn: Callable[[], object], repeat: int = 5) -> float:
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


# --- geometry ---------------------------------------------------------------------------
def bench_geometry_angular_distance() -> Iterable[Row]:
    n = 100_000
    a = korvalen.SphericalPoint(1.0, 0.3, 1.1)
    b = korvalen.SphericalPoint(1.0, 2.2, 0.4)
    ad = korvalen.angular_distance

    def ours():
        for _ in range(n):
            ad(a, b)

    def angular_py(t1, p1, t2, p2):
        s1, s2 = math.sin(p1), math.sin(p2)
        u = (s1 * math.cos(t1), s1 * math.sin(t1), math.cos(p1))
        v = (s2 * math.cos(t2), s2 * math.sin(t2), math.cos(p2))
        cx = u[1] * v[2] - u[2] * v[1]
        cy = u[2] * v[0] - u[0] * v[2]
        cz = u[0] * v[1] - u[1] * v[0]
        return math.atan2(math.sqrt(cx * cx + cy * cy + cz * cz), u[0] * v[0] + u[1] * v[1] + u[2] * v[2])

    def theirs():
        for _ in range(n):
            angular_py(0.3, 1.1, 2.2, 0.4)

    yield Row("angular_distance x100k calls", best_of(ours), "pure Python (math)", best_of(theirs),
              "<= 0.33x")


BENCHMARKS: dict[str, Callable[[], Iterable[Row]]] = {
    "geometry.angular_distance": bench_geometry_angular_distance,
}


def main(argv: list[str]) -> int:
    selected = [name for name in BENCHMARKS if not argv or any(a in name for a in argv)]
    if not selected:
        print("no benchmark matches", argv, "; known:", ", ".join(BENCHMARKS))
        return 2
    header = f"{'benchmark':<44} {'korvalen':>11} {'peer':<34} {'peer time':>11} {'ratio':>8}  goal"
    print(header)
    print("-" * len(header))
    for name in selected:
        try:
            rows = list(BENCHMARKS[name]())
        except ImportError as exc:
            print(f"{name:<44} skipped: {exc}")
            continue
        for r in rows:
            ratio = r.ours / r.theirs if r.theirs > 0 else math.nan
            print(f"{r.what:<44} {r.ours * 1e3:>9.2f}ms {r.peer:<34} {r.theirs * 1e3:>9.2f}ms "
                  f"{ratio:>7.3f}x  {r.goal}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
