// Six Sommerfeld integrals across the interface, for an observer at z >= 0
// in the upper medium (real wavenumber k_p) and a source at zp <= 0 in the
// lower medium (k_m): I_c = int_0^inf F_c(lam) J0(lam rho) dlam.
//
// The path is the contour engine's detoured head over [0, a_head], one
// real-axis segment up to the ray start lam_s, then two rays turned 45
// degrees off the real axis, on which J0 = (H0^(1) + H0^(2))/2 is split so
// that each half decays on its own ray (H0^(1) turned up, H0^(2) turned down)
// while e^(-lam s) decays on both.
//
// Header-only and free of any binding code; nothing allocates, so points are
// evaluated concurrently on the threads' stacks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>

#include "common/_accel_core.h"
#include "engine/_branch_cut_inline.h"
#include "engine/_contour_engine_inline.h"
#include "engine/_engine_lanes_inline.h"
#include "vicinal/_hankel_inline.h"

namespace vt680 {

using vt_contour::cd;

// Panel budget of one ray.
inline constexpr int VT_MAX_RAY_PANELS = 90;
// e^(-lam (z - zp)) is dead once lam (z - zp) passes this exponent.
inline constexpr double VT_FAR_PAIR_KILL = 60.0;

// gamma_cut's branch, sqrt(j(lam + k)) sqrt(-j(lam - k)), in lanes. The
// library's csqrt guards every scale with hypot and special cases; in the
// moderate range the contour visits, c4_sqrt_lib gives the same principal
// branch, signed zeros included, to an ulp or two.
inline vt_contour::C4 gamma4(const vt_contour::C4 &lam, const cd &k) {
    using namespace vt_contour;
    const C4 p = c4_add(lam, c4_set1(k)), m = c4_sub(lam, c4_set1(k));
    const __m256d sign = _mm256_set1_pd(-0.0);
    return c4_mul(c4_sqrt_lib(C4{_mm256_xor_pd(p.im, sign), p.re}),
                   c4_sqrt_lib(C4{m.im, _mm256_xor_pd(m.re, sign)}));
}

// One point through the lanes.
inline cd vc_sqrt(const cd &w) { return vt_contour::c4_lane(vt_contour::c4_sqrt_lib(vt_contour::c4_set1(w)), 0); }
inline cd vc_gamma(const cd &lam, const cd &k) {
    return vt_contour::c4_lane(gamma4(vt_contour::c4_set1(lam), k), 0);
}

// One point of a four-lane integrand, run in all four lanes.
template <class F, class X>
inline void one_in_lanes(const F &f, const X &x, cd *out) {
    const X x4[4] = {x, x, x, x};
    cd o4[24];
    f.lanes4(x4, o4);
    for (int c = 0; c < 6; ++c)
        out[c] = o4[c];
}

// The six spectral integrands, four points at a time in AVX2 lanes; a single
// point runs in all four lanes, so every point rounds alike wherever it falls
// in a panel. u and v share one reciprocal of the product of their
// denominators.
struct CoreSix {
    double z;
    double zp;
    cd k_p;
    cd k_m;
    cd kp2;
    cd km2;

    static constexpr bool lanes = true;

    // out holds the four points' six values one point after the other, each
    // times fac of its point when fac is given.
    void lanes4(const cd *lam, cd *out, const cd *fac = nullptr) const {
        using namespace vt_contour;
        const C4 l4 = c4_load(lam);
        const C4 g_p = gamma4(l4, k_p);
        const C4 g_m = gamma4(l4, k_m);
        const C4 le2 = c4_scale(c4_mul(l4, c4_exp12(c4_sub(c4_scale(g_m, zp), c4_scale(g_p, z)))), 2.0);
        const C4 du = c4_add(g_p, g_m);
        const C4 dv = c4_add(c4_mul(c4_set1(kp2), g_m), c4_mul(c4_set1(km2), g_p));
        const C4 den = c4_mul(du, dv);
        const __m256d nd =
            _mm256_add_pd(_mm256_mul_pd(den.re, den.re), _mm256_mul_pd(den.im, den.im));
        const __m256d inv = _mm256_div_pd(_mm256_set1_pd(1.0), nd);
        const C4 r = c4_mul(le2, C4{_mm256_mul_pd(den.re, inv),
                                      _mm256_xor_pd(_mm256_mul_pd(den.im, inv), _mm256_set1_pd(-0.0))});
        C4 v4[6];
        v4[0] = c4_mul(r, dv);
        v4[1] = c4_mul(r, du);
        v4[2] = c4_mul(c4_sub(g_p, g_m), v4[1]);
        v4[3] = c4_neg(c4_mul(g_p, v4[2]));
        v4[4] = c4_neg(c4_mul(c4_mul(g_p, g_m), v4[1]));
        v4[5] = c4_mul(g_m, v4[2]);
        if (fac != nullptr) {
            const C4 f4 = c4_load(fac);
            for (int c = 0; c < 6; ++c)
                v4[c] = c4_mul(v4[c], f4);
        }
        alignas(32) double re[6][4], im[6][4];
        for (int c = 0; c < 6; ++c) {
            _mm256_store_pd(re[c], v4[c].re);
            _mm256_store_pd(im[c], v4[c].im);
        }
        for (int l = 0; l < 4; ++l)
            for (int c = 0; c < 6; ++c)
                out[6 * l + c] = cd(re[c][l], im[c][l]);
        // Far out on a ray, at a zero of a denominator, or not finite: the
        // library's divisions, as the plain formulas have them.
        const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(nd, _mm256_set1_pd(1e-300), _CMP_GT_OQ),
                                         _mm256_cmp_pd(nd, _mm256_set1_pd(1e300), _CMP_LT_OQ));
        int fix = ~_mm256_movemask_pd(ok) & 0xf;
        while (fix) {
            const int l = __builtin_ctz(static_cast<unsigned>(fix));
            fix &= fix - 1;
            const cd gp = c4_lane(g_p, l), gm = c4_lane(g_m, l), e2 = c4_lane(le2, l);
            const cd u = e2 / (gp + gm), v = e2 / (kp2 * gm + km2 * gp), w = (gp - gm) * v;
            cd *o = out + 6 * l;
            o[0] = u;
            o[1] = v;
            o[2] = w;
            o[3] = -gp * w;
            o[4] = -gp * gm * v;
            o[5] = gm * w;
            if (fac != nullptr)
                for (int c = 0; c < 6; ++c)
                    o[c] *= fac[l];
        }
    }

