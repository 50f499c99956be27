"""Benchmarks: korvalen against its peers, measured side by side in one run.

    python bench/run.py              # every benchmark
    python bench/run.py geometry     # only those whose name contains "geometry"

Benchmarks live in bench_<area>.py modules beside this file, each with a
BENCHMARKS dict {name: function yielding Row}; this runner collects them all.
Each benchmark yields rows (what, korvalen seconds, peer name, peer seconds, goal);
the table shows the ratio korvalen / peer (below 1 means korvalen is faster).
Timings are the best of a few repeats. Peers that are not installed are skipped
(pip install '.[bench]').
"""
from __future__ import annotations

import importlib
import math
import pathlib
import sys
import time
from dataclasses import dataclass
from typing import Callable, Iterable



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


def cpp_driver(name: str) -> pathlib.Path:
    """Builds (incrementally) and returns the C++ benchmark driver bench/cpp/<name>.cpp.

    Drivers exercise core code that has no Python face of its own; they read their
    parameters from argv and print results for the Python side to compare."""
    import shutil
    import subprocess

    root = pathlib.Path(__file__).resolve().parents[1]
    build = root / "build" / "bench-cpp"
    cmake = shutil.which("cmake")
    if cmake is None:
        raise ImportError("cmake is needed to build the C++ benchmark drivers")
    # Configure every time (cheap) so that newly added driver files get a target.
    subprocess.run([cmake, "-S", str(root), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVALEN_BUILD_EXTENSION=OFF", "-DKORVALEN_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(build), "--target", name, "-j", "2"], check=True,
                   stdout=subprocess.DEVNULL)
    return build / name


def discover() -> dict[str, Callable[[], Iterable[Row]]]:
    """Collects BENCHMARKS from every bench_*.py module beside this file."""
    found: dict[str, Callable[[], Iterable[Row]]] = {}
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    for path in sorted(here.glob("bench_*.py")):
        module = importlib.import_module(path.stem)
        found.update(getattr(module, "BENCHMARKS", {}))
    return found


def main(argv: list[str]) -> int:
    BENCHMARKS = discover()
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
