// Hankel functions of order zero, H0^(1)(x) and H0^(2)(x), at complex x on
// the principal branch (cut along the negative real axis).
//
// H0^(1) is computed directly, not as J0 + jY0 away from the origin (off the
// real axis the two terms grow like e^|Im x| where H0^(1) decays):
//   |x| < 2        ascending series J0 + jY0 (DLMF 10.2.2, 10.8.2), for
//                  Im x < 1 only;
//   |x| < 256, 0 <= ph x <= pi/4 (the rays of the near-interface tail)
//                  Taylor tiles of H0^(1)(x) e^(-jx), generated at 30 digits
//                  by make_hankel_tiles.py: one short polynomial per point
//                  instead of a continued fraction of 340/|x| steps;
//   |x| < 17       H0^(1)(x) = (2/(j pi)) K0(-jx) (DLMF 10.27.8), K0 by
//                  Temme's continued fraction evaluated with Steed's
//                  algorithm (N. M. Temme, J. Comput. Phys. 19 (1975) 324);
//   |x| >= 17      Hankel's expansion (DLMF 10.17.5), whose smallest term
//                  there is below 2e-15.
// The continued fraction holds on the principal branch of K0 away from its
// cut, so the same regimes serve -pi/3 < ph x <= pi; the rest of the lower
// half-plane follows from J0 and continuation formulas (see hk_h1_fourth and
// hankel1_0), and H0^(2)(x) = conj(H0^(1)(conj x)) (DLMF 10.11.9).
//
// The tiles evaluate four points at once in AVX2 lanes (a lone point runs in
// all four). Pure functions on stack values, callable from any thread. A NaN or
// infinite part, and x = 0 (the logarithmic pole), give NaN + jNaN. There is
// no upper limit on |x|: the expansion stays accurate and finite where
// library routines that track argument reduction give up.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "common/_constants_inline.h"
#include "engine/_engine_lanes_inline.h"

