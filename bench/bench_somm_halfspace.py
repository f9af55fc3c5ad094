"""Half-space six integrals (`somm_six_integrals_batch`): microseconds per node
at rtol 1e-9 on one thread for a batch of mixed nodes (rho and h
log-uniform over 10**-1.3 to 10**0.5, 0.050 to 3.16 wavelengths at k2 = 2 pi,
so both paths), the ratio
against a NumPy transcription of the same integrator (Gauss panels vectorised,
SciPy's AMOS Bessel and Hankel functions, bisection and tails in Python) on a
subset of the nodes, and the speed-up on all cores.

The efficiency is also given against the host ceiling (benchutil.host_ceiling:
one single-thread copy per core, all at once): on a shared or virtual machine
the cores' speeds differ and drift, and other work takes cores away, so a lone
thread's best time is not what n cores deliver together.

With --before DIR (or HALFSPACE_BEFORE) naming a directory that holds an
earlier build's extension modules, its one-thread time on the same nodes is
measured too, in processes alternating with the current build's, each pinned
to the core that was idlest just before, and the ratio is printed against the
target of 3x.

A second table times far nodes (rho 15 to 1000 wavelengths, h 0 to 1), per
node and on all cores. A third times far nodes over lossless grounds (eps_t
1e5 and 1e6, rho 30 to 1000, h 0): one thread per node at rho 30, 100, 300
and 1000 and over a batch, each against a mixed node's time (target: at most
10x), and the batch on all cores.

    python bench/bench_somm_halfspace.py [--n 2000] [--n-far 200] [--ref-nodes 24] [--before DIR]
"""

import argparse
import math
import os
import subprocess
import sys
import time

import mpmath
import numpy as np
from scipy import special

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchutil import (best_of, ceiling_time, copy_child, cores, host_ceiling,  # noqa: E402
                       idlest_core, progress, summary_row)

import _accelerators as A  # noqa: E402

K2 = 2 * math.pi
TARGET_SPEEDUP = 3.0  # one thread, against the earlier build
TARGET_EFFICIENCY = 0.8
GROUNDS = [10 - 5j, 80 - 70j, 4 - 0.1j]
LOSSLESS = [1e5 + 0j, 1e6 + 0j]
LOSSLESS_RHO = [30.0, 100.0, 300.0, 1000.0]
TARGET_LOSSLESS = 10.0  # a lossless far node against a mixed one, one thread
GX, GW = np.polynomial.legendre.leggauss(24)


def nodes(n, kind="mixed"):
    """Mixed nodes (both paths); far ones: rho log-uniform over 15 to 1000
    wavelengths, h uniform over [0, 1] with every fourth on the interface;
    or lossless far ones: rho log-uniform over 30 to 1000, h 0."""
    if kind == "far":
        rng = np.random.default_rng(43)
        rho, h = 10 ** rng.uniform(math.log10(15), 3, n), rng.uniform(0, 1, n)
        h[::4] = 0
        return rho, h
    if kind == "lossless":
        rng = np.random.default_rng(44)
        return 10 ** rng.uniform(math.log10(30), 3, n), np.zeros(n)
    rng = np.random.default_rng(42)
    return 10 ** rng.uniform(-1.3, 0.5, n), 10 ** rng.uniform(-1.3, 0.5, n)


# --------------------------------------------------------------------------
# NumPy transcription of the integrator: the same paths (Bessel path; Hankel
# path with its hairpin about k2 and dip round k1), Gauss panels vectorised,
# bisection, tails judged by their remainder, and the second pass where the
# pieces cancel. SciPy's AMOS Bessel and Hankel functions stand in for the
# cylinder functions.

D1_ALL, D1_LESS_ZERO, D1_G1, D1_NONE = range(4)  # what column 5 takes of d1
ADAPT_DEPTH, TAIL_MAX_PANELS, TAIL_REST_MAX, NOISE_ULPS = 14, 800, 16.0, 4.0
HANKEL_TOP, HANKEL_TOP_FAR = 3.0, 1.5
DIP_PHASE, DIP_DEPTH, DIP_SIDE, HAIRPIN_PHASE, TAIL_LEG_PANELS = 60.0, 60.0, 4.0, 30.0, 64.0
LEG_CANCEL = 50.0
EPS = np.finfo(float).eps


