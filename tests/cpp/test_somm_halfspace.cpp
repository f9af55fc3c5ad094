// Cylinder functions and reductions of the half-space evaluator against
// mpmath values (30 digits), and the edge cases of their switches.
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "somm/_somm_halfspace_inline.h"

using somm::cd;

namespace {

struct BesselCase {
    cd x, j0, j1x, h0_half, h1x_half;
};

// mpmath: besselj(0, x), besselj(1, x)/x, hankel2(0, x)/2, hankel2(1, x)/(2x).
const BesselCase CASES[] = {
    {{1.0, 0.0}, {0.76519768655796655, 0.0}, {0.44005058574493352, 0.0},
     {0.38259884327898328, -0.044128482107838479}, {0.22002529287246676, 0.39060641065014436}},
    {{3.0, -2.0}, {-1.2492348796074222, 0.94798379205773478}, {-0.013962890364610424, 0.41101875983654253},
     {-0.0088966351519972976, -0.02640970224857769}, {0.0082668210946710007, 0.0013666671923221775}},
    {{12.0, 0.0}, {0.047689310796833537, 0.0}, {-0.018620592040885634, 0.0},
     {0.023844655398416768, 0.11261865631718072}, {-0.0093102960204428172, 0.0023791340942040217}},
    {{12.000001, 0.0}, {0.047689534243904872, 0.0}, {-0.018620584963335969, 0.0},
     {0.023844767121952436, 0.11261862776751647}, {-0.0093102924816679844, 0.002379143082567386}},
    {{20.0, -0.5}, {0.18790281144367747, 0.034997465487194929}, {0.0039243034304200698, -0.0041617483508302013},
     {0.050870177807371, -0.018357098798123719}, {0.00091853309491778216, 0.0025459446423954489}},
    {{40.0, 3.0}, {0.026857881747074722, -1.2620328562849056}, {0.031530643674719074, -0.0021014136238318539},
     {0.026557870126374445, -1.2651537021730486}, {0.031453375773238692, -0.0020890794358612797}},
    {{0.5, -7.0}, {150.64619056892836, 75.170399756533819}, {20.481975908237202, 8.5999782636942612},
     {6.8802392640826467e-5, 0.00011621563409268233}, {-1.1788898958115381e-5, -1.6856238163666465e-5}},
};

// Absolute error against max(1, |J0|): the series near |x| = 12 sums terms of
// about 4e3 to results of order 0.05, and the asymptotic sums just above 12
// stop at their smallest term (~e^{-2|x|}); 1e-13 elsewhere.
double tolerance(const cd &x) { return std::abs(std::abs(x) - 12.0) < 0.5 ? 2e-11 : 1e-13; }

} // namespace

TEST(SommBessel, MatchesMpmath) {
    for (const BesselCase &c : CASES) {
        cd j0, j1x, h0, h1x;
        somm::bessel_j0_j1x(c.x, j0, j1x);
        somm::hankel2_half(c.x, h0, h1x);
        const double tol = tolerance(c.x) * std::max(1.0, std::abs(c.j0));
        EXPECT_LE(std::abs(j0 - c.j0), tol) << c.x;
        EXPECT_LE(std::abs(j1x - c.j1x), tol) << c.x;
        EXPECT_LE(std::abs(h0 - c.h0_half), tol) << c.x;
        EXPECT_LE(std::abs(h1x - c.h1x_half), tol) << c.x;
    }
}

TEST(SommBessel, ZeroArgumentIsExact) {
    cd j0, j1x;
    somm::bessel_j0_j1x(0.0, j0, j1x);
    EXPECT_EQ(j0, cd(1.0, 0.0));
    EXPECT_EQ(j1x, cd(0.5, 0.0));
}

