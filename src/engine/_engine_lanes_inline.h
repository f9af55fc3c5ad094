// Four complex values in AVX2 lanes (real parts in one register, imaginary
// parts in another) for integrands that evaluate four Gauss nodes of a panel
// at once. Only correctly rounded operations (add, subtract, multiply,
// divide, square root) and libmvec's four-lane cosine and sine, so every
// x86-64 CPU with AVX2 gives the same bits; a lane runs exactly the
// operations of the scalar helpers named beside each function.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>

#include "engine/_contour_engine_inline.h"
#include "common/_trig_pass_inline.h"

namespace vt_contour {

struct cd4 {
    __m256d re, im;
};

inline cd4 cd4_load(const std::complex<double> *z) {
    return {_mm256_setr_pd(z[0].real(), z[1].real(), z[2].real(), z[3].real()),
            _mm256_setr_pd(z[0].imag(), z[1].imag(), z[2].imag(), z[3].imag())};
}
inline cd4 cd4_set1(const std::complex<double> &z) {
    return {_mm256_set1_pd(z.real()), _mm256_set1_pd(z.imag())};
}
inline std::complex<double> cd4_lane(const cd4 &z, int l) {
    alignas(32) double r[4], i[4];
    _mm256_store_pd(r, z.re);
    _mm256_store_pd(i, z.im);
    return {r[l], i[l]};
}
inline cd4 cd4_add(const cd4 &x, const cd4 &y) {
    return {_mm256_add_pd(x.re, y.re), _mm256_add_pd(x.im, y.im)};
}
inline cd4 cd4_sub(const cd4 &x, const cd4 &y) {
    return {_mm256_sub_pd(x.re, y.re), _mm256_sub_pd(x.im, y.im)};
}
inline cd4 cd4_neg(const cd4 &x) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    return {_mm256_xor_pd(x.re, sign), _mm256_xor_pd(x.im, sign)};
}
inline cd4 cd4_scale(const cd4 &x, double s) {
    const __m256d v = _mm256_set1_pd(s);
    return {_mm256_mul_pd(x.re, v), _mm256_mul_pd(x.im, v)};
}
// (a + jb)(c + jd) as (ac - bd) + j(ad + bc), without the library's NaN and
// infinity recovery (hk_mul in scalar code).
inline cd4 cd4_mul(const cd4 &x, const cd4 &y) {
    return {_mm256_sub_pd(_mm256_mul_pd(x.re, y.re), _mm256_mul_pd(x.im, y.im)),
            _mm256_add_pd(_mm256_mul_pd(x.re, y.im), _mm256_mul_pd(x.im, y.re))};
}

// Principal square root (vc_sqrt): with t = sqrt((|w| + |a|)/2) and
// q = b/(2t), (t, q) for a >= 0 and (|q|, t with the sign of b) for a < 0,
// signed zeros included. Lanes whose |w|^2 leaves (1e-300, 1e300), NaN
// lanes among them, take the library's csqrt.
inline cd4 cd4_sqrt(const cd4 &w) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d n = _mm256_add_pd(_mm256_mul_pd(w.re, w.re), _mm256_mul_pd(w.im, w.im));
    const __m256d m = _mm256_sqrt_pd(n);
    const __m256d abs_a = _mm256_andnot_pd(sign, w.re);
    const __m256d t = _mm256_sqrt_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_add_pd(m, abs_a)));
    const __m256d q = _mm256_div_pd(w.im, _mm256_mul_pd(_mm256_set1_pd(2.0), t));
    const __m256d neg = _mm256_cmp_pd(w.re, _mm256_setzero_pd(), _CMP_LT_OQ);
    const __m256d t_signed = _mm256_or_pd(t, _mm256_and_pd(sign, w.im));
    cd4 r{_mm256_blendv_pd(t, _mm256_andnot_pd(sign, q), neg), _mm256_blendv_pd(q, t_signed, neg)};
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(n, _mm256_set1_pd(1e-300), _CMP_GT_OQ),
                                     _mm256_cmp_pd(n, _mm256_set1_pd(1e300), _CMP_LT_OQ));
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

