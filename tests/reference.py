"""Independent NumPy references shared by the test modules: direct sums and
einsum contractions written from the definitions, never from the kernels."""
import numpy as np


def brute_moments(li, ri, lj, rj, a2, k, D, t, w, groups=None, a_ek=0.0):
    """Direct sum of (w_a L_i)(w_b L_j) u^p v^q e^{-jkR}/(4 pi R); also the
    sum of |terms| for a cancellation-aware tolerance. With `groups` =
    (group_i, group_j), G is multiplied point by point by the coaxial factor
    1 + T1 C2 - T2 C1 on pairs whose labels are equal and non-negative."""
    Li = np.linalg.norm(ri - li, axis=1)
    Lj = np.linalg.norm(rj - lj, axis=1)
    xi = (1 - t)[None, :, None] * li[:, None, :] + t[None, :, None] * ri[:, None, :]
    xj = (1 - t)[None, :, None] * lj[:, None, :] + t[None, :, None] * rj[:, None, :]
    d = xi[:, None, :, None, :] - xj[None, :, None, :, :]
    R = np.sqrt(np.sum(d * d, axis=-1) + a2)  # (Ni, Nj, a, b)
    G = np.exp(-1j * k * R) / (4 * np.pi * R)
    if groups is not None:
        gi, gj = groups
        kR = k * R
        T1, T2 = a_ek**4 / (4 * R**4), a_ek**2 / (2 * R**2)
        fac = 1 + T1 * ((3 - kR**2) + 3j * kR) - T2 * (1 + 1j * kR)
        elig = (gi[:, None] == gj[None, :]) & (gi[:, None] >= 0)
        G = G * np.where(elig[:, :, None, None], fac, 1.0)
    u = t[None, :] * Li[:, None]
    v = t[None, :] * Lj[:, None]
    wi = w[None, :] * Li[:, None]
    wj = w[None, :] * Lj[:, None]
    J = np.empty((D + 1, D + 1, len(li), len(lj)), complex)
    S = np.empty((D + 1, D + 1, len(li), len(lj)))
    for p in range(D + 1):
        for q in range(D + 1):
            A = (wi * u**p)[:, None, :, None] * (wj * v**q)[None, :, None, :]
            J[p, q] = np.sum(A * G, axis=(2, 3))
            S[p, q] = np.sum(np.abs(A * G), axis=(2, 3))
    return J, S


def random_segments(rng, n, scale=1.0):
    l = rng.uniform(-scale, scale, (n, 3))
    r = l + rng.uniform(-0.3, 0.3, (n, 3))
    return l, r


def numpy_ek_moments(li, ri, lj, rj, a2, k, D, t, w, gi, gj, a_ek):
    return brute_moments(li, ri, lj, rj, a2, k, D, t, w, groups=(gi, gj), a_ek=a_ek)


def einsum_Z(J, supp, polys, td, omega, eps, mu):
    """Galerkin combine written with numpy: J gathered at every slot pair."""
    D = supp.shape[1] - 1
    Jg = J[:, :, supp[:, None, :, None], supp[None, :, None, :]]  # (p, q, m, n, a, b)
    tdg = td[supp[:, None, :, None], supp[None, :, None, :]]  # (m, n, a, b)
    zA = np.einsum("map,nbq,pqmnab,mnab->mn", polys, polys, Jg, tdg)
    pw = np.arange(D + 1, dtype=float)
    dpol = polys[:, :, 1:] * pw[1:]  # derivative coefficients
    zPhi = np.einsum("map,nbq,pqmnab->mn", dpol, dpol, Jg[:D, :D])
    return 1j * omega * mu * zA - 1j * zPhi / (omega * eps)
