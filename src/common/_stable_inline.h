// Differences that lose their digits when written naively, shared by the
// razor-blade and sinusoidal kernels. No state, no allocation, no failure.
#pragma once

#include <cmath>

namespace accel {

// cos y - 1 = -2 sin^2(y/2): no cancellation at small y.
inline double stable_cos_minus_one(double y) {
    const double half = std::sin(0.5 * y);
    return -2.0 * half * half;
}

// e^{-jkR} - 1 for k = k_re + j k_im (Im k <= 0, so e^{k_im R} is a decay):
// e^a (cos y - j sin y) - 1 = expm1(a) cos y + (cos y - 1) - j e^a sin y,
// exact both for small y and for small a.
inline void stable_expm1_neg_jkR(double k_re, double k_im, double R, double &re, double &im) {
    const double a = k_im * R;
    const double y = k_re * R;
    const double s = std::sin(y);
    const double c = std::cos(y);
    const double r = std::expm1(a);
    re = r * c + stable_cos_minus_one(y);
    im = -std::exp(a) * s;
}

// r1 - r0 = (u1^2 - u0^2)/(r0 + r1) for r_i = sqrt(u_i^2 + rho2).
inline double stable_sqrt_diff(double u0, double u1, double r0, double r1) {
    const double du = u1 - u0;
    const double su = u1 + u0;
    return du * su / (r0 + r1);
}

// asinh(u1/rho) - asinh(u0/rho) = ln(p1/p0), p = u + r, with p formed as
// rho2/(r + |u|) for negative u and the ratio taken through log1p of
// (p1 - p0)/p0 = du (p0 + p1)/(p0 (r0 + r1)).
inline double stable_asinh_diff(double u0, double u1, double rho2, double r0, double r1) {
    const double p0 = u0 >= 0.0 ? u0 + r0 : rho2 / (r0 + std::fabs(u0));
    const double p1 = u1 >= 0.0 ? u1 + r1 : rho2 / (r1 + std::fabs(u1));
    const double du = u1 - u0;
    if (p0 == 0.0 && p1 == 0.0) {
        // Both ends behind the foot with rho2 = 0 (on the axis, no radius):
        // each p is 0 and the quotient 0/0. The integral is the same over
        // the mirrored segment [-u1, -u0], whose p are the direct -u + r.
        const double q0 = r1 - u1, q1 = r0 - u0;
        return std::log1p((q0 + q1) * du / (q0 * (r0 + r1)));
    }
    const double num = (p0 + p1) * du;
    return std::log1p(num / (p0 * (r0 + r1)));
}

} // namespace accel
