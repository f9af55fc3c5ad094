"""Near-interface six integrals (_vicinal.near_interface_six_batch): time for
2000 mixed nodes on one thread and on all cores, and the ratio against a
straightforward NumPy/SciPy evaluation of the same integrals (fixed Gauss
panels on the same path: sine-detoured head, real-axis segment, and the two
45-degree rays with scipy's hankel1/hankel2, vectorised over nodes and
points). The fixed panels use 544 points per node and happen to reach 1e-14
on these nodes; the compiled adaptive path spends about 1800 evaluations per
node (three Gauss panels per head piece and per ray panel, ray panels until
two in a row are quiet), so it has to be more than three times as cheap per
evaluation to win. Target: at least 1.8x the NumPy/SciPy time on one thread.

With VICINAL_BEFORE set to a folder holding an earlier build of the modules,
the earlier and the current build also run in alternating processes pinned
to one core (several rounds, best of each), and the ratio is printed against
the target of 3x.

    .venv/bin/python bench/bench_vicinal.py
"""

import cmath
import os
import subprocess
import sys

import numpy as np
from numpy.polynomial.legendre import leggauss
from scipy import special

from benchutil import best_of, progress, run_child, summary_row

N = 2000
K_P = 1.0
K_M = cmath.sqrt(10 - 3j)
ARGS = dict(rtol=1e-9, lam_mult=2.0, depth=10, detour=0.5)
GX, GW = leggauss(16)
MIN_RATIO = 1.8  # one thread against the NumPy/SciPy fixed panels


def nodes(n=N):
    rng = np.random.default_rng(42)
    rho = np.where(rng.random(n) < 0.1, 0.0, rng.uniform(0.0, 3.0, n))
    z = np.where(rng.random(n) < 0.2, 0.0, rng.uniform(0.0, 1.0, n))
    zp = np.where(rng.random(n) < 0.2, 0.0, -rng.uniform(0.0, 1.0, n))
    z = np.where((rho == 0) & (z - zp == 0), 0.5, z)
    return rho, z, zp


def compiled(rho, z, zp):
    import _vicinal as V

    return V.near_interface_six_batch(K_P, K_M, rho, z, zp, gx=GX, gw=GW, **ARGS)


# --------------------------------------------------------------------------
# NumPy/SciPy: the same path with fixed panels.