    void operator()(const cd &lam, cd *out) const {
        one_in_lanes(*this, lam, out);
    }

};

// The integrands times J0(lam rho): the engine integrand of the head and the
// real-axis segment.
struct J0Core {
    const CoreSix &core;
    double rho;
    static constexpr bool lanes = true;

    void operator()(const cd &lam, cd *out) const {
        one_in_lanes(*this, lam, out);
    }

    void lanes4(const cd *lam, cd *out) const {
        const cd x[4] = {lam[0] * rho, lam[1] * rho, lam[2] * rho, lam[3] * rho};
        cd j0[4];
        vt_contour::bessel_j0_4(x, j0);
        core.lanes4(lam, out, j0);
    }
};

enum RayKind { RAY_ONE = 0, RAY_H1 = 1, RAY_H2 = 2 };

// Panel functor along lam = lam0 + dir t, t >= 0, times dlam/dt = dir.
struct RayIntegrand {
    const CoreSix &core;
    cd lam0;
    cd dir;
    double rho;
    RayKind kind;

    static constexpr bool lanes = true;

    void operator()(double t, cd *out) const {
        one_in_lanes(*this, t, out);
    }

    void lanes4(const double *t, cd *out) const {
        const cd lam[4] = {lam0 + dir * t[0], lam0 + dir * t[1], lam0 + dir * t[2],
                           lam0 + dir * t[3]};
        cd fac[4] = {dir, dir, dir, dir};
        if (kind != RAY_ONE) {
            const cd x[4] = {lam[0] * rho, lam[1] * rho, lam[2] * rho, lam[3] * rho};
            cd h[4];
            hankel_0_4(x, kind == RAY_H2, h);
            for (int l = 0; l < 4; ++l)
                fac[l] = (0.5 * h[l]) * dir;
        }
        core.lanes4(lam, out, fac);
    }
};

// Panels of doubling length from min(lam0, scale/4) until two in a row add
// less than rtol of the running sum (or the sum is exactly zero). A running
// sum that is no longer finite can never settle, so the ray fails at once.
// Returns false when the ray did not go quiet; acc then holds a partial sum.
inline bool ray_integral(const RayIntegrand &g, double lam0, double scale, double rtol, int depth,
                         const double *gx, const double *gw, int ng, cd *acc) {
    for (int c = 0; c < 6; ++c)
        acc[c] = 0.0;
    double t_lo = 0.0;
    double step = std::min(lam0, scale / 4);
    int quiet = 0;
    cd part[6];
    for (int p = 0; p < VT_MAX_RAY_PANELS; ++p) {
        const double t_hi = t_lo + step;
        vt_contour::adaptive_segment<6>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, nullptr, 0.0, part);
        double ref = 0.0, pmax = 0.0;
        bool finite = true;
        for (int c = 0; c < 6; ++c) {
            acc[c] += part[c];
            finite = finite && vt_contour::vt_finite(acc[c]);
            vt_contour::vt_runmax(ref, std::abs(acc[c]));
            vt_contour::vt_runmax(pmax, std::abs(part[c]));
        }
        if (!finite)
            return false;
        if (ref == 0.0 || rtol * ref > pmax) {
            if (++quiet == 2)
                return true;
        } else {
            quiet = 0;
        }
        t_lo = t_hi;
        step *= 2.0;
    }
    return false;
}

