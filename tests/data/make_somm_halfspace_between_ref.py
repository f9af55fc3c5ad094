"""Reference values of the six half-space Sommerfeld integrals between the
cells of make_somm_halfspace_grid_ref's table, written to
somm_halfspace_between_ref.json beside this script.

The grid's rho and h steps are wide (1e-4, 0.01, 1, ...), and an evaluator
can be right on every cell and wrong between them: near the interface over a
ground of large |eps_t|, the path's reach crosses |k1| near rho ~ 0.01 to
0.1, and the rays' cylinder functions change method at |lam rho| = 12. These
nodes fill that in:
  - a band near the interface (h = 0, 0.003 and 0.3) at rho = 0.001 to 30 on
    six grounds, the large-|eps_t| ones among them;
  - 160 nodes drawn at random (seeded): rho log-uniform over [1e-4, 316],
    h = 0 for three in ten and else log-uniform over [1e-4, 31.6], on eleven
    grounds (the grid's nine, 400 - 1j and 30 - 300j), near-air grounds not
    on the interface (method R2 does not reach them there; the interface
    table covers them).

Each node is computed by make_somm_halfspace_grid_ref.job (imported, not
copied): R2 where it applies, R1 elsewhere or where R2 falls short. A node
whose own quadrature error estimate exceeds MAX_REL_ERR of its max|I| is left
out (listed under "left_out").

Run: python make_somm_halfspace_between_ref.py [nproc]   (six processes by
default; about 10 seconds a node with gmpy2 installed).
"""

import os
import random
import sys
import time
from multiprocessing import Pool

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_somm_halfspace_grid_ref as grid  # noqa: E402

BAND_GROUNDS = [1e4 - 1e4j, 1e6 + 0j, 1e6 - 1e6j, 80 - 70j, 4 - 0.1j, 1.0001 + 0j]
RANDOM_GROUNDS = [1.0001 + 0j, 1 - 1e-4j, 4 - 0.1j, 4 + 0j, 10 - 5j, 80 - 70j, 1e4 - 1e4j,
                  1e6 + 0j, 1e6 - 1e6j, 400 - 1j, 30 - 300j]


def nodes():
    out = [(e, r, 0.0) for e in BAND_GROUNDS for r in (0.001, 0.00631, 0.0398, 0.2, 3.0)]
    out += [(e, r, h) for e in (1e6 - 1e6j, 10 - 5j, 1 - 1e-4j, 1e4 - 1e4j)
            for r in (0.0398, 2.0, 30.0) for h in (0.003, 0.3)]
    rng = random.Random(7)
    drawn = []
    while len(drawn) < 160:
        e = rng.choice(RANDOM_GROUNDS)
        r = 10 ** rng.uniform(-4, 2.5)
        h = 0.0 if rng.random() < 0.3 else 10 ** rng.uniform(-4, 1.5)
        if h == 0 and abs(e - 1) < 1e-3:
            continue
        drawn.append((e, float("%.4g" % r), float("%.4g" % h)))
    return out + drawn


def job(node):
    e, r, h = node
    return grid.job(("table", e, r, h))[1]


def main():
    nproc = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "somm_halfspace_between_ref.json")
    t0 = time.time()
    todo = nodes()
    rows = []

    def write():
        keep = sorted((r for r in rows if r["quad_rel_err"] <= grid.MAX_REL_ERR),
                      key=lambda r: (r["eps_t"][0], -r["eps_t"][1], r["rho"], r["h"]))
        left_out = [{k: r[k] for k in ("eps_t", "rho", "h", "method", "quad_rel_err")}
                    for r in rows if not r["quad_rel_err"] <= grid.MAX_REL_ERR]
        doc = {"generator": os.path.basename(__file__), "mp_dps": grid.DPS,
               "complete": len(rows) == len(todo), "left_out": left_out, "nodes": keep,
               "elapsed_seconds": round(time.time() - t0)}
        grid.write_json(out, doc)

    with Pool(nproc) as pool:
        for row in pool.imap_unordered(job, todo, chunksize=1):
            rows.append(row)
            print(f"eps={row['eps_t']} rho={row['rho']} h={row['h']} {row['method']} "
                  f"err={row['quad_rel_err']:.1e} {row['seconds']}s", flush=True)
            write()
    write()


if __name__ == "__main__":
    main()
