// The rotated-ray integration of the near-interface module: its quiet test
// and its failure on a running sum that is no longer finite; the batch core
// against the homogeneous closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <complex>
#include <limits>

#include "green_closed_form.h"
#include "vicinal/_vicinal_six_inline.h"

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

TEST(VicinalCore, SquareRootIsThePrincipalBranchSignedZerosIncluded) {
    // Closed forms, exact in doubles; the sign of a zero imaginary part picks
    // the side of the cut along the negative real axis.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        cd w, root;
    } cases[] = {{cd(4.0, 0.0), cd(2.0, 0.0)},    {cd(4.0, -0.0), cd(2.0, -0.0)},
                 {cd(-4.0, 0.0), cd(0.0, 2.0)},   {cd(-4.0, -0.0), cd(0.0, -2.0)},
                 {cd(0.0, 8.0), cd(2.0, 2.0)},    {cd(0.0, -8.0), cd(2.0, -2.0)},
                 {cd(-0.0, 8.0), cd(2.0, 2.0)},   {cd(-3.0, 4.0), cd(1.0, 2.0)},
                 {cd(-3.0, -4.0), cd(1.0, -2.0)}, {cd(0.0, 0.0), cd(0.0, 0.0)},
                 {cd(1e-320, 0.0), cd(std::sqrt(1e-320), 0.0)}, {cd(inf, 1.0), cd(inf, 0.0)}};
    for (const auto &c : cases) {
        const cd r = vt680::vc_sqrt(c.w);
        EXPECT_EQ(r.real(), c.root.real()) << "w = " << c.w;
        EXPECT_EQ(r.imag(), c.root.imag()) << "w = " << c.w;
        EXPECT_EQ(std::signbit(r.imag()), std::signbit(c.root.imag())) << "w = " << c.w;
    }
    // Four different points in the lanes at once: each lane as alone, to the bit.
    for (std::size_t i = 0; i + 4 <= std::size(cases); i += 4) {
        const cd w4[4] = {cases[i].w, cases[i + 1].w, cases[i + 2].w, cases[i + 3].w};
        const vt_contour::C4 r4 = vt_contour::c4_sqrt_lib(vt_contour::c4_load(w4));
        for (int l = 0; l < 4; ++l) {
            const cd one = vt680::vc_sqrt(w4[l]), lane = vt_contour::c4_lane(r4, l);
            EXPECT_EQ(std::memcmp(&one, &lane, sizeof(cd)), 0) << "w = " << w4[l];
        }
    }
    // Against the library's csqrt over all phases and 40 decades: within 2 ulp.
    for (int i = -20; i <= 20; ++i)
        for (int d = 0; d < 72; ++d) {
            const cd w = std::polar(std::pow(10.0, i), (d - 35.5) * (vt_contour::VT_PI / 36));
            const cd r = vt680::vc_sqrt(w), lib = std::sqrt(w);
            EXPECT_LE(std::abs(r - lib), 4.5e-16 * std::abs(lib)) << "w = " << w;
        }
}

