// Complex arithmetic on four lanes in AVX2 registers, real and imaginary
// parts held apart, for integrands that evaluate four points at once. Only
// correctly rounded operations (add, subtract, multiply, divide, square root)
// and deterministic libm/libmvec calls, so every x86-64 CPU with AVX2 gives
// the same bits.
//
// The formulas are the textbook ones, without the rescaling libgcc's complex
// division and glibc's csqrt do for extreme magnitudes: a function that may
// meet such values either clears the lane in an `ok` mask (the caller then
// takes its scalar path) or takes the library's value for that lane itself.
//
// Where the Sommerfeld evaluator and the contour engine round differently
// (the exponential's polynomial, the order of the square root's halving) both
// forms are kept, each family's results depending on the bits of its own.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>

#include "common/_trig_pass_inline.h"

extern "C" {
// libmvec's four-lane cosine and sine (AVX2 variants).
__m256d _ZGVdN4v_cos(__m256d);
__m256d _ZGVdN4v_sin(__m256d);
}

namespace accel {

struct C4 {
    __m256d re, im;
};

inline __m256d v4(double x) { return _mm256_set1_pd(x); }

inline C4 c4_set1(const std::complex<double> &z) { return {v4(z.real()), v4(z.imag())}; }

inline C4 c4_load(const std::complex<double> *z) {
    const __m256d a = _mm256_loadu_pd(reinterpret_cast<const double *>(z));     // r0 i0 r1 i1
    const __m256d b = _mm256_loadu_pd(reinterpret_cast<const double *>(z) + 4); // r2 i2 r3 i3
    const __m256d lo = _mm256_permute2f128_pd(a, b, 0x20);                      // r0 i0 r2 i2
    const __m256d hi = _mm256_permute2f128_pd(a, b, 0x31);                      // r1 i1 r3 i3
    return {_mm256_unpacklo_pd(lo, hi), _mm256_unpackhi_pd(lo, hi)};
}

inline void c4_store(const C4 &z, std::complex<double> *out) {
    const __m256d lo = _mm256_unpacklo_pd(z.re, z.im); // r0 i0 r2 i2
    const __m256d hi = _mm256_unpackhi_pd(z.re, z.im); // r1 i1 r3 i3
    _mm256_storeu_pd(reinterpret_cast<double *>(out), _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(reinterpret_cast<double *>(out) + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

inline std::complex<double> c4_lane(const C4 &z, int l) {
    alignas(32) double r[4], i[4];
    _mm256_store_pd(r, z.re);
    _mm256_store_pd(i, z.im);
    return {r[l], i[l]};
}

inline C4 c4_add(const C4 &a, const C4 &b) {
    return {_mm256_add_pd(a.re, b.re), _mm256_add_pd(a.im, b.im)};
}
inline C4 c4_sub(const C4 &a, const C4 &b) {
    return {_mm256_sub_pd(a.re, b.re), _mm256_sub_pd(a.im, b.im)};
}
inline C4 c4_neg(const C4 &a) {
    const __m256d sign = v4(-0.0);
    return {_mm256_xor_pd(a.re, sign), _mm256_xor_pd(a.im, sign)};
}
// (ac - bd) + (ad + bc)j, each product rounded before the sum, as the
// scalar complex product rounds (without its NaN and infinity recovery).
inline C4 c4_mul(const C4 &a, const C4 &b) {
    return {_mm256_sub_pd(_mm256_mul_pd(a.re, b.re), _mm256_mul_pd(a.im, b.im)),
            _mm256_add_pd(_mm256_mul_pd(a.re, b.im), _mm256_mul_pd(a.im, b.re))};
}
inline C4 c4_scale(const C4 &a, __m256d r) {
    return {_mm256_mul_pd(a.re, r), _mm256_mul_pd(a.im, r)};
}
inline C4 c4_scale(const C4 &a, double s) { return c4_scale(a, v4(s)); }

inline C4 operator+(const C4 &a, const C4 &b) { return c4_add(a, b); }
inline C4 operator-(const C4 &a, const C4 &b) { return c4_sub(a, b); }
inline C4 operator-(const C4 &a) { return c4_neg(a); }
inline C4 operator*(const C4 &a, const C4 &b) { return c4_mul(a, b); }
inline C4 operator*(const C4 &a, __m256d r) { return c4_scale(a, r); }

inline __m256d c4_norm(const C4 &z) {
    return _mm256_add_pd(_mm256_mul_pd(z.re, z.re), _mm256_mul_pd(z.im, z.im));
}

// Lanes whose squared modulus lies in [2^-960, 2^960]: squares neither
// overflow nor lose bits to underflow that matter against the sum.
inline __m256d c4_norm_in_range(__m256d n) {
    return _mm256_and_pd(_mm256_cmp_pd(n, v4(0x1p-960), _CMP_GE_OQ),
                         _mm256_cmp_pd(n, v4(0x1p960), _CMP_LE_OQ));
}

inline C4 c4_blend(const C4 &a, const C4 &b, __m256d take_b) {
    return {_mm256_blendv_pd(a.re, b.re, take_b), _mm256_blendv_pd(a.im, b.im, take_b)};
}

// Lanes with both parts finite.
inline __m256d c4_finite(const C4 &z) {
    const __m256d inf = v4(INFINITY), sign = v4(-0.0);
    return _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, z.re), inf, _CMP_LT_OQ),
                         _mm256_cmp_pd(_mm256_andnot_pd(sign, z.im), inf, _CMP_LT_OQ));
}

// 1/z = conj(z)/|z|^2.
inline C4 c4_recip(const C4 &z, __m256d &ok) {
    const __m256d n = c4_norm(z);
    ok = _mm256_and_pd(ok, c4_norm_in_range(n));
    const __m256d inv = _mm256_div_pd(v4(1.0), n);
    return {_mm256_mul_pd(z.re, inv), _mm256_xor_pd(_mm256_mul_pd(z.im, inv), v4(-0.0))};
}

// Principal square root of z with n = |z|^2 (cut along the negative real
// axis, the sign of a zero imaginary part choosing the side, as csqrt):
// t = sqrt((|a| + |z|)/2) has no cancellation; the other part is q = b/(2t),
// formed as (b/2)/t when HALVE_FIRST (a second rounding only where b/2 is
// subnormal); (t, q) for a >= 0, (|q|, t with the sign of b) for a < 0.
template <bool HALVE_FIRST>
inline C4 c4_sqrt_of(const C4 &z, __m256d n) {
    const __m256d sign = v4(-0.0);
    const __m256d m = _mm256_sqrt_pd(n);
    const __m256d t =
        _mm256_sqrt_pd(_mm256_mul_pd(v4(0.5), _mm256_add_pd(_mm256_andnot_pd(sign, z.re), m)));
    const __m256d q = HALVE_FIRST ? _mm256_div_pd(_mm256_mul_pd(v4(0.5), z.im), t)
                                  : _mm256_div_pd(z.im, _mm256_mul_pd(v4(2.0), t));
    const __m256d neg = _mm256_cmp_pd(z.re, _mm256_setzero_pd(), _CMP_LT_OQ);
    const __m256d re = _mm256_blendv_pd(t, _mm256_andnot_pd(sign, q), neg);
    const __m256d im = _mm256_blendv_pd(q, _mm256_or_pd(t, _mm256_and_pd(z.im, sign)), neg);
    return {re, im};
}

// The principal root, clearing in `ok` the lanes out of c4_norm_in_range.
inline C4 c4_sqrt(const C4 &z, __m256d &ok) {
    const __m256d n = c4_norm(z);
    ok = _mm256_and_pd(ok, c4_norm_in_range(n));
    return c4_sqrt_of<true>(z, n);
}

// The principal root; lanes whose |w|^2 leaves (1e-300, 1e300), NaN lanes
// among them, take the library's csqrt.
inline C4 c4_sqrt_lib(const C4 &w) {
    const __m256d n = c4_norm(w);
    C4 r = c4_sqrt_of<false>(w, n);
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(n, v4(1e-300), _CMP_GT_OQ),
                                     _mm256_cmp_pd(n, v4(1e300), _CMP_LT_OQ));
    int fix = ~_mm256_movemask_pd(ok) & 0xf;
    if (fix) {
        alignas(32) double rr[4], ri[4], wr[4], wi[4];
        _mm256_store_pd(rr, r.re);
        _mm256_store_pd(ri, r.im);
        _mm256_store_pd(wr, w.re);
        _mm256_store_pd(wi, w.im);
        while (fix) {
            const int l = __builtin_ctz(static_cast<unsigned>(fix));
            const std::complex<double> s = std::sqrt(std::complex<double>(wr[l], wi[l]));
            rr[l] = s.real();
            ri[l] = s.imag();
            fix &= fix - 1;
        }
        r = {_mm256_load_pd(rr), _mm256_load_pd(ri)};
    }
    return r;
}

