"""A process forked after threaded calls stays usable.

The OpenMP runtime keeps the forking thread's pool of workers across fork(),
but the workers exist only in the parent: without the modules' fork handler
the child's first parallel call waits for them forever. Each case runs in its
own interpreter, after a threaded call of an entry, with only that entry's
module imported (each module must protect a process on its own): a child made
by os.fork() and a pool with the fork start method must then compute exactly
the parent's result (results do not depend on the number of threads).
"""
import os
import pickle
import subprocess
import sys
import warnings
from multiprocessing import get_context
from pathlib import Path

import numpy as np
import pytest

import fuzz_registry as reg

HERE = Path(__file__).parent
LIMIT = 60.0  # seconds: a hang guard; each case takes about a second
SEED = 1234
MODULES = ("_accelerators", "_vicinal")

# Entries with parallel regions of every kind: dynamic one-node-per-item
# (engine batches, half-space, _vicinal), static blocks (assembly,
# projection), per-thread scratch sized by the team (enrichment, fused
# remainder block, field tensor), an explicit team size (razor moments).
ENTRIES = [
    ("_accelerators", "below_six_integrals_batch"),
    ("_accelerators", "transmitted_six_integrals_batch"),
    ("_accelerators", "somm_six_integrals_batch"),
    ("_accelerators", "assemble_Z_bspline"),
    ("_accelerators", "seg_seg_full_moments_bspline"),
    ("_accelerators", "assemble_Z_enrich"),
    ("_accelerators", "sommerfeld_remainder_bspline_Q"),
    ("_accelerators", "remainder_field_proj_batch"),
    ("_accelerators", "sinusoidal_field_tensor"),
    ("_accelerators", "razor_seg_moments"),
    ("_vicinal", "near_interface_six_batch"),
]


def _bits(res):
    """The result as bytes, so equality is bit-for-bit (NaN included)."""
    if isinstance(res, tuple):
        return [_bits(r) for r in res]
    a = np.asarray(res)
    return (a.dtype.str, a.shape, a.tobytes())


def _call(module, name):
    import importlib

    f = getattr(importlib.import_module(module), name)
    return _bits(f(**reg.REGISTRY[name](np.random.default_rng(SEED))))


def _pool_call(args):
    return _call(*args)


def run_case(module, name):
    """Child side: parent call, a forked child's call, a fork pool's calls."""
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
    parent = _call(module, name)
    others = [m for m in MODULES if m != module and m in sys.modules]
    assert not others, f"{others} imported as well"

    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            with os.fdopen(w, "wb") as out:
                pickle.dump(_call(module, name), out)
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as inp:
        child = pickle.load(inp)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert child == parent, "a forked child computed another result"

    with get_context("fork").Pool(2) as pool:
        pooled = pool.map(_pool_call, [(module, name)] * 4)
    assert all(p == parent for p in pooled), "a fork pool computed another result"
    print("ok")


@pytest.mark.parametrize("module,name", ENTRIES)
def test_fork_after_threaded_call(module, name):
    # Four threads, so the parent's call really starts a team of workers.
    env = dict(os.environ, OMP_NUM_THREADS="4")
    proc = subprocess.run([sys.executable, __file__, module, name], cwd=HERE, env=env,
                          capture_output=True, text=True, timeout=LIMIT)
    assert proc.returncode == 0 and proc.stdout.split() == ["ok"], proc.stderr[-3000:]


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    run_case(sys.argv[1], sys.argv[2])