// e^x in four lanes within 2 ulp: x = n ln 2 + r with ln 2 in two parts
// (n ln2_hi exact for |n| < 2^11), |r| <= ln(2)/2, e^r by its Taylor
// polynomial to r^12 (truncation below 1e-22), times 2^n built in the
// exponent field. Lanes outside [-700, 700], NaN among them, take libm's exp.
inline __m256d exp4(const __m256d x) {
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
    const __m256d n = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d r =
        _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(n, _mm256_set1_pd(0.693145751953125))),
                      _mm256_mul_pd(n, _mm256_set1_pd(1.4286068203094173e-06)));
    __m256d p = _mm256_set1_pd(INV_FACT[12]);
    for (int k = 11; k >= 0; --k)
        p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(INV_FACT[k]));
    const __m128i ni = _mm256_cvtpd_epi32(n);
    const __m256i bits = _mm256_slli_epi64(
        _mm256_add_epi64(_mm256_cvtepi32_epi64(ni), _mm256_set1_epi64x(1023)), 52);
    __m256d e = _mm256_mul_pd(p, _mm256_castsi256_pd(bits));
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(-700.0), _CMP_GE_OQ),
                                     _mm256_cmp_pd(x, _mm256_set1_pd(700.0), _CMP_LE_OQ));
    int fix = ~_mm256_movemask_pd(ok) & 0xf;
    if (fix) {
        alignas(32) double xs[4], es[4];
        _mm256_store_pd(xs, x);
        _mm256_store_pd(es, e);
        while (fix) {
            const int l = __builtin_ctz(static_cast<unsigned>(fix));
            es[l] = std::exp(xs[l]);
            fix &= fix - 1;
        }
        e = _mm256_load_pd(es);
    }
    return e;
}

// e^z as e^(Re z) (cos Im z + j sin Im z): exp4 and libmvec's four-lane
// cosine and sine.
inline cd4 cd4_exp(const cd4 &z) {
    alignas(32) double im[4], c[4], s[4];
    _mm256_store_pd(im, z.im);
    accel::cos_pass(im, c, 4);
    accel::sin_pass(im, s, 4);
    const __m256d e = exp4(z.re);
    return {_mm256_mul_pd(e, _mm256_load_pd(c)), _mm256_mul_pd(e, _mm256_load_pd(s))};
}

// J0 at four points, each lane bit for bit as bessel_j0 alone. When all four
// take the complex ascending series (1e-12 <= |x|^2 < 64, Im x != 0) the
// series runs in lanes, each lane adding terms until its own stop; otherwise
// the points go one by one.
inline void bessel_j0_4(const std::complex<double> *x, std::complex<double> *j0) {
    using cdx = std::complex<double>;
    cdx z[4];
    for (int l = 0; l < 4; ++l) {
        const double nx = vt_norm2(x[l]);
        if (!(nx >= 1e-12 && nx < 64.0 && x[l].imag() != 0.0)) {
            for (int k = 0; k < 4; ++k)
                j0[k] = bessel_j0(x[k]);
            return;
        }
        z[l] = x[l].real() < 0.0 ? -x[l] : x[l];
    }
    const cd4 z4 = cd4_load(z);
    const cd4 w = cd4_scale(cd4_mul(z4, z4), -0.25);
    cd4 t0 = cd4_set1(1.0), s0 = cd4_set1(1.0);
    __m256d p0 = _mm256_set1_pd(1.0);
    __m256d active = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (int m = 1; m <= 79; ++m) {
        t0 = cd4_mul(t0, cd4_scale(w, VT_INV[m] * VT_INV[m]));
        const cd4 sum = cd4_add(s0, t0);
        s0 = {_mm256_blendv_pd(s0.re, sum.re, active), _mm256_blendv_pd(s0.im, sum.im, active)};
        const __m256d a0 = _mm256_add_pd(_mm256_mul_pd(t0.re, t0.re), _mm256_mul_pd(t0.im, t0.im));
        p0 = _mm256_blendv_pd(p0, a0, _mm256_cmp_pd(p0, a0, _CMP_LT_OQ)); // std::max(p0, a0)
        const __m256d stop =
            _mm256_cmp_pd(a0, _mm256_mul_pd(_mm256_set1_pd(1e-38), p0), _CMP_LE_OQ);
        active = _mm256_andnot_pd(stop, active);
        if (_mm256_movemask_pd(active) == 0)
            break;
    }
    for (int l = 0; l < 4; ++l)
        j0[l] = cd4_lane(s0, l);
}

} // namespace vt_contour