TEST(VicinalCore, GammaKeepsTheVerticalCuts) {
    // The same values as the engine's branch-cut function, by closed form.
    const cd k(2.0, 0.0), kl(2.0, -0.3);
    const double tol = 1e-15;
    EXPECT_LE(std::abs(vt680::vc_gamma(cd(3.0, 0.0), k) - std::sqrt(5.0)), tol);
    EXPECT_LE(std::abs(vt680::vc_gamma(cd(-3.0, 0.0), k) - std::sqrt(5.0)), tol);
    EXPECT_LE(std::abs(vt680::vc_gamma(cd(1.0, 0.0), k) - cd(0.0, std::sqrt(3.0))), tol);
    EXPECT_LE(std::abs(vt680::vc_gamma(cd(0.0, 0.0), k) - cd(0.0, 2.0)), tol);
    EXPECT_EQ(vt680::vc_gamma(cd(2.0, 0.0), k), cd(0.0, 0.0));
    EXPECT_LE(std::abs(vt680::vc_gamma(cd(0.0, 0.0), kl) - cd(0.3, 2.0)), 4 * tol);
    for (double lam : {-5.0, -1.0, 1.0, 2.0, 3.0, 10.0})
        EXPECT_GT(vt680::vc_gamma(cd(lam, 0.0), kl).real(), 0.0) << lam;
    // No jump across the real axis between the branch points, a sign flip
    // across the cut that descends from +k.
    const cd a = vt680::vc_gamma(cd(1.0, 1e-3), k), b = vt680::vc_gamma(cd(1.0, -1e-3), k);
    EXPECT_LE(std::abs(a.imag() - b.imag()), 1e-12);
    EXPECT_LT(std::abs(a - b), 2e-3);
    const cd c = vt680::vc_gamma(cd(2.0 - 1e-12, -0.5), k), e = vt680::vc_gamma(cd(2.0 + 1e-12, -0.5), k);
    EXPECT_LE(std::abs(c + e), 1e-11);
    // Every squared value is lam^2 - k^2.
    for (double re = -4.0; re <= 4.0; re += 0.37)
        for (double im = -1.0; im <= 2.0; im += 0.29) {
            const cd lam(re, im), g = vt680::vc_gamma(lam, kl);
            EXPECT_LE(std::abs(g * g - (lam * lam - kl * kl)), 1e-14 * std::abs(lam * lam) + 1e-14);
        }
}

// ---------------------------------------------------------------------------
// The batch core.

namespace {

// 8-point Gauss-Legendre rule on [-1, 1].
const double GX8[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                       -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                       0.7966664774136267,  0.9602898564975363};
const double GW8[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                       0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                       0.2223810344533745, 0.1012285362903763};

} // namespace

// Both media the same: u = lam/g e^(-g (z - zp)) and v = u/k^2 are the
// Sommerfeld identity, g_p - g_m vanishes exactly, and column 4 is
// -(d^2/dZ^2) e^(-jkR)/R / k^2. Tolerance 1e-8 of |e^(-jkR)/R| (the run asks
// for 1e-10); the columns carrying g_p - g_m are exactly zero.
TEST(VicinalBatch, OneMediumIsTheSommerfeldIdentity) {
    const double k = 2.0 * vt_contour::VT_PI;
    constexpr int n = 4;
    const double rho[n] = {0.0, 0.4, 1.3, 0.05};
    const double z[n] = {0.3, 0.0, 0.6, 0.02};
    const double zp[n] = {-0.2, -0.5, 0.0, -0.03};
    cd out[6 * n];
    const vt680::NearBatch b{k, cd(k, 0.0), rho, z, zp, n, 1e-10, 2.0, 10, 0.5, GX8, GW8, 8};
    ASSERT_TRUE(vt680::six_point_batch(b, out));
    for (int i = 0; i < n; ++i) {
        const double Z = z[i] - zp[i];
        const cd g = green::g0(k, rho[i], Z);
        const double tol = 1e-8 * std::abs(g);
        EXPECT_LE(std::abs(out[6 * i + 0] - g), tol) << i;
        EXPECT_LE(std::abs(out[6 * i + 1] - g / (k * k)), tol / (k * k)) << i;
        EXPECT_LE(std::abs(out[6 * i + 4] + green::g0_zz(k, rho[i], Z) / (k * k)), tol) << i;
        for (int c : {2, 3, 5})
            EXPECT_EQ(std::abs(out[6 * i + c]), 0.0) << i << " col " << c;
    }
}

// A NaN rho fails its rays: the batch reports it and leaves that row alone,
// the others are filled.
TEST(VicinalBatch, FailedRayIsReportedAndItsRowLeft) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double rho[2] = {0.5, nan}, z[2] = {0.1, 0.1}, zp[2] = {-0.1, -0.1};
    const cd mark(-7.0, 7.0);
    cd out[12];
    for (cd &v : out)
        v = mark;
    const vt680::NearBatch b{1.0, cd(2.0, -0.1), rho, z, zp, 2, 1e-9, 2.0, 8, 0.5, GX, GW, 4};
    EXPECT_FALSE(vt680::six_point_batch(b, out));
    for (int c = 0; c < 6; ++c) {
        EXPECT_NE(out[c], mark) << c;
        EXPECT_EQ(out[6 + c], mark) << c;
    }
}
