// The cancellation-free differences against long-double and closed-form
// references, and their exact edge values.
#include <cmath>

#include <gtest/gtest.h>

#include "common/_stable_inline.h"

TEST(Stable, CosMinusOne) {
    EXPECT_EQ(accel::stable_cos_minus_one(0.0), 0.0);
    // -y^2/2 + y^4/24: the quartic term is far below an ulp at 1e-8.
    EXPECT_DOUBLE_EQ(accel::stable_cos_minus_one(1e-8), -5e-17);
    for (double y : {0.3, 1.0, 2.5, -7.0})
        EXPECT_NEAR(accel::stable_cos_minus_one(y), static_cast<double>(cosl(y) - 1.0L), 4e-16);
}

TEST(Stable, Expm1NegJkR) {
    double re, im;
    accel::stable_expm1_neg_jkR(2.0, 0.0, 0.7, re, im);
    EXPECT_NEAR(re, std::cos(1.4) - 1.0, 1e-16);
    EXPECT_DOUBLE_EQ(im, -std::sin(1.4));
    accel::stable_expm1_neg_jkR(0.0, -0.5, 0.7, re, im);
    EXPECT_DOUBLE_EQ(re, std::expm1(-0.35));
    EXPECT_EQ(im, -0.0);
    accel::stable_expm1_neg_jkR(3.0, -1.0, 0.0, re, im);
    EXPECT_EQ(re, 0.0);
    EXPECT_EQ(im, 0.0);
    // Small kR keeps full relative precision in both parts: e^{-jx} - 1 with
    // x = (1 - 1j)*1e-9 is -jx - x^2/2 to 1e-27.
    accel::stable_expm1_neg_jkR(1.0, -1.0, 1e-9, re, im);
    EXPECT_NEAR(re, -1e-9, 1e-24);
    EXPECT_NEAR(im, -1e-9 + 1e-18, 1e-24);
}

// Simpson's rule in long double over a short interval: with du = 1e-3 far
// from the foot its error is below 1e-25 relative, an independent reference
// for differences of nearly equal values.
static long double simpson(long double (*f)(long double, long double), long double u0,
                           long double u1, long double rho2) {
    const long double um = 0.5L * (u0 + u1);
    return (u1 - u0) / 6.0L * (f(u0, rho2) + 4.0L * f(um, rho2) + f(u1, rho2));
}
static long double d_sqrt(long double u, long double rho2) { return u / sqrtl(u * u + rho2); }
static long double d_asinh(long double u, long double rho2) { return 1.0L / sqrtl(u * u + rho2); }

TEST(Stable, SqrtDiff) {
    EXPECT_EQ(accel::stable_sqrt_diff(-3.0, 3.0, std::sqrt(9.25), std::sqrt(9.25)), 0.0);
    const double rho2 = 0.25, u0 = 1e6, u1 = 1e6 + 1e-3;
    const double r0 = std::sqrt(u0 * u0 + rho2), r1 = std::sqrt(u1 * u1 + rho2);
    const double ref = static_cast<double>(simpson(d_sqrt, u0, u1, rho2));
    // The naive r1 - r0 keeps only about 6 digits here.
    EXPECT_NEAR(accel::stable_sqrt_diff(u0, u1, r0, r1), ref, 4e-16 * ref);
}

TEST(Stable, AsinhDiff) {
    const double rho2 = 0.01;
    auto r = [&](double u) { return std::sqrt(u * u + rho2); };
    EXPECT_EQ(accel::stable_asinh_diff(0.4, 0.4, rho2, r(0.4), r(0.4)), 0.0);
    EXPECT_NEAR(accel::stable_asinh_diff(-0.4, 0.4, rho2, r(0.4), r(0.4)), 2.0 * std::asinh(4.0),
                1e-15);
    // A short segment far behind the observer: the two asinh nearly cancel.
    const double u0 = -1000.0, u1 = -999.999;
    const double ref = static_cast<double>(simpson(d_asinh, u0, u1, rho2));
    EXPECT_NEAR(accel::stable_asinh_diff(u0, u1, rho2, r(u0), r(u1)), ref, 1e-15 * ref);
    // rho2 = 0 behind the foot is infinite (callers regularise).
    EXPECT_TRUE(std::isinf(accel::stable_asinh_diff(-1.0, 1.0, 0.0, 1.0, 1.0)));
}
