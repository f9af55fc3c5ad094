"""Below-ground and transmitted six-integral batches: nodes per second for
2000 mixed nodes on 1 thread and on all cores, parallel efficiency, and the
ratio against the NumPy path integral of the same integrands (scipy's
adaptive Gauss-Kronrod along a detour, tests/ground_six_np.py) at equal
accuracy, timed on a sample of the nodes.

    .venv/bin/python bench/bench_somm_below.py [--nodes N] [--sample M]

With SOMM_BELOW_BEFORE set to a folder holding an earlier build of the
modules, both batches of the earlier and the current build also run in
alternating one-thread processes pinned to one core (best of 3 rounds).
"""

import argparse
import os
import subprocess
import sys

import numpy as np
from numpy.polynomial.legendre import leggauss

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from benchutil import best_of, run_child, summary_row  # noqa: E402

K0 = 2 * np.pi
K_LOSSY = K0 * np.sqrt(10 - 5j)
GX, GW = leggauss(16)
RTOL = 1e-10  # engine agrees with the tight references to 1e-12 .. 4e-11 of max|I| here
# quad_vec's requested tolerance at which its error matches the engine's
# (measured 2e-11 of max|I|): its own estimate is very pessimistic here.
NP_EPSREL = 1e-4


def nodes(n, seed=1):
    """Mixed geometry: rho from 0 to 3 wavelengths, depths from near the
    interface (slow, oscillatory tails) to a wavelength."""
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0.0, 3.0, n)
    rho[::10] = 0.0
    z = 10 ** rng.uniform(-1.7, 0.0, n)
    zp = -(10 ** rng.uniform(-1.7, -0.5, n))
    return rho, z, zp


def run_batches(n):
    import _accelerators as A
    rho, z, zp = nodes(n)
    common = dict(rtol_fine=RTOL, depth=10, detour=0.5, gx=GX, gw=GW, selfconv=False,
                  rtol_coarse=1e-6, depth_coarse=6, detour_coarse=0.4, gxc=GX, gwc=GW,
                  max_panels=200)
    below = lambda: A.below_six_integrals_batch(K0, K_LOSSY, rho, z, **common)
    trans = lambda: A.transmitted_six_integrals_batch(K0, K_LOSSY, rho, z, zp, False, **common)
    return below, trans


def child(n):
    below, trans = run_batches(n)
    below(), trans()  # warm-up (thread team, pages)
    print(best_of(below, 2), best_of(trans, 2))


def numpy_reference(m):
    """Seconds per node of the NumPy path integral at NP_EPSREL, and the
    largest error of it and of the engine against an epsrel 1e-13 run."""
    import time

    import ground_six_np as g
    below, trans = run_batches(m)
    rho, z, zp = nodes(m)
    vb, vt = below()[0], trans()[0]
    out = {}
    for kind, vals in (("below", vb), ("transmitted", vt)):
        t_np, err_np, err_c = 0.0, 0.0, 0.0
        for i in range(m):
            if kind == "below":
                f = lambda lam: g.below_six(lam, rho[i], z[i], K0, K_LOSSY)  # noqa: E731
                h = z[i]
            else:
                f = lambda lam: g.transmitted_six(lam, rho[i], z[i], zp[i], K0, K_LOSSY)  # noqa
                h = z[i] + abs(zp[i])
            t0 = time.perf_counter()
            v, _ = g.path_integral(f, K0, K_LOSSY, rho[i], h, 0.5, epsrel=NP_EPSREL)
            t_np += time.perf_counter() - t0
            ref, _ = g.path_integral(f, K0, K_LOSSY, rho[i], h, 0.3, epsrel=1e-13)
            scale = np.abs(ref).max()
            err_np = max(err_np, np.abs(v - ref).max() / scale)
            err_c = max(err_c, np.abs(vals[i] - ref).max() / scale)
        out[kind] = (t_np / m, err_np, err_c)
    return out


def pinned_before_after(before, n, rounds=3):
    """Best one-thread times (below, transmitted) of the build in `before`
    and of the current build, from alternating processes on one core."""
    core = sorted(os.sched_getaffinity(0))[-1]
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    best = {False: [float("inf")] * 2, True: [float("inf")] * 2}
    for _ in range(rounds):
        for old in (True, False):
            e = dict(env, PYTHONPATH=before) if old else env
            out = subprocess.run([sys.executable, __file__, "--child", str(n)], env=e, check=True,
                                 capture_output=True, text=True,
                                 preexec_fn=lambda: os.sched_setaffinity(0, {core})).stdout
            best[old] = [min(a, float(b)) for a, b in zip(best[old], out.split())]
    return best[True], best[False]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=2000)
    ap.add_argument("--sample", type=int, default=3)
    args = ap.parse_args()
    ncpu = os.cpu_count() or 1
    times = {}
    for t in sorted({1, ncpu}):
        out = run_child(__file__, ["--child", str(args.nodes)], t).split()
        times[t] = tuple(float(x) for x in out)
    ref = numpy_reference(args.sample)
    before = os.environ.get("SOMM_BELOW_BEFORE")
    if before:
        old, new = pinned_before_after(before, args.nodes)
    print(f"six-integral batches: {args.nodes} mixed nodes, k_p = 2 pi, "
          f"k_m = 2 pi sqrt(10 - 5j), rtol {RTOL:g}, 16-point rule")
    for j, kind in enumerate(("below", "transmitted")):
        t_np, err_np, err_c = ref[kind]
        print(f"  {kind}:")
        print(f"    NumPy path integral (sample of {args.sample}): {t_np * 1e3:9.2f} ms/node, "
              f"max err {err_np:.1e}; engine max err {err_c:.1e}")
        for t, tm in times.items():
            per = tm[j] / args.nodes
            print(f"    engine, {t:2d} thread(s): {args.nodes / tm[j]:10.0f} nodes/s   "
                  f"NumPy/engine = {t_np / per:7.1f}x")
        if len(times) > 1:
            s = times[1][j] / times[ncpu][j]
            print(f"    scaling 1 -> {ncpu} threads: {s:.2f}x (efficiency {s / ncpu:.0%})")
        many = len(times) > 1
        if before:
            print(f"    before/after on one pinned core, alternating processes: "
                  f"{old[j] / args.nodes * 1e6:.1f} -> {new[j] / args.nodes * 1e6:.1f} us/node "
                  f"({old[j] / new[j]:.2f}x; earlier build from {before})")
        summary_row(f"{kind}_six_integrals_batch", f"{args.nodes} nodes, rtol {RTOL:g}", times[1][j],
                    t_np * args.nodes, times[ncpu][j] if many else None, ncpu if many else None,
                    ref="SciPy quad_vec")


if __name__ == "__main__":
    if "--child" in sys.argv:
        child(int(sys.argv[sys.argv.index("--child") + 1]))
    else:
        main()
