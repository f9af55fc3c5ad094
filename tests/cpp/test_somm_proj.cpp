// The remainder-grid stencil against its defining properties, the clamp of
// non-finite lattice coordinates, and the fused block's tiled pair path
// against the scalar pair evaluation.
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "_somm_proj_inline.h"
#include "_somm_fused_tile_inline.h"

using somm_proj::cd;

TEST(SommProj, LagrangeReproducesCubics) {
    // Four-point weights sum monomials up to degree 3 at the nodes exactly;
    // the residual is rounding of terms up to u^3 ~ 3e3.
    for (double u : {-2.5, 0.0, 0.3, 1.5, 2.0, 4.7, 13.0}) {
        double w[4];
        somm_proj::lagrange4(u, w);
        for (int p = 0; p < 4; ++p) {
            long double s = 0.0L;
            for (int i = 0; i < 4; ++i)
                s += w[i] * std::pow(static_cast<long double>(i), p);
            EXPECT_NEAR(static_cast<double>(s), std::pow(u, p), 1e-12 * (1.0 + std::pow(std::fabs(u), 3)));
        }
    }
    double w[4];
    somm_proj::lagrange4(2.0, w);
    EXPECT_EQ(w[0], 0.0);
    EXPECT_EQ(w[2], 1.0);
}

TEST(SommProj, StencilStartStaysInsideLattice) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double u;
    EXPECT_EQ(somm_proj::stencil_start(5.25, 10, u), 4);
    EXPECT_EQ(u, 1.25);
    EXPECT_EQ(somm_proj::stencil_start(0.5, 10, u), 0);
    EXPECT_EQ(u, 0.5);
    EXPECT_EQ(somm_proj::stencil_start(9.5, 10, u), 6);
    EXPECT_EQ(u, 3.5);
    EXPECT_EQ(somm_proj::stencil_start(-1e300, 10, u), 0);
    EXPECT_EQ(somm_proj::stencil_start(1e300, 10, u), 6);
    EXPECT_EQ(somm_proj::stencil_start(inf, 10, u), 6);
    EXPECT_EQ(somm_proj::stencil_start(-inf, 4, u), 0);
    EXPECT_EQ(somm_proj::stencil_start(nan, 10, u), 0);
    EXPECT_TRUE(std::isnan(u));
}

TEST(SommProj, TangentDecomposition) {
    double ux, uy, th, tz;
    somm_proj::tangent_decomp(0.0, 0.0, 1.0, ux, uy, th, tz);
    EXPECT_EQ(ux, 1.0);
    EXPECT_EQ(uy, 0.0);
    EXPECT_EQ(th, 0.0);
    somm_proj::tangent_decomp(-0.6, 0.8, 0.5, ux, uy, th, tz);
    EXPECT_DOUBLE_EQ(ux, -0.6);
    EXPECT_DOUBLE_EQ(uy, 0.8);
    EXPECT_EQ(th, 1.0);
    EXPECT_EQ(tz, 0.5);
}

// Six random tables on overlapping lattices; the pair block of random node
// sets (q = 9, two tiles) against proj_one pair by pair.
TEST(SommProj, FusedPairBlockMatchesProjOne) {
    std::mt19937_64 gen(11);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> ud(-1.0, 1.0);
    std::vector<std::vector<cd>> tabs(6);
    somm_proj::GridView G{};
    for (int r = 0; r < 6; ++r) {
        tabs[r].resize(4 * 8 * 7);
        for (cd &v : tabs[r])
            v = cd(nd(gen), nd(gen));
        G.vptr[r] = tabs[r].data();
        G.nR[r] = 8;
        G.nTh[r] = 7;
        G.rr0[r] = 1.5 * (r / 2);
        G.rdr[r] = 0.3;
        G.rth0[r] = 0.8 * (r % 2);
        G.rdth[r] = 0.15;
    }
    G.r1_max = 5.0;
    G.r_break = 1.5;
    G.r_near = 3.0;
    G.th_split = 0.8;
    G.tiny = 5e-12;
    G.half_pi = 1.5707963267948966;
    G.n_reg = 6;
    const std::size_t q = 9;
    std::vector<double> on(3 * q), sn(3 * q);
    for (std::size_t i = 0; i < q; ++i) {
        on[3 * i] = 2.0 * ud(gen);
        on[3 * i + 1] = 2.0 * ud(gen);
        on[3 * i + 2] = 0.6 + ud(gen) * 0.5;
        sn[3 * i] = 2.0 * ud(gen);
        sn[3 * i + 1] = 2.0 * ud(gen);
        sn[3 * i + 2] = 0.6 + ud(gen) * 0.5;
    }
    sn[0] = on[0];  // one pair straight above the other
    sn[1] = on[1];
    const double to[3] = {0.36, -0.48, 0.8};
    double ux, uy, th, tz;
    somm_proj::tangent_decomp(0.6, 0.0, 0.8, ux, uy, th, tz);
    std::vector<cd> blk(q * q);
    somm_proj::FusedTile tile;
    somm_proj::fused_pair_block(G, 0.1, 2.3, on.data(), to, sn.data(), q, ux, uy, th, tz, tile,
                                blk.data());
    for (std::size_t k = 0; k < q; ++k)
        for (std::size_t l = 0; l < q; ++l) {
            const cd ref = somm_proj::proj_one(G, 0.1, 2.3, on[3 * k], on[3 * k + 1],
                                               on[3 * k + 2], to[0], to[1], to[2], sn[3 * l],
                                               sn[3 * l + 1], sn[3 * l + 2], ux, uy, th, tz);
            // same stencil and region; the vector functions differ by ulps
            EXPECT_LE(std::abs(blk[k * q + l] - ref), 1e-13 * (1.0 + std::abs(ref)));
        }
}
