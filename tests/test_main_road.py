"""The main road end to end: a dipole filled as the host fills it (see
examples/dipole_over_ground.py), checked against physics and image theory."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy.special import sici

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import dipole_over_ground as ex  # noqa: E402

import _accelerators as acc  # noqa: E402

RADIUS = 1e-5 * ex.WAVELENGTH


def test_half_wave_dipole_input_resistance():
    z40 = ex.input_impedance(ex.dipole_Z(40, RADIUS))
    z80 = ex.input_impedance(ex.dipole_Z(80, RADIUS))
    # converged in the segment count
    assert abs(z80 - z40) / abs(z80) < 0.01
    # accurate thin-wire solutions give about 78 ohm at this radius (the
    # induced-EMF 73.1 ohm is only the infinitely thin limit)
    assert 75.0 < z80.real < 81.0
    assert z80.imag > 0  # a half-wave dipole is slightly inductive


@pytest.mark.parametrize("height", [0.25, 0.5])
def test_image_path_equals_antiphase_mirror_copy(height):
    n = 40
    z_img = ex.input_impedance(ex.dipole_Z(n, RADIUS, height=height))
    z_pair = ex.antiphase_input_impedance(ex.two_wire_Z(n, RADIUS, height))
    # the same discrete model by two routes: only rounding differs
    assert abs(z_img - z_pair) <= 1e-9 * abs(z_pair)
    # and the ground does change the dipole
    assert abs(z_img - ex.input_impedance(ex.dipole_Z(n, RADIUS))) > 1.0


def test_windowed_fill_equals_dense_and_image_subtraction():
    n = 40
    h = ex.WAVELENGTH / 2 / n
    seg_l, seg_r, tan = ex.wire(n, ex.WAVELENGTH / 2, (0, 0, 0.3), (1, 0, 0.2))
    supp, polys = ex.hat_bases(n, h)
    J = ex.same_edge_moments(n, h, RADIUS, ex.K0)
    dense = acc.assemble_Z_bspline(J, supp, polys, tan @ tan.T, ex.OMEGA, ex.EPS0, ex.MU0, 1)
    # irregular 3 x 3 grid of windows, the middle row of windows empty
    rows, cols = np.array([0, 17, 17, 40]), np.array([0, 9, 30, 40])
    Z = ex.fill_windowed(np.zeros_like(dense), J, supp, polys, tan, rows, col_edges=cols)
    assert np.max(np.abs(Z - dense)) <= 1e-13 * np.max(np.abs(dense))

    t, w = ex.gauss01(ex.N_QP)
    J_img = acc.seg_seg_full_moments_bspline(seg_l, seg_r, ex.mirror(seg_l), ex.mirror(seg_r),
                                             RADIUS**2, ex.K0, 1, t, w)
    wA = (tan @ ex.mirror(tan).T).astype(complex)
    Z = ex.fill_windowed(Z, J_img, supp, polys, tan, rows, weights=(wA, np.ones_like(wA)), scale=-1.0,
                         col_edges=cols)
    swept = acc.assemble_Z_bspline_swept(J_img[None], supp, polys, tan, ex.mirror(tan),
                                         np.array([ex.OMEGA]), ex.EPS0, ex.MU0, 1)[0]
    ref = dense - swept
    assert np.max(np.abs(Z - ref)) <= 1e-13 * np.max(np.abs(ref))


def test_main_job_report():
    """The report the main job prints: the three cases, converged in N, near
    the nec2c solutions it quotes, its terms and sources named."""
    # as scripts/run.sh runs it: small solves on one BLAS thread, idle OpenMP threads asleep
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_WAIT_POLICY="passive")
    out = subprocess.run([sys.executable, ex.__file__], env=env, check=True, capture_output=True,
                         text=True).stdout
    # the impedance table and the times table, each with the three cases
    header = r"^\s+N\s+free space\s+PEC ground, h=0\.25 wl\s+PEC ground, h=0\.5 wl$"
    assert len(re.findall(header, out, re.M)) == 2
    for word in ("MHz", "radius", "B-spline", "delta gap", "threads", "compare with",
                 "nec2c (the NEC-2 code), 161 segments", "induced-EMF method",
                 "change = |dZ|/|Z| = |Z_in(160) - Z_in(80)| / |Z_in(160)|"):
        assert word in out
    # the wire is horizontal only where there is a ground to be horizontal to
    assert "over the ground horizontal" in out and ", horizontal" not in out
    # the load the times were taken under, as /proc/loadavg gives it
    assert re.search(r"^\s+load average \d+\.\d+ \d+\.\d+ \d+\.\d+ \(1, 5, 15 min\)", out, re.M)
    num = r"(\d+\.\d+) ([+-]) j(\d+\.\d+)"
    rows = {}
    for m in re.finditer(rf"^\s+(\d+)\s+{num}\s+{num}\s+{num}\s*$", out, re.M):
        g = m.groups()
        rows[int(g[0])] = [complex(float(g[i]), float(g[i + 2]) * (1 if g[i + 1] == "+" else -1))
                           for i in (1, 4, 7)]
    assert sorted(rows) == [20, 40, 80, 160]
    # converged: 80 -> 160 segments moves Z_in by under 1 % in every case
    for z80, z160 in zip(rows[80], rows[160]):
        assert abs(z160 - z80) < 0.01 * abs(z160)
    # and within 0.5 % of nec2c with 161 segments (78.03 + j44.62, 93.82 + j75.88,
    # 72.59 + j26.13 ohm): the two differ by about 0.15 ohm (0.2 %), the models
    # not being the same (NEC-2: three-term sinusoidal currents, a source on the
    # centre segment; here hat functions and a delta gap at the centre node)
    for z, ref in zip(rows[160], (78.03 + 44.62j, 93.82 + 75.88j, 72.59 + 26.13j)):
        assert abs(z - ref) < 0.005 * abs(ref)


def test_induced_emf_values_quoted():
    """The induced-EMF values the report quotes are the closed forms: a
    half-wave dipole's self impedance and, over the ground, minus the mutual
    impedance of two parallel side-by-side half-wave dipoles 2h apart (sine
    and cosine integrals from scipy)."""
    k, half = 2 * np.pi / ex.WAVELENGTH, ex.WAVELENGTH / 2
    si, ci = sici(2 * np.pi)
    z11 = 30 * (np.euler_gamma + np.log(2 * np.pi) - ci) + 30j * si
    for height, quoted in ex.INDUCED_EMF.items():
        z = z11
        if height is not None:
            d = 2 * height
            u = k * np.array([d, np.hypot(d, half) + half, np.hypot(d, half) - half])
            s, c = sici(u)
            z = z11 - (30 * (2 * c[0] - c[1] - c[2]) - 30j * (2 * s[0] - s[1] - s[2]))
        # quoted to one decimal: half a unit of the last digit
        assert abs(z.real - quoted.real) <= 0.05 and abs(z.imag - quoted.imag) <= 0.05