def gamma_cut(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def absmax(v):
    return float(np.abs(v).max())


class Node:
    """A node's integrand and integrator; d1part says what column 5 takes of
    d1 (on the way round k1 only its part in g1), reg1 leaves H1^(2)'s pole
    out."""

    def __init__(self, rho, h, k1, k2, bessel, dks, d1part=D1_ALL, reg1=False):
        self.rho, self.h, self.k1, self.k2, self.bessel, self.dks = rho, h, k1, k2, bessel, dks
        self.d1part, self.reg1 = d1part, reg1
        self.evals = 0

    def f(self, lam, near_k1=False):
        self.evals += lam.size
        k1, k2, dks = self.k1, self.k2, self.dks
        g1, g2 = gamma_cut(lam, k1), gamma_cut(lam, k2)
        k1s, k2s, l2 = k1 * k1, k2 * k2, lam * lam
        # the reflection differences without cancellation (dks = k1^2 - k2^2)
        q = 2 * dks / (k1s + k2s)
        s = g1 + g2
        part = D1_G1 if near_k1 and self.d1part != D1_NONE else self.d1part
        if part == D1_ALL:
            d1 = q * (g1 * g2 + l2) / (s * s * g2)
        elif part == D1_LESS_ZERO:
            d1 = (2 / dks) * ((l2 - 2 * k1s * k2s / (k1s + k2s)) / g2 - l2 / (g1 + 1j * k1))
        elif part == D1_G1:
            d1 = -(2 / dks) * g1
        else:
            d1 = 0
        d2 = q * k2s / (s * (k1s * g2 + k2s * g1) * g2)
        e = np.exp(-g2 * self.h)
        x = lam * self.rho
        if self.bessel:
            b0, b1x = special.jv(0, x), special.jv(1, x) / x
        else:
            b0, b1x = special.hankel2(0, x) / 2, special.hankel2(1, x) / (2 * x)
            if self.reg1:
                b1x = b1x - 1j / (math.pi * x * x)
        c = d2 * e
        return np.stack([lam * l2 * c * (b1x - b0), lam * g2**2 * c * b0,
                         l2 * g2 * c * (b1x * x), -(lam * l2) * c * b1x, lam * c * b0,
                         lam * d1 * e * b0])

    def gauss(self, z0, z1, near_k1=False):
        mid, half = 0.5 * (z0 + z1), 0.5 * (z1 - z0)
        return self.f(mid + half * GX, near_k1) @ (half * GW)

    def adaptive(self, z0, z1, rtol, near_k1=False, depth=ADAPT_DEPTH, whole=None):
        if whole is None:
            whole = self.gauss(z0, z1, near_k1)
        mid = 0.5 * (z0 + z1)
        left, right = self.gauss(z0, mid, near_k1), self.gauss(mid, z1, near_k1)
        better = left + right
        if depth == 0:
            return better
        # below the noise of rounding lam itself no bisection helps
        noise = NOISE_ULPS * EPS * abs(mid) * (self.rho + self.h)
        if absmax(better - whole) <= max(rtol, noise) * max(1e-300, absmax(better)):
            return better
        return (self.adaptive(z0, mid, rtol, near_k1, depth - 1, left)
                + self.adaptive(mid, z1, rtol, near_k1, depth - 1, right))

    def ahead_step(self, z, direction, step):
        """The panel shortened where a branch point lies ahead near the ray."""
        for s in (self.k1, self.k2, -self.k1, -self.k2):
            u = (s - z) * np.conj(direction)  # along the ray, and across it
            if u.real > 0:
                step = min(step, max(2 * abs(u.imag), 0.5 * u.real))
        return step

    def tail(self, run, direction, panel, rtol, ref, own_total=True, near_k1=False):
        """Panels along the ray from run['z'] until two quiet ones, the last
        also counting the panels still to come (q/(1-q) of it, q the next
        panel's decay, between 1 and 16); `run` keeps the position, the panel
        length, the sum and the panels spent."""
        quiet = 0
        while run["n"] < TAIL_MAX_PANELS:
            z = run["z"]
            step = self.ahead_step(z, direction, run["step"])
            z_next = z + step * direction
            contrib = self.gauss(z, z_next, near_k1)
            run["total"] = run["total"] + contrib
            run["z"], run["step"] = z_next, min(panel, 2 * step)
            cmax = absmax(contrib)
            scale = max(ref, absmax(run["total"])) if own_total else ref
            run["n"] += 1
            if cmax == 0 or cmax < rtol * scale:
                quiet += 1
                q = math.exp(-run["decay"] * run["step"])
                rest = TAIL_REST_MAX if q >= 1 else min(TAIL_REST_MAX, max(1.0, q / (1 - q)))
                if quiet >= 2 and cmax * rest < rtol * scale:
                    break
            else:
                quiet = 0
        return run


def tail_start(z, panel, panel0, decay):
    return dict(z=complex(z), step=min(panel, panel0) if panel0 > 0 else panel,
                total=np.zeros(6, complex), n=0, decay=decay)


class Path:
    def __init__(self):
        self.legs, self.rays, self.reg1 = [], [], False

    def leg(self, z0, z1, minus=False, near_k1=False):
        self.legs.append((complex(z0), complex(z1), minus, near_k1))

    def ray(self, run, direction, minus=False, near_k1=False):
        self.rays.append([run, complex(direction), minus, near_k1])


def bessel_path(n):
    path = Path()
    p = min(1 / n["h"], 1 / n["rho"] if n["rho"] > 0 else 1e300)
    end = complex(1.3 * n["kmax_eff"] + 3 * p, p)
    path.leg(0, complex(p, p))
    start = complex(p, p)
    if end.real > p:
        path.leg(start, end)
        start = end
    path.ray(tail_start(start, n["panel"], -1, n["h"]), 1.0)
    return path


def pole_on_sheet(k1, k2):
    lp = k1 * k2 / np.sqrt(k1 * k1 + k2 * k2)
    p = k1 * k1 * gamma_cut(lp, k2) + k2 * k2 * gamma_cut(lp, k1)
    return abs(p) <= 1e-6 * abs(k1) * k2 * k2


def first_panel(n, z):
    return min([0.5 * n["kmax"], 4 * abs(z)]
               + [4 * abs(z - s) for s in (n["k1"], n["k2"], -n["k1"], -n["k2"])])


def hankel_path(n):
    rho, h, k2, k1, panel = n["rho"], n["h"], n["k2"], n["k1"], n["panel"]
    r1 = math.hypot(rho, h)
    dir_r, dir_l = complex(h, -rho) / r1, complex(-h, -rho) / r1
    top = min(0.2 * k2, HANKEL_TOP / rho)
    top_far = min(top, HANKEL_TOP_FAR / rho)
    s = min(1.0, 1 / math.sqrt(0.06 * k2 * h)) if h > 0 else 1.0
    a, b = complex(0, -0.4 * s * k2), complex(0.6 * s * k2, top)
    if k1.real < b.real and a.imag + (top - a.imag) * k1.real / b.real <= k1.imag:
        b = complex(0.5 * k1.real, top)
    cc = complex(1.02 * k2, top)
    k1_dead = h * k1.real - rho * k1.imag >= 50
    cap = n["kcap"] if k1_dead else max(1.01 * k1.real, n["kcap"])
    d = (complex(1.01 * k1.real, 0.99 * max(-cap, k1.imag)) if cap >= 1.01 * k1.real
         else complex(cap, 0))
    d = complex(max(d.real, 1.1 * k2), d.imag)
    # the hairpin about k2
    side2 = min(0.5 * k2, DIP_SIDE / rho)
    hairpin = ((k2 * rho >= HAIRPIN_PHASE or abs(k1) >= 20 * k2) and k2 * h * h <= 4 * rho
               and h <= rho and (k1_dead or k1.real >= k2 + side2)
               and not pole_on_sheet(k1, k2))
    u1, u2 = complex(k2 - side2, top_far), complex(k2 + side2, top_far)
    path = Path()
    if hairpin:
        path.leg(u1, u2)
        after = u2
    else:
        path.leg(a, b)
        path.leg(b, cc)
        after = cc
    # the dip round k1
    x1 = max(1.1 * k2, 12.5 / rho, after.real)
    side = min(0.1 * (k1.real - k2), DIP_SIDE / rho)
    x2 = k1.real - side
    leg_phase = (x2 - x1) * (min(rho, 1 / abs(k1.imag)) if k1.imag != 0 else rho)
    dip = d.real > k1.real and k1.real >= 2 * k2 and leg_phase > DIP_PHASE
    if dip:
        floor, y = -DIP_DEPTH / rho, after.imag
        d = complex(k1.real + side, top_far)
        if x1 > after.real:
            path.leg(after, complex(x1, y))
        path.leg(complex(x1, y), complex(x1, floor))
        path.leg(complex(x2, floor), complex(x2, top_far), False, True)
        path.leg(complex(x2, top_far), d, False, True)
    elif hairpin and k1_dead:
        d = u2
    else:
        path.leg(after, d)
        path.reg1 = h >= 10 * rho and h > 0
    # the rays
    path.ray(tail_start(d, panel, first_panel(n, d), r1), dir_r, False, dip)
    if hairpin:
        path.ray(tail_start(u1, panel, first_panel(n, u1), rho), -1j, True)
        if h > 0:
            path.ray(tail_start(a, panel, first_panel(n, a), rho), -1j)
            path.ray(tail_start(a, panel, first_panel(n, a), r1), dir_l, True)
        return path
    a_tail = a
    cross = 1.2 * k2 * r1 / h if h > 0 else 0.0
    if h > rho and cross > TAIL_LEG_PANELS * panel:
        a_tail = a + cross * dir_l
        path.leg(a, a_tail, True)
    path.ray(tail_start(a_tail, panel, first_panel(n, a_tail), r1), dir_l, True)
    return path


def column5_closed(n):
    """Column 5's closed-form share: all of it on the interface (its phases
    k1 rho, up to 1e7 over a lossless ground, in 30 digits), the share of d1's
    value at 0 above it."""
    rho, h, k2, dks = n["rho"], n["h"], n["k2"], n["dks"]
    if n["closed5"]:
        with mpmath.workdps(30):
            def f(x):  # (1 + j x) e^{-j x} - 1
                return (1 + 1j * x) * mpmath.exp(-1j * x) - 1
            x1 = mpmath.mpf(k2) * mpmath.sqrt(mpmath.mpc(n["eps_k1"])) * rho
            x2 = mpmath.mpf(k2) * rho
            k1s = x1 * x1 / (rho * rho)
            v = (2 / mpmath.mpc(dks)) * (f(x1) - f(x2)) / mpmath.mpf(rho) ** 3 \
                - 2 * x2 * x2 / (rho * rho) / (k1s + k2 * k2) * mpmath.exp(-1j * x2) / rho
            return complex(v)
    if n["sub5"]:
        r = math.hypot(rho, h)
        return (-2j * n["k1"] / dks) * (h / r**3) * (1 + 1j * k2 * r) * np.exp(-1j * k2 * r)
    return 0


def np_six(eps_t, k2, rho, h, rtol=1e-9):
    eps_t = complex(eps_t)
    if eps_t == 1:
        return np.zeros(6, complex), 0
    k1 = k2 * np.sqrt(eps_t)
    if k1.imag > 0:
        k1, eps_t = k1.conjugate(), eps_t.conjugate()
    scale = max(rho, h)
    kmax, kcap = max(k2, abs(k1)), 1.2 * k2 + 50 / scale
    bessel = rho < 2 * h
    n = dict(rho=rho, h=h, k1=k1, k2=k2, eps_k1=eps_t, dks=k2 * k2 * (eps_t - 1),
             panel=(math.pi / 5) / scale, kmax=kmax, kcap=kcap, kmax_eff=min(kcap, kmax),
             qtol=min(rtol, 1e-11))
    n["closed5"] = not bessel and h == 0 and rho > 0 and abs(k1) >= 20 * k2
    n["sub5"] = h > 0 and abs(k1) >= 20 * k2
    path = bessel_path(n) if bessel else hankel_path(n)
    d1part = D1_NONE if n["closed5"] else D1_LESS_ZERO if n["sub5"] else D1_ALL
    nd = Node(rho, h, k1, k2, bessel, n["dks"], d1part, path.reg1)
    closed = np.zeros(6, complex)
    closed[5] = column5_closed(n)

    def legs_sum(tol):
        total, pieces = np.zeros(6, complex), np.zeros(6)
        for z0, z1, minus, near in path.legs:
            v = nd.adaptive(z0, z1, tol, near)
            pieces += np.abs(v)
            total += -v if minus else v
        return total, pieces.max()

    def tails(tol, ref, own_total):
        for ray in path.rays:
            nd.tail(ray[0], ray[1], n["panel"], tol, ref, own_total, ray[3])

    def result(legs):
        return legs + sum((-r[0]["total"] if r[2] else r[0]["total"]) for r in path.rays) + closed

    legs, pieces = legs_sum(n["qtol"])
    ref = absmax(legs)
    # more than two tails (the hairpin's) share twice rtol
    tail_tol = rtol * 2 / len(path.rays) if len(path.rays) > 2 else rtol
    tails(tail_tol, ref, True)
    tail_scale = max([ref] + [absmax(r[0]["total"]) for r in path.rays])
    total = result(legs)
    # where the result, closed forms included, cancels: tails on against half
    # of it, legs again to a tolerance scaled down by as much
    got = absmax(total)
    tails_again, legs_again = got < 0.5 * tail_scale, got * LEG_CANCEL < pieces
    if tails_again:
        tails(tail_tol, 0.5 * got, False)
    if legs_again:
        legs, _ = legs_sum(max(n["qtol"] * LEG_CANCEL * got / pieces, 1e-15))
    if tails_again or legs_again:
        total = result(legs)
    return total, nd.evals


# --------------------------------------------------------------------------

def batch(eps, n, kind="mixed"):
    rho, h = nodes(n, kind)
    return lambda: A.somm_six_integrals_batch(eps, K2, rho, h, rtol=1e-9)


def child(n, kind="mixed"):
    if kind != "lossless":
        for eps in GROUNDS:
            print(best_of(batch(eps, n, kind), 3))
        return
    # per ground: the batch, then one node at each of LOSSLESS_RHO (a lone
    # node runs on the calling thread)
    zero = np.zeros(1)
    for eps in LOSSLESS:
        print(best_of(batch(eps, n, kind), 3))
        for r in LOSSLESS_RHO:
            rho = np.array([r])
            print(best_of(lambda: A.somm_six_integrals_batch(eps, K2, rho, zero, rtol=1e-9), 5, 4))


def times(n, threads, before=None, core=None, kind="mixed"):
    """Best call times in a fresh child (one per ground; for lossless nodes
    the batch and the lone nodes per ground); `before` puts an earlier
    build's modules first on the path, `core` pins the child."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    if before:
        env["PYTHONPATH"] = before
    progress(f"timing {n} {kind} nodes on {threads} thread{'s' * (threads != 1)}"
             + (f" with {before}" if before else "")
             + (f" on core {core}" if core is not None else ""))
    out = subprocess.run([sys.executable, __file__, "--child", "--n", str(n),
                          "--kind", kind],
                         env=env, check=True,
                         capture_output=True, text=True,
                         preexec_fn=(lambda: os.sched_setaffinity(0, {core})) if core is not None
                         else None).stdout
    return [float(v) for v in out.split()]


def before_and_after(n, before, rounds=3):
    """Best one-thread times of the earlier and the current build per ground,
    from alternating processes pinned to the idlest core."""
    core = idlest_core()
    old = [float("inf")] * len(GROUNDS)
    new = [float("inf")] * len(GROUNDS)
    for _ in range(rounds):
        old = [min(a, b) for a, b in zip(old, times(n, 1, before, core))]
        new = [min(a, b) for a, b in zip(new, times(n, 1, None, core))]
    return old, new


def lone_nodes(eps, rho, h):
    """One-thread time of the nodes called one at a time (a lone node runs on
    the calling thread, whatever the team), as the NumPy twin runs them."""
    calls = [(np.array([r]), np.array([hh])) for r, hh in zip(rho, h)]
    return best_of(lambda: [A.somm_six_integrals_batch(eps, K2, r, hh) for r, hh in calls], 3)


def far_table(n, ncpu, m=3):
    """Far nodes: time per node on one thread and on all cores; the NumPy
    transcription on the first m nodes."""
    rho, h = nodes(n, "far")
    t1, tn = times(n, 1, kind="far"), times(n, ncpu, kind="far")
    print(f"far nodes: {n} nodes, rho log-uniform in [15, 1000], h in [0, 1] "
          f"({np.count_nonzero(h == 0)} on the interface), rtol 1e-9")
    print(f"{'eps_t':>10} {'1 thread':>12} {f'{ncpu} threads':>12} {'speed-up':>9} "
          f"{'numpy':>12} {'ratio':>7} {'max|diff|/max|I|':>17}")
    for eps, a, b in zip(GROUNDS, t1, tn):
        far_row(f"{n} far nodes, eps_t={eps}", eps, a, b, n, ncpu, rho[:m], h[:m])
    print(NUMPY_NOTE.format(m=m))


def against_numpy(eps, rho, h):
    """The NumPy transcription's time over the nodes, the compiled one-thread
    time of the same nodes one call at a time, and their largest deviation."""
    t_np = best_of(lambda: [np_six(eps, K2, r, hh) for r, hh in zip(rho, h)], 1)
    ref = [np_six(eps, K2, r, hh)[0] for r, hh in zip(rho, h)]
    got = A.somm_six_integrals_batch(eps, K2, rho, h)
    dev = max(np.abs(g - r).max() / np.abs(r).max() for g, r in zip(got, ref))
    return t_np, lone_nodes(eps, rho, h), dev


NUMPY_NOTE = ("(numpy on the first {m} nodes, the ratio against the compiled one-thread time of "
              "the same {m} nodes)")


def far_row(label, eps, a, b, n, ncpu, rho, h):
    """One ground's row of a far table: one-thread and all-core batch times
    a and b over n nodes, against the NumPy transcription on rho, h."""
    t_np, t_m, dev = against_numpy(eps, rho, h)
    summary_row("somm_six_integrals_batch", label, a, t_np / t_m * a,
                b if ncpu > 1 else None, ncpu if ncpu > 1 else None,
                min_efficiency=TARGET_EFFICIENCY, ref="NumPy/SciPy")
    print(f"{str(eps):>10} {a / n * 1e6:9.1f} us {b / n * 1e6:9.1f} us {a / b:8.2f}x "
          f"{t_np / len(rho) * 1e6:9.0f} us {t_np / t_m:6.0f}x {dev:17.1e}")


def lossless_table(n, ncpu, mixed, m=3):
    """Lossless far nodes (h 0): one-thread time per node at each of
    LOSSLESS_RHO and over a batch, against `mixed` (a mixed node's mean
    one-thread time); the batch on all cores; the NumPy transcription on the
    batch's first m nodes."""
    rho, h = nodes(n, "lossless")
    k = 1 + len(LOSSLESS_RHO)
    t1, tn = times(n, 1, kind="lossless"), times(n, ncpu, kind="lossless")
    print(f"lossless far nodes: h 0, rtol 1e-9; one thread per node, and its ratio to a mixed "
          f"node ({mixed * 1e6:.1f} us, the three grounds' mean; target <= {TARGET_LOSSLESS:g}x)")
    print(f"{'eps_t':>10} " + " ".join(f"{f'rho {r:g}':>17}" for r in LOSSLESS_RHO)
          + f" {f'{n} nodes 30-1000':>17}")
    for i, eps in enumerate(LOSSLESS):
        row = t1[i * k:(i + 1) * k]
        cells = row[1:] + [row[0] / n]
        print(f"{str(eps):>10} " + " ".join(f"{t * 1e6:8.1f} us {t / mixed:5.1f}x" for t in cells))
    print(f"{'eps_t':>10} {'1 thread':>12} {f'{ncpu} threads':>12} {'speed-up':>9} "
          f"{'numpy':>12} {'ratio':>7} {'max|diff|/max|I|':>17}")
    for i, eps in enumerate(LOSSLESS):
        a, b = t1[i * k], tn[i * k]
        far_row(f"{n} lossless far nodes, eps_t={eps:g}", eps, a, b, n, ncpu, rho[:m], h[:m])
    print(NUMPY_NOTE.format(m=m))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--ref-nodes", type=int, default=24)
    ap.add_argument("--before", default=os.environ.get("HALFSPACE_BEFORE"))
    ap.add_argument("--n-far", type=int, default=200)
    ap.add_argument("--kind", default="mixed", choices=["mixed", "far", "lossless"])
    ap.add_argument("--child", action="store_true")
    ap.add_argument("copy", nargs="*")
    args = ap.parse_args()
    if args.child:
        child(args.n, args.kind)
        return
    if args.copy:  # host-ceiling copy: GROUND_INDEX copy REPEAT
        copy_child(batch(GROUNDS[int(args.copy[0])], args.n), int(args.copy[2]))
        return
    ncpu = cores()
    t1 = times(args.n, 1)
    tn = times(args.n, ncpu)
    ceilings = [host_ceiling(__file__, ["--n", args.n, i], 2) for i in range(len(GROUNDS))]
    tn = [min(a, b) for a, b in zip(tn, times(args.n, ncpu))]
    # The lone run may land on a slow core; the fastest copy is one thread too.
    t1 = [min(a, min(c)) for a, c in zip(t1, ceilings)]
    rho, h = nodes(args.n)
    m = args.ref_nodes
    print(f"somm_six_integrals_batch, {args.n} nodes (rho, h in [0.05, 3.2], "
          f"{np.count_nonzero(rho < 2 * h)} Bessel-path), k2 = 2 pi, rtol 1e-9, {ncpu} cores")
    print(f"{'eps_t':>10} {'1 thread':>12} {f'{ncpu} threads':>12} {'speed-up':>9} "
          f"{'of ceiling':>10} {'numpy':>12} {'ratio':>7} {'evals/node':>11} "
          f"{'max|diff|/max|I|':>17}")
    for eps, a, b, per_core in zip(GROUNDS, t1, tn, ceilings):
        us1, usn = a / args.n * 1e6, b / args.n * 1e6
        t_ceiling = ceiling_time(per_core)
        ref, evals = [], 0
        t_np = best_of(lambda: [np_six(eps, K2, r, hh) for r, hh in zip(rho[:m], h[:m])], 1)
        for r, hh in zip(rho[:m], h[:m]):
            v, e = np_six(eps, K2, r, hh)
            ref.append(v)
            evals += e
        got = A.somm_six_integrals_batch(eps, K2, rho[:m], h[:m])
        dev = max(np.abs(g - r).max() / np.abs(r).max() for g, r in zip(got, ref))
        us_np = t_np / m * 1e6
        summary_row("somm_six_integrals_batch", f"{args.n} nodes, eps_t={eps}", a,
                    t_np / m * args.n, b if ncpu > 1 else None, ncpu if ncpu > 1 else None,
                    min_efficiency=TARGET_EFFICIENCY, t_ceiling=t_ceiling if ncpu > 1 else None,
                    ref="NumPy/SciPy")
        print(f"{str(eps):>10} {us1:9.1f} us {usn:9.1f} us {us1 / usn:8.2f}x "
              f"{t_ceiling / b * 100:9.0f}% {us_np:9.0f} us {us_np / us1:6.0f}x {evals / m:11.0f} "
              f"{dev:17.1e}")
    print(f"(speed-up on {ncpu} cores: parallel efficiency = speed-up / {ncpu}, target "
          f"{TARGET_EFFICIENCY * 100:.0f}%; 'of ceiling': the share the {ncpu} threads reach of "
          f"{ncpu} pinned one-thread copies run at once; numpy on the first {m} nodes, its "
          f"evals/node = the integrand points of both)")
    far_table(args.n_far, ncpu)
    lossless_table(args.n_far, ncpu, sum(t1) / len(t1) / args.n)
    if args.before:
        old, new = before_and_after(args.n, args.before)
        print(f"one thread, best of 3 alternating pinned runs, against {args.before}:")
        for eps, o, nw in zip(GROUNDS, old, new):
            print(f"{str(eps):>10} before {o / args.n * 1e6:8.1f} us/node, now "
                  f"{nw / args.n * 1e6:8.1f} us/node: {o / nw:5.2f}x (target {TARGET_SPEEDUP:g}x)")


if __name__ == "__main__":
    main()
