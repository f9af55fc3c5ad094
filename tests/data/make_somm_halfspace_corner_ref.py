"""Reference values of the six half-space Sommerfeld integrals at the
high-contrast corners of the domain, written to somm_halfspace_corner_ref.json
beside this script.

Over grounds of large |eps_t| an evaluator meets its hardest cases where
rho and h are both tiny (the path's reach against |k1|), at moderate rho a
little above the interface, around the |eps_t| = 400 switch of lossless
grounds, and far along the interface. Four boxes, each with its named nodes
and seeded log-uniform draws of rho and h (4 significant digits):
  A  rho and h in [1e-4, 5e-4] on nine high-contrast grounds, some nodes
     with rho < 2h and some with rho > 2h on each, and a few at h = 0;
  B  rho in [1.6, 13], h in [0.02, 0.2] on six grounds;
  C  lossless grounds 150 to 399 and just above (400.5 to 1000),
     rho in [0.6, 3.2], h in [0.02, 0.1];
  D  eps_t 1e5, 1e6, 1e5 - 1e3j, 3e5 - 2e5j at rho 30, 100, 300, 1000
     and h 0, 0.1, 1 (every combination).

Each node is computed by make_somm_halfspace_grid_ref (imported, not
copied): its job where that applies, except that near the axis (rho < 0.01,
h > 0) R2 is tried first, since there R1's path passes the branch point k1 of
a large-|eps_t| ground too closely for its quadrature to reach 1e-12; R1
takes a node R2 does not bring within MAX_REL_ERR. A node whose own
quadrature error estimate exceeds MAX_REL_ERR of its max|I| is left out
(listed under "left_out").

Cross-checks (under "cross_checks"): two to four nodes of each box computed
by R2 and by a second method, with the largest difference of the two over the
six columns relative to the node's max|I|. The second method is R1 where its
quadrature reaches far enough (on two nodes, (1e4, 1.6, 0.2) and
(420, 0.6, 0.1), its own error estimate stayed at 1e-3 and 1e-5: its path
passes a branch point too closely there), else R3 of
make_somm_halfspace_interface_ref (the Hankel form on a contour clear of both
cuts; too many oscillations on its arc for region D).

Run: python make_somm_halfspace_corner_ref.py [nproc] [--cross-only]
(three processes by default; with gmpy2 installed about 30 minutes for the
table and 20 for the cross-checks; --cross-only recomputes only the
cross-checks into an existing JSON).
"""

import json
import math
import os
import random
import sys
import time
from multiprocessing import Pool

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_somm_halfspace_grid_ref as grid  # noqa: E402
import make_somm_halfspace_interface_ref as iface  # noqa: E402

A_GROUNDS = [80 - 800j, 1000 + 0j, 1e4 - 1e4j, 1e6 + 0j, 1e6 - 1e6j, 200 + 0j, 399 + 0j,
             401 + 0j, 3000 - 30j]
B_GROUNDS = [1e4 + 0j, 3000 - 30j, 80 - 800j, 1e6 + 0j, 1e6 - 1e6j, 1000 + 0j]
# both sides of the |k1| = 20 k2 switch at |eps_t| = 400
C_GROUNDS = [150 + 0j, 200 + 0j, 250 + 0j, 300 + 0j, 350 + 0j, 399 + 0j, 399.9 + 0j,
             400.5 + 0j, 401 + 0j, 420 + 0j, 1000 + 0j]
D_GROUNDS = [1e5 + 0j, 1e6 + 0j, 1e5 - 1e3j, 3e5 - 2e5j]

# ((region, eps_t, rho, h), second method): computed by R2 and that method
CROSS = [(("A", 80 - 800j, 2.193e-4, 1.49e-4), "R1"), (("A", 200 + 0j, 3e-4, 2e-4), "R1"),
         (("A", 1000 + 0j, 1.051e-4, 1.008e-4), "R3"), (("A", 401 + 0j, 2.148e-4, 1.333e-4), "R3"),
         (("B", 1000 + 0j, 2.0, 0.2), "R1"), (("B", 1e4 + 0j, 1.6, 0.2), "R3"),
         (("C", 150 + 0j, 0.6, 0.1), "R1"), (("C", 420 + 0j, 0.6, 0.1), "R3"),
         (("C", 399 + 0j, 2.4, 0.08), "R3"),
         (("D", 1e5 + 0j, 30.0, 1.0), "R1"), (("D", 1e6 + 0j, 30.0, 1.0), "R1")]
METHODS = {"R1": grid.r1, "R2": grid.r2, "R3": iface.r3}


def r4(x):
    return float("%.4g" % x)


def loguni(rng, a, b):
    return r4(10 ** rng.uniform(math.log10(a), math.log10(b)))


