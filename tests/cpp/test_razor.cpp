// The razor-blade cores on their own: the static moments against long-double
// Simpson sums, the extended kernel's vanishing radius, the node values of
// the two wavenumber paths against each other, the image window's limits,
// and the two regions (moment fill, T1 assembly) against direct sums.
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "gauss_rule.h"

#include "razor/_razor_moments_inline.h"
#include "razor/_razor_t1_inline.h"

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

using test_rule::gauss_legendre;

using cld = std::complex<long double>;

// M0 = int_0^h g dtau and M1 = int_0^h tau g dtau by composite Simpson in
// long double, g = fac e^{-jkR}/(4 pi R) with R^2 = |o - (p0 + tau t)|^2 + a^2
// and fac the extended kernel's coaxial factor (1 when a_ek = 0).
void simpson_razor(const double *o, const double *p0, const double *t, double h, double a,
                   double a_ek, std::complex<double> k, cld &m0, cld &m1) {
    const int n = 2000;
    const long double dt = static_cast<long double>(h) / n;
    const long double pi = 3.141592653589793238462643383279502884L;
    const cld kk(k.real(), k.imag()), j1(0.0L, 1.0L);
    const long double a2 = static_cast<long double>(a_ek) * a_ek;
    m0 = m1 = 0.0L;
    for (int i = 0; i <= n; ++i) {
        const long double tau = i * dt;
        long double R2 = static_cast<long double>(a) * a;
        for (int d = 0; d < 3; ++d) {
            const long double x = o[d] - (p0[d] + tau * t[d]);
            R2 += x * x;
        }
        const long double R = sqrtl(R2);
        const cld kR = kk * R;
        const cld fac = 1.0L + (a2 * a2 / (4.0L * R2 * R2)) * (3.0L - kR * kR + 3.0L * j1 * kR) -
                        (a2 / (2.0L * R2)) * (1.0L + j1 * kR);
        const cld g = fac * std::exp(-j1 * kR) / (4.0L * pi * R);
        const long double wgt = (i == 0 || i == n) ? 1.0L : (i % 2 ? 4.0L : 2.0L);
        m0 += wgt * g;
        m1 += wgt * tau * g;
    }
    m0 *= dt / 3.0L;
    m1 *= dt / 3.0L;
}

// 11 observers (a full and a partial tile) over 133 segments (a full and a
// partial segment tile), every observer at least 0.12 from every segment of
// length <= 0.056, with extended pairs mixed in by the labels.
struct RazorScene {
    std::vector<double> obs, p0, t, h, a, a_ek, xg, wg;
    std::vector<std::int64_t> gi, gj;
    std::size_t n_obs = 11, n_seg = 133;

    RazorScene() {
        for (std::size_t s = 0; s < n_seg; ++s) {
            const double th = 0.37 * static_cast<double>(s);
            const double ps[3] = {0.07 * static_cast<double>(s % 12),
                                  0.07 * static_cast<double>(s / 12), 0.0};
            const double ts[3] = {std::cos(th), std::sin(th), 0.0};
            p0.insert(p0.end(), ps, ps + 3);
            t.insert(t.end(), ts, ts + 3);
            h.push_back(0.04 + 0.001 * static_cast<double>(s % 17));
            a.push_back(1e-3 * static_cast<double>(1 + s % 3));
            a_ek.push_back(0.004 + 1e-4 * static_cast<double>(s % 5));
            gj.push_back(static_cast<std::int64_t>(s % 2));
        }
        for (std::size_t p = 0; p < n_obs; ++p) {
            const double x = static_cast<double>(p);
            const double po[3] = {0.1 * x, 0.05 * x, 0.12 + 0.01 * x};
            obs.insert(obs.end(), po, po + 3);
            gi.push_back(static_cast<std::int64_t>(p % 3) - 1);
        }
        gauss_legendre(12, xg, wg);
    }
};

