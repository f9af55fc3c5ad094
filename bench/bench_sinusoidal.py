"""Benchmark of the sinusoidal-basis kernels.

Field tensor: M = N = 3000 (observers at the source centres of a random
thin-wire cloud), n_qp = 8. The kernel is timed on the whole tensor with one
thread and with all cores (in subprocesses with OMP_NUM_THREADS set); NumPy
evaluates the same closed forms vectorised over the pairs, in row chunks, on
the first NP_ROWS observer rows (pass --full for all of them); the ratio is
per pair.
"""
import os
import sys

import numpy as np

from benchutil import best_of, run_child

M = N = 3000
N_QP = 8
NP_ROWS = 300
K, ETA, A = 2 * np.pi, 376.730313668, 1e-3


def tensor_problem():
    rng = np.random.default_rng(42)
    c = rng.uniform(-2.0, 2.0, (N, 3))
    t = rng.normal(size=(N, 3))
    t /= np.linalg.norm(t, axis=1)[:, None]
    h = rng.uniform(0.03, 0.1, N)
    x, w = np.polynomial.legendre.leggauss(N_QP)
    return dict(obs_centers=c[:M], obs_tangents=t[:M], src_centers=c, src_tangents=t, seg_h=h,
                a=A, k=K, eta=ETA, gl_t=x, gl_w=w)


def numpy_tensor(p, rows, chunk=50):
    """The plain tensor's closed forms, vectorised over (observer, source)
    pairs chunk by chunk; the static integral as a difference of asinh."""
    sc, st, H = p["src_centers"], p["src_tangents"], 0.5 * p["seg_h"]
    k, x, w = p["k"], p["gl_t"], p["gl_w"]
    s, c = np.sin(k * H), np.cos(k * H)
    Q = 1j * p["eta"] / (4 * np.pi * k)
    out = np.empty((3, rows, len(sc)), complex)
    for r0 in range(0, rows, chunk):
        oc = p["obs_centers"][r0:r0 + chunk]
        ot = p["obs_tangents"][r0:r0 + chunk]
        r = oc[:, None, :] - sc[None, :, :]
        z = np.einsum("mnk,nk->mn", r, st)
        rv = r - z[..., None] * st[None]
        rho2 = np.einsum("mnk,mnk->mn", rv, rv) + p["a"] ** 2
        rho = np.sqrt(rho2)
        td = ot @ st.T
        rpf = np.einsum("mk,mnk->mn", ot, rv) / rho
        d1, d2 = z + H, z - H
        R1, R2 = np.sqrt(d1 * d1 + rho2), np.sqrt(d2 * d2 + rho2)
        G1, G2 = np.exp(-1j * k * R1) / R1, np.exp(-1j * k * R2) / R2
        F1, F2 = -(1 + 1j * k * R1) * G1 / R1**2, -(1 + 1j * k * R2) * G2 / R2**2
        rq = np.sqrt((z[..., None] - H[:, None] * x) ** 2 + rho2[..., None])
        I = H * np.sum(w * (np.exp(-1j * k * rq) - 1) / rq, axis=-1) + (
            np.arcsinh(d1 / rho) - np.arcsinh(d2 / rho))
        ez_c = Q * (F2 * d2 - F1 * d1 - k * k * I)
        er_c = Q * (F2 - F1) * rho
        ez_s = Q * ((G2 - G1) * k * c + (F2 * d2 + F1 * d1) * s)
        er_s = -(Q / rho) * ((F2 * d2**2 + F1 * d1**2 + G2 + G1) * s + (d2 * G2 - d1 * G1) * k * c)
        ez_o = Q * ((F2 * d2 - F1 * d1) * c - (G2 + G1) * k * s)
        er_o = -(Q / rho) * ((F2 * d2**2 - F1 * d1**2 + G2 - G1) * c - (d2 * G2 + d1 * G1) * k * s)
        sl = slice(r0, r0 + len(oc))
        out[0, sl] = ez_c * td + er_c * rpf
        out[1, sl] = ez_s * td + er_s * rpf
        out[2, sl] = ez_o * td + er_o * rpf
    return out


def child():
    import _accelerators as acc
    p = tensor_problem()
    print(best_of(lambda: acc.sinusoidal_field_tensor(**p), 3))
    print(best_of(lambda: acc.sinusoidal_field_tensor_ek(
        **p, src_a=np.full(N, 2e-3), ind1=np.zeros(N, np.int8), ind2=np.zeros(N, np.int8)), 3))


def main():
    import _accelerators as acc
    p = tensor_problem()
    rows = M if "--full" in sys.argv else NP_ROWS
    ref = numpy_tensor(p, rows)
    got = np.array(acc.sinusoidal_field_tensor(**p))[:, :rows]
    diff = max(np.abs(got[x] - ref[x]).max() / np.abs(ref[x]).max() for x in range(3))
    t_np = best_of(lambda: numpy_tensor(p, rows), 1) / (rows * N)
    ncpu = os.cpu_count() or 1
    times = {n: [float(v) for v in run_child(__file__, ["--child"], n).split()]
             for n in sorted({1, ncpu})}
    pairs = M * N
    print(f"sinusoidal_field_tensor: M = N = {M}, n_qp = {N_QP}")
    print(f"  max rel. difference to NumPy (first {rows} rows): {diff:.2e}")
    print(f"  NumPy (vectorised over pairs): {t_np * 1e9:8.1f} ns/pair")
    for n, (tp, te) in times.items():
        print(f"  kernel, {n:2d} thread(s): {tp * 1e3:8.1f} ms  {tp / pairs * 1e9:6.1f} ns/pair  "
              f"NumPy/kernel = {t_np * pairs / tp:6.1f}x   (ek twin {te * 1e3:8.1f} ms)")
    if len(times) > 1:
        s = times[1][0] / times[ncpu][0]
        print(f"  thread scaling 1 -> {ncpu}: {s:.2f}x (parallel efficiency {s / ncpu:.0%})")


if __name__ == "__main__":
    child() if "--child" in sys.argv else main()
