"""Reference values of the six half-space Sommerfeld integrals, written to
somm_halfspace_ref.json beside this script.

mpmath at 30 significant digits (tanh-sinh quadrature, mpmath's own Bessel
functions J0 and J1) in the Bessel form, along a path chosen independently of
the compiled evaluator: from 0 up to X/2 + jB, down to the real axis at X
(beyond both branch points), then along the real axis, split into pieces of
about one period of J0(lambda rho), up to 45/h where e^{-lambda h} has made the
rest negligible (below 1e-19). The same path serves every node, those the
compiled code integrates on its Hankel path included (Cauchy: the value does
not depend on the path). Run: python make_somm_halfspace_ref.py (a few minutes
on four processes).
"""

import json
import math
import os
from multiprocessing import Pool

import mpmath as mp

DPS = 30
K2 = mp.mpf(2 * math.pi)  # air wavenumber of every stored node

# (label, eps_t, rho, h): the accuracy table (four grounds, rho/h from 0.05
# to 15, both forms) and the low-permittivity nodes.
NODES = [
    ("acc", 10 - 5j, 0.05, 1.0),
    ("acc", 10 - 5j, 1.0, 0.5),
    ("acc", 10 - 5j, 1.5, 0.1),
    ("acc", 80 - 70j, 0.0, 0.5),
    ("acc", 80 - 70j, 0.3, 0.4),
    ("acc", 80 - 70j, 3.0, 0.4),
    ("acc", 4 - 0.1j, 0.2, 0.3),
    ("acc", 4 - 0.1j, 0.8, 0.5),
    ("acc", 4 - 0.1j, 6.0, 0.4),
    ("acc", 1 + 1e-6 + 0j, 0.1, 0.5),
    ("acc", 1 + 1e-6 + 0j, 0.5, 0.5),
    ("acc", 1 + 1e-6 + 0j, 2.0, 0.2),
    ("loweps", 0.1 - 0.001j, 0.6, 0.5),
    ("loweps", 0.1 - 0.001j, 2.0, 0.5),
    ("loweps", 0.1 - 0.001j, 5.0, 0.2),
    ("loweps", 0.05 - 0.0001j, 0.6, 0.5),
    ("loweps", 0.05 - 0.0001j, 2.0, 0.5),
    ("loweps", 0.05 - 0.0001j, 5.0, 0.2),
]


def gamma_cut(lam, k):
    # sqrt(lambda^2 - k^2) with vertical cuts: sqrt(j(lam + k)) sqrt(-j(lam - k)).
    return mp.sqrt(1j * (lam + k)) * mp.sqrt(-1j * (lam - k))


def six(lam, k1, k2, rho, h):
    g1, g2 = gamma_cut(lam, k1), gamma_cut(lam, k2)
    k1s, k2s = k1 * k1, k2 * k2
    d1 = 2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)
    d2 = 2 / (k1s * g2 + k2s * g1) - 2 / ((k1s + k2s) * g2)
    e = mp.exp(-g2 * h)
    x = lam * rho
    c0 = mp.besselj(0, x)
    c1 = mp.besselj(1, x)
    c1x = c1 / x if x != 0 else mp.mpf(0.5)
    return [lam**3 * d2 * e * (c1x - c0), lam * g2**2 * d2 * e * c0, lam**2 * g2 * d2 * e * c1,
            -(lam**3) * d2 * e * c1x, lam * d2 * e * c0, lam * d1 * e * c0]


def path_integral(f, pieces):
    """Six integrals of f over straight pieces (z0, z1, n_sub): each piece
    split into n_sub parts; every component is integrated by mp.quad on the
    same parameter grid, with f cached so each point is evaluated once."""
    cache = {}

    def fv(z):
        key = (z.real, z.imag)
        if key not in cache:
            cache[key] = f(z)
        return cache[key]

    total = [mp.mpc(0)] * 6
    err = mp.mpf(0)
    for z0, z1, n_sub in pieces:
        dz = z1 - z0
        grid = [mp.mpf(i) / n_sub for i in range(n_sub + 1)]
        for i in range(6):
            v, e = mp.quad(lambda t: fv(z0 + t * dz)[i] * dz, grid, error=True)
            total[i] += v
            err = max(err, e)
    return total, err


def reference(eps_t, rho, h):
    with mp.workdps(DPS):
        eps = mp.mpc(eps_t)
        k2 = mp.mpc(K2)
        k1 = K2 * mp.sqrt(eps)
        if k1.imag > 0:
            k1 = mp.conj(k1)
        rho, h = mp.mpf(rho), mp.mpf(h)
        X = 1.5 * max(K2, k1.real) + 2
        size = max(rho, h)
        B = max(mp.mpf(0.5), min(3, 1 / size))
        f = lambda z: six(z, k1, k2, rho, h)  # noqa: E731
        L = 45 / h
        n_tail = int(mp.ceil(L * size / (2 * mp.pi))) + 4
        pieces = [(mp.mpc(0), mp.mpc(X / 2, B), 8), (mp.mpc(X / 2, B), mp.mpc(X), 8),
                  (mp.mpc(X), mp.mpc(X + L), n_tail)]
        vals, err = path_integral(f, pieces)
        scale = max(abs(v) for v in vals)
        return [complex(v) for v in vals], float(err / scale) if scale else float(err)


def job(node):
    label, eps_t, rho, h = node
    vals, rel_err = reference(eps_t, rho, h)
    print(f"{label} eps={eps_t} rho={rho} h={h}: quad error / max|I| = {rel_err:.1e}", flush=True)
    return {"label": label, "eps_t": [eps_t.real, eps_t.imag], "k2": float(K2), "rho": rho,
            "h": h,
            "values": [[v.real, v.imag] for v in vals]}


if __name__ == "__main__":
    with Pool(4) as pool:
        rows = pool.map(job, NODES, chunksize=1)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "somm_halfspace_ref.json")
    with open(out, "w") as fh:
        json.dump({"generator": os.path.basename(__file__), "mp_dps": DPS, "nodes": rows}, fh,
                  indent=1)
        fh.write("\n")
