"""A benchmark corpus of more than 10,000 real MiniLM sentence embeddings.

bench/data/docstrings_minilm.f32 holds one MiniLM (all-MiniLM-L6-v2) embedding per
text: the first paragraph of a docstring of the Python standard library or of an
installed package (NumPy, SciPy, scikit-learn, pandas, networkx, SymPy, pytest, torch,
SQLAlchemy, ...), float32 little-endian, 384 values per row, unit length.
bench/data/docstrings_minilm.tsv labels each row "category<TAB>qualified name": the
category is the package (or the standard-library top-level module), at most 400 rows
each, every text distinct. bench/make_docstring_corpus.py regenerates both files.
Nothing is mixed or synthesised; nothing is downloaded.
"""
from __future__ import annotations

import pathlib

import numpy as np

DATA = pathlib.Path(__file__).resolve().parent / "data"
STEM = "docstrings_minilm"
DIM = 384


def _labels() -> list[tuple[str, str]]:
    text = (DATA / f"{STEM}.tsv").read_text(encoding="utf-8")
    return [tuple(line.split("\t", 1)) for line in text.splitlines()]


def corpus() -> tuple[np.ndarray, list[str]]:
    """(rows, categories): the real rows as float64 copies of their float32 values, and
    one category per row."""
    x = np.fromfile(DATA / f"{STEM}.f32", dtype="<f4")
    labels = _labels()
    if x.size != len(labels) * DIM:
        raise ValueError(f"{STEM}.f32 holds {x.size} values, {STEM}.tsv {len(labels)} rows of {DIM}")
    return x.reshape(-1, DIM).astype(np.float64), [category for category, _ in labels]


def names() -> list[str]:
    """The qualified name of the object whose docstring each row embeds."""
    return [name for _, name in _labels()]
