"""Benchmark of the sinusoidal-basis kernels.

Field tensor: M = N = 3000 (observers at the source centres of a random
thin-wire cloud), n_qp = 8. The kernel is timed on the whole tensor with one
thread and with all cores (in subprocesses with OMP_NUM_THREADS set); NumPy
evaluates the same closed forms vectorised over the pairs, in row chunks, on
the first NP_ROWS observer rows (pass --full for all of them); the ratio is
per pair.

Far fill: 1000 test segments x 4 points against 4000 sources, n_qp = 8, two
CSR rows per test segment. The fused fill (one thread, all cores) against
"form the tensor, then reduce": the compiled field tensor at all test points
reduced by NumPy, and the same with the tensor's closed forms in NumPy. The
two-step routes run on the first FF_ROUTE_SEGS (compiled tensor) and
FF_NP_SEGS (NumPy) test segments and are scaled per segment (--full: all).
Peak memory is the rise of the child process's peak resident set (VmHWM).
"""
import os
import sys

import numpy as np

from benchutil import best_of, run_child, summary_row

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


FF_M, FF_NQ, FF_N, FF_ROWS = 1000, 4, 4000, 2
FF_ROUTE_SEGS, FF_NP_SEGS = 250, 25


def fill_problem(n_seg=FF_M):
    rng = np.random.default_rng(7)
    sc = rng.uniform(-3.0, 3.0, (FF_N, 3))
    st = rng.normal(size=(FF_N, 3))
    st /= np.linalg.norm(st, axis=1)[:, None]
    hh = rng.uniform(0.02, 0.05, FF_N)
    x, w = np.polynomial.legendre.leggauss(N_QP)
    xt, wt = np.polynomial.legendre.leggauss(FF_NQ)
    # Test segments are the first sources; their Gauss points and weights.
    seg = np.arange(n_seg)
    pts = sc[seg, None, :] + (xt[None, :, None] * hh[seg, None, None]) * st[seg, None, :]
    tan = np.repeat(st[seg], FF_NQ, axis=0)
    s = xt[None, :] * hh[seg, None]
    w_entry = np.empty((FF_ROWS * n_seg, FF_NQ), complex)
    w_entry[0::2] = wt * hh[seg, None] * np.cos(K * s)
    w_entry[1::2] = wt * hh[seg, None] * np.sin(K * s)
    return dict(obs_centers=pts.reshape(-1, 3), obs_tangents=tan,
                obs_radius=np.full(n_seg * FF_NQ, A), src_centers=sc, src_tangents=st,
                src_hh=hh, k=K, eta=ETA, gl_t=x, gl_w=w, w_entry=w_entry,
                starts=np.arange(n_seg + 1) * FF_ROWS)


def reduce_tensor(phi, p):
    """Rows e of segment m: sum_q w_entry[e, q] * phi[m*nq + q, :]."""
    n_seg = len(p["starts"]) - 1
    w = p["w_entry"].reshape(n_seg, FF_ROWS, FF_NQ)
    return [np.einsum("mrq,mqn->mrn", w, t.reshape(n_seg, FF_NQ, -1)).reshape(-1, t.shape[1])
            for t in phi]


def route_compiled(p):
    import _accelerators as acc
    t = acc.sinusoidal_field_tensor(p["obs_centers"], p["obs_tangents"], p["src_centers"],
                                    p["src_tangents"], 2 * p["src_hh"], A, K, ETA, p["gl_t"],
                                    p["gl_w"])
    return reduce_tensor([t[0], t[1], t[2] - t[0]], p)


def route_numpy(p):
    q = dict(obs_centers=p["obs_centers"], obs_tangents=p["obs_tangents"],
             src_centers=p["src_centers"], src_tangents=p["src_tangents"], seg_h=2 * p["src_hh"],
             a=A, k=K, eta=ETA, gl_t=p["gl_t"], gl_w=p["gl_w"])
    t = numpy_tensor(q, len(q["obs_centers"]), chunk=100)
    return reduce_tensor([t[0], t[1], t[2] - t[0]], p)


