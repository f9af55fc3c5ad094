// The Galerkin combine of one test basis against four adjacent source bases
// at once, in AVX2 lanes. A complex quantity of the four columns is held in
// two registers, columns (0, 1) and (2, 3), real and imaginary parts
// interleaved as in memory, so a complex-times-real product is one multiply
// of the duplicated real factor. Every lane runs exactly the operations of
// galerkin_combine and galerkin_entry, in the same order and from the same
// zero starts: the entries agree with the one-column combine bit for bit.
#pragma once

#include <immintrin.h>

#include <complex>
#include <cstddef>
#include <cstdint>

#include "_bspline_combine_inline.h"

namespace bspline {

struct Lanes4 {
    __m256d lo, hi;
};

inline Lanes4 lanes_zero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
inline Lanes4 lanes_add(const Lanes4 &x, const Lanes4 &y) {
    return {_mm256_add_pd(x.lo, y.lo), _mm256_add_pd(x.hi, y.hi)};
}
inline Lanes4 lanes_mul(const Lanes4 &x, const Lanes4 &y) {
    return {_mm256_mul_pd(x.lo, y.lo), _mm256_mul_pd(x.hi, y.hi)};
}

// One real factor per column, duplicated over the real and imaginary slots.
inline Lanes4 dup_real(double w0, double w1, double w2, double w3) {
    return {_mm256_set_pd(w1, w1, w0, w0), _mm256_set_pd(w3, w3, w2, w2)};
}
inline Lanes4 dup_real(const double *w) {
    const __m256d v = _mm256_loadu_pd(w);
    return {_mm256_permute4x64_pd(v, 0x50), _mm256_permute4x64_pd(v, 0xFA)};
}

// row[sn[0..3]] as lanes; `adjacent` says sn[l] = sn[0] + l.
inline Lanes4 load_lanes(const cd *row, const std::size_t *sn, bool adjacent) {
    const double *r = reinterpret_cast<const double *>(row);
    if (adjacent)
        return {_mm256_loadu_pd(r + 2 * sn[0]), _mm256_loadu_pd(r + 2 * sn[0] + 4)};
    return {_mm256_loadu2_m128d(r + 2 * sn[1], r + 2 * sn[0]),
            _mm256_loadu2_m128d(r + 2 * sn[3], r + 2 * sn[2])};
}

// Pair weights, each usable by the one-column combine (call operator) and
// by the lanes (weigh_lanes: the weight of (sm, sn[l]) times x, as weigh).
struct UnitWeight {
    double operator()(std::size_t, std::size_t) const { return 1.0; }
    // 1.0 * x is x in every bit.
    Lanes4 weigh_lanes(std::size_t, const std::size_t *, bool, const Lanes4 &x) const { return x; }
};

// Real (rows, cols) table read at [sm][sn].
struct RealTableWeight {
    const double *t;
    std::size_t cols;
    double operator()(std::size_t sm, std::size_t sn) const { return t[sm * cols + sn]; }
    Lanes4 weigh_lanes(std::size_t sm, const std::size_t *sn, bool adjacent,
                       const Lanes4 &x) const {
        const double *r = t + sm * cols;
        const Lanes4 w = adjacent ? dup_real(r + sn[0]) : dup_real(r[sn[0]], r[sn[1]], r[sn[2]], r[sn[3]]);
        return lanes_mul(w, x);
    }
};

// Complex (rows, cols) table read at [sm][sn]; the product is multiplied
// out as weigh(cd, cd): (wr xr - wi xi, wr xi + wi xr).
struct ComplexTableWeight {
    const cd *t;
    std::size_t cols;
    cd operator()(std::size_t sm, std::size_t sn) const { return t[sm * cols + sn]; }
    static __m256d weigh_half(__m256d w, __m256d x) {
        const __m256d wr = _mm256_movedup_pd(w), wi = _mm256_permute_pd(w, 0xF);
        const __m256d xs = _mm256_permute_pd(x, 0x5);
        return _mm256_addsub_pd(_mm256_mul_pd(wr, x), _mm256_mul_pd(wi, xs));
    }
    Lanes4 weigh_lanes(std::size_t sm, const std::size_t *sn, bool adjacent,
                       const Lanes4 &x) const {
        const Lanes4 w = load_lanes(t + sm * cols, sn, adjacent);
        return {weigh_half(w.lo, x.lo), weigh_half(w.hi, x.hi)};
    }
};

// True when the four source bases' slots name consecutive segments, so every
// gather of the four columns is one contiguous load.
template <int D> inline bool adjacent_columns(const std::int64_t *supp_n) {
    constexpr int D1 = D + 1;
    bool adj = true;
#pragma GCC unroll 4
    for (int b = 0; b <= D; ++b)
#pragma GCC unroll 4
        for (int l = 1; l < 4; ++l)
            adj = adj && supp_n[l * D1 + b] == supp_n[b] + l;
    return adj;
}

// galerkin_combine of test basis m against source bases n..n+3, whose rows
// start at supp_n and polys_n.
template <int D, class WA, class WPhi>
inline void galerkin_combine_lanes(const MomentView &J, const std::int64_t *supp_m,
                                   const double *polys_m, const std::int64_t *supp_n,
                                   const double *polys_n, bool adjacent, const WA &wA,
                                   const WPhi &wPhi, Lanes4 &zA, Lanes4 &zPhi) {
    constexpr int D1 = D + 1;
    const std::size_t plane = J.n0 * J.n1;
    zA = lanes_zero();
    zPhi = lanes_zero();
#pragma GCC unroll 1
    for (int a = 0; a <= D; ++a) {
        const std::size_t sm = static_cast<std::size_t>(supp_m[a]);
        const cd *row0 = J.data + sm * J.n1;
#pragma GCC unroll 1
        for (int b = 0; b <= D; ++b) {
            std::size_t sn[4];
#pragma GCC unroll 4
            for (int l = 0; l < 4; ++l)
                sn[l] = static_cast<std::size_t>(supp_n[l * D1 + b]);
            Lanes4 cn[D1];
#pragma GCC unroll 4
            for (int q = 0; q <= D; ++q) {
                const double *c = polys_n + b * D1 + q;
                cn[q] = dup_real(c[0], c[D1 * D1], c[2 * D1 * D1], c[3 * D1 * D1]);
            }
            Lanes4 iA = lanes_zero(), iPhi = lanes_zero();
#pragma GCC unroll 4
            for (int p = 0; p <= D; ++p) {
                const __m256d cm = _mm256_set1_pd(polys_m[a * D1 + p]);
#pragma GCC unroll 4
                for (int q = 0; q <= D; ++q) {
                    const Lanes4 prod = {_mm256_mul_pd(cm, cn[q].lo), _mm256_mul_pd(cm, cn[q].hi)};
                    const cd *rpq = row0 + static_cast<std::size_t>(p * D1 + q) * plane;
                    iA = lanes_add(iA, lanes_mul(prod, load_lanes(rpq, sn, adjacent)));
                    if (p >= 1 && q >= 1) {
                        const cd *rm = row0 + static_cast<std::size_t>((p - 1) * D1 + q - 1) * plane;
                        // p q = 1 multiplies nothing (1.0 * prod is prod).
                        Lanes4 f = prod;
                        if (p * q != 1) {
                            const __m256d pq = _mm256_set1_pd(static_cast<double>(p * q));
                            f = {_mm256_mul_pd(pq, prod.lo), _mm256_mul_pd(pq, prod.hi)};
                        }
                        iPhi = lanes_add(iPhi, lanes_mul(f, load_lanes(rm, sn, adjacent)));
                    }
                }
            }
            zA = lanes_add(zA, wA.weigh_lanes(sm, sn, adjacent, iA));
            zPhi = lanes_add(zPhi, wPhi.weigh_lanes(sm, sn, adjacent, iPhi));
        }
    }
}

// galerkin_entry per lane, stored to z[0..3]: computed in the swapped layout
// (Zim, Zre) = (om Re zA - ioe Re zPhi, (-om) Im zA + ioe Im zPhi), then
// swapped back.
inline void store_entries_lanes(const Lanes4 &zA, const Lanes4 &zPhi, double omega_mu,
                                double inv_omega_eps, cd *z) {
    const __m256d om = _mm256_set_pd(-omega_mu, omega_mu, -omega_mu, omega_mu);
    const __m256d ioe = _mm256_set1_pd(inv_omega_eps);
    double *out = reinterpret_cast<double *>(z);
    const __m256d lo = _mm256_addsub_pd(_mm256_mul_pd(om, zA.lo), _mm256_mul_pd(ioe, zPhi.lo));
    const __m256d hi = _mm256_addsub_pd(_mm256_mul_pd(om, zA.hi), _mm256_mul_pd(ioe, zPhi.hi));
    _mm256_storeu_pd(out, _mm256_permute_pd(lo, 0x5));
    _mm256_storeu_pd(out + 4, _mm256_permute_pd(hi, 0x5));
}

} // namespace bspline
