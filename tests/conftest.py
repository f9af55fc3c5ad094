import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def gauss01(n):
    """Gauss-Legendre rule mapped to [0, 1]."""
    if n == 0:
        return np.zeros(0), np.zeros(0)
    x, w = np.polynomial.legendre.leggauss(n)
    return (x + 1.0) / 2.0, w / 2.0


def run_with_threads(code, n_threads, tmp_path, name):
    """Run `code` in a fresh interpreter with OMP_NUM_THREADS set (the OpenMP
    runtime reads it once per process); the code saves its result to the path
    in the variable OUT. Returns the loaded array."""
    out = tmp_path / f"{name}_{n_threads}.npy"
    env = dict(os.environ, OMP_NUM_THREADS=str(n_threads))
    script = f"OUT = {str(out)!r}\n" + textwrap.dedent(code)
    subprocess.run([sys.executable, "-c", script], check=True, env=env)
    return np.load(out)


# Bit-identities between twin kernels hold for the shipped build's code; the
# UndefinedBehaviorSanitizer instrumentation changes how g++ compiles the
# complex arithmetic of some instantiations, which moves results by an ulp.
exact_build_only = pytest.mark.skipif(
    bool(os.environ.get("ACCEL_SANITIZED")),
    reason="bit-identity of twin instantiations holds only in the uninstrumented build",
)


@pytest.fixture
def rng():
    return np.random.default_rng(42)


def pytest_report_header(config):
    import _accelerators
    import _vicinal

    return [f"_accelerators: {_accelerators.__file__}", f"_vicinal: {_vicinal.__file__}"]


def pytest_sessionstart(session):
    # The sanitizer pass must test the instrumented copies, not the installed ones.
    if os.environ.get("ACCEL_SANITIZED"):
        import _accelerators
        import _vicinal

        for module in (_accelerators, _vicinal):
            assert "sanitized-site" in module.__file__, module.__file__
