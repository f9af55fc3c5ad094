"""Same-edge moments: the swept smooth remainder and the closed-form static
moments against straightforward vectorised NumPy evaluations of the same
quantities, and the remainder's thread scaling."""

import math
import os
import sys

import numpy as np

import _accelerators as acc
from benchutil import best_of, run_child

INV_4PI = 1.0 / (4.0 * math.pi)


# ---------------------------------------------------------------------------
# Smooth remainder


def remainder_case(N=200, n_qp=8, n_d=3, n_k=20, h=0.05, a=0.001):
    x, w = np.polynomial.legendre.leggauss(n_qp)
    t, w = 0.5 * (x + 1), 0.5 * w
    s = (np.arange(N)[:, None] + t[None, :]).ravel() * h
    R = np.sqrt((s[:, None] - s[None, :]) ** 2 + a * a)
    u = t * h
    wu = np.stack([np.tile(w * h * u**p, (N, 1)) for p in range(n_d)])
    k = np.linspace(0.5, 20.0, n_k)
    return R, wu, k


def remainder_numpy(R, wu, k_array):
    n_d, N, n_qp = wu.shape
    out = np.empty((len(k_array), n_d, n_d, N, N), complex)
    inv = INV_4PI / R
    for kk, k in enumerate(k_array):
        hs = np.sin(-0.5 * k * R)
        G = (-2.0 * hs * hs + 1j * np.sin(-k * R)) * inv
        out[kk] = np.einsum("piq,iqjr,Pjr->pPij", wu, G.reshape(N, n_qp, N, n_qp), wu, optimize=True)
    return out


def child_remainder():
    R, wu, k = remainder_case()
    acc.seg_seg_reg_moments_bspline_swept(R, wu, k)
    print(best_of(lambda: acc.seg_seg_reg_moments_bspline_swept(R, wu, k)))


def thread_time(n):
    return float(run_child(__file__, ["--child"], n).strip())


# ---------------------------------------------------------------------------
# Static moments: the same Toeplitz table in NumPy, vectorised over offsets
# (series for |delta| >= 2, corner formula for |delta| <= 1), then spread.


def _F(w, a):
    s, r = np.arcsinh(w / a), np.sqrt(w * w + a * a)
    w2, a2 = w * w, a * a
    return [None, s, w * s - r, (w2 / 2 - a2 / 4) * s - 0.75 * w * r,
            (w**3 / 6 - a2 * w / 4) * s + (a2 / 9 - 11 / 36 * w2) * r,
            (w2**2 / 24 - a2 * w2 / 8 + a2 * a2 / 64) * s + (55 / 576 * a2 * w - 25 / 288 * w**3) * r,
            (w**5 / 120 - a2 * w**3 / 24 + a2 * a2 * w / 64) * s
            + (-a2 * a2 / 225 + 607 / 14400 * a2 * w2 - 137 / 7200 * w2 * w2) * r]


def _corner(p, q, d, a):
    f = math.factorial
    FbA, FaA, FbB, FaB = _F(1 - d, a), _F(-d, a), _F(-d, a), _F(-d - 1, a)

    def O(m, Fb, Fa):
        s = sum((-1) ** l * f(p) / f(p - l) * Fb[m + l + 1] for l in range(p + 1))
        return s - (-1) ** p * f(p) * Fa[m + p + 1]

    return f(q) * O(q + 1, FbA, FaA) - sum(f(q) / f(q - k) * O(k + 1, FbB, FaB) for k in range(q + 1))