// One (rho, z, zp) point. Returns false when a ray failed or the point's sum
// is not finite (out is then incomplete or unusable). The rays start at lam_s, past lam_top and far enough beyond
// both branch points that the wedge between the real axis and the down ray
// holds neither k_p nor k_m, nor the cuts that hang below them; otherwise the
// down ray would cross a cut of gamma_cut.
inline bool six_point_one(double k_p, const cd &k_m, double rho, double z, double zp, double rtol,
                          double lam_mult, int depth, double detour, const double *gx,
                          const double *gw, int ng, cd *out) {
    const double s = z - zp;
    const double kk = std::max(k_p, std::abs(k_m));
    double a_head = 1.1 * kk;
    double lam_top = lam_mult * kk;
    if (s > 0.0) {
        const double lam_kill = VT_FAR_PAIR_KILL / s;
        if (lam_top > lam_kill) {
            a_head = std::max(std::min(lam_kill, a_head), 2.2 * k_p);
            lam_top = std::max(lam_kill, 1.5 * a_head);
        }
    }
    const double lam_s =
        std::max(lam_top, 1.1 * std::max(k_p, k_m.real() + std::fabs(k_m.imag())));

    const CoreSix core{z, zp, cd(k_p, 0.0), k_m, cd(k_p, 0.0) * cd(k_p, 0.0), k_m * k_m};
    const J0Core f_j0{core, rho};

    cd head[6], mid[6], tail[6];
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    vt_contour::head_contour<6>(f_j0, a_head, rho, marks, 2, rtol, depth, detour, gx, gw, ng, head);
    const vt_contour::TailWrap<6, J0Core> tw{f_j0};
    vt_contour::adaptive_segment<6>(tw, a_head, lam_s, rtol, depth, gx, gw, ng, nullptr, 0.0, mid);
    // A head or segment that overflowed (at rho = 1e9 the head's detour puts
    // J0 at |Im x| ~ 1e3) leaves nothing for the rays to mend.
    for (int c = 0; c < 6; ++c)
        if (!vt_contour::vt_finite(head[c] + mid[c]))
            return false;

    const double scale = std::sqrt(2.0) / (rho + s);
    const cd ray_dir(std::cos(vt_contour::VT_PI / 4), std::sin(vt_contour::VT_PI / 4));
    const cd lam0(lam_s, 0.0);
    if (rho == 0.0) {
        const RayIntegrand one{core, lam0, ray_dir, rho, RAY_ONE};
        if (!ray_integral(one, lam_s, scale, rtol, depth, gx, gw, ng, tail))
            return false;
    } else {
        const RayIntegrand up{core, lam0, ray_dir, rho, RAY_H1};
        if (!ray_integral(up, lam_s, scale, rtol, depth, gx, gw, ng, tail))
            return false;
        const RayIntegrand dn{core, lam0, std::conj(ray_dir), rho, RAY_H2};
        cd dn_acc[6];
        if (!ray_integral(dn, lam_s, scale, rtol, depth, gx, gw, ng, dn_acc))
            return false;
        for (int c = 0; c < 6; ++c)
            tail[c] += dn_acc[c];
    }
    bool finite = true;
    for (int c = 0; c < 6; ++c) {
        out[c] = head[c] + mid[c] + tail[c];
        finite = finite && vt_contour::vt_finite(out[c]);
    }
    return finite;
}

// A batch of (rho[i], z[i], zp[i]) triples, i < n, and their shared settings.
struct NearBatch {
    double k_p;
    cd k_m;
    const double *rho;
    const double *z;
    const double *zp;
    std::ptrdiff_t n;
    double rtol;
    double lam_mult;
    int depth;
    double detour;
    const double *gx;
    const double *gw;
    int ng;
};

// Serial below this many triples: one costs 130 to 250 us, so two already
// pay (2 threads: 263 -> 151 us for two triples).
constexpr std::size_t NEAR_BATCH_MIN_POINTS = 2;

// Row i of out (n, 6) for every triple. Returns false when a ray failed or a
// sum was not finite at some triple; that row is then left as it was.
inline bool six_point_batch(const NearBatch &b, cd *out) {
    std::atomic<bool> ray_failed{false};
    const std::size_t points = static_cast<std::size_t>(b.n);
    const int threads = region_threads(points, points, NEAR_BATCH_MIN_POINTS);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < b.n; ++i) {
        cd row[6];
        if (six_point_one(b.k_p, b.k_m, b.rho[i], b.z[i], b.zp[i], b.rtol, b.lam_mult, b.depth,
                          b.detour, b.gx, b.gw, b.ng, row)) {
            for (int c = 0; c < 6; ++c)
                out[6 * i + c] = row[c];
        } else {
            ray_failed.store(true, std::memory_order_relaxed);
        }
    }
    return !ray_failed.load(std::memory_order_relaxed);
}

} // namespace vt680
