// The branch of sqrt(lambda^2 - k^2) with vertical cuts.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "engine/_branch_cut_inline.h"

using cd = std::complex<double>;
using vt_branch::gamma_cut;

TEST(GammaCut, RealWavenumber) {
    // Exact up to the two roots' rounding: a few ulps.
    const cd k(2.0, 0.0);
    // Each part gets the same bound, so a part that should be zero is checked too: for 2j it is
    // 3e-15.
    auto near = [](cd got, cd want) {
        EXPECT_NEAR(got.real(), want.real(), 1e-15 * (1 + std::abs(want)));
        EXPECT_NEAR(got.imag(), want.imag(), 1e-15 * (1 + std::abs(want)));
    };
    near(gamma_cut(3.0, k), cd(std::sqrt(5.0), 0.0));
    // Below k the root is +j sqrt(3), not -j sqrt(3), so that e^(-g|Z|) has the phase of e^(-jkR).
    near(gamma_cut(1.0, k), cd(0.0, std::sqrt(3.0)));
    near(gamma_cut(0.0, k), cd(0.0, 2.0));
    // At the branch point 4 - 4 is exactly zero, so no tolerance is needed.
    EXPECT_EQ(gamma_cut(2.0, k), cd(0.0, 0.0));
    near(gamma_cut(-3.0, k), cd(std::sqrt(5.0), 0.0));
}

TEST(GammaCut, LossyWavenumberHasPositiveRealPartOnTheAxis) {
    const cd k(2.0, -0.3);
    const cd g0 = gamma_cut(0.0, k);
    // g(0) = jk = j(2 - 0.3j) = 0.3 + 2j; the other root would have a negative real part.
    EXPECT_NEAR(g0.real(), 0.3, 1e-15);
    EXPECT_NEAR(g0.imag(), 2.0, 1e-15);
    for (double lam : {-5.0, -1.0, 1.0, 2.0, 3.0, 10.0})
        EXPECT_GT(gamma_cut(lam, k).real(), 0.0) << lam;
}

TEST(GammaCut, ContinuousAcrossTheAxisJumpsAcrossTheCut) {
    const cd k(2.0, 0.0);
    // Here lambda^2 - k^2 is about -3 +/- 0.002j, where a principal square root would flip the
    // imaginary part's sign.
    const cd up = gamma_cut(cd(1.0, 1e-3), k), dn = gamma_cut(cd(1.0, -1e-3), k);
    EXPECT_NEAR(up.imag(), dn.imag(), 1e-9);
    EXPECT_LT(std::abs(up.real()), 1e-3);
    EXPECT_NEAR(up.real(), -dn.real(), 1e-15);
    // Strictly opposite signs: two zero real parts would pass the check above.
    EXPECT_GT(up.real() * dn.real() * -1.0, 0.0);
    // Either side of the cut that descends from +k: opposite signs.
    const cd l = gamma_cut(cd(2.0 - 1e-12, -0.5), k), r = gamma_cut(cd(2.0 + 1e-12, -0.5), k);
    EXPECT_NEAR(std::abs(l + r), 0.0, 1e-9);
    EXPECT_GT(std::abs(l), 0.5);
}

TEST(GammaCut, SquaresToLambdaSquaredMinusKSquared) {
    // Relative 1e-14: two roots and two products, each a few ulps.
    const cd ks[] = {cd(1.0, 0.0), cd(2.0, -0.3), cd(0.7, -1.5), cd(5.0, -1e-6)};
    for (const cd &k : ks) {
        for (double re = -6.0; re <= 6.0; re += 0.37) {
            for (double im = -3.0; im <= 3.0; im += 0.41) {
                const cd lam(re, im);
                const cd g = gamma_cut(lam, k);
                const cd want = lam * lam - k * k;
                // The bound scales with the two squares, not their difference, which cancels near
                // lambda = +/-k. Squaring hides the root's sign, so this does not test the branch.
                EXPECT_LE(std::abs(g * g - want), 1e-14 * (std::abs(lam * lam) + std::abs(k * k)))
                    << lam << " " << k;
            }
        }
    }
}