// p 2^k for integral k whose 2^k is a normal double, k + 1023 written into
// the exponent field.
inline __m256d v4_times_pow2(__m256d p, __m256d k) {
    const __m256i e = _mm256_slli_epi64(
        _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(_mm256_add_pd(k, v4(1023.0)))), 52);
    return _mm256_mul_pd(p, _mm256_castsi256_pd(e));
}

// y with the lanes outside `in` replaced by libm's exp of x.
inline __m256d v4_exp_outside(__m256d x, __m256d y, __m256d in) {
    int fix = ~_mm256_movemask_pd(in) & 0xf;
    if (fix) {
        alignas(32) double a[4], b[4];
        _mm256_store_pd(a, x);
        _mm256_store_pd(b, y);
        while (fix) {
            const int l = __builtin_ctz(static_cast<unsigned>(fix));
            b[l] = std::exp(a[l]);
            fix &= fix - 1;
        }
        y = _mm256_load_pd(b);
    }
    return y;
}

// e^x = 2^k e^r, k = round(x / ln 2), r = x - k ln 2 with ln 2 split so that
// k * LN2_HI is exact (|r| <= 0.347), e^r by its Taylor polynomial of degree
// 13 (remainder below 5e-18 relative) in Horner form: within about an ulp.
// Lanes outside [-708, 709] (subnormal, zero or infinite results) and NaN
// take libm's scalar exp.
inline __m256d v4_exp13(__m256d x) {
    constexpr double LN2_HI = 6.93147180369123816490e-01; // 32 significant bits
    constexpr double LN2_LO = 1.90821492927058770002e-10;
    constexpr double INV_LN2 = 1.44269504088896338700e+00;
    // 1/n! for n = 13 down to 2, each rounded once.
    constexpr double C[12] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0,
                              1.0 / 3628800.0,    1.0 / 362880.0,    1.0 / 40320.0,
                              1.0 / 5040.0,       1.0 / 720.0,       1.0 / 120.0,
                              1.0 / 24.0,         1.0 / 6.0,         0.5};
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, v4(INV_LN2)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(k, v4(LN2_HI))),
                                    _mm256_mul_pd(k, v4(LN2_LO)));
    __m256d p = v4(C[0]);
    for (int i = 1; i < 12; ++i)
        p = _mm256_add_pd(_mm256_mul_pd(p, r), v4(C[i]));
    p = _mm256_add_pd(_mm256_mul_pd(p, r), v4(1.0));
    p = _mm256_add_pd(_mm256_mul_pd(p, r), v4(1.0));
    const __m256d in = _mm256_and_pd(_mm256_cmp_pd(x, v4(-708.0), _CMP_GE_OQ),
                                     _mm256_cmp_pd(x, v4(709.0), _CMP_LE_OQ));
    return v4_exp_outside(x, v4_times_pow2(p, k), in);
}

