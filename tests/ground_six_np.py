"""NumPy ports of the below-ground and transmitted six integrands and a
path integral of them that shares nothing with the compiled engine: scipy's
adaptive Gauss-Kronrod (quad_vec) along a sine detour of its own height,
scipy's (AMOS) Bessel functions and NumPy's complex square root.

Used by tests/test_somm_below.py and by tests/data/make_ground_six_ref.py.
"""

import numpy as np
from scipy import special
from scipy.integrate import quad_vec


def gamma_cut(lam, k):
    """sqrt(lam^2 - k^2) with vertical cuts: down from +k, up from -k."""
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def bessel_pair(x):
    """J0(x) and J1(x)/x (1/2 at x = 0)."""
    x = np.asarray(x, dtype=complex)
    j0 = special.jv(0, x)
    safe = np.where(x == 0, 1.0, x)
    j1x = np.where(x == 0, 0.5, special.jv(1, safe) / safe)
    return j0, j1x


def below_six(lam, rho, h, k_p, k_m):
    """Six below/below integrands at lam (any shape) -> (..., 6)."""
    lam = np.asarray(lam, dtype=complex)
    k1, k2 = complex(k_p), complex(k_m)
    g1, g2 = gamma_cut(lam, k1), gamma_cut(lam, k2)
    k1s, k2s = k1 * k1, k2 * k2
    d1 = 2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)
    d2 = 2 / (k1s * g2 + k2s * g1) - 2 / ((k1s + k2s) * g2)
    e = np.exp(-g2 * h)
    x = lam * rho
    b0, b1x = bessel_pair(x)
    c = d2 * e
    return np.stack([
        lam**3 * c * (b1x - b0),
        lam * g2**2 * c * b0,
        -lam**2 * g2 * c * (x * b1x),
        -lam**3 * c * b1x,
        lam * c * b0,
        lam * d1 * e * b0,
    ], axis=-1)


def transmitted_six(lam, rho, z, zp, k_p, k_m, swap=False):
    """Six transmitted integrands at lam (any shape) -> (..., 6)."""
    lam = np.asarray(lam, dtype=complex)
    gp, gm = gamma_cut(lam, complex(k_p)), gamma_cut(lam, complex(k_m))
    if swap:
        e = 2 * lam * np.exp(-gm * abs(z) - gp * abs(zp))
        dz, dzp = gm, -gp
    else:
        e = 2 * lam * np.exp(-gp * z - gm * abs(zp))
        dz, dzp = -gp, gm
    a = e / (k_p**2 * gm + k_m**2 * gp)
    u = e / (gm + gp)
    x = lam * rho
    b0, b1x = bessel_pair(x)
    dr = -lam * (x * b1x)
    l2 = lam * lam
    return np.stack([dz * dr * a, l2 * a * b0, l2 * a * (b1x - b0), -l2 * b1x * a,
                     dzp * dr * a, b0 * u], axis=-1)


def path_integral(f, k_p, k_m, rho, h_decay, height, epsrel=1e-13):
    """Integral of the vector integrand f(lam) -> (6,) from 0 to infinity:
    lam = t + j H sin(pi t / a) on [0, a] (H = min(height / rho, 0.3 a), so
    J0's growth e^{H rho} stays bounded), then the real axis out to where
    e^{-lam h_decay} < 1e-22. Returns (value, scipy's error estimate)."""
    a = 1.1 * max(abs(k_p), abs(k_m))
    H = min(height / max(rho, 1e-12), 0.3 * a)

    def head(t):
        th = np.pi * t / a
        lam = t + 1j * H * np.sin(th)
        return f(lam) * (1 + 1j * H * np.pi / a * np.cos(th))

    marks = sorted(v for v in (k_p, abs(complex(k_m).real)) if 0 < v < a)
    v1, e1 = quad_vec(head, 0.0, a, epsabs=0.0, epsrel=epsrel, points=marks or None,
                      limit=20000)
    L = a + 50.0 / h_decay
    step = min(np.pi / rho if rho > 0 else np.inf, 2.0 / h_decay)
    pts = list(np.arange(a + step, L, step)) if step < (L - a) / 2 else None
    v2, e2 = quad_vec(f, a, L, epsabs=0.0, epsrel=epsrel, points=pts, limit=200000)
    return v1 + v2, e1 + e2
