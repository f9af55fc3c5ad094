// The order-zero Hankel layer of the near-interface module, against a table
// of 40-digit mpmath values (make_hankel_ref_table.py) and scipy's AMOS.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "vicinal/_hankel_inline.h"

using cd = std::complex<double>;
using vt680::hankel1_0;
using vt680::hankel2_0;

namespace {

struct Row {
    double x_re, x_im, ref_re, ref_im, sp_re, sp_im;
};

const Row TABLE[] = {
#include "hankel_ref_table.inc"
};

double rel_err(cd got, cd want) { return std::abs(got - want) / std::abs(want); }

} // namespace

TEST(Hankel, MatchesFortyDigitReference) {
    // Measured worst case 5.4e-15, from the ascending series near |x| = 2
    // where J0 and jY0 cancel by a factor of about 30.
    for (const Row &r : TABLE) {
        const cd x(r.x_re, r.x_im), want(r.ref_re, r.ref_im);
        EXPECT_LE(rel_err(hankel1_0(x), want), 6e-15) << "x = " << x;
    }
}

TEST(Hankel, TilesMatchFortyDigitReferenceClosely) {
    // The Taylor tiles (2 <= |x| < 256, 0 <= ph x <= pi/4) round only in the
    // polynomial and in e^(jx): measured worst case 5.7e-16 over their bin
    // edges, middles and the tail's rays; two terms fewer would give 1.6e-15.
    int rows = 0;
    for (const Row &r : TABLE) {
        const cd x(r.x_re, r.x_im), want(r.ref_re, r.ref_im);
        const double nx = std::norm(x);
        if (!(nx >= 4.0 && nx < 65536.0 && x.imag() >= 0.0 && x.imag() <= x.real()))
            continue;
        ++rows;
        EXPECT_LE(rel_err(hankel1_0(x), want), 1e-15) << "x = " << x;
        EXPECT_LE(rel_err(hankel2_0(std::conj(x)), std::conj(want)), 1e-15) << "x = " << x;
    }
    EXPECT_GE(rows, 2000);
}

TEST(Hankel, AgreesWithAmosWhereAmosAnswers) {
    // AMOS itself is good to a few 1e-15 for |x| <= 100; further out it
    // reports partial loss of precision and is compared more loosely.
    int amos_gave_up = 0;
    for (const Row &r : TABLE) {
        const cd x(r.x_re, r.x_im), sp(r.sp_re, r.sp_im);
        const cd h = hankel1_0(x);
        if (std::isnan(r.sp_re)) {
            ++amos_gave_up;
            EXPECT_TRUE(std::isfinite(h.real()) && std::isfinite(h.imag())) << "x = " << x;
            continue;
        }
        const double tol = std::abs(x) <= 100.0 ? 1e-13 : 1e-6;
        EXPECT_LE(rel_err(h, sp), tol) << "x = " << x;
    }
    EXPECT_GE(amos_gave_up, 1);
}

TEST(Hankel, SecondKindIsTheConjugateReflectionBitForBit) {
    for (const Row &r : TABLE) {
        const cd x(r.x_re, r.x_im);
        const cd h1 = hankel1_0(x), h2 = hankel2_0(std::conj(x));
        EXPECT_EQ(h2.real(), h1.real());
        EXPECT_EQ(h2.imag(), -h1.imag());
    }
}

TEST(Hankel, NanForNanZeroAndInfiniteArguments) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (cd x : {cd(nan, 0.0), cd(1.0, nan), cd(0.0, 0.0), cd(-0.0, -0.0), cd(inf, 0.0),
                 cd(1.0, -inf)}) {
        for (cd h : {hankel1_0(x), hankel2_0(x)}) {
            EXPECT_TRUE(std::isnan(h.real()) && std::isnan(h.imag())) << "x = " << x;
        }
    }
}

TEST(Hankel, FourAtOnceAreBitForBitOneByOne) {
    // Four table points at a time, in table order: groups all on the tiles
    // run in lanes, the others one by one; either way each value is that of
    // the single call, for both kinds.
    const std::size_t n = sizeof(TABLE) / sizeof(TABLE[0]);
    int lanes_groups = 0;
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        cd x[4];
        bool on_tiles = true;
        for (int l = 0; l < 4; ++l) {
            x[l] = cd(TABLE[i + l].x_re, TABLE[i + l].x_im);
            const double nx = std::norm(x[l]);
            on_tiles = on_tiles && nx >= 4.0 && nx < 65536.0 && x[l].imag() >= 0.0 &&
                       x[l].imag() <= x[l].real();
        }
        lanes_groups += on_tiles;
        for (bool second : {false, true}) {
            cd h[4];
            vt680::hankel_0_4(x, second, h);
            for (int l = 0; l < 4; ++l) {
                const cd one = second ? hankel2_0(x[l]) : hankel1_0(x[l]);
                EXPECT_EQ(std::memcmp(&one, &h[l], sizeof(cd)), 0) << "x = " << x[l];
            }
        }
    }
    EXPECT_GE(lanes_groups, 300);
}
