// The memory tests of strided in-place outputs against brute force: every
// pair of elements compared byte range by byte range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/_util_inline.h"

namespace {

constexpr std::ptrdiff_t ITEM = 16;

// Offsets of every element of an (n0, n1) view, from its first element.
std::vector<std::ptrdiff_t> offsets(std::ptrdiff_t n0, std::ptrdiff_t n1, std::ptrdiff_t s0,
                                    std::ptrdiff_t s1) {
    std::vector<std::ptrdiff_t> out;
    for (std::ptrdiff_t i = 0; i < n0; ++i)
        for (std::ptrdiff_t j = 0; j < n1; ++j)
            out.push_back(i * s0 + j * s1);
    return out;
}

bool brute_overlaps(std::ptrdiff_t n0, std::ptrdiff_t n1, std::ptrdiff_t s0, std::ptrdiff_t s1) {
    std::vector<std::ptrdiff_t> o = offsets(n0, n1, s0, s1);
    std::sort(o.begin(), o.end());
    for (std::size_t e = 1; e < o.size(); ++e)
        if (o[e] - o[e - 1] < ITEM)
            return true;
    return false;
}

} // namespace

// Every shape up to 7 x 7 and every pair of strides in [-136, 136] in steps
// of 8 (zero, short, odd multiples of 8, interleaved and nested layouts).
TEST(StridedMemory, SelfOverlapMatchesBruteForce) {
    int overlapping = 0, distinct = 0;
    for (std::ptrdiff_t n0 = 0; n0 <= 7; ++n0)
        for (std::ptrdiff_t n1 = 0; n1 <= 7; ++n1)
            for (std::ptrdiff_t s0 = -136; s0 <= 136; s0 += 8)
                for (std::ptrdiff_t s1 = -136; s1 <= 136; s1 += 8) {
                    const bool want = brute_overlaps(n0, n1, s0, s1);
                    ASSERT_EQ(accel::strided_view_overlaps_itself(n0, n1, s0, s1, ITEM), want)
                        << "shape (" << n0 << ", " << n1 << "), strides (" << s0 << ", " << s1
                        << ")";
                    (want ? overlapping : distinct) += 1;
                }
    // Both answers were exercised many times.
    EXPECT_GT(overlapping, 10000);
    EXPECT_GT(distinct, 10000);
}

// Layouts of distinct elements that the nested test alone would refuse:
// strides 80 and 48 first repeat at (3, -5), so a 5 x 5 view is distinct
// and a 6 x 6 one is not.
TEST(StridedMemory, InterleavedLayouts) {
    EXPECT_FALSE(accel::strided_view_overlaps_itself(5, 5, 80, 48, ITEM));
    EXPECT_TRUE(accel::strided_view_overlaps_itself(6, 6, 80, 48, ITEM));
    EXPECT_TRUE(accel::strided_view_overlaps_itself(4, 6, 80, 48, ITEM));
    EXPECT_FALSE(accel::strided_view_overlaps_itself(3, 6, 80, -48, ITEM));
}

// Large views decide without wrapping: row-major and reversed column-major
// 2^31 x 2^31 layouts are distinct (at once, by the nested test); with
// m = 2^20, a row stride one element short of the row overlaps (found at the
// far end of the scan), while 8-byte elements at strides 8(2m - 1) and 24
// first coincide at y = 2m - 1, beyond the view, so a full scan finds them
// distinct; strides of PTRDIFF_MIN coincide.
TEST(StridedMemory, LargeExtents) {
    const std::ptrdiff_t n = std::ptrdiff_t(1) << 31, m = std::ptrdiff_t(1) << 20;
    EXPECT_FALSE(accel::strided_view_overlaps_itself(n, n, n * ITEM, ITEM, ITEM));
    EXPECT_FALSE(accel::strided_view_overlaps_itself(n, n, -ITEM, -n * ITEM, ITEM));
    EXPECT_TRUE(accel::strided_view_overlaps_itself(m, m, (m - 1) * ITEM, ITEM, ITEM));
    EXPECT_FALSE(accel::strided_view_overlaps_itself(m, m, (m - 1) * ITEM + 8, 24, 8));
    EXPECT_TRUE(accel::strided_view_overlaps_itself(2, 2, PTRDIFF_MIN, PTRDIFF_MIN, ITEM));
}

TEST(StridedMemory, ByteSpans) {
    alignas(16) static char buf[4096];
    const std::ptrdiff_t shape[2] = {3, 4}, strides[2] = {-160, 32};
    // First element in the middle; rows run down, columns up.
    const accel::ByteSpan s = accel::strided_span(buf + 2048, 2, shape, strides, ITEM);
    const __int128 base = static_cast<__int128>(reinterpret_cast<std::uintptr_t>(buf));
    EXPECT_TRUE(s.lo == base + 2048 - 320);
    EXPECT_TRUE(s.hi == base + 2048 + 96 + ITEM);
    const std::ptrdiff_t empty[2] = {3, 0};
    const accel::ByteSpan e = accel::strided_span(buf, 2, empty, strides, ITEM);
    EXPECT_TRUE(e.lo == e.hi);
    // Spans meet when they share a byte; an empty span meets nothing.
    const accel::ByteSpan a{100, 116}, b{115, 200}, c{116, 200};
    EXPECT_TRUE(accel::spans_meet(a, b));
    EXPECT_TRUE(accel::spans_meet(b, a));
    EXPECT_FALSE(accel::spans_meet(a, c));
    EXPECT_FALSE(accel::spans_meet(accel::ByteSpan{110, 110}, a));
}
