"""Generates ground_six_ref.json: reference values of the below/below and
transmitted six lambda-integrals, read by tests/test_somm_below.py.

Each value is a double-precision path integral of the NumPy port of the
integrand (tests/ground_six_np.py): scipy's adaptive Gauss-Kronrod
(quad_vec, epsrel 1e-13) along a sine detour of height 0.3/rho, then the
real axis to e^{-lam h} < 1e-22. The integral is repeated on a second detour
(height 0.8/rho); the larger of the two paths' difference and scipy's error
estimate is stored as `err` per node (Cauchy: the paths enclose no
singularity, so the difference measures quadrature error only). The script
refuses to write when a node's err exceeds 1e-11 of its max |I|.

Run from the repository root: .venv/bin/python tests/data/make_ground_six_ref.py
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import ground_six_np as g  # noqa: E402

K0 = 2 * np.pi
K_LOSSY = K0 * np.sqrt(10 - 5j)  # Im < 0: principal root of a lossy permittivity

CASES = {
    # Transmitted pairs: z above the interface (>= 0), zp below (<= 0); with
    # swap the roles exchange.
    "transmitted_lossy": dict(
        kind="transmitted", k_p=K0, k_m=K_LOSSY, swap=False,
        nodes=[(0.3, 0.2, -0.1), (1.0, 0.5, -0.05), (2.0, 0.1, -0.2), (0.0, 0.3, -0.1),
               (0.05, 0.05, -0.05), (3.0, 1.0, -0.3), (0.7, 0.0, -0.15)]),
    "transmitted_lossy_swap": dict(
        kind="transmitted", k_p=K0, k_m=K_LOSSY, swap=True,
        nodes=[(0.3, -0.1, 0.2), (1.5, -0.05, 0.4), (0.0, -0.2, 0.1)]),
    # Below/below: a lossless lower medium (eps 4) and a lossy one.
    "below_lossless": dict(
        kind="below", k_p=K0, k_m=2 * K0 + 0j,
        nodes=[(0.3, 0.2), (1.0, 0.5), (2.0, 0.1), (0.0, 0.3), (0.5, 1.0), (4.0, 0.3)]),
    "below_lossy": dict(
        kind="below", k_p=K0, k_m=K_LOSSY,
        nodes=[(0.3, 0.05), (1.0, 0.2), (0.0, 0.1), (2.5, 0.02)]),
}


def node_value(case, node):
    k_p, k_m = case["k_p"], case["k_m"]
    if case["kind"] == "below":
        rho, h = node

        def f(lam):
            return g.below_six(lam, rho, h, k_p, k_m)
    else:
        rho, z, zp = node
        h = abs(z) + abs(zp)

        def f(lam):
            return g.transmitted_six(lam, rho, z, zp, k_p, k_m, case["swap"])

    v1, e1 = g.path_integral(f, k_p, k_m, rho, h, 0.3)
    v2, e2 = g.path_integral(f, k_p, k_m, rho, h, 0.8)
    err = max(np.abs(v1 - v2).max(), e1, e2)
    scale = np.abs(v1).max()
    if not err <= 1e-11 * scale:
        raise SystemExit(f"reference not accurate enough at {node}: err {err:.3g}, scale {scale:.3g}")
    return v1, err


def main():
    out = {}
    for name, case in CASES.items():
        vals, errs = [], []
        for node in case["nodes"]:
            v, err = node_value(case, node)
            vals.append([[c.real, c.imag] for c in v])
            errs.append(err)
            print(name, node, f"err {err:.2e}", flush=True)
        out[name] = dict(kind=case["kind"], k_p=case["k_p"],
                         k_m=[complex(case["k_m"]).real, complex(case["k_m"]).imag],
                         swap=case.get("swap", False), nodes=case["nodes"], values=vals,
                         err=errs)
    with open(os.path.join(HERE, "ground_six_ref.json"), "w") as fh:
        json.dump(out, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
