"""Reference table of the six half-space Sommerfeld integrals over the whole
(rho, h) domain and nine grounds, written to somm_halfspace_grid_ref.json
beside this script.

Lengths in wavelengths, k2 = 2 pi, k1 = k2 sqrt(eps_t) (conjugated if its
imaginary part is positive). g(lam, k) = sqrt(j(lam + k)) sqrt(-j(lam - k))
(vertical cuts down from +k, up from -k). The integrands, in Bessel form,
  [lam^3 d2 e (J1(x)/x - J0(x)), lam g2^2 d2 e J0, lam^2 g2 d2 e J1,
   -lam^3 d2 e J1(x)/x, lam d2 e J0, lam d1 e J0],  e = exp(-g2 h), x = lam rho,
are integrated over 0 < lam < inf above the branch points. d1, d2 are used in
their cancellation-free form (both carry the factor k1^2 - k2^2 explicitly).

Two independent methods, both mpmath tanh-sinh (mp.quad) at 30 digits plus
guard digits, each piece split into sub-intervals, the six components sharing
cached integrand evaluations:
  R1  Bessel form along 0 -> X/2 + jB -> X, then the real axis to X + 70/h
      (h > 0 only). B is kept below 2/rho so that J0's growth e^{B rho} off
      the axis costs at most e^2.
  R2  Hankel form (J0 -> H0^(2)/2, J1 -> H1^(2)/2; DLMF 10.4.4, 10.11.5) over
      the whole real axis, collapsed onto the two vertical cuts below k2 and
      k1: I = H(k2) + H(k1) - 2 pi j sum Res (poles of 1/(k1^2 g2 + k2^2 g1)
      on this sheet in the lower half plane), with the hairpin
      H(k) = -j int_0^inf [f(g = +G) - f(g = -G)](k - j t) dt, t = s^2.
      Used where rho > 0 and k2 h^2 / rho <= 12 (the left side of k2's cut
      grows like e^{k2 h^2 / (4 rho)}); R1 elsewhere.
H0^(2), H1^(2) come from the ascending series (DLMF 10.2.2, 10.8.1, 10.8.2)
summed in fixed point for |z| <= 45 and from the Hankel expansion
(DLMF 10.17.4) beyond; mpmath's hankel2 is exact but too slow for a table of
this size (it is used only to check these two once at startup).

R2 is used where it applies, except near the axis (rho < 0.01 with h > 0,
where R1 is cheap), and R1 elsewhere; a node on which R2 falls short
of MAX_REL_ERR (its own error estimate against the node's max|I|) is taken by
R1 where h > 0, and a node still short of it is left out of the table (listed
under "left_out").

The nodes: every cell of the (rho, h) grid below on three grounds that
rotate from cell to cell, the interface h = 0 at rho 1e-4, 50 and 1000 on
every ground, and the validation pairs on every ground. Validation stored in
the JSON: R1 against R2 on every ground at (rho, h) = (1, 0.1) and (5, 0.1);
the column identity I0 + I1 + I3 + k2^2 I4 = 0 on every node; the poles
found on the sheet (none for these grounds).

Run: python make_somm_halfspace_grid_ref.py [nproc]   (six processes by
default; about 70 minutes on six processes with gmpy2 installed, which
mpmath picks up by itself). The JSON is rewritten after every finished node,
so an interrupted run leaves a usable partial table.
"""

import json
import math
import os
import sys
import time
from multiprocessing import Pool

import mpmath as mp

DPS = 30
GUARD = 3  # quadrature runs at DPS + GUARD
K2 = 2 * math.pi

GROUNDS = [1.0001 + 0j, 1 - 1e-4j, 4 - 0.1j, 4 + 0j, 10 - 5j, 80 - 70j, 1e4 - 1e4j, 1e6 + 0j,
           1e6 - 1e6j]
RHOS = [1e-4, 0.01, 1, 5, 10, 15, 20, 50, 100, 300, 1000]
HS = [0, 1e-3, 0.01, 0.1, 1, 3]
# (300, 100) and (1000, 100) are left out: only R1 reaches them there, over some
# 1,300 oscillation periods at 30 digits.
EXTRA = [(r, h) for h in (10, 100) for r in (1e-4, 1, 50, 300, 1000) if not (r >= 300 and h == 100)]
VALIDATE = [(1, 0.1), (5, 0.1)]
# A node whose quadrature error estimate (relative to its max|I|) exceeds this
# is left out of the table (listed under "left_out").
MAX_REL_ERR = 1e-12


