"""Reference values of the six half-space Sommerfeld integrals on the
interface (h = 0) at small rho for the two near-air grounds, written to
somm_halfspace_interface_ref.json beside this script.

The integrands, grounds, branch function g and quadrature helpers are those
of make_somm_halfspace_grid_ref (imported, not copied). Its method R2 loses
accuracy here: the cuts below k2 and k1 are only |k1 - k2| ~ 3e-4 apart, so
each hairpin passes that close to the other branch point, and R1 needs h > 0.

Method R3: the Hankel form (J0 -> H0^(2)/2, J1 -> H1^(2)/2; DLMF 10.4.4,
10.11.5) of the real-axis integral (passing below the origin), with the two
ends swung into the lower half plane where H^(2)(lam rho) decays like
e^{Im(lam) rho} (DLMF 10.17.4):
    -j inf -> 0            (third quadrant swept: no singularity there)
    0 -> X/2 + jB -> X     (above both branch points, as in R1)
    X -> X - j inf         (fourth quadrant right of Re lam = X swept)
X = max(2 k2, Re k1 + k2) lies well right of both branch points, and
B = min(k2 / 2, 1 / rho) bounds H^(2)'s growth e^{B rho} on the arc by e.
No cut or pole is crossed, so no residue appears; the contour stays at
distance >= min(B, k2) from both branch points whatever k1 - k2 is.
The two vertical pieces are summed under one integral in t,
    -j int_0^inf [f(X - j t) - f(-j t)] dt,
with break points graded geometrically towards t = 0 (log point of
lam H0^(2)(lam rho) at the origin; DLMF 10.8.2) up to t = 90 / rho. For h > 0
the factor e^{-g2 h} stays bounded on both: g2 is imaginary on the negative
imaginary axis and Re g2 >= 0 on Re lam = X.

Validation (stored in the JSON): R3 against R2 on the near-air grounds at
rho in (1, 5), h = 0, and on 4 - 0.1j at rho = 1, h = 0; against R1 (and R2)
on the near-air grounds at rho = 1, h = 0.01; and R3 against itself on a
moved contour (X and B scaled by 1.5 and 0.6) at the rho = 1e-4 and 0.01
nodes, where no other method reaches this accuracy.

Run: python make_somm_halfspace_interface_ref.py [nproc]   (two processes by
default; a few minutes each node with gmpy2 installed).
"""

import os
import sys
import time
from multiprocessing import Pool

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_somm_halfspace_grid_ref as grid  # noqa: E402
from make_somm_halfspace_grid_ref import (  # noqa: E402
    DPS, GUARD, K2, Ground, g, hankel2_01, quad6, six, table_row)

NEAR_AIR = [1.0001 + 0j, 1 - 1e-4j]
RHOS = [1e-4, 0.01, 1]
CHECKS = ([("R2", e, r, 0) for e in NEAR_AIR for r in (1, 5)]
          + [("R2", 4 - 0.1j, 1, 0)]
          + [(m, e, 1, 0.01) for e in NEAR_AIR for m in ("R1", "R2")]
          + [("R3moved", e, r, 0) for e in NEAR_AIR for r in (1e-4, 0.01)])


def contour(G, rho):
    k1, k2 = G.k1, G.k2
    X = max(2 * k2, k1.real + k2)
    B = min(k2 / 2, 1 / mp.mpf(rho))
    return X, B


def swept_free(G, X, B):
    """No on-sheet pole inside the regions swept when the real axis is
    deformed onto the contour (the cuts lie in 0 < Re lam < X, Im lam < 0,
    which is not swept)."""
    for lp, on in G.poles():
        if not on:
            continue
        if lp.imag < 0 and (lp.real < 0 or lp.real > X):
            return False
        if 0 <= lp.imag and 0 < lp.real < X:
            top = B * (1 - abs(2 * lp.real / X - 1))
            if lp.imag < top:
                return False
    return True