TEST(SommBessel, SwitchAtTwelveInclusive) {
    // |x| = 12 is summed by the power series, the next double up asymptotically.
    cd j0, j1x, s0, s1;
    somm::bessel_j0_j1x(12.0, j0, j1x);
    somm::j01_series(12.0, s0, s1);
    EXPECT_EQ(j0, s0);
    EXPECT_EQ(j1x, s1);
    const double above = std::nextafter(12.0, 13.0);
    somm::bessel_j0_j1x(above, j0, j1x);
    somm::j01_series(above, s0, s1);
    EXPECT_NE(j0, s0);
}

TEST(SommBessel, SecondKindOnlyLeavesFirstKindSumsAtOne) {
    cd s0m, s1m, s0p = 7.0, s1p = 7.0;
    somm::hankel_asym_sums(cd(20.0, -1.0), false, s0m, s1m, s0p, s1p);
    EXPECT_EQ(s0p, cd(1.0));
    EXPECT_EQ(s1p, cd(1.0));
    EXPECT_NE(s0m, cd(1.0));
}

TEST(SommSix, AbsmaxSkipsNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    somm::Six s;
    s.v[0] = cd(nan, 0.0);
    s.v[3] = cd(3.0, 4.0);
    s.v[5] = cd(-2.0, 0.0);
    EXPECT_EQ(somm::absmax(s), 5.0);
    somm::Six all_nan;
    for (cd &v : all_nan.v)
        v = cd(nan, nan);
    EXPECT_EQ(somm::absmax(all_nan), 0.0);
    EXPECT_EQ(somm::absmax_diff(s, s), 0.0); // NaN - NaN stays out too
}

TEST(SommRule, IntegratesDegree47Exactly) {
    // int_{-1}^{1} x^(2m) = 2/(2m+1); odd powers vanish by the symmetric table.
    for (int m = 0; m <= 23; ++m) {
        double s = 0.0;
        for (int i = 0; i < somm::GN; ++i)
            s += somm::GW[i] * std::pow(somm::GX[i], 2 * m);
        EXPECT_NEAR(s, 2.0 / (2 * m + 1), 4e-16) << m;
    }
    for (int i = 0; i < somm::GN; ++i) {
        EXPECT_EQ(somm::GX[i], -somm::GX[somm::GN - 1 - i]);
        EXPECT_EQ(somm::GW[i], somm::GW[somm::GN - 1 - i]);
    }
}

// ---------------------------------------------------------------------------
// The four-lane twins.

namespace {

struct IntegrandRow {
    int form;
    double rho, h, lam_re, lam_im;
    double v[12];
};

const IntegrandRow INTEGRAND_ROWS[] = {
#include "somm_integrand_ref_table.inc"
};

somm::SommCtx table_ctx(const IntegrandRow &r) {
    const double k2 = 2.0 * somm::SPI;
    return {r.rho, r.h, k2 * std::sqrt(cd(10.0, -5.0)), cd(k2, 0.0), r.form == 1,
            k2 * k2 * cd(9.0, -5.0)};
}

double rel_err(const cd *got, const double *ref) {
    double m = 0.0, d = 0.0;
    for (int i = 0; i < 6; ++i) {
        const cd want(ref[2 * i], ref[2 * i + 1]);
        m = std::max(m, std::abs(want));
        d = std::max(d, std::abs(got[i] - want));
    }
    return d / m;
}

// Bound on the error relative to the row's largest value, from the cylinder
// functions: the power series (|x| <= 12) sum terms up to ~e^{|x|} times
// the result, and in the Hankel form J and Y exceed H^(2) by a further
// e^{2 |Im x|} below the real axis, each term carrying ~1e-16; the
// asymptotic sums (|x| > 12) stop at their smallest term, ~e^{-2|x|}.
double row_tolerance(const IntegrandRow &r) {
    const cd x = cd(r.lam_re, r.lam_im) * r.rho;
    const double ax = std::abs(x);
    if (ax > 12.0)
        return std::max(5e-14, std::exp(-2.0 * ax));
    const double below = r.form == 2 ? std::exp(2.0 * std::max(0.0, -x.imag())) : 1.0;
    return std::max(5e-14, 2e-16 * std::exp(ax) * below);
}

} // namespace