# ---------------------------------------------------------------- ground data
class Ground:
    def __init__(self, eps_t):
        self.eps_t = complex(eps_t)
        eps = mp.mpc(eps_t)
        self.k2 = mp.mpf(K2)
        k1 = self.k2 * mp.sqrt(eps)
        if k1.imag > 0:
            k1, eps = mp.conj(k1), mp.conj(eps)
        self.k1 = k1
        self.k1s, self.k2s = k1 * k1, self.k2 * self.k2
        self.ks = self.k1s + self.k2s
        self.D = self.k2s * (eps - 1)  # k1^2 - k2^2 without cancellation
        self.cands = [s * k1 * self.k2 / mp.sqrt(self.ks) for s in (1, -1)]

    def q(self, lam):
        return self.k1s * g(lam, self.k2) + self.k2s * g(lam, self.k1)

    def poles(self):
        """Candidates lam_p = +-k1 k2 / sqrt(k1^2 + k2^2); on this sheet when
        k1^2 g2 + k2^2 g1 vanishes there."""
        out = []
        for lp in self.cands:
            scale = abs(self.k1s * lp) + abs(self.k2s * lp)
            on = abs(self.q(lp)) < mp.mpf(10) ** (-mp.mp.dps + 8) * scale
            out.append((lp, bool(on)))
        return out


def g(lam, k):
    return mp.sqrt(1j * (lam + k)) * mp.sqrt(-1j * (lam - k))


def six(G, lam, g1, g2, c0, c1x, c1, h):
    """The six integrands for given g1, g2 and the three Bessel factors."""
    s = g1 + g2
    q = G.k1s * g2 + G.k2s * g1
    d1 = 2 * G.D * (g1 * g2 + lam * lam) / (G.ks * g2 * s * s)
    d2 = 2 * G.k2s * G.D / (s * q * G.ks * g2)
    e = mp.exp(-g2 * h) if h else mp.mpf(1)
    l2 = lam * lam
    a = d2 * e
    return [l2 * lam * a * (c1x - c0), lam * g2 * g2 * a * c0, l2 * g2 * a * c1,
            -l2 * lam * a * c1x, lam * a * c0, lam * d1 * e * c0]


# ------------------------------------------------------------- Hankel H^(2)
def _fix(x, p):
    # nint's result is an mpf: at the working precision it would drop the
    # low bits of the fixed-point value.
    with mp.workprec(p + 64):
        return int(mp.nint(mp.ldexp(x, p)))


