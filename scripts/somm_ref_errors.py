"""Per-node errors of somm_six_integrals_batch against a half-space reference
table (tests/data/somm_halfspace_<table>_ref.json), for forms 0, 1, 2 at
rtol 1e-9 and 1e-12. Error = max|I - ref| / max|ref| over the six columns;
"col" is the column of the largest |I - ref|. Nodes over the test's allowance
(2e-9 at rtol 1e-9, 1e-10 at rtol 1e-12, plus the node's own quadrature error)
are marked with "!".

Run: python scripts/somm_ref_errors.py [table=corner] [--all]
(--all prints every node, otherwise only the marked ones and a summary).
"""

import json
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from halfspace_accuracy import node_errors  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"
TOLERANCE = {1e-9: 2e-9, 1e-12: 1e-10}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    show_all = "--all" in sys.argv
    table = args[0] if args else "corner"
    nodes = json.loads((DATA / f"somm_halfspace_{table}_ref.json").read_text())["nodes"]
    for form in (0, 1, 2):
        for rtol, tol in TOLERANCE.items():
            print(f"== form {form}, rtol {rtol:g} (allowance {tol:g})")
            worst, nbad, cols = 0.0, 0, np.zeros(6, int)
            by_region = {}  # region -> (over, nodes, worst, worst col)
            err, col = node_errors(nodes, rtol, form)
            for n, x, c in zip(nodes, err, col):
                e = complex(*n["eps_t"])
                bad = not x <= tol + n["quad_rel_err"]
                worst = max(worst, x)
                claim = form != 1 or (n["h"] > 0 and n["rho"] < 10 * n["h"])
                key = n.get("region", "-") + ("" if claim else " (outside form 1's claim)")
                o, k, w, wc = by_region.get(key, (0, 0, 0.0, -1))
                by_region[key] = (o + bad, k + 1, max(w, x), c if x > w else wc)
                if bad:
                    nbad += 1
                    cols[c] += 1
                if bad or show_all:
                    note = "" if claim else " (outside form 1's claim)"
                    print(f"{'!' if bad else ' '} {n.get('region', '-')} eps={e} "
                          f"rho={n['rho']:g} h={n['h']:g} err={x:.1e} col={c}{note}")
            print(f"   {nbad} of {len(nodes)} over; worst {worst:.1e}; over by column {cols.tolist()}")
            for key in sorted(by_region):
                o, k, w, wc = by_region[key]
                print(f"   region {key}: {o} of {k} over, worst {w:.1e} (column {wc})")


if __name__ == "__main__":
    main()
