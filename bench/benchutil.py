"""Helpers shared by the benchmark scripts."""
import os
import subprocess
import sys
import time


def best_of(fn, repeat=3, number=1):
    """Shortest mean wall time of `number` calls of fn(), over `repeat` runs."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def run_child(script, args, threads):
    """Run `script args` in a fresh interpreter with OMP_NUM_THREADS set (the
    OpenMP runtime reads it once per process) and NumPy's BLAS on one thread;
    returns its standard output."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               MKL_NUM_THREADS="1")
    return subprocess.run([sys.executable, script, *args], env=env, check=True,
                          capture_output=True, text=True).stdout
