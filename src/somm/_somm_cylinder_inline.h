// Cylinder functions of the half-space integrands: J0(x) and J1(x)/x on the
// Bessel path, H0^(2)(x)/2 and H1^(2)(x)/(2x) on the Hankel path, each from
// its power series, Hankel's asymptotic sums, or (H^(2) far below the axis)
// Steed's continued fraction for K; scalar, and four-lane twins.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

#include "common/_accel_core.h"
#include "common/_complex_lanes_inline.h"
#include "common/_constants_inline.h"
#include "common/_polar_pass_inline.h"

namespace somm {

using accel::cd;

using accel::C4;
using accel::c4_blend;
using accel::c4_norm;
using accel::c4_norm_in_range;
using accel::c4_recip;
using accel::c4_sqrt;
using accel::v4;
using accel::v4_exp13;

inline constexpr cd CI{0.0, 1.0};
inline constexpr double SPI = accel::PI;
inline constexpr double EULER_GAMMA = accel::EULER_GAMMA;
// Every series stops once its newest term is below 1e-17 of its sum.
inline constexpr double SER_EPS2 = 1e-34;
// Power series up to |x| = 12, Hankel asymptotics beyond.
inline constexpr double BESSEL_SWITCH2 = 144.0;
// H^(2) from the series, as J - jY, loses about e^{|x| - Im x} ulps: 1e-7 at
// x = -10j, so from Im x = -STEED_IM down, within |x| = 12, it comes from
// Steed's continued fraction for K instead. Near |x| = 12 both the series
// (9e-12 at x = 12) and the asymptotic sums, no better than their smallest
// term (6e-12 at |x| = 12, 1e-14 at 15), still lose digits, which only a
// result that cancels by hundreds shows: the `accurate` functions take the
// fraction (within 1.3e-15 of mpmath there; each step costs a division)
// wherever |x| - Im x >= STEED_REACH, for 4 <= |x| <= 17 (from |w| = 4 it
// converges within 55 steps) and Im x <= 4 (above, w = jx nears its cut).
inline constexpr double STEED_IM = 4.0;
inline constexpr double STEED_REACH = 7.0;
inline constexpr double STEED_MIN2 = 16.0, STEED_MAX2 = 289.0;
inline constexpr double STEED_TOP = 4.0;
inline constexpr int STEED_MAX = 80;

inline double cnorm(const cd &z) { return z.real() * z.real() + z.imag() * z.imag(); }

inline bool steed_region(const cd &x, bool accurate) {
    const double n2 = cnorm(x);
    if (!accurate)
        return n2 <= BESSEL_SWITCH2 && x.imag() <= -STEED_IM;
    const double t = STEED_REACH + x.imag();
    return x.imag() <= STEED_TOP && n2 >= STEED_MIN2 && n2 <= STEED_MAX2 &&
           (t <= 0.0 || n2 >= t * t);
}

// J0(z) and J1(z)/z by their ascending series (DLMF 10.2.2).
inline void j01_series(const cd &z, cd &j0, cd &j1x) {
    const cd q = -(z * z) / 4.0;
    cd t0 = 1.0, t1 = 0.5;
    j0 = 1.0;
    j1x = 0.5;
    for (int k = 1; k <= 60; ++k) {
        t0 = t0 * q / double(k * k);
        t1 = t1 * q / double(k * (k + 1));
        j0 += t0;
        j1x += t1;
        if (cnorm(t0) <= SER_EPS2 * cnorm(j0) && cnorm(t1) <= SER_EPS2 * cnorm(j1x))
            break;
    }
}

// J0, J1/z, Y0, Y1 by their ascending series (DLMF 10.8.1 with
// psi(k+1) = H_k - gamma): s0 = -sum H_k t0_k, s1 = sum 2 (H_k + H_{k+1}) t1_k.
inline void jy01_series(const cd &z, cd &j0, cd &j1x, cd &y0, cd &y1, cd *y1_reg = nullptr) {
    const cd q = -(z * z) / 4.0;
    cd t0 = 1.0, t1 = 0.5;
    j0 = 1.0;
    j1x = 0.5;
    cd s0 = 0.0, s1 = 1.0;
    double hk = 0.0, hk1 = 1.0;
    for (int k = 1; k <= 60; ++k) {
        t0 = t0 * q / double(k * k);
        t1 = t1 * q / double(k * (k + 1));
        j0 += t0;
        j1x += t1;
        hk += 1.0 / k;
        hk1 += 1.0 / (k + 1);
        const cd term0 = hk * t0;
        s0 -= term0;
        const cd term1 = 2.0 * (hk + hk1) * t1;
        s1 += term1;
        if (cnorm(t0) <= SER_EPS2 * cnorm(j0) && cnorm(t1) <= SER_EPS2 * cnorm(j1x) &&
            cnorm(term0) <= SER_EPS2 * (cnorm(s0) + 1.0) &&
            cnorm(term1) <= SER_EPS2 * (cnorm(s1) + 1.0))
            break;
    }
    const cd lg = std::log(z / 2.0) + EULER_GAMMA;
    y0 = (2.0 / SPI) * (lg * j0 + s0);
    y1 = (2.0 / SPI) * (lg * (z * j1x) - 1.0 / z) - (z / (2.0 * SPI)) * s1;
    if (y1_reg) // Y1 less its pole -2/(pi z)
        *y1_reg = (2.0 / SPI) * (lg * (z * j1x)) - (z / (2.0 * SPI)) * s1;
}

// Asymptotic factors of H_nu^(2) (and H_nu^(1) when want_plus) for nu = 0, 1
// (DLMF 10.17.5-6): a_{k+1}/a_k = (4 nu^2 - (2k+1)^2) / (8 (k+1)), each term
// times -j/z; the first-kind sums flip the sign of odd terms. Each series
// stops at its smallest term or once negligible.
inline void hankel_asym_sums(const cd &z, bool want_plus, cd &s0m, cd &s1m, cd &s0p, cd &s1p) {
    const cd iz = -CI / z;
    cd t0 = 1.0, t1 = 1.0;
    s0m = s1m = s0p = s1p = 1.0;
    double prev0 = 1e300, prev1 = 1e300;
    bool live0 = true, live1 = true;
    for (int k = 0; k < 40 && (live0 || live1); ++k) {
        const double odd = 2.0 * k + 1.0;
        const double odd2 = odd * odd;
        const double den = 8.0 * (k + 1);
        const double sgn = (k & 1) ? 1.0 : -1.0;
        if (live0) {
            t0 = t0 * ((-odd2 / den) * iz);
            const double n0 = cnorm(t0);
            if (n0 >= prev0) {
                live0 = false;
            } else {
                s0m += t0;
                if (want_plus)
                    s0p += sgn * t0;
                prev0 = n0;
                live0 = n0 > SER_EPS2 * cnorm(s0m);
            }
        }
        if (live1) {
            t1 = t1 * (((4.0 - odd2) / den) * iz);
            const double n1 = cnorm(t1);
            if (n1 >= prev1) {
                live1 = false;
            } else {
                s1m += t1;
                if (want_plus)
                    s1p += sgn * t1;
                prev1 = n1;
                live1 = n1 > SER_EPS2 * cnorm(s1m);
            }
        }
    }
}

// b0 = J0(x), b1x = J1(x)/x. Beyond |x| = 12, J = (H^(1) + H^(2))/2 from the
// asymptotic sums; the path keeps Re x >= 0, so no reflection is needed.
inline void bessel_j0_j1x(const cd &x, cd &b0, cd &b1x) {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        j01_series(x, b0, b1x);
        return;
    }
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, true, s0m, s1m, s0p, s1p);
    const cd w = std::sqrt(2.0 / (SPI * x));
    const cd e = std::exp(-CI * (x - SPI / 4.0));
    const cd p = w * e;
    const cd pinv = w / e;
    b0 = (p * s0m + pinv * s0p) / 2.0;
    b1x = (CI / 2.0) * (p * s1m - pinv * s1p) / x;
}

