"""Benchmark of the razor-blade kernels: razor_seg_moments (real k) and the
two T1 assemblies, each against a vectorised NumPy implementation of the same
quantity, and their thread scaling (1 thread against all cores, kernels timed
in subprocesses with OMP_NUM_THREADS set).

Problem: observers on a testing path along one wire, source segments on a
parallel wire, 8 Gauss points per segment; n_path = 4 points per testing row.
Default 1024 observers x 1024 segments; --full runs 4096 x 2048.
"""
import os
import sys

import numpy as np

from benchutil import best_of, run_child, summary_row

N_QP, N_PATH, K = 8, 4, 2 * np.pi


def sizes():
    return (4096, 2048) if "--full" in sys.argv else (1024, 1024)


def problem(n_obs, n_seg):
    rng = np.random.default_rng(42)
    h = 2.0 / n_seg
    t = np.tile([0.0, 0.0, 1.0], (n_seg, 1))
    seg_p0 = np.stack([np.zeros(n_seg), np.full(n_seg, 0.05), np.arange(n_seg) * h], 1)
    obs = np.stack([np.zeros(n_obs), np.zeros(n_obs), np.sort(rng.uniform(0, 2, n_obs))], 1)
    xg, wg = np.polynomial.legendre.leggauss(N_QP)
    return dict(obs=obs, seg_p0=seg_p0, seg_t=t, seg_h=np.full(n_seg, h), a=np.full(n_seg, 1e-3),
                xg=xg, wg=wg, k=K, need_m1=True, group_i=np.zeros(0, np.int64),
                group_j=np.zeros(0, np.int64), a_ek=np.zeros(0))


def numpy_moments(p, chunk=64):
    """Closed-form statics plus the Gauss remainder, chunked over observers
    (the full distance table of the host's path would not fit comfortably)."""
    obs, p0, t, h, a = p["obs"], p["seg_p0"], p["seg_t"], p["seg_h"], p["a"]
    tau = (1 + p["xg"])[None, :] * h[:, None] / 2
    w = p["wg"][None, :] * h[:, None] / 2
    M0 = np.empty((len(obs), len(h)), complex)
    M1 = np.empty_like(M0)
    for i in range(0, len(obs), chunk):
        d = obs[i:i + chunk, None, :] - p0[None]
        u_r = np.einsum("ijk,jk->ij", d, t)
        rho2 = a**2 + np.sum((d - u_r[..., None] * t[None]) ** 2, -1)
        rho = np.sqrt(rho2)
        u0, u1 = -u_r, h - u_r
        m0 = np.arcsinh(u1 / rho) - np.arcsinh(u0 / rho)
        m1 = u_r * m0 + np.sqrt(u1**2 + rho2) - np.sqrt(u0**2 + rho2)
        R = np.sqrt((tau[None] - u_r[..., None]) ** 2 + rho2[..., None])
        node = (np.exp(-1j * p["k"] * R) - 1) / R
        M0[i:i + chunk] = (m0 + np.einsum("ijq,jq->ij", node, w)) / (4 * np.pi)
        M1[i:i + chunk] = (m1 + np.einsum("ijq,jq->ij", node, tau * w)) / (4 * np.pi)
    return M0, M1


def t1_problem(M0, M1):
    n_obs, n_seg = M1.shape
    rng = np.random.default_rng(7)
    n_basis = n_seg - 1
    s_a = np.arange(n_basis)
    t = rng.normal(size=(n_obs, 3))
    return dict(M0=M0, M1=M1, s_a=s_a, s_b=s_a + 1, h_a=np.full(n_basis, 0.01),
                h_b=np.full(n_basis, 0.01), fall_a=np.zeros(n_basis, bool),
                fall_b=np.ones(n_basis, bool), wts=rng.uniform(size=n_obs), n_path=N_PATH), dict(
        t_out=t, td_a=rng.normal(size=(3, n_basis)), td_b=rng.normal(size=(3, n_basis))), dict(
        sig_a=np.ones(n_basis), sig_b=np.ones(n_basis), obs_c=rng.normal(size=(n_obs, 3)),
        obs_t=t, src_c=rng.normal(size=(n_seg, 3)), src_t=rng.normal(size=(n_seg, 3)),
        window_kind=0, eps_t=10 - 2j, ground_z=-1.0, coefficient=0j)


def numpy_t1(c, u):
    Fa = np.where(c["fall_a"], c["M0"][:, c["s_a"]] - c["M1"][:, c["s_a"]] / c["h_a"],
                  c["M1"][:, c["s_a"]] / c["h_a"])
    Fb = np.where(c["fall_b"], c["M0"][:, c["s_b"]] - c["M1"][:, c["s_b"]] / c["h_b"],
                  c["M1"][:, c["s_b"]] / c["h_b"])
    terms = c["wts"][:, None] * ((u["t_out"] @ u["td_a"]) * Fa + (u["t_out"] @ u["td_b"]) * Fb)
    return terms.reshape(-1, c["n_path"], terms.shape[1]).sum(1)


