// The remainder-grid stencil against its defining properties, the clamp of
// non-finite lattice coordinates, the fused block's tiled pair path against
// the scalar pair evaluation, and the projection and fused-block regions
// against a closed-form field summed by brute force.
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "somm/_somm_fused_inline.h"
#include "somm/_somm_fused_tile_inline.h"
#include "somm/_somm_proj_batch_inline.h"
#include "somm/_somm_proj_inline.h"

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

namespace {

// Six regions whose tables sample bicubic surfaces, different in every
// region and surface: the 4 x 4 stencil reproduces them exactly (also when it
// extrapolates), so the remainder field is known in closed form.
struct PolyGrid {
    static constexpr int NR = 8, NTH = 8;
    cd coef[6][4][4][4]; // [region][surface][power of R1][power of theta]
    std::vector<std::vector<cd>> tabs;
    somm_proj::GridView G{};

    explicit PolyGrid(unsigned seed) : tabs(6) {
        std::mt19937_64 gen(seed);
        std::normal_distribution<double> nd;
        for (auto &reg : coef)
            for (auto &sf : reg)
                for (int a = 0; a < 4; ++a)
                    for (int b = 0; b < 4; ++b)
                        sf[a][b] = cd(nd(gen), nd(gen)) / double(1 + a + b);
        const double r0[3] = {0.1, 1.3, 2.8}, th0[2] = {0.0, 0.6}, dth[2] = {0.12, 0.15};
        for (int r = 0; r < 6; ++r) {
            G.rr0[r] = r0[r / 2];
            G.rdr[r] = 0.25;
            G.rth0[r] = th0[r % 2];
            G.rdth[r] = dth[r % 2];
            G.nR[r] = NR;
            G.nTh[r] = NTH;
            tabs[r].resize(4 * NR * NTH);
            for (int sf = 0; sf < 4; ++sf)
                for (int i = 0; i < NR; ++i)
                    for (int j = 0; j < NTH; ++j)
                        tabs[r][(sf * NR + i) * NTH + j] =
                            surface(r, sf, G.rr0[r] + i * G.rdr[r], G.rth0[r] + j * G.rdth[r]);
            G.vptr[r] = tabs[r].data();
        }
        G.r1_max = 5.0;
        G.r_break = 1.5;
        G.r_near = 3.0;
        G.th_split = 0.7;
        G.tiny = G.r1_max * 1e-12;
        G.half_pi = 1.5707963267948966;
        G.n_reg = 6;
    }

    cd surface(int reg, int sf, double r, double th) const {
        cd v = 0.0;
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                v += coef[reg][sf][a][b] * std::pow(r, a) * std::pow(th, b);
        return v;
    }

    // Bound of |surface| at (r, th): what the stencil's rounding scales with.
    double bound(int reg, double r, double th) const {
        double m = 0.0;
        for (int sf = 0; sf < 4; ++sf)
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b)
                    m += std::abs(coef[reg][sf][a][b]) * std::pow(r, a) * std::pow(th, b);
        return m;
    }
};

struct Field {
    cd value;
    double scale; // bound of the terms' magnitudes
};

