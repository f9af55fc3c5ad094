"""`somm_six_integrals_batch` over the whole domain a host meets: distance
rho from 1e-4 to 1000 wavelengths, height h from 0 (on the interface) to 100
wavelengths, and nine grounds from near air (|eps_t - 1| = 1e-4) through
lossless and lossy to |eps_t| = 1e6, with nodes between the grid's cells.

The references are 30-digit mpmath values computed apart from the compiled
evaluator: tests/data/make_somm_halfspace_grid_ref.py (the Bessel form on the
real axis, or the Hankel form collapsed onto the branch cuts, cross-checked
where both apply) and, for the near-air grounds on the interface, where the
two cuts nearly meet, tests/data/make_somm_halfspace_interface_ref.py (the
Hankel form on a contour clear of both), and between the grid's cells
tests/data/make_somm_halfspace_between_ref.py (a band near the interface and
160 nodes drawn at random, by the grid's methods), and at the high-contrast
corners tests/data/make_somm_halfspace_corner_ref.py (rho and h near 1e-4,
moderate rho just above the interface, lossless grounds either side of
|eps_t| = 400, far along the interface at |eps_t| up to 1e6). Each node's
error is measured against its own largest value, max|I|, and the reference's
own quadrature error is added to the allowance.
"""

import json
import math
import pathlib

import numpy as np
import pytest

import _accelerators as A

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
TABLES = ("grid", "interface", "between", "corner")
NODES = [n for t in TABLES
         for n in json.loads((DATA / f"somm_halfspace_{t}_ref.json").read_text())["nodes"]]
GROUNDS = sorted({complex(*n["eps_t"]) for n in NODES}, key=lambda e: (abs(e), e.imag))

# rtol 1e-9: within 2e-9 of max|I|; rtol 1e-12: within 1e-10.
TOLERANCE = {1e-9: 2e-9, 1e-12: 1e-10}


def node_errors(eps_t, nodes, rtol, form):
    rho = np.array([n["rho"] for n in nodes], float)
    h = np.array([n["h"] for n in nodes], float)
    ref = np.array([[complex(*v) for v in n["values"]] for n in nodes])
    got = A.somm_six_integrals_batch(eps_t, 2 * math.pi, rho, h, rtol=rtol, form=form)
    return np.abs(got - ref).max(axis=1) / np.abs(ref).max(axis=1)


def test_table_covers_the_domain():
    rho = {n["rho"] for n in NODES}
    h = {n["h"] for n in NODES}
    assert min(rho) <= 1e-4 and max(rho) >= 1000
    assert 0 in h and max(h) >= 100
    assert any(abs(e - 1) <= 1e-4 for e in GROUNDS) and max(map(abs, GROUNDS)) >= 1e6
    assert any(e.imag == 0 and e != 1 for e in GROUNDS)
    # every ground of the grid on the interface and far away
    grid = {complex(*n["eps_t"]) for n in json.loads((DATA / "somm_halfspace_grid_ref.json")
                                                     .read_text())["nodes"]}
    assert len(grid) == 9
    for e in grid:
        mine = [n for n in NODES if complex(*n["eps_t"]) == e]
        assert any(n["h"] == 0 for n in mine) and any(n["rho"] >= 1000 for n in mine)
    # the references' own error is far below the tolerances
    assert max(n["quad_rel_err"] for n in NODES) <= 1e-12


@pytest.mark.parametrize("rtol", sorted(TOLERANCE))
@pytest.mark.parametrize("form", [0, 2])
@pytest.mark.parametrize("eps_t", GROUNDS, ids=str)
def test_against_reference(eps_t, form, rtol):
    # Form 0 takes the Bessel path where rho < 2h and the Hankel path
    # elsewhere; form 2 takes the Hankel path at every node (all have
    # rho > 0). The tolerance is what the caller's rtol promises.
    nodes = [n for n in NODES if complex(*n["eps_t"]) == eps_t]
    err = node_errors(eps_t, nodes, rtol, form)
    allow = np.array([TOLERANCE[rtol] + n["quad_rel_err"] for n in nodes])
    bad = [(n["rho"], n["h"], f"{e:.1e}") for n, e, a in zip(nodes, err, allow) if not e <= a]
    assert not bad, f"nodes (rho, h, error) beyond {TOLERANCE[rtol]:g}: {bad}"


@pytest.mark.parametrize("rtol", sorted(TOLERANCE))
def test_far_corner_paths_agree(rtol):
    # The grid's far corner, rho = 300 and 1000 at h = 100, is out of the
    # references' reach (over a thousand oscillation periods on the real
    # axis; left of k2's cut the hairpin's integrand grows like
    # e^{k2 h^2 / (4 rho)}). There the Bessel path (above the real axis) and
    # the Hankel path (down both sides of the cuts) share no segment, and
    # each must land within the tolerance of the other.
    rho = np.array([300.0, 1000.0])
    h = np.array([100.0, 100.0])
    for eps_t in GROUNDS:
        a = A.somm_six_integrals_batch(eps_t, 2 * math.pi, rho, h, rtol=rtol, form=1)
        b = A.somm_six_integrals_batch(eps_t, 2 * math.pi, rho, h, rtol=rtol, form=2)
        err = np.abs(a - b).max(axis=1) / np.abs(b).max(axis=1)
        assert np.all(err <= TOLERANCE[rtol]), (eps_t, err)


@pytest.mark.parametrize("rtol", sorted(TOLERANCE))
def test_bessel_form_where_claimed(rtol):
    # Form 1 keeps the Bessel path at every node; its tail along the real
    # axis decays through e^{-g2 h} alone, and the documentation claims the
    # same targets for h > 0 with rho below 10 h. Every such node of every
    # table, at the caller's tolerance.
    bad = []
    for eps_t in GROUNDS:
        nodes = [n for n in NODES if complex(*n["eps_t"]) == eps_t
                 and n["h"] > 0 and n["rho"] < 10 * n["h"]]
        if not nodes:
            continue
        err = node_errors(eps_t, nodes, rtol, 1)
        bad += [(eps_t, n["rho"], n["h"], f"{e:.1e}") for n, e in zip(nodes, err)
                if not e <= TOLERANCE[rtol] + n["quad_rel_err"]]
    assert not bad, f"nodes (eps_t, rho, h, error) beyond {TOLERANCE[rtol]:g}: {bad}"