def gamma_cut(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def core(lam, z, zp):
    g_p, g_m = gamma_cut(lam, K_P), gamma_cut(lam, K_M)
    e = np.exp(-g_p * z + g_m * zp)
    u = 2 * lam * e / (g_p + g_m)
    v = 2 * lam * e / (K_P**2 * g_m + K_M**2 * g_p)
    w = (g_p - g_m) * v
    return np.stack([u, v, w, -g_p * w, -g_p * g_m * v, g_m * w])


def panels(edges):
    """Gauss nodes and weights on consecutive panels; edges (..., m + 1)."""
    a, b = edges[..., :-1, None], edges[..., 1:, None]
    t = 0.5 * (a + b) + 0.5 * (b - a) * GX
    w = 0.5 * (b - a) * GW
    return t.reshape(*edges.shape[:-1], -1), w.reshape(*edges.shape[:-1], -1)


def numpy_six(rho, z, zp):
    kk = max(K_P, abs(K_M))
    a = 1.1 * kk
    lam_s = max(ARGS["lam_mult"] * kk, 1.1 * max(K_P, K_M.real + abs(K_M.imag)))
    r, s = rho[:, None], (z - zp)[:, None]
    zz, zzp = z[:, None], zp[:, None]
    # Head: 14 panels on the sine detour.
    H = np.maximum(np.minimum(ARGS["detour"] / np.maximum(r, 1e-12), 0.35 * a), 1e-6 * a)
    t, w = panels(np.linspace(0.0, a, 15))
    lam = t + 1j * H * np.sin(np.pi * t / a)
    dlam = 1 + 1j * (np.pi / a) * H * np.cos(np.pi * t / a)
    total = (core(lam, zz, zzp) * special.jv(0, lam * r) * dlam * w).sum(-1)
    # Real-axis segment: 4 panels.
    t, w = panels(np.linspace(a, lam_s, 5))
    lam = t + 0j
    total += (core(lam, zz, zzp) * special.jv(0, lam * r) * w).sum(-1)
    # Rays: panels doubling from scale/4 to 64 scale.
    scale = np.sqrt(2.0) / (r + s)
    edges = np.concatenate([np.zeros_like(scale), scale / 4 * (2.0 ** np.arange(1, 9) - 1)], -1)
    t, w = panels(edges)
    d = np.exp(1j * np.pi / 4)
    for direction, hankel in ((d, special.hankel1), (np.conj(d), special.hankel2)):
        lam = lam_s + direction * t
        with np.errstate(invalid="ignore"):  # hankel(0, 0) is NaN where rho = 0
            fac = np.where(r > 0, 0.5 * hankel(0, lam * r), 0.5) * direction
        total += (core(lam, zz, zzp) * fac * w).sum(-1)
    return total.T


def numpy_batched(rho, z, zp, chunk=100):
    return np.concatenate([numpy_six(rho[i:i + chunk], z[i:i + chunk], zp[i:i + chunk])
                           for i in range(0, len(rho), chunk)])


# --------------------------------------------------------------------------

def child():
    rho, z, zp = nodes()
    print(best_of(lambda: compiled(rho, z, zp), repeat=2))


def pinned_time(before=None, core=None, rounds=3):
    """Best of `rounds` alternations of one-thread children pinned to `core`
    (the current build, and the build in `before` first on the path)."""
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    core = sorted(os.sched_getaffinity(0))[-1] if core is None else core
    best = {"after": float("inf"), "before": float("inf")}
    for _ in range(rounds):
        for which in ("before", "after"):
            e = dict(env)
            if which == "before":
                e["PYTHONPATH"] = before
            out = subprocess.run([sys.executable, __file__, "--child"], env=e, check=True,
                                 capture_output=True, text=True,
                                 preexec_fn=lambda: os.sched_setaffinity(0, {core})).stdout
            best[which] = min(best[which], float(out.split()[-1]))
    return best["before"], best["after"]


def main():
    ncpu = os.cpu_count() or 1
    t1 = float(run_child(__file__, ["--child"], 1).split()[-1])
    tn = float(run_child(__file__, ["--child"], ncpu).split()[-1])
    rho, z, zp = nodes()
    sub = slice(0, 400)  # NumPy on a fifth of the nodes, scaled to all
    t_np = best_of(lambda: numpy_batched(rho[sub], z[sub], zp[sub]), repeat=2) * N / 400
    vc = compiled(rho[sub], z[sub], zp[sub])
    vn = numpy_batched(rho[sub], z[sub], zp[sub])
    dev = np.max(np.abs(vc - vn) / np.abs(vc).max(axis=1, keepdims=True))
    print(f"near_interface_six_batch, {N} mixed nodes (k_p = 1, k_m = sqrt(10 - 3j), "
          f"rtol 1e-9, 16-point rule):")
    print(f"  compiled, 1 thread       {t1 * 1e3:9.1f} ms  ({t1 / N * 1e6:.0f} us/node)")
    print(f"  compiled, {ncpu} threads      {tn * 1e3:9.1f} ms  (speed-up {t1 / tn:.2f}, "
          f"parallel efficiency {t1 / tn / ncpu:.0%})")
    print(f"  NumPy/SciPy fixed panels {t_np * 1e3:9.1f} ms  ({t_np / N * 1e6:.0f} us/node; ratio "
          f"to 1 thread {t_np / t1:.1f}x (target {MIN_RATIO:g}x), to {ncpu} threads "
          f"{t_np / tn:.1f}x; max deviation {dev:.1e} of a row's largest value)")
    before = os.environ.get("VICINAL_BEFORE")
    if before:
        progress("before/after: alternating pinned one-thread processes")
        t_old, t_new = pinned_time(before)
        print(f"  before/after on one pinned core, alternating processes, best of 3: "
              f"{t_old / N * 1e6:.0f} -> {t_new / N * 1e6:.0f} us/node "
              f"({t_old / t_new:.2f}x, target 3x; earlier build from {before})")
    summary_row("near_interface_six_batch", f"{N} nodes, rtol {ARGS['rtol']:g}", t1, t_np,
                tn if ncpu > 1 else None, ncpu if ncpu > 1 else None, min_ratio=MIN_RATIO,
                ref="NumPy/SciPy")


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        main()
