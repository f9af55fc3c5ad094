// Small helpers of the entry units, free of the binding layer: the degree
// dispatcher with its error, the overflow-safe table size and the signed
// extent the binding layer's shapes take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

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

} // namespace accel
