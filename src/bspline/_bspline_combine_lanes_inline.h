// The Galerkin combine of one test basis against four adjacent source bases
// at once, in AVX2 lanes, in two forms. Interleaved (Lanes4): a complex
// quantity of the four columns is held in two registers, columns (0, 1) and
// (2, 3), real and imaginary parts interleaved as in memory, so a
// complex-times-real product is one multiply of the duplicated real factor.
// Split (Split4): the real parts of the four columns in one register and the
// imaginary parts in another, read from a copy of J laid out so
// (MomentRing) or split in registers from J in place. Every lane runs
// exactly the operations of galerkin_combine and galerkin_entry, in the same
// order and from the same zero starts: the entries agree with the one-column
// combine bit for bit.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "bspline/_bspline_combine_inline.h"

namespace bspline {

// Asks for the cache lines of t[0..n) ahead of their use, into the first
// level (Near) or the second, in a form the optimiser keeps (g++ deletes a
// loop whose body is only __builtin_prefetch calls).
template <bool Near = false, class T> inline void prefetch_span(const T *t, std::size_t n) {
    if (n == 0)
        return;
    const char *c = reinterpret_cast<const char *>(t);
    const char *end = reinterpret_cast<const char *>(t + n);
    for (; c < end; c += 64) {
        if (Near)
            asm volatile("prefetcht0 %0" : : "m"(*c));
        else
            asm volatile("prefetcht1 %0" : : "m"(*c));
    }
    if (Near)
        asm volatile("prefetcht0 %0" : : "m"(*(end - 1)));
    else
        asm volatile("prefetcht1 %0" : : "m"(*(end - 1)));
}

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
    void prefetch(std::size_t, std::size_t, std::size_t) const {}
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
    // Asks for [sm][j0, j1) ahead of its use.
    void prefetch(std::size_t sm, std::size_t j0, std::size_t j1) const {
        const std::size_t a = std::min(j0, cols), b = std::min(j1, cols);
        prefetch_span(t + sm * cols + a, b - a);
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
    void prefetch(std::size_t sm, std::size_t j0, std::size_t j1) const {
        const std::size_t a = std::min(j0, cols), b = std::min(j1, cols);
        prefetch_span(t + sm * cols + a, b - a);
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

// Four columns of one complex quantity with the real parts in one register
// and the imaginary parts in another, columns in lane order. A product by a
// real factor per column is then one multiply per part, and the factor is
// no longer duplicated.
struct Split4 {
    __m256d re, im;
};

// A rolling copy of rows of J over one strip of source segments
// [j0, j0 + nj): MOMENT_RING test-segment rows, row i in slot i % MOMENT_RING,
// each as a run of jw real parts then jw imaginary parts per power pair
// (p, q). The rows an item reads then lie within a few KiB, free of the
// 4 KiB aliasing of the tensor's own planes, and every element of J is
// copied once per strip rather than read from the tensor by each of the
// entries that use it.
constexpr std::size_t MOMENT_RING = 8;
constexpr std::size_t MOMENT_RING_EMPTY = static_cast<std::size_t>(-1);
// Source segments a ring holds (jw): the strip's columns and a little slack.
constexpr std::size_t MOMENT_RING_COLUMNS = 40;

template <int D> struct MomentRing {
    static constexpr std::size_t jw = MOMENT_RING_COLUMNS;
    static constexpr std::size_t row_stride = 2 * jw * (D + 1) * (D + 1);
    static constexpr std::size_t size = MOMENT_RING * row_stride;
    double *data;
    std::size_t tag[MOMENT_RING];
    std::size_t j0, nj;
    double *run(std::size_t i, int pq) const {
        return data + (i % MOMENT_RING) * row_stride + static_cast<std::size_t>(pq) * 2 * jw;
    }
    void clear() {
        for (std::size_t &t : tag)
            t = MOMENT_RING_EMPTY;
    }
};

// Asks for row i of every plane of J over source segments [j0, j1).
template <int D, bool Near = false>
inline void prefetch_moment_row(const MomentView &J, std::size_t i, std::size_t j0, std::size_t j1) {
    constexpr int P2 = (D + 1) * (D + 1);
    const std::size_t plane = J.n0 * J.n1;
    for (int pq = 0; pq < P2; ++pq)
        prefetch_span<Near>(J.data + static_cast<std::size_t>(pq) * plane + i * J.n1 + j0, j1 - j0);
}

// Copies row i of every plane of J over the ring's strip into its slot.
template <int D> inline void pack_row(const MomentView &J, MomentRing<D> &R, std::size_t i) {
    constexpr int P2 = (D + 1) * (D + 1);
    const std::size_t plane = J.n0 * J.n1;
    const std::size_t nj = R.nj;
    const cd *first = J.data + i * J.n1 + R.j0;
    constexpr int ahead = 2;
    for (int pq = 0; pq < ahead; ++pq)
        prefetch_span<true>(first + static_cast<std::size_t>(pq) * plane, nj);
    for (int pq = 0; pq < P2; ++pq) {
        // The planes' runs share first-level cache sets (the planes lie a
        // multiple of 4 KiB apart when N is a multiple of 16): each is asked
        // for two planes ahead rather than all at once.
        if (pq + ahead < P2)
            prefetch_span<true>(first + static_cast<std::size_t>(pq + ahead) * plane, nj);
        const double *src = reinterpret_cast<const double *>(first + static_cast<std::size_t>(pq) * plane);
        double *re = R.run(i, pq);
        double *im = re + R.jw;
        std::size_t j = 0;
        for (; j + 4 <= nj; j += 4) {
            const __m256d lo = _mm256_loadu_pd(src + 2 * j);
            const __m256d hi = _mm256_loadu_pd(src + 2 * j + 4);
            // (0r 2r 1r 3r) and (0i 2i 1i 3i), back to column order.
            _mm256_storeu_pd(re + j, _mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), 0xD8));
            _mm256_storeu_pd(im + j, _mm256_permute4x64_pd(_mm256_unpackhi_pd(lo, hi), 0xD8));
        }
        for (; j < nj; ++j) {
            re[j] = src[2 * j];
            im[j] = src[2 * j + 1];
        }
    }
    R.tag[i % MOMENT_RING] = i;
}

// Columns sn[0..3] of a run as lanes; `adjacent` says sn[l] = sn[0] + l.
inline __m256d load_run(const double *run, const std::size_t *sn, bool adjacent) {
    if (adjacent)
        return _mm256_loadu_pd(run + sn[0]);
    return _mm256_set_pd(run[sn[3]], run[sn[2]], run[sn[1]], run[sn[0]]);
}
template <bool Adjacent> inline __m256d load_run(const double *run, const std::size_t *sn) {
    if (Adjacent)
        return _mm256_loadu_pd(run + sn[0]);
    return _mm256_set_pd(run[sn[3]], run[sn[2]], run[sn[1]], run[sn[0]]);
}

// Pair weight of (sm, sn[l]) times x per lane, as weigh() rounds it.
inline Split4 weigh_split(const UnitWeight &, std::size_t, const std::size_t *, bool,
                          const Split4 &x) {
    return x;
}
inline Split4 weigh_split(const RealTableWeight &w, std::size_t sm, const std::size_t *sn,
                          bool adjacent, const Split4 &x) {
    const __m256d t = load_run(w.t + sm * w.cols, sn, adjacent);
    return {_mm256_mul_pd(t, x.re), _mm256_mul_pd(t, x.im)};
}
inline Split4 weigh_split(const ComplexTableWeight &w, std::size_t sm, const std::size_t *sn,
                          bool adjacent, const Split4 &x) {
    const Lanes4 v = load_lanes(w.t + sm * w.cols, sn, adjacent);
    const __m256d wr = _mm256_permute4x64_pd(_mm256_unpacklo_pd(v.lo, v.hi), 0xD8);
    const __m256d wi = _mm256_permute4x64_pd(_mm256_unpackhi_pd(v.lo, v.hi), 0xD8);
    return {_mm256_sub_pd(_mm256_mul_pd(wr, x.re), _mm256_mul_pd(wi, x.im)),
            _mm256_add_pd(_mm256_mul_pd(wr, x.im), _mm256_mul_pd(wi, x.re))};
}

// Coefficients of four source bases in lanes, [b][q], from their rows of
// the polynomial table.
template <int D> inline void column_coefficients(const double *polys_n, __m256d *cn) {
    constexpr int D1 = D + 1;
    for (int bq = 0; bq < D1 * D1; ++bq)
        cn[bq] = _mm256_set_pd(polys_n[3 * D1 * D1 + bq], polys_n[2 * D1 * D1 + bq],
                               polys_n[D1 * D1 + bq], polys_n[bq]);
}

// galerkin_combine of test basis m against four source bases from a packed
// block: the same operations per lane, in the same order, as the one-column
// combine. supp_n is the first of the four support rows; cn their
// coefficients from column_coefficients.
template <int D, bool Adjacent, class WA, class WPhi>
inline void galerkin_combine_packed(const MomentRing<D> &P, const std::int64_t *supp_m,
                                    const double *polys_m, const std::int64_t *supp_n,
                                    const __m256d *cn, const WA &wA,
                                    const WPhi &wPhi, Split4 &zA, Split4 &zPhi) {
    constexpr int D1 = D + 1;
    constexpr std::size_t jw = MomentRing<D>::jw;
    __m256d zAr = _mm256_setzero_pd(), zAi = zAr, zPr = zAr, zPi = zAr;
    // Slot pairs (a, b) as one loop, a outer, unrolled whole: the ring's
    // offsets are constants.
#pragma GCC unroll 9
    for (int ab = 0; ab < D1 * D1; ++ab) {
        const int a = ab / D1, b = ab % D1;
        const std::size_t sm = static_cast<std::size_t>(supp_m[a]);
        const double *row = P.run(sm, 0);
        const double *pm = polys_m + a * D1;
        const __m256d *cb = cn + b * D1;
        std::size_t sn[4], rel[4];
#pragma GCC unroll 4
        for (int l = 0; l < (Adjacent ? 1 : 4); ++l) {
            sn[l] = static_cast<std::size_t>(supp_n[l * D1 + b]);
            rel[l] = sn[l] - P.j0;
        }
        __m256d iAr = _mm256_setzero_pd(), iAi = iAr, iPr = iAr, iPi = iAr;
#pragma GCC unroll 4
        for (int p = 0; p <= D; ++p) {
            const __m256d cm = _mm256_broadcast_sd(pm + p);
#pragma GCC unroll 4
            for (int q = 0; q <= D; ++q) {
                const __m256d prod = _mm256_mul_pd(cm, cb[q]);
                const double *r = row + static_cast<std::size_t>(p * D1 + q) * 2 * jw;
                iAr = _mm256_add_pd(iAr, _mm256_mul_pd(prod, load_run<Adjacent>(r, rel)));
                iAi = _mm256_add_pd(iAi, _mm256_mul_pd(prod, load_run<Adjacent>(r + jw, rel)));
                if (p >= 1 && q >= 1) {
                    const double *rm = row + static_cast<std::size_t>((p - 1) * D1 + q - 1) * 2 * jw;
                    // p q = 1 multiplies nothing (1.0 * prod is prod).
                    __m256d f = prod;
                    if (p * q != 1)
                        f = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(p * q)), prod);
                    iPr = _mm256_add_pd(iPr, _mm256_mul_pd(f, load_run<Adjacent>(rm, rel)));
                    iPi = _mm256_add_pd(iPi, _mm256_mul_pd(f, load_run<Adjacent>(rm + jw, rel)));
                }
            }
        }
        const Split4 wa = weigh_split(wA, sm, sn, Adjacent, {iAr, iAi});
        const Split4 wp = weigh_split(wPhi, sm, sn, Adjacent, {iPr, iPi});
        zAr = _mm256_add_pd(zAr, wa.re);
        zAi = _mm256_add_pd(zAi, wa.im);
        zPr = _mm256_add_pd(zPr, wp.re);
        zPi = _mm256_add_pd(zPi, wp.im);
    }
    zA = {zAr, zAi};
    zPhi = {zPr, zPi};
}

