"""Fused off-edge blocks of the compressed solver.

Prints, for a 256 x 256 block of quadratic B-splines (D = 2, n_qp = 8) on two
separated wires: the fused block on one thread against a vectorised NumPy
evaluation of the same block (same wings, same rule, the polynomial weights
contracted into the nodes first), the cost of the image and extended-kernel
twins, the thread scaling, and the latency of one ACA row (nI = 1, nJ = 2000).
For context it also times NumPy through per-union moment tensors, which
integrates each segment pair once instead of once per basis pair: the
algorithm a full dense block would use, not one that serves an ACA row.
"""
import json
import sys

import numpy as np
from benchutil import best_of, cores, progress, run_child, summary_row

D, N_QP = 2, 8


def wire(n_basis, origin, direction, h=0.05):
    """A straight chain of n_basis + D segments; basis m on segments m..m+D
    with random coefficients (timing does not depend on them)."""
    n_seg = n_basis + D
    d = np.asarray(direction, float) / np.linalg.norm(direction)
    s = np.arange(n_seg + 1)[:, None] * h * d + origin
    supp = np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]
    polys = np.random.default_rng(n_basis).normal(size=(n_basis, D + 1, D + 1))
    return supp, polys, s[:-1].copy(), s[1:].copy(), np.tile(d, (n_seg, 1))


def block_args(nI, nJ):
    x, w = np.polynomial.legendre.leggauss(N_QP)
    I = wire(nI, [0.0, 0.0, 1.0], [1.0, 0.2, 0.0])
    J = wire(nJ, [0.0, 1.5, 1.3], [0.9, -0.1, 0.3])
    return dict(supp_I=I[0], polys_I=I[1], segl_I=I[2], segr_I=I[3], tan_I=I[4],
                supp_J=J[0], polys_J=J[1], segl_J=J[2], segr_J=J[3], tan_J=J[4],
                a_squared=1e-6, k=2.0, omega=6e8, eps=8.854e-12, mu=1.2566e-6, max_d=D,
                gl_t=(x + 1) / 2, gl_w=w / 2)


def nodes(segl, segr, t, w):
    L = np.linalg.norm(segr - segl, axis=1)
    pos = (1 - t)[None, :, None] * segl[:, None, :] + t[None, :, None] * segr[:, None, :]
    return pos, t[None, :] * L[:, None], w[None, :] * L[:, None]


def basis_nodes(supp, polys, u, wl):
    """Basis values and derivatives times the node weights on each slot:
    (n, D+1, n_qp)."""
    us = u[supp]  # (n, slot, q)
    f = sum(polys[:, :, p, None] * us**p for p in range(D + 1)) * wl[supp]
    df = sum(p * polys[:, :, p, None] * us ** (p - 1) for p in range(1, D + 1)) * wl[supp]
    return f, df


def numpy_fused(a, chunk=4):
    """The same block wing by wing: every support-segment pair of every basis
    pair integrated by the product rule, NumPy-vectorised over cells."""
    t, w = a["gl_t"], a["gl_w"]
    pI, uI, wI = nodes(a["segl_I"], a["segr_I"], t, w)
    pJ, uJ, wJ = nodes(a["segl_J"], a["segr_J"], t, w)
    fI, dfI = basis_nodes(a["supp_I"], a["polys_I"], uI, wI)
    fJ, dfJ = basis_nodes(a["supp_J"], a["polys_J"], uJ, wJ)
    xJ = pJ[a["supp_J"]]  # (nJ, b, r, 3)
    td = a["tan_I"] @ a["tan_J"].T
    nI, nJ = len(a["supp_I"]), len(a["supp_J"])
    Z = np.empty((nI, nJ), complex)
    om, ioe = a["omega"] * a["mu"], 1 / (a["omega"] * a["eps"])
    for m0 in range(0, nI, chunk):
        sI = a["supp_I"][m0:m0 + chunk]
        xI = pI[sI]  # (c, a, q, 3)
        d = xI[:, None, :, None, :, None, :] - xJ[None, :, None, :, None, :, :]
        R = np.sqrt(np.einsum("...k,...k->...", d, d) + a["a_squared"])  # (c, nJ, a, b, q, r)
        G = np.exp(-1j * a["k"] * R) / (4 * np.pi * R)
        tdw = td[sI[:, None, :, None], a["supp_J"][None, :, None, :]]
        zA = np.einsum("maq,nbr,mnabqr,mnab->mn", fI[m0:m0 + chunk], fJ, G, tdw, optimize=True)
        zP = np.einsum("maq,nbr,mnabqr->mn", dfI[m0:m0 + chunk], dfJ, G, optimize=True)
        Z[m0:m0 + chunk] = 1j * om * zA - 1j * ioe * zP
    return Z


