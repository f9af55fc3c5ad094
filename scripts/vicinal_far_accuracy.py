"""The error of `near_interface_six_batch` past its resolved head, as quoted in
docs/reference.md: k_p = 2 pi (lengths in wavelengths), observer z = 0.5,
source zp = -0.2, rtol 1e-10, lam_mult 2, detour 0.5, a 16-point
Gauss-Legendre rule, depth 8 and 10.

Error: max|I - ref| / max|ref| over the columns named (0-1, or all six).

1. k_m = k_p, rho from 1e3 to 1e8 wavelengths: columns 0 and 1 against the
   closed forms e^{-jkR}/R and e^{-jkR}/(k^2 R), R = sqrt(rho^2 + (z - zp)^2),
   in 40-digit mpmath at the double k the call receives (at 1e3 wavelengths
   the double-precision closed form alone is off by 6e-13); also max|I| and
   the best-of-three time of one triple (one thread when run under
   OMP_NUM_THREADS=1, as the figures are).
2. k_m = k_p sqrt(10 - 5j), rho = 1e4 wavelengths: all six columns against a
   30-digit mpmath reference. With J0 = (H0^(1) + H0^(2))/2 the H0^(1) half
   turns onto the positive imaginary axis and the H0^(2) half onto the
   negative one, where the two cancel (the integrand is lambda times a
   function of the same gamma_p, gamma_m there); what is left is the jump of
   the integrand across the vertical cuts down from k_p and k_m, times
   H0^(2)(lambda rho)/2, plus the residue at lambda_p^2 = k_p^2 k_m^2 /
   (k_p^2 + k_m^2) where that is a zero of k_p^2 gamma_m + k_m^2 gamma_p on
   this sheet (it is not, for this ground). Both cut integrals decay like
   e^{-t rho} down the cut and are summed by mpmath.quad. `--check` compares
   the same construction with a direct real-axis mpmath quadrature at
   rho = 50 (agreement to 1e-29; about 90 s).

Run: .venv/bin/python scripts/vicinal_far_accuracy.py [--check]   (about 15 s)
"""
import sys
import time
from functools import lru_cache

import mpmath as mp
import numpy as np

import _vicinal

K = 2 * np.pi
Z, ZP = 0.5, -0.2
GX, GW = np.polynomial.legendre.leggauss(16)
OPTS = dict(rtol=1e-10, lam_mult=2.0, detour=0.5, gx=GX, gw=GW)
RHOS = [1e3, 1e4, 1e5, 1e6, 1e7, 1e8]
LOSSY = 10 - 5j


def call(k_m, rho, depth):
    return _vicinal.near_interface_six_batch(K, k_m, np.array([rho]), np.array([Z]),
                                             np.array([ZP]), depth=depth, **OPTS)[0]


def err(got, ref, cols):
    return np.abs(got[cols] - ref[cols]).max() / np.abs(ref[cols]).max()


def closed_forms(rho):
    with mp.workdps(40):
        k = mp.mpf(K)
        r = mp.sqrt(mp.mpf(rho) ** 2 + (mp.mpf(Z) - mp.mpf(ZP)) ** 2)
        g = mp.exp(-1j * k * r) / r
        return np.array([complex(g), complex(g / k**2)])


# ---- the lossy ground's reference (30 digits) ----

def gamma(lam, k):
    """sqrt(lam^2 - k^2) with cuts down from k and up from -k: Re >= 0 and
    j sqrt(k^2 - lam^2) below k on the real axis, as the integrals take it."""
    return mp.sqrt(1j * (lam + k)) * mp.sqrt(-1j * (lam - k))


def integrand(lam, gp, gm, kp, km):
    """The six F_c of the entry's Returns."""
    e = mp.exp(-gp * mp.mpf(Z) + gm * mp.mpf(ZP))
    u = 2 * lam * e / (gp + gm)
    v = 2 * lam * e / (kp**2 * gm + km**2 * gp)
    w = (gp - gm) * v
    return [u, v, w, -gp * w, -gp * gm * v, gm * w]


def hankel2(x):
    # via K0: mpmath's hankel2 is slow at large complex arguments
    return 2j / mp.pi * mp.besselk(0, 1j * x)


