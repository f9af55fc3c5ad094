"""Swept and extended-kernel moment twins.

Prints: swept over 16 wavenumbers against 16 single calls, the cost of the
extended kernel in the swept form (every pair eligible, the worst case), the
complex-wavenumber kernel against the real one, and the swept kernel against
a vectorised NumPy evaluation of the same sums (one thread each), plus the
thread scaling of the swept kernel.
"""
import json
import sys

import numpy as np

from benchutil import best_of, cores, run_child, summary_row

N, N_QP, D, N_K = 200, 8, 2, 16



def inputs():
    rng = np.random.default_rng(0)
    l = rng.uniform(-5, 5, (N, 3))
    r = l + rng.uniform(-0.1, 0.1, (N, 3))
    x, w = np.polynomial.legendre.leggauss(N_QP)
    ks = np.linspace(0.5, 8.0, N_K)
    return l, r, (x + 1) / 2, w / 2, ks


def numpy_swept(l, r, t, w, ks, a2=1e-6, chunk=20):
    L = np.linalg.norm(r - l, axis=1)
    pts = (1 - t)[None, :, None] * l[:, None, :] + t[None, :, None] * r[:, None, :]
    u = t[None, :] * L[:, None]
    wl = w[None, :] * L[:, None]
    pw = np.stack([wl * u**p for p in range(D + 1)])
    J = np.empty((len(ks), D + 1, D + 1, len(l), len(l)), complex)
    for i0 in range(0, len(l), chunk):
        d = pts[i0:i0 + chunk, None, :, None, :] - pts[None, :, None, :, :]
        R = np.sqrt(np.einsum("ijabc,ijabc->ijab", d, d) + a2)
        for kk, k in enumerate(ks):
            G = np.exp(-1j * k * R) / (4 * np.pi * R)
            J[kk, :, :, i0:i0 + chunk] = np.einsum("pia,qjb,ijab->pqij", pw[:, i0:i0 + chunk], pw,
                                                   G, optimize=True)
    return J


def child(what):
    import _accelerators as acc

    l, r, t, w, ks = inputs()
    g = np.zeros(N, np.int64)
    f = {
        "swept": lambda: acc.seg_seg_full_moments_bspline_swept(l, r, l, r, 1e-6, ks, D, t, w),
        "singles": lambda: [acc.seg_seg_full_moments_bspline(l, r, l, r, 1e-6, k, D, t, w) for k in ks],
        "swept_ek": lambda: acc.seg_seg_full_moments_bspline_swept_ek(l, r, l, r, 1e-6, ks, D, t, w, g, g, 1e-3),
        "single": lambda: acc.seg_seg_full_moments_bspline(l, r, l, r, 1e-6, 2.0, D, t, w),
        "cplx": lambda: acc.seg_seg_full_moments_bspline_cplx(l, r, l, r, 1e-6, 2.0 - 0.1j, D, t, w),
        "numpy": lambda: numpy_swept(l, r, t, w, ks),
    }[what]
    print(json.dumps(best_of(f, 1 if what == "numpy" else 3)))


def run(what, threads):
    return json.loads(run_child(__file__, [what], threads))


def main():
    n = cores()
    t = {w: run(w, 1) for w in ["swept", "singles", "swept_ek", "single", "cplx", "numpy"]}
    tn = run("swept", n)
    pairs = N * N * N_QP * N_QP
    print(f"Moment twins, {N}x{N} segments, n_qp={N_QP}, D={D}, {N_K} wavenumbers, one thread")
    print(f"  swept          : {t['swept'] * 1e3:8.1f} ms  {t['swept'] / pairs / N_K * 1e9:6.2f} ns/point pair/k")
    print(f"  16 single calls: {t['singles'] * 1e3:8.1f} ms  -> swept is {t['singles'] / t['swept']:.2f}x faster")
    print(f"  swept_ek (all pairs eligible): {t['swept_ek'] * 1e3:8.1f} ms  cost ratio {t['swept_ek'] / t['swept']:.2f}")
    print(f"  cplx vs real single call: {t['cplx'] / t['single']:.2f}x the time")
    print(f"  numpy swept    : {t['numpy'] * 1e3:8.1f} ms  -> ratio numpy/kernel {t['numpy'] / t['swept']:.1f}x")
    print(f"  swept on {n} threads: {tn * 1e3:8.1f} ms  speed-up {t['swept'] / tn:.2f}x "
          f"(efficiency {t['swept'] / tn / n * 100:.0f}%)")
    summary_row("seg_seg_full_moments_bspline_swept", f"{N}x{N}, D={D}, {N_K} k", t["swept"], t["numpy"],
                tn, n)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        child(sys.argv[1])
    else:
        main()