def hankel2_01(z):
    """(H0^(2)(z), H1^(2)(z)), -pi < ph z <= pi."""
    az = float(abs(z))
    if az > 45:
        # DLMF 10.17.4, a_k(nu) of DLMF 10.17.1; smallest term ~ e^{-2|z|}.
        w = 1 / z
        s0 = s1 = t0 = t1 = mp.mpc(1)
        tol = mp.eps / 2**10
        for k in range(1, int(2 * az) + 2):
            c = mp.mpf(-(2 * k - 1) ** 2) / (8 * k)
            t0 = t0 * (-1j * c) * w
            t1 = t1 * (-1j * (c + mp.mpf(4) / (8 * k))) * w
            s0 += t0
            s1 += t1
            if abs(t0) + abs(t1) < tol:
                break
        pre = mp.sqrt(2 / (mp.pi * z))
        ph = mp.expj(-(z - mp.pi / 4))
        return pre * ph * s0, pre * ph * 1j * s1
    # Ascending series: J0, J1 (DLMF 10.2.2), Y0 (10.8.2), Y1 (10.8.1, n = 1),
    # in fixed point with P bits. Terms reach e^{|z|} while H^(2) can be as
    # small as e^{-|Im z|}: hence the extra bits.
    P = int((mp.mp.dps + 8) * 3.33 + 2.9 * az) + 40
    one = 1 << P
    # z^2 to the series' own precision: near the negative imaginary axis the
    # sum cancels by e^{2|Im z|}, and z^2 rounded to the working precision
    # (while log(z/2) below sees z itself) would cost as many digits.
    with mp.workprec(P + 20):
        qq = -(z * z) / 4
    qr, qi = _fix(qq.real, P), _fix(qq.imag, P)
    tr, ti = one, 0
    hk = 0
    j0r = j0i = y0r = y0i = j1r = j1i = y1r = y1i = 0
    k = 0
    lim = 1 << 8
    while True:
        k1 = k + 1
        ur, ui = tr // k1, ti // k1
        j0r += tr; j0i += ti
        y0r += (hk * tr) >> P; y0i += (hk * ti) >> P
        j1r += ur; j1i += ui
        c = 2 * hk + one // k1
        y1r += (c * ur) >> P; y1i += (c * ui) >> P
        k = k1
        nr = (tr * qr - ti * qi) >> P
        ni = (tr * qi + ti * qr) >> P
        kk = k * k
        tr, ti = nr // kk, ni // kk
        hk += one // k
        if abs(tr) + abs(ti) < lim and k > az:
            break

    def M(a, b):
        return mp.mpc(mp.ldexp(a, -P), mp.ldexp(b, -P))

    with mp.extradps(int(0.9 * az) + 10):
        j0, y0s, j1s, y1s = M(j0r, j0i), M(y0r, y0i), M(j1r, j1i), M(y1r, y1i)
        lz = mp.log(z / 2)
        y0 = 2 / mp.pi * ((lz + mp.euler) * j0 - y0s)
        j1 = j1s * z / 2
        y1 = (-2 / (mp.pi * z) + 2 / mp.pi * lz * j1
              - z / (2 * mp.pi) * (y1s - 2 * mp.euler * j1s))
        return +(j0 - 1j * y0), +(j1 - 1j * y1)


# ------------------------------------------------------------- quadrature
def quad6(f, pieces):
    """Six integrals of the vector function f(u) over the given parameter
    intervals [(a, b), ...]; mp.quad per component and interval, f cached.
    Each interval is scaled by its midpoint magnitude so that mp.quad's
    absolute tolerance acts as a relative one."""
    cache = {}

    def fv(u):
        key = (u.real, u.imag) if isinstance(u, mp.mpc) else u
        v = cache.get(key)
        if v is None:
            v = f(u)
            cache[key] = v
        return v

    total = [mp.mpc(0)] * 6
    err = mp.mpf(0)
    for a, b in pieces:
        mid = fv((a + b) / 2)
        sc = max(abs(x) for x in mid) * abs(b - a)
        if sc == 0:
            sc = mp.mpf(1)
        for i in range(6):
            v, e = mp.quad(lambda u: fv(u)[i] / sc, [a, b], error=True)
            total[i] += v * sc
            err += e * sc
        cache.clear()
    return total, err


# ------------------------------------------------------------- R1
def r1(G, rho, h):
    rho, h = mp.mpf(rho), mp.mpf(h)
    k1, k2 = G.k1, G.k2
    size = max(rho, h)
    X = min(1.5 * max(k2, k1.real) + 2, k2 + 80 / h)
    B = max(mp.mpf(0.5), min(mp.mpf(3), 1 / size))
    if rho > 0:
        B = min(B, 2 / rho)  # J0 grows like e^{B rho} off the axis
    L = 70 / h
    period = 2 * mp.pi / size

    def f(z):
        x = z * rho
        if x == 0:
            c0, c1, c1x = mp.mpf(1), mp.mpf(0), mp.mpf(0.5)
        else:
            c0, c1 = mp.besselj(0, x), mp.besselj(1, x)
            c1x = c1 / x
        return six(G, z, g(z, k1), g(z, k2), c0, c1x, c1, h)

    top = mp.mpc(X / 2, B)
    out = [mp.mpc(0)] * 6
    err = mp.mpf(0)
    for z0, z1 in ((mp.mpc(0), top), (top, mp.mpc(X))):
        dz = z1 - z0
        n = max(8, int(mp.ceil(abs(dz) / period)))
        fz = lambda u, z0=z0, dz=dz: [v * dz for v in f(z0 + u * dz)]  # noqa: E731
        v, e = quad6(fz, [(mp.mpf(i) / n, mp.mpf(i + 1) / n) for i in range(n)])
        out = [a + b for a, b in zip(out, v)]
        err += e
    # real axis; a real k1 inside the tail gets a break point
    brk = [X, X + L]
    if k1.imag == 0 and X < k1.real < X + L:
        brk.insert(1, k1.real)
    pieces = []
    for a, b in zip(brk[:-1], brk[1:]):
        n = max(1, int(mp.ceil((b - a) / period)))
        pieces += [(a + (b - a) * i / n, a + (b - a) * (i + 1) / n) for i in range(n)]
    v, e = quad6(lambda u: f(mp.mpc(u)), pieces)
    out = [a + b for a, b in zip(out, v)]
    err += e
    return out, err


