"""Full-kernel moments and dense assembly against straightforward NumPy.

Prints time per call, ns per point pair on one thread, the ratio to a
vectorised NumPy implementation of the same quantity (both on one thread), and
the speed-up from one thread to all cores with the parallel efficiency. The
moments run at D = 1 and D = 2 and are shown next to their one-thread cost
before the moment sums went pair-major and four lanes wide (commit 0c02528;
BEFORE_NS). Each measurement runs in its own process because the OpenMP
runtime reads OMP_NUM_THREADS once.

The efficiency is also given against the host ceiling (benchutil.host_ceiling:
one single-thread copy per core, all at once), measured between two all-core
runs: on a shared or virtual machine the cores' speeds differ and drift, and
the lone thread's best time is not what n cores deliver together. The
one-thread time is the lone run's or the fastest copy's, whichever is shorter.

The dense assembly runs at D = 1 and D = 2 on N_SEG_Z segments. With
BSPLINE_BEFORE set to a directory holding an earlier build's extension
modules, its one-thread time is measured too, in processes alternating with
the current build's on one pinned core (BEFORE_ROUNDS rounds, best of each);
the ratio is printed against ASSEMBLY_TARGET and joins the summary as a row of
its own (the same inputs and sizes; the target holds against the build before
the four-column lanes, commit 0a99b5d^1).
"""
import json
import os
import sys

import numpy as np

from benchutil import (best_of, ceiling_time, copy_child, cores, host_ceiling, run_child,
                       summary_row)

N_SEG, N_QP, D = 400, 8, 2
N_SEG_Z = 2000  # segments of the dense assembly; n_basis = N_SEG_Z - D
# ns per point pair on one pinned core of the 8-core development machine
# before the moment sums went pair-major and four lanes wide (same inputs).
BEFORE_NS = {1: 9.6, 2: 14.2}
# Speed-up per entry on one thread the dense assembly must reach against the
# earlier build, and the alternating rounds that measure it.
ASSEMBLY_TARGET = 3.0
BEFORE_ROUNDS = 4



def moment_inputs():
    rng = np.random.default_rng(0)
    l = rng.uniform(-5, 5, (N_SEG, 3))
    r = l + rng.uniform(-0.1, 0.1, (N_SEG, 3))
    x, w = np.polynomial.legendre.leggauss(N_QP)
    return l, r, (x + 1) / 2, w / 2


def numpy_moments(l, r, t, w, D, a2=1e-6, k=2.0, chunk=25):
    L = np.linalg.norm(r - l, axis=1)
    pts = (1 - t)[None, :, None] * l[:, None, :] + t[None, :, None] * r[:, None, :]
    u = t[None, :] * L[:, None]
    wl = w[None, :] * L[:, None]
    pw = np.stack([wl * u**p for p in range(D + 1)])  # (D+1, N, n_qp)
    J = np.empty((D + 1, D + 1, len(l), len(l)), complex)
    for i0 in range(0, len(l), chunk):
        d = pts[i0:i0 + chunk, None, :, None, :] - pts[None, :, None, :, :]
        R = np.sqrt(np.einsum("ijabc,ijabc->ijab", d, d) + a2)
        G = np.exp(-1j * k * R) / (4 * np.pi * R)
        J[:, :, i0:i0 + chunk] = np.einsum("pia,qjb,ijab->pqij", pw[:, i0:i0 + chunk], pw, G,
                                           optimize=True)
    return J


def assembly_inputs(D):
    rng = np.random.default_rng(1)
    n_basis = N_SEG_Z - D
    supp = np.stack([np.arange(n_basis) + a for a in range(D + 1)], axis=1).astype(np.int64)
    J = rng.normal(size=(D + 1, D + 1, N_SEG_Z, N_SEG_Z)) + 1j * rng.normal(
        size=(D + 1, D + 1, N_SEG_Z, N_SEG_Z))
    polys = rng.normal(size=(n_basis, D + 1, D + 1))
    td = rng.uniform(-1, 1, (N_SEG_Z, N_SEG_Z))
    return J, supp, polys, td


def numpy_assembly(J, supp, polys, td, omega=1.0, eps=1.0, mu=1.0, chunk=50):
    D = supp.shape[1] - 1
    dpol = polys[:, :, 1:] * np.arange(1, D + 1)
    Z = np.empty((len(supp), len(supp)), complex)
    for m0 in range(0, len(supp), chunk):
        sm = supp[m0:m0 + chunk]
        Jg = J[:, :, sm[:, None, :, None], supp[None, :, None, :]]
        tdg = td[sm[:, None, :, None], supp[None, :, None, :]]
        zA = np.einsum("map,nbq,pqmnab,mnab->mn", polys[m0:m0 + chunk], polys, Jg, tdg,
                       optimize=True)
        zP = np.einsum("map,nbq,pqmnab->mn", dpol[m0:m0 + chunk], dpol, Jg[:D, :D],
                       optimize=True)
        Z[m0:m0 + chunk] = 1j * omega * mu * zA - 1j * zP / (omega * eps)
    return Z