namespace vt680 {

using accel::cd;

inline constexpr double HK_PI = accel::PI;
inline constexpr double HK_EULER_GAMMA = accel::EULER_GAMMA;
// Switches between the three regimes, in |x|.
inline constexpr double HK_SERIES_MAX = 2.0;
// Near x = 2j the series' J0 and jY0 cancel by a factor of 30 while K0(-jx)
// is on the real axis, where the continued fraction converges fast.
inline constexpr double HK_SERIES_MAX_IM = 1.0;
inline constexpr double HK_CF_MAX = 17.0;
// Iteration caps; every regime converges long before them.
inline constexpr int HK_SERIES_TERMS = 40;
inline constexpr int HK_CF_TERMS = 2000;
inline constexpr int HK_ASYMPT_TERMS = 80;

// Taylor tiles (see make_hankel_tiles.py): HK_TILE_NR radial bins of ratio
// q = 32^(1/19) from |x| = 2 past 256, HK_TILE_NA bins of equal width in
// Im x/|x| from 0 to sqrt(1/2); per tile 1/c and 18 coefficients.
inline constexpr double HK_TILE_MAX = 256.0;
inline constexpr int HK_TILE_NR = 27;
inline constexpr int HK_TILE_NA = 5;
inline constexpr int HK_TILE_TERMS = 18;
inline constexpr double HK_TILE_INV_LNQ = 5.482241155378061; // 19/ln 32
inline constexpr double HK_TILE_S0SQ = 0.02;                 // (sqrt(1/2)/5)^2

struct HkTile {
    double v[2 + 2 * HK_TILE_TERMS];
};

inline constexpr HkTile HK_TILES[HK_TILE_NR * HK_TILE_NA] = {
#include "vicinal/_hankel_tiles.inc"
};

// J0 + jY0 with Y0 = (2/pi)[(ln(x/2) + gamma) J0 - sum H_m t_m], where
// t_m = (-x^2/4)^m/(m!)^2 are the terms of J0 and H_m the harmonic numbers.
inline cd hk_series(const cd &x) {
    const cd mq = -0.25 * (x * x);
    cd t = 1.0, j0 = 1.0, ysum = 0.0;
    double hm = 0.0;
    for (int m = 1; m <= HK_SERIES_TERMS; ++m) {
        const double dm = static_cast<double>(m);
        t *= mq * (1.0 / (dm * dm));
        hm += 1.0 / dm;
        j0 += t;
        ysum += hm * t;
        if (hm * hm * std::norm(t) < 1e-36) // squared moduli: no hypot per term
            break;
    }
    const cd y0 = (2.0 / HK_PI) * ((std::log(0.5 * x) + HK_EULER_GAMMA) * j0 - ysum);
    return j0 + cd(0.0, 1.0) * y0;
}

// Complex product without the library's NaN/infinity recovery, for the hot
// loops below whose values stay finite and moderate; for finite operands it
// rounds exactly as the library product's main path.
inline cd hk_mul(const cd &u, const cd &v) {
    return cd(u.real() * v.real() - u.imag() * v.imag(),
              u.real() * v.imag() + u.imag() * v.real());
}

// The tile that serves x, or null outside the tiles' region (nx = |x|^2). A
// point may land one bin off where the bin arithmetic rounds; every tile
// holds its accuracy a little beyond its own edges.
inline const double *hk_tile_of(const cd &x, double nx) {
    if (!(nx >= HK_SERIES_MAX * HK_SERIES_MAX && nx < HK_TILE_MAX * HK_TILE_MAX &&
          x.imag() >= 0.0 && x.imag() <= x.real()))
        return nullptr;
    int ir = static_cast<int>(0.5 * std::log(0.25 * nx) * HK_TILE_INV_LNQ);
    ir = std::min(std::max(ir, 0), HK_TILE_NR - 1);
    // (Im x/|x|)^2 against the squared bin edges: no square root
    const double im2 = x.imag() * x.imag();
    int ia = 0;
    while (ia + 1 < HK_TILE_NA && im2 >= ((ia + 1) * (ia + 1) * HK_TILE_S0SQ) * nx)
        ++ia;
    return HK_TILES[ir * HK_TILE_NA + ia].v;
}

// H0^(1) at four points in AVX2 lanes, each from its tile: the polynomial in
// d = x/c - 1, even and odd coefficients in two independent Horner chains,
// times e^(jx) with v4_exp12 and libmvec's cosine and sine. A lane's value does not
// depend on the other lanes.
inline void hk_tile4(const cd *x, const double *const *tile, cd *h) {
    using namespace vt_contour;
    auto coef = [tile](int k) {
        return C4{_mm256_setr_pd(tile[0][k], tile[1][k], tile[2][k], tile[3][k]),
                   _mm256_setr_pd(tile[0][k + 1], tile[1][k + 1], tile[2][k + 1], tile[3][k + 1])};
    };
    const C4 x4 = c4_load(x);
    const C4 xc = c4_mul(x4, coef(0));
    const C4 d{_mm256_sub_pd(xc.re, _mm256_set1_pd(1.0)), xc.im};
    const C4 d2 = c4_mul(d, d);
    C4 ev = coef(2 + 2 * (HK_TILE_TERMS - 2)), od = coef(2 + 2 * (HK_TILE_TERMS - 1));
    for (int k = HK_TILE_TERMS / 2 - 2; k >= 0; --k) {
        ev = c4_add(c4_mul(ev, d2), coef(2 + 4 * k));
        od = c4_add(c4_mul(od, d2), coef(4 + 4 * k));
    }
    const C4 g = c4_add(ev, c4_mul(d, od));
    alignas(32) double re[4], c[4], s[4];
    _mm256_store_pd(re, x4.re);
    accel::cos_pass(re, c, 4);
    accel::sin_pass(re, s, 4);
    const __m256d decay = v4_exp12(_mm256_xor_pd(x4.im, _mm256_set1_pd(-0.0)));
    const C4 r = c4_mul(g, C4{_mm256_mul_pd(decay, _mm256_load_pd(c)),
                                 _mm256_mul_pd(decay, _mm256_load_pd(s))});
    for (int l = 0; l < 4; ++l)
        h[l] = c4_lane(r, l);
}

// One point on its tile, in all four lanes.
inline cd hk_tile(const cd &x, const double *tile) {
    const cd x4[4] = {x, x, x, x};
    const double *const t4[4] = {tile, tile, tile, tile};
    cd h[4];
    hk_tile4(x4, t4, h);
    return h[0];
}

// K0(z) for Re z >= 0 away from the origin (and a little beyond, see
// hk_h1_fourth): K0 = sqrt(pi/(2z)) e^(-z) / S, where S is Temme's sum of
// the ratios of the confluent hypergeometric functions U(k + 1/2, 1, 2z),
// summed with Steed's algorithm. About 340/|z| terms.
inline cd hk_k0_cf(const cd &z) {
    cd b = 2.0 * (1.0 + z);
    cd d = 1.0 / b;
    cd delh = d;
    cd q1 = 0.0, q2 = 1.0;
    const double a1 = 0.25;
    double a = -a1, c = a1;
    cd q = a1;
    cd s = 1.0 + q * delh;
    for (int i = 2; i <= HK_CF_TERMS; ++i) {
        a -= 2.0 * (i - 1);
        c = -a * c / i;
        const cd qnew = (q1 - hk_mul(b, q2)) * (1.0 / a);
        q1 = q2;
        q2 = qnew;
        q += c * qnew;
        // c grows like a factorial while the q_k shrink; only c q_k
        // matters and the q recurrence is linear, so move scale between them.
        if (std::fabs(c) > 1e100) {
            c *= 1e-100;
            q1 *= 1e100;
            q2 *= 1e100;
        }
        b += 2.0;
        // 1/den as conj(den)/|den|^2: den stays of the order of 2 + 2|z| + 2i,
        // far from overflow or underflow.
        const cd den = b + a * d;
        const double inv = 1.0 / std::norm(den);
        d = cd(den.real() * inv, -den.imag() * inv);
        delh = hk_mul(hk_mul(b, d) - 1.0, delh);
        const cd dels = hk_mul(q, delh);
        s += dels;
        if (std::norm(dels) < 1e-34 * std::norm(s))
            break;
    }
    return std::sqrt(HK_PI / (2.0 * z)) * std::exp(-z) / s;
}

// sqrt(2/(pi x)) e^(j(x - pi/4)) sum_k j^k a_k(0)/x^k,
// a_k(0) = a_(k-1)(0) (-(2k-1)^2)/(8k); cut at the smallest term.
inline cd hk_asymptotic(const cd &x) {
    const cd ix = 1.0 / x;
    cd term = 1.0, sum = 1.0;
    double prev = 1.0;
    for (int k = 1; k <= HK_ASYMPT_TERMS; ++k) {
        const double odd = static_cast<double>(2 * k - 1);
        const double f = -(odd * odd) / (8.0 * k);
        const cd tx = hk_mul(term, ix);
        term = cd(-f * tx.imag(), f * tx.real()); // times j f
        const double m = std::norm(term); // squared moduli: no hypot per term
        if (!(m < prev))
            break;
        sum += term;
        if (m < 1e-34 * std::norm(sum))
            break;
        prev = m;
    }
    // e^(jx) from the real and imaginary parts, so a huge real part costs
    // only libm's argument reduction.
    const double decay = std::exp(-x.imag());
    const cd ejx(decay * std::cos(x.real()), decay * std::sin(x.real()));
    const cd rot(std::sqrt(0.5), -std::sqrt(0.5)); // e^(-j pi/4)
    return std::sqrt(2.0 / HK_PI) / std::sqrt(x) * ejx * rot * sum;
}

// H0^(1) for -pi/2 < ph x <= pi, where K0(-jx) is on its principal branch
// (a signed zero imaginary part counts as +0); the tiles cover only their
// octant.
inline cd hk_h1_direct(const cd &x) {
    const double nx = vt_contour::vt_norm2(x);
    if (nx < HK_SERIES_MAX * HK_SERIES_MAX && x.imag() < HK_SERIES_MAX_IM)
        return hk_series(x);
    if (const double *tile = hk_tile_of(x, nx))
        return hk_tile(x, tile);
    if (nx < HK_CF_MAX * HK_CF_MAX)
        return cd(0.0, -2.0 / HK_PI) * hk_k0_cf(cd(x.imag(), -x.real())); // K0(-jx)
    return hk_asymptotic(x);
}

// J0 by its ascending series, used only near the negative imaginary axis,
// where -x^2/4 is close to positive and the terms hardly cancel: the
// relative error grows like e^(|x| - |Im x|).
inline cd hk_j0_series(const cd &x) {
    const cd mq = -0.25 * (x * x);
    cd t = 1.0, s = 1.0;
    for (int m = 1; m <= 2 * HK_SERIES_TERMS; ++m) {
        const double dm = static_cast<double>(m);
        t *= mq * (1.0 / (dm * dm));
        s += t;
        if (std::norm(t) < 1e-36 * std::norm(s))
            break;
    }
    return s;
}

// H0^(1) for -pi/2 <= ph x < 0. Within 30 degrees of the negative imaginary
// axis, K0(-jx) nears its own cut and the continued fraction slows and loses
// accuracy, so there H0^(1) = 2 J0 - H0^(2) with the recessive H0^(2) from
// the upper half-plane.
inline cd hk_h1_fourth(const cd &x) {
    const double nx = std::norm(x);
    if (nx >= HK_SERIES_MAX * HK_SERIES_MAX && nx < HK_CF_MAX * HK_CF_MAX &&
        x.real() < 0.5 * std::sqrt(nx))
        return 2.0 * hk_j0_series(x) - std::conj(hk_h1_direct(std::conj(x)));
    return hk_h1_direct(x);
}

inline bool hk_bad_argument(const cd &x) {
    return !std::isfinite(x.real()) || !std::isfinite(x.imag()) ||
           (x.real() == 0.0 && x.imag() == 0.0);
}

inline cd hk_nan() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return cd(nan, nan);
}