// Steed's continued fraction for K0 and K1 (Temme, J. Comput. Phys. 19, 324
// (1975), with complex w, Re w > 0): K0(w) = sqrt(pi/(2w)) e^{-w} / s and
// K1(w) = K0(w) (w + 1/2 - hq) / w. Its real coefficients depend only on
// the step: a_i = -1/4 - i (i + 1), c_i = -a_i c_{i-1} / (i + 1), c_0 = 1/4.
struct SteedTables {
    double a[STEED_MAX + 1], inv_a[STEED_MAX + 1], c[STEED_MAX + 1];
    double pa[STEED_MAX + 1]; // prod_{k <= i} (-a_k)
};

constexpr SteedTables make_steed_tables() {
    SteedTables t{};
    double a = -0.25, c = 0.25, pa = 1.0;
    t.a[0] = a;
    t.c[0] = c;
    t.pa[0] = pa;
    for (int i = 1; i <= STEED_MAX; ++i) {
        a -= 2.0 * i;
        c = -a * c / (i + 1.0);
        pa *= -a;
        t.a[i] = a;
        t.inv_a[i] = 1.0 / a;
        t.c[i] = c;
        t.pa[i] = pa;
    }
    return t;
}
inline constexpr SteedTables STEED_TAB = make_steed_tables();

