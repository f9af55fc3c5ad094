// The shared four-lane complex helpers: the two orders of the square root's
// halving, and the lane primitives against the scalar complex arithmetic.
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "common/_complex_lanes_inline.h"

using cd = std::complex<double>;

namespace {

bool same_bits(const cd &a, const cd &b) { return std::memcmp(&a, &b, sizeof(cd)) == 0; }

accel::C4 four(const cd &a, const cd &b, const cd &c, const cd &d) {
    const cd z[4] = {a, b, c, d};
    return accel::c4_load(z);
}

} // namespace

// b/(2t) and (b/2)/t round alike wherever b/2 is exact, so the two forms
// agree to the bit over all phases and 200 decades; with b an odd multiple
// of the smallest subnormal, b/2 rounds and the forms part.
TEST(ComplexLanes, HalvingOrderMattersOnlyForSubnormalHalves) {
    for (int e = -100; e <= 100; e += 5)
        for (int d = 0; d < 64; d += 4) {
            cd w[4];
            for (int l = 0; l < 4; ++l)
                w[l] = std::polar(std::pow(10.0, e), (d + l - 31.5) * (accel::PI / 32));
            const accel::C4 z = accel::c4_load(w);
            const accel::C4 a = accel::c4_sqrt_of<true>(z, accel::c4_norm(z));
            const accel::C4 b = accel::c4_sqrt_of<false>(z, accel::c4_norm(z));
            for (int l = 0; l < 4; ++l)
                EXPECT_TRUE(same_bits(accel::c4_lane(a, l), accel::c4_lane(b, l))) << w[l];
        }
    const double tiny = 3.0 * std::numeric_limits<double>::denorm_min();
    const accel::C4 z = four(cd(1.5, tiny), cd(1.5, tiny), cd(1.5, tiny), cd(1.5, tiny));
    const cd a = accel::c4_lane(accel::c4_sqrt_of<true>(z, accel::c4_norm(z)), 0);
    const cd b = accel::c4_lane(accel::c4_sqrt_of<false>(z, accel::c4_norm(z)), 0);
    EXPECT_EQ(a.real(), b.real());
    EXPECT_NE(a.imag(), b.imag());
}

// Sum, difference, negation and product lane by lane are the scalar
// formulas' bits: (ac - bd) + j(ad + bc) with each product rounded, which
// the library's complex product also gives for finite values.
TEST(ComplexLanes, ArithmeticMatchesScalarFormulas) {
    const cd xs[4] = {cd(1.25, -3.5), cd(-0.1, 0.7), cd(1e200, 1e-200), cd(0.0, -0.0)};
    const cd ys[4] = {cd(2.0, 0.3), cd(-7.0, -1e-3), cd(1e-100, 3.0), cd(5.0, 5.0)};
    const accel::C4 x = accel::c4_load(xs), y = accel::c4_load(ys);
    for (int l = 0; l < 4; ++l) {
        const cd a = xs[l], b = ys[l];
        const cd prod(a.real() * b.real() - a.imag() * b.imag(),
                      a.real() * b.imag() + a.imag() * b.real());
        EXPECT_TRUE(same_bits(accel::c4_lane(x + y, l), a + b)) << l;
        EXPECT_TRUE(same_bits(accel::c4_lane(x - y, l), a - b)) << l;
        EXPECT_TRUE(same_bits(accel::c4_lane(-x, l), -a)) << l;
        EXPECT_TRUE(same_bits(accel::c4_lane(x * y, l), prod)) << l;
        EXPECT_EQ(accel::c4_lane(x * y, l), a * b) << l;
    }
    cd back[4];
    accel::c4_store(x, back);
    for (int l = 0; l < 4; ++l)
        EXPECT_TRUE(same_bits(back[l], xs[l])) << l;
}
