// Closed-form static moments of two intervals on one axis,
//   J_pq = int_alpha^beta int_A^B (x - alpha)^p (y - A)^q / sqrt((x - y)^2 + a^2) dy dx,
// p, q = 0..2, and the switch to the far-field series.
//
// With F_0(w) = (w^2 + a^2)^(-1/2) and F_n' = F_{n-1}, integration by parts in
// y and then x puts J_pq on the four corners (x, y) of the rectangle:
//   J_pq = q! O_p(q+1, A) - sum_k q!/(q-k)! h2^(q-k) O_p(k+1, B),
//   O_p(m, c) = sum_l (-1)^l p!/(p-l)! h1^(p-l) F_{m+l+1}(beta - c) - (-1)^p p! F_{m+p+1}(alpha - c).
// F_n = P_n(w) asinh(w/a) + Q_n(w) sqrt(w^2 + a^2) with polynomial P_n, Q_n
// (P_n' = P_{n-1}, (w^2+a^2) Q_n' + w Q_n + P_n = (w^2+a^2) Q_{n-1}).
// The corner terms cancel as the intervals separate, so the forms are used
// only above the series ratio.
#pragma once

#include <cmath>
#include <limits>

#include "bspline/_bspline_static_far_inline.h"

namespace bspline {

// F_0 .. F_6 at one corner distance w.
inline void F_chain(double w, double a, double *F) {
    const double w2 = w * w, a2 = a * a, a4 = a2 * a2;
    const double r = std::sqrt(w2 + a2);
    const double s = std::asinh(w / a);
    F[0] = 1.0 / r;
    F[1] = s;
    F[2] = w * s - r;
    F[3] = (0.5 * w2 - 0.25 * a2) * s - 0.75 * w * r;
    F[4] = (w * w2 / 6.0 - 0.25 * a2 * w) * s + (a2 / 9.0 - (11.0 / 36.0) * w2) * r;
    F[5] = (w2 * w2 / 24.0 - a2 * w2 / 8.0 + a4 / 64.0) * s +
           ((55.0 / 576.0) * a2 * w - (25.0 / 288.0) * w * w2) * r;
    F[6] = (w * w2 * w2 / 120.0 - a2 * w * w2 / 24.0 + a4 * w / 64.0) * s +
           (-a4 / 225.0 + (607.0 / 14400.0) * a2 * w2 - (137.0 / 7200.0) * w2 * w2) * r;
}

// F_2 .. F_6 at a = 0, the a -> 0 limit of the chain less its part in
// sign(w) P_n(w) ln(2/a): that part sums to zero over the corners of two
// intervals that do not overlap (J stays finite there), so the corner
// formula keeps its value. asinh(w/a) becomes sign(w) ln|w|, sqrt(w^2 + a^2)
// becomes |w|, and every F_n (n >= 2) vanishes at w = 0.
inline void F_chain_axis(double w, double *F) {
    F[0] = F[1] = 0.0; // not used by the J forms
    if (w == 0.0) {
        F[2] = F[3] = F[4] = F[5] = F[6] = 0.0;
        return;
    }
    const double w2 = w * w, r = std::fabs(w);
    const double s = w < 0.0 ? -std::log(r) : std::log(r);
    F[2] = w * s - r;
    F[3] = (0.5 * w2) * s - 0.75 * w * r;
    F[4] = (w * w2 / 6.0) * s - (11.0 / 36.0) * w2 * r;
    F[5] = (w2 * w2 / 24.0) * s - (25.0 / 288.0) * w * w2 * r;
    F[6] = (w * w2 * w2 / 120.0) * s - (137.0 / 7200.0) * w2 * w2 * r;
}

// The corner formula with every F_n replaced by F_{n-SHIFT}: SHIFT = 0 gives
// J_pq, SHIFT = 2 the moments of F_0'' (the extended-kernel correction).
// a = 0 (J only): intervals that overlap give +inf, the kernel 1/|x - y|
// not being integrable across the diagonal; others take the axis chain.
template <int P, int Q, int SHIFT>
inline double corner_moment(double alpha, double beta, double A, double B, double a) {
    constexpr double fact[3] = {1.0, 1.0, 2.0};
    const double h1 = beta - alpha, h2 = B - A;
    double F_bA[7], F_aA[7], F_bB[7], F_aB[7];
    if (SHIFT == 0 && a == 0.0) {
        if (std::fmax(alpha, A) < std::fmin(beta, B))
            return std::numeric_limits<double>::infinity();
        F_chain_axis(beta - A, F_bA);
        F_chain_axis(alpha - A, F_aA);
        F_chain_axis(beta - B, F_bB);
        F_chain_axis(alpha - B, F_aB);
    } else {
        F_chain(beta - A, a, F_bA);
        F_chain(alpha - A, a, F_aA);
        F_chain(beta - B, a, F_bB);
        F_chain(alpha - B, a, F_aB);
    }
    auto O = [&](int m, const double *Fb, const double *Fa) {
        double s = 0.0, hp = 1.0;
        double pw[P + 1];
        for (int e = 0; e <= P; ++e) {
            pw[e] = hp;
            hp *= h1;
        }
        for (int l = 0; l <= P; ++l) {
            const double c = ((l & 1) ? -1.0 : 1.0) * (fact[P] / fact[P - l]) * pw[P - l];
            s += c * Fb[m + l + 1 - SHIFT];
        }
        const double last = ((P & 1) ? -1.0 : 1.0) * fact[P];
        return s - last * Fa[m + P + 1 - SHIFT];
    };
    double J = fact[Q] * O(Q + 1, F_bA, F_aA);
    double h2p = 1.0;
    double pw2[Q + 1];
    for (int e = 0; e <= Q; ++e) {
        pw2[e] = h2p;
        h2p *= h2;
    }
    for (int k = 0; k <= Q; ++k)
        J -= (fact[Q] / fact[Q - k]) * pw2[Q - k] * O(k + 1, F_bB, F_aB);
    return J;
}

inline double J_static_pq_0_0(double alpha, double beta, double A, double B, double a) {
    return corner_moment<0, 0, 0>(alpha, beta, A, B, a);
}
inline double J_static_pq_0_1(double alpha, double beta, double A, double B, double a) {
    return corner_moment<0, 1, 0>(alpha, beta, A, B, a);
}
inline double J_static_pq_0_2(double alpha, double beta, double A, double B, double a) {
    return corner_moment<0, 2, 0>(alpha, beta, A, B, a);
}
inline double J_static_pq_1_0(double alpha, double beta, double A, double B, double a) {
    return corner_moment<1, 0, 0>(alpha, beta, A, B, a);
}
inline double J_static_pq_1_1(double alpha, double beta, double A, double B, double a) {
    return corner_moment<1, 1, 0>(alpha, beta, A, B, a);
}
inline double J_static_pq_1_2(double alpha, double beta, double A, double B, double a) {
    return corner_moment<1, 2, 0>(alpha, beta, A, B, a);
}
inline double J_static_pq_2_0(double alpha, double beta, double A, double B, double a) {
    return corner_moment<2, 0, 0>(alpha, beta, A, B, a);
}
inline double J_static_pq_2_1(double alpha, double beta, double A, double B, double a) {
    return corner_moment<2, 1, 0>(alpha, beta, A, B, a);
}
inline double J_static_pq_2_2(double alpha, double beta, double A, double B, double a) {
    return corner_moment<2, 2, 0>(alpha, beta, A, B, a);
}

// Series at ratio <= 0.5 (a NaN ratio takes the closed forms), else the form
// for 3p + q. `far_coef`: optional far_coef of the rescaled lengths.
inline double J_static_dispatch(int p, int q, double alpha, double beta, double A, double B,
                                double a, const double *far_coef = nullptr) {
    const double ratio = far_ratio(alpha, beta, A, B, a);
    if (ratio <= BSPLINE_FAR_RATIO)
        return J_static_far(p, q, alpha, beta, A, B, a, far_coef);
    switch (3 * p + q) {
    case 1:
        return J_static_pq_0_1(alpha, beta, A, B, a);
    case 2:
        return J_static_pq_0_2(alpha, beta, A, B, a);
    case 3:
        return J_static_pq_1_0(alpha, beta, A, B, a);
    case 4:
        return J_static_pq_1_1(alpha, beta, A, B, a);
    case 5:
        return J_static_pq_1_2(alpha, beta, A, B, a);
    case 6:
        return J_static_pq_2_0(alpha, beta, A, B, a);
    case 7:
        return J_static_pq_2_1(alpha, beta, A, B, a);
    case 8:
        return J_static_pq_2_2(alpha, beta, A, B, a);
    default:
        return J_static_pq_0_0(alpha, beta, A, B, a);
    }
}

} // namespace bspline