# ------------------------------------------------------------- R2
def hairpin(G, which, rho, h):
    """-j int_0^inf [f(+G) - f(-G)](k - j s^2) 2 s ds along the cut below k."""
    k = G.k2 if which == 2 else G.k1
    other = G.k1 if which == 2 else G.k2
    rho, h = mp.mpf(rho), mp.mpf(h)

    def f(s):
        t = s * s
        lam = k - 1j * t
        Gr = mp.sqrt((-1j * t) * (2 * k - 1j * t))  # Re >= 0; no cancellation near k
        go = g(lam, other)
        x = lam * rho
        H0, H1 = hankel2_01(x)
        c0, c1, c1x = H0 / 2, H1 / 2, H1 / (2 * x)
        if which == 2:
            fr = six(G, lam, go, Gr, c0, c1x, c1, h)
            fl = six(G, lam, go, -Gr, c0, c1x, c1, h)
        else:
            fr = six(G, lam, Gr, go, c0, c1x, c1, h)
            fl = six(G, lam, -Gr, go, c0, c1x, c1, h)
        w = -2j * s
        return [w * (a - b) for a, b in zip(fr, fl)]

    # break points: geometric in s from the nearest feature (other branch
    # point, pole candidates, 1/rho) to where e^{-t rho} < e^{-90}
    feats = [other] + G.cands
    dists = [abs(p - k) for p in feats] + [1 / rho, mp.mpf(1)]
    smax = mp.sqrt(90 / rho)
    s = mp.sqrt(min(dists)) / 4
    pts = {mp.mpf(0), smax}
    while s < smax:
        pts.add(s)
        s *= 2
    for p in feats:  # where the cut passes closest to a feature
        tp = k.imag - p.imag
        if 0 < tp < 90 / rho:
            sp = mp.sqrt(tp)
            pts.update([sp, sp * 0.9, sp * 1.1])
    pts = sorted(pts)
    pieces = []
    for a, b in zip(pts[:-1], pts[1:]):
        n = max(1, int(mp.ceil((b * b - a * a) * h / (2 * mp.pi))))  # e^{-g2 h} phase
        pieces += [(a + (b - a) * i / n, a + (b - a) * (i + 1) / n) for i in range(n)]
    return quad6(f, pieces)


def residues(G, rho, h):
    """-2 pi j sum Res over poles on the sheet below the real axis."""
    tot = [mp.mpc(0)] * 6
    for lp, on in G.poles():
        if not on or lp.imag >= 0:
            continue
        g1, g2 = g(lp, G.k1), g(lp, G.k2)
        dq = G.k1s * lp / g2 + G.k2s * lp / g1
        x = lp * rho
        H0, H1 = hankel2_01(x)
        c0, c1, c1x = H0 / 2, H1 / 2, H1 / (2 * x)
        a = (2 / dq) * mp.exp(-g2 * h)
        l2 = lp * lp
        res = [l2 * lp * a * (c1x - c0), lp * g2 * g2 * a * c0, l2 * g2 * a * c1,
               -l2 * lp * a * c1x, lp * a * c0, mp.mpc(0)]
        tot = [u - 2j * mp.pi * r for u, r in zip(tot, res)]
    return tot


def r2(G, rho, h):
    a, ea = hairpin(G, 2, rho, h)
    b, eb = hairpin(G, 1, rho, h)
    c = residues(G, rho, h)
    return [x + y + z for x, y, z in zip(a, b, c)], ea + eb


def r2_allowed(rho, h):
    return rho > 0 and K2 * h * h / rho <= 12


# ------------------------------------------------------------- driver
def write_json(path, doc):
    """Write doc to path whole or not at all (a run may be interrupted)."""
    tmp = path + ".tmp"
    with open(tmp, "w") as fh:
        json.dump(doc, fh, indent=1)
        fh.write("\n")
    os.replace(tmp, path)