// The fraction h = 1/(b_0 + a_1/(b_1 + a_2/(b_2 + ...))), b_i = 2 (1 + w + i),
// is summed by its convergents B_n/A_n, A_n = b_n A_{n-1} + a_n A_{n-2}:
// h_n - h_{n-1} = prod_{k<=n} (-a_k) / (A_n A_{n-1}), so no step's quotient
// waits for the one before (as Steed's own recurrence d = 1/(b + a d)
// would). For |w| <= 12 and the 55 steps |w| >= 4 needs, A_n A_{n-1} stays
// below 1e230.
inline void k01_steed(const cd &w, cd &s, cd &hq) {
    cd b = 2.0 * (1.0 + w);
    cd a_prev = 1.0, a_cur = b;
    cd delh = 1.0 / b;
    cd h = delh;
    cd q1 = 0.0, q2 = 1.0, q = 0.25;
    s = 1.0 + q * delh;
    for (int i = 1; i <= STEED_MAX; ++i) {
        const cd qnew = (q1 - b * q2) * STEED_TAB.inv_a[i];
        q1 = q2;
        q2 = qnew;
        q += STEED_TAB.c[i] * qnew;
        b += 2.0;
        const cd a_next = b * a_cur + STEED_TAB.a[i] * a_prev;
        delh = STEED_TAB.pa[i] / (a_next * a_cur);
        a_prev = a_cur;
        a_cur = a_next;
        h += delh;
        const cd dels = q * delh;
        s += dels;
        if (cnorm(dels) <= SER_EPS2 * cnorm(s))
            break;
    }
    hq = 0.25 * h;
}

// b0 = H0^(2)(x)/2, b1x = H1^(2)(x)/(2x): J - jY from the series, the
// second-kind asymptotic sums beyond |x| = 12, and in steed_region
// H0^(2)(x) = (2j/pi) K0(jx), H1^(2)(x) = -(2/pi) K1(jx), the same prefactor
// as the asymptotic sums' times 1/s.
// With `regular`, b1x less its pole j/(pi x^2).
inline void hankel2_half(const cd &x, cd &b0, cd &b1x, bool regular = false,
                         bool accurate = false) {
    if (steed_region(x, accurate)) {
        cd s, hq;
        k01_steed(CI * x, s, hq);
        const cd p = std::exp(-CI * (x - SPI / 4.0)) * std::sqrt(2.0 / (SPI * x));
        b0 = p / (2.0 * s);
        b1x = b0 * (CI * x + 0.5 - hq) / (x * x);
        if (regular)
            b1x -= CI / (SPI * x * x);
        return;
    }
    if (cnorm(x) <= BESSEL_SWITCH2) {
        cd j0, j1x, y0, y1, y1r;
        jy01_series(x, j0, j1x, y0, y1, regular ? &y1r : nullptr);
        b0 = (j0 - CI * y0) / 2.0;
        b1x = (x * j1x - CI * (regular ? y1r : y1)) / (2.0 * x);
        return;
    }
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, false, s0m, s1m, s0p, s1p);
    const cd p = std::exp(-CI * (x - SPI / 4.0)) * std::sqrt(2.0 / (SPI * x));
    b0 = p * s0m / 2.0;
    b1x = (CI / 2.0) * p * s1m / x;
    if (regular)
        b1x -= CI / (SPI * x * x);
}

