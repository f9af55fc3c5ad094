// The rotated-ray integration of the near-interface module: its quiet test
// and its failure on a running sum that is no longer finite.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "_vicinal_six_inline.h"

using cd = std::complex<double>;

namespace {

// 4-point Gauss-Legendre rule on [-1, 1].
const double GX[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
                      0.8611363115940526};
const double GW[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                      0.3478548451374538};

vt680::CoreSix core(double z, double zp) {
    const cd k_p(1.0, 0.0), k_m(2.0, -0.1);
    return vt680::CoreSix{z, zp, k_p, k_m, k_p * k_p, k_m * k_m};
}

} // namespace

TEST(VicinalRay, AllZeroRayIsQuietAfterTwoPanels) {
    // e^(g_m zp) underflows to zero at every point of the ray: ref = 0 makes
    // both first panels quiet.
    const vt680::CoreSix c = core(0.0, -1e300);
    const vt680::RayIntegrand g{c, cd(3.0, 0.0), cd(std::sqrt(0.5), std::sqrt(0.5)), 1.0,
                                vt680::RAY_H1};
    cd acc[6];
    EXPECT_TRUE(vt680::ray_integral(g, 3.0, 1.0, 1e-9, 4, GX, GW, 4, acc));
    for (const cd &v : acc)
        EXPECT_EQ(v, cd(0.0, 0.0));
}

TEST(VicinalRay, NonFiniteRunningSumFails) {
    // A NaN rho makes every Hankel value NaN; the NaN sums have no finite
    // magnitude to enter the quiet test, and must not pass as quiet.
    const vt680::CoreSix c = core(0.1, -0.1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const vt680::RayIntegrand g{c, cd(3.0, 0.0), cd(std::sqrt(0.5), std::sqrt(0.5)), nan,
                                vt680::RAY_H1};
    cd acc[6];
    EXPECT_FALSE(vt680::ray_integral(g, 3.0, 1.0, 1e-9, 4, GX, GW, 4, acc));
}

TEST(VicinalRay, DecayingRayGoesQuiet) {
    // rho = 0: no Hankel factor, e^(-lam s) decay along the ray.
    const vt680::CoreSix c = core(0.5, -0.5);
    const vt680::RayIntegrand g{c, cd(3.0, 0.0), cd(std::sqrt(0.5), std::sqrt(0.5)), 0.0,
                                vt680::RAY_ONE};
    cd acc[6];
    EXPECT_TRUE(vt680::ray_integral(g, 3.0, std::sqrt(2.0), 1e-10, 8, GX, GW, 4, acc));
    for (const cd &v : acc)
        EXPECT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
}