def job(task):
    kind, eps_t, rho, h = task
    t0 = time.time()
    with mp.workdps(DPS + GUARD):
        G = Ground(eps_t)
        # Near the axis (rho < 0.01, h > 0) R1 is cheap and R2's hairpins
        # reach far down.
        use_r2 = kind == "table" and r2_allowed(rho, h) and not (rho < 0.01 and h > 0)
        method = "R2" if use_r2 else "R1"
        vals, err = (r2 if method == "R2" else r1)(G, rho, h)
        scale = max(abs(v) for v in vals)
        # R2 short of its aim (cuts close together, a node near the origin):
        # R1 instead where it applies.
        if method == "R2" and h > 0 and err > MAX_REL_ERR * scale:
            method = "R1"
            vals, err = r1(G, rho, h)
            scale = max(abs(v) for v in vals)
        row, mpv = table_row(G, eps_t, rho, h, method, vals, err, t0)
    return kind, row, mpv


def table_row(G, eps_t, rho, h, method, vals, err, t0):
    """A node's JSON row (values rounded to doubles, the quadrature error and
    the column identity's residual relative to the node's scale) and its
    values as 30-digit strings."""
    scale = max(abs(v) for v in vals)
    terms = [vals[0], vals[1], vals[3], G.k2s * vals[4]]
    ident = abs(sum(terms)) / max(abs(v) for v in terms)
    rel = err / scale if scale else err
    mpv = [[str(v.real), str(v.imag)] for v in vals]
    row = {"eps_t": [eps_t.real, eps_t.imag], "k2": K2, "rho": rho, "h": h, "method": method,
           "values": [[complex(v).real, complex(v).imag] for v in vals],
           "quad_rel_err": float(rel), "identity_rel": float(ident),
           "seconds": round(time.time() - t0, 1)}
    return row, mpv


def tasks():
    """Every cell of the (rho, h) grid on three grounds that rotate from cell
    to cell (near air, lossless, lossy and large permittivity all recur), the
    interface h = 0 at rho 1e-4, 50 and 1000 on every ground, and the
    validation pairs on every ground with both methods."""
    grid = sorted(set([(r, h) for r in RHOS for h in HS] + EXTRA))
    out = [(kind, e, r, h) for (r, h) in VALIDATE for e in GROUNDS for kind in ("check", "table")]
    seen = {(e, r, h) for (_, e, r, h) in out}
    table = []
    for i, (r, h) in enumerate(grid):
        picks = [GROUNDS[(i + 3 * j) % len(GROUNDS)] for j in range(3)]
        if h == 0 and r in (1e-4, 50, 1000):
            picks = GROUNDS
        table += [(e, r, h) for e in picks if (e, r, h) not in seen]
    # the far and interface nodes first
    table.sort(key=lambda n: (not (n[2] == 0 or n[1] >= 15), n[1], n[2]))
    return out + [("table", e, r, h) for (e, r, h) in table]


