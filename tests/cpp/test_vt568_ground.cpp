// Cores of the below-ground and transmitted six integrals: the
// self-convergence figure, exact identities of the integrands and the batch
// cores against closed forms and the half-space evaluator.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "green_closed_form.h"
#include "somm/_somm_halfspace_inline.h"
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

// ---------------------------------------------------------------------------
// The batch cores, one contour run per node in parallel.

namespace {

// 8-point Gauss-Legendre rule on [-1, 1] (fine and coarse alike).
const double GX8[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                       -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                       0.7966664774136267,  0.9602898564975363};
const double GW8[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                       0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                       0.2223810344533745, 0.1012285362903763};

constexpr int N_NODES = 4;

// Result arrays of a batch of N_NODES nodes.
struct Rows {
    cd values[N_NODES * 6];
    std::int32_t tail[N_NODES], head[N_NODES];
    bool converged[N_NODES], accelerated[N_NODES];
    double selfconv[N_NODES];

    vt568::SixRows view() { return {values, tail, head, converged, accelerated, selfconv}; }
};

const vt568::RulePair RULES{GX8, GW8, GX8, GW8, 8, 8};
const vt568::SixRun RUN{1e-10, 10, 0.5, true, 1e-6, 6, 0.4, 200};

} // namespace

// With both media the same the transmitted pair sees one homogeneous space:
// column 5 is e^(-jkR)/R and column 1 is (d^2/dZ^2 + k^2) e^(-jkR)/R / k^2,
// Z = z + |zp|, in either orientation. Tolerance 1e-8 of |e^(-jkR)/R|:
// the runs ask for 1e-10, the rest is the 8-point panels' truncation.
TEST(Vt568Batch, TransmittedIsTheSommerfeldIdentityInOneMedium) {
    const double rho[N_NODES] = {0.0, 0.4, 1.3, 0.05};
    const double z[N_NODES] = {0.3, 0.1, 0.6, 0.02};
    const double zp[N_NODES] = {-0.2, -0.5, -0.1, -0.03};
    for (bool swap : {false, true}) {
        Rows out;
        const vt568_trans::TransBatch b{K0, cd(K0, 0.0), rho, z, zp, N_NODES, swap};
        vt568_trans::six_transmitted_batch(b, RUN, RULES, out.view());
        for (int i = 0; i < N_NODES; ++i) {
            const double Z = z[i] - zp[i];
            const cd g = green::g0(K0, rho[i], Z);
            const cd i1 = (green::g0_zz(K0, rho[i], Z) + K0 * K0 * g) / (K0 * K0);
            const double tol = 1e-8 * std::abs(g);
            EXPECT_LE(std::abs(out.values[6 * i + 5] - g), tol) << i << " swap " << swap;
            EXPECT_LE(std::abs(out.values[6 * i + 1] - i1), tol) << i << " swap " << swap;
            EXPECT_TRUE(out.converged[i]) << i;
            EXPECT_GE(out.selfconv[i], 0.0) << i;
            EXPECT_LT(out.selfconv[i], 1e-3) << i;
        }
    }
}

// The below/below integrands carry the half-space's interface terms with
// the lower medium in the air's place: with a lossless upper medium k_p the
// engine's batch must give the half-space evaluator's integrals for a ground
// of permittivity (k_p / k_m)^2, column 2 with the opposite sign (its J1
// factor enters with a minus here). Two integrators on different paths;
// tolerance 1e-7 of the row's largest value (both ask for 1e-10).
TEST(Vt568Batch, BelowMatchesTheHalfSpaceEvaluatorWithMediaSwapped) {
    const double k_m = 1.0, k_p = 2.0;
    const double rho[N_NODES] = {0.0, 0.5, 2.0, 3.0};
    const double h[N_NODES] = {0.7, 0.3, 0.8, 0.4};
    Rows out;
    const vt568_below::BelowBatch b{k_p, cd(k_m, 0.0), rho, h, N_NODES};
    vt568_below::six_below_batch(b, RUN, RULES, out.view());
    cd ref[N_NODES * 6];
    CancelState cancel(0);
    const somm::SixBatch hs{cd(4.0, 0.0), k_m, rho, h, N_NODES, 1e-10, 0};
    somm::six_integrals_batch(hs, cancel, ref);
    for (int i = 0; i < N_NODES; ++i) {
        double size = 0.0;
        for (int c = 0; c < 6; ++c)
            size = std::max(size, std::abs(ref[6 * i + c]));
        ASSERT_GT(size, 0.0);
        for (int c = 0; c < 6; ++c) {
            const cd want = c == 2 ? -ref[6 * i + c] : ref[6 * i + c];
            EXPECT_LE(std::abs(out.values[6 * i + c] - want), 1e-7 * size) << i << " col " << c;
        }
        EXPECT_TRUE(out.converged[i]) << i;
    }
}