def child(what, d=D, copies=0):
    import _accelerators as acc

    if what == "moments":
        l, r, t, w = moment_inputs()
        fn, name, repeat = (lambda: acc.seg_seg_full_moments_bspline(l, r, l, r, 1e-6, 2.0, d, t, w),
                            "kernel", 5)
    elif what == "moments_numpy":
        l, r, t, w = moment_inputs()
        fn, name, repeat = lambda: numpy_moments(l, r, t, w, d), "numpy", 1
    elif what == "assembly":
        J, supp, polys, td = assembly_inputs(d)
        fn, name, repeat = (lambda: acc.assemble_Z_bspline(J, supp, polys, td, 1.0, 1.0, 1.0, d),
                            "kernel", 3)
    elif what == "assembly_numpy":
        J, supp, polys, td = assembly_inputs(d)
        fn, name, repeat = lambda: numpy_assembly(J, supp, polys, td), "numpy", 1
    if copies:
        copy_child(fn, copies)
    else:
        print(json.dumps({name: best_of(fn, repeat)}))


def run(what, threads, d=D):
    return json.loads(run_child(__file__, [what, str(d)], threads))


def run_before(what, threads, d, before):
    """The same child with the earlier build's modules first on the path."""
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = before
    try:
        return run(what, threads, d)
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved


def before_and_after(what, d, before, rounds=BEFORE_ROUNDS):
    """Best one-thread times of the earlier and the current build, from
    alternating processes pinned to one core (BSPLINE_PIN, else the last core
    this process may use), so that both builds meet the same core and caches."""
    allowed = os.sched_getaffinity(0)
    core = int(os.environ.get("BSPLINE_PIN", max(allowed)))
    t_old, t_new = float("inf"), float("inf")
    os.sched_setaffinity(0, {core})  # the children inherit it
    try:
        for _ in range(rounds):
            t_old = min(t_old, run_before(what, 1, d, before)["kernel"])
            t_new = min(t_new, run(what, 1, d)["kernel"])
    finally:
        os.sched_setaffinity(0, allowed)
    return t_old, t_new


def main():
    n = cores()
    print(f"B-spline kernels ({n} cores)")
    for name, d, items, unit, copies in [
        ("moments", 1, N_SEG * N_SEG * N_QP * N_QP, "point pair", 10),
        ("moments", 2, N_SEG * N_SEG * N_QP * N_QP, "point pair", 10),
        ("assembly", 1, (N_SEG_Z - 1) ** 2, "entry", 4),
        ("assembly", 2, (N_SEG_Z - 2) ** 2, "entry", 4),
    ]:
        t1_lone = run(name, 1, d)["kernel"]
        tn = run(name, n, d)["kernel"]
        per_core = host_ceiling(__file__, [name, d], copies)
        tn = min(tn, run(name, n, d)["kernel"])
        t_ceiling = ceiling_time(per_core)
        # The lone run may land on a slow core; the fastest copy is one thread too.
        t1 = min(t1_lone, min(per_core))
        tnp = run(name + "_numpy", 1, d)["numpy"]
        label = (f"seg_seg_full_moments_bspline {N_SEG}x{N_SEG} n_qp={N_QP} D={d}"
                 if name == "moments" else
                 f"assemble_Z_bspline N={N_SEG_Z} n_basis={N_SEG_Z - d} D={d}")
        print(f"  {label}")
        print(f"    1 thread : {t1 * 1e3:9.1f} ms  {t1 / items * 1e9:7.2f} ns/{unit}")
        if name == "moments":
            print(f"               (before the pair-major four-lane moment sums of commit 0c02528: "
                  f"{BEFORE_NS[d]:.1f} ns/{unit},")
            print("               one pinned core of the 8-core development machine, same inputs)")
        print(f"               (lone run {t1_lone * 1e3:.1f} ms, fastest copy of the host ceiling "
              f"{min(per_core) * 1e3:.1f} ms)")
        print(f"    {n} threads: {tn * 1e3:9.1f} ms  speed-up {t1 / tn:5.2f}x "
              f"(parallel efficiency {t1 / tn / n * 100:4.0f}%)")
        print(f"    host ceiling: {n} one-thread copies at once took {min(per_core) * 1e3:.1f} to "
              f"{max(per_core) * 1e3:.1f} ms a call; shared in proportion, {t_ceiling * 1e3:.1f} ms: "
              f"the {n} threads reach {t_ceiling / tn * 100:.0f}% of it")
        before = os.environ.get("BSPLINE_BEFORE")
        if before and name == "assembly":
            t_old, t_new = before_and_after(name, d, before)
            print(f"    before/after on one thread, alternating processes: "
                  f"{t_old / items * 1e9:.2f} -> {t_new / items * 1e9:.2f} ns/{unit}  "
                  f"({t_old / t_new:.2f}x, target >= {ASSEMBLY_TARGET:g}x; earlier build from "
                  f"{before})")
            summary_row(label.split()[0], label.split(" ", 1)[1], t_new, t_old,
                        min_ratio=ASSEMBLY_TARGET, ref="earlier build")
        print(f"    numpy    : {tnp * 1e3:9.1f} ms  (one thread)")
        print(f"    ratio numpy/kernel on one thread: {tnp / t1:6.1f}x")
        summary_row(label.split()[0], label.split(" ", 1)[1], t1, tnp, tn, n,
                    min_efficiency=0.8, t_ceiling=t_ceiling)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        child(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else D,
              int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "copy" else 0)
    else:
        main()
