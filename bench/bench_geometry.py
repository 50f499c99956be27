"""Geometry call overhead."""
import math
from typing import Iterable

import korvalen
from run import Row, best_of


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


BENCHMARKS = {
    "geometry.angular_distance": bench_geometry_angular_distance,
}
