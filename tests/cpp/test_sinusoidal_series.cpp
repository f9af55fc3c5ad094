// The two small-argument series of the far fill against long-double Taylor
// sums, across their thresholds.
#include <cmath>

#include <gtest/gtest.h>

#include "sinusoidal/_sinusoidal_far_fill_inline.h"

namespace {

// sum_{j >= 1} s^j x^(2j+1)/(2j+1)!, s = -1 for sin x - x and +1 for
// sinh x - x; 30 terms are far beyond long-double precision for |x| <= 1.
long double odd_series(long double x, int s) {
    long double term = x, sum = 0.0L;
    for (int j = 1; j <= 30; ++j) {
        term *= x * x / ((2.0L * j) * (2.0L * j + 1.0L));
        sum += (j % 2 == 1 && s < 0 ? -term : term);
    }
    return sum;
}

} // namespace

TEST(SinusoidalSeries, SinMinusArg) {
    // Series below 0.1: full relative precision.
    for (double u : {1e-9, -1e-5, 3e-3, 0.05, -0.0999}) {
        const long double ref = odd_series(u, -1);
        EXPECT_NEAR(sinusoidal::sin_minus_arg(u), static_cast<double>(ref), 4e-16 * std::fabs(static_cast<double>(ref)))
            << u;
    }
    // From 0.1 on, sin(u) - u is exact to the rounding of sin(u) and of the
    // subtraction: a few ulps of u.
    for (double u : {0.1, -0.3, 0.9}) {
        const long double ref = odd_series(u, -1);
        EXPECT_NEAR(sinusoidal::sin_minus_arg(u), static_cast<double>(ref), 4e-16 * std::fabs(u)) << u;
    }
    EXPECT_EQ(sinusoidal::sin_minus_arg(0.0), 0.0);
    EXPECT_DOUBLE_EQ(sinusoidal::sin_minus_arg(2.5), std::sin(2.5) - 2.5);
}

TEST(SinusoidalSeries, AsinhMinusArgFromT) {
    // t - sinh t; the series stops at t^13, so at |t| = 0.881 (|X| = 1, where
    // the far fill leaves it) the dropped t^15/15! is ~1e-12 of the value.
    for (double t : {1e-7, -2e-3, 0.1}) {
        const long double ref = -odd_series(t, 1);
        EXPECT_NEAR(sinusoidal::asinh_minus_arg_from_t(t), static_cast<double>(ref), 1e-15 * std::fabs(static_cast<double>(ref))) << t;
    }
    for (double t : {0.5, -0.881}) {
        const long double ref = -odd_series(t, 1);
        EXPECT_NEAR(sinusoidal::asinh_minus_arg_from_t(t), static_cast<double>(ref), 2e-12 * std::fabs(static_cast<double>(ref))) << t;
    }
    EXPECT_DOUBLE_EQ(sinusoidal::asinh_minus_arg_from_t(1.5), -(std::sinh(1.5) - 1.5));
}