// ---------------------------------------------------------------------------
// Four-lane twins, for the four Gauss nodes of a panel that one AVX2 register
// holds. Each lane runs the scalar function's series and stop rules on its
// own point: a lane whose series has met its stop rule freezes its sums while
// the others go on. The divisions by k^2 and k(k+1) of the series become
// products with rounded reciprocals, and the square roots, exponentials and
// quotients use the textbook formulas of _complex_lanes_inline.h, so the
// lanes round differently from the scalar functions (within a few ulps per
// operation). A lane the vector formulas do not cover (extreme magnitudes, a
// zero square root) is cleared in `ok`, for the caller to recompute.

struct SeriesTables {
    double inv_kk[61];  // 1/(k k)
    double inv_kk1[61]; // 1/(k (k+1))
    double hk[61];      // harmonic number H_k, summed as jy01_series sums it
    double c1[61];      // 2 (H_k + H_{k+1}), likewise
};

constexpr SeriesTables make_series_tables() {
    SeriesTables t{};
    double hk = 0.0, hk1 = 1.0;
    for (int k = 1; k <= 60; ++k) {
        t.inv_kk[k] = 1.0 / double(k * k);
        t.inv_kk1[k] = 1.0 / double(k * (k + 1));
        hk += 1.0 / k;
        hk1 += 1.0 / (k + 1);
        t.hk[k] = hk;
        t.c1[k] = 2.0 * (hk + hk1);
    }
    return t;
}
inline constexpr SeriesTables SER_TAB = make_series_tables();

struct AsymTables {
    double a0[40], a1[40]; // the ratio of successive terms, without the -j/z
};

constexpr AsymTables make_asym_tables() {
    AsymTables t{};
    for (int k = 0; k < 40; ++k) {
        const double odd = 2.0 * k + 1.0;
        const double odd2 = odd * odd;
        const double den = 8.0 * (k + 1);
        t.a0[k] = -odd2 / den;
        t.a1[k] = (4.0 - odd2) / den;
    }
    return t;
}
inline constexpr AsymTables ASYM_TAB = make_asym_tables();

inline bool any_lane(__m256d m) { return _mm256_movemask_pd(m) != 0; }

// Lanes where cnorm(t) <= SER_EPS2 * cnorm(sum).
inline __m256d negligible(const C4 &t, const C4 &sum) {
    return _mm256_cmp_pd(c4_norm(t), _mm256_mul_pd(v4(SER_EPS2), c4_norm(sum)), _CMP_LE_OQ);
}

// sum += t on the live lanes; frozen lanes keep their bits.
inline void add_live(C4 &sum, const C4 &t, __m256d live, bool all_live) {
    sum = all_live ? sum + t : c4_blend(sum, sum + t, live);
}
inline void sub_live(C4 &sum, const C4 &t, __m256d live, bool all_live) {
    sum = all_live ? sum - t : c4_blend(sum, sum - t, live);
}

// j01_series on each lane, with its own stop. The stop needs both tests;
// the second is formed only once some live lane passes the first.
inline void j01_series_lanes(const C4 &z, C4 &j0, C4 &j1x) {
    const C4 q = -(z * z) * v4(0.25);
    C4 t0{v4(1.0), _mm256_setzero_pd()}, t1{v4(0.5), _mm256_setzero_pd()};
    j0 = t0;
    j1x = t1;
    __m256d live = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    bool all_live = true;
    for (int k = 1; k <= 60; ++k) {
        t0 = (t0 * q) * v4(SER_TAB.inv_kk[k]);
        t1 = (t1 * q) * v4(SER_TAB.inv_kk1[k]);
        add_live(j0, t0, live, all_live);
        add_live(j1x, t1, live, all_live);
        __m256d done = _mm256_and_pd(negligible(t0, j0), live);
        if (!any_lane(done))
            continue;
        done = _mm256_and_pd(done, negligible(t1, j1x));
        live = _mm256_andnot_pd(done, live);
        all_live = _mm256_movemask_pd(live) == 0xf;
        if (!any_lane(live))
            break;
    }
}

