// Small helpers of the entry units, free of the binding layer: the degree
// dispatcher with its error, the overflow-safe table size, the signed
// extent the binding layer's shapes take, and the memory tests of strided
// in-place outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace accel {

// a * b, or SIZE_MAX when the product does not fit in size_t: larger than any
// limit a table is checked against, so one comparison refuses both.
inline std::size_t size_product(std::size_t a, std::size_t b) noexcept {
    std::size_t p;
    return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::size_t>::max() : p;
}

// An element count as a shape extent (py::ssize_t is ptrdiff_t on every
// supported platform).
inline std::ptrdiff_t ssz(std::size_t v) { return static_cast<std::ptrdiff_t>(v); }

// "<entry>: max_d must be 1 or 2<note>", raised before any other check of the
// entry that takes max_d.
[[noreturn]] inline void throw_degree_error(const char *entry, const char *note = "") {
    throw std::runtime_error(std::string(entry) + ": max_d must be 1 or 2" + note);
}

template <int D>
using degree = std::integral_constant<int, D>;

// The runtime degree as a template argument: f(degree<D>{}) for the
// instantiated degrees, the entry's error otherwise. Wide on purpose: a degree
// derived from an extent must not wrap into range.
template <class F>
decltype(auto) dispatch_degree(std::int64_t max_d, const char *entry, F &&f,
                               const char *note = "") {
    switch (max_d) {
    case 1:
        return f(degree<1>{});
    case 2:
        return f(degree<2>{});
    default:
        throw_degree_error(entry, note);
    }
}

// Bytes [lo, hi) spanned by the elements of a strided view whose first
// element is at `first`; lo == hi when it has none. Wide arithmetic: strides
// and extents of any view numpy accepts cannot wrap.
struct ByteSpan {
    __int128 lo, hi;
};

inline ByteSpan strided_span(const void *first, int ndim, const std::ptrdiff_t *shape,
                             const std::ptrdiff_t *strides, std::ptrdiff_t item) {
    const __int128 at = static_cast<__int128>(reinterpret_cast<std::uintptr_t>(first));
    __int128 lo = at, hi = at + item;
    for (int d = 0; d < ndim; ++d) {
        if (shape[d] <= 0)
            return {at, at};
        const __int128 reach = static_cast<__int128>(shape[d] - 1) * strides[d];
        (reach < 0 ? lo : hi) += reach;
    }
    return {lo, hi};
}

inline bool spans_meet(const ByteSpan &a, const ByteSpan &b) {
    return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi;
}

// True when two distinct index pairs of an (n0, n1) view with byte strides
// s0, s1 address overlapping elements of `item` bytes, that is when some
// (x, y) != (0, 0) with |x| < n0 and |y| < n1 has |x*s0 + y*s1| < item.
// Exact: a transposed, reversed or interleaved layout of distinct elements
// passes, a zero or too short stride is caught.
inline bool strided_view_overlaps_itself(std::ptrdiff_t n0, std::ptrdiff_t n1, std::ptrdiff_t s0,
                                         std::ptrdiff_t s1, std::ptrdiff_t item) {
    if (n0 <= 0 || n1 <= 0)
        return false;
    const auto mag = [](std::ptrdiff_t s) {
        return static_cast<__int128>(s < 0 ? -static_cast<__int128>(s) : s);
    };
    __int128 a = mag(s0), b = mag(s1), X = n0 - 1, Y = n1 - 1;
    // Neighbours along one axis.
    if ((X > 0 && a < item) || (Y > 0 && b < item))
        return true;
    if (X == 0 || Y == 0)
        return false;
    // Both strides now reach past an element. With a the shorter, the whole
    // run of its axis fitting inside one step of the other (every layout
    // numpy slices out of an array) leaves no pair closer than an element.
    if (a > b) {
        std::swap(a, b);
        std::swap(X, Y);
    }
    if (b >= X * a + item)
        return false;
    // Otherwise, for every step count x of one axis, the multiples q and
    // q + 1 of the other stride on either side of x times this one's (the
    // same sign for both: opposite signs only move further apart). Scan the
    // shorter axis, carrying x*a = q*b + r from step to step; past q > Y no
    // multiple is left. At most min(n0, n1) steps, none of them a division.
    if (Y < X) {
        std::swap(a, b);
        std::swap(X, Y);
    }
    const __int128 qa = a / b, ra = a % b;
    __int128 q = 0, r = 0;
    for (__int128 x = 1; x <= X && q <= Y; ++x) {
        q += qa;
        r += ra;
        if (r >= b) {
            r -= b;
            ++q;
        }
        if ((q <= Y && r < item) || (q + 1 <= Y && b - r < item))
            return true;
    }
    return false;
}

} // namespace accel