TEST(SommLanes, IntegrandMatchesMpmath) {
    constexpr int n = sizeof(INTEGRAND_ROWS) / sizeof(INTEGRAND_ROWS[0]);
    static_assert(n % 4 == 0, "rows come in groups of four lanes");
    for (int g = 0; g < n; g += 4) {
        const somm::SommCtx c = table_ctx(INTEGRAND_ROWS[g]);
        cd lam[4];
        for (int l = 0; l < 4; ++l)
            lam[l] = cd(INTEGRAND_ROWS[g + l].lam_re, INTEGRAND_ROWS[g + l].lam_im);
        cd f[6][4];
        somm::integrand_six_lanes(c, lam, f);
        for (int l = 0; l < 4; ++l) {
            const IntegrandRow &r = INTEGRAND_ROWS[g + l];
            cd lane[6], scalar[6];
            for (int i = 0; i < 6; ++i)
                lane[i] = f[i][l];
            somm::integrand_six(c, lam[l], scalar);
            const double tol = row_tolerance(r);
            EXPECT_LE(rel_err(lane, r.v), tol) << "lane " << l << " at " << lam[l];
            EXPECT_LE(rel_err(scalar, r.v), tol) << "scalar at " << lam[l];
        }
    }
}

TEST(SommLanes, CylinderFunctionsMatchMpmath) {
    // Each register mixes power-series and asymptotic lanes.
    constexpr int n = sizeof(CASES) / sizeof(CASES[0]);
    for (int g = 0; g < n; g += 4) {
        cd x[4];
        for (int l = 0; l < 4; ++l)
            x[l] = CASES[(g + l) % n].x;
        __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        somm::C4 j0, j1x, h0, h1x;
        somm::bessel_j0_j1x_lanes(somm::c4_load(x), j0, j1x, ok);
        somm::hankel2_half_lanes(somm::c4_load(x), h0, h1x, ok);
        EXPECT_EQ(_mm256_movemask_pd(ok), 0xf);
        cd v[4][4];
        somm::c4_store(j0, v[0]);
        somm::c4_store(j1x, v[1]);
        somm::c4_store(h0, v[2]);
        somm::c4_store(h1x, v[3]);
        for (int l = 0; l < 4; ++l) {
            const BesselCase &c = CASES[(g + l) % n];
            const double tol = tolerance(c.x) * std::max(1.0, std::abs(c.j0));
            EXPECT_LE(std::abs(v[0][l] - c.j0), tol) << c.x;
            EXPECT_LE(std::abs(v[1][l] - c.j1x), tol) << c.x;
            EXPECT_LE(std::abs(v[2][l] - c.h0_half), tol) << c.x;
            EXPECT_LE(std::abs(v[3][l] - c.h1x_half), tol) << c.x;
        }
    }
}

TEST(SommLanes, ZeroArgumentLaneIsExactBesideLongSeries) {
    // Lane 0 stops after its first term while lane 1 runs ~40 terms.
    const cd x[4] = {0.0, cd(11.9, 0.1), cd(0.0, 3.0), cd(12.5, 0.0)};
    __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    somm::C4 j0, j1x;
    somm::bessel_j0_j1x_lanes(somm::c4_load(x), j0, j1x, ok);
    cd a[4], b[4];
    somm::c4_store(j0, a);
    somm::c4_store(j1x, b);
    EXPECT_EQ(a[0], cd(1.0, 0.0));
    EXPECT_EQ(b[0], cd(0.5, 0.0));
}

