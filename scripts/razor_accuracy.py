"""The accuracy tables of `razor_seg_moments` quoted in docs/reference.md.

One source segment along z from 0 to h = 0.2, radius a = 1e-3, wavelength 1
(k = 2 pi), the observer at distance rho from the axis and axial coordinate z.
The moments M0 = int_0^h g dtau and M1 = int_0^h tau g dtau, with
g = e^{-jkR}/(4 pi R) and R = sqrt(rho^2 + (z - tau)^2 + a^2), come from the
kernel with an n-point Gauss-Legendre rule and from mpmath.quad at 30 digits
(tanh-sinh, the interval split at the observer's projection and at 1, 10 and
100 times sqrt(rho^2 + a^2) either side of it, where inside the segment, so
every piece is smooth; its own error estimate is required below 1e-25).

Error of one observer: the larger of |M0 - ref| / |ref| and |M1 - ref| / |ref|.
First table: the worst over observers at the middle (z = 0.1), near an end
(z = 0.195) and beyond the end (z = 0.25), per distance from the axis and
number of points. Second table: observers beyond the end (z = h + d), per
distance d past the end and distance from the axis, at 8 / 16 / 32 points.

Run: .venv/bin/python scripts/razor_accuracy.py   (about 5 s)
"""
import mpmath as mp
import numpy as np

import _accelerators as acc

H, A, K = 0.2, 1e-3, 2 * np.pi
RHOS = [("2a", 2e-3), ("4a", 4e-3), ("10a", 1e-2), ("0.05", 5e-2)]
POINTS = [8, 16, 32, 64, 128]
INSIDE = [0.1, 0.195, 0.25]           # middle, near an end, beyond the end
PAST = [0.001, 0.0025, 0.005, 0.01, 0.05, 0.2]
PAST_POINTS = [8, 16, 32]


def reference(rho, z):
    """(M0, M1) at 30 digits."""
    with mp.workdps(30):
        k, a, h = 2 * mp.pi, mp.mpf("0.001"), mp.mpf("0.2")
        rho, z = mp.mpf(rho), mp.mpf(z)
        d2 = rho**2 + a**2
        d = mp.sqrt(d2)

        def g(t):
            r = mp.sqrt(d2 + (z - t) ** 2)
            return mp.exp(-1j * k * r) / (4 * mp.pi * r)

        cuts = [z + s * m * d for s in (-1, 1) for m in (1, 10, 100)] + [z]
        pts = [mp.mpf(0)] + sorted(c for c in cuts if 0 < c < h) + [h]
        out = []
        for f in (g, lambda t: t * g(t)):
            v, err = mp.quad(f, pts, error=True)
            assert err < 1e-25 * abs(v), (rho, z, err)
            out.append(complex(v))
        return out


def kernel(rho, z, n):
    xg, wg = np.polynomial.legendre.leggauss(n)
    no_ek = (np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0))
    m0, m1 = acc.razor_seg_moments(np.array([[rho, 0.0, z]]), np.zeros((1, 3)),
                                   np.array([[0.0, 0.0, 1.0]]), np.array([H]), np.array([A]),
                                   xg, wg, K, True, *no_ek)
    return complex(m0[0, 0]), complex(m1[0, 0])


def error(rho, z, n, ref):
    return max(abs(m - r) / abs(r) for m, r in zip(kernel(rho, z, n), ref))


def fmt(e):
    """Two digits, one for errors at the level of rounding."""
    return f"{e:.0e}" if e < 1e-14 else f"{e:.1e}"


def main():
    refs = {(rho, z): reference(rho, z) for _, rho in RHOS for z in INSIDE + [H + d for d in PAST]}
    print("worst relative error of M0 and M1, observers at z = "
          + ", ".join(f"{z:g}" for z in INSIDE))
    print(f"{'rho':>6} " + " ".join(f"{n:>8}" for n in POINTS))
    for name, rho in RHOS:
        errs = [max(error(rho, z, n, refs[rho, z]) for z in INSIDE) for n in POINTS]
        print(f"{name:>6} " + " ".join(f"{fmt(e):>8}" for e in errs))
    print("\nbeyond the end, z = h + d: relative error at " + " / ".join(map(str, PAST_POINTS))
          + " points")
    print(f"{'rho':>6} " + " ".join(f"{f'd = {d:g}':>26}" for d in PAST))
    for name, rho in RHOS:
        cells = [" / ".join(fmt(error(rho, H + d, n, refs[rho, H + d])) for n in PAST_POINTS)
                 for d in PAST]
        print(f"{name:>6} " + " ".join(f"{c:>26}" for c in cells))


if __name__ == "__main__":
    main()