// The fill region against Simpson sums of the full kernel, reduced and
// extended, for a real and a decaying complex wavenumber. Tolerance 3e-13
// relative: Simpson's error on 2000 panels of an integrand varying on the
// scale 0.12 is ~1e-15, the 12-node rule on the smooth remainder of a segment
// at least four half-lengths from the observer errs by less than 1e-13, and
// the closed-form statics and the sums round to a few 1e-14 (3e-14 seen).
template <bool COMPLEX_K>
void check_moment_region(std::complex<double> k) {
    const RazorScene sc;
    razor::RazorMomentsCall c{};
    c.obs = sc.obs.data();
    c.seg_p0 = sc.p0.data();
    c.seg_t = sc.t.data();
    c.seg_h = sc.h.data();
    c.a = sc.a.data();
    c.xg = sc.xg.data();
    c.wg = sc.wg.data();
    c.a_ek = sc.a_ek.data();
    c.group_i = sc.gi.data();
    c.group_j = sc.gj.data();
    c.n_obs = sc.n_obs;
    c.n_seg = sc.n_seg;
    c.n_qp = sc.xg.size();
    c.k_re = k.real();
    c.k_im = k.imag();
    c.ek_on = true;
    std::vector<std::complex<double>> M0(sc.n_obs * sc.n_seg), M1(sc.n_obs * sc.n_seg);
    c.M0 = M0.data();
    c.M1 = M1.data();
    razor::RazorMomentsPool pool = razor::razor_moments_pool(c);
    CancelState cs(0);
    razor::run_moments_region<COMPLEX_K>(c, pool, cs);
    std::size_t n_ek = 0;
    for (std::size_t p = 0; p < sc.n_obs; ++p)
        for (std::size_t s = 0; s < sc.n_seg; ++s) {
            const bool ek = sc.gi[p] >= 0 && sc.gi[p] == sc.gj[s];
            n_ek += ek;
            cld r0, r1;
            simpson_razor(&sc.obs[3 * p], &sc.p0[3 * s], &sc.t[3 * s], sc.h[s], sc.a[s],
                          ek ? sc.a_ek[s] : 0.0, k, r0, r1);
            const std::complex<double> ref0(static_cast<double>(r0.real()),
                                            static_cast<double>(r0.imag()));
            const std::complex<double> ref1(static_cast<double>(r1.real()),
                                            static_cast<double>(r1.imag()));
            const std::size_t i = p * sc.n_seg + s;
            EXPECT_LE(std::abs(M0[i] - ref0), 3e-13 * std::abs(ref0)) << p << "," << s;
            EXPECT_LE(std::abs(M1[i] - ref1), 3e-13 * std::abs(ref1)) << p << "," << s;
        }
    EXPECT_GT(n_ek, 0u);
}

TEST(RazorRegion, MomentsRealK) { check_moment_region<false>({7.5, 0.0}); }

TEST(RazorRegion, MomentsComplexK) { check_moment_region<true>({5.0, -0.7}); }

