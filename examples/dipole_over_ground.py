"""A straight thin-wire dipole, filled the way the host package fills a
B-spline impedance matrix, in free space and over a perfectly conducting
ground.

Linear (degree 1) B-spline bases on a wire of N equal segments; off-edge
moments from `seg_seg_full_moments_bspline`, same-edge moments as closed-form
static plus smooth remainder; `assemble_Z_bspline_windowed` window by window;
over the ground the image term is subtracted window by window with
`assemble_Z_bspline_weighted_windowed` (mirrored tangent dots, scale -1).
A delta-gap feed at the centre, a NumPy solve, Z_in = V / I_feed.

Run it for a report: what is modelled, Z_in over a few segment counts in free
space and at two heights over the ground, the fill and solve times; the tests
and the main-road benchmark import its functions.
"""
import os
import time

import numpy as np

import _accelerators as acc

WAVELENGTH = 1.0
K0 = 2 * np.pi / WAVELENGTH
MU0 = 4e-7 * np.pi
C0 = 299792458.0
EPS0 = 1.0 / (MU0 * C0**2)
OMEGA = K0 * C0
N_QP = 8


def gauss01(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return (x + 1) / 2, w / 2


def wire(n_seg, length, centre, direction):
    """Endpoints and unit tangents of a straight wire of n_seg equal segments."""
    d = np.asarray(direction, float) / np.linalg.norm(direction)
    s = np.linspace(-length / 2, length / 2, n_seg + 1)
    pts = np.asarray(centre, float)[None, :] + s[:, None] * d[None, :]
    return pts[:-1].copy(), pts[1:].copy(), np.tile(d, (n_seg, 1))


def hat_bases(n_seg, h, offset=0):
    """Linear B-splines on the interior nodes: rising on segment m, falling on
    segment m + 1, in each segment's local coordinate u in [0, h]."""
    n_basis = n_seg - 1
    supp = np.stack([np.arange(n_basis), np.arange(1, n_basis + 1)], axis=1) + offset
    polys = np.zeros((n_basis, 2, 2))
    polys[:, 0] = [0.0, 1.0 / h]
    polys[:, 1] = [1.0, -1.0 / h]
    return supp.astype(np.int64), polys


def same_edge_moments(n_seg, h, a, k):
    """Moments of every segment pair of one straight uniform wire: the
    closed-form static part plus the Gauss-rule smooth remainder."""
    static = acc.seg_seg_static_moments_bspline_uniform(h, a, n_seg, 1)
    t, w = gauss01(N_QP)
    x = (np.arange(n_seg)[:, None] + t[None, :]).ravel() * h  # axial node positions
    R = np.sqrt((x[:, None] - x[None, :]) ** 2 + a * a)
    u = t * h
    wu_pow = np.stack([np.tile(w * h * u**p, (n_seg, 1)) for p in range(2)])
    rem = acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, np.array([k]))[0]
    return static + rem


def windows(n, n_win):
    """Edges of an irregular partition of [0, n) into n_win windows."""
    e = np.unique(np.round(np.linspace(0, n, n_win + 1) ** 1.1 / n**0.1).astype(int))
    e[0], e[-1] = 0, n
    return e


def bases_touching(supp, lo, hi):
    return np.flatnonzero(np.any((supp >= lo) & (supp < hi), axis=1)).astype(np.int64)


def fill_windowed(Z, J, supp, polys, tangents, edges, weights=None, scale=-1.0, col_edges=None):
    """Add the moment tensor's share into Z window by window (row windows from
    `edges`, column windows from `col_edges`, the same by default): the
    free-space accumulator with tangent dots, or with `weights` = (wA, wPhi)
    the weighted accumulator times `scale`."""
    col_edges = edges if col_edges is None else col_edges
    for i0, i1 in zip(edges[:-1], edges[1:]):
        for j0, j1 in zip(col_edges[:-1], col_edges[1:]):
            chunk = np.ascontiguousarray(J[:, :, i0:i1, j0:j1])
            mi, ni = bases_touching(supp, i0, i1), bases_touching(supp, j0, j1)
            if weights is None:
                acc.assemble_Z_bspline_windowed(chunk, supp, polys, tangents, mi, ni, i0, i1, j0, j1,
                                                OMEGA, EPS0, MU0, Z)
            else:
                wA, wPhi = weights
                acc.assemble_Z_bspline_weighted_windowed(
                    chunk, supp, polys, np.ascontiguousarray(wA[i0:i1, j0:j1]),
                    np.ascontiguousarray(wPhi[i0:i1, j0:j1]), mi, ni, i0, i1, j0, j1,
                    OMEGA, EPS0, MU0, scale, Z)
    return Z


def mirror(p):
    return p * np.array([1.0, 1.0, -1.0])