// jy01_series on each lane, with its own stop; the four tests are formed
// in turn, each only while some live lane has passed the ones before.
// rz is 1/z.
inline void jy01_series_lanes(const C4 &z, const C4 &rz, C4 &j0, C4 &j1x, C4 &y0, C4 &y1,
                              __m256d &ok, bool regular = false) {
    const C4 q = -(z * z) * v4(0.25);
    const __m256d eps2 = v4(SER_EPS2), one = v4(1.0);
    const __m256d zero = _mm256_setzero_pd();
    C4 t0{one, zero}, t1{v4(0.5), zero};
    j0 = t0;
    j1x = t1;
    C4 s0{zero, zero}, s1{one, zero};
    __m256d live = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    bool all_live = true;
    for (int k = 1; k <= 60; ++k) {
        t0 = (t0 * q) * v4(SER_TAB.inv_kk[k]);
        t1 = (t1 * q) * v4(SER_TAB.inv_kk1[k]);
        add_live(j0, t0, live, all_live);
        add_live(j1x, t1, live, all_live);
        const C4 term0 = t0 * v4(SER_TAB.hk[k]);
        sub_live(s0, term0, live, all_live);
        const C4 term1 = t1 * v4(SER_TAB.c1[k]);
        add_live(s1, term1, live, all_live);
        __m256d done = _mm256_and_pd(negligible(t0, j0), live);
        if (!any_lane(done))
            continue;
        done = _mm256_and_pd(done, negligible(t1, j1x));
        if (!any_lane(done))
            continue;
        const __m256d bound0 = _mm256_mul_pd(eps2, _mm256_add_pd(c4_norm(s0), one));
        const __m256d bound1 = _mm256_mul_pd(eps2, _mm256_add_pd(c4_norm(s1), one));
        done = _mm256_and_pd(done, _mm256_cmp_pd(c4_norm(term0), bound0, _CMP_LE_OQ));
        done = _mm256_and_pd(done, _mm256_cmp_pd(c4_norm(term1), bound1, _CMP_LE_OQ));
        live = _mm256_andnot_pd(done, live);
        all_live = _mm256_movemask_pd(live) == 0xf;
        if (!any_lane(live))
            break;
    }
    // log(z/2) = log|z/2|^2 / 2 + j arg z: libm's real log per lane and the
    // deterministic four-lane arctangent.
    const C4 zh = z * v4(0.5);
    const __m256d n = c4_norm(zh);
    ok = _mm256_and_pd(ok, c4_norm_in_range(n));
    alignas(32) double zr[4], zi[4], lr[4], li[4];
    _mm256_store_pd(zr, zh.re);
    _mm256_store_pd(zi, zh.im);
    _mm256_store_pd(lr, n);
    for (double &v : lr)
        v = std::log(v);
    accel::atan2_pass(zi, zr, li, 4);
    const C4 lg{_mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(lr), v4(0.5)), v4(EULER_GAMMA)),
                _mm256_load_pd(li)};
    const __m256d two_pi = v4(2.0 / SPI);
    y0 = (lg * j0 + s0) * two_pi;
    const C4 zd{_mm256_div_pd(z.re, v4(2.0 * SPI)), _mm256_div_pd(z.im, v4(2.0 * SPI))};
    y1 = regular ? (lg * (z * j1x)) * two_pi - zd * s1 : (lg * (z * j1x) - rz) * two_pi - zd * s1;
}

// The asymptotic sums' coefficients: a_0 = 1, a_{k+1} = a_k (4 nu^2 - (2k+1)^2)
// / (8 (k+1)), the sums being sum_k a_k (-j/z)^k.
struct AsymCoefs {
    double c0[41], c1[41];
};

constexpr AsymCoefs make_asym_coefs() {
    AsymCoefs t{};
    t.c0[0] = t.c1[0] = 1.0;
    for (int k = 0; k < 40; ++k) {
        t.c0[k + 1] = t.c0[k] * ASYM_TAB.a0[k];
        t.c1[k + 1] = t.c1[k] * ASYM_TAB.a1[k];
    }
    return t;
}
inline constexpr AsymCoefs ASYM_COEF = make_asym_coefs();