// t_o . E . t_s in vector form: the source's image below the ground at
// distance r1, rho-hat the horizontal direction from the source to the
// observer (the source tangent's horizontal direction, else x-hat, when the
// observer is straight above), E = g [(tz IrhoV + (t_h.rho) IrhoH) rho-hat +
// ((t_h x rho)_z IphiH) phi-hat + (tz IzV - (t_h.rho) IrhoV) z-hat] with
// g = e^{-jk r1}/r1; the surfaces of the region of (min(r1, r1_max), theta).
Field closed_form(const PolyGrid &P, double gz, double k, const double *o, const double *to,
                  const double *s, const double *ts) {
    const somm_proj::GridView &G = P.G;
    const double dx = o[0] - s[0], dy = o[1] - s[1], hh = (o[2] - gz) + (s[2] - gz);
    const double rho = std::sqrt(dx * dx + dy * dy);
    const double r1 = std::sqrt(dx * dx + dy * dy + hh * hh);
    const double th = std::min(std::max(std::atan2(hh, rho), 0.0), G.half_pi);
    const double rc = std::min(r1, G.r1_max);
    const int zone = rc <= G.r_break ? 0 : (rc <= G.r_near ? 1 : 2);
    const int reg = 2 * zone + (th > G.th_split ? 1 : 0);
    cd I[4];
    for (int sf = 0; sf < 4; ++sf)
        I[sf] = P.surface(reg, sf, rc, th);
    const double thz = std::sqrt(ts[0] * ts[0] + ts[1] * ts[1]);
    double ex = 1.0, ey = 0.0;
    if (rho > G.tiny) {
        ex = dx / rho;
        ey = dy / rho;
    } else if (thz > 1e-12) {
        ex = ts[0] / thz;
        ey = ts[1] / thz;
    }
    const double hdot = ts[0] * ex + ts[1] * ey, hcross = ts[0] * ey - ts[1] * ex;
    const cd g = std::exp(cd(0.0, -k * r1)) / r1;
    const cd e_rho = g * (ts[2] * I[0] + hdot * I[2]);
    const cd e_phi = g * (hcross * I[3]);
    const cd e_z = g * (ts[2] * I[1] - hdot * I[0]);
    const cd v = to[0] * (ex * e_rho - ey * e_phi) + to[1] * (ey * e_rho + ex * e_phi) + to[2] * e_z;
    return {v, P.bound(reg, rc, th) / r1};
}

std::vector<double> random_points(std::mt19937_64 &gen, std::size_t n, double gz) {
    std::uniform_real_distribution<double> ud(-1.0, 1.0);
    std::vector<double> p(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        p[3 * i] = 1.5 * ud(gen);
        p[3 * i + 1] = 1.5 * ud(gen);
        p[3 * i + 2] = gz + 0.6 + 0.55 * ud(gen);
    }
    return p;
}

std::vector<double> random_tangents(std::mt19937_64 &gen, std::size_t n) {
    std::normal_distribution<double> nd;
    std::vector<double> t(3 * n);
    for (double &v : t)
        v = nd(gen);
    return t;
}

constexpr double GZ = -0.2, K = 2.3;

} // namespace

// Every pair of the row region against the closed form: regions, stencils
// and lattices of all six tables, a pair straight above its source (vertical
// and slanted source tangents) and one beyond r1_max (table at r1_max, phase
// and 1/r1 at the true distance).
TEST(SommProj, HalfspaceRowsMatchClosedForm) {
    const PolyGrid P(5);
    std::mt19937_64 gen(17);
    const std::size_t M = 37, S = 23;
    std::vector<double> obs = random_points(gen, M, GZ), src = random_points(gen, S, GZ);
    std::vector<double> t_obs = random_tangents(gen, M), t_src = random_tangents(gen, S);
    obs[0] = src[0];
    obs[1] = src[1];
    obs[3] = src[3];
    obs[4] = src[4];
    t_src[3] = t_src[4] = 0.0;
    obs[6] = 6.0;
    const somm_proj::PairSets p{obs.data(), t_obs.data(), src.data(), t_src.data(),
                                std::ptrdiff_t(M), std::ptrdiff_t(S)};
    std::vector<cd> out(M * S);
    somm_proj::halfspace_rows(P.G, GZ, K, p, out.data(), 0);
    for (std::size_t m = 0; m < M; ++m)
        for (std::size_t s = 0; s < S; ++s) {
            const Field f = closed_form(P, GZ, K, &obs[3 * m], &t_obs[3 * m], &src[3 * s],
                                        &t_src[3 * s]);
            const double tmag = std::sqrt(t_obs[3 * m] * t_obs[3 * m] +
                                          t_obs[3 * m + 1] * t_obs[3 * m + 1] +
                                          t_obs[3 * m + 2] * t_obs[3 * m + 2]) *
                                std::sqrt(t_src[3 * s] * t_src[3 * s] +
                                          t_src[3 * s + 1] * t_src[3 * s + 1] +
                                          t_src[3 * s + 2] * t_src[3 * s + 2]);
            // rounding of 16-point stencils whose weights sum to at most ~10
            // in magnitude over values bounded by f.scale
            EXPECT_LE(std::abs(out[m * S + s] - f.value), 1e-13 * f.scale * tmag)
                << "pair " << m << ", " << s;
        }
}

