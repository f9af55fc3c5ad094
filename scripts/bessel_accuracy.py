"""Measure the accuracy of `bessel_j0_j1x_complex` against mpmath (30 digits),
as quoted in docs/design.md: for each region of |x| and for the real axis and the
plane off it, `N_POINTS` random points (seeded), and the largest error of J0
and of J1(x)/x relative to max(1, |J|).

Real axis: x = s r with r uniform in the region and a random sign s.
Off the axis: |x| uniform in the region, arg x uniform in (-pi, pi].
Run: .venv/bin/python scripts/bessel_accuracy.py [N_POINTS]
"""
import sys

import mpmath as mp
import numpy as np

import _accelerators as acc

REGIONS = [(0.0, 5.0), (5.0, 8.0), (8.0, 25.0), (25.0, 200.0)]
N_POINTS = int(sys.argv[1]) if len(sys.argv) > 1 else 10000


def errors(x):
    j0, j1x = acc.bessel_j0_j1x_complex(x)
    err = np.empty(len(x))
    with mp.workdps(30):
        for i, xi in enumerate(x):
            z = mp.mpc(xi.real, xi.imag)
            r0, r1 = mp.besselj(0, z), mp.besselj(1, z) / z
            e0 = abs(complex(j0[i]) - r0) / max(1, abs(r0))
            e1 = abs(complex(j1x[i]) - r1) / max(1, abs(r1))
            err[i] = float(max(e0, e1))
    return err


def main():
    rng = np.random.default_rng(2026)
    print(f"{N_POINTS} random points per cell; error of J0 and J1(x)/x relative to max(1, |J|)")
    for lo, hi in REGIONS:
        r = rng.uniform(lo, hi, N_POINTS)
        real = (r * rng.choice([-1.0, 1.0], N_POINTS)).astype(complex)
        off = r * np.exp(1j * rng.uniform(-np.pi, np.pi, N_POINTS))
        er, eo = errors(real), errors(off)
        worst = off[np.argmax(eo)]
        scaled = np.max(eo * np.exp(-np.abs(off.imag)))
        print(f"{lo:g} <= |x| < {hi:g}: real axis {er.max():.1e}; off the axis {eo.max():.1e} "
              f"(at x = {worst:.6g}), largest error * e^-|Im x| {scaled:.1e}")
    x = np.array([-4.556196384777083 + 1.717591902242583j])
    print(f"x = {x[0]}: {errors(x)[0]:.1e}")


if __name__ == "__main__":
    main()
