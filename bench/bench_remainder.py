"""Remainder grids into interaction blocks.

Prints, for the fused B-spline remainder block of a 400 x 400 segment
rectangle (quadratic bases, 6 nodes per segment, six region tables): the
compiled block on one thread against a vectorised NumPy evaluation of the
same block (every node pair interpolated and projected, then the moments and
the basis tables by einsum), the thread scaling, and the peak resident memory
of a process as the moment-slab budget max_jf_bytes varies; then the three
projection batches (half-space, below/below, transmitted) in pairs per
second on one thread and on all cores.

    python bench/bench_remainder.py            # default run (well under a minute)
    python bench/bench_remainder.py --quick    # 200 x 200 segments
"""
import json
import os
import sys

import numpy as np

from benchutil import best_of, run_child, summary_row

D, Q = 2, 6
GZ = 0.0
K = 2.0 * np.pi


# ------------------------------------------------------------------ inputs
def grid(n_tab=6, below=False):
    """Region tables on lattices that cover their regions (values random:
    the timing does not depend on them)."""
    rng = np.random.default_rng(5)
    r1_max, r_break, r_near = 12.0, 1.5, 5.0
    zones = [(0.0, r_break), (r_break, r_near), (r_near, r1_max)]
    bands = [(0.0, 0.3), (0.3, 0.8), (0.8, np.pi / 2)] if below else [(0.0, 0.8), (0.8, np.pi / 2)]
    a = dict(r1_max=r1_max, r_break=r_break, th_split=0.8, r_near=r_near, reg_r0=[], reg_dr=[],
             reg_th0=[], reg_dth=[], reg_vals=[])
    for reg in range(n_tab):
        (r0, r1), (t0, t1) = zones[reg // len(bands)], bands[reg % len(bands)]
        n_r, n_th = 40, 24
        a["reg_r0"].append(r0)
        a["reg_dr"].append((r1 - r0) / (n_r - 3))
        a["reg_th0"].append(t0)
        a["reg_dth"].append((t1 - t0) / (n_th - 3))
        a["reg_vals"].append(rng.normal(size=(4, n_r, n_th)) + 1j * rng.normal(size=(4, n_r, n_th)))
    for key in ["reg_r0", "reg_dr", "reg_th0", "reg_dth"]:
        a[key] = np.array(a[key])
    if below:
        a["th_band_hi"] = 0.3
    return a


def wire(n_seg, origin, direction, h=0.025):
    d = np.asarray(direction, float) / np.linalg.norm(direction)
    ends = np.asarray(origin) + np.arange(n_seg + 1)[:, None] * h * d
    x, w = np.polynomial.legendre.leggauss(Q)
    t, w = (x + 1) / 2, w / 2
    nodes = ends[:-1, None, :] + t[None, :, None] * (ends[1:] - ends[:-1])[:, None, :]
    W = np.stack([np.tile(h * w * (t * h) ** p, (n_seg, 1)) for p in range(D + 1)])
    return nodes, np.tile(d, (n_seg, 1)), W


def block(n_seg):
    """Two bent wires above the ground; bases on segments m..m+D."""
    on, ot, Wo = wire(n_seg, [0.0, 0.0, 0.3], [1.0, 0.3, 0.2])
    sn, st, Ws = wire(n_seg, [0.5, 2.0, 0.6], [0.8, -0.2, -0.1])
    nb = n_seg - D
    loc = np.arange(nb)[:, None] + np.arange(D + 1)[None, :]
    rng = np.random.default_rng(3)
    return dict(obs_nodes=on, obs_tang=ot, W_obs=Wo, src_nodes=sn, src_tang=st, W_src=Ws,
                loc_I=loc, pI=rng.normal(size=(nb, D + 1, D + 1)), loc_J=loc.copy(),
                pJ=rng.normal(size=(nb, D + 1, D + 1)))


# ----------------------------------------------------- NumPy implementation
def numpy_pair_field(obs, t_obs, src, t_src, k, a):
    """t_obs . F . t_src of every (observer, source) node pair: region per
    pair, cubic stencil gathered from the concatenated tables."""
    n_tab = len(a["reg_vals"])
    flat = np.concatenate([v.ravel() for v in a["reg_vals"]])
    off = np.cumsum([0] + [v.size for v in a["reg_vals"]])[:-1]
    nR = np.array([v.shape[1] for v in a["reg_vals"]])
    nT = np.array([v.shape[2] for v in a["reg_vals"]])
    r_near = a["r_near"] if n_tab in (6, 9) else a["r1_max"]
    dx = obs[:, None, 0] - src[None, :, 0]
    dy = obs[:, None, 1] - src[None, :, 1]
    rho = np.hypot(dx, dy)
    hh = (obs[:, None, 2] - GZ) + (src[None, :, 2] - GZ)
    r1 = np.sqrt(rho * rho + hh * hh)
    theta = np.clip(np.arctan2(hh, rho), 0.0, np.pi / 2)
    r1c = np.minimum(r1, a["r1_max"])
    reg = (theta > a["th_split"]) + 2 * ((r1c > a["r_break"]) + (r1c > r_near))
    fr = (r1c - a["reg_r0"][reg]) / a["reg_dr"][reg]
    ft = (theta - a["reg_th0"][reg]) / a["reg_dth"][reg]
    i0 = np.clip(np.floor(fr) - 1, 0, nR[reg] - 4).astype(np.int64)
    j0 = np.clip(np.floor(ft) - 1, 0, nT[reg] - 4).astype(np.int64)

    def lag(u):
        return [-(u - 1) * (u - 2) * (u - 3) / 6, u * (u - 2) * (u - 3) / 2,
                -u * (u - 1) * (u - 3) / 2, u * (u - 1) * (u - 2) / 6]

    wr, wt = lag(fr - i0), lag(ft - j0)
    base = off[reg] + i0 * nT[reg] + j0
    plane = nR[reg] * nT[reg]
    surf = []
    for s in range(4):
        acc = 0
        for i in range(4):
            row = base + s * plane + i * nT[reg]
            acc = acc + wr[i] * (wt[0] * flat[row] + wt[1] * flat[row + 1]
                                 + wt[2] * flat[row + 2] + wt[3] * flat[row + 3])
        surf.append(acc)
    g = np.exp(-1j * k * r1) / r1
    th = np.hypot(t_src[:, 0], t_src[:, 1])
    ux = np.where(th > 1e-12, t_src[:, 0] / np.where(th > 1e-12, th, 1), 1.0)
    uy = np.where(th > 1e-12, t_src[:, 1] / np.where(th > 1e-12, th, 1), 0.0)
    far = rho > a["r1_max"] * 1e-12
    safe = np.where(far, rho, 1.0)
    dhx, dhy = np.where(far, dx / safe, ux), np.where(far, dy / safe, uy)
    cs = (dhx * ux + dhy * uy) * th
    ss = (ux * dhy - uy * dhx) * th
    tz = t_src[None, :, 2]
    e_rho = g * (tz * surf[0] + cs * surf[2])
    e_phi = g * (ss * surf[3])
    e_z = g * (tz * surf[1] - cs * surf[0])
    return (t_obs[:, None, 0] * (dhx * e_rho - dhy * e_phi)
            + t_obs[:, None, 1] * (dhy * e_rho + dhx * e_phi) + t_obs[:, None, 2] * e_z)


def numpy_fused(b, a, chunk=16):
    """Node-pair table in chunks of observer segments, moments by einsum,
    then the basis tables."""
    nsI, q = b["obs_nodes"].shape[:2]
    nsJ = b["src_nodes"].shape[0]
    src = b["src_nodes"].reshape(-1, 3)
    ts = np.repeat(b["src_tang"], q, 0)
    Mom = np.empty((D + 1, D + 1, nsI, nsJ), complex)
    for i0 in range(0, nsI, chunk):
        i1 = min(i0 + chunk, nsI)
        F = numpy_pair_field(b["obs_nodes"][i0:i1].reshape(-1, 3),
                             np.repeat(b["obs_tang"][i0:i1], q, 0), src, ts, K, a)
        Mom[:, :, i0:i1] = np.einsum("pik,ikjl,Pjl->pPij", b["W_obs"][:, i0:i1],
                                     F.reshape(i1 - i0, q, nsJ, q), b["W_src"], optimize=True)
    G = Mom[:, :, b["loc_I"][:, :, None, None], b["loc_J"][None, None, :, :]]
    return np.einsum("map,nbP,pPmanb->mn", b["pI"], b["pJ"], G, optimize=True)


# ------------------------------------------------------------------ children
def points(n, sign, rng):
    p = np.column_stack([rng.uniform(-3, 3, (n, 2)), GZ + sign * rng.uniform(0.05, 2.0, n)])
    t = rng.normal(size=(n, 3))
    return p, t / np.linalg.norm(t, axis=1)[:, None]


GRID_KEYS = ["r1_max", "r_break", "th_split", "r_near", "reg_r0", "reg_dr", "reg_th0", "reg_dth",
             "reg_vals"]


PROJECTIONS = ["halfspace", "below", "transmitted"]
PROJECTION_KERNELS = dict(halfspace="remainder_field_proj_batch",
                          below="remainder_field_proj_batch_below",
                          transmitted="transmitted_field_proj_batch")


def projection_call(kind, n):
    import _accelerators as acc

    rng = np.random.default_rng(9)
    if kind == "halfspace":
        a = grid()
        o, s = points(n, 1, rng), points(n, 1, rng)
        kw = {k: a[k] for k in GRID_KEYS}
        return lambda: acc.remainder_field_proj_batch(*o, *s, GZ, K, **kw)
    if kind == "below":
        a = grid(9, below=True)
        o, s = points(n, -1, rng), points(n, -1, rng)
        kw = {k: a[k] for k in GRID_KEYS}
        return lambda: acc.remainder_field_proj_batch_below(*o, *s, GZ, K, 3 * K - 0.5j, 0.02,
                                                            0.3, **kw)
    o, s = points(n, 1, rng), points(n, -1, rng)
    vals = rng.normal(size=(8, 5, 40, 24)) + 1j * rng.normal(size=(8, 5, 40, 24))
    return lambda: acc.transmitted_field_proj_batch(*o, *s, GZ, K, 3 * K - 0.5j, False, -3.0, 0.12,
                                                    0.0, 0.07, -3.5, 0.6, 12.0, vals)


def status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024


def child(what, n_seg):
    import _accelerators as acc

    if what == "peak":  # growth of the resident set while one block is filled
        b, a = block(n_seg), grid()
        growth = []
        for budget in sys.argv[3:]:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # resets the high-water mark to the current set
            before = status_mib("VmRSS")
            acc.sommerfeld_remainder_bspline_Q(**b, ground_z=GZ, k=K,
                                               **{k: a[k] for k in GRID_KEYS},
                                               max_jf_bytes=int(budget))
            growth.append(status_mib("VmHWM") - before)
        print(json.dumps(growth))
        return
    if what == "fused":
        b, a = block(n_seg), grid()
        fn = lambda: acc.sommerfeld_remainder_bspline_Q(  # noqa: E731
            **b, ground_z=GZ, k=K, **{k: a[k] for k in GRID_KEYS})
        print(json.dumps(best_of(fn, 2)))
        return
    if what == "numpy":
        b, a = block(n_seg), grid()
        print(json.dumps(best_of(lambda: numpy_fused(b, a), 1)))
        return
    n = 500
    print(json.dumps([best_of(projection_call(kind, n), 3) / (n * n) for kind in PROJECTIONS]))


def main():
    n_seg = 200 if "--quick" in sys.argv else 400
    ncpu = os.cpu_count()
    run = lambda what, threads, *extra: json.loads(  # noqa: E731
        run_child(__file__, [what, str(n_seg), *extra], threads))

    # agreement on a small block before timing the big one
    import _accelerators as acc

    b, a = block(40), grid()
    Qc = acc.sommerfeld_remainder_bspline_Q(**b, ground_z=GZ, k=K, **{k: a[k] for k in GRID_KEYS})
    Qn = numpy_fused(b, a)
    err = np.abs(Qc - Qn).max() / np.abs(Qn).max()

    pairs = (n_seg * Q) ** 2
    t1 = run("fused", 1)
    tn = run("fused", ncpu)
    t_np = run("numpy", 1)
    print(f"sommerfeld_remainder_bspline_Q {n_seg} x {n_seg} segments, q={Q}, d={D} "
          f"({pairs / 1e6:.2f} M node pairs)")
    print(f"  compiled 1 thread   {t1 * 1e3:9.1f} ms  ({pairs / t1 / 1e6:.1f} M pairs/s)")
    print(f"  numpy vectorised    {t_np * 1e3:9.1f} ms  ratio {t_np / t1:6.1f}x on one thread"
          f"  (max rel diff {err:.1e} on 40 x 40)")
    print(f"  threads: 1 -> {t1 * 1e3:.1f} ms, {ncpu} -> {tn * 1e3:.1f} ms, speed-up {t1 / tn:.2f}x,"
          f" parallel efficiency {t1 / tn / ncpu:.0%}")
    summary_row("sommerfeld_remainder_bspline_Q", f"{n_seg}x{n_seg} seg, q={Q}, d={D}", t1, t_np, tn,
                ncpu)
    full = (D + 1) ** 2 * n_seg * n_seg * 16 / 2 ** 20
    q_mib = (n_seg - D) ** 2 * 16 / 2 ** 20
    print(f"  resident-set growth during a one-thread call (Q itself {q_mib:.1f} MiB; a slab of all "
          f"{n_seg} rows {full:.1f} MiB):")
    row = (D + 1) ** 2 * n_seg * 16
    # the smallest budgets first: the process keeps memory it has touched
    budgets = [(1, "1 (one row)"), (64 * row, f"{64 * row} (64 rows)"), (0, "0 (64 MiB)")]
    growth = run("peak", 1, *[str(b) for b, _ in budgets])
    for (_, label), g in zip(budgets, growth):
        print(f"    max_jf_bytes = {label:>20}: {g:6.1f} MiB")

    print("projection batches, 500 x 500 pairs (pairs per second):")
    n_pairs = 500 * 500
    for kind, p1, pn in zip(PROJECTIONS, run("projections", 1), run("projections", ncpu)):
        print(f"  {kind:12} 1 thread {1 / p1 / 1e6:6.1f} M/s, {ncpu} threads {1 / pn / 1e6:6.1f} M/s"
              f"  (efficiency {p1 / pn / ncpu:.0%})")
        summary_row(PROJECTION_KERNELS[kind], "500 x 500 pairs", p1 * n_pairs, None, pn * n_pairs,
                    ncpu)


if __name__ == "__main__":
    if len(sys.argv) > 2 and not sys.argv[1].startswith("--"):
        child(sys.argv[1], int(sys.argv[2]))
    else:
        main()
