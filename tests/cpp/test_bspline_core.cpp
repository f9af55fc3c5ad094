// The B-spline cores reached without the binding: the tiled moment pass and
// the dense Galerkin region against brute-force sums, and the entry helpers
// (degree dispatcher, saturating size product).
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/_util_inline.h"
#include "bspline/_bspline_assembly_inline.h"
#include "bspline/_bspline_moments_inline.h"

namespace {

using cd = std::complex<double>;

// J[p][s](i, j) = sum_{q,r} wq Li (tq Li)^p wr Lj (tr Lj)^s e^{-jkR}/(4 pi R),
// R^2 = |x_q - y_r|^2 + a^2, straight from the definition; also the sum of
// the terms' magnitudes, the scale the tiled sum is compared against.
void brute_moments(int D, const std::vector<double> &li, const std::vector<double> &ri,
                   const std::vector<double> &lj, const std::vector<double> &rj,
                   const std::vector<double> &t, const std::vector<double> &w, double a2,
                   double k, std::vector<cd> &J, std::vector<double> &scale) {
    const std::size_t ni = li.size() / 3, nj = lj.size() / 3, nq = t.size();
    const std::size_t np = static_cast<std::size_t>((D + 1) * (D + 1));
    J.assign(np * ni * nj, 0.0);
    scale.assign(np * ni * nj, 0.0);
    const auto len = [](const double *l, const double *r) {
        return std::sqrt((r[0] - l[0]) * (r[0] - l[0]) + (r[1] - l[1]) * (r[1] - l[1]) +
                         (r[2] - l[2]) * (r[2] - l[2]));
    };
    for (std::size_t i = 0; i < ni; ++i)
        for (std::size_t j = 0; j < nj; ++j) {
            const double Li = len(&li[3 * i], &ri[3 * i]), Lj = len(&lj[3 * j], &rj[3 * j]);
            for (std::size_t q = 0; q < nq; ++q)
                for (std::size_t r = 0; r < nq; ++r) {
                    double d2 = a2;
                    for (int c = 0; c < 3; ++c) {
                        const double x = li[3 * i + c] + t[q] * (ri[3 * i + c] - li[3 * i + c]);
                        const double y = lj[3 * j + c] + t[r] * (rj[3 * j + c] - lj[3 * j + c]);
                        d2 += (x - y) * (x - y);
                    }
                    const double R = std::sqrt(d2);
                    const cd G = std::exp(cd(0.0, -k * R)) / (4.0 * M_PI * R);
                    for (int p = 0; p <= D; ++p)
                        for (int s = 0; s <= D; ++s) {
                            const double wt = w[q] * Li * std::pow(t[q] * Li, p) * w[r] * Lj *
                                              std::pow(t[r] * Lj, s);
                            const std::size_t at = ((p * (D + 1) + s) * ni + i) * nj + j;
                            J[at] += wt * G;
                            scale[at] += std::abs(wt * G);
                        }
                }
        }
}

template <int D>
void check_full_moments(std::size_t n_qp) {
    // Two segments per side, off one another; a rule on (0, 1) drawn by
    // formula (the kernels only see numbers).
    const std::vector<double> li{0, 0, 0, 0.3, 0.1, 0.0}, ri{0.3, 0.1, 0.0, 0.5, 0.4, 0.2};
    const std::vector<double> lj{1.0, 0, 0.5, 1.2, 0.3, 0.4}, rj{1.2, 0.3, 0.4, 1.1, 0.7, 0.6};
    std::vector<double> t(n_qp), w(n_qp);
    for (std::size_t q = 0; q < n_qp; ++q) {
        t[q] = (q + 0.5) / n_qp;
        w[q] = (1.0 + 0.1 * std::sin(static_cast<double>(q))) / n_qp;
    }
    const double a2 = 1e-4, k = 3.7;
    bspline::MomentCall c{};
    c.seg_l_i = li.data();
    c.seg_r_i = ri.data();
    c.seg_l_j = lj.data();
    c.seg_r_j = rj.data();
    c.gl_t = t.data();
    c.gl_w = w.data();
    c.n_i = 2;
    c.n_j = 2;
    c.n_qp = n_qp;
    c.a_squared = a2;
    std::vector<cd> J((D + 1) * (D + 1) * 4);
    bspline::full_moments<D, false, false>(c, k, 0.0, J.data());
    std::vector<cd> ref;
    std::vector<double> scale;
    brute_moments(D, li, ri, lj, rj, t, w, a2, k, ref, scale);
    // Same terms in another order and another cosine: a few ulp of the
    // terms' magnitude per term.
    for (std::size_t e = 0; e < J.size(); ++e)
        EXPECT_LE(std::abs(J[e] - ref[e]), 1e-14 * scale[e] * n_qp) << "entry " << e;
}

// n_qp = 3: one short tile; n_qp = 9: 81 pairs, a full tile and a tail.
TEST(BsplineCore, FullMomentsMatchBruteForce) {
    check_full_moments<1>(3);
    check_full_moments<2>(3);
    check_full_moments<1>(9);
    check_full_moments<2>(9);
}

// Z[m, n] = j w mu sum_ab td(sm, sn) sum_pq c_p c'_q J[p][q](sm, sn)
//         - j/(w eps) sum_ab sum_{p,q>=1} p q c_p c'_q J[p-1][q-1](sm, sn).
TEST(BsplineCore, DenseAssemblyMatchesGalerkinSum) {
    constexpr int D = 1, D1 = 2;
    const std::size_t n_seg = 3;
    const std::vector<std::int64_t> supp{0, 1, 1, 2, 2, 0};
    const std::vector<double> polys{1.0, -0.5, 0.25, 2.0, -1.0, 0.5, 0.3, 0.7, 1.5, -0.2, 0.1, 0.9};
    std::vector<cd> J(D1 * D1 * n_seg * n_seg);
    for (std::size_t e = 0; e < J.size(); ++e)
        J[e] = cd(std::cos(1.0 + e), std::sin(0.3 * e));
    std::vector<double> td(n_seg * n_seg);
    for (std::size_t e = 0; e < td.size(); ++e)
        td[e] = std::cos(0.7 * e);
    const double omega = 2.0, eps = 0.5, mu = 0.7;
    std::vector<cd> Z(9);
    const bspline::MomentView Jv{J.data(), n_seg, n_seg};
    bspline::dense_assembly<D>(Jv, {supp.data(), polys.data(), 3},
                               bspline::RealTableWeight{td.data(), n_seg}, bspline::UnitWeight{},
                               omega, eps, mu, Z.data(), 0);
    for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 3; ++n) {
            cd zA = 0.0, zPhi = 0.0;
            double scale = 0.0;
            for (int a = 0; a < D1; ++a)
                for (int b = 0; b < D1; ++b) {
                    const std::size_t sm = supp[m * D1 + a], sn = supp[n * D1 + b];
                    for (int p = 0; p < D1; ++p)
                        for (int q = 0; q < D1; ++q) {
                            const double cp = polys[(m * D1 + a) * D1 + p];
                            const double cq = polys[(n * D1 + b) * D1 + q];
                            const cd Jpq = J[((p * D1 + q) * n_seg + sm) * n_seg + sn];
                            zA += td[sm * n_seg + sn] * cp * cq * Jpq;
                            scale += omega * mu * std::abs(cp * cq * Jpq);
                            if (p >= 1 && q >= 1) {
                                const cd Jm = J[(((p - 1) * D1 + q - 1) * n_seg + sm) * n_seg + sn];
                                zPhi += double(p * q) * cp * cq * Jm;
                                scale += std::abs(p * q * cp * cq * Jm) / (omega * eps);
                            }
                        }
                }
            const cd ref = cd(0.0, omega * mu) * zA - cd(0.0, 1.0 / (omega * eps)) * zPhi;
            // Sums of a few dozen terms in another association.
            EXPECT_LE(std::abs(Z[m * 3 + n] - ref), 1e-15 * scale * 16) << m << "," << n;
        }
}

TEST(AccelUtil, DegreeDispatch) {
    const auto twice = [](auto d) { return 2 * decltype(d)::value; };
    EXPECT_EQ(accel::dispatch_degree(1, "f", twice), 2);
    EXPECT_EQ(accel::dispatch_degree(2, "f", twice), 4);
    // A degree taken from an extent is not narrowed into range first.
    for (std::int64_t bad : {std::int64_t(0), std::int64_t(3), std::int64_t(-1),
                             (std::int64_t(1) << 32) + 1}) {
        try {
            accel::dispatch_degree(bad, "entry", twice, " (note)");
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "entry: max_d must be 1 or 2 (note)");
        }
    }
}

TEST(AccelUtil, SizeProductSaturates) {
    constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(accel::size_product(0, MAX), 0u);
    EXPECT_EQ(accel::size_product(3, 7), 21u);
    EXPECT_EQ(accel::size_product(std::size_t(1) << 32, std::size_t(1) << 31),
              std::size_t(1) << 63);
    EXPECT_EQ(accel::size_product(std::size_t(1) << 32, std::size_t(1) << 32), MAX);
    EXPECT_EQ(accel::size_product(MAX / 3 + 1, 3), MAX);
}

} // namespace