// e^x within 2 ulp: x = n ln 2 + r with ln 2 in two parts (n ln2_hi exact
// for |n| < 2^11), |r| <= ln(2)/2, e^r by its Taylor polynomial to r^12
// (truncation below 1e-22). Lanes outside [-700, 700], NaN among them, take
// libm's exp.
inline __m256d v4_exp12(__m256d x) {
    static constexpr double INV_FACT[13] = {1.0,
                                            1.0,
                                            0.5,
                                            1.0 / 6,
                                            1.0 / 24,
                                            1.0 / 120,
                                            1.0 / 720,
                                            1.0 / 5040,
                                            1.0 / 40320,
                                            1.0 / 362880,
                                            1.0 / 3628800,
                                            1.0 / 39916800,
                                            1.0 / 479001600};
    const __m256d n = _mm256_round_pd(_mm256_mul_pd(x, v4(1.4426950408889634)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(n, v4(0.693145751953125))),
                                    _mm256_mul_pd(n, v4(1.4286068203094173e-06)));
    __m256d p = v4(INV_FACT[12]);
    for (int k = 11; k >= 0; --k)
        p = _mm256_add_pd(_mm256_mul_pd(p, r), v4(INV_FACT[k]));
    const __m256d in = _mm256_and_pd(_mm256_cmp_pd(x, v4(-700.0), _CMP_GE_OQ),
                                     _mm256_cmp_pd(x, v4(700.0), _CMP_LE_OQ));
    return v4_exp_outside(x, v4_times_pow2(p, n), in);
}

// e^z = e^a (cos b + j sin b) with v4_exp13 and libmvec's four-lane cosine
// and sine called directly.
inline C4 c4_exp13(const C4 &z) {
    const __m256d r = v4_exp13(z.re);
    return {_mm256_mul_pd(r, _ZGVdN4v_cos(z.im)), _mm256_mul_pd(r, _ZGVdN4v_sin(z.im))};
}

// e^z with v4_exp12 and the cosine and sine of the shared trig passes.
inline C4 c4_exp12(const C4 &z) {
    alignas(32) double im[4], c[4], s[4];
    _mm256_store_pd(im, z.im);
    cos_pass(im, c, 4);
    sin_pass(im, s, 4);
    const __m256d e = v4_exp12(z.re);
    return {_mm256_mul_pd(e, _mm256_load_pd(c)), _mm256_mul_pd(e, _mm256_load_pd(s))};
}

} // namespace accel