def self_checks():
    """Identity of the cancellation-free d1, d2 and the side of G on the cut."""
    rep = {}
    with mp.workdps(DPS + GUARD):
        worst = mp.mpf(0)
        for eps_t, lam in ((4 - 0.1j, mp.mpc(3.1, 0.7)), (1e4 - 1e4j, mp.mpc(17, -0.2)),
                           (1.0001, mp.mpc(9.5, 0.01)), (80 - 70j, mp.mpc(2, 5))):
            G = Ground(eps_t)
            g1, g2 = g(lam, G.k1), g(lam, G.k2)
            with mp.workdps(DPS + 40):
                d1 = 2 / (g1 + g2) - 2 * G.k2s / (G.ks * g2)
                d2 = 2 / (G.k1s * g2 + G.k2s * g1) - 2 / (G.ks * g2)
            e1 = 2 * G.D * (g1 * g2 + lam ** 2) / (G.ks * g2 * (g1 + g2) ** 2)
            e2 = 2 * G.k2s * G.D / ((g1 + g2) * (G.k1s * g2 + G.k2s * g1) * G.ks * g2)
            worst = max(worst, abs(d1 - e1) / abs(d1), abs(d2 - e2) / abs(d2))
        rep["d_identity_rel"] = float(worst)
        worst = mp.mpf(0)
        G = Ground(10 - 5j)
        for k in (G.k2, G.k1):
            for t in (mp.mpf("0.01"), mp.mpf(1), mp.mpf(30)):
                Gr = mp.sqrt((-1j * t) * (2 * k - 1j * t))
                worst = max(worst, abs(g(k + mp.mpf("1e-25") - 1j * t, k) - Gr) / abs(Gr),
                            abs(g(k - mp.mpf("1e-25") - 1j * t, k) + Gr) / abs(Gr))
        rep["cut_sides_rel"] = float(worst)
        worst = mp.mpf(0)
        for z in (mp.mpc(0.3, -0.01), mp.mpc(3, -2), mp.mpc(30, -15), mp.mpc(44, -1),
                  mp.mpc(46, -1), mp.mpc(80, -40), mp.mpc(-5, -1e-3), mp.mpc(0.003, -30),
                  mp.mpc(0.1234567, -44.9)):
            a, b = hankel2_01(z)
            with mp.workdps(DPS + 30):
                ra, rb = mp.hankel2(0, z), mp.hankel2(1, z)
            worst = max(worst, abs(a - ra) / abs(ra), abs(b - rb) / abs(rb))
        rep["hankel_vs_mpmath_rel"] = float(worst)
        poles = []
        for e in GROUNDS:
            for lp, on in Ground(e).poles():
                poles.append({"eps_t": [e.real, e.imag], "lam": [float(lp.real), float(lp.imag)],
                              "on_sheet": on})
        rep["pole_candidates"] = poles
    return rep


def main():
    nproc = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "somm_halfspace_grid_ref.json")
    t0 = time.time()
    checks = self_checks()
    print(json.dumps({k: v for k, v in checks.items() if k != "pole_candidates"}), flush=True)
    for p in checks["pole_candidates"]:
        if p["on_sheet"]:
            print("pole on sheet:", p, flush=True)
    rows, r1rows = [], {}
    todo = tasks()

    def write():
        val = []
        for row in rows:
            key = (tuple(row["eps_t"]), row["rho"], row["h"])
            if key in r1rows:
                with mp.workdps(DPS + GUARD):
                    a = [mp.mpc(*map(mp.mpf, v)) for v in r1rows[key][1]]
                    b = [mp.mpc(*map(mp.mpf, v)) for v in row["_mp"]]
                    d = max(abs(x - y) for x, y in zip(a, b)) / max(abs(y) for y in b)
                val.append({"eps_t": row["eps_t"], "rho": row["rho"], "h": row["h"],
                            "r1_values": r1rows[key][0]["values"],
                            "r1_quad_rel_err": r1rows[key][0]["quad_rel_err"],
                            "rel_diff": float(d)})
        clean = [{k: v for k, v in r.items() if k != "_mp"} for r in rows
                 if r["quad_rel_err"] <= MAX_REL_ERR]
        left_out = [{k: r[k] for k in ("eps_t", "rho", "h", "method", "quad_rel_err")}
                    for r in rows if not r["quad_rel_err"] <= MAX_REL_ERR]
        clean.sort(key=lambda r: (r["eps_t"][0], -r["eps_t"][1], r["rho"], r["h"]))
        doc = {"generator": os.path.basename(__file__), "mp_dps": DPS,
               "complete": len(rows) == sum(1 for t in todo if t[0] == "table"),
               "checks": checks, "validation_r1_vs_r2": val, "left_out": left_out,
               "nodes": clean,
               "elapsed_seconds": round(time.time() - t0)}
        write_json(out, doc)

    # validation nodes also need their R2 value: they are table nodes (R2 there)
    with Pool(nproc) as pool:
        for kind, row, mpv in pool.imap_unordered(job, todo, chunksize=1):
            key = (tuple(row["eps_t"]), row["rho"], row["h"])
            if kind == "check":
                r1rows[key] = (row, mpv)
            else:
                row["_mp"] = mpv
                rows.append(row)
            print(f"{kind} eps={row['eps_t']} rho={row['rho']} h={row['h']} {row['method']} "
                  f"err={row['quad_rel_err']:.1e} id={row['identity_rel']:.1e} "
                  f"{row['seconds']}s", flush=True)
            write()
    write()


if __name__ == "__main__":
    main()
