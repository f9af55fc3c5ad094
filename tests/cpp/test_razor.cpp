// The razor-blade cores on their own: the static moments against long-double
// Simpson sums, the extended kernel's vanishing radius, the node values of
// the two wavenumber paths against each other, and the image window's limits.
#include <cmath>
#include <complex>

#include <gtest/gtest.h>

#include "_razor_moments_inline.h"
#include "_razor_t1_inline.h"

namespace {

using razor::razor_a_window;
using razor::razor_ek_node_cplx;
using razor::razor_ek_node_real;
using razor::razor_statics_ek;
using razor::razor_statics_reduced;
using razor::RazorEkTerms;

// Composite Simpson in long double of f(tau)/R and tau f(tau)/R over [0, h]
// with fac_static = 1 + 3a^4/(4R^4) - a^2/(2R^2); 20000 panels on an
// integrand with rho >= h/10 put the error far below 1e-15 relative.
void simpson_statics(double u_r, double rho2, double h, double a_ek, long double &m0,
                     long double &m1) {
    const int n = 20000;
    const long double dt = static_cast<long double>(h) / n;
    const long double a2 = static_cast<long double>(a_ek) * a_ek;
    m0 = m1 = 0.0L;
    for (int i = 0; i <= n; ++i) {
        const long double tau = i * dt;
        const long double u = tau - u_r;
        const long double R2 = u * u + rho2;
        const long double R = sqrtl(R2);
        const long double f = (1.0L + 3.0L * a2 * a2 / (4.0L * R2 * R2) - a2 / (2.0L * R2)) / R;
        const long double wgt = (i == 0 || i == n) ? 1.0L : (i % 2 ? 4.0L : 2.0L);
        m0 += wgt * f;
        m1 += wgt * tau * f;
    }
    m0 *= dt / 3.0L;
    m1 *= dt / 3.0L;
}

TEST(Razor, StaticsAgainstSimpson) {
    const double h = 0.1;
    for (double u_r : {-0.05, 0.03, 0.05, 0.18}) {
        for (double rho2 : {1e-4, 4e-3}) {
            for (double a_ek : {0.0, 3e-3, 9e-3}) {
                double m0, m1;
                if (a_ek == 0.0)
                    razor_statics_reduced(u_r, rho2, h, m0, m1);
                else
                    razor_statics_ek(u_r, rho2, h, a_ek, m0, m1);
                long double r0, r1;
                simpson_statics(u_r, rho2, h, a_ek, r0, r1);
                EXPECT_NEAR(m0, static_cast<double>(r0), 1e-14 * std::fabs(static_cast<double>(r0)));
                // M1 = u_r M0 + (r1 - r0) + ...: scale of the terms.
                EXPECT_NEAR(m1, static_cast<double>(r1),
                            1e-14 * (std::fabs(u_r * m0) + std::fabs(static_cast<double>(r1))));
            }
        }
    }
}

TEST(Razor, ExtendedStaticsAtZeroRadiusAreReduced) {
    double a0, a1, b0, b1;
    razor_statics_reduced(0.02, 1e-5, 0.1, a0, a1);
    razor_statics_ek(0.02, 1e-5, 0.1, 0.0, b0, b1);
    EXPECT_EQ(a0, b0);
    EXPECT_EQ(a1, b1);
}

TEST(Razor, ExtendedNodeValuesRealAndComplexAgree) {
    // At Im k = 0 the complex path is the real one with scalar sin/cos.
    const double k = 7.0, a2 = 4e-6;
    for (double R : {1e-3, 0.02, 0.5, 3.0}) {
        const RazorEkTerms e{0.25 * a2 * a2 / (R * R * R * R), 0.5 * a2 / (R * R)};
        const double kr = k * R, hs = std::sin(0.5 * kr);
        double rr, ri, cr, ci;
        razor_ek_node_real(kr, -2.0 * hs * hs, -std::sin(kr), e, rr, ri);
        razor_ek_node_cplx(k, 0.0, R, e, cr, ci);
        EXPECT_NEAR(rr, cr, 1e-15 * (1.0 + std::fabs(rr)));
        EXPECT_NEAR(ri, ci, 1e-15 * (1.0 + std::fabs(ri)));
        // and both are (e^{-jkR} - 1) fac + (fac - fac_static)
        const std::complex<double> jkR(0.0, kr);
        const std::complex<double> fac =
            1.0 + e.T1 * (3.0 - kr * kr + 3.0 * jkR) - e.T2 * (1.0 + jkR);
        const std::complex<double> ref = (std::exp(-jkR) - 1.0) * fac + (fac - (1.0 + 3.0 * e.T1 - e.T2));
        EXPECT_NEAR(rr, ref.real(), 1e-14);
        EXPECT_NEAR(ri, ref.imag(), 1e-14);
    }
}

TEST(Razor, WindowLimits) {
    const std::complex<double> eps(9.0, -1.0), coef(0.3, 0.4);
    // Kind 1: the coefficient times t . (ux, uy, -uz).
    const std::complex<double> w1 =
        razor_a_window(1, 0, 0, 1, 0.6, 0, 0.8, 0, 0, 0, 0.6, 0, 0.8, 0.0, eps, coef);
    EXPECT_NEAR(std::abs(w1 - coef * (0.6 * 0.6 - 0.8 * 0.8)), 0.0, 1e-16);
    // Straight above the image (hyp = 0): p = (1, 0, 0), normal incidence,
    // rho_v = -rho_h = (sqrt(eps) - 1)/(sqrt(eps) + 1).
    const std::complex<double> w =
        razor_a_window(0, 0.2, 0.1, 2.0, 0.6, 0.8, 0.0, 0.2, 0.1, 1.0, 1.0, 0.0, 0.0, 0.0, eps, coef);
    const std::complex<double> rv = (eps - std::sqrt(eps)) / (eps + std::sqrt(eps));
    const std::complex<double> rh = (1.0 - std::sqrt(eps)) / (1.0 + std::sqrt(eps));
    const double P = 0.6 * 1.0, td = 0.6;
    EXPECT_NEAR(std::abs(w - (rv * (td - P) - rh * P)), 0.0, 1e-15);
    // At the image point (r = 0): cos_th = 0, rho_v = rho_h = -1.
    const std::complex<double> z =
        razor_a_window(0, 0.0, 0.0, -1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, eps, coef);
    EXPECT_NEAR(std::abs(z - std::complex<double>(1.0, 0.0)), 0.0, 1e-15);
}

} // namespace