TEST(SommProj, RegionsStopOnARaisedFlag) {
    const PolyGrid P(5);
    std::mt19937_64 gen(3);
    std::vector<double> pts = random_points(gen, 4, GZ), tan = random_tangents(gen, 4);
    std::int32_t flag = 1;
    const auto addr = reinterpret_cast<std::uintptr_t>(&flag);
    std::vector<cd> out(16);
    const somm_proj::PairSets p{pts.data(), tan.data(), pts.data(), tan.data(), 4, 4};
    EXPECT_THROW(somm_proj::halfspace_rows(P.G, GZ, K, p, out.data(), addr), AbortedError);

    somm::FusedCall c{};
    const std::int64_t loc[1] = {0};
    const double w[1] = {1.0}, poly[1] = {1.0};
    c.obs_nodes = c.src_nodes = pts.data();
    c.obs_tang = c.src_tang = tan.data();
    c.W_obs = c.W_src = w;
    c.loc_I = c.loc_J = loc;
    c.pI = c.pJ = poly;
    c.nsI = c.nsJ = c.q = c.d1 = c.nI = c.nJ = 1;
    c.ground_z = GZ;
    c.k = K;
    const somm::FusedPlan plan = somm::fused_plan(1, 1, 1, 1, 0);
    cd q = 0.0;
    EXPECT_THROW(somm::fused_block(c, P.G, plan, &q, addr), AbortedError);
}

// Band sizes from the byte budget: (d+1)^2 nsJ 16 bytes per observer
// segment, 64 MiB for a budget of 0, at least one and at most nsI segments;
// sizes past size_t refused.
TEST(SommProj, FusedPlanBands) {
    struct Case {
        std::size_t d1, q, nsI, nsJ, budget, band;
        bool fits;
    };
    const std::size_t big = std::size_t(1) << 33;
    const Case cases[] = {
        {3, 4, 9, 7, 0, 9, true},
        {3, 4, 9, 7, 1, 1, true},
        {3, 4, 9, 7, 3 * 9 * 7 * 16, 3, true},
        {3, 4, 9, 7, 3 * 9 * 7 * 16 + 5, 3, true},
        {3, 4, 9, 7, 3 * 9 * 7 * 16 - 1, 2, true},
        {2, 4, 200000, 1000, 0, 67108864 / (4 * 1000 * 16), true},
        {2, 4, 5, 0, 0, 5, true},
        {2, 4, 0, 3, 0, 1, true},
        {big, 1, 0, 1, 0, 0, false},  // (d+1)^2
        {3, big, 1, 1, 0, 0, false},  // q^2
        {std::size_t(1) << 30, 0, 0, 16, 0, 0, false}, // moment bytes
    };
    for (const Case &t : cases) {
        const somm::FusedPlan p = somm::fused_plan(t.d1, t.q, t.nsI, t.nsJ, t.budget);
        EXPECT_EQ(p.fits, t.fits) << t.d1 << " " << t.q << " " << t.nsJ;
        if (!t.fits)
            continue;
        EXPECT_EQ(p.band, t.band) << t.nsI << " " << t.nsJ << " " << t.budget;
        EXPECT_EQ(p.row_elems, t.d1 * t.d1 * t.nsJ);
        EXPECT_GE(p.slot_len, t.q * t.q + t.d1 * t.q);
        EXPECT_LT(p.slot_len, t.q * t.q + t.d1 * t.q + 8);
    }
}

