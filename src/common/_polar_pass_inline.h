// Distance and angle of a run of planar vectors, four lanes at a time, from
// correctly rounded operations only (multiply, add, divide, square root), so
// every x86-64 CPU with AVX2 gives the same bits. libmvec's four-lane hypot
// refines an approximate reciprocal square root (vrsqrtps), whose low bits
// differ between CPU makers and models; its atan2 left with it, so the only
// vector math imported is the cosine and sine that tests/test_vector_math.py
// allows.
//
// Lanes the vector formulas do not cover (over- or underflowing squares,
// zeros, extreme magnitudes, infinities, NaN, a negative x in the angle) take
// the scalar libm function, which is deterministic.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>

#include <immintrin.h>

namespace accel {

// r[t] = hypot(x[t], y[t]) within an ulp of the correctly rounded value, for
// t < n; n must be a multiple of 4.
inline void hypot_pass(const double *x, const double *y, double *r, std::size_t n) {
    // Squares this large or small are still exact to rounding in the sum
    // (the smaller square's underflow is far below the sum's last bit).
    const __m256d lo = _mm256_set1_pd(0x1p-968), hi = _mm256_set1_pd(DBL_MAX);
    const __m256d zero = _mm256_setzero_pd();
    for (std::size_t t = 0; t < n; t += 4) {
        const __m256d vx = _mm256_loadu_pd(x + t), vy = _mm256_loadu_pd(y + t);
        const __m256d s = _mm256_add_pd(_mm256_mul_pd(vx, vx), _mm256_mul_pd(vy, vy));
        _mm256_storeu_pd(r + t, _mm256_sqrt_pd(s));
        const __m256d in_range =
            _mm256_and_pd(_mm256_cmp_pd(s, lo, _CMP_GE_OQ), _mm256_cmp_pd(s, hi, _CMP_LE_OQ));
        const __m256d both_zero =
            _mm256_and_pd(_mm256_cmp_pd(vx, zero, _CMP_EQ_OQ), _mm256_cmp_pd(vy, zero, _CMP_EQ_OQ));
        int fix = ~_mm256_movemask_pd(_mm256_or_pd(in_range, both_zero)) & 0xf;
        while (fix) {
            const int l = __builtin_ctz(static_cast<unsigned>(fix));
            r[t + l] = std::hypot(x[t + l], y[t + l]);
            fix &= fix - 1;
        }
    }
}

// a[t] = atan2(y[t], x[t]) within two ulps of the correctly rounded value,
// for t < n; n must be a multiple of 4. The arctangent is the classic
// rational approximation on |u| <= 0.66 with the reductions u = -x/|y|
// (angle near pi/2) and u = (|y| - x)/(|y| + x) (near pi/4), each a single
// division; the quotient's rounding dominates the error.
inline void atan2_pass(const double *y, const double *x, double *a, std::size_t n) {
    static constexpr double P[5] = {-8.750608600031904122785e-1, -1.615753718733365076637e1,
                                    -7.500855792314704667340e1, -1.228866684490136173410e2,
                                    -6.485021904942025371773e1};
    static constexpr double Q[5] = {2.485846490142306297962e1, 1.650270098316988542046e2,
                                    4.328810604912902668951e2, 4.853903996359136964868e2,
                                    1.945506571482613964425e2};
    const double tan_3pi_8 = 2.41421356237309504880, more_bits = 6.123233995736765886130e-17;
    const __m256d sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
    const __m256d lo = _mm256_set1_pd(0x1p-1000), hi = _mm256_set1_pd(0x1p1000);
    for (std::size_t t = 0; t < n; t += 4) {
        const __m256d vy = _mm256_loadu_pd(y + t), b = _mm256_loadu_pd(x + t);
        const __m256d ay = _mm256_andnot_pd(sign, vy);
        const __m256d big = _mm256_cmp_pd(ay, _mm256_mul_pd(_mm256_set1_pd(tan_3pi_8), b), _CMP_GT_OQ);
        const __m256d mid = _mm256_andnot_pd(
            big, _mm256_cmp_pd(ay, _mm256_mul_pd(_mm256_set1_pd(0.66), b), _CMP_GT_OQ));
        const __m256d num = _mm256_blendv_pd(_mm256_blendv_pd(ay, _mm256_sub_pd(ay, b), mid),
                                             _mm256_xor_pd(b, sign), big);
        const __m256d den = _mm256_blendv_pd(_mm256_blendv_pd(b, _mm256_add_pd(ay, b), mid), ay, big);
        const __m256d base = _mm256_blendv_pd(
            _mm256_blendv_pd(zero, _mm256_set1_pd(M_PI_4), mid), _mm256_set1_pd(M_PI_2), big);
        const __m256d corr =
            _mm256_blendv_pd(_mm256_blendv_pd(zero, _mm256_set1_pd(0.5 * more_bits), mid),
                             _mm256_set1_pd(more_bits), big);
        const __m256d u = _mm256_div_pd(num, den);
        const __m256d z = _mm256_mul_pd(u, u);
        __m256d p = _mm256_set1_pd(P[0]);
        for (int i = 1; i < 5; ++i)
            p = _mm256_add_pd(_mm256_mul_pd(p, z), _mm256_set1_pd(P[i]));
        __m256d q = _mm256_add_pd(z, _mm256_set1_pd(Q[0]));
        for (int i = 1; i < 5; ++i)
            q = _mm256_add_pd(_mm256_mul_pd(q, z), _mm256_set1_pd(Q[i]));
        const __m256d w = _mm256_add_pd(_mm256_mul_pd(u, _mm256_div_pd(_mm256_mul_pd(z, p), q)), u);
        const __m256d r = _mm256_add_pd(base, _mm256_add_pd(w, corr));
        _mm256_storeu_pd(a + t, _mm256_or_pd(r, _mm256_and_pd(vy, sign)));
        // Covered: x >= 0, neither above 2^1000 (no overflow in the sums
        // and the branch products) and one of them at least 2^-1000 (the
        // branch products keep full precision where they decide).
        const __m256d ok = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(ay, hi, _CMP_LE_OQ), _mm256_cmp_pd(b, hi, _CMP_LE_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(b, zero, _CMP_GE_OQ),
                          _mm256_or_pd(_mm256_cmp_pd(ay, lo, _CMP_GE_OQ),
                                       _mm256_cmp_pd(b, lo, _CMP_GE_OQ))));
        int fix = ~_mm256_movemask_pd(ok) & 0xf;
        while (fix) {
            const int l = __builtin_ctz(static_cast<unsigned>(fix));
            a[t + l] = std::atan2(y[t + l], x[t + l]);
            fix &= fix - 1;
        }
    }
}

} // namespace accel