// Four columns of J read in place and split: real parts and imaginary
// parts, lanes in the column order (0, 2, 1, 3).
template <bool Adjacent> inline void load_split(const cd *row, const std::size_t *sn, __m256d &re, __m256d &im) {
    const double *r = reinterpret_cast<const double *>(row);
    __m256d lo, hi;
    if (Adjacent) {
        lo = _mm256_loadu_pd(r + 2 * sn[0]);
        hi = _mm256_loadu_pd(r + 2 * sn[0] + 4);
    } else {
        lo = _mm256_loadu2_m128d(r + 2 * sn[1], r + 2 * sn[0]);
        hi = _mm256_loadu2_m128d(r + 2 * sn[3], r + 2 * sn[2]);
    }
    re = _mm256_unpacklo_pd(lo, hi);
    im = _mm256_unpackhi_pd(lo, hi);
}

// A real per-column run in the lane order (0, 2, 1, 3).
template <bool Adjacent> inline __m256d load_run_0213(const double *run, const std::size_t *sn) {
    if (Adjacent)
        return _mm256_permute4x64_pd(_mm256_loadu_pd(run + sn[0]), 0xD8);
    return _mm256_set_pd(run[sn[3]], run[sn[1]], run[sn[2]], run[sn[0]]);
}

// Pair weight of (sm, sn[l]) times x per lane, lanes in the order (0, 2, 1, 3).
template <bool Adjacent>
inline Split4 weigh_0213(const UnitWeight &, std::size_t, const std::size_t *, const Split4 &x) {
    return x;
}
template <bool Adjacent>
inline Split4 weigh_0213(const RealTableWeight &w, std::size_t sm, const std::size_t *sn,
                         const Split4 &x) {
    const __m256d t = load_run_0213<Adjacent>(w.t + sm * w.cols, sn);
    return {_mm256_mul_pd(t, x.re), _mm256_mul_pd(t, x.im)};
}
template <bool Adjacent>
inline Split4 weigh_0213(const ComplexTableWeight &w, std::size_t sm, const std::size_t *sn,
                         const Split4 &x) {
    __m256d wr, wi;
    load_split<Adjacent>(w.t + sm * w.cols, sn, wr, wi);
    return {_mm256_sub_pd(_mm256_mul_pd(wr, x.re), _mm256_mul_pd(wi, x.im)),
            _mm256_add_pd(_mm256_mul_pd(wr, x.im), _mm256_mul_pd(wi, x.re))};
}

