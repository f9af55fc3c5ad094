"""Contour engine and complex Bessel pair: time per call or point, ratio
against straightforward NumPy/SciPy implementations of the same quantities,
and scaling (the kernels are serial: OpenMP threads change nothing, several
Python threads run at once since the interpreter lock is released)."""

import math
import sys
import threading

import numpy as np
from numpy.polynomial.legendre import leggauss
from scipy import special

import _accelerators as A
from benchutil import best_of, cores, progress, run_child, summary_row

GX, GW = leggauss(16)
IDENT = dict(rho=2.0, h=0.3, k_p=1.0, k_m=1.0 - 0.1j, use_k_m=True, rtol=1e-9, depth=8,
             detour=0.5, max_panels=100)


# --------------------------------------------------------------------------
# A plain NumPy transcription of the same engine at one component: Gauss
# panels vectorised over the nodes, bisection and tail loop in Python, and
# the same J0 algorithm vectorised over the nodes of a panel (series below
# |x| = 8, Miller's recurrence below 25, Hankel asymptotics above).

INV = np.array([0.0] + [1.0 / k for k in range(1, 82)])


def np_bessel_j0(x):
    x = np.asarray(x, dtype=complex)
    z = np.where(x.real < 0, -x, x)
    nz = z.real**2 + z.imag**2
    j0 = np.empty_like(z)
    small = nz < 1e-12
    j0[small] = 1 - 0.25 * z[small] ** 2
    ser = ~small & (nz < 64)
    if ser.any():
        zs = z[ser]
        w = -0.25 * zs * zs
        t = np.ones_like(zs)
        s = np.ones_like(zs)
        p = np.ones(zs.shape)
        live = np.ones(zs.shape, dtype=bool)
        for m in range(1, 80):
            t = np.where(live, t * (w * (INV[m] * INV[m])), t)
            s = np.where(live, s + t, s)
            a = np.abs(t) ** 2
            p = np.maximum(p, a)
            live &= ~(a <= 1e-38 * p)
            if not live.any():
                break
        j0[ser] = s
    mil = (nz >= 64) & (nz < 625)
    if mil.any():
        idx = np.flatnonzero(mil)
        M = 2 * (16 + 0.75 * np.sqrt(nz[idx])).astype(int)
        for mval in np.unique(M):
            sel = idx[M == mval]
            zz = z[sel]
            inv2z = 2.0 / zz
            f1, f0 = np.zeros_like(zz), np.full(zz.shape, 1e-280, dtype=complex)
            s = np.zeros_like(zz)
            for n in range(mval, 0, -1):
                if n % 2 == 0:
                    s = s + 2 * f0
                fm = (n * inv2z) * f0 - f1
                big = np.maximum(np.abs(fm.real), np.abs(fm.imag)) > 1e250
                if big.any():
                    fm = np.where(big, fm * 1e-250, fm)
                    f0 = np.where(big, f0 * 1e-250, f0)
                    s = np.where(big, s * 1e-250, s)
                f1, f0 = f0, fm
            j0[sel] = f0 / (s + f0)
    asy = nz >= 625
    if asy.any():
        zz = z[asy]
        iz = 1.0 / zz
        c = np.ones_like(zz)
        P, Q = np.ones_like(zz), np.zeros_like(zz)
        prev = np.full(zz.shape, np.inf)
        live = np.ones(zz.shape, dtype=bool)
        for k in range(1, 41):
            c = c * ((0.0 - (2 * k - 1) ** 2) * 0.125 * INV[k]) * iz
            m = np.abs(c) ** 2
            live &= m < prev
            term = np.where(live, c, 0)
            if k % 4 == 1:
                Q = Q + term
            elif k % 4 == 3:
                Q = Q - term
            elif k % 4 == 2:
                P = P - term
            else:
                P = P + term
            live &= ~(m < 1e-40)
            prev = m
            if not live.any():
                break
        j0[asy] = np.sqrt(1 / (zz * np.pi)) * ((P + Q) * np.cos(zz) + (P - Q) * np.sin(zz))
    return j0


