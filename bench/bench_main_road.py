"""The main road at 1000 bases: a dipole over a PEC ground filled as
the host fills it (examples/dipole_over_ground.py), against a NumPy fill of
the same matrix, with the thread scaling; and the windowed 4 x 4 partition
against one dense assemble_Z_bspline call."""
import json
import os
import sys

import numpy as np

from benchutil import best_of, cores, run_child, summary_row

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import dipole_over_ground as ex  # noqa: E402

N_SEG = 1001  # 1000 bases: the NumPy fill alone takes about 10 s on one core
HEIGHT = 0.25
RADIUS = 1e-5


def numpy_moments(l1, r1, l2, r2, a2, k, t, w, chunk=40):
    """Full-kernel moments (D = 1) by direct NumPy sums."""
    L1, L2 = np.linalg.norm(r1 - l1, axis=1), np.linalg.norm(r2 - l2, axis=1)
    x1 = (1 - t)[None, :, None] * l1[:, None] + t[None, :, None] * r1[:, None]
    x2 = (1 - t)[None, :, None] * l2[:, None] + t[None, :, None] * r2[:, None]
    p1 = np.stack([w * L1[:, None] * (t * L1[:, None]) ** p for p in range(2)])
    p2 = np.stack([w * L2[:, None] * (t * L2[:, None]) ** p for p in range(2)])
    J = np.empty((2, 2, len(l1), len(l2)), complex)
    for i0 in range(0, len(l1), chunk):
        d = x1[i0:i0 + chunk, None, :, None] - x2[None, :, None, :]
        R = np.sqrt(np.einsum("ijabc,ijabc->ijab", d, d) + a2)
        J[:, :, i0:i0 + chunk] = np.einsum("pia,qjb,ijab->pqij", p1[:, i0:i0 + chunk], p2,
                                           np.exp(-1j * k * R) / (4 * np.pi * R), optimize=True)
    return J


def numpy_same_edge(n, h, a, k, chunk=40):
    static = ex.acc.seg_seg_static_moments_bspline_uniform(h, a, n, 1)  # no NumPy closed form
    t, w = ex.gauss01(ex.N_QP)
    x = (np.arange(n)[:, None] + t[None, :]) * h
    wu = np.stack([w * h * (t * h) ** p for p in range(2)])
    rem = np.empty((2, 2, n, n), complex)
    for i0 in range(0, n, chunk):
        R = np.sqrt((x[i0:i0 + chunk, None, :, None] - x[None, :, None, :]) ** 2 + a * a)
        G = (np.exp(-1j * k * R) - 1) / (4 * np.pi * R)
        rem[:, :, i0:i0 + chunk] = np.einsum("pa,qb,ijab->pqij", wu, wu, G, optimize=True)
    return static + rem


def numpy_assemble(J, supp, polys, wA, chunk=100):
    Z = np.empty((len(supp), len(supp)), complex)
    for m0 in range(0, len(supp), chunk):
        sm = supp[m0:m0 + chunk]
        ix = (sm[:, None, :, None], supp[None, :, None, :])
        Jg = J[:, :, ix[0], ix[1]]
        zA = np.einsum("map,nbq,pqmnab,mnab->mn", polys[m0:m0 + chunk], polys, Jg, wA[ix], optimize=True)
        zP = np.einsum("ma,nb,mnab->mn", polys[m0:m0 + chunk, :, 1], polys[:, :, 1], Jg[0, 0], optimize=True)
        Z[m0:m0 + chunk] = 1j * ex.OMEGA * ex.MU0 * zA - 1j * zP / (ex.OMEGA * ex.EPS0)
    return Z


def numpy_fill():
    seg_l, seg_r, tan = ex.wire(N_SEG, 0.5, (0, 0, HEIGHT), (1, 0, 0))
    h = 0.5 / N_SEG
    supp, polys = ex.hat_bases(N_SEG, h)
    t, w = ex.gauss01(ex.N_QP)
    J = numpy_same_edge(N_SEG, h, RADIUS, ex.K0)
    J_img = numpy_moments(seg_l, seg_r, ex.mirror(seg_l), ex.mirror(seg_r), RADIUS**2, ex.K0, t, w)
    return (numpy_assemble(J, supp, polys, tan @ tan.T)
            - numpy_assemble(J_img, supp, polys, tan @ ex.mirror(tan).T))


def partition_inputs():
    n = N_SEG
    seg_l, seg_r, tan = ex.wire(n, 0.5, (0, 0, 0), (1, 0, 0))
    supp, polys = ex.hat_bases(n, 0.5 / n)
    J = ex.same_edge_moments(n, 0.5 / n, RADIUS, ex.K0)
    return J, supp, polys, tan