// The terms hankel_asym_sums adds at |z|^2 = 1/r2 (its stops depend only on
// |z|): up to the smallest term, or the first below 1e-17.
constexpr int asym_terms(const double *ratio, double r2) {
    double n = 1.0, prev = 1e300;
    int k = 0;
    for (; k < 40; ++k) {
        n *= ratio[k] * ratio[k] * r2;
        if (n >= prev)
            break;
        prev = n;
        if (n <= SER_EPS2)
            return k + 1;
    }
    return k;
}

// asym_terms for both sums by |z|^2 in steps of ASYM_STEP2, each taken at
// its step's smallest |z| (the terms that need most); from |z| = 100 on, at
// 100.
inline constexpr int ASYM_STEP2 = 4, ASYM_BINS = 2500;
struct AsymTerms {
    unsigned char n0[ASYM_BINS], n1[ASYM_BINS];
};

constexpr AsymTerms make_asym_terms() {
    AsymTerms t{};
    for (int i = 0; i < ASYM_BINS; ++i) {
        const double r2 = 1.0 / std::max(1.0, double(i * ASYM_STEP2));
        t.n0[i] = static_cast<unsigned char>(asym_terms(ASYM_TAB.a0, r2));
        t.n1[i] = static_cast<unsigned char>(asym_terms(ASYM_TAB.a1, r2));
    }
    return t;
}
inline constexpr AsymTerms ASYM_TERMS = make_asym_terms();

// sum_{k <= n} c_k u^k by Horner's rule.
inline C4 asym_horner(const double *c, int n, const C4 &u) {
    C4 s{v4(c[n]), _mm256_setzero_pd()};
    for (int k = n - 1; k >= 0; --k) {
        s = s * u;
        s.re = _mm256_add_pd(s.re, v4(c[k]));
    }
    return s;
}

// hankel_asym_sums on each lane of z, given rz = 1/z. Every lane takes as
// many terms as the smallest |z| needs: a larger |z|'s terms keep falling to
// past that (up to about 2|z|), so its extra terms are below 1e-17. The
// first-kind sums are formed only when want_plus, else left at 1.
inline void hankel_asym_sums_lanes(const C4 &z, const C4 &rz, bool want_plus, C4 &s0m, C4 &s1m,
                                   C4 &s0p, C4 &s1p) {
    const C4 iz{rz.im, _mm256_xor_pd(rz.re, v4(-0.0))}; // -j/z
    alignas(32) double z2[4];
    _mm256_store_pd(z2, c4_norm(z));
    const double z2min = std::min(std::min(z2[0], z2[1]), std::min(z2[2], z2[3]));
    const int bin = z2min < double(ASYM_BINS * ASYM_STEP2)
                        ? static_cast<int>(z2min) / ASYM_STEP2
                        : ASYM_BINS - 1;
    const int n0 = ASYM_TERMS.n0[bin], n1 = ASYM_TERMS.n1[bin];
    s0m = asym_horner(ASYM_COEF.c0, n0, iz);
    s1m = asym_horner(ASYM_COEF.c1, n1, iz);
    if (want_plus) {
        const C4 miz = -iz;
        s0p = asym_horner(ASYM_COEF.c0, n0, miz);
        s1p = asym_horner(ASYM_COEF.c1, n1, miz);
    } else {
        s0p = s1p = C4{v4(1.0), _mm256_setzero_pd()};
    }
}

// sqrt(2/(pi x)) from rx = 1/x, and e^{-j(x - pi/4)} = e^{Im x} (cos phi -
// j sin phi), phi = Re x - pi/4; also 1/e^{...} when `inverse` is given.
inline void hankel_phase_lanes(const C4 &x, const C4 &rx, C4 &w, C4 &e, C4 *inverse,
                               __m256d &ok) {
    w = c4_sqrt(rx * v4(2.0 / SPI), ok);
    const __m256d phi = _mm256_sub_pd(x.re, v4(SPI / 4.0));
    const __m256d c = _ZGVdN4v_cos(phi), s = _ZGVdN4v_sin(phi);
    const __m256d r = v4_exp13(x.im);
    e = {_mm256_mul_pd(r, c), _mm256_xor_pd(_mm256_mul_pd(r, s), v4(-0.0))};
    if (inverse) {
        const __m256d ri = v4_exp13(_mm256_xor_pd(x.im, v4(-0.0)));
        *inverse = {_mm256_mul_pd(ri, c), _mm256_mul_pd(ri, s)};
    }
}