def make_identity_integrand(rho, h, k, j0):
    def f(lam):
        g = np.sqrt(lam * lam - k * k)
        return j0(lam * rho) * np.exp(-g * h) * lam / g
    return f


def scipy_j0(x):
    return special.jv(0, x)


def np_gauss(g, z0, z1):
    mid, half = 0.5 * (z0 + z1), 0.5 * (z1 - z0)
    return half * np.dot(GW, g(half * GX + mid))


def np_adaptive(g, z0, z1, rtol, depth, whole, ref):
    if whole is None:
        whole = np_gauss(g, z0, z1)
    mid = 0.5 * (z0 + z1)
    left, right = np_gauss(g, z0, mid), np_gauss(g, mid, z1)
    better = left + right
    if depth <= 0:
        return better
    if rtol * max(abs(better), ref, 1e-300) >= abs(better - whole):
        return better
    return (np_adaptive(g, z0, mid, rtol, depth - 1, left, ref)
            + np_adaptive(g, mid, z1, rtol, depth - 1, right, ref))


def np_wynn(s):
    n = len(s)
    prev2, prev = np.zeros(n + 1, dtype=complex), np.array(s, dtype=complex)
    best = s[-1]
    for k in range(1, n):
        d = prev[1:] - prev[:-1]
        d = np.where(np.abs(d) < 1e-300, 1e-300, d)
        cur = prev2[1:len(d) + 1] + 1.0 / d
        if k % 2 == 0 and np.isfinite(cur[-1]):
            best = cur[-1]
        prev2, prev = prev, cur
    return best


def np_run_contour(rho, h, k_p, k_m, use_k_m, rtol, depth, detour, max_panels, j0=np_bessel_j0):
    k = k_m if use_k_m else complex(k_p)
    f = make_identity_integrand(rho, h, k, j0)
    a = 1.1 * max(abs(k_p), abs(k_m))
    H = max(min(detour / max(rho, 1e-12), 0.35 * a), 1e-6 * a)

    def head(t):
        th = np.pi * t / a
        return f(t + 1j * H * np.sin(th)) * (1 + 1j * (np.pi / a) * H * np.cos(th))

    edges = [0.0, a] + [(a * i) / 7 for i in range(1, 7)]
    for m in (k_p, abs(k_m.real)):
        edges += [m * q for q in (1.0, 0.85, 1.15, 0.6, 1.4) if 0 < m * q < a]
    edges = sorted(set(edges))
    hv = sum(np_adaptive(head, e0, e1, rtol, depth, None, 0.0)
             for e0, e1 in zip(edges[:-1], edges[1:]))
    dl = 1.5 / h
    lat, off = math.pi / rho, -(math.pi / 4) / rho
    tail = lambda t: f(t + 0j)  # noqa: E731
    acc, sums, z, quiet, conv = 0j, [], a, 0, False
    while len(sums) < max_panels:
        nz = (math.floor((z - off) / lat + 1e-9) + 1) * lat + off
        zn = min(z + dl, nz)
        c = np_adaptive(tail, z, zn, rtol, 6, None, abs(hv))
        acc += c
        sums.append(acc)
        if abs(c) == 0 or abs(c) < rtol * max(abs(acc), abs(hv), 1e-300):
            quiet += 1
            if quiet == 2:
                conv = True
                break
        else:
            quiet = 0
        z = zn
    tv = acc if conv or max_panels <= 7 else np_wynn(sums[-41:])
    return hv + tv


# --------------------------------------------------------------------------