def cut(kb, kp, km, rho):
    """-j int_0^inf [G(right) - G(left)](kb - j t) dt, G = F H0^(2)(lam rho)/2,
    in s = t rho; only the gamma whose branch point is kb jumps."""
    @lru_cache(None)
    def jump(s):
        t = s / rho
        lam = kb - 1j * t
        root = mp.sqrt(1j * (lam + kb)) * (-1j) * mp.sqrt(t)  # right-hand side of the cut
        if kp == km:
            right, left = (integrand(lam, g, g, kp, km) for g in (root, -root))
        elif kb == kp:
            gm = gamma(lam, km)
            right, left = (integrand(lam, g, gm, kp, km) for g in (root, -root))
        else:
            gp = gamma(lam, kp)
            right, left = (integrand(lam, gp, g, kp, km) for g in (root, -root))
        h = hankel2(lam * rho) / (2 * rho)
        return [(a - b) * h for a, b in zip(right, left)]
    return [-1j * mp.quad(lambda s: jump(s)[c], [0, 1, 5, 20, 80]) for c in range(6)]


def pole(kp, km, rho):
    """-2 pi j Res[F H0^(2)(lam rho)/2] at the pole, if it lies on this sheet
    in the fourth quadrant (the region the H0^(2) half sweeps)."""
    out = [mp.mpc(0)] * 6
    lp = kp * km / mp.sqrt(kp**2 + km**2)
    for lam in (lp, -lp):
        if not (lam.real > 0 and lam.imag < 0):
            continue
        gp, gm = gamma(lam, kp), gamma(lam, km)
        if abs(kp**2 * gm + km**2 * gp) > 1e-20 * abs(km**2 * gp):
            continue
        e = mp.exp(-gp * mp.mpf(Z) + gm * mp.mpf(ZP))
        dv = 2 * lam * e / (kp**2 * lam / gm + km**2 * lam / gp)  # residue of v
        dw = (gp - gm) * dv
        res = [0, dv, dw, -gp * dw, -gp * gm * dv, gm * dw]
        h = hankel2(lam * rho) / 2
        out = [o - 2j * mp.pi * r * h for o, r in zip(out, res)]
    return out


def cut_reference(k_m, rho):
    with mp.workdps(30):
        kp, km, rho = mp.mpf(K), mp.mpc(k_m.real, k_m.imag), mp.mpf(rho)
        parts = [cut(kp, kp, km, rho)]
        if km != kp:
            parts += [cut(km, kp, km, rho), pole(kp, km, rho)]
        return [sum(p[c] for p in parts) for c in range(6)]


def direct_reference(k_m, rho):
    """Along the real axis, panels of 0.25 to lam = 110 (e^{-0.7 lam} < 1e-33)."""
    with mp.workdps(30):
        kp, km, rho = mp.mpf(K), mp.mpc(k_m.real, k_m.imag), mp.mpf(rho)

        @lru_cache(None)
        def f(lam):
            j0 = mp.besselj(0, lam * rho)
            return [x * j0 for x in integrand(lam, gamma(lam, kp), gamma(lam, km), kp, km)]
        pts = sorted({mp.mpf(0), kp, *(mp.mpf(x) for x in np.arange(0.25, 110.01, 0.25))})
        return [mp.quad(lambda lam: f(lam)[c], pts) for c in range(6)]


def check():
    k_m = K * np.sqrt(LOSSY)
    a, b = cut_reference(k_m, 50.0), direct_reference(k_m, 50.0)
    print("rho 50, branch cuts against the real axis: "
          + " ".join(mp.nstr(abs(x - y) / abs(y), 2) for x, y in zip(a, b)))


def main():
    if "--check" in sys.argv:
        check()
    print("k_m = k_p, columns 0-1 against the 40-digit closed forms")
    print(f"{'rho':>8} {'err d8':>9} {'max|I| d8':>10} {'err d10':>9} {'ms d8 / d10':>14}")
    for rho in RHOS:
        ref = closed_forms(rho)
        cells, ms = [], []
        for depth in (8, 10):
            try:
                got = call(K + 0j, rho, depth)
            except RuntimeError as e:
                cells.append(f"raised: {e}")
                continue
            best = float("inf")
            for _ in range(3):
                t0 = time.perf_counter()
                call(K + 0j, rho, depth)
                best = min(best, time.perf_counter() - t0)
            ms.append(f"{best * 1e3:.0f}")
            cells.append(f"{err(got[:2], ref, slice(0, 2)):9.1e}"
                         + (f" {np.abs(got).max():10.1e}" if depth == 8 else ""))
        print(f"{rho:8.0e} " + " ".join(cells) + f" {' / '.join(ms):>14}")
    k_m = K * np.sqrt(LOSSY)
    rho = 1e4
    ref = np.array([complex(v) for v in cut_reference(k_m, rho)])
    print(f"\neps_t = {LOSSY}, rho {rho:g}: against the 30-digit branch-cut integrals")
    for depth in (8, 10, 12):
        got = call(k_m, rho, depth)
        print(f"depth {depth:2d}: columns 0-1 {err(got, ref, slice(0, 2)):.1e}, "
              f"all six {err(got, ref, slice(0, 6)):.1e}")


if __name__ == "__main__":
    main()