// Which lanes the power series serve (|x| <= 12). In a register that mixes
// both kinds, each branch gives the other kind's lanes a stand-in argument
// whose sums stop after a few terms (0 or 1e-3 for the series, 1e3 for the
// asymptotic sums), so a branch runs about as long as its own lanes need.
inline __m256d series_lanes(const C4 &x) {
    return _mm256_cmp_pd(c4_norm(x), v4(BESSEL_SWITCH2), _CMP_LE_OQ);
}

inline void bessel_j0_j1x_lanes(const C4 &x, C4 &b0, C4 &b1x, __m256d &ok) {
    const __m256d ser = series_lanes(x);
    const C4 zero{_mm256_setzero_pd(), _mm256_setzero_pd()};
    b0 = b1x = zero;
    if (any_lane(ser))
        j01_series_lanes(c4_blend(zero, x, ser), b0, b1x);
    if (_mm256_movemask_pd(ser) == 0xf)
        return;
    const C4 xa = c4_blend(x, C4{v4(1e3), _mm256_setzero_pd()}, ser);
    const C4 rx = c4_recip(xa, ok);
    C4 s0m, s1m, s0p, s1p, w, e, einv;
    hankel_asym_sums_lanes(xa, rx, true, s0m, s1m, s0p, s1p);
    hankel_phase_lanes(xa, rx, w, e, &einv, ok);
    const C4 p = w * e, pinv = w * einv;
    const C4 a0 = (p * s0m + pinv * s0p) * v4(0.5);
    const C4 d = (p * s1m - pinv * s1p) * rx;
    const C4 a1{_mm256_mul_pd(v4(-0.5), d.im), _mm256_mul_pd(v4(0.5), d.re)}; // (j/2) d
    b0 = c4_blend(a0, b0, ser);
    b1x = c4_blend(a1, b1x, ser);
}

// k01_steed on each lane, with its own stop.
inline void k01_steed_lanes(const C4 &w, C4 &s, C4 &hq) {
    const __m256d zero = _mm256_setzero_pd();
    const C4 one{v4(1.0), zero};
    __m256d unused = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    C4 b = (w + one) * v4(2.0);
    C4 a_prev = one, a_cur = b;
    C4 delh = c4_recip(b, unused);
    C4 h = delh;
    C4 q1{zero, zero}, q2 = one, q{v4(0.25), zero};
    s = one + q * delh;
    __m256d live = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    bool all_live = true;
    for (int i = 1; i <= STEED_MAX; ++i) {
        const C4 qnew = (q1 - b * q2) * v4(STEED_TAB.inv_a[i]);
        q1 = q2;
        q2 = qnew;
        q = q + qnew * v4(STEED_TAB.c[i]);
        b.re = _mm256_add_pd(b.re, v4(2.0));
        const C4 a_next = b * a_cur + a_prev * v4(STEED_TAB.a[i]);
        delh = c4_recip(a_next * a_cur, unused) * v4(STEED_TAB.pa[i]);
        a_prev = a_cur;
        a_cur = a_next;
        add_live(h, delh, live, all_live);
        const C4 dels = q * delh;
        add_live(s, dels, live, all_live);
        live = _mm256_andnot_pd(negligible(dels, s), live);
        all_live = _mm256_movemask_pd(live) == 0xf;
        if (!any_lane(live))
            break;
    }
    hq = h * v4(0.25);
}

// steed_region on each lane.
inline __m256d steed_lanes(const C4 &x, bool accurate) {
    const __m256d n2 = c4_norm(x);
    if (!accurate)
        return _mm256_and_pd(_mm256_cmp_pd(n2, v4(BESSEL_SWITCH2), _CMP_LE_OQ),
                             _mm256_cmp_pd(x.im, v4(-STEED_IM), _CMP_LE_OQ));
    const __m256d t = _mm256_add_pd(x.im, v4(STEED_REACH));
    const __m256d reach = _mm256_or_pd(_mm256_cmp_pd(t, _mm256_setzero_pd(), _CMP_LE_OQ),
                                       _mm256_cmp_pd(n2, _mm256_mul_pd(t, t), _CMP_GE_OQ));
    const __m256d band = _mm256_and_pd(_mm256_cmp_pd(n2, v4(STEED_MIN2), _CMP_GE_OQ),
                                       _mm256_cmp_pd(n2, v4(STEED_MAX2), _CMP_LE_OQ));
    return _mm256_and_pd(_mm256_and_pd(band, reach),
                         _mm256_cmp_pd(x.im, v4(STEED_TOP), _CMP_LE_OQ));
}

