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
#include <cmath>
#include <complex>

#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_hankel_inline.h"

namespace vt680 {

using vt_contour::cd;

// Panel budget of one ray.
inline constexpr int VT_MAX_RAY_PANELS = 90;
// e^(-lam (z - zp)) is dead once lam (z - zp) passes this exponent.
inline constexpr double VT_FAR_PAIR_KILL = 60.0;

// Principal square root. The library's csqrt guards every scale with hypot
// and special cases; in the moderate range the contour visits, two real
// roots and a division give the same branch, signed zeros included, to an
// ulp or two. Anything else goes to the library.
inline cd vc_sqrt(const cd &w) {
    const double a = w.real(), b = w.imag();
    const double n = a * a + b * b;
    if (!(n > 1e-300 && n < 1e300))
        return std::sqrt(w);
    const double m = std::sqrt(n);
    if (a >= 0.0) {
        const double t = std::sqrt(0.5 * (m + a));
        return cd(t, b / (2.0 * t));
    }
    const double t = std::sqrt(0.5 * (m - a));
    return cd(std::fabs(b) / (2.0 * t), std::copysign(t, b));
}

// gamma_cut's branch, sqrt(j(lam + k)) sqrt(-j(lam - k)), on vc_sqrt.
inline cd vc_gamma(const cd &lam, const cd &k) {
    const cd p = lam + k, m = lam - k;
    return hk_mul(vc_sqrt(cd(-p.imag(), p.real())), vc_sqrt(cd(m.imag(), -m.real())));
}

// The six spectral integrands at lam. u and v share one reciprocal of the
// product of their denominators.
struct CoreSix {
    double z;
    double zp;
    cd k_p;
    cd k_m;
    cd kp2;
    cd km2;

    void operator()(const cd &lam, cd *out) const {
        const cd g_p = vc_gamma(lam, k_p);
        const cd g_m = vc_gamma(lam, k_m);
        const cd ex = g_m * zp - g_p * z;
        const double er = std::exp(ex.real());
        const cd le2 = 2.0 * hk_mul(lam, cd(er * std::cos(ex.imag()), er * std::sin(ex.imag())));
        const cd du = g_p + g_m;
        const cd dv = hk_mul(kp2, g_m) + hk_mul(km2, g_p);
        const cd den = hk_mul(du, dv);
        const double nd = den.real() * den.real() + den.imag() * den.imag();
        cd u, v;
        if (nd > 1e-300 && nd < 1e300) {
            const double inv = 1.0 / nd;
            const cd r = hk_mul(le2, cd(den.real() * inv, -den.imag() * inv));
            u = hk_mul(r, dv);
            v = hk_mul(r, du);
        } else { // far out on a ray, at a zero, or not finite: the library's care
            u = le2 / du;
            v = le2 / dv;
        }
        const cd w = hk_mul(g_p - g_m, v);
        out[0] = u;
        out[1] = v;
        out[2] = w;
        out[3] = -hk_mul(g_p, w);
        out[4] = -hk_mul(hk_mul(g_p, g_m), v);
        out[5] = hk_mul(g_m, w);
    }
};

// The integrands times J0(lam rho): the engine integrand of the head and the
// real-axis segment.
struct J0Core {
    const CoreSix &core;
    double rho;

    void operator()(const cd &lam, cd *out) const {
        core(lam, out);
        cd j0, j1x;
        vt_contour::bessel_j0_j1x(lam * rho, j0, j1x);
        for (int c = 0; c < 6; ++c)
            out[c] *= j0;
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

    void operator()(double t, cd *out) const {
        const cd lam = lam0 + dir * t;
        core(lam, out);
        cd fac = dir;
        if (kind == RAY_H1)
            fac = (0.5 * hankel1_0(lam * rho)) * dir;
        else if (kind == RAY_H2)
            fac = (0.5 * hankel2_0(lam * rho)) * dir;
        for (int c = 0; c < 6; ++c)
            out[c] *= fac;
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

// One (rho, z, zp) point. Returns false when a ray failed (out is then
// incomplete). The rays start at lam_s, past lam_top and far enough beyond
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
    for (int c = 0; c < 6; ++c)
        out[c] = head[c] + mid[c] + tail[c];
    return true;
}

} // namespace vt680
