// Far-field series of the same-axis static moments: the term-by-term double
// integral of the Taylor expansion of ((xi0 + z)^2 + a^2)^(-1/2) about the
// offset xi0 of the two interval centres (z = s - t, s and t measured from the
// centres). Its coefficients follow the Legendre three-term recurrence.
#pragma once

#include <cmath>

namespace bspline {

// Highest order of the series (65 terms, orders 0..64).
constexpr int BSPLINE_FAR_TERMS = 64;
// At or below this ratio the series replaces the closed forms: the terms then
// shrink at least like 0.5^n.
constexpr double BSPLINE_FAR_RATIO = 0.5;

// Half the summed interval lengths over the centre distance sqrt(xi0^2 + a^2).
inline double far_ratio(double alpha, double beta, double A, double B, double a) {
    const double xi0 = 0.5 * (alpha + beta) - 0.5 * (A + B);
    return ((beta - alpha) + (B - A)) * 0.5 / std::sqrt(xi0 * xi0 + a * a);
}

// out[m] = int_0^h u^p (u - h/2)^m du, m = 0..nmax, from u = (u - h/2) + h/2.
inline void centred_moments(int p, double h, int nmax, double *out) {
    static constexpr double binom[3][3] = {{1.0, 0.0, 0.0}, {1.0, 1.0, 0.0}, {1.0, 2.0, 1.0}};
    for (int m = 0; m <= nmax; ++m) {
        double s = 0.0;
        for (int j = 0; j <= p; ++j) {
            if ((j + m) & 1)
                continue;
            s += binom[p][j] * std::pow(h / 2, p - j) * std::pow(h, j + m + 1) /
                 ((j + m + 1) * std::pow(2.0, j + m));
        }
        out[m] = s;
    }
}

// Taylor coefficients g[0..64] of ((xi0 + z)^2 + a^2)^(-1/2) in z.
inline void far_taylor(double xi0, double a, double *g) {
    const double den = xi0 * xi0 + a * a;
    const double sden = std::sqrt(den);
    g[0] = 1.0 / sden;
    g[1] = -xi0 / (den * sden);
    for (int n = 1; n < BSPLINE_FAR_TERMS; ++n)
        g[n + 1] = (-(2 * n + 1) * xi0 * g[n] - n * g[n - 1]) / ((n + 1) * den);
}

// coef[n] = int_0^h1 int_0^h2 u^p v^q (s - t)^n dv du, s and t from the centres:
// the binomial expansion of (s - t)^n over the centred moments. It depends on
// the two lengths only, so a caller walking many offsets forms it once.
inline void far_coef(int p, int q, double h1, double h2, double *coef) {
    constexpr int NT = BSPLINE_FAR_TERMS;
    double Mp[NT + 1], Mq[NT + 1];
    centred_moments(p, h1, NT, Mp);
    centred_moments(q, h2, NT, Mq);
    for (int n = 0; n <= NT; ++n) {
        double c = 0.0, c_nm = 1.0;
        for (int m = 0; m <= n; ++m) {
            if (m > 0)
                c_nm = c_nm * (n - m + 1) / m;
            const double sgn = ((n - m) & 1) ? -c_nm : c_nm;
            c += sgn * Mp[m] * Mq[n - m];
        }
        coef[n] = c;
    }
}

// The series is evaluated on intervals rescaled to unit observer length and
// multiplied back by s^(p+q+1): both moments are homogeneous of that degree in
// (lengths, a), and unscaled the high orders overflow (g[64] ~ den^-32.5) while
// the centred moments underflow, or the reverse, for short or long segments.
struct FarScale {
    double h1, h2, xi0, a, back;
    FarScale(int p, int q, double alpha, double beta, double A, double B, double a_) {
        double s = beta - alpha;
        if (!(s > 0.0) || !std::isfinite(s))
            s = 1.0;
        h1 = (beta - alpha) / s;
        h2 = (B - A) / s;
        xi0 = (0.5 * (alpha + beta) - 0.5 * (A + B)) / s;
        a = a_ / s;
        back = s;
        for (int e = 0; e < p + q; ++e)
            back *= s;
    }
};

// J_pq = int_alpha^beta int_A^B (x - alpha)^p (y - A)^q / sqrt((x - y)^2 + a^2).
// `coef`, when given, must be far_coef of the rescaled lengths.
inline double J_static_far(int p, int q, double alpha, double beta, double A, double B, double a,
                           const double *coef = nullptr) {
    const FarScale sc(p, q, alpha, beta, A, B, a);
    double g[BSPLINE_FAR_TERMS + 1], own[BSPLINE_FAR_TERMS + 1];
    if (coef == nullptr) {
        far_coef(p, q, sc.h1, sc.h2, own);
        coef = own;
    }
    far_taylor(sc.xi0, sc.a, g);
    double total = 0.0;
    for (int n = 0; n <= BSPLINE_FAR_TERMS; ++n)
        total = std::fma(coef[n], g[n], total);
    return total * sc.back;
}

// D_pq, the moments of -a^2/(2R^3) + 3a^4/(4R^5) = -(a^2/4) d^2/dw^2 (w^2 + a^2)^(-1/2):
// the second derivative of the same expansion, sum_n coef[n] (n+2)(n+1) g[n+2],
// n up to 62 with the 65 coefficients g[0..64].
inline double D_ek_far(int p, int q, double alpha, double beta, double A, double B, double a,
                       const double *coef = nullptr) {
    const FarScale sc(p, q, alpha, beta, A, B, a);
    double g[BSPLINE_FAR_TERMS + 1], own[BSPLINE_FAR_TERMS + 1];
    if (coef == nullptr) {
        far_coef(p, q, sc.h1, sc.h2, own);
        coef = own;
    }
    far_taylor(sc.xi0, sc.a, g);
    double total = 0.0;
    for (int n = 0; n + 2 <= BSPLINE_FAR_TERMS; ++n)
        total = std::fma(coef[n] * ((n + 2) * (n + 1)), g[n + 2], total);
    return (-(sc.a * sc.a) * 0.25) * total * sc.back;
}

} // namespace bspline