def _series(p, q, d, a, nt=64):
    m = np.arange(nt + 1)

    def cm(pp):  # int_0^1 u^pp (u - 1/2)^m du, exact

        out = np.zeros(nt + 1)
        for j in range(pp + 1):
            e = j + m
            out += np.where(e % 2 == 0, math.comb(pp, j) * 0.5 ** (pp - j) / ((e + 1) * 2.0**e), 0.0)
        return out
    Mp, Mq = cm(p), cm(q)
    coef = np.array([sum(math.comb(n, k) * (-1) ** (n - k) * Mp[k] * Mq[n - k] for k in range(n + 1))
                     for n in range(nt + 1)])
    xi0 = -d.astype(float)
    den = xi0 * xi0 + a * a
    g = np.empty((nt + 1, d.size))
    g[0] = 1 / np.sqrt(den)
    g[1] = -xi0 / (den * np.sqrt(den))
    for n in range(1, nt):
        g[n + 1] = (-(2 * n + 1) * xi0 * g[n] - n * g[n - 1]) / ((n + 1) * den)
    return coef @ g


def static_numpy(h, a, N, max_d):
    d = np.arange(-(N - 1), N)
    far = np.abs(d) >= 2
    J = np.empty((max_d + 1, max_d + 1, N, N))
    idx = (N - 1) - np.arange(N)[:, None] + np.arange(N)[None, :]
    for p in range(max_d + 1):
        for q in range(max_d + 1):
            tab = np.empty(d.size)
            tab[far] = _series(p, q, d[far], a / h)
            tab[~far] = [_corner(p, q, int(x), a / h) for x in d[~far]]
            J[p, q] = (tab * h ** (p + q + 1) * INV_4PI)[idx]
    return J


def main():
    ncpu = os.cpu_count()
    R, wu, k = remainder_case()
    J = acc.seg_seg_reg_moments_bspline_swept(R, wu, k)
    Jn = remainder_numpy(R, wu, k)
    err = np.max(np.abs(J - Jn)) / np.max(np.abs(Jn))
    t_c = best_of(lambda: acc.seg_seg_reg_moments_bspline_swept(R, wu, k))
    t_n = best_of(lambda: remainder_numpy(R, wu, k), repeat=1)
    t_ek = best_of(lambda: acc.seg_seg_reg_moments_bspline_swept_ek(R, wu, k, 0.001))
    print("remainder N=200 n_qp=8 n_d=3 n_k=20")
    print(f"  compiled (all cores)   {t_c * 1e3:9.1f} ms   (_ek twin {t_ek * 1e3:.1f} ms)")
    print(f"  numpy einsum           {t_n * 1e3:9.1f} ms   ratio {t_n / t_c:6.1f}x   max rel diff {err:.1e}")
    t1, tn = thread_time(1), thread_time(ncpu)
    print(f"  threads: 1 -> {t1 * 1e3:.1f} ms, {ncpu} -> {tn * 1e3:.1f} ms, speed-up {t1 / tn:.2f}x")

    h, a, N = 0.01, 0.001, 2000
    Js = acc.seg_seg_static_moments_bspline_uniform(h, a, N, 2)
    Jsn = static_numpy(h, a, N, 2)
    err = np.max(np.abs(Js - Jsn) / np.abs(Jsn))
    t_c = best_of(lambda: acc.seg_seg_static_moments_bspline_uniform(h, a, N, 2))
    t_e = best_of(lambda: acc.seg_seg_static_moments_bspline_uniform_ek(h, a, N, 2, a))
    t_0 = best_of(lambda: acc.seg_seg_static_moments_bspline_uniform(h, a, N, 0))
    t_n = best_of(lambda: static_numpy(h, a, N, 2), repeat=1)
    print("static moments N=2000 (serial by design: no thread scaling)")
    print(f"  compiled max_d=2       {t_c * 1e3:9.1f} ms   (_ek twin {t_e * 1e3:.1f} ms; max_d=0 {t_0 * 1e3:.1f} ms)")
    print(f"  numpy vectorised       {t_n * 1e3:9.1f} ms   ratio {t_n / t_c:6.1f}x   max rel diff {err:.1e}")


if __name__ == "__main__":
    if "--child" in sys.argv:
        child_remainder()
    else:
        main()