def r3(G, rho, h, moved=False):
    rho, h = mp.mpf(rho), mp.mpf(h)
    X, B = contour(G, rho)
    if moved:  # another contour: the same value by Cauchy's theorem
        X, B = 1.5 * X, 0.6 * B
    if not swept_free(G, X, B):
        raise ValueError("pole in the swept region")

    def f(lam):
        x = lam * rho
        H0, H1 = hankel2_01(x)
        return six(G, lam, g(lam, G.k1), g(lam, G.k2), H0 / 2, H1 / (2 * x), H1 / 2, h)

    out = [mp.mpc(0)] * 6
    err = mp.mpf(0)

    # the arc: pieces no longer than a quarter period of H^(2)(lam rho) nor
    # than B (its distance from the branch points); the first leg is also
    # graded geometrically towards the log point at the origin
    period = 2 * mp.pi / rho
    top = mp.mpc(X / 2, B)
    for z0, z1, grade in ((mp.mpc(0), top, True), (top, mp.mpc(X), False)):
        dz = z1 - z0
        n = max(8, int(mp.ceil(4 * abs(dz) / period)), int(mp.ceil(2 * abs(dz) / B)))
        pts = [mp.mpf(i) / n for i in range(n + 1)]
        if grade:
            pts = [pts[1] / 2 ** j for j in range(10, 0, -1)] + pts[1:]
            pts = [mp.mpf(0)] + pts
        fz = lambda u, z0=z0, dz=dz: [v * dz for v in f(z0 + u * dz)]  # noqa: E731
        v, e = quad6(fz, list(zip(pts[:-1], pts[1:])))
        out = [a + b for a, b in zip(out, v)]
        err += e

    # the two vertical pieces under one integral in t
    def fv(t):
        a = f(mp.mpc(X, -t))
        b = f(mp.mpc(0, -t))
        return [-1j * (p - q) for p, q in zip(a, b)]

    T = 90 / rho
    t = min(mp.mpf(1), 1 / rho) / 2 ** 10
    pts = [mp.mpf(0)]
    while t < T:
        pts.append(t)
        t *= 2
    pts.append(T)
    pieces = []
    for a, b in zip(pts[:-1], pts[1:]):
        # e^{-g2 h} turns by about (b - a) h over a piece
        n = max(1, int(mp.ceil(4 * (b - a) * h / (2 * mp.pi))))
        pieces += [(a + (b - a) * i / n, a + (b - a) * (i + 1) / n) for i in range(n)]
    v, e = quad6(fv, pieces)
    out = [a + b for a, b in zip(out, v)]
    err += e
    return out, err


METHODS = {"R1": grid.r1, "R2": grid.r2, "R3": r3,
           "R3moved": lambda G, rho, h: r3(G, rho, h, moved=True)}


def job(task):
    method, eps_t, rho, h = task
    t0 = time.time()
    with mp.workdps(DPS + GUARD):
        G = Ground(eps_t)
        vals, err = METHODS[method](G, rho, h)
        row, mpv = table_row(G, eps_t, rho, h, method, vals, err, t0)
    return task, row, mpv


def rel_diff(a, b):
    with mp.workdps(DPS + GUARD):
        a = [mp.mpc(*map(mp.mpf, v)) for v in a]
        b = [mp.mpc(*map(mp.mpf, v)) for v in b]
        return float(max(abs(x - y) for x, y in zip(a, b)) / max(abs(y) for y in b))


def main():
    nproc = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    only = sys.argv[2] if len(sys.argv) > 2 else "all"
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "somm_halfspace_interface_ref.json")
    t0 = time.time()
    nodes = [("R3", e, r, 0) for e in NEAR_AIR for r in RHOS]
    checks = CHECKS + [("R3", e, r, h) for (_, e, r, h) in CHECKS]
    checks = list(dict.fromkeys(checks))
    # R1's long real-axis tail at h = 0.01 makes it the slowest: last
    todo = ((nodes if only != "checks" else [])
            + (sorted(checks, key=lambda c: c[0] == "R1") if only != "nodes" else []))
    todo = list(dict.fromkeys(todo))  # rho = 1, h = 0 is both a node and a check
    done = {}

    def write():
        val = []
        for (m, e, r, h) in checks:
            if m == "R3" or (m, e, r, h) not in done or ("R3", e, r, h) not in done:
                continue
            ref, refmp = done[(m, e, r, h)]
            r3row, r3mp = done[("R3", e, r, h)]
            val.append({"eps_t": [e.real, e.imag], "rho": r, "h": h,
                        "reference_method": m, "reference_values": ref["values"],
                        "reference_quad_rel_err": ref["quad_rel_err"],
                        "r3_values": r3row["values"], "r3_quad_rel_err": r3row["quad_rel_err"],
                        "rel_diff": rel_diff(r3mp, refmp)})
        rows = [done[n][0] for n in nodes if n in done]
        doc = {"generator": os.path.basename(__file__), "mp_dps": DPS,
               "complete": len(rows) == len(nodes),
               "validation": val, "nodes": rows,
               "nodes_mp": [{"eps_t": done[n][0]["eps_t"], "rho": n[2], "h": n[3],
                             "values": done[n][1]} for n in nodes if n in done],
               "elapsed_seconds": round(time.time() - t0)}
        grid.write_json(out, doc)

    with Pool(nproc) as pool:
        for task, row, mpv in pool.imap_unordered(job, todo, chunksize=1):
            done[task] = (row, mpv)
            print(f"{row['method']} eps={row['eps_t']} rho={row['rho']} h={row['h']} "
                  f"err={row['quad_rel_err']:.1e} id={row['identity_rel']:.1e} "
                  f"{row['seconds']}s", flush=True)
            if only != "checks":
                write()
    for (m, e, r, h) in checks:
        if m != "R3" and (m, e, r, h) in done and ("R3", e, r, h) in done:
            print(f"{m} vs R3 eps={e} rho={r} h={h}: "
                  f"{rel_diff(done[('R3', e, r, h)][1], done[(m, e, r, h)][1]):.2e}", flush=True)
    if only != "checks":
        write()


if __name__ == "__main__":
    main()