// T1 from its definition, sum over the row's path points of
// wts[o] (W_a F_a + W_b F_b), F the rising (M1/h) or falling (M0 - M1/h) wing,
// W the tangent dots (plain) or sig times coefficient times the mirrored
// tangent dot (window kind 1), in complex long double.
TEST(RazorRegion, T1MatchesPathSums) {
    const std::size_t n_path = 5, n_rows = 3, n_obs = n_path * n_rows, n_seg = 6, nb = 4;
    std::vector<std::complex<double>> M0(n_obs * n_seg), M1(n_obs * n_seg);
    for (std::size_t i = 0; i < M0.size(); ++i) {
        const double x = static_cast<double>(i);
        M0[i] = {std::sin(0.7 * x), std::cos(1.3 * x)};
        M1[i] = {0.3 * std::cos(0.4 * x), -0.2 * std::sin(0.9 * x)};
    }
    const std::vector<std::int64_t> s_a{0, 2, 5, 3}, s_b{1, 2, 4, 0};
    const std::vector<double> h_a{0.1, 0.2, 0.15, 0.3}, h_b{0.12, 0.25, 0.05, 0.4};
    const bool fall_a[4] = {false, true, true, false}, fall_b[4] = {true, false, true, false};
    std::vector<double> t_out(3 * n_obs), wts(n_obs), td_a(3 * nb), td_b(3 * nb);
    std::vector<double> obs_c(3 * n_obs), src_c(3 * n_seg), src_t(3 * n_seg);
    const std::vector<double> sig_a{1.0, -1.0, 0.5, 2.0}, sig_b{-0.5, 1.0, 1.5, -2.0};
    for (std::size_t o = 0; o < n_obs; ++o) {
        const double th = 0.9 * static_cast<double>(o);
        t_out[3 * o] = std::cos(th) * 0.6;
        t_out[3 * o + 1] = std::sin(th) * 0.6;
        t_out[3 * o + 2] = 0.8;
        wts[o] = 0.05 + 0.01 * static_cast<double>(o);
    }
    for (std::size_t i = 0; i < 3 * nb; ++i) {
        td_a[i] = std::cos(1.1 * static_cast<double>(i));
        td_b[i] = std::sin(0.6 * static_cast<double>(i) + 0.2);
    }
    for (std::size_t i = 0; i < 3 * n_seg; ++i)
        src_t[i] = std::cos(0.5 * static_cast<double>(i));
    const std::complex<double> coefficient(0.3, -0.4);

    razor::RazorT1Call c{};
    c.M0 = M0.data();
    c.M1 = M1.data();
    c.s_a = s_a.data();
    c.s_b = s_b.data();
    c.h_a = h_a.data();
    c.h_b = h_b.data();
    c.fall_a = fall_a;
    c.fall_b = fall_b;
    c.wts = wts.data();
    c.n_seg = n_seg;
    c.n_basis = nb;
    c.n_path = n_path;
    c.t_out = t_out.data();
    c.td_a = td_a.data();
    c.td_b = td_b.data();
    c.sig_a = sig_a.data();
    c.sig_b = sig_b.data();
    c.obs_c = obs_c.data();
    c.obs_t = t_out.data();
    c.src_c = src_c.data();
    c.src_t = src_t.data();
    c.window_kind = 1;
    c.coefficient = coefficient;
    std::vector<std::complex<double>> T1(n_rows * nb), T1w(n_rows * nb);
    razor::run_t1_region<false>(c, n_rows, T1.data());
    razor::run_t1_region<true>(c, n_rows, T1w.data());

    const auto wing = [&](std::size_t o, std::int64_t s, double h, bool fall) {
        const std::size_t i = o * n_seg + static_cast<std::size_t>(s);
        const cld m0(M0[i].real(), M0[i].imag()), m1(M1[i].real(), M1[i].imag());
        return fall ? m0 - m1 / static_cast<long double>(h) : m1 / static_cast<long double>(h);
    };
    for (std::size_t r = 0; r < n_rows; ++r)
        for (std::size_t j = 0; j < nb; ++j) {
            cld ref = 0.0L, refw = 0.0L;
            long double scale = 0.0L, scalew = 0.0L;
            for (std::size_t p = 0; p < n_path; ++p) {
                const std::size_t o = r * n_path + p;
                const double *t = &t_out[3 * o];
                long double dot_a = 0.0L, dot_b = 0.0L;
                for (std::size_t d = 0; d < 3; ++d) {
                    dot_a += static_cast<long double>(td_a[d * nb + j]) * t[d];
                    dot_b += static_cast<long double>(td_b[d * nb + j]) * t[d];
                }
                const cld fa = wing(o, s_a[j], h_a[j], fall_a[j]);
                const cld fb = wing(o, s_b[j], h_b[j], fall_b[j]);
                const cld term = static_cast<long double>(wts[o]) * (dot_a * fa + dot_b * fb);
                ref += term;
                scale += std::abs(term);
                // Window kind 1: coefficient times t . (ux, uy, -uz).
                const auto win = [&](std::int64_t s, double sig) {
                    const double *u = &src_t[3 * static_cast<std::size_t>(s)];
                    const long double td = static_cast<long double>(t[0]) * u[0] +
                                           static_cast<long double>(t[1]) * u[1] -
                                           static_cast<long double>(t[2]) * u[2];
                    return static_cast<long double>(sig) * td *
                           cld(coefficient.real(), coefficient.imag());
                };
                const cld termw = static_cast<long double>(wts[o]) *
                                  (win(s_a[j], sig_a[j]) * fa + win(s_b[j], sig_b[j]) * fb);
                refw += termw;
                scalew += std::abs(termw);
            }
            // A few roundings per term of a five-term sum.
            const std::complex<double> got = T1[r * nb + j], gotw = T1w[r * nb + j];
            EXPECT_LE(std::abs(cld(got.real(), got.imag()) - ref), 1e-15L * 16 * scale)
                << r << "," << j;
            EXPECT_LE(std::abs(cld(gotw.real(), gotw.imag()) - refw), 1e-15L * 16 * scalew)
                << r << "," << j;
        }
}

} // namespace