// Coefficients of four source bases, [b][q], lanes in the order (0, 2, 1, 3).
template <int D> inline void column_coefficients_0213(const double *polys_n, __m256d *cn) {
    constexpr int D1 = D + 1;
    for (int bq = 0; bq < D1 * D1; ++bq)
        cn[bq] = _mm256_set_pd(polys_n[3 * D1 * D1 + bq], polys_n[D1 * D1 + bq],
                               polys_n[2 * D1 * D1 + bq], polys_n[bq]);
}

// galerkin_combine of test basis m against four source bases, J read in
// place and split in registers: per lane the operations of the one-column
// combine in its order. cn from column_coefficients_0213; the sums come out
// in the lane order (0, 2, 1, 3).
template <int D, bool Adjacent, class WA, class WPhi>
inline void galerkin_combine_split(const MomentView &J, const std::int64_t *supp_m,
                                   const double *polys_m, const std::int64_t *supp_n,
                                   const __m256d *cn, const WA &wA, const WPhi &wPhi,
                                   Split4 &zA, Split4 &zPhi) {
    constexpr int D1 = D + 1;
    const std::size_t plane = J.n0 * J.n1;
    __m256d zAr = _mm256_setzero_pd(), zAi = zAr, zPr = zAr, zPi = zAr;
    // Slot pairs (a, b) as one rolled loop, a outer: nothing of slot a stays
    // live across the pairs, so the sums keep to registers.
#pragma GCC unroll 1
    for (int ab = 0; ab < D1 * D1; ++ab) {
        const int a = ab / D1, b = ab % D1;
        const std::size_t sm = static_cast<std::size_t>(supp_m[a]);
        const cd *row = J.data + sm * J.n1;
        const double *pm = polys_m + a * D1;
        const __m256d *cb = cn + b * D1;
        std::size_t sn[4];
#pragma GCC unroll 4
        for (int l = 0; l < (Adjacent ? 1 : 4); ++l)
            sn[l] = static_cast<std::size_t>(supp_n[l * D1 + b]);
        __m256d iAr = _mm256_setzero_pd(), iAi = iAr, iPr = iAr, iPi = iAr;
#pragma GCC unroll 4
        for (int p = 0; p <= D; ++p) {
            const __m256d cm = _mm256_broadcast_sd(pm + p);
#pragma GCC unroll 4
            for (int q = 0; q <= D; ++q) {
                const __m256d prod = _mm256_mul_pd(cm, cb[q]);
                __m256d re, im;
                load_split<Adjacent>(row + static_cast<std::size_t>(p * D1 + q) * plane, sn, re, im);
                iAr = _mm256_add_pd(iAr, _mm256_mul_pd(prod, re));
                iAi = _mm256_add_pd(iAi, _mm256_mul_pd(prod, im));
                if (p >= 1 && q >= 1) {
                    load_split<Adjacent>(row + static_cast<std::size_t>((p - 1) * D1 + q - 1) * plane,
                                         sn, re, im);
                    // p q = 1 multiplies nothing (1.0 * prod is prod).
                    __m256d f = prod;
                    if (p * q != 1)
                        f = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(p * q)), prod);
                    iPr = _mm256_add_pd(iPr, _mm256_mul_pd(f, re));
                    iPi = _mm256_add_pd(iPi, _mm256_mul_pd(f, im));
                }
            }
        }
        const Split4 wa = weigh_0213<Adjacent>(wA, sm, sn, {iAr, iAi});
        const Split4 wp = weigh_0213<Adjacent>(wPhi, sm, sn, {iPr, iPi});
        zAr = _mm256_add_pd(zAr, wa.re);
        zAi = _mm256_add_pd(zAi, wa.im);
        zPr = _mm256_add_pd(zPr, wp.re);
        zPi = _mm256_add_pd(zPi, wp.im);
    }
    zA = {zAr, zAi};
    zPhi = {zPr, zPi};
}