def nodes():
    rng = random.Random(11)
    out = []
    # A: per ground two nodes with rho < 2h and two with rho > 2h
    out += [("A", 80 - 800j, 2.193e-4, 1.49e-4), ("A", 1000 + 0j, 1.051e-4, 1.008e-4)]
    for e in A_GROUNDS:
        for below in (True, True, False, False):
            while True:
                r, h = loguni(rng, 1e-4, 5e-4), loguni(rng, 1e-4, 5e-4)
                if (r < 2 * h) == below:
                    break
            out.append(("A", e, r, h))
    for e in (1e6 + 0j, 1e6 - 1e6j, 80 - 800j, 1000 + 0j):
        out.append(("A", e, loguni(rng, 1e-4, 5e-4), 0.0))
    # B
    out += [("B", 1e4 + 0j, 9.492, 0.1), ("B", 3000 - 30j, 12.71, 0.195)]
    for e in B_GROUNDS:
        for _ in range(4):
            out.append(("B", e, loguni(rng, 1.6, 13), loguni(rng, 0.02, 0.2)))
    # C
    out += [("C", 399 + 0j, 2.4, 0.08), ("C", 400.5 + 0j, 2.4, 0.08),
            ("C", 150 + 0j, 1.2, 0.05), ("C", 250 + 0j, 3.0, 0.03)]
    for e in C_GROUNDS:
        for _ in range(2):
            out.append(("C", e, loguni(rng, 0.6, 3.2), loguni(rng, 0.02, 0.1)))
    # D
    out += [("D", e, r, h) for e in D_GROUNDS for r in (30.0, 100.0, 300.0, 1000.0)
            for h in (0.0, 0.1, 1.0)]
    seen, uniq = set(), []
    for n in out:
        if n[1:] not in seen:
            seen.add(n[1:])
            uniq.append(n)
    return uniq


def compute(region, eps_t, rho, h, method=None):
    """A node's JSON row and its 30-digit values. method forces R1, R2 or
    R3; by default as described at the top."""
    if method is None and not (rho < 0.01 and h > 0 and grid.r2_allowed(rho, h)):
        _, row, mpv = grid.job(("table", eps_t, rho, h))
    else:
        t0 = time.time()
        with mp.workdps(grid.DPS + grid.GUARD):
            G = grid.Ground(eps_t)
            m = method or "R2"
            vals, err = METHODS[m](G, rho, h)
            if method is None and err > grid.MAX_REL_ERR * max(abs(v) for v in vals):
                m = "R1"
                vals, err = grid.r1(G, rho, h)
            row, mpv = grid.table_row(G, eps_t, rho, h, m, vals, err, t0)
    row["region"] = region
    return row, mpv


def job(task):
    kind, node = task
    if kind == "table":
        return kind, node, compute(*node)
    return kind, node, compute(*node, method=kind)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    cross_only = "--cross-only" in sys.argv
    nproc = int(args[0]) if args else 3
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "somm_halfspace_corner_ref.json")
    t0 = time.time()
    todo = [] if cross_only else [("table", n) for n in nodes()]
    have = {n[1:] for _, n in todo}
    # R2 for cross-check nodes not in the table, and the second method for all
    todo += [("R2", n) for n, _ in CROSS if n[1:] not in have] + [(m, n) for n, m in CROSS]
    rows, extra = [], {}

    def cross_checks():
        out = []
        tab = {(tuple(r[0]["eps_t"]), r[0]["rho"], r[0]["h"]): r for r in rows}
        for (region, e, r, h), m in CROSS:
            key = ((e.real, e.imag), r, h)
            a = extra.get((m,) + key)
            b = extra.get(("R2",) + key) or tab.get(key)
            if a is None or b is None or b[0]["method"] != "R2":
                continue
            with mp.workdps(grid.DPS + grid.GUARD):
                va = [mp.mpc(*map(mp.mpf, v)) for v in a[1]]
                vb = [mp.mpc(*map(mp.mpf, v)) for v in b[1]]
                d = max(abs(x - y) for x, y in zip(va, vb)) / max(abs(y) for y in vb)
            out.append({"region": region, "eps_t": [e.real, e.imag], "rho": r, "h": h,
                        "method": m, "quad_rel_err": a[0]["quad_rel_err"],
                        "r2_quad_rel_err": b[0]["quad_rel_err"], "rel_diff": float(d)})
        return out

    def write():
        if cross_only:
            with open(out) as fh:
                doc = json.load(fh)
            doc["cross_checks"] = cross_checks()
            doc["cross_checks_seconds"] = round(time.time() - t0)
            grid.write_json(out, doc)
            return
        keep = sorted(({k: v for k, v in r[0].items()} for r in rows
                       if r[0]["quad_rel_err"] <= grid.MAX_REL_ERR),
                      key=lambda r: (r["eps_t"][0], -r["eps_t"][1], r["rho"], r["h"]))
        left_out = [{k: r[0][k] for k in ("region", "eps_t", "rho", "h", "method", "quad_rel_err")}
                    for r in rows if not r[0]["quad_rel_err"] <= grid.MAX_REL_ERR]
        doc = {"generator": os.path.basename(__file__), "mp_dps": grid.DPS,
               "complete": len(rows) + len(extra) == len(todo), "left_out": left_out,
               "cross_checks": cross_checks(), "nodes": keep,
               "elapsed_seconds": round(time.time() - t0)}
        grid.write_json(out, doc)

    # the table first, the slow cross-checks last
    with Pool(nproc) as pool:
        for kind, node, (row, mpv) in pool.imap_unordered(job, todo, chunksize=1):
            if kind == "table":
                rows.append((row, mpv))
            else:
                extra[(kind, tuple(row["eps_t"]), row["rho"], row["h"])] = (row, mpv)
            print(f"{kind} {node[0]} eps={row['eps_t']} rho={row['rho']} h={row['h']} "
                  f"{row['method']} err={row['quad_rel_err']:.1e} {row['seconds']}s", flush=True)
            write()
    write()


if __name__ == "__main__":
    main()