def bench_bessel():
    rng = np.random.default_rng(42)
    n = 1_000_000
    r = 40.0 * rng.random(n)
    x = r * np.exp(1j * rng.uniform(-0.3, 0.3, n))  # near the real axis, like the contour
    progress("Bessel pair: compiled and SciPy on 1e6 points")
    t_c = best_of(lambda: A.bessel_j0_j1x_complex(x), repeat=3)
    t_s = best_of(lambda: (special.jv(0, x), special.jv(1, x) / x), repeat=3)
    j0, j1x = A.bessel_j0_j1x_complex(x)
    dev = max(np.abs(j0 - special.jv(0, x)).max(), np.abs(j1x - special.jv(1, x) / x).max())
    print(f"bessel_j0_j1x_complex, 1e6 points (|x| < 40, |arg| < 0.3):")
    print(f"  compiled      {t_c / n * 1e9:8.1f} ns/point")
    print(f"  scipy jv      {t_s / n * 1e9:8.1f} ns/point   ratio {t_s / t_c:6.1f}x"
          f"   (max |diff| {dev:.1e})")
    summary_row("bessel_j0_j1x_complex", "1e6 points", t_c, t_s, ref="SciPy jv")


def bench_identity():
    progress("Sommerfeld identity: compiled engine, then the NumPy engine twice")
    t_c = best_of(lambda: A.contour_engine_sommerfeld_identity(gx=GX, gw=GW, **IDENT), 7, 20)
    t_n = best_of(lambda: np_run_contour(**IDENT), 3)
    t_s = best_of(lambda: np_run_contour(**IDENT, j0=scipy_j0), 3)
    vc = A.contour_engine_sommerfeld_identity(gx=GX, gw=GW, **IDENT)
    vn = np_run_contour(**IDENT)
    vs = np_run_contour(**IDENT, j0=scipy_j0)
    print(f"contour_engine_sommerfeld_identity (rho=2, h=0.3, 16-point rule, "
          f"{vc[1]} head + {vc[2]} tail panels):")
    print(f"  compiled                   {t_c * 1e6:10.1f} us/call")
    print(f"  numpy engine, numpy J0     {t_n * 1e6:10.1f} us/call   ratio {t_n / t_c:6.0f}x"
          f"   (|diff| {abs(vc[0] - vn):.1e})")
    print(f"  numpy engine, scipy jv     {t_s * 1e6:10.1f} us/call   ratio {t_s / t_c:6.0f}x"
          f"   (|diff| {abs(vc[0] - vs):.1e})")
    summary_row("contour_engine_sommerfeld_identity", f"{vc[1]} + {vc[2]} panels", t_c, t_n)


def child():
    t = best_of(lambda: A.contour_engine_synth6(1.0, 0.3, 1.0, 1.0 - 0.1j, 1e-10, 8, 0.5, GX, GW,
                                                100), 5, 20)
    print(t)


def bench_scaling():
    ncpu = cores()
    times = {}
    for nt in (1, ncpu):
        times[nt] = float(run_child(__file__, ["--child"], nt).split()[-1])
    print(f"contour_engine_synth6 (serial kernel) OMP_NUM_THREADS=1: {times[1] * 1e6:.1f} us, "
          f"={ncpu}: {times[ncpu] * 1e6:.1f} us (ratio {times[1] / times[ncpu]:.2f})")
    # Python threads: the lock is released for the whole run.
    calls = 64
    call = lambda: A.contour_engine_synth6(1.0, 0.3, 1.0, 1.0 - 0.1j, 1e-10, 8, 0.5, GX, GW,  # noqa: E731
                                           100)
    progress(f"{calls} synth6 calls on 1 and on {ncpu} Python threads")
    t1 = best_of(lambda: [call() for _ in range(calls)], 3)

    def threaded():
        ts = [threading.Thread(target=lambda: [call() for _ in range(calls // ncpu)])
              for _ in range(ncpu)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    tn = best_of(threaded, 3)
    print(f"{calls} synth6 calls: 1 Python thread {t1 * 1e3:.2f} ms, {ncpu} threads "
          f"{tn * 1e3:.2f} ms (speed-up {t1 / tn:.2f}x, parallel efficiency {t1 / tn / ncpu * 100:.0f}%)")
    summary_row("contour_engine_synth6 (Python threads)", f"{calls} calls", t1, None, tn, ncpu)


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        bench_bessel()
        bench_identity()
        bench_scaling()