// The banded block against the Galerkin sum written out term by term over
// the closed-form field: Q[m, n] = sum pI[m,a,p] pJ[n,b,P] W_obs[p,i,k]
// F(i,k; j,l) W_src[P,j,l] over in-range slots, for one band and for bands of
// one and of two observer segments.
TEST(SommProj, FusedBlockMatchesBruteForceSum) {
    const PolyGrid P(8);
    std::mt19937_64 gen(29);
    std::normal_distribution<double> nd;
    const std::size_t nsI = 5, nsJ = 4, q = 3, d1 = 3, nI = 6, nJ = 5;
    const std::vector<double> on = random_points(gen, nsI * q, GZ);
    const std::vector<double> sn = random_points(gen, nsJ * q, GZ);
    const std::vector<double> ot = random_tangents(gen, nsI), stn = random_tangents(gen, nsJ);
    std::vector<double> wo(d1 * nsI * q), ws(d1 * nsJ * q), pi(nI * d1 * d1), pj(nJ * d1 * d1);
    for (auto *v : {&wo, &ws, &pi, &pj})
        for (double &x : *v)
            x = nd(gen);
    std::vector<std::int64_t> li(nI * d1), lj(nJ * d1);
    for (std::size_t m = 0; m < nI; ++m)
        for (std::size_t a = 0; a < d1; ++a)
            li[m * d1 + a] = std::int64_t((m + 2 * a) % nsI);
    for (std::size_t n = 0; n < nJ; ++n)
        for (std::size_t b = 0; b < d1; ++b)
            lj[n * d1 + b] = std::int64_t((3 * n + b) % nsJ);
    li[1] = -1;  // out-of-range slots contribute nothing
    li[7] = 5;
    lj[4] = 4;
    lj[9] = -2;

    std::vector<cd> ref(nI * nJ, 0.0);
    std::vector<double> scale(nI * nJ, 0.0);
    for (std::size_t m = 0; m < nI; ++m)
        for (std::size_t n = 0; n < nJ; ++n)
            for (std::size_t a = 0; a < d1; ++a)
                for (std::size_t b = 0; b < d1; ++b) {
                    const std::int64_t i = li[m * d1 + a], j = lj[n * d1 + b];
                    if (i < 0 || i >= std::int64_t(nsI) || j < 0 || j >= std::int64_t(nsJ))
                        continue;
                    for (std::size_t k = 0; k < q; ++k)
                        for (std::size_t l = 0; l < q; ++l) {
                            const Field f = closed_form(P, GZ, K, &on[3 * (i * q + k)], &ot[3 * i],
                                                        &sn[3 * (j * q + l)], &stn[3 * j]);
                            for (std::size_t pp = 0; pp < d1; ++pp)
                                for (std::size_t PP = 0; PP < d1; ++PP) {
                                    const double c = pi[(m * d1 + a) * d1 + pp] *
                                                     pj[(n * d1 + b) * d1 + PP] *
                                                     wo[(pp * nsI + i) * q + k] *
                                                     ws[(PP * nsJ + j) * q + l];
                                    ref[m * nJ + n] += c * f.value;
                                    scale[m * nJ + n] += std::abs(c) * f.scale;
                                }
                        }
                }

    somm::FusedCall c{};
    c.obs_nodes = on.data();
    c.obs_tang = ot.data();
    c.W_obs = wo.data();
    c.src_nodes = sn.data();
    c.src_tang = stn.data();
    c.W_src = ws.data();
    c.loc_I = li.data();
    c.loc_J = lj.data();
    c.pI = pi.data();
    c.pJ = pj.data();
    c.nsI = nsI;
    c.nsJ = nsJ;
    c.q = q;
    c.d1 = d1;
    c.nI = nI;
    c.nJ = nJ;
    c.ground_z = GZ;
    c.k = K;
    const std::size_t row_bytes = d1 * d1 * nsJ * 16;
    for (std::size_t budget : {std::size_t(0), std::size_t(1), 2 * row_bytes}) {
        const somm::FusedPlan plan = somm::fused_plan(d1, q, nsI, nsJ, budget);
        ASSERT_TRUE(plan.fits);
        std::vector<cd> Q(nI * nJ, 0.0);
        somm::fused_block(c, P.G, plan, Q.data(), 0);
        // each pair value to the stencil's rounding (as above), then sums of
        // (d+1)^4 q^2 products regrouped
        for (std::size_t e = 0; e < nI * nJ; ++e)
            EXPECT_LE(std::abs(Q[e] - ref[e]), 1e-13 * scale[e]) << "budget " << budget << ", " << e;
    }
}
