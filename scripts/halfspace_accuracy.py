"""The accuracy table of `somm_six_integrals_batch` quoted in docs/design.md:
every node of the 30-digit reference tables in tests/data
(somm_halfspace_{grid,interface,between,corner}_ref.json), its error
max|I - ref| / max|ref| over the six columns, and the worst per (rho, h) cell
at rtol 1e-9 and 1e-12 for the form given (0 automatic, 1 Bessel, 2 Hankel).
For form 1 only nodes with h > 0 are taken, split by rho / h.

Run: .venv/bin/python scripts/halfspace_accuracy.py [form]
"""
import json
import math
import pathlib
import sys

import numpy as np

import _accelerators as A

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"
TABLES = ("grid", "interface", "between", "corner")
RHO_CELLS = [(1e-4, 0.05), (0.05, 14), (14, 150), (150, 1000)]
H_CELLS = [(0, 0), (1e-4, 0.03), (0.03, 5), (5, 100)]
RATIO_CELLS = [(0, 10), (10, 20), (20, 50), (50, math.inf)]


def load():
    nodes = []
    for t in TABLES:
        path = DATA / f"somm_halfspace_{t}_ref.json"
        if path.exists():
            nodes += json.loads(path.read_text())["nodes"]
    return nodes


def node_errors(nodes, rtol, form):
    """Per node, max|I - ref| / max|ref| over the six columns and the column
    of the largest |I - ref|, one batch call per ground."""
    err, col = np.empty(len(nodes)), np.empty(len(nodes), int)
    by_ground = {}
    for i, n in enumerate(nodes):
        by_ground.setdefault(complex(*n["eps_t"]), []).append(i)
    for eps, idx in by_ground.items():
        rho = np.array([nodes[i]["rho"] for i in idx])
        h = np.array([nodes[i]["h"] for i in idx])
        ref = np.array([[complex(*v) for v in nodes[i]["values"]] for i in idx])
        got = A.somm_six_integrals_batch(eps, 2 * math.pi, rho, h, rtol=rtol, form=form)
        diff = np.abs(got - ref)
        err[idx] = diff.max(axis=1) / np.abs(ref).max(axis=1)
        col[idx] = diff.argmax(axis=1)
    return err, col


def inside(x, cell):
    lo, hi = cell
    return x == 0 if hi == 0 else lo <= x <= hi if lo > 0 else 0 < x <= hi


def main():
    form = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    nodes = load()
    if form == 1:
        nodes = [n for n in nodes if n["h"] > 0]
    e9, e12 = (node_errors(nodes, rtol, form)[0] for rtol in (1e-9, 1e-12))
    print(f"{len(nodes)} nodes, form {form}; worst error at rtol 1e-9 / 1e-12 (nodes)\n")
    if form == 1:
        ratio = np.array([n["rho"] / n["h"] for n in nodes])
        for lo, hi in RATIO_CELLS:
            m = (ratio >= lo) & (ratio < hi)
            if m.any():
                print(f"rho/h in [{lo}, {hi}): {e9[m].max():.1e} / {e12[m].max():.1e} ({m.sum()})")
        return
    rho = np.array([n["rho"] for n in nodes])
    h = np.array([n["h"] for n in nodes])
    print("| rho \\ h | 0 | 1e-4 to 0.03 | 0.03 to 5 | 5 to 100 |")
    print("|---|---|---|---|---|")
    for rc in RHO_CELLS:
        row = [f"{rc[0]:g} to {rc[1]:g}"]
        for hc in H_CELLS:
            m = np.array([inside(r, rc) and (r > rc[0] or rc[0] == 1e-4) and inside(z, hc)
                          for r, z in zip(rho, h)])
            row.append(f"{e9[m].max():.1e} / {e12[m].max():.1e} ({m.sum()})" if m.any() else "-")
        print("| " + " | ".join(row) + " |")
    print(f"\nworst: {e9.max():.1e} / {e12.max():.1e}")


if __name__ == "__main__":
    main()