def numpy_union(a, chunk=32):
    """Moments of every union segment pair once, then the Galerkin combine."""
    t, w = a["gl_t"], a["gl_w"]
    pI, uI, wI = nodes(a["segl_I"], a["segr_I"], t, w)
    pJ, uJ, wJ = nodes(a["segl_J"], a["segr_J"], t, w)
    powI = np.stack([wI * uI**p for p in range(D + 1)])
    powJ = np.stack([wJ * uJ**p for p in range(D + 1)])
    nSI, nSJ = len(pI), len(pJ)
    Jm = np.empty((D + 1, D + 1, nSI, nSJ), complex)
    for i0 in range(0, nSI, chunk):
        d = pI[i0:i0 + chunk, None, :, None, :] - pJ[None, :, None, :, :]
        R = np.sqrt(np.einsum("...k,...k->...", d, d) + a["a_squared"])
        G = np.exp(-1j * a["k"] * R) / (4 * np.pi * R)
        Jm[:, :, i0:i0 + chunk] = np.einsum("pia,qjb,ijab->pqij", powI[:, i0:i0 + chunk], powJ, G,
                                            optimize=True)
    si, sj = a["supp_I"][:, None, :, None], a["supp_J"][None, :, None, :]
    Jg = Jm[:, :, si, sj]
    td = (a["tan_I"] @ a["tan_J"].T)[si, sj]
    zA = np.einsum("map,nbq,pqmnab,mnab->mn", a["polys_I"], a["polys_J"], Jg, td, optimize=True)
    pw = np.arange(1, D + 1, dtype=float)
    zP = np.einsum("map,nbq,pqmnab->mn", a["polys_I"][:, :, 1:] * pw, a["polys_J"][:, :, 1:] * pw,
                   Jg[:D, :D], optimize=True)
    return 1j * a["omega"] * a["mu"] * zA - 1j * zP / (a["omega"] * a["eps"])


def child(what):
    import _accelerators as acc

    if what.startswith("row"):
        a = block_args(1, 2000)
    else:
        a = block_args(256, 256)
    nSI, nSJ = len(a["segl_I"]), len(a["segl_J"])
    g = dict(group_I=np.zeros(nSI, np.int64), group_J=np.zeros(nSJ, np.int64), a_ek=1e-3)
    r = dict(eps_t=15 - 4j, phi_c0=1.0, phi_c1=0.0)
    f = {
        "plain": lambda: acc.bspline_assemble_offedge_block(**a),
        "refl": lambda: acc.bspline_assemble_offedge_block_refl(**a, **r),
        "ek": lambda: acc.bspline_assemble_offedge_block_ek(**a, **g),
        "refl_ek": lambda: acc.bspline_assemble_offedge_block_refl_ek(**a, **g, **r),
        "numpy_fused": lambda: numpy_fused(a),
        "numpy_union": lambda: numpy_union(a),
        "row": lambda: acc.bspline_assemble_offedge_block(**a),
        "row_numpy_fused": lambda: numpy_fused(a),
        "row_numpy_union": lambda: numpy_union(a),
    }[what]
    repeat = 1 if "numpy" in what else (20 if what.startswith("row") else 5)
    print(json.dumps(best_of(f, repeat)))


def run(what, threads):
    return json.loads(run_child(__file__, [what], threads))


def check():
    """The NumPy twins compute the block the kernel computes."""
    import _accelerators as acc

    a = block_args(16, 12)
    Z = acc.bspline_assemble_offedge_block(**a)
    for ref in (numpy_fused(a), numpy_union(a)):
        assert np.allclose(Z, ref, rtol=1e-10, atol=1e-12 * np.abs(ref).max())


def main():
    progress("checking the NumPy twins against the kernel")
    check()
    n = cores()
    t1 = {w: run(w, 1) for w in ["plain", "refl", "ek", "refl_ek", "numpy_fused", "numpy_union"]}
    tn = {w: run(w, n) for w in ["plain", "refl_ek"]}
    evals = 256 * 256 * (D + 1) ** 2 * N_QP**2
    print(f"Fused off-edge block 256x256, D={D}, n_qp={N_QP} ({evals / 1e6:.1f} M kernel evaluations)")
    print(f"  plain, 1 thread       : {t1['plain'] * 1e3:8.1f} ms  "
          f"{t1['plain'] / evals * 1e9:5.2f} ns/point pair on one thread")
    for v in ["refl", "ek", "refl_ek"]:
        print(f"  {v:8s}, 1 thread     : {t1[v] * 1e3:8.1f} ms  ({t1[v] / t1['plain']:.2f}x plain"
              f"{', every wing eligible' if 'ek' in v else ''})")
    print(f"  NumPy same block (per wing), 1 thread: {t1['numpy_fused'] * 1e3:8.1f} ms  "
          f"-> kernel is {t1['numpy_fused'] / t1['plain']:.1f}x faster")
    print(f"  NumPy via union moments,     1 thread: {t1['numpy_union'] * 1e3:8.1f} ms  "
          f"-> kernel is {t1['numpy_union'] / t1['plain']:.2f}x faster")
    for v in ["plain", "refl_ek"]:
        print(f"  {v:8s} on {n} threads : {tn[v] * 1e3:8.1f} ms  speed-up "
              f"{t1[v] / tn[v]:.2f}x (efficiency {t1[v] / tn[v] / n * 100:.0f}%)")
    summary_row("bspline_assemble_offedge_block", f"256x256, D={D}", t1["plain"], t1["numpy_fused"],
                tn["plain"], n)
    summary_row("bspline_assemble_offedge_block_refl_ek", f"256x256, D={D}", t1["refl_ek"], None,
                tn["refl_ek"], n)
    r1, rn = run("row", 1), run("row", n)
    rf, ru = run("row_numpy_fused", 1), run("row_numpy_union", 1)
    print("One ACA row, nI = 1, nJ = 2000 (best of 20)")
    print(f"  1 thread: {r1 * 1e3:7.2f} ms   {n} threads: {rn * 1e3:7.2f} ms "
          f"(speed-up {r1 / rn:.2f}x, efficiency {r1 / rn / n * 100:.0f}%)")
    summary_row("bspline_assemble_offedge_block row", "1x2000", r1, rf, rn, n)
    print(f"  NumPy per wing: {rf * 1e3:7.2f} ms ({rf / r1:.1f}x the 1-thread kernel); "
          f"NumPy via union moments: {ru * 1e3:7.2f} ms ({ru / r1:.1f}x)")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        child(sys.argv[1])
    else:
        main()
