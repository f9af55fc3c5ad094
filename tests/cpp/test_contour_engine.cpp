// Engine internals that the Python entries cannot show: panel and bisection
// semantics, the head's edge list, the tail's panel ends and budgets, and
// Wynn's extrapolation including its degenerate cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/_contour_engine_inline.h"
#include "engine/_engine_lanes_inline.h"

using vt_contour::cd;
namespace vc = vt_contour;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double PI = 3.141592653589793;

// Gauss-Legendre rule on [-1, 1] by Newton's method on P_n (independent of the
// engine; nodes to ~1 ulp).
struct Rule {
    std::vector<double> x, w;
    explicit Rule(int n) : x(n), w(n) {
        for (int i = 0; i < n; ++i) {
            double t = std::cos(PI * (i + 0.75) / (n + 0.5)), dp = 0.0;
            for (int it = 0; it < 100; ++it) {
                double p0 = 1.0, p1 = t;
                for (int k = 2; k <= n; ++k) {
                    const double p2 = ((2 * k - 1) * t * p1 - (k - 1) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                dp = n * (t * p1 - p0) / (t * t - 1.0);
                const double dt = p1 / dp;
                t -= dt;
                if (std::fabs(dt) < 1e-16)
                    break;
            }
            x[i] = t;
            w[i] = 2.0 / ((1.0 - t * t) * dp * dp);
        }
    }
    int n() const { return static_cast<int>(x.size()); }
};

// Panel functor t -> (t^p, ...) counting its calls.
template <int NC>
struct CountingG {
    std::atomic<long> *calls;
    double (*fn)(double, int);
    void operator()(double t, cd *out) const {
        ++*calls;
        for (int c = 0; c < NC; ++c)
            out[c] = fn(t, c);
    }
};

double poly(double t, int c) { return std::pow(t, 31 - c); }
double wiggle(double t, int) { return std::sin(40.0 * t) + t; }
double smooth_nan(double t, int c) { return c == 0 ? std::exp(t) : NaN; }
double smooth_exp(double t, int) { return std::exp(t); }
double wiggle_nan(double t, int c) { return c == 0 ? std::sin(40.0 * t) + t : NaN; }
double smooth_inf(double t, int c) {
    return c == 0 ? std::exp(t) : std::numeric_limits<double>::infinity();
}
double all_nan(double, int) { return NaN; }
double zero(double, int) { return 0.0; }

bool same_bits(const cd &a, const cd &b) {
    return std::memcmp(&a, &b, sizeof(cd)) == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Gauss panels

TEST(GaussSegment, ExactForPolynomialsUpToDegree2nMinus1) {
    // A 16-point rule integrates t^31 .. t^30 exactly; the tolerance is the
    // rounding of a 16-term sum of values up to 2^31 (relative 1e-14).
    const Rule r(16);
    std::atomic<long> calls{0};
    const CountingG<2> g{&calls, poly};
    cd out[2];
    vc::gauss_segment<2>(g, 0.5, 2.0, r.x.data(), r.w.data(), r.n(), out);
    for (int c = 0; c < 2; ++c) {
        const int p = 31 - c;
        const double exact = (std::pow(2.0, p + 1) - std::pow(0.5, p + 1)) / (p + 1);
        EXPECT_NEAR(out[c].real(), exact, 1e-14 * exact);
        EXPECT_EQ(out[c].imag(), 0.0);
    }
    EXPECT_EQ(calls.load(), 16);
    // Reversed interval: the negated integral (same rounding, mirrored).
    cd rev[2];
    vc::gauss_segment<2>(g, 2.0, 0.5, r.x.data(), r.w.data(), r.n(), rev);
    EXPECT_NEAR(rev[0].real(), -out[0].real(), 1e-14 * std::fabs(out[0].real()));
}

TEST(GaussSegment, EmptyRuleAndZeroWidth) {
    const Rule r(4);
    std::atomic<long> calls{0};
    const CountingG<1> g{&calls, wiggle};
    cd out[1] = {cd(7.0, 7.0)};
    vc::gauss_segment<1>(g, 0.0, 1.0, r.x.data(), r.w.data(), 0, out);
    EXPECT_TRUE(same_bits(out[0], cd(0.0, 0.0)));
    vc::gauss_segment<1>(g, 0.0, 1.0, r.x.data(), r.w.data(), -3, out);
    EXPECT_TRUE(same_bits(out[0], cd(0.0, 0.0)));
    EXPECT_EQ(calls.load(), 0);
    vc::gauss_segment<1>(g, 0.4, 0.4, r.x.data(), r.w.data(), r.n(), out);
    EXPECT_EQ(out[0], cd(0.0, 0.0));
}

// ---------------------------------------------------------------------------
// Bisection

TEST(AdaptiveSegment, DepthZeroIsTheTwoHalves) {
    const Rule r(5);
    std::atomic<long> calls{0};
    const CountingG<1> g{&calls, wiggle};
    cd left[1], right[1], out[1];
    vc::gauss_segment<1>(g, 0.0, 0.5, r.x.data(), r.w.data(), r.n(), left);
    vc::gauss_segment<1>(g, 0.5, 1.0, r.x.data(), r.w.data(), r.n(), right);
    for (int depth : {0, -1, INT_MIN}) {
        calls = 0;
        vc::adaptive_segment<1>(g, 0.0, 1.0, 1e-300, depth, r.x.data(), r.w.data(), r.n(),
                                nullptr, 0.0, out);
        EXPECT_TRUE(same_bits(out[0], left[0] + right[0]));
        EXPECT_EQ(calls.load(), 3 * 5); // whole + two halves
    }
}

TEST(AdaptiveSegment, DepthOneRefinesIntoFourQuarters) {
    const Rule r(5);
    std::atomic<long> calls{0};
    const CountingG<1> g{&calls, wiggle};
    cd q[4][1], out[1];
    for (int i = 0; i < 4; ++i)
        vc::gauss_segment<1>(g, 0.25 * i, 0.25 * (i + 1), r.x.data(), r.w.data(), r.n(), q[i]);
    calls = 0;
    vc::adaptive_segment<1>(g, 0.0, 1.0, 1e-15, 1, r.x.data(), r.w.data(), r.n(), nullptr, 0.0,
                            out);
    EXPECT_TRUE(same_bits(out[0], (q[0][0] + q[1][0]) + (q[2][0] + q[3][0])));
    EXPECT_EQ(calls.load(), 7 * 5); // whole, 2 halves, 4 quarters
}

TEST(AdaptiveSegment, NonFiniteHalvesEndTheRefinement) {
    const Rule r(8);
    std::atomic<long> calls{0};
    cd out[2];
    // exp on [0, 1] with 8 points is exact to rounding: accepted at the first
    // level although component 1 is NaN throughout.
    const CountingG<2> g{&calls, smooth_nan};
    vc::adaptive_segment<2>(g, 0.0, 1.0, 1e-12, 10, r.x.data(), r.w.data(), r.n(), nullptr, 0.0,
                            out);
    EXPECT_EQ(calls.load(), 3 * 8);
    EXPECT_NEAR(out[0].real(), std::exp(1.0) - 1.0, 4e-15); // rule rounding
    EXPECT_TRUE(std::isnan(out[1].real()));
    // A component that would need refinement does not get it beside a NaN
    // one: the halves are taken as they are, whatever rtol and depth say.
    const CountingG<2> gw{&calls, wiggle_nan};
    for (double rtol : {1e-12, 0.0}) {
        calls = 0;
        vc::adaptive_segment<2>(gw, 0.0, 1.0, rtol, INT_MAX, r.x.data(), r.w.data(), r.n(),
                                nullptr, 0.0, out);
        EXPECT_EQ(calls.load(), 3 * 8);
        EXPECT_TRUE(std::isnan(out[1].real()));
    }
    // All components NaN: accepted at once, NaN out.
    calls = 0;
    const CountingG<2> gn{&calls, all_nan};
    vc::adaptive_segment<2>(gn, 0.0, 1.0, 1e-12, 10, r.x.data(), r.w.data(), r.n(), nullptr, 0.0,
                            out);
    EXPECT_EQ(calls.load(), 3 * 8);
    EXPECT_TRUE(std::isnan(out[0].real()) && std::isnan(out[1].real()));
    // An infinite component with rtol = 0: the scale is infinite and
    // 0 * inf is NaN, which no error satisfies; taken at once all the same.
    calls = 0;
    const CountingG<2> gi{&calls, smooth_inf};
    vc::adaptive_segment<2>(gi, 0.0, 1.0, 0.0, INT_MAX, r.x.data(), r.w.data(), r.n(), nullptr,
                            0.0, out);
    EXPECT_EQ(calls.load(), 3 * 8);
    EXPECT_TRUE(std::isinf(out[1].real()));
    // A NaN or negative rtol fails the test at every level of a finite
    // integrand: 1 + 2(2^(d+1) - 1) panels.
    const CountingG<2> ge{&calls, smooth_exp};
    for (double bad_rtol : {NaN, -1.0}) {
        calls = 0;
        vc::adaptive_segment<2>(ge, 0.0, 1.0, bad_rtol, 3, r.x.data(), r.w.data(), r.n(), nullptr,
                                0.0, out);
        EXPECT_EQ(calls.load(), (1 + 2 * 15) * 8);
    }
}

TEST(AdaptiveSegment, ZeroScaleAndReferenceFloor) {
    const Rule r(3);
    std::atomic<long> calls{0};
    cd out[1];
    // bmax = ref = 0: exact zeros everywhere are accepted at the first level.
    const CountingG<1> gz{&calls, zero};
    vc::adaptive_segment<1>(gz, 0.0, 1.0, 1e-10, 6, r.x.data(), r.w.data(), r.n(), nullptr, 0.0,
                            out);
    EXPECT_EQ(calls.load(), 3 * 3);
    // A rough panel is accepted at once against a large reference scale, and
    // refined without it.
    const CountingG<1> gw{&calls, wiggle};
    calls = 0;
    vc::adaptive_segment<1>(gw, 0.0, 1.0, 1e-6, 6, r.x.data(), r.w.data(), r.n(), nullptr, 1e9,
                            out);
    EXPECT_EQ(calls.load(), 3 * 3);
    calls = 0;
    vc::adaptive_segment<1>(gw, 0.0, 1.0, 1e-6, 6, r.x.data(), r.w.data(), r.n(), nullptr, 0.0,
                            out);
    EXPECT_GT(calls.load(), 3 * 3);
    // The "whole" passed in is used as given: a wrong whole forces a level.
    const cd wrong[1] = {cd(1e6, 0.0)};
    calls = 0;
    vc::adaptive_segment<1>(gz, 0.0, 1.0, 1e-10, 1, r.x.data(), r.w.data(), r.n(), wrong, 0.0,
                            out);
    EXPECT_EQ(calls.load(), 6 * 3); // halves, then two halves of each half
}

// Records the leftmost node it is called at and stops the run after a while.
struct DeepProbe {
    mutable long calls = 0;
    mutable double tmin = 1.0;
    void operator()(double t, cd *out) const {
        if (++calls > 2000)
            throw std::runtime_error("probe done");
        if (t > 0.0 && t < tmin)
            tmin = t;
        out[0] = static_cast<double>(calls);
    }
};

TEST(AdaptiveSegment, HugeDepthIsBoundedNotAStackOverflow) {
    // A negative rtol fails every level; the recursion is depth-first, so it
    // first runs down the leftmost path as deep as it may. With depth INT_MAX
    // that path must end at the ceiling: level L halves [0, 2^-L], so the
    // deepest midpoint-rule node is 2^-(VT_MAX_DEPTH + 2).
    const double x[1] = {0.0}, w[1] = {2.0};
    DeepProbe g;
    cd out[1];
    EXPECT_THROW(vc::adaptive_segment<1>(g, 0.0, 1.0, -1.0, INT_MAX, x, w, 1, nullptr, 0.0, out),
                 std::runtime_error);
    EXPECT_EQ(g.tmin, std::ldexp(1.0, -(vc::VT_MAX_DEPTH + 2)));
}

// ---------------------------------------------------------------------------
// Head

TEST(HeadEdges, RealPairOneOne) {
    const double a = 1.1 * std::max(1.0, 1.0);
    const double marks[2] = {1.0, 1.0};
    double e[vc::MAXE];
    const int ne = vc::head_edges(a, marks, 2, e);
    const double want[] = {0.0,           a * 1 / 7, (a * 2) / 7, (a * 3) / 7, 0.6,  (a * 4) / 7,
                           (a * 5) / 7,   0.85,      (a * 6) / 7, 1.0,         1.1};
    ASSERT_EQ(ne, 11);
    for (int i = 0; i < ne; ++i)
        EXPECT_EQ(e[i], want[i]) << i;
}

TEST(HeadEdges, LossyPair) {
    const cd k_m(1.0, -0.5);
    const double a = 1.1 * std::max(2.0, std::abs(k_m));
    EXPECT_EQ(a, 1.1 * 2.0);
    const double marks[2] = {2.0, std::fabs(k_m.real())};
    double e[vc::MAXE];
    const int ne = vc::head_edges(a, marks, 2, e);
    std::vector<double> want = {0.0, a, 0.6, 0.85, 1.0, 1.15, 1.2, 1.4, 1.7, 2.0};
    for (int i = 1; i <= 6; ++i)
        want.push_back((a * i) / 7);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(ne, 16);
    for (int i = 0; i < ne; ++i)
        EXPECT_EQ(e[i], want[i]) << i;
}

TEST(HeadEdges, DegenerateEndsAndManyMarks) {
    double e[vc::MAXE];
    const double marks[2] = {0.0, 0.0};
    EXPECT_EQ(vc::head_edges(0.0, marks, 2, e), 1); // a = 0: one edge, no piece
    EXPECT_EQ(vc::head_edges(NaN, marks, 2, e), 0);
    EXPECT_EQ(vc::head_edges(std::numeric_limits<double>::infinity(), marks, 2, e), 0);
    // Non-positive and NaN marks contribute nothing; a mark at a contributes
    // only its multiples below a.
    const double odd[3] = {-1.0, NaN, 1.0};
    EXPECT_EQ(vc::head_edges(1.0, odd, 3, e), 8 + 2); // 0.85 and 0.6
    // Far more marks than the list holds: capped, sorted, no overflow.
    double many[40];
    for (int i = 0; i < 40; ++i)
        many[i] = 0.013 * (i + 1);
    const int ne = vc::head_edges(1.0, many, 40, e);
    EXPECT_LE(ne, vc::MAXE);
    EXPECT_TRUE(std::is_sorted(e, e + ne));
}

struct ConstOne {
    void operator()(const cd &, cd *out) const { out[0] = 1.0; }
};
struct HalfNaN {
    void operator()(const cd &lam, cd *out) const {
        out[0] = std::exp(-lam);
        out[1] = cd(NaN, 0.0);
    }
};

TEST(HeadContour, PiecesAndNonFiniteEnd) {
    const Rule r(8);
    const double marks[2] = {1.0, 1.0};
    cd out[1];
    // The detour does not change a constant's integral: a.
    int np = vc::head_contour<1>(ConstOne{}, 1.1, 1.0, marks, 2, 1e-12, 4, 0.5, r.x.data(),
                                 r.w.data(), r.n(), out);
    EXPECT_EQ(np, 10);
    EXPECT_NEAR(out[0].real(), 1.1, 1e-14);
    EXPECT_NEAR(out[0].imag(), 0.0, 1e-14);
    np = vc::head_contour<1>(ConstOne{}, NaN, 1.0, marks, 2, 1e-12, 4, 0.5, r.x.data(),
                             r.w.data(), r.n(), out);
    EXPECT_EQ(np, 0);
    EXPECT_TRUE(std::isnan(out[0].real()) && std::isnan(out[0].imag()));
    np = vc::head_contour<1>(ConstOne{}, 0.0, 1.0, marks, 2, 1e-12, 4, 0.5, r.x.data(),
                             r.w.data(), r.n(), out);
    EXPECT_EQ(np, 0);
    EXPECT_EQ(out[0], cd(0.0, 0.0));
}

// ---------------------------------------------------------------------------
// Tail

TEST(Tail, PanelEndsRhoOneHOne) {
    // Zeros of cos(lam - pi/4) at 3pi/4 + n pi; decay length 1.5.
    const double dl = vc::tail_decay_length(1.1, 1.0);
    EXPECT_EQ(dl, 1.5);
    double lat, off;
    vc::tail_lattice(1.0, lat, off);
    const double want[] = {3 * PI / 4,       3 * PI / 4 + 1.5, 3 * PI / 4 + 3.0,
                           7 * PI / 4,       7 * PI / 4 + 1.5, 7 * PI / 4 + 3.0,
                           11 * PI / 4,      11 * PI / 4 + 1.5};
    double z = 1.1;
    for (double w : want) {
        z = vc::tail_panel_end(z, dl, lat, off);
        EXPECT_NEAR(z, w, 1e-13);
    }
    // A start exactly on a zero (or a hair below it) takes the following zero.
    EXPECT_NEAR(vc::tail_panel_end(7 * PI / 4, 10.0, lat, off), 11 * PI / 4, 1e-13);
    EXPECT_NEAR(vc::tail_panel_end(7 * PI / 4 - 1e-10, 10.0, lat, off), 11 * PI / 4, 1e-13);

    // The same ends through tail_below: a constant integrand makes each budget
    // of 1..7 panels return its last panel's end minus a (plain sum).
    const Rule r(4);
    double zend = 1.1;
    for (int budget = 1; budget <= 7; ++budget) {
        zend = vc::tail_panel_end(zend, dl, lat, off);
        cd out[1];
        int parts;
        bool conv, accel;
        vc::tail_below<1>(ConstOne{}, 1.1, 1.0, 1.0, nullptr, 1e-9, r.x.data(), r.w.data(),
                          r.n(), budget, out, &parts, &conv, &accel);
        EXPECT_EQ(parts, budget);
        EXPECT_FALSE(conv);
        EXPECT_FALSE(accel);
        EXPECT_NEAR(out[0].real(), zend - 1.1, 1e-13);
    }
}

TEST(Tail, DecayLengthFallbacksAndNoLattice) {
    EXPECT_EQ(vc::tail_decay_length(1.1, 0.0), 11.0);
    EXPECT_EQ(vc::tail_decay_length(0.05, -1.0), 1.0);
    EXPECT_EQ(vc::tail_decay_length(2.0, 1e-310), 20.0); // 1.5/h overflows
    EXPECT_EQ(vc::tail_decay_length(2.0, NaN), 20.0);
    double lat, off;
    vc::tail_lattice(0.0, lat, off);
    EXPECT_TRUE(std::isinf(lat));
    EXPECT_EQ(vc::tail_panel_end(3.0, 1.5, lat, off), 4.5);
}

TEST(Tail, Budgets) {
    const Rule r(4);
    cd out[1];
    int parts;
    bool conv, accel;
    // Budget 0: nothing integrated.
    vc::tail_below<1>(ConstOne{}, 1.1, 1.0, 1.0, nullptr, 1e-9, r.x.data(), r.w.data(), r.n(), 0,
                      out, &parts, &conv, &accel);
    EXPECT_EQ(parts, 0);
    EXPECT_FALSE(conv || accel);
    EXPECT_EQ(out[0], cd(0.0, 0.0));
    // Budget 7 without two quiet panels: plain sum (checked above); budget 8:
    // extrapolated.
    vc::tail_below<1>(ConstOne{}, 1.1, 1.0, 1.0, nullptr, 1e-9, r.x.data(), r.w.data(), r.n(), 8,
                      out, &parts, &conv, &accel);
    EXPECT_EQ(parts, 8);
    EXPECT_FALSE(conv);
    EXPECT_TRUE(accel);
    // Zero beyond a: two quiet panels, even when they are the whole budget.
    struct Zero {
        void operator()(const cd &, cd *o) const { o[0] = 0.0; }
    };
    for (int budget : {2, 100}) {
        vc::tail_below<1>(Zero{}, 1.1, 1.0, 1.0, nullptr, 1e-9, r.x.data(), r.w.data(), r.n(),
                          budget, out, &parts, &conv, &accel);
        EXPECT_EQ(parts, 2);
        EXPECT_TRUE(conv);
        EXPECT_FALSE(accel);
        EXPECT_EQ(out[0], cd(0.0, 0.0));
    }
}

TEST(Tail, NonFiniteSumEndsTheTail) {
    const Rule r(8);
    cd out[2];
    int parts;
    bool conv, accel;
    // Component 0 decays (its panels would go quiet), component 1 is NaN: the
    // sum is NaN after the first panel, which ends the tail there, not
    // converged and not extrapolated, however large the budget.
    vc::tail_below<2>(HalfNaN{}, 1.0, 0.0, 2.0, nullptr, 1e-8, r.x.data(), r.w.data(), r.n(),
                      INT_MAX, out, &parts, &conv, &accel);
    EXPECT_EQ(parts, 1);
    EXPECT_FALSE(conv);
    EXPECT_FALSE(accel);
    EXPECT_TRUE(std::isnan(out[1].real()));
    // The first panel is [1, 1.75] (decay length 1.5/h): its integral of e^-lam
    // to within the 8-point rule's rounding.
    EXPECT_NEAR(out[0].real(), std::exp(-1.0) - std::exp(-1.75), 1e-15);
    // A finite integrand that grows: the sum e^z - e stays finite up to
    // z = 709.78. Panels of 0.75 from 1.0 (rho = 0): the 945th ends at 709.75,
    // the 946th, [709.75, 710.5], overflows and ends the tail.
    struct Grow {
        void operator()(const cd &lam, cd *o) const {
            o[0] = std::exp(lam.real());
            o[1] = 0.0;
        }
    };
    vc::tail_below<2>(Grow{}, 1.0, 0.0, 2.0, nullptr, 1e-8, r.x.data(), r.w.data(), r.n(),
                      INT_MAX, out, &parts, &conv, &accel);
    EXPECT_EQ(parts, 946);
    EXPECT_FALSE(conv);
    EXPECT_FALSE(accel);
    EXPECT_TRUE(std::isinf(out[0].real()));
    // run_contour: a head that is not finite runs no tail at all, and the
    // result is not converged.
    const cd k_m(1.0, 0.0);
    vc::ContourHealth hl = vc::run_contour<2>(HalfNaN{}, 1.0, k_m, 0.0, 2.0, 1e-8, 4, 0.5,
                                              r.x.data(), r.w.data(), r.n(), INT_MAX, out);
    EXPECT_EQ(hl.head_panels, 10);
    EXPECT_EQ(hl.tail_panels, 0);
    EXPECT_FALSE(hl.converged);
    EXPECT_FALSE(hl.accel);
    EXPECT_TRUE(std::isnan(out[1].real()));
    // A non-finite head end: no head piece, NaN value, not converged.
    hl = vc::run_contour<1>(ConstOne{}, std::numeric_limits<double>::infinity(), k_m, 0.0, 2.0,
                            1e-8, 4, 0.5, r.x.data(), r.w.data(), r.n(), INT_MAX, out);
    EXPECT_EQ(hl.head_panels, 0);
    EXPECT_EQ(hl.tail_panels, 0);
    EXPECT_FALSE(hl.converged);
    EXPECT_TRUE(std::isnan(out[0].real()));
}

TEST(RunContour, HeadPanelCounts) {
    const Rule r(8);
    cd out[1];
    struct Decay {
        void operator()(const cd &lam, cd *o) const { o[0] = std::exp(-lam); }
    };
    EXPECT_EQ(vc::run_contour<1>(Decay{}, 1.0, cd(1.0, 0.0), 1.0, 1.0, 1e-10, 4, 0.5, r.x.data(),
                                 r.w.data(), r.n(), 50, out)
                  .head_panels,
              10);
    const vc::ContourHealth hl = vc::run_contour<1>(
        Decay{}, 2.0, cd(1.0, -0.5), 1.0, 1.0, 1e-10, 4, 0.5, r.x.data(), r.w.data(), r.n(), 50, out);
    EXPECT_EQ(hl.head_panels, 15);
    EXPECT_TRUE(hl.converged);
    // The contour integral of e^-lam over [0, inf) is 1 whatever the path;
    // tolerance: 1e-10 per piece on 15 + ~30 pieces.
    EXPECT_NEAR(std::abs(out[0] - 1.0), 0.0, 1e-9);
    // k_p = k_m = 0: no head piece, head value 0, the tail starts at 0.
    const vc::ContourHealth h0 = vc::run_contour<1>(
        Decay{}, 0.0, cd(0.0, 0.0), 0.0, 1.0, 1e-12, 4, 0.5, r.x.data(), r.w.data(), r.n(), 100, out);
    EXPECT_EQ(h0.head_panels, 0);
    EXPECT_TRUE(h0.converged);
    EXPECT_NEAR(std::abs(out[0] - 1.0), 0.0, 1e-11);
}

// ---------------------------------------------------------------------------
// Wynn epsilon

namespace {
std::vector<cd> partial_sums(int n, double (*term)(int)) {
    std::vector<cd> s(n);
    double acc = 0.0;
    for (int m = 0; m < n; ++m) {
        acc += term(m);
        s[m] = acc;
    }
    return s;
}
double alt_harmonic(int m) { return (m % 2 ? -1.0 : 1.0) / (m + 1); }
double geo09(int m) { return std::pow(0.9, m); }
double geo05(int m) { return std::ldexp(1.0, -m); }
} // namespace

TEST(Wynn, PartValues) {
    cd best[1];
    auto s = partial_sums(12, alt_harmonic);
    vc::wynn_epsilon<1>(s.data(), 12, best);
    EXPECT_NEAR(best[0].real(), std::log(2.0), 2e-9);
    s = partial_sums(8, geo09);
    vc::wynn_epsilon<1>(s.data(), 8, best);
    EXPECT_NEAR(best[0].real(), 10.0, 1e-12);
}

TEST(Wynn, DegenerateDifferencesDoNotWin) {
    cd best[1];
    // Exactly converged sums: the 1e-300 guard would give entries near 1e300.
    std::vector<cd> zeros(8, cd(0.0, 0.0));
    vc::wynn_epsilon<1>(zeros.data(), 8, best);
    EXPECT_EQ(best[0], cd(0.0, 0.0));
    // Ratio 0.5: column 2 is exact, later differences vanish (one rounding of 2).
    auto s = partial_sums(8, geo05);
    vc::wynn_epsilon<1>(s.data(), 8, best);
    EXPECT_NEAR(best[0].real(), 2.0, 4.5e-16);
    // Long alternating runs, the full ring included (within 1e-15 of ln 2).
    for (int n : {30, 41}) {
        s = partial_sums(n, alt_harmonic);
        vc::wynn_epsilon<1>(s.data(), n, best);
        EXPECT_NEAR(best[0].real(), std::log(2.0), 1e-15) << n;
        EXPECT_EQ(best[0].imag(), 0.0);
    }
}

TEST(Wynn, TaintIsPerComponent) {
    // Component 0 converges exactly (ratio 0.5), component 1 is the
    // alternating harmonic series: each gets its own answer.
    const int n = 30;
    auto a = partial_sums(n, geo05), b = partial_sums(n, alt_harmonic);
    std::vector<cd> s(2 * n);
    for (int i = 0; i < n; ++i) {
        s[2 * i] = a[i];
        s[2 * i + 1] = b[i];
    }
    cd best[2];
    vc::wynn_epsilon<2>(s.data(), n, best);
    EXPECT_NEAR(best[0].real(), 2.0, 4.5e-16);
    EXPECT_NEAR(best[1].real(), std::log(2.0), 1e-15);
}

TEST(Wynn, NonFiniteColumnsKeepThePartialSum) {
    auto b = partial_sums(12, alt_harmonic);
    std::vector<cd> s(24);
    for (int i = 0; i < 12; ++i) {
        s[2 * i] = b[i];
        s[2 * i + 1] = cd(NaN, 0.0);
    }
    cd best[2];
    vc::wynn_epsilon<2>(s.data(), 12, best);
    // The joint test fails on every even column: the last partial sum stays.
    EXPECT_TRUE(same_bits(best[0], b[11]));
    EXPECT_TRUE(std::isnan(best[1].real()));
}

TEST(EngineBessel, J0AloneAgainstThirtyDigitValues) {
    // mpmath besselj(0, x) at 30 digits over every regime (series, recurrence,
    // expansion; real, reflected and complex arguments). Tolerance relative
    // to max(1, |J0|), as for the pair: 4e-15 plus the series' ulp of I0(|x|)
    // below |x| = 8, 4e-15 e^|Im x| for the recurrence's normalising sum,
    // 4e-15 for the expansion.
    const struct {
        cd x, want;
        double tol;
    } cases[] = {
    {cd(0.0, 0.0), cd(1.0, 0.0), 4.22e-15},
    {cd(1e-07, 2e-07), cd(1.0000000000000075, -1.0000000000000036e-14), 4.22e-15},
    {cd(0.5, 0.0), cd(0.9384698072408129, 0.0), 4.23e-15},
    {cd(1.0, 0.0), cd(0.7651976865579666, 0.0), 4.28e-15},
    {cd(3.0, 0.0), cd(-0.26005195490193345, 0.0), 5.07e-15},
    {cd(-3.0, 0.0), cd(-0.26005195490193345, 0.0), 5.07e-15},
    {cd(7.9, 0.0), cd(0.19436184484127825, 0.0), 8.97e-14},
    {cd(8.0, 0.0), cd(0.1716508071375539, 0.0), 4e-15},
    {cd(10.0, 0.0), cd(-0.24593576445134835, 0.0), 4e-15},
    {cd(24.9, 0.0), cd(0.0832459683530155, 0.0), 4e-15},
    {cd(25.0, 0.0), cd(0.09626678327595811, 0.0), 4e-15},
    {cd(30.0, 0.0), cd(-0.08636798358104021, 0.0), 4e-15},
    {cd(100.0, 0.0), cd(0.019985850304223122, 0.0), 4e-15},
    {cd(1.0, 1.0), cd(0.9376084768060293, -0.4965299476091221), 4.34e-15},
    {cd(-2.0, 0.5), cd(0.21560017471888615, 0.2967860645031962), 4.52e-15},
    {cd(5.0, -3.0), cd(-0.8267106654039598, -3.243219941135952), 1.67e-14},
    {cd(7.5, 2.0), cd(0.9257304368729543, -0.5455059775512057), 7.93e-14},
    {cd(3.0, 7.5), cd(-243.04118980954686, -85.53447821686935), 7.23e-12},
    {cd(8.5, 1.0), cd(0.04588694782991411, -0.3203936741215311), 1.09e-14},
    {cd(12.0, 3.0), cd(0.7436488310041688, 2.153124703644842), 8.03e-14},
    {cd(-15.0, 0.5), cd(-0.01781969853189419, 0.10681887185449551), 6.59e-15},
    {cd(20.0, -4.0), cd(4.332732039798792, 2.132973035119775), 2.18e-13},
    {cd(24.0, 5.0), cd(-2.95774814821565, 11.597794100259236), 5.94e-13},
    {cd(26.0, 1.0), cd(0.24034793990947104, -0.018775637107123922), 4e-15},
    {cd(40.0, -2.0), cd(0.016289115100372654, 0.45709218930073753), 4e-15},
    {cd(-60.0, 3.0), cd(-0.931985853818887, 0.45104926108798465), 4e-15},
    {cd(6.5, 0.3), cd(0.2729605796269823, 0.04663309193500637), 2.75e-14},
    {cd(0.1, 6.0), cd(66.94956434988116, -6.125273683840175), 1.88e-14},
    };
    for (const auto &c : cases) {
        const cd got = vt_contour::bessel_j0(c.x);
        EXPECT_LE(std::abs(got - c.want) / std::max(1.0, std::abs(c.want)), c.tol) << "x = " << c.x;
    }
    // Real arguments, -0.0 imaginary parts included, stay real.
    EXPECT_EQ(vt_contour::bessel_j0(cd(5.0, -0.0)).imag(), 0.0);
    EXPECT_EQ(vt_contour::bessel_j0(cd(-3.0, 0.0)), vt_contour::bessel_j0(cd(3.0, 0.0)));
}

TEST(EngineBessel, J0FourAtOnceIsBitForBitOneByOne) {
    // Groups all on the complex series run in lanes, each lane stopping at
    // its own term; any other group goes one by one. Either way a lane's
    // value is that of bessel_j0 alone.
    const cd groups[][4] = {
        {cd(0.5, 0.1), cd(7.9, 0.3), cd(-3.0, 2.0), cd(1e-5, 1e-6)},  // series, unequal lengths
        {cd(2.0, 5.0), cd(-6.0, -1.0), cd(0.2, 7.5), cd(4.0, 4.0)},   // series
        {cd(0.5, 0.1), cd(3.0, 0.0), cd(9.0, 1.0), cd(0.0, 0.0)},     // real, recurrence, zero
        {cd(30.0, 2.0), cd(1e-7, 1e-7), cd(5.0, -0.0), cd(2.0, 1.0)}, // expansion, tiny, real
    };
    for (const auto &g : groups) {
        cd got[4];
        vt_contour::bessel_j0_4(g, got);
        for (int l = 0; l < 4; ++l) {
            const cd one = vt_contour::bessel_j0(g[l]);
            EXPECT_EQ(std::memcmp(&one, &got[l], sizeof(cd)), 0) << "x = " << g[l];
        }
    }
}

TEST(EngineLanes, ExpWithinTwoUlpOfLibm) {
    // libm's exp is within an ulp of the true value; the lanes' reduction and
    // polynomial add about one more (measured 4.7e-16 relative on a grid ten
    // times denser). Across [-700, 700] in steps that hit every reduction
    // offset, exact at 0, and libm's own value for lanes beyond the range
    // (0 and infinity in the limits, NaN for NaN).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    double worst = 0.0;
    for (double x0 = -700.0; x0 <= 700.0; x0 += 0.1234567) {
        alignas(32) double x[4] = {x0, x0 * 1e-3, x0 * 1e-9, -x0 * 0.5}, e[4];
        _mm256_store_pd(e, vt_contour::v4_exp12(_mm256_load_pd(x)));
        for (int l = 0; l < 4; ++l) {
            const double want = std::exp(x[l]);
            worst = std::max(worst, std::fabs(e[l] - want) / want);
        }
    }
    EXPECT_LE(worst, 6e-16);
    alignas(32) double x[4] = {0.0, -1e300, 800.0, nan}, e[4];
    _mm256_store_pd(e, vt_contour::v4_exp12(_mm256_load_pd(x)));
    EXPECT_EQ(e[0], 1.0);
    EXPECT_EQ(e[1], 0.0);
    EXPECT_EQ(e[2], inf);
    EXPECT_TRUE(std::isnan(e[3]));
}
