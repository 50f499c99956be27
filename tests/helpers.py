"""Helpers shared by the test files: the synthetic corpora and unit vectors of
spherical angles."""
import numpy as np


def clusters(n, dim, groups, seed, spread=1.0, noise=1.0, cyclic=False, prefix="g"):
    """`n` rows around `groups` random centres drawn as N(0, spread²) per coordinate,
    each row its centre plus N(0, noise²) per coordinate. Row i belongs to group
    i mod groups when `cyclic`, else to a group drawn at random. Returns the
    categories ("{prefix}{group}") and the rows."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(groups, dim)) * spread
    labels = np.arange(n) % groups if cyclic else rng.integers(0, groups, size=n)
    x = centres[labels] + noise * rng.normal(size=(n, dim))
    return [f"{prefix}{v}" for v in labels], x


def unit(theta, phi):
    """Unit vectors (..., 3) of polar angles `phi` from +z and azimuths `theta`."""
    theta, phi = np.asarray(theta, dtype=float), np.asarray(phi, dtype=float)
    return np.stack([np.sin(phi) * np.cos(theta), np.sin(phi) * np.sin(theta), np.cos(phi)], axis=-1)


def unit_vectors(points):
    """Unit directions (n, 3) of point dicts holding "theta" and "phi", such as
    Pipeline.exported_points()."""
    return unit([p["theta"] for p in points], [p["phi"] for p in points]).reshape(-1, 3)