inline void hankel2_half_lanes(const C4 &x, C4 &b0, C4 &b1x, __m256d &ok, bool regular = false,
                               bool accurate = false) {
    const __m256d within = series_lanes(x);
    const __m256d steed = steed_lanes(x, accurate);
    const __m256d ser = _mm256_andnot_pd(steed, within);
    const __m256d asym = _mm256_andnot_pd(_mm256_or_pd(steed, within),
                                          _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
    const C4 small{v4(1e-3), _mm256_setzero_pd()};
    b0 = b1x = C4{_mm256_setzero_pd(), _mm256_setzero_pd()};
    if (any_lane(ser)) {
        const C4 xs = c4_blend(small, x, ser);
        const C4 rx = c4_recip(xs, ok);
        C4 j0, j1x, y0, y1;
        jy01_series_lanes(xs, rx, j0, j1x, y0, y1, ok, regular);
        // (j0 - j y0)/2 and (x j1x - j y1)/(2x)
        b0 = {_mm256_mul_pd(_mm256_add_pd(j0.re, y0.im), v4(0.5)),
              _mm256_mul_pd(_mm256_sub_pd(j0.im, y0.re), v4(0.5))};
        const C4 xj = xs * j1x;
        const C4 num{_mm256_add_pd(xj.re, y1.im), _mm256_sub_pd(xj.im, y1.re)};
        b1x = num * (rx * v4(0.5)); // 1/(2x), exactly half of 1/x
    }
    if (_mm256_movemask_pd(ser) == 0xf)
        return;
    const C4 big{v4(1e3), _mm256_setzero_pd()};
    const C4 xa = c4_blend(x, big, ser);
    const C4 rx = c4_recip(xa, ok);
    C4 s0m, s1m, s0p, s1p, w, e;
    hankel_phase_lanes(xa, rx, w, e, nullptr, ok);
    const C4 p = e * w;
    C4 a0{_mm256_setzero_pd(), _mm256_setzero_pd()}, a1 = a0;
    const bool any_steed = any_lane(steed);
    if (any_lane(asym)) {
        // The asymptotic sums, the Steed lanes given a stand-in.
        if (any_steed) {
            const C4 xs = c4_blend(xa, big, steed);
            hankel_asym_sums_lanes(xs, c4_recip(xs, ok), false, s0m, s1m, s0p, s1p);
        } else {
            hankel_asym_sums_lanes(xa, rx, false, s0m, s1m, s0p, s1p);
        }
        a0 = (p * s0m) * v4(0.5);
        const C4 d = (p * s1m) * rx;
        a1 = {_mm256_mul_pd(v4(-0.5), d.im), _mm256_mul_pd(v4(0.5), d.re)};
    }
    if (any_steed) {
        const C4 jx{_mm256_xor_pd(xa.im, v4(-0.0)), xa.re};
        C4 sk, hq;
        // other lanes: a stand-in that stops within 15 steps
        k01_steed_lanes(c4_blend(C4{v4(20.0), _mm256_setzero_pd()}, jx, steed), sk, hq);
        const C4 k0 = (p * c4_recip(sk, ok)) * v4(0.5);
        const C4 k1 = (k0 * (jx + C4{v4(0.5), _mm256_setzero_pd()} - hq)) * (rx * rx);
        a0 = c4_blend(a0, k0, steed);
        a1 = c4_blend(a1, k1, steed);
    }
    if (regular) { // less j/(pi x^2)
        const C4 q = (rx * rx) * v4(1.0 / SPI);
        a1 = {_mm256_add_pd(a1.re, q.im), _mm256_sub_pd(a1.im, q.re)};
    }
    b0 = c4_blend(a0, b0, ser);
    b1x = c4_blend(a1, b1x, ser);
}

} // namespace somm
