// Cosine and sine of a run of phases: four lanes per call of libmvec's vector
// routines, the last n mod 4 by scalar libm calls. Every kernel that needs
// them calls these, so twins and families agree bit for bit whatever the
// vectoriser decides around each caller (an instrumented build may decide
// differently per instantiation).
#pragma once

#include <cmath>
#include <cstddef>

#include "common/_accel_core.h" // the vector cos/sin declarations the loops need

namespace accel {

// Scalar tails are kept out of the vectoriser: g++ would otherwise turn the
// last n mod 4 entries into two-lane libmvec calls.
__attribute__((noinline, optimize("no-tree-vectorize"))) inline void
cos_tail(const double *x, double *y, std::size_t n) {
    for (std::size_t t = 0; t < n; ++t)
        y[t] = cos(x[t]);
}

__attribute__((noinline, optimize("no-tree-vectorize"))) inline void
sin_tail(const double *x, double *y, std::size_t n) {
    for (std::size_t t = 0; t < n; ++t)
        y[t] = sin(x[t]);
}

__attribute__((noinline)) inline void cos_pass(const double *__restrict x, double *__restrict y,
                                               std::size_t m) {
    const std::size_t m4 = m & ~std::size_t(3);
    for (std::size_t b = 0; b < m4; b += 4) {
#pragma omp simd simdlen(4)
        for (int l = 0; l < 4; ++l)
            y[b + l] = cos(x[b + l]);
    }
    cos_tail(x + m4, y + m4, m - m4);
}

__attribute__((noinline)) inline void sin_pass(const double *__restrict x, double *__restrict y,
                                               std::size_t m) {
    const std::size_t m4 = m & ~std::size_t(3);
    for (std::size_t b = 0; b < m4; b += 4) {
#pragma omp simd simdlen(4)
        for (int l = 0; l < 4; ++l)
            y[b + l] = sin(x[b + l]);
    }
    sin_tail(x + m4, y + m4, m - m4);
}

} // namespace accel