def dipole_Z(n_seg, radius, height=None, n_win=3, length=0.5 * WAVELENGTH, direction=(1, 0, 0)):
    """Impedance matrix of a straight dipole; over a PEC ground at z = 0 when
    `height` is given (the wire centre at that height)."""
    centre = (0.0, 0.0, 0.0 if height is None else height)
    seg_l, seg_r, tan = wire(n_seg, length, centre, direction)
    h = length / n_seg
    supp, polys = hat_bases(n_seg, h)
    J = same_edge_moments(n_seg, h, radius, K0)
    edges = windows(n_seg, n_win)
    Z = np.zeros((len(supp), len(supp)), complex)
    fill_windowed(Z, J, supp, polys, tan, edges)
    if height is not None:
        t, w = gauss01(N_QP)
        J_img = acc.seg_seg_full_moments_bspline(seg_l, seg_r, mirror(seg_l), mirror(seg_r),
                                                 radius**2, K0, 1, t, w)
        wA = (tan @ mirror(tan).T).astype(complex)
        fill_windowed(Z, J_img, supp, polys, tan, edges, weights=(wA, np.ones_like(wA)), scale=-1.0)
    return Z


def input_impedance(Z):
    """Delta-gap feed of 1 V at the centre node (the peak of the middle basis)."""
    n = Z.shape[0]
    v = np.zeros(n, complex)
    v[n // 2] = 1.0
    current = np.linalg.solve(Z, v)
    return 1.0 / current[n // 2]


def two_wire_Z(n_seg, radius, height, length=0.5 * WAVELENGTH, direction=(1, 0, 0)):
    """The dipole and its mirror copy in free space: self blocks from static
    plus remainder, wire-to-copy blocks from full-kernel moments."""
    seg_l, seg_r, tan = wire(n_seg, length, (0.0, 0.0, height), direction)
    cl, cr = mirror(seg_l), mirror(seg_r)
    ctan = np.tile(tan[0], (n_seg, 1))  # the copy keeps its direction (horizontal)
    h = length / n_seg
    J_self = same_edge_moments(n_seg, h, radius, K0)
    t, w = gauss01(N_QP)
    J12 = acc.seg_seg_full_moments_bspline(seg_l, seg_r, cl, cr, radius**2, K0, 1, t, w)
    J21 = acc.seg_seg_full_moments_bspline(cl, cr, seg_l, seg_r, radius**2, K0, 1, t, w)
    J = np.zeros((2, 2, 2 * n_seg, 2 * n_seg), complex)
    J[:, :, :n_seg, :n_seg] = J_self
    J[:, :, n_seg:, n_seg:] = J_self
    J[:, :, :n_seg, n_seg:] = J12
    J[:, :, n_seg:, :n_seg] = J21
    s1, p1 = hat_bases(n_seg, h)
    s2, p2 = hat_bases(n_seg, h, offset=n_seg)
    supp, polys = np.concatenate([s1, s2]), np.concatenate([p1, p2])
    alltan = np.concatenate([tan, ctan])
    return acc.assemble_Z_bspline(J, supp, polys, alltan @ alltan.T, OMEGA, EPS0, MU0, 1)


def antiphase_input_impedance(Z2):
    """Feed +1 V on the dipole and -1 V on its copy."""
    n = Z2.shape[0] // 2
    v = np.zeros(2 * n, complex)
    v[n // 2] = 1.0
    v[n + n // 2] = -1.0
    current = np.linalg.solve(Z2, v)
    return 1.0 / current[n // 2]


SEGMENTS = (20, 40, 80, 160)
HEIGHTS = (None, 0.25, 0.5)  # free space, then the wire centre over the PEC ground
RADIUS = 1e-5 * WAVELENGTH
# Where the numbers can be compared, per case (ohm):
# nec2c, the NEC-2 code (an independent published thin-wire solver), on this
# dipole with 161 segments and its voltage source on the centre segment; the
# deck over the ground (drop GN and use GE 0 with z = 0 for free space):
#   GW 1 161 -0.25 0 h 0.25 0 h 1e-5 / GE 1 / GN 1 / EX 0 1 81 0 1 0 /
#   FR 0 1 0 0 299.792458 0 / XQ
# (81 and 321 segments move these by at most 0.2 ohm) ...
NEC2_SEGMENTS = 161
REFERENCE = {None: 78.03 + 44.62j, 0.25: 93.82 + 75.88j, 0.5: 72.59 + 26.13j}
# ... and the induced-EMF method (Carter 1932; infinitely thin wire, sinusoidal
# current): 30 (gamma + ln 2pi - Ci 2pi) + j 30 Si 2pi in free space; over the
# ground Z11 - Z12, with Z12 the mutual impedance of two parallel side-by-side
# half-wave dipoles 2h apart (the wire and its image).
INDUCED_EMF = {None: 73.1 + 42.5j, 0.25: 85.7 + 72.5j, 0.5: 69.1 + 24.8j}


def case_name(height):
    return "free space" if height is None else f"PEC ground, h={height:g} wl"


def thread_count():
    """OpenMP's default team: OMP_NUM_THREADS, or every core this process may use."""
    env = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if env.isdigit() and int(env) > 0:
        return int(env)
    return len(os.sched_getaffinity(0))


def convergence_study(segments=SEGMENTS, heights=HEIGHTS, radius=RADIUS):
    """Z_in with the fill and solve times for every case and segment count:
    {height: [(n_seg, z_in, fill_s, solve_s), ...]}."""
    out = {}
    dipole_Z(segments[0], radius, height=heights[-1])  # start the thread team, warm the caches
    for height in heights:
        rows = []
        for n_seg in segments:
            t0 = time.perf_counter()
            Z = dipole_Z(n_seg, radius, height=height)
            t1 = time.perf_counter()
            zin = input_impedance(Z)
            rows.append((n_seg, zin, t1 - t0, time.perf_counter() - t1))
        out[height] = rows
    return out


def load_average():
    """The 1, 5 and 15 minute load averages as /proc/loadavg gives them ("?"
    where it cannot be read)."""
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def ohm(z, digits=2):
    return f"{z.real:6.{digits}f} {'+' if z.imag >= 0 else '-'} j{abs(z.imag):.{digits}f}"


def report(study, radius=RADIUS):
    """The study as a short text an antenna engineer reads on its own."""
    heights = list(study)
    segs = [r[0] for r in study[heights[0]]]
    col = 24
    freq = C0 / WAVELENGTH / 1e6
    lines = [
        "Main road: a half-wave dipole, its impedance matrix filled by _accelerators as the host fills it",
        "",
        f"  frequency  {freq:.2f} MHz, wavelength {WAVELENGTH:g} m (wl below)",
        f"  wire       straight, length 0.5 wl ({0.5 * WAVELENGTH:g} m), radius {radius / WAVELENGTH:g} wl "
        f"({radius * 1e6:g} um);",
        "             over the ground horizontal (parallel to it)",
        "  basis      linear B-splines (hat functions) on N equal segments, N - 1 unknowns;",
        f"             Galerkin testing, {N_QP}-point Gauss rule per segment",
        "  feed       1 V delta gap at the centre; Z_in = 1 V / feed current",
        "  ground     none (free space), or a perfectly conducting plane with the wire centre",
        "             h = 0.25 or 0.5 wavelengths above it (image theory: mirrored wire subtracted)",
        "",
        "Input impedance Z_in in ohms against the number of segments N",
        f"  {'N':>5}  " + "".join(f"{case_name(h):<{col}}" for h in heights),
    ]
    for i, n in enumerate(segs):
        lines.append(f"  {n:5d}  " + "".join(f"{ohm(study[h][i][1]):<{col}}" for h in heights))
    change = [abs(study[h][-1][1] - study[h][-2][1]) / abs(study[h][-1][1]) for h in heights]
    lines.append(f"  {'change':>5}  " + "".join(f"{f'{c * 100:.2f} % ({segs[-2]} -> {segs[-1]})':<{col}}"
                                                 for c in change))
    lines += [
        f"  change = |dZ|/|Z| = |Z_in({segs[-1]}) - Z_in({segs[-2]})| / |Z_in({segs[-1]})|",
        f"  compare with: nec2c (the NEC-2 code), {NEC2_SEGMENTS} segments, source on the centre segment",
        "         " + "".join(f"{ohm(REFERENCE[h], 2):<{col}}" for h in heights),
        "  and the induced-EMF method (Carter 1932: infinitely thin wire, sinusoidal current;",
        "  over the ground Z11 - Z12 with the image 2h away)",
        "         " + "".join(f"{ohm(INDUCED_EMF[h], 1):<{col}}" for h in heights),
        "",
        f"Times in ms: fill (OpenMP, {thread_count()} threads) / solve (NumPy dense LU, BLAS threads: "
        f"{os.environ.get('OPENBLAS_NUM_THREADS', 'default')})",
        f"  load average {load_average()} (1, 5, 15 min) on {os.cpu_count()} cores "
        "(other work on the cores slows the fill)",
        f"  {'N':>5}  " + "".join(f"{case_name(h):<{col}}" for h in heights),
    ]
    for i, n in enumerate(segs):
        lines.append(f"  {n:5d}  " + "".join(
            f"{f'{study[h][i][2] * 1e3:7.1f} / {study[h][i][3] * 1e3:.1f}':<{col}}" for h in heights))
    lines += [
        "  fill = same-edge moments (closed-form static + smooth remainder), the image moments over",
        "  the ground, and the window-by-window accumulation into Z",
    ]
    return "\n".join(line.rstrip() for line in lines)


def main():
    t0 = time.perf_counter()
    text = report(convergence_study())
    print(text)
    print(f"(whole study {time.perf_counter() - t0:.1f} s)")


if __name__ == "__main__":
    main()