def child(what):
    if what == "fill":
        t = best_of(lambda: ex.dipole_Z(N_SEG, RADIUS, height=HEIGHT, n_win=4))
    elif what == "numpy":
        t = best_of(numpy_fill, 1)
    elif what == "dense":
        J, supp, polys, tan = partition_inputs()
        td = tan @ tan.T
        t = best_of(lambda: ex.acc.assemble_Z_bspline(J, supp, polys, td, ex.OMEGA, ex.EPS0, ex.MU0, 1))
    elif what == "windowed":
        # the accumulator calls alone, on chunks sliced beforehand
        J, supp, polys, tan = partition_inputs()
        edges = np.linspace(0, N_SEG, 5).astype(int)
        calls = [(np.ascontiguousarray(J[:, :, i0:i1, j0:j1]), ex.bases_touching(supp, i0, i1),
                  ex.bases_touching(supp, j0, j1), i0, i1, j0, j1)
                 for i0, i1 in zip(edges[:-1], edges[1:]) for j0, j1 in zip(edges[:-1], edges[1:])]
        Z = np.zeros((len(supp), len(supp)), complex)

        def run():
            for c, mi, ni, i0, i1, j0, j1 in calls:
                ex.acc.assemble_Z_bspline_windowed(c, supp, polys, tan, mi, ni, i0, i1, j0, j1,
                                                   ex.OMEGA, ex.EPS0, ex.MU0, Z)
        t = best_of(run)
    elif what == "windowed_sliced":
        J, supp, polys, tan = partition_inputs()
        edges = np.linspace(0, N_SEG, 5).astype(int)
        t = best_of(lambda: ex.fill_windowed(np.zeros((len(supp), len(supp)), complex), J, supp,
                                             polys, tan, edges))
    elif what == "parts":
        seg_l, seg_r, tan = ex.wire(N_SEG, 0.5, (0, 0, HEIGHT), (1, 0, 0))
        h = 0.5 / N_SEG
        tq, wq = ex.gauss01(ex.N_QP)
        x = (np.arange(N_SEG)[:, None] + tq[None, :]).ravel() * h
        R = np.sqrt((x[:, None] - x[None, :]) ** 2 + RADIUS**2)
        wu = np.stack([np.tile(wq * h * (tq * h) ** p, (N_SEG, 1)) for p in range(2)])
        t = {
            "static": best_of(lambda: ex.acc.seg_seg_static_moments_bspline_uniform(h, RADIUS, N_SEG, 1)),
            "remainder": best_of(lambda: ex.acc.seg_seg_reg_moments_bspline_swept(R, wu, np.array([ex.K0]))),
            "image moments": best_of(lambda: ex.acc.seg_seg_full_moments_bspline(
                seg_l, seg_r, ex.mirror(seg_l), ex.mirror(seg_r), RADIUS**2, ex.K0, 1, tq, wq)),
        }
    print(json.dumps(t))


def main():
    n = cores()
    run = lambda what, n: json.loads(run_child(__file__, [what], n))  # noqa: E731
    f1, fn = run("fill", 1), run("fill", n)
    tnp = run("numpy", 1)
    print(f"Main road: half-wave dipole at {HEIGHT} wavelengths over PEC, {N_SEG - 1} bases "
          "(same-edge static + remainder, image moments, 4 x 4 windowed free and image fills)")
    print(f"  1 thread : {f1 * 1e3:8.1f} ms")
    print(f"  {n} threads: {fn * 1e3:8.1f} ms   speed-up {f1 / fn:.2f}x "
          f"(efficiency {f1 / fn / n * 100:.0f}%)")
    print(f"  numpy    : {tnp * 1e3:8.1f} ms (one thread; static moments compiled in both) "
          f"-> ratio numpy/kernel {tnp / f1:.1f}x on one thread")
    summary_row("main-road fill over PEC", f"{N_SEG - 1} bases", f1, tnp, fn, n)
    p1, pn = run("parts", 1), run("parts", n)
    for name in p1:
        scaling = ("serial by design" if name == "static" else
                   f"speed-up {p1[name] / pn[name]:.2f}x, efficiency {p1[name] / pn[name] / n * 100:.0f}%")
        print(f"    {name:14s}: {p1[name] * 1e3:8.1f} ms on 1 thread, {pn[name] * 1e3:7.1f} ms on "
              f"{n} ({scaling})")
    print("    (the rest is the host's NumPy work: the (N n_qp)^2 distance table, slicing, the solve)")
    d, wdw, wsl = run("dense", n), run("windowed", n), run("windowed_sliced", n)
    print(f"  windowed 4 x 4 partition: accumulator calls {wdw * 1e3:.1f} ms vs one dense "
          f"assemble_Z_bspline {d * 1e3:.1f} ms: {wdw / d:.2f}x ({n} threads); "
          f"{wsl * 1e3:.1f} ms ({wsl / d:.2f}x) counting the host's chunk slicing")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        child(sys.argv[1])
    else:
        main()
