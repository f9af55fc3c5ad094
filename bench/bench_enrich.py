"""Benchmark of assemble_Z_enrich: time, ratio against a vectorised NumPy implementation of
the same discrete sums, and thread scaling (kernel timed in subprocesses with
OMP_NUM_THREADS=1 and = all cores).

Problem: n_poly = 2000 quadratic bases with three wings, n_enrich = 12, n_qp = 16.
"""

import os
import sys

import numpy as np
import numpy.polynomial.polynomial as npoly

from benchutil import best_of, run_child

N_POLY, N_WINGS, N_ENRICH, N_QP = 2000, 3, 12, 16


def problem():
    """Four junctions of three straight wires each; the 12 junction segments carry the
    enrichments, and each quadratic basis spans three consecutive segments of one wire."""
    rng = np.random.default_rng(42)
    per_wire = N_POLY // 12 + 3
    seg_l, seg_r, spec_seg, supp = [], [], [], []
    for j in range(4):
        centre = rng.uniform(-1.0, 1.0, size=3)
        for _ in range(3):
            d = rng.normal(size=3)
            d /= np.linalg.norm(d)
            first = len(seg_l)
            spec_seg.append(first)
            for s in range(per_wire):
                seg_l.append(centre + 0.01 * s * d)
                seg_r.append(centre + 0.01 * (s + 1) * d)
            for s in range(per_wire - 2):
                supp.append([first + s, first + s + 1, first + s + 2])
    seg_l, seg_r = np.array(seg_l), np.array(seg_r)
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    x, w = np.polynomial.legendre.leggauss(N_QP)
    return dict(
        spec_seg=np.array(spec_seg, np.int64), spec_origin=np.zeros(N_ENRICH, np.int64),
        seg_l=seg_l, seg_r=seg_r, h_per_seg=h, tangents=(seg_r - seg_l) / h[:, None],
        supp_seg_poly=np.array(supp[:N_POLY], np.int64),
        polys_poly=rng.normal(size=(N_POLY, N_WINGS, 3)),
        a_squared=1e-8, k=6.0, omega=1.8e9, eps=8.854e-12, mu=1.2566e-6,
        gl_t01=(x + 1) / 2, gl_w01=w / 2, proj_coeffs=np.array([0.1, -0.6, 0.2]))


def numpy_enrich(a):
    """The same sums, vectorised over bases and node pairs (G shared by Z_pe and Z_ep)."""
    t, w, proj = a["gl_t01"], a["gl_w01"], a["proj_coeffs"]
    ak, k = a["a_squared"], a["k"]
    se = a["spec_seg"]
    orig0 = a["spec_origin"].astype(np.int32) == 0
    s = np.where(orig0[:, None], t[None, :], 1.0 - t[None, :])
    log_s = np.log(np.maximum(s, 1e-300))
    he = a["h_per_seg"][se]
    phi = s * log_s - npoly.polyval(s, proj)
    dphi = np.where(orig0, 1.0, -1.0)[:, None] * (log_s + 1 - npoly.polyval(s, npoly.polyder(proj))) / he[:, None]
    we = he[:, None] * w[None, :]
    ve, de = we * phi, we * dphi
    xe = (1 - t)[None, :, None] * a["seg_l"][se][:, None, :] + t[None, :, None] * a["seg_r"][se][:, None, :]
    tan = a["tangents"]
    c_A, c_Phi = 1j * a["omega"] * a["mu"], -1j / (a["omega"] * a["eps"])

    def kernel(x, y):  # x (..., nq, 3) against y (..., nq, 3) -> (..., nq, nq)
        R = np.sqrt(((x[..., :, None, :] - y[..., None, :, :]) ** 2).sum(-1) + ak)
        return np.exp(-1j * k * R) / (4 * np.pi * R)

    G = kernel(xe[:, None], xe[None, :])
    td = tan[se] @ tan[se].T
    Z_ee = c_A * td * np.einsum("eq,efqr,fr->ef", ve, G, ve) + c_Phi * np.einsum("eq,efqr,fr->ef", de, G, de)
    n_poly, n_wings = a["supp_seg_poly"].shape
    Z_pe = np.zeros((n_poly, len(se)), complex)
    for wing in range(n_wings):
        sm = a["supp_seg_poly"][:, wing]
        c = a["polys_poly"][:, wing, :]
        hm = a["h_per_seg"][sm]
        u = t[None, :] * hm[:, None]
        wm = hm[:, None] * w[None, :]
        vm = wm * npoly.polyval(u.T, c.T, tensor=False).T
        dm = wm * npoly.polyval(u.T, npoly.polyder(c.T), tensor=False).T
        xm = (1 - t)[None, :, None] * a["seg_l"][sm][:, None, :] + t[None, :, None] * a["seg_r"][sm][:, None, :]
        Gm = kernel(xm[:, None], xe[None, :])
        tdm = tan[sm] @ tan[se].T
        Z_pe += c_A * tdm * np.einsum("mq,meqr,er->me", vm, Gm, ve) + c_Phi * np.einsum("mq,meqr,er->me", dm, Gm, de)
    return Z_pe, Z_pe.T.copy(), Z_ee



def child():
    import _accelerators
    a = problem()
    _accelerators.assemble_Z_enrich(**a)  # warm-up
    print(best_of(lambda: _accelerators.assemble_Z_enrich(**a), 5))


def main():
    import _accelerators
    a = problem()
    z_c = _accelerators.assemble_Z_enrich(**a)
    z_n = numpy_enrich(a)
    diff = max(np.abs(c - n).max() / np.abs(n).max() for c, n in zip(z_c, z_n))
    t_np = best_of(lambda: numpy_enrich(a), 2)
    ncpu = os.cpu_count() or 1
    times = {}
    for n in sorted({1, ncpu}):
        times[n] = float(run_child(__file__, ["--child"], n).strip())
    print(f"assemble_Z_enrich: n_poly={N_POLY}, wings={N_WINGS}, n_enrich={N_ENRICH}, n_qp={N_QP}")
    print(f"  max rel. difference to NumPy: {diff:.2e}")
    print(f"  NumPy (vectorised):  {t_np * 1e3:9.2f} ms")
    for n, tm in times.items():
        print(f"  kernel, {n:2d} thread(s): {tm * 1e3:9.2f} ms   NumPy/kernel = {t_np / tm:7.1f}x")
    if len(times) > 1:
        print(f"  thread scaling 1 -> {ncpu}: {times[1] / times[ncpu]:.2f}x")


if __name__ == "__main__":
    child() if "--child" in sys.argv else main()
