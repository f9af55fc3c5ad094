// Six Sommerfeld lambda-integrals of a lossy half-space for a source and an
// observer above it: the integrands and a self-contained adaptive integrator
// (24-point Gauss panels, bisection, growing tail panels) on a Bessel path or
// a Hankel path with two steepest-descent rays. The integrands' cylinder
// functions are in _somm_cylinder_inline.h. Shares nothing with the contour
// engine but the branch-cut root. Free of any binding code.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>

#include "common/_accel_core.h"
#include "common/_complex_lanes_inline.h"
#include "common/_constants_inline.h"
#include "engine/_branch_cut_inline.h"
#include "somm/_somm_cylinder_inline.h"

namespace somm {

using accel::cd;

using accel::C4;
using accel::c4_exp13;
using accel::c4_finite;
using accel::c4_load;
using accel::c4_recip;
using accel::c4_set1;
using accel::c4_sqrt;
using accel::c4_store;
using accel::v4;

inline constexpr int ADAPT_DEPTH = 14;
// Bisection levels below which a still-refining segment's halves may run as
// tasks on other threads, and the smallest depth left that still does.
inline constexpr int TASK_SPLITS = 4;
inline constexpr int TASK_MIN_DEPTH = 3;
inline constexpr int TAIL_MAX_PANELS = 800;
// The most a tail counts its remainder over its last panel (a ray with no
// decay of its own still stops within the panel budget).
inline constexpr double TAIL_REST_MAX = 16.0;

// 24-point Gauss-Legendre rule on [-1, 1], nodes ascending: roots of P_24
// and weights 2 / ((1 - x^2) P_24'(x)^2), computed at 60 digits and rounded
// once to the nearest double (17 significant digits reproduce it exactly).
inline constexpr int GN = 24;
inline constexpr double GX[GN] = {
    -0.99518721999702131, -0.97472855597130947, -0.93827455200273280, -0.88641552700440107,
    -0.82000198597390295, -0.74012419157855436, -0.64809365193697555, -0.54542147138883956,
    -0.43379350762604513, -0.31504267969616340, -0.19111886747361631, -0.064056892862605630,
    0.064056892862605630, 0.19111886747361631,  0.31504267969616340,  0.43379350762604513,
    0.54542147138883956,  0.64809365193697555,  0.74012419157855436,  0.82000198597390295,
    0.88641552700440107,  0.93827455200273280,  0.97472855597130947,  0.99518721999702131,
};
inline constexpr double GW[GN] = {
    0.012341229799987200, 0.028531388628933663, 0.044277438817419808, 0.059298584915436783,
    0.073346481411080300, 0.086190161531953274, 0.097618652104113884, 0.10744427011596563,
    0.11550566805372560,  0.12167047292780339,  0.12583745634682830,  0.12793819534675216,
    0.12793819534675216,  0.12583745634682830,  0.12167047292780339,  0.11550566805372560,
    0.10744427011596563,  0.097618652104113884, 0.086190161531953274, 0.073346481411080300,
    0.059298584915436783, 0.044277438817419808, 0.028531388628933663, 0.012341229799987200,
};

// What column 5 takes of d1 (see make_node and dip_round_k1): all of it; d1 less its
// value at lambda = 0, -2 j k1 / dks (that constant's share added in closed
// form); only its part in g1, -2 g1 / dks (on the way round k1, where the
// rest is analytic); or nothing (column 5 wholly in closed form).
enum class D1Part : unsigned char { all, less_zero, g1_only, none };

// One node: k1 is the ground, k2 the air (real, zero imaginary part), and
// dks = k1^2 - k2^2, formed from eps_t - 1 so that a ground near air keeps
// its digits.
struct SommCtx {
    double rho;
    double h;
    cd k1;
    cd k2;
    bool bessel;
    cd dks;
    D1Part d1part = D1Part::all;
    // The Hankel form takes H1^(2)(x)/(2x) less its pole j/(pi x^2) (see
    // hankel_path).
    bool reg1 = false;
    // H^(2) to 1e-15 near |x| = 12 at a higher cost (see steed_region).
    bool accurate = false;
};

// The node whose column 5 takes, on the way round k1, what the node's own
// column 5 takes of d1 there: the part in g1 of all of d1.
inline SommCtx round_k1(SommCtx c) {
    if (c.d1part != D1Part::none)
        c.d1part = D1Part::g1_only;
    return c;
}

struct Six {
    cd v[6];
    Six() : v{} {}
    Six &operator+=(const Six &o) {
        for (int i = 0; i < 6; ++i)
            v[i] += o.v[i];
        return *this;
    }
    Six &operator-=(const Six &o) {
        for (int i = 0; i < 6; ++i)
            v[i] -= o.v[i];
        return *this;
    }
};

inline Six operator+(Six a, const Six &b) {
    a += b;
    return a;
}

// Largest modulus; `m < a` is false for a NaN modulus, which never enters.
// From the squared moduli: one square root in place of six hypot calls (the
// bisection and the tails ask for it about 500 times a mixed node, 5 % of its
// time). Squares out of range take the moduli instead.
inline double absmax(const Six &s) {
    double m = 0.0;
    for (int i = 0; i < 6; ++i) {
        const double n = cnorm(s.v[i]);
        if (m < n)
            m = n;
    }
    if (m == 0.0 || (m >= 1e-290 && m <= 1e290))
        return std::sqrt(m);
    m = 0.0;
    for (int i = 0; i < 6; ++i) {
        const double a = std::abs(s.v[i]);
        if (m < a)
            m = a;
    }
    return m;
}

inline double absmax_diff(const Six &a, const Six &b) {
    Six d;
    for (int i = 0; i < 6; ++i)
        d.v[i] = a.v[i] - b.v[i];
    return absmax(d);
}

// The six integrands at lambda. d1 and d2, the reflection terms less their
// large-lambda limits, are differences of nearly equal terms far out on the
// path (relative size (k1^2 - k2^2)/lambda^2) and for a ground near air.
// With g2^2 - g1^2 = dks they take a form free of cancellation:
//   d1 = 2 dks (g1 g2 + lambda^2) / ((k1^2 + k2^2) g2 (g1 + g2)^2),
//   d2 = 2 k2^2 dks / ((k1^2 + k2^2) g2 (g1 + g2) (k1^2 g2 + k2^2 g1)).
inline void integrand_six(const SommCtx &c, const cd &lam, cd *out) {
    const cd g1 = vt_branch::gamma_cut(lam, c.k1);
    const cd g2 = vt_branch::gamma_cut(lam, c.k2);
    const cd k1s = c.k1 * c.k1;
    const cd k2s = c.k2 * c.k2;
    const cd q = 2.0 * c.dks / (k1s + k2s);
    const cd s = g1 + g2;
    const cd l2 = lam * lam;
    // d1 = -2 g1 / dks (even in g2) + 2 (lambda^2 - 2 k1^2 k2^2 / (k1^2 +
    // k2^2)) / (dks g2) (odd); less its value at 0, the odd part and
    // -2 (g1 - j k1) / dks, formed as -2 lambda^2 / (dks (g1 + j k1)).
    cd d1 = 0.0;
    switch (c.d1part) {
    case D1Part::all:
        d1 = q * ((g1 * g2 + l2) / s / s / g2);
        break;
    case D1Part::less_zero:
        d1 = (2.0 / c.dks) * ((l2 - 2.0 * k1s * k2s / (k1s + k2s)) / g2 - l2 / (g1 + CI * c.k1));
        break;
    case D1Part::g1_only:
        d1 = -(2.0 / c.dks) * g1;
        break;
    case D1Part::none:
        break;
    }
    const cd d2 = (q * k2s) / s / (k1s * g2 + k2s * g1) / g2;
    const cd e = std::exp(-g2 * c.h);
    const cd x = lam * c.rho;
    cd b0, b1x;
    if (c.bessel)
        bessel_j0_j1x(x, b0, b1x);
    else
        hankel2_half(x, b0, b1x, c.reg1, c.accurate);
    const cd l3 = l2 * lam;
    const cd common = d2 * e;
    out[0] = l3 * common * (b1x - b0);
    out[1] = lam * (g2 * g2) * common * b0;
    out[2] = l2 * g2 * common * (b1x * x);
    out[3] = -l3 * common * b1x;
    out[4] = lam * common * b0;
    out[5] = lam * d1 * e * b0;
}

// ---------------------------------------------------------------------------
// Four-lane twin of the integrand, for the four Gauss nodes of a panel that
// one AVX2 register holds (its cylinder functions' twins and how they round
// are in _somm_cylinder_inline.h). A lane the vector formulas do not cover
// (extreme magnitudes, a zero square root, a non-finite value) is recomputed
// by the scalar integrand_six.

inline C4 gamma_cut_lanes(const C4 &lam, const C4 &k, __m256d &ok) {
    const C4 j = c4_set1(CI), mj = c4_set1(-CI);
    return c4_sqrt(j * (lam + k), ok) * c4_sqrt(mj * (lam - k), ok);
}

// A node's constants in lane form, built once per node.
struct LaneConsts {
    C4 k1, k2, k1s, k2s, cq2;
    explicit LaneConsts(const SommCtx &c) {
        const cd k1s_ = c.k1 * c.k1, k2s_ = c.k2 * c.k2;
        const cd q = 2.0 * c.dks / (k1s_ + k2s_);
        k1 = c4_set1(c.k1);
        k2 = c4_set1(c.k2);
        k1s = c4_set1(k1s_);
        k2s = c4_set1(k2s_);
        cq2 = c4_set1(q * k2s_);
        k2s_re = k2s_.real();
        inv_k2s = 1.0 / k2s_re;
        d1part = c.d1part;
        jk1 = c4_set1(CI * c.k1);
        cq5 = c4_set1(2.0 / c.dks);
        kk5 = c4_set1(2.0 * k1s_ * k2s_ / (k1s_ + k2s_));
    }
    double k2s_re, inv_k2s;
    D1Part d1part;
    C4 cq5, kk5, jk1;
};

// integrand_six at lam[0..3]; out[i][l] is value i at lam[l]. d1 and d2 in
// integrand_six's cancellation-free form share one reciprocal,
// 1/(g2 (g1 + g2)^2 (k1^2 g2 + k2^2 g1)).
inline void integrand_six_lanes(const SommCtx &c, const LaneConsts &k, const cd *lam,
                                cd (*out)[4]) {
    __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const C4 L = c4_load(lam);
    const C4 g1 = gamma_cut_lanes(L, k.k1, ok);
    const C4 g2 = gamma_cut_lanes(L, k.k2, ok);
    const C4 l2 = L * L;
    const C4 s = g1 + g2;
    const C4 p = k.k1s * g2 + g1 * v4(k.k2s_re); // k2 is real
    const C4 r = c4_recip(g2 * s * s * p, ok);
    // q k2^2 / (g2 s^2 p) once; d1's constant q is k2^2 times smaller (k2 real)
    const C4 rc = k.cq2 * r;
    C4 d1{_mm256_setzero_pd(), _mm256_setzero_pd()};
    switch (k.d1part) {
    case D1Part::all:
        d1 = ((g1 * g2 + l2) * p * rc) * v4(k.inv_k2s);
        break;
    case D1Part::less_zero:
        d1 = k.cq5 * ((l2 - k.kk5) * (s * s * p * r) - l2 * c4_recip(g1 + k.jk1, ok));
        break;
    case D1Part::g1_only:
        d1 = -(k.cq5 * g1);
        break;
    case D1Part::none:
        break;
    }
    const C4 d2 = s * rc;
    const C4 e = c4_exp13(-g2 * v4(c.h));
    const C4 x = L * v4(c.rho);
    C4 b0, b1x;
    if (c.bessel)
        bessel_j0_j1x_lanes(x, b0, b1x, ok);
    else
        hankel2_half_lanes(x, b0, b1x, ok, c.reg1, c.accurate);
    // The six values with their shared products formed once: v4 = lam common
    // b0, v1 = g2^2 v4, v3 = -l3 common b1x and v0 = -v3 - l3 common b0.
    const C4 common = d2 * e;
    const C4 lc = (l2 * L) * common;
    C4 v[6];
    v[4] = L * (common * b0);
    v[1] = v[4] * (l2 - k.k2s); // g2^2
    v[3] = -(lc * b1x);
    v[0] = -v[3] - lc * b0;
    v[2] = l2 * g2 * common * (b1x * x);
    v[5] = L * d1 * e * b0;
    for (int i = 0; i < 6; ++i) {
        ok = _mm256_and_pd(ok, c4_finite(v[i]));
        c4_store(v[i], out[i]);
    }
    int redo = ~_mm256_movemask_pd(ok) & 0xf;
    while (redo) {
        const int l = __builtin_ctz(static_cast<unsigned>(redo));
        cd f[6];
        integrand_six(c, lam[l], f);
        for (int i = 0; i < 6; ++i)
            out[i][l] = f[i];
        redo &= redo - 1;
    }
}

inline void integrand_six_lanes(const SommCtx &c, const cd *lam, cd (*out)[4]) {
    integrand_six_lanes(c, LaneConsts(c), lam, out);
}

// The Gauss sum in node order, the integrand evaluated four nodes at a time;
// k holds c's constants in lane form (the overloads without it build them).
inline Six gauss_segment(const SommCtx &c, const LaneConsts &k, const cd &z0, const cd &z1) {
    const cd mid = (z0 + z1) / 2.0;
    const cd half = (z1 - z0) / 2.0;
    // mid + half * GX[i] as the scalar expression rounds it, part by part.
    const C4 vmid = c4_set1(mid), vhalf = c4_set1(half);
    Six s;
    for (int g = 0; g < GN; g += 4) {
        cd lam[4];
        c4_store(vmid + vhalf * _mm256_loadu_pd(GX + g), lam);
        cd f[6][4];
        integrand_six_lanes(c, k, lam, f);
        // The weighted values as the scalar products round them (half * GW
        // is a real scale of each part), then added in node order.
        const C4 w = vhalf * _mm256_loadu_pd(GW + g);
        for (int j = 0; j < 6; ++j)
            c4_store(w * c4_load(f[j]), f[j]);
        for (int l = 0; l < 4; ++l)
            for (int j = 0; j < 6; ++j)
                s.v[j] += f[j][l];
    }
    return s;
}

inline Six gauss_segment(const SommCtx &c, const cd &z0, const cd &z1) {
    return gauss_segment(c, LaneConsts(c), z0, z1);
}

// The relative noise of the integrand at lam from rounding lam itself: an
// ulp of lam moves the phase of J0(lam rho) or H0(lam rho) and of
// e^{-g2 h} by |lam| (rho + h) ulps. Far out on a large ground's branch
// point (|k1| rho ~ 1e6) this passes any rtol, and bisection could only
// spend its depth on the noise.
inline constexpr double NOISE_ULPS = 4.0;
inline double node_noise(const SommCtx &c, const cd &lam) {
    return NOISE_ULPS * std::numeric_limits<double>::epsilon() * std::sqrt(cnorm(lam)) *
           (c.rho + c.h);
}

// Bisection on the six-vector's largest modulus; each half's sum serves as
// the child's whole, and depth-0 halves are accepted untested.
inline Six adaptive_segment(const SommCtx &c, const LaneConsts &k, const cd &z0, const cd &z1,
                            double rtol, int depth, const Six *whole_in) {
    const Six whole = whole_in ? *whole_in : gauss_segment(c, k, z0, z1);
    const cd mid = (z0 + z1) / 2.0;
    const Six left = gauss_segment(c, k, z0, mid);
    const Six right = gauss_segment(c, k, mid, z1);
    const Six better = left + right;
    if (depth == 0)
        return better;
    const double err = absmax_diff(better, whole);
    const double scale = std::max(1e-300, absmax(better));
    if (err <= std::max(rtol, node_noise(c, mid)) * scale)
        return better;
    if (depth > ADAPT_DEPTH - TASK_SPLITS || depth < TASK_MIN_DEPTH)
        return adaptive_segment(c, k, z0, mid, rtol, depth - 1, &left) +
               adaptive_segment(c, k, mid, z1, rtol, depth - 1, &right);
    // A segment still refining after TASK_SPLITS halvings is where a node's
    // cost concentrates (a pole close to the path can need thousands of
    // panels). Its halves become tasks, which threads that have run out of
    // nodes pick up at the loop's end; the sum is formed as above.
    const SommCtx *cp = &c;
    const LaneConsts *kp = &k;
    const Six *lp = &left, *rp = &right;
    Six a, b;
#pragma omp task default(none) firstprivate(cp, kp, z0, mid, rtol, depth, lp) shared(a)
    a = adaptive_segment(*cp, *kp, z0, mid, rtol, depth - 1, lp);
#pragma omp task default(none) firstprivate(cp, kp, mid, z1, rtol, depth, rp) shared(b)
    b = adaptive_segment(*cp, *kp, mid, z1, rtol, depth - 1, rp);
#pragma omp taskwait
    return a + b;
}

// A tail in progress: the next panel's start and length, the sum so far and
// the panels spent, so that a tail stopped against one scale can go on
// against a smaller one.
struct TailRun {
    cd z;
    double step;
    Six total;
    int panels = 0;
    double decay = 0.0; // the integrand's e-folding rate along the ray
};

// A tail's panel from z along dir, no longer than `step`, shortened where a
// branch point lies ahead near the ray: to half its distance along the ray,
// or twice its distance from the ray once it is close, so that Gauss-24
// still converges like 2.4^-48 as the panel passes it. A tall node's long
// panels (1/h) otherwise ran past -k1 within a tenth of their length
// (5e-7 of the result).
inline double ahead_step(const SommCtx &c, const cd &z, const cd &dir, double step) {
    for (const cd &s : {c.k1, c.k2, -c.k1, -c.k2}) {
        const cd u = (s - z) * std::conj(dir); // along the ray, and across it
        if (u.real() > 0.0)
            step = std::min(step, std::max(2.0 * std::abs(u.imag()), 0.5 * u.real()));
    }
    return step;
}

// Plain Gauss panels along the run's ray until two consecutive quiet panels
// (cmax = 0, or cmax below rtol times max(ref_scale, the run's own total),
// or times ref_scale alone when not `own_total`) or TAIL_MAX_PANELS in all.
inline void tail_panels(const SommCtx &c, const LaneConsts &k, TailRun &run, const cd &direction,
                        double panel, double rtol, double ref_scale, bool own_total) {
    int quiet = 0;
    for (; run.panels < TAIL_MAX_PANELS; ++run.panels) {
        const double step = ahead_step(c, run.z, direction, run.step);
        const cd z_next = run.z + step * direction;
        const Six contrib = gauss_segment(c, k, run.z, z_next);
        run.total += contrib;
        run.z = z_next;
        run.step = std::min(panel, 2.0 * step);
        // The tail stops after a quiet panel (cmax below rtol of the scale)
        // once the panels still to come, about cmax q / (1 - q) with q the
        // next panel's decay, are quiet too: more than cmax where the ray
        // decays slowly (the Bessel path's tail at rho ~ 10 h, q = 0.94).
        const double cmax = absmax(contrib);
        const double scale = own_total ? std::max(ref_scale, absmax(run.total)) : ref_scale;
        if (cmax == 0.0 || cmax < rtol * scale) {
            const double q = std::exp(-run.decay * run.step);
            const double rest = std::min(TAIL_REST_MAX, std::max(1.0, q / (1.0 - q)));
            if (++quiet >= 2 && cmax * rest < rtol * scale) {
                ++run.panels;
                break;
            }
        } else {
            quiet = 0;
        }
    }
}

// A tail from z0 whose first panel is min(panel, panel0) long (panel when
// panel0 <= 0); tail_panels doubles it up to `panel`.
inline TailRun tail_start(const cd &z0, double panel, double panel0, double decay) {
    return TailRun{z0, panel0 > 0.0 ? std::min(panel, panel0) : panel, Six(), 0, decay};
}

// ---------------------------------------------------------------------------
// A node's path and its integration: the node's derived quantities
// (make_node), the path as legs and rays (bessel_path, hankel_path), and the
// integration of both (integrate_path); column 5's closed forms after.

// One node (rho, h) for ground permittivity eps_t and air wavenumber k2d,
// with what its path and tolerances derive from them.
struct Node {
    double rho, h, k2d;
    cd k1, k2;
    cd eps_k1; // eps_t, or its conjugate where k1 is
    cd dks;    // k1^2 - k2^2
    double scale, panel;
    double kmax, kcap, kmax_eff;
    double rtol, qtol; // the tails' tolerance, and the legs'
    bool use_bessel;
    bool closed5; // column 5 wholly in closed form
    bool sub5;    // column 5 less d1's value at 0, whose share is a closed form
};

// form 0 automatic, 1 Bessel path, 2 Hankel path.
inline Node make_node(cd eps_t, double k2d, double rho, double h, double rtol, int form) {
    Node n;
    // A signed zero is a zero (1/h below must not turn into -inf).
    n.rho = rho + 0.0;
    n.h = h + 0.0;
    n.k2d = k2d;
    n.k2 = cd(k2d, 0.0);
    n.k1 = k2d * std::sqrt(eps_t);
    n.eps_k1 = eps_t;
    if (n.k1.imag() > 0.0) {
        n.k1 = std::conj(n.k1);
        n.eps_k1 = std::conj(eps_t);
    }
    // eps - 1 is exact near air, where k1^2 - k2^2 formed from k1 is not.
    n.dks = (k2d * k2d) * (n.eps_k1 - 1.0);

    n.scale = std::max(n.rho, n.h);
    n.panel = (SPI / 5.0) / n.scale;
    n.kmax = std::max(k2d, std::abs(n.k1));
    n.kcap = 1.2 * k2d + 50.0 / n.scale;
    n.kmax_eff = std::min(n.kcap, n.kmax);
    n.rtol = rtol;
    n.qtol = std::min(rtol, 1e-11);

    n.use_bessel = form == 1 || (form == 0 && n.rho < 2.0 * n.h);
    // On the interface over a ground far from air, column 5 is a small
    // remainder of d1 ~ 2/g1, whose integral along the path cancels to a few
    // digits. At h = 0 it has a closed form (column5_interface_closed_form).
    n.closed5 = !n.use_bessel && n.h == 0.0 && n.rho > 0.0 && std::abs(n.k1) >= 20.0 * k2d;
    // Above the interface over such a ground, column 5's d1 is close to its
    // value at 0, -2 j k1 / dks, over |lam| << |k1|, and that constant's
    // integral nearly vanishes near the interface: its share is a closed
    // form (column5_above_constant), and the rest is small there and no
    // larger than d1 beyond.
    n.sub5 = n.h > 0.0 && std::abs(n.k1) >= 20.0 * k2d;
    return n;
}

// The node's integrand; reg1 is the path's to set.
inline SommCtx node_ctx(const Node &n) {
    SommCtx c{n.rho, n.h, n.k1, n.k2, n.use_bessel, n.dks};
    c.d1part = n.closed5 ? D1Part::none : n.sub5 ? D1Part::less_zero : D1Part::all;
    return c;
}

// A path: the legs (adaptive segments, each added or taken away) and the
// rays' tails (each with its direction and sign), summed in the order they
// were added. round_k1: on the way round k1, integrated as round_k1(c) says.
// reg1: the integrand may leave out H1^(2)'s pole (SommCtx::reg1).
struct Leg {
    cd z0, z1;
    bool minus, round_k1;
};
struct Ray {
    TailRun run;
    cd dir;
    bool minus, round_k1;
};
struct Path {
    Leg legs[8];
    Ray rays[4];
    int n_legs = 0, n_rays = 0;
    bool reg1 = false;
    void leg(const cd &z0, const cd &z1, bool minus = false, bool near_k1 = false) {
        legs[n_legs++] = {z0, z1, minus, near_k1};
    }
    void ray(const TailRun &run, const cd &dir, bool minus, bool near_k1) {
        rays[n_rays++] = {run, dir, minus, near_k1};
    }
};

// Bessel path: above the real axis at height p, clear of both branch points,
// then a tail along it.
inline Path bessel_path(const Node &n) {
    Path path;
    const double inv_rho = n.rho == 0.0 ? 1e300 : 1.0 / n.rho;
    const double p = std::min(1.0 / n.h, inv_rho);
    const cd brk(p, p);
    const cd end_adapt(1.3 * n.kmax_eff + 3.0 * p, p);
    path.leg(0.0, brk);
    cd tail_from = brk;
    if (end_adapt.real() > p) {
        path.leg(brk, end_adapt);
        tail_from = end_adapt;
    }
    path.ray(tail_start(tail_from, n.panel, -1.0, n.h), 1.0, false, false);
    return path;
}

// Hankel path. Off the real axis H0^(2)(lam rho) grows like e^{Im(lam) rho},
// so the legs above it keep Im(lam) rho <= HANKEL_TOP (at most 0.2 k2 high;
// HANKEL_TOP_FAR on a hairpin and a dip).
inline constexpr double HANKEL_TOP = 3.0;
inline constexpr double HANKEL_TOP_FAR = 1.5;
// A ground branch point far right of k2 is reached through a dip beside the
// two cuts, rather than along the axis, once the leg between them would carry
// more than DIP_PHASE radians of oscillation; the dip's floor, where the
// integrand has fallen by e^{-DIP_DEPTH}, is left out.
inline constexpr double DIP_PHASE = 60.0;
inline constexpr double DIP_DEPTH = 60.0;
inline constexpr double DIP_SIDE = 4.0;
// Oscillation (k2 rho, radians) beyond which the path takes a hairpin about k2.
inline constexpr double HAIRPIN_PHASE = 30.0;
// Panels a tail may spend crossing the oscillating stretch before it is
// integrated as a leg instead.
inline constexpr double TAIL_LEG_PANELS = 64.0;

// True when lam_p = k1 k2 / sqrt(k1^2 + k2^2), where k1^2 g2 + k2^2 g1 = 0 on
// one of the sheets, is a zero on the sheet of the vertical cuts: then d2
// has a pole there (the surface wave). Off this sheet the sum is 2 k1^2 g2.
inline bool pole_on_sheet(const cd &k1, const cd &k2) {
    const cd lp = k1 * k2 / std::sqrt(k1 * k1 + k2 * k2);
    const cd p = k1 * k1 * vt_branch::gamma_cut(lp, k2) + k2 * k2 * vt_branch::gamma_cut(lp, k1);
    return std::abs(p) <= 1e-6 * std::abs(k1) * std::norm(k2);
}

// The Hankel path's frame: in along dir_left to a, over both branch points
// a -> b -> cc -> d, out along dir_right: the two rays on which
// e^{-g2 h} H0^(2)(lam rho) decays as exp(-r1 t). The hairpin and the dip
// replace parts of it.
struct HankelCorners {
    double r1, top, top_far;
    cd dir_left, dir_right;
    cd a, b, cc, d;
    bool k1_dead; // k1's lateral wave is negligible at this node
};

inline HankelCorners hankel_corners(const Node &n) {
    const double rho = n.rho, h = n.h, k2d = n.k2d;
    const cd k1 = n.k1;
    HankelCorners hc;
    hc.r1 = std::hypot(rho, h);
    hc.dir_right = cd(h, -rho) / hc.r1;
    hc.dir_left = cd(-h, -rho) / hc.r1;
    hc.top = std::min(0.2 * k2d, HANKEL_TOP / rho);
    // The hairpin and the dip pass their branch points lower: far nodes
    // cancel more and cost nothing extra for it.
    hc.top_far = std::min(hc.top, HANKEL_TOP_FAR / rho);
    // Below the axis left of k2's cut Re g2 < 0, and e^{-g2 h} grows like
    // e^{h x y / k2} at lam = x - j y: the leg a -> b keeps x y h / k2 <= 1.
    const double s = std::min(1.0, 1.0 / std::sqrt(0.06 * k2d * h));
    hc.a = cd(0.0, -0.4 * s * k2d);
    hc.b = cd(0.6 * s * k2d, hc.top);
    // A ground branch point under the leg a -> b would put the leg across
    // its cut: then end the leg short of it and pass above k1 on b -> cc.
    if (k1.real() < hc.b.real() &&
        hc.a.imag() + (hc.top - hc.a.imag()) * k1.real() / hc.b.real() <= k1.imag())
        hc.b = cd(0.5 * k1.real(), hc.top);
    hc.cc = cd(1.02 * k2d, hc.top);
    hc.k1_dead = h * k1.real() - rho * k1.imag() >= 50.0;
    double cap_d = n.kcap;
    // A live ground branch point is always passed: its lateral wave is
    // not negligible however large |k1| (about (k2/k1)^2 of the result).
    if (!hc.k1_dead)
        cap_d = std::max(1.01 * k1.real(), n.kcap);
    if (cap_d >= 1.01 * k1.real())
        hc.d = cd(1.01 * k1.real(), 0.99 * std::max(-cap_d, k1.imag()));
    else
        hc.d = cd(cap_d, 0.0);
    if (hc.d.real() < 1.1 * k2d)
        hc.d.real(1.1 * k2d);
    return hc;
}

// Hairpin about k2: where the legs along the axis would oscillate many
// times (a far node), or cancel to a much smaller result (a ground far
// from air, whose d1 ~ 2/g1 hardly varies there), the path goes down
// both sides of k2's cut instead, on which H0^(2) decays like
// e^{-t rho}. Left of the cut e^{-g2 h} grows, at most like
// e^{k2 h^2 / (4 rho)}: hence the bound on h. Its rays down, on which the
// integrand decays like e^{-t rho} only, would outrun the tail's panel
// budget at a tall node (rho < h, panels of 1/h): 3e-3 short at h = 58 rho.
// The region the hairpin
// sweeps must hold no ground cut and no surface-wave pole. Its top runs
// u1 -> u2, level with the dip's.
struct Hairpin {
    bool on;
    cd u1, u2;
};

inline Hairpin hairpin_about_k2(const Node &n, const HankelCorners &hc) {
    const double rho = n.rho, h = n.h, k2d = n.k2d;
    const cd k1 = n.k1;
    const double side2 = std::min(0.5 * k2d, DIP_SIDE / rho);
    const bool on = (k2d * rho >= HAIRPIN_PHASE || std::abs(k1) >= 20.0 * k2d) &&
                    k2d * h * h <= 4.0 * rho && h <= rho &&
                    (hc.k1_dead || k1.real() >= k2d + side2) && !pole_on_sheet(k1, n.k2);
    return {on, cd(k2d - side2, hc.top_far), cd(k2d + side2, hc.top_far)};
}

// The dip round k1, from `after` (where the way over k2 ends): taken, it
// adds its legs to `path`, sets d (where the right ray starts) and returns
// true; else it adds nothing.
inline bool dip_round_k1(const Node &n, const HankelCorners &hc, const cd &after, Path &path,
                         cd &d) {
    const double rho = n.rho, k2d = n.k2d;
    const cd k1 = n.k1;
    // The dip's way down keeps |lam rho| > 12, where H0^(2) comes from
    // its asymptotic sums (below the axis nearer the origin it would take
    // Steed's fraction, several times dearer).
    const double x1 = std::max({1.1 * k2d, 12.5 / rho, after.real()});
    // k1 is passed within DIP_SIDE / rho on either side (a few radians
    // of oscillation), where the dip comes up and the tail goes down.
    const double side = std::min(0.1 * (k1.real() - k2d), DIP_SIDE / rho);
    const double x2 = k1.real() - side;
    // The leg along the axis oscillates (x2 - x1) rho radians, fewer where
    // a lossy k1 leads it down to decay within 1/|Im k1|.
    const double leg_phase = (x2 - x1) * std::min(rho, 1.0 / std::abs(k1.imag()));
    if (!(hc.d.real() > k1.real() && k1.real() >= 2.0 * k2d && leg_phase > DIP_PHASE))
        return false;
    // Down beside k2's cut, up beside k1's: the oscillation along the
    // axis between them becomes a decay e^{-t rho} on both legs. No
    // singularity lies between the cuts (the surface-wave pole, where
    // present, has |lam| < k2). On the way round k1 (the legs up and
    // over, and the tail from d) column 5 takes only d1's part in g1:
    // d1 = -2 (g1 - g2) / dks - 2 k2^2 / ((k1^2 + k2^2) g2), and the
    // rest, of the size of 2/k1, is analytic there and would only add
    // the rounding of large terms that cancel round k1.
    const double floor = -DIP_DEPTH / rho;
    const double y = after.imag();
    d = cd(k1.real() + side, hc.top_far);
    if (x1 > after.real())
        path.leg(after, cd(x1, y));
    path.leg(cd(x1, y), cd(x1, floor));
    path.leg(cd(x2, floor), cd(x2, hc.top_far), false, true);
    path.leg(cd(x2, hc.top_far), d, false, true);
    return true;
}

// A tail's first panel is at most four times its start's distance
// to the nearest singular point (the doubling panels then keep that
// ratio; Gauss-24 still converges like 2.6^-48 there): d sits
// 0.01 |k1| from k1, and a long first panel would not see it.
inline double first_panel(const Node &n, const cd &z) {
    double m = std::min(0.5 * n.kmax, 4.0 * std::abs(z));
    for (const cd &sing : {n.k1, n.k2, -n.k1, -n.k2})
        m = std::min(m, 4.0 * std::abs(z - sing));
    return m;
}

// In along dir_left to a and out along dir_right from d; with the
// hairpin, its left side is a tail down from u1 taken backwards,
// joined to the left ray through a tail down from a (no singularity
// lies between them, and the integrand vanishes far below). At h = 0
// both rays from a point straight down and cancel.
inline void hankel_rays(const Node &n, const HankelCorners &hc, const Hairpin &hp, const cd &d,
                        bool right_round_k1, Path &path) {
    const double panel = n.panel;
    path.ray(tail_start(d, panel, first_panel(n, d), hc.r1), hc.dir_right, false, right_round_k1);
    if (hp.on) {
        const cd down(0.0, -1.0);
        path.ray(tail_start(hp.u1, panel, first_panel(n, hp.u1), n.rho), down, true, false);
        if (n.h > 0.0) {
            path.ray(tail_start(hc.a, panel, first_panel(n, hc.a), n.rho), down, false, false);
            path.ray(tail_start(hc.a, panel, first_panel(n, hc.a), hc.r1), hc.dir_left, true, false);
        }
        return;
    }
    // A tall node's left ray runs close along the axis through -k2,
    // where e^{-g2 h} only oscillates: that stretch is a leg, and the
    // tail starts beyond it.
    cd a_tail = hc.a;
    const double cross = 1.2 * n.k2d * hc.r1 / n.h;
    if (n.h > n.rho && cross > TAIL_LEG_PANELS * panel) {
        a_tail = hc.a + cross * hc.dir_left;
        path.leg(hc.a, a_tail, true);
    }
    path.ray(tail_start(a_tail, panel, first_panel(n, a_tail), hc.r1), hc.dir_left, true, false);
}

// The way over k2 (the hairpin, or a -> b -> cc), the way to d (the dip, or
// along the axis), then the rays.
inline Path hankel_path(const Node &n) {
    const HankelCorners hc = hankel_corners(n);
    const Hairpin hp = hairpin_about_k2(n, hc);
    Path path;
    cd after = hc.cc;
    if (hp.on) {
        path.leg(hp.u1, hp.u2);
        after = hp.u2;
    } else {
        path.leg(hc.a, hc.b);
        path.leg(hc.b, hc.cc);
    }
    cd d = hc.d;
    const bool right_round_k1 = dip_round_k1(n, hc, after, path, d);
    if (!right_round_k1) {
        if (hp.on && hc.k1_dead) {
            // Nothing to pass beyond k2: the right ray starts at the hairpin.
            d = hp.u2;
        } else {
            path.leg(after, d);
            // A tall node's H1^(2)(x)/(2x) columns carry the pole j/(pi x^2),
            // huge near the origin, in pieces that cancel by many digits. Its
            // share, lambda d2 e^{-g2 h} / rho^2 and the like, is odd in
            // lambda and decays along this path's nearly level rays through
            // e^{-g2 h} alone (h >= 100 rho): the contour, symmetric under
            // lambda -> -lambda, integrates it to zero, so it is left out.
            path.reg1 = n.h >= 10.0 * n.rho && n.h > 0.0;
        }
    }
    hankel_rays(n, hc, hp, d, right_round_k1, path);
    return path;
}

// Cancellation between the pieces beyond which the legs are integrated again
// to a tighter tolerance (their error is about qtol times the largest piece).
inline constexpr double LEG_CANCEL = 50.0;

// The node's integrand, plain and on the way round k1, each with its
// constants in lane form.
struct PathIntegrands {
    SommCtx c, ck1;
    LaneConsts k, kk1;
    explicit PathIntegrands(const SommCtx &c0) : c(c0), ck1(round_k1(c0)), k(c), kk1(ck1) {}
    const SommCtx &ctx(bool near_k1) const { return near_k1 ? ck1 : c; }
    const LaneConsts &lanes(bool near_k1) const { return near_k1 ? kk1 : k; }
};

// The legs' sum, and the largest sum of the moduli of one column's
// pieces: the scale the legs' error goes with.
struct LegsSum {
    Six total;
    double pieces;
};

inline LegsSum sum_legs(const PathIntegrands &f, const Path &path, double qt) {
    Six t;
    double m[6] = {};
    for (int i = 0; i < path.n_legs; ++i) {
        const Leg &l = path.legs[i];
        const Six v = adaptive_segment(f.ctx(l.round_k1), f.lanes(l.round_k1), l.z0, l.z1, qt,
                                       ADAPT_DEPTH, nullptr);
        for (int j = 0; j < 6; ++j)
            m[j] += std::abs(v.v[j]);
        if (l.minus)
            t -= v;
        else
            t += v;
    }
    double pieces = 0.0;
    for (double x : m)
        if (pieces < x)
            pieces = x;
    return {t, pieces};
}

inline Six with_tails(const Six &legs_sum, const Path &path) {
    Six t = legs_sum;
    for (int r = 0; r < path.n_rays; ++r) {
        if (path.rays[r].minus)
            t -= path.rays[r].run.total;
        else
            t += path.rays[r].run.total;
    }
    return t;
}

// Runs (or runs on) every ray's tail against ref_scale (see tail_panels).
inline void run_tails(const PathIntegrands &f, Path &path, double panel, double tail_tol,
                      double ref_scale, bool own_total) {
    for (int r = 0; r < path.n_rays; ++r) {
        Ray &ray = path.rays[r];
        tail_panels(f.ctx(ray.round_k1), f.lanes(ray.round_k1), ray.run, ray.dir, panel, tail_tol,
                    ref_scale, own_total);
    }
}

// The legs to qtol, the tails to rtol of the legs' scale; again where the
// pieces cancel.
inline Six integrate_path(const SommCtx &c, Path &path, const Node &n, const Six &closed) {
    const PathIntegrands f(c);
    LegsSum legs = sum_legs(f, path, n.qtol);
    const double ref = absmax(legs.total);
    // Each tail leaves out up to about rtol of the scale: more than two
    // (the hairpin's) share twice that.
    const double tail_tol = path.n_rays > 2 ? n.rtol * 2.0 / path.n_rays : n.rtol;
    run_tails(f, path, n.panel, tail_tol, ref, true);
    // The largest scale a tail stopped against: the legs' sum, or its own.
    double tail_scale = ref;
    for (int r = 0; r < path.n_rays; ++r)
        tail_scale = std::max(tail_scale, absmax(path.rays[r].run.total));
    Six total = with_tails(legs.total, path) + closed;
    // The cancellation is measured on the result, closed forms included:
    // where it is clearly smaller than the scale the tails stopped against
    // (a tall node, one near the interface, or a closed form that takes
    // most of the path's column 5 away), the tails go on against half the
    // result; where the legs' pieces cancel by more than LEG_CANCEL, they
    // are integrated again to a tolerance scaled down by as much.
    const double got = absmax(total);
    const bool tails_again = got < 0.5 * tail_scale;
    const bool legs_again = got * LEG_CANCEL < legs.pieces;
    if (tails_again)
        run_tails(f, path, n.panel, tail_tol, 0.5 * got, false);
    if (legs_again) {
        // Cancelling by more than LEG_CANCEL, the legs also show the
        // cylinder functions' own 1e-11 near |x| = 12.
        SommCtx ca = c;
        ca.accurate = true;
        legs = sum_legs(PathIntegrands(ca), path,
                        std::max(n.qtol * LEG_CANCEL * got / legs.pieces, 1e-15));
    }
    if (tails_again || legs_again)
        total = with_tails(legs.total, path) + closed;
    return total;
}

using cld = std::complex<long double>;

// e^{-j x} for x carried in extended precision: the double exp, cos and sin
// at x rounded to double, turned by what the rounding left (below 1e-9 for
// |x| up to 1e7, so first order is exact to double). Extended precision is
// used for + - * / and sqrt only, which round alike on every x86-64; its
// transcendental functions run on x87 instructions that need not.
inline cd exp_mjx(const cld &x) {
    const double a = static_cast<double>(x.real()), b = static_cast<double>(x.imag());
    const double da = static_cast<double>(x.real() - a), db = static_cast<double>(x.imag() - b);
    const cd e = std::exp(b) * cd(std::cos(a), -std::sin(a)); // e^{-j (a + j b)}
    return e * cd(1.0 + db, -da);
}

// (1 + j x) e^{-j x} - 1, by its series sum_{n>=2} (1 - n) (-j x)^n / n!
// where the two terms would cancel.
inline cd one_plus_jx_exp_less_one(const cld &x) {
    const cd xd(static_cast<double>(x.real()), static_cast<double>(x.imag()));
    if (cnorm(xd) >= 1.0)
        return (1.0 + CI * xd) * exp_mjx(x) - 1.0;
    const cd mjx = -CI * xd;
    cd term = mjx; // (-j x)^n / n!
    cd sum = 0.0;
    for (int n = 2; n <= 22; ++n) {
        term *= mjx / static_cast<double>(n);
        sum += static_cast<double>(1 - n) * term;
    }
    return sum;
}

// Column 5 on the interface (h = 0): d1 is -2 g1/dks + 2 g2/dks -
// 2 k2^2 / ((k1^2 + k2^2) g2), and with G_k = e^{-j k rho}/rho,
// int_0^inf lam g J0(lam rho) dlam = -(1 + j k rho) G_k / rho^2 (the second
// z-derivative of the Sommerfeld identity at z = 0) and
// int_0^inf lam / g J0(lam rho) dlam = G_k. With the 1s taken out, the k1 and
// k2 terms do not cancel for |k1| >> k2 at any rho (their difference starts
// at dks rho^2 / 2). The phases k1 rho and k2 rho in extended precision: over
// a lossless ground k1 rho reaches 1e7, and rounded to double it would be
// 1e-9 off.
inline cd column5_interface_closed_form(const cd &eps_k1, double k2d, const cd &dks, double rho) {
    const long double k2 = k2d, r = rho;
    const cld x1 = k2 * std::sqrt(cld(eps_k1)) * r;
    const cld x2(k2 * r, 0.0L);
    const cd f1 = one_plus_jx_exp_less_one(x1);
    const cd f2 = one_plus_jx_exp_less_one(x2);
    const cd k1s = (k2d * k2d) * eps_k1;
    return (2.0 / dks) * (f1 - f2) / (rho * rho * rho) -
           (2.0 * k2d * k2d / (k1s + k2d * k2d)) * exp_mjx(x2) / rho;
}

// Column 5 above the interface (see make_node): the share of d1's value at
// 0, -2 j k1 / dks, from int_0^inf lam e^{-g2 h} J0(lam rho) dlam =
// (h / r^3)(1 + j k2 r) e^{-j k2 r} (the h-derivative of the Sommerfeld
// identity).
inline cd column5_above_constant(const Node &n) {
    const double r = std::hypot(n.rho, n.h);
    const cd jk2r(0.0, n.k2d * r);
    return (-2.0 * CI * n.k1 / n.dks) * (n.h / (r * r * r)) * (1.0 + jk2r) * std::exp(-jk2r);
}

// One node (rho, h) for ground permittivity eps_t and air wavenumber k2d;
// form 0 automatic, 1 Bessel path, 2 Hankel path.
inline void six_integrals(cd eps_t, double k2d, double rho, double h, double rtol, int form,
                          cd *out) {
    if (eps_t == cd(1.0, 0.0)) {
        for (int i = 0; i < 6; ++i)
            out[i] = 0.0;
        return;
    }
    const Node n = make_node(eps_t, k2d, rho, h, rtol, form);
    Path path = n.use_bessel ? bessel_path(n) : hankel_path(n);
    SommCtx c = node_ctx(n);
    c.reg1 = path.reg1;
    // Column 5's closed-form share: all of it on the interface, d1's value
    // at 0 above it (the path's column 5 takes the rest).
    Six closed;
    if (n.closed5)
        closed.v[5] = column5_interface_closed_form(n.eps_k1, n.k2d, n.dks, n.rho);
    if (n.sub5)
        closed.v[5] = column5_above_constant(n);
    const Six total = integrate_path(c, path, n, closed);
    for (int i = 0; i < 6; ++i)
        out[i] = total.v[i];
}

// A batch of nodes for one ground: row i of the (n, 6) output is node
// (rho[i], h[i]).
struct SixBatch {
    cd eps_t;
    double k2;
    const double *rho;
    const double *h;
    std::ptrdiff_t n;
    double rtol;
    int form;
};

// Runs with the caller's interpreter lock held: the workers touch only the
// raw rows. Nodes differ widely in cost (path length, bisection depth). A
// skipped node leaves its row as it was. A lone node runs on the calling
// thread: it costs 0.1 to a few ms, and waking the team for it took 16 ms on
// a busy 8-core host against 0.15 ms alone (bench/bench_small_calls.py); from
// two nodes on, the whole team, whose idle threads take a deep node's tasks.
inline constexpr std::ptrdiff_t HALFSPACE_MIN_NODES = 2;

inline void six_integrals_batch(const SixBatch &b, CancelState &cancel, cd *out) {
    const int threads = b.n >= HALFSPACE_MIN_NODES ? static_cast<int>(team_size()) : 1;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < b.n; ++i) {
        if (cancel.skip_item())
            continue;
        six_integrals(b.eps_t, b.k2, b.rho[i], b.h[i], b.rtol, b.form, out + 6 * i);
    }
}

} // namespace somm
