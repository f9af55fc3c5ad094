// The four-lane distance and angle passes against long-double references,
// and their special lanes against the scalar libm functions bit for bit.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/_polar_pass_inline.h"

namespace {

// Error of a double against a long-double reference, in ulps of the
// reference rounded to double.
double ulps(double got, long double ref) {
    const double r = static_cast<double>(ref);
    const double ulp = std::nextafter(std::fabs(r), INFINITY) - std::fabs(r);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) / ulp);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Points over every quadrant and sixty decades, with both ratios |y/x| large
// and small, so each branch of the arctangent's reduction is reached.
void random_points(std::vector<double> &x, std::vector<double> &y, std::size_t n, bool x_nonneg) {
    std::mt19937_64 gen(12345);
    std::uniform_real_distribution<double> dec(-30.0, 30.0), sgn(-1.0, 1.0), unit(0.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double s = std::pow(10.0, dec(gen));
        double a = s * unit(gen), b = (i % 3 == 0 ? s * 1e-6 : s) * unit(gen);
        if (i % 2)
            std::swap(a, b);
        x.push_back(x_nonneg ? a : std::copysign(a, sgn(gen)));
        y.push_back(std::copysign(b, sgn(gen)));
    }
}

} // namespace

TEST(PolarPass, HypotWithinTwoUlps) {
    std::vector<double> x, y;
    random_points(x, y, 400000, false);
    std::vector<double> r(x.size());
    accel::hypot_pass(x.data(), y.data(), r.data(), x.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        worst = std::max(worst, ulps(r[i], hypotl(x[i], y[i])));
    // Two rounded squares, a rounded sum and a rounded root: at most about
    // 1.5 ulps in theory.
    EXPECT_LE(worst, 2.0);
}

TEST(PolarPass, Atan2WithinTwoUlps) {
    std::vector<double> x, y;
    random_points(x, y, 400000, true);
    // The reduction boundaries |y| = 0.66 x and |y| = tan(3 pi/8) x.
    for (double t : {0.66, std::nextafter(0.66, 1.0), 2.41421356237309504880,
                     std::nextafter(2.41421356237309504880, 0.0), 1.0}) {
        x.push_back(1.0);
        y.push_back(t);
    }
    while (x.size() % 4) {
        x.push_back(1.0);
        y.push_back(0.5);
    }
    std::vector<double> a(x.size());
    accel::atan2_pass(y.data(), x.data(), a.data(), x.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const long double ref = atan2l(y[i], x[i]);
        if (ref == 0.0L)
            EXPECT_TRUE(same_bits(a[i], std::atan2(y[i], x[i]))) << y[i] << " " << x[i];
        else
            worst = std::max(worst, ulps(a[i], ref));
    }
    // The quotient's rounding (half an ulp of u) reaches the angle scaled by
    // 1/(1 + u^2), up to 1.6 ulps of an angle in a lower binade than u; the
    // rational arctangent itself adds well under an ulp.
    EXPECT_LE(worst, 2.0);
}

TEST(PolarPass, SpecialLanesAreTheScalarFunctions) {
    const double inf = INFINITY, nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = 1e-300, sub = 4.9e-324;
    const std::vector<double> vals = {0.0, -0.0, 1.0, -2.5, tiny, -tiny, sub, 1e200,
                                      -1e200, DBL_MAX, inf, -inf, nan, 3e-160};
    std::vector<double> x, y;
    for (double u : vals)
        for (double v : vals) {
            x.push_back(u);
            y.push_back(v);
        }
    while (x.size() % 4) {
        x.push_back(1.0);
        y.push_back(1.0);
    }
    std::vector<double> r(x.size()), a(x.size());
    accel::hypot_pass(x.data(), y.data(), r.data(), x.size());
    accel::atan2_pass(y.data(), x.data(), a.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double rh = std::hypot(x[i], y[i]), ra = std::atan2(y[i], x[i]);
        // NaN in, NaN out; otherwise every special value is exact (zeros,
        // infinities, pi/2, pi) or the scalar function's, and the ordinary
        // pairs among these stay within the bounds above.
        if (std::isnan(rh) || std::isinf(rh))
            EXPECT_TRUE(same_bits(r[i], rh) || (std::isnan(rh) && std::isnan(r[i])));
        else
            EXPECT_LE(ulps(r[i], hypotl(x[i], y[i])), 2.0) << x[i] << " " << y[i];
        if (std::isnan(ra))
            EXPECT_TRUE(std::isnan(a[i]));
        else if (ra == 0.0 || std::isinf(x[i]) || std::isinf(y[i]) || x[i] < 0 || y[i] == 0)
            EXPECT_TRUE(same_bits(a[i], ra)) << y[i] << " " << x[i] << " " << a[i] << " " << ra;
        else
            EXPECT_LE(ulps(a[i], atan2l(y[i], x[i])), 2.0) << y[i] << " " << x[i];
    }
}