// galerkin_entry per lane from sums in the lane order (0, 2, 1, 3), stored
// to z[0..3] in column order.
inline void store_entries_0213(const Split4 &zA, const Split4 &zPhi, double omega_mu,
                               double inv_omega_eps, cd *z) {
    const __m256d om = _mm256_set1_pd(omega_mu), nom = _mm256_set1_pd(-omega_mu);
    const __m256d ioe = _mm256_set1_pd(inv_omega_eps);
    const __m256d re = _mm256_add_pd(_mm256_mul_pd(nom, zA.im), _mm256_mul_pd(ioe, zPhi.im));
    const __m256d im = _mm256_sub_pd(_mm256_mul_pd(om, zA.re), _mm256_mul_pd(ioe, zPhi.re));
    // (0r 0i 1r 1i) and (2r 2i 3r 3i)
    double *out = reinterpret_cast<double *>(z);
    _mm256_storeu_pd(out, _mm256_unpacklo_pd(re, im));
    _mm256_storeu_pd(out + 4, _mm256_unpackhi_pd(re, im));
}

// galerkin_entry per lane from split sums, stored to z[0..3].
inline void store_entries_split(const Split4 &zA, const Split4 &zPhi, double omega_mu,
                                double inv_omega_eps, cd *z) {
    const __m256d om = _mm256_set1_pd(omega_mu), nom = _mm256_set1_pd(-omega_mu);
    const __m256d ioe = _mm256_set1_pd(inv_omega_eps);
    const __m256d re = _mm256_add_pd(_mm256_mul_pd(nom, zA.im), _mm256_mul_pd(ioe, zPhi.im));
    const __m256d im = _mm256_sub_pd(_mm256_mul_pd(om, zA.re), _mm256_mul_pd(ioe, zPhi.re));
    // (0r 0i 2r 2i) and (1r 1i 3r 3i)
    const __m256d lo = _mm256_unpacklo_pd(re, im), hi = _mm256_unpackhi_pd(re, im);
    double *out = reinterpret_cast<double *>(z);
    _mm256_storeu_pd(out, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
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
