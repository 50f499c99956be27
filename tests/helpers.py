"""Helpers shared by the test files: the synthetic corpora, unit vectors of
spherical angles, and a child interpreter interrupted with Ctrl-C."""
import os
import signal
import subprocess
import sys
import time
from typing import NamedTuple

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


# Under AddressSanitizer (the CI's sanitizer job preloads its runtime) every call
# runs several times slower: the bounds on how soon Ctrl-C is honoured stretch by
# TIME_SCALE there, and results recorded from the release build do not apply.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
TIME_SCALE = 5.0 if SANITIZED else 1.0


class Interrupted(NamedTuple):
    out: str          # the child's standard output after its "started" line
    err: str          # its standard error
    sent: float       # time.monotonic() when SIGINT was sent
    waited: float     # seconds from the signal to the child's exit
    returncode: int


def interrupt_child(script, *, after, timeout):
    """Runs `script` in a child interpreter (this one's sys.path), waits for the
    line "started", sends SIGINT `after` seconds later and waits at most `timeout`
    seconds for the child to end (killed otherwise)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "started"
        time.sleep(after)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
        waited = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return Interrupted(out, err, sent, waited, proc.returncode)
