// The engine's four-lane helpers on the shared complex lanes: the lane
// primitives its integrands use, and J0 at four points of a panel at once,
// each lane running exactly the operations of the scalar bessel_j0.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <complex>

#include "common/_complex_lanes_inline.h"
#include "engine/_contour_engine_inline.h"

namespace vt_contour {

using accel::C4;
using accel::c4_add;
using accel::c4_lane;
using accel::c4_load;
using accel::c4_mul;
using accel::c4_neg;
using accel::c4_scale;
using accel::c4_set1;
using accel::c4_sqrt_lib;
using accel::c4_sub;
using accel::c4_exp12;
using accel::v4_exp12;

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
    const C4 z4 = c4_load(z);
    const C4 w = c4_scale(c4_mul(z4, z4), -0.25);
    C4 t0 = c4_set1(1.0), s0 = c4_set1(1.0);
    __m256d p0 = _mm256_set1_pd(1.0);
    __m256d active = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (int m = 1; m <= 79; ++m) {
        t0 = c4_mul(t0, c4_scale(w, VT_INV[m] * VT_INV[m]));
        s0 = accel::c4_blend(s0, c4_add(s0, t0), active);
        const __m256d a0 = accel::c4_norm(t0);
        p0 = _mm256_blendv_pd(p0, a0, _mm256_cmp_pd(p0, a0, _CMP_LT_OQ)); // std::max(p0, a0)
        const __m256d stop =
            _mm256_cmp_pd(a0, _mm256_mul_pd(_mm256_set1_pd(1e-38), p0), _CMP_LE_OQ);
        active = _mm256_andnot_pd(stop, active);
        if (_mm256_movemask_pd(active) == 0)
            break;
    }
    for (int l = 0; l < 4; ++l)
        j0[l] = c4_lane(s0, l);
}

} // namespace vt_contour
