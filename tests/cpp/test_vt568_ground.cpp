// Cores of the below-ground and transmitted six integrals: the
// self-convergence figure and exact identities of the integrands.
#include <cmath>
#include <complex>
#include <limits>

#include <gtest/gtest.h>

#include "somm/_vt568_below_inline.h"
#include "somm/_vt568_selfconv_inline.h"
#include "somm/_vt568_trans_inline.h"

using cd = std::complex<double>;

namespace {

const double K0 = 2.0 * 3.141592653589793;
const cd K_LOSSY = K0 * std::sqrt(cd(10.0, -5.0));

} // namespace

TEST(Vt568Selfconv, SpreadAgainstOwnFineValue) {
    const cd fine[6] = {1.0, cd(0, 2.0), -4.0, 1e-3, 5.0, 1.0};
    cd coarse[6];
    for (int c = 0; c < 6; ++c)
        coarse[c] = fine[c];
    EXPECT_EQ(vt568::selfconv_spread(fine, coarse), 0.0);
    coarse[3] = 1.1e-3; // 10 % of a small component dominates 1e-6 of a large one
    coarse[2] = -4.000004;
    EXPECT_NEAR(vt568::selfconv_spread(fine, coarse), 0.1, 1e-12);
}

TEST(Vt568Selfconv, ZeroFineValueMeasuredAgainstTiny) {
    const cd fine[6] = {0.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    const cd coarse[6] = {1e-290, 1.0, 1.0, 1.0, 1.0, 1.0};
    EXPECT_NEAR(vt568::selfconv_spread(fine, coarse), 1e10, 1e-3);
}

TEST(Vt568Selfconv, NonFiniteRunIsInfinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const cd ok[6] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    cd bad[6] = {cd(nan, nan), cd(nan, nan), cd(nan, nan), cd(nan, nan), cd(nan, nan),
                 cd(nan, nan)};
    EXPECT_EQ(vt568::selfconv_spread(bad, bad), inf);
    EXPECT_EQ(vt568::selfconv_spread(ok, bad), inf);
    cd one_inf[6] = {1.0, 1.0, cd(1.0, inf), 1.0, 1.0, 1.0};
    EXPECT_EQ(vt568::selfconv_spread(one_inf, ok), inf);
}

// I0 + I1 + I3 + k_m^2 I4 = 0 pointwise, since g_m^2 = lam^2 - k_m^2; and
// rho = 0 makes column 2 exactly zero.
TEST(Vt568Below, ColumnIdentityAndRhoZero) {
    const cd lams[] = {cd(0.3, 0.2), cd(5.0, 1.0), cd(25.0, 0.0), cd(60.0, 0.01)};
    for (double rho : {0.0, 0.7}) {
        const vt568_below::SixBelow f{rho, 0.2, cd(K0, 0.0), K_LOSSY};
        for (const cd &lam : lams) {
            cd o[6];
            f(lam, o);
            const cd t[4] = {o[0], o[1], o[3], K_LOSSY * K_LOSSY * o[4]};
            double size = 0.0;
            for (const cd &v : t)
                size += std::abs(v);
            EXPECT_LE(std::abs(t[0] + t[1] + t[2] + t[3]), 1e-13 * size);
            if (rho == 0.0) {
                EXPECT_EQ(o[2], cd(0.0, 0.0));
            }
        }
    }
}

// lam = 0: e carries the factor lam, so every transmitted integrand is 0.
TEST(Vt568Trans, ZeroAtLambdaZero) {
    for (bool swap : {false, true}) {
        const vt568_trans::SixTransmitted f{0.8, 0.1, -0.2, K0, K_LOSSY, swap};
        cd o[6];
        f(cd(0.0, 0.0), o);
        for (const cd &v : o)
            EXPECT_EQ(std::abs(v), 0.0);
    }
}
