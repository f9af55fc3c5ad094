// Static correction of the extended thin-wire kernel on one axis:
//   D_pq = int int (x - alpha)^p (y - A)^q [-a^2/(2R^3) + 3a^4/(4R^5)] dy dx,
// R = sqrt((x - y)^2 + a^2), a the extended-kernel radius. The bracket is
// -(a^2/4) F_0''(x - y), so D_pq is the corner formula of J_pq with F_n
// replaced by F_{n-2}, times -a^2/4. Those corners cancel as the intervals
// separate just as J's do, so beyond the series ratio (taken with this radius)
// the second derivative of the far-field series is used instead.
#pragma once

#include "bspline/_bspline_static_moments_inline.h"

namespace bspline {

template <int P, int Q>
inline double D_ek_form(double alpha, double beta, double A, double B, double a) {
    return (-(a * a) * 0.25) * corner_moment<P, Q, 2>(alpha, beta, A, B, a);
}

inline double D_ek_pq_0_0(double alpha, double beta, double A, double B, double a) {
    return D_ek_form<0, 0>(alpha, beta, A, B, a);
}
inline double D_ek_pq_0_1(double alpha, double beta, double A, double B, double a) {
    return D_ek_form<0, 1>(alpha, beta, A, B, a);
}
inline double D_ek_pq_0_2(double alpha, double beta, double A, double B, double a) {
    return D_ek_form<0, 2>(alpha, beta, A, B, a);
}
inline double D_ek_pq_1_0(double alpha, double beta, double A, double B, double a) {
    return D_ek_form<1, 0>(alpha, beta, A, B, a);
}
inline double D_ek_pq_1_1(double alpha, double beta, double A, double B, double a) {
    return D_ek_form<1, 1>(alpha, beta, A, B, a);
}
inline double D_ek_pq_1_2(double alpha, double beta, double A, double B, double a) {
    return D_ek_form<1, 2>(alpha, beta, A, B, a);
}
inline double D_ek_pq_2_0(double alpha, double beta, double A, double B, double a) {
    return D_ek_form<2, 0>(alpha, beta, A, B, a);
}
inline double D_ek_pq_2_1(double alpha, double beta, double A, double B, double a) {
    return D_ek_form<2, 1>(alpha, beta, A, B, a);
}
inline double D_ek_pq_2_2(double alpha, double beta, double A, double B, double a) {
    return D_ek_form<2, 2>(alpha, beta, A, B, a);
}

// The switch uses this radius, not the reduced kernel's: the two may differ,
// and the series must not run where its own ratio exceeds 0.5. a = 0 is the
// plain kernel: no correction (the forms would divide by zero).
inline double D_ek_dispatch(int p, int q, double alpha, double beta, double A, double B,
                            double a, const double *far_coef = nullptr) {
    if (a == 0.0)
        return 0.0;
    const double ratio = far_ratio(alpha, beta, A, B, a);
    if (ratio <= BSPLINE_FAR_RATIO)
        return D_ek_far(p, q, alpha, beta, A, B, a, far_coef);
    switch (3 * p + q) {
    case 1:
        return D_ek_pq_0_1(alpha, beta, A, B, a);
    case 2:
        return D_ek_pq_0_2(alpha, beta, A, B, a);
    case 3:
        return D_ek_pq_1_0(alpha, beta, A, B, a);
    case 4:
        return D_ek_pq_1_1(alpha, beta, A, B, a);
    case 5:
        return D_ek_pq_1_2(alpha, beta, A, B, a);
    case 6:
        return D_ek_pq_2_0(alpha, beta, A, B, a);
    case 7:
        return D_ek_pq_2_1(alpha, beta, A, B, a);
    case 8:
        return D_ek_pq_2_2(alpha, beta, A, B, a);
    default:
        return D_ek_pq_0_0(alpha, beta, A, B, a);
    }
}

} // namespace bspline