TEST(SommLanes, LaneOnABranchPointIsNonFinite) {
    // gamma2 = 0 at lambda = k2, where 1/gamma2 is infinite: that lane's six
    // values are non-finite and its neighbours' are not disturbed.
    const double k2 = 2.0 * somm::SPI;
    const somm::SommCtx c{0.3, 0.5, k2 * std::sqrt(cd(10.0, -5.0)), cd(k2, 0.0), true,
                          k2 * k2 * cd(9.0, -5.0)};
    const cd lam[4] = {cd(1.0, 0.2), cd(k2, 0.0), cd(3.0, 0.2), cd(6.2, 0.3)};
    cd f[6][4];
    somm::integrand_six_lanes(c, lam, f);
    for (int l = 0; l < 4; ++l) {
        bool finite = true;
        for (int i = 0; i < 6; ++i)
            finite = finite && std::isfinite(f[i][l].real()) && std::isfinite(f[i][l].imag());
        EXPECT_EQ(finite, l != 1) << l;
    }
}

TEST(SommLanes, ExpWithinAnUlpAndEdgesAsLibm) {
    // Against long double expl (64-bit significand, an independent
    // reference): within 1.5 ulps of the double nearest the true value,
    // over a dense sweep of the covered range [-708, 709].
    double worst = 0.0;
    for (int i = 0; i <= 400000; ++i) {
        alignas(32) double x[4], y[4];
        for (int l = 0; l < 4; ++l)
            x[l] = -708.0 + 1417.0 * (4 * i + l) / (4.0 * 400000 + 3.0);
        _mm256_store_pd(y, somm::v4_exp13(_mm256_load_pd(x)));
        for (int l = 0; l < 4; ++l) {
            const long double t = expl(static_cast<long double>(x[l]));
            const double near = static_cast<double>(t);
            const double ulp = std::nextafter(near, INFINITY) - near;
            worst = std::max(worst, static_cast<double>(std::fabs((y[l] - t) / ulp)));
        }
    }
    EXPECT_LE(worst, 1.5);
    // Outside the covered range, and at the special values, libm decides.
    const double inf = std::numeric_limits<double>::infinity();
    alignas(32) double x[4] = {-745.5, 710.0, -inf, std::numeric_limits<double>::quiet_NaN()};
    alignas(32) double y[4];
    _mm256_store_pd(y, somm::v4_exp13(_mm256_load_pd(x)));
    EXPECT_EQ(y[0], 0.0);
    EXPECT_EQ(y[1], inf);
    EXPECT_EQ(y[2], 0.0);
    EXPECT_TRUE(std::isnan(y[3]));
    alignas(32) double z[4] = {0.0, -0.0, 1e-300, -707.9};
    _mm256_store_pd(y, somm::v4_exp13(_mm256_load_pd(z)));
    EXPECT_EQ(y[0], 1.0);
    EXPECT_EQ(y[1], 1.0);
    EXPECT_EQ(y[2], 1.0);
    EXPECT_GT(y[3], 0.0);
}

// ---------------------------------------------------------------------------
// The batch core.

// A host flag already raised: every node is skipped, no row is written and
// the call reports the stop; eps_t = 1 (no ground) gives rows of exact zeros.
TEST(SommBatch, RaisedFlagSkipsEveryNodeAndNoGroundIsZero) {
    const double rho[3] = {0.5, 1.0, 3.0}, h[3] = {0.2, 0.0, 1.0};
    const cd mark(-7.0, 7.0);
    for (std::int32_t flag : {1, 0}) {
        cd out[18];
        for (cd &v : out)
            v = mark;
        CancelState cancel(reinterpret_cast<std::uintptr_t>(&flag));
        const somm::SixBatch b{cd(1.0, 0.0), 2.0 * somm::SPI, rho, h, 3, 1e-9, 0};
        somm::six_integrals_batch(b, cancel, out);
        for (const cd &v : out)
            EXPECT_EQ(v, flag ? mark : cd(0.0, 0.0));
        if (flag)
            EXPECT_THROW(cancel.throw_if_aborted(), AbortedError);
        else
            EXPECT_NO_THROW(cancel.throw_if_aborted());
    }
}