def numpy_window(w, seg):
    o, t = w["obs_c"][:, None, :], w["obs_t"][:, None, :]
    s, u = w["src_c"][seg][None], w["src_t"][seg][None]
    td_img = t[..., 0] * u[..., 0] + t[..., 1] * u[..., 1] - t[..., 2] * u[..., 2]
    dx, dy = o[..., 0] - s[..., 0], o[..., 1] - s[..., 1]
    dz = o[..., 2] - (2 * w["ground_z"] - s[..., 2])
    hyp = np.hypot(dx, dy)
    c = dz / np.maximum(np.sqrt(dx**2 + dy**2 + dz**2), 1e-30)
    ok = hyp > 1e-30
    safe = np.where(ok, hyp, 1.0)
    px, py = np.where(ok, -dy / safe, 1.0), np.where(ok, dx / safe, 0.0)
    P = (t[..., 0] * px + t[..., 1] * py) * (u[..., 0] * px + u[..., 1] * py)
    root = np.sqrt(w["eps_t"] - (1 - c**2))
    ec = w["eps_t"] * c
    return (ec - root) / (ec + root) * (td_img - P) - (c - root) / (c + root) * P


def numpy_t1_weighted(c, w):
    Fa = np.where(c["fall_a"], c["M0"][:, c["s_a"]] - c["M1"][:, c["s_a"]] / c["h_a"],
                  c["M1"][:, c["s_a"]] / c["h_a"])
    Fb = np.where(c["fall_b"], c["M0"][:, c["s_b"]] - c["M1"][:, c["s_b"]] / c["h_b"],
                  c["M1"][:, c["s_b"]] / c["h_b"])
    terms = c["wts"][:, None] * (w["sig_a"] * numpy_window(w, c["s_a"]) * Fa
                                 + w["sig_b"] * numpy_window(w, c["s_b"]) * Fb)
    return terms.reshape(-1, c["n_path"], terms.shape[1]).sum(1)


def child():
    import _accelerators as acc
    p = problem(*sizes())
    M0, M1 = acc.razor_seg_moments(**p)
    c, u, w = t1_problem(M0, M1)
    runs = [lambda: acc.razor_seg_moments(**p), lambda: acc.razor_assemble_t1(**c, **u),
            lambda: acc.razor_assemble_t1_weighted(**c, **w)]
    print(" ".join(str(best_of(fn, 3)) for fn in runs))


def rel_diff(x, ref):
    return np.abs(x - ref).max() / np.abs(ref).max()


def main():
    import _accelerators as acc
    n_obs, n_seg = sizes()
    p = problem(n_obs, n_seg)
    M0, M1 = acc.razor_seg_moments(**p)
    R0, R1 = numpy_moments(p)
    c, u, w = t1_problem(M0, M1)
    diffs = [max(rel_diff(M0, R0), rel_diff(M1, R1)),
             rel_diff(acc.razor_assemble_t1(**c, **u), numpy_t1(c, u)),
             rel_diff(acc.razor_assemble_t1_weighted(**c, **w), numpy_t1_weighted(c, w))]
    t_np = [best_of(lambda: numpy_moments(p), 1), best_of(lambda: numpy_t1(c, u), 2),
            best_of(lambda: numpy_t1_weighted(c, w), 1)]
    ncpu = os.cpu_count() or 1
    args = ["--child"] + (["--full"] if "--full" in sys.argv else [])
    times = {n: [float(v) for v in run_child(__file__, args, n).split()] for n in sorted({1, ncpu})}
    names = [f"razor_seg_moments ({n_obs} obs x {n_seg} seg x {N_QP} pts, real k)",
             f"razor_assemble_t1 ({n_obs // N_PATH} rows x {n_seg - 1} bases, n_path {N_PATH})",
             "razor_assemble_t1_weighted (same, Fresnel window)"]
    t1_size = f"{n_obs // N_PATH} x {n_seg - 1}, n_path {N_PATH}"
    row_sizes = [f"{n_obs} x {n_seg}, {N_QP} pts", t1_size, t1_size]
    for i, name in enumerate(names):
        summary_row(name.split()[0], row_sizes[i], times[1][i], t_np[i],
                    times[ncpu][i] if ncpu > 1 else None, ncpu if ncpu > 1 else None)
        print(name)
        print(f"  max rel. difference to NumPy: {diffs[i]:.2e}")
        print(f"  NumPy (vectorised):  {t_np[i] * 1e3:9.2f} ms")
        for n, tm in times.items():
            print(f"  kernel, {n:2d} thread(s): {tm[i] * 1e3:9.2f} ms   NumPy/kernel = "
                  f"{t_np[i] / tm[i]:7.1f}x")
        if len(times) > 1:
            s = times[1][i] / times[ncpu][i]
            print(f"  thread scaling 1 -> {ncpu}: {s:.2f}x (parallel efficiency {s / ncpu:.0%})")


if __name__ == "__main__":
    child() if "--child" in sys.argv else main()