def vm_hwm():
    """Peak resident set of this process in bytes (VmHWM: reset at exec,
    unlike getrusage's maximum, which a child inherits from its parent)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def peak_rise(fn):
    """Seconds of one call and the rise of the peak resident set (bytes)."""
    import time
    before = vm_hwm()
    t0 = time.perf_counter()
    fn()
    dt = time.perf_counter() - t0
    return dt, vm_hwm() - before


def child():
    import _accelerators as acc
    what = sys.argv[sys.argv.index("--child") + 1]
    if what == "tensor":
        p = tensor_problem()
        print(best_of(lambda: acc.sinusoidal_field_tensor(**p), 3))
        print(best_of(lambda: acc.sinusoidal_field_tensor_ek(
            **p, src_a=np.full(N, 2e-3), ind1=np.zeros(N, np.int8), ind2=np.zeros(N, np.int8)),
            3))
        return
    full = "--full" in sys.argv
    n_seg = {"fill": FF_M, "route": FF_M if full else FF_ROUTE_SEGS,
             "numpy": FF_M if full else FF_NP_SEGS}[what]
    p = fill_problem(n_seg)
    fn = {"fill": lambda: acc.sinusoidal_galerkin_far_fill(**p),
          "route": lambda: route_compiled(p), "numpy": lambda: route_numpy(p)}[what]
    dt, mem = peak_rise(fn)
    if what == "fill":
        dt = min(dt, best_of(fn, 2))
    print(dt * FF_M / n_seg, mem, n_seg)


def far_fill_main(ncpu):
    import _accelerators as acc
    p = fill_problem(20)
    got = acc.sinusoidal_galerkin_far_fill(**p)
    ref = route_numpy(p)
    diff = max(np.abs(g - r).max() / np.abs(r).max() for g, r in zip(got, ref))
    extra = ["--full"] if "--full" in sys.argv else []
    res = {}
    for what, threads in (("fill", 1), ("fill", ncpu), ("route", 1), ("route", ncpu),
                          ("numpy", 1)):
        out = run_child(__file__, ["--child", what] + extra, threads).split()
        res[what, threads] = (float(out[0]), float(out[1]), int(out[2]))
    print(f"sinusoidal_galerkin_far_fill: {FF_M} test segments x {FF_NQ} points, {FF_N} "
          f"sources, n_qp = {N_QP}, {FF_ROWS} rows per segment")
    print(f"  max rel. difference to NumPy tensor-then-reduce (20 segments): {diff:.2e}")
    t1 = res["fill", 1][0]
    for (what, threads), (dt, mem, n_seg) in res.items():
        label = {"fill": "fused fill", "route": "compiled tensor + NumPy reduce",
                 "numpy": "NumPy tensor + reduce"}[what]
        scaled = "" if n_seg == FF_M else f" (on {n_seg} segments, scaled; peak of those)"
        print(f"  {label:31s} {threads:2d} thread(s): {dt:8.2f} s  peak +{mem / 2**20:8.1f} MiB"
              f"{scaled}   / fused 1-thread = {dt / t1:6.1f}x")
    summary_row("sinusoidal_galerkin_far_fill", f"{FF_M} x {FF_NQ} pts x {FF_N} src", t1,
                res["numpy", 1][0], res["fill", ncpu][0], ncpu)
    s = res["fill", 1][0] / res["fill", ncpu][0]
    print(f"  fused fill thread scaling 1 -> {ncpu}: {s:.2f}x (parallel efficiency {s / ncpu:.0%})")
    print(f"  a full (M*nq, N) tensor triple would take "
          f"{3 * FF_M * FF_NQ * FF_N * 16 / 2**20:.0f} MiB; the fill's results "
          f"{3 * FF_M * FF_ROWS * FF_N * 16 / 2**20:.0f} MiB")


def main():
    import _accelerators as acc
    p = tensor_problem()
    rows = M if "--full" in sys.argv else NP_ROWS
    ref = numpy_tensor(p, rows)
    got = np.array(acc.sinusoidal_field_tensor(**p))[:, :rows]
    diff = max(np.abs(got[x] - ref[x]).max() / np.abs(ref[x]).max() for x in range(3))
    t_np = best_of(lambda: numpy_tensor(p, rows), 1) / (rows * N)
    ncpu = os.cpu_count() or 1
    times = {n: [float(v) for v in run_child(__file__, ["--child", "tensor"], n).split()]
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
    many = len(times) > 1
    summary_row("sinusoidal_field_tensor", f"{M} x {N}, n_qp={N_QP}", times[1][0], t_np * pairs,
                times[ncpu][0] if many else None, ncpu if many else None)
    summary_row("sinusoidal_field_tensor_ek", f"{M} x {N}, n_qp={N_QP}", times[1][1], None,
                times[ncpu][1] if many else None, ncpu if many else None)
    print()
    far_fill_main(ncpu)


if __name__ == "__main__":
    child() if "--child" in sys.argv else main()