// H0^(1)(x). The third quadrant, where K0(-jx) would leave its principal
// branch, uses H0^(1)(y e^(-j pi)) = 2 H0^(1)(y) + H0^(2)(y) with y = -x
// (DLMF 10.11.7 as nu -> 0), whose first term is recessive there.
inline cd hankel1_0(const cd &x) {
    if (hk_bad_argument(x))
        return hk_nan();
    if (x.imag() >= 0.0)
        return hk_h1_direct(cd(x.real(), x.imag() == 0.0 ? 0.0 : x.imag()));
    if (x.real() >= 0.0)
        return hk_h1_fourth(cd(x.real() == 0.0 ? 0.0 : x.real(), x.imag()));
    const cd y = -x;
    return 2.0 * hk_h1_direct(y) + std::conj(hk_h1_fourth(std::conj(y)));
}

// H0^(2)(x) = conj(H0^(1)(conj x)), bit for bit.
inline cd hankel2_0(const cd &x) {
    if (hk_bad_argument(x))
        return hk_nan();
    return std::conj(hankel1_0(std::conj(x)));
}

// H0^(1) (second = false) or H0^(2) (second = true) at four points, bit for
// bit as one by one: the tiles in lanes when all four points are on them.
inline void hankel_0_4(const cd *x, bool second, cd *h) {
    cd y[4];
    const double *tile[4];
    bool all = true;
    for (int l = 0; l < 4 && all; ++l) {
        const cd v = second ? std::conj(x[l]) : x[l];
        y[l] = cd(v.real(), v.imag() == 0.0 ? 0.0 : v.imag()); // as hankel1_0 takes it
        tile[l] = hk_bad_argument(v) ? nullptr : hk_tile_of(y[l], vt_contour::vt_norm2(y[l]));
        all = tile[l] != nullptr;
    }
    if (!all) {
        for (int l = 0; l < 4; ++l)
            h[l] = second ? hankel2_0(x[l]) : hankel1_0(x[l]);
        return;
    }
    hk_tile4(y, tile, h);
    if (second)
        for (int l = 0; l < 4; ++l)
            h[l] = std::conj(h[l]);
}

} // namespace vt680
