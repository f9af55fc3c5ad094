// Parallel regions of the Galerkin assembly from moment tensors: dense
// (tangent-dot or complex weight tables), swept over wavenumbers, and the
// windowed accumulation into a caller's matrix. Plain pointers and extents
// only; the entries have checked every table and index before the call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/_accel_core.h"
#include "bspline/_bspline_combine_inline.h"
#include "bspline/_bspline_combine_lanes_inline.h"

namespace bspline {

// Basis tables: support rows (n_basis, D+1) and coefficient blocks
// (n_basis, D+1, D+1), row-major.
struct BasisTables {
    const std::int64_t *supp;
    const double *polys;
    std::ptrdiff_t n_basis;
};

// Serial below this many entries, by degree: 4 threads paid from n_basis 64
// at D = 1 (35 -> 32 us; 48: 22 -> 23 us) and 32 at D = 2 (34 -> 27 us).
constexpr std::size_t DENSE_MIN_ENTRIES[3] = {0, 4096, 1024};

// Strips and runs of the copying dense form.
constexpr std::ptrdiff_t DENSE_STRIP_QUADS = 9;
constexpr std::ptrdiff_t DENSE_RUN_ROWS = 24;

// First and one past the last segment named by support rows [r0, r1).
template <int D>
inline void segment_range(const std::int64_t *supp, std::ptrdiff_t r0, std::ptrdiff_t r1,
                          std::size_t &lo, std::size_t &hi) {
    constexpr int D1 = D + 1;
    std::int64_t mn = supp[r0 * D1], mx = mn;
    for (std::ptrdiff_t e = r0 * D1; e < r1 * D1; ++e) {
        mn = std::min(mn, supp[e]);
        mx = std::max(mx, supp[e]);
    }
    lo = static_cast<std::size_t>(mn);
    hi = static_cast<std::size_t>(mx) + 1;
}

// Dense forms reading J in place: one work item is four adjacent entries
// (m, n..n+3) of a row in interleaved lanes, or the one to three entries
// left at the row's end, one at a time.
template <int D, class WA, class WPhi>
void dense_assembly_in_place(const MomentView &J, const BasisTables &b, const WA &wA,
                             const WPhi &wPhi, double omega, double eps_, double mu_, cd *Z,
                             std::uintptr_t cancel_flag) {
    constexpr int D1 = D + 1;
    const std::ptrdiff_t n_basis = b.n_basis;
    const std::ptrdiff_t n_quads = (n_basis + 3) / 4;
    const std::int64_t *supp = b.supp;
    const double *pol = b.polys;
    const double omega_mu = omega * mu_;
    const double inv_omega_eps = 1.0 / (omega * eps_);
    CancelState cancel(cancel_flag);
    const std::size_t items = static_cast<std::size_t>(n_basis) * static_cast<std::size_t>(n_quads);
    const int chunk = bspline_pair_chunk(items);
    const int threads = 
        region_threads(items, static_cast<std::size_t>(n_basis) * static_cast<std::size_t>(n_basis),
                       DENSE_MIN_ENTRIES[D]);
#pragma omp parallel for collapse(2) schedule(dynamic, chunk) num_threads(threads)
    for (std::ptrdiff_t m = 0; m < n_basis; ++m) {
        for (std::ptrdiff_t qd = 0; qd < n_quads; ++qd) {
            if (cancel.skip_item())
                continue;
            const std::ptrdiff_t n0 = 4 * qd;
            if (n0 + 4 <= n_basis) {
                const std::int64_t *sn = supp + n0 * D1;
                Lanes4 zA, zPhi;
                galerkin_combine_lanes<D>(J, supp + m * D1, pol + m * D1 * D1, sn,
                                          pol + n0 * D1 * D1, adjacent_columns<D>(sn), wA, wPhi,
                                          zA, zPhi);
                store_entries_lanes(zA, zPhi, omega_mu, inv_omega_eps, Z + m * n_basis + n0);
                continue;
            }
            for (std::ptrdiff_t n = n0; n < n_basis; ++n) {
                cd zA, zPhi;
                galerkin_combine<D>(J, supp + m * D1, pol + m * D1 * D1, supp + n * D1,
                                    pol + n * D1 * D1, wA, wPhi, zA, zPhi);
                Z[m * n_basis + n] = galerkin_entry(zA, zPhi, omega_mu, inv_omega_eps);
            }
        }
    }
    cancel.throw_if_aborted();
}

// Dense forms: Z (n_basis, n_basis) row-major. The columns go in strips of
// DENSE_STRIP_QUADS groups of four, the rows in runs of DENSE_RUN_ROWS; one
// work item is one strip of one run, run-major. Down the item the
// rows of J a basis needs are copied into a MomentRing as the rows advance,
// and four adjacent entries (m, n..n+3) at a time combine from the copy; a
// basis whose slots lie too far apart, or a strip whose bases do, reads J in
// place instead. The one to three entries left at a row's end go one at a
// time with the last strip. The weights are UnitWeight, RealTableWeight or
// ComplexTableWeight; every path rounds as galerkin_combine.
template <int D, class WA, class WPhi>
void dense_assembly_copied(const MomentView &J, const BasisTables &b, const WA &wA,
                           const WPhi &wPhi, double omega, double eps_, double mu_, cd *Z,
                           std::uintptr_t cancel_flag) {
    constexpr int D1 = D + 1;
    constexpr std::size_t P2 = D1 * D1;
    constexpr std::size_t jw = MomentRing<D>::jw;
    constexpr std::size_t ring_size = MomentRing<D>::size;
    static_assert(4 * DENSE_STRIP_QUADS + D < jw, "a strip of adjacent bases fits its ring");
    const std::ptrdiff_t n_basis = b.n_basis;
    const std::ptrdiff_t n_quads = n_basis / 4;
    const std::ptrdiff_t n_strips =
        std::max<std::ptrdiff_t>(1, (n_quads + DENSE_STRIP_QUADS - 1) / DENSE_STRIP_QUADS);
    const std::ptrdiff_t n_runs = (n_basis + DENSE_RUN_ROWS - 1) / DENSE_RUN_ROWS;
    const std::int64_t *supp = b.supp;
    const double *pol = b.polys;
    const double omega_mu = omega * mu_;
    const double inv_omega_eps = 1.0 / (omega * eps_);
    const std::size_t items = static_cast<std::size_t>(n_strips * n_runs);
    const int n_slots = 
        region_threads(items, static_cast<std::size_t>(n_basis) * static_cast<std::size_t>(n_basis),
                       DENSE_MIN_ENTRIES[D]);
    std::vector<double> scratch(items > 0 ? static_cast<std::size_t>(n_slots) * ring_size : 0);
    CancelState cancel(cancel_flag);
    const int chunk = bspline_pair_chunk(items);
#pragma omp parallel num_threads(n_slots)
    {
#ifdef _OPENMP
        const std::size_t slot = static_cast<std::size_t>(omp_get_thread_num());
#else
        const std::size_t slot = 0;
#endif
        MomentRing<D> ring{scratch.data() + slot * ring_size, {}, 0, 0};
        ring.clear();
        // Coefficients of the strip's source bases, in column order for the
        // copy and in the order (0, 2, 1, 3) for the in-place reads.
        __m256d cn[DENSE_STRIP_QUADS * P2], cn_0213[DENSE_STRIP_QUADS * P2];
        std::ptrdiff_t ring_strip = -1;
        bool strip_copied = false;
#pragma omp for collapse(2) schedule(dynamic, chunk)
        for (std::ptrdiff_t run = 0; run < n_runs; ++run) {
            for (std::ptrdiff_t strip = 0; strip < n_strips; ++strip) {
                if (cancel.skip_item())
                    continue;
                const std::ptrdiff_t q0 = strip * DENSE_STRIP_QUADS;
                const std::ptrdiff_t q1 = std::min(n_quads, q0 + DENSE_STRIP_QUADS);
                const std::ptrdiff_t m0 = run * DENSE_RUN_ROWS;
                const std::ptrdiff_t m1 = std::min(n_basis, m0 + DENSE_RUN_ROWS);
                if (q1 > q0 && strip != ring_strip) {
                    std::size_t j_lo, j_hi;
                    segment_range<D>(supp, 4 * q0, 4 * q1, j_lo, j_hi);
                    strip_copied = j_hi - j_lo <= jw;
                    ring.j0 = j_lo;
                    ring.nj = j_hi - j_lo;
                    for (std::ptrdiff_t qd = q0; qd < q1; ++qd) {
                        column_coefficients<D>(pol + 4 * qd * D1 * D1, cn + (qd - q0) * P2);
                        column_coefficients_0213<D>(pol + 4 * qd * D1 * D1,
                                                    cn_0213 + (qd - q0) * P2);
                    }
                    ring_strip = strip;
                }
                ring.clear();
                // What the next strip of the run reads from the rows this one
                // copies (the same extent further along), fetched meanwhile.
                const std::size_t f0 = std::min(ring.j0 + 4 * DENSE_STRIP_QUADS, J.n1);
                const std::size_t f1 = std::min(f0 + ring.nj, J.n1);
                const bool fetch = strip + 1 < n_strips;
                for (std::ptrdiff_t m = m0; m < m1; ++m) {
                    const std::int64_t *sm = supp + m * D1;
                    const double *pm = pol + m * D1 * D1;
                    bool copied = false;
                    if (q1 > q0 && strip_copied) {
                        std::size_t i_lo, i_hi;
                        segment_range<D>(supp, m, m + 1, i_lo, i_hi);
                        copied = i_hi - i_lo <= MOMENT_RING;
                        if (copied)
                            for (std::size_t i = i_lo; i < i_hi; ++i)
                                if (ring.tag[i % MOMENT_RING] != i) {
                                    pack_row<D>(J, ring, i);
                                    if (fetch) {
                                        prefetch_moment_row<D>(J, i, f0, f1);
                                        wA.prefetch(i, f0, f1);
                                        wPhi.prefetch(i, f0, f1);
                                    }
                                }
                        if (fetch)
                            prefetch_span(Z + m * n_basis + 4 * q1,
                                          static_cast<std::size_t>(std::min<std::ptrdiff_t>(
                                              4 * DENSE_STRIP_QUADS, n_basis - 4 * q1)));
                    }
                    for (std::ptrdiff_t qd = q0; qd < q1; ++qd) {
                        const std::ptrdiff_t n0 = 4 * qd;
                        const std::int64_t *sn = supp + n0 * D1;
                        const bool adjacent = adjacent_columns<D>(sn);
                        Split4 zA, zPhi;
                        if (copied) {
                            const __m256d *c = cn + (qd - q0) * P2;
                            if (adjacent)
                                galerkin_combine_packed<D, true>(ring, sm, pm, sn, c, wA, wPhi, zA,
                                                                 zPhi);
                            else
                                galerkin_combine_packed<D, false>(ring, sm, pm, sn, c, wA, wPhi,
                                                                  zA, zPhi);
                            store_entries_split(zA, zPhi, omega_mu, inv_omega_eps,
                                                Z + m * n_basis + n0);
                        } else {
                            const __m256d *c = cn_0213 + (qd - q0) * P2;
                            if (adjacent)
                                galerkin_combine_split<D, true>(J, sm, pm, sn, c, wA, wPhi, zA,
                                                                zPhi);
                            else
                                galerkin_combine_split<D, false>(J, sm, pm, sn, c, wA, wPhi, zA,
                                                                 zPhi);
                            store_entries_0213(zA, zPhi, omega_mu, inv_omega_eps,
                                               Z + m * n_basis + n0);
                        }
                    }
                    if (strip + 1 < n_strips)
                        continue;
                    for (std::ptrdiff_t n = 4 * n_quads; n < n_basis; ++n) {
                        cd zA, zPhi;
                        galerkin_combine<D>(J, sm, pm, supp + n * D1, pol + n * D1 * D1, wA, wPhi,
                                            zA, zPhi);
                        Z[m * n_basis + n] = galerkin_entry(zA, zPhi, omega_mu, inv_omega_eps);
                    }
                }
            }
        }
    }
    cancel.throw_if_aborted();
}

// At D = 1 the four planes of J that a row reads fit the ways of a
// first-level cache set even where they alias, and reading in place is the
// faster; at D = 2 the nine do not.
template <int D, class WA, class WPhi>
void dense_assembly(const MomentView &J, const BasisTables &b, const WA &wA, const WPhi &wPhi,
                    double omega, double eps_, double mu_, cd *Z, std::uintptr_t cancel_flag) {
    if constexpr (D == 1)
        dense_assembly_in_place<D>(J, b, wA, wPhi, omega, eps_, mu_, Z, cancel_flag);
    else
        dense_assembly_copied<D>(J, b, wA, wPhi, omega, eps_, mu_, Z, cancel_flag);
}

// Serial below this many entries times wavenumbers: 4 threads paid from
// n_basis 32 at two wavenumbers (56 -> 46 us), not at 16 (17 -> 32 us).
constexpr std::size_t SWEPT_MIN_ENTRIES = 2048;

// Swept form: J (n_k, D+1, D+1, nr, nc), Z (n_k, n_basis, n_basis); each work
// item (m, n) runs every wavenumber. The pair tangent dot is formed from the
// (n_segs, 3) row and column tangent tables.
template <int D>
void swept_assembly(const cd *J, std::size_t nr, std::size_t nc, const BasisTables &b,
                    const double *tangents_row, const double *tangents_col, const double *omega,
                    std::ptrdiff_t n_k, double eps_, double mu_, cd *Z) {
    constexpr int D1 = D + 1;
    const std::ptrdiff_t n_basis = b.n_basis;
    const std::int64_t *supp = b.supp;
    const double *pol = b.polys;
    const std::size_t slice = static_cast<std::size_t>(D1 * D1) * nr * nc;
    const double *tr = tangents_row, *tc = tangents_col;
    const auto wA = [tr, tc](std::size_t sm, std::size_t sn) {
        const double *a = tr + 3 * sm, *b = tc + 3 * sn;
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    const std::size_t items = static_cast<std::size_t>(n_basis) * static_cast<std::size_t>(n_basis);
    const int chunk = bspline_pair_chunk(items);
    const int threads = region_threads(items, work_product(items, static_cast<std::size_t>(n_k)),
                                       SWEPT_MIN_ENTRIES);
#pragma omp parallel for collapse(2) schedule(dynamic, chunk) num_threads(threads)
    for (std::ptrdiff_t m = 0; m < n_basis; ++m) {
        for (std::ptrdiff_t n = 0; n < n_basis; ++n) {
            for (std::ptrdiff_t kk = 0; kk < n_k; ++kk) {
                const double omega_mu = omega[kk] * mu_;
                const double inv_omega_eps = 1.0 / (omega[kk] * eps_);
                const MomentView Jv{J + static_cast<std::size_t>(kk) * slice, nr, nc};
                cd zA, zPhi;
                galerkin_combine<D>(Jv, supp + m * D1, pol + m * D1 * D1, supp + n * D1,
                                    pol + n * D1 * D1, wA, UnitWeight{}, zA, zPhi);
                Z[(kk * n_basis + m) * n_basis + n] =
                    galerkin_entry(zA, zPhi, omega_mu, inv_omega_eps);
            }
        }
    }
}

// One segment window [i0, i1) x [j0, j1) of the windowed forms: the chunk of
// moments and the bases touching it, and the caller's Z by byte strides.
struct Window {
    MomentView J; // (D+1, D+1, i1-i0, j1-j0)
    const std::int64_t *m_idx, *n_idx;
    std::ptrdiff_t n_m, n_n;
    std::int64_t i0, i1, j0, j1;
    char *Z;
    std::ptrdiff_t zs0, zs1;
};

// Free-space weights of a window: the tangent dot of the two segments.
struct TangentDotWeights {
    const double *tan;
    double a(std::int64_t sm, std::int64_t sn, std::size_t, std::size_t) const {
        const double *p = tan + 3 * sm, *q = tan + 3 * sn;
        return p[0] * q[0] + p[1] * q[1] + p[2] * q[2];
    }
    double phi(std::size_t, std::size_t) const { return 1.0; }
};

// Complex weight windows aligned with the chunk, read window-relative.
struct WindowWeights {
    const cd *wa, *wp;
    std::size_t cols;
    cd a(std::int64_t, std::int64_t, std::size_t wi, std::size_t wj) const {
        return wa[wi * cols + wj];
    }
    cd phi(std::size_t wi, std::size_t wj) const { return wp[wi * cols + wj]; }
};

// Serial below this many entries: 4 threads paid from 64 x 64 bases at
// D = 1 (133 -> 71 us), not at 48 x 48 (79 -> 116 us).
constexpr std::size_t WINDOWED_MIN_ENTRIES = 4096;

// One work item per (m_idx[mi], n_idx[ni]); only slot pairs inside the
// window enter. finish(zA, zPhi) is what is added to Z[m, n].
template <int D, class PairWeights, class Finish>
void windowed_assembly(const Window &w, const BasisTables &b, const PairWeights &weights,
                       const Finish &finish, std::uintptr_t cancel_flag) {
    constexpr int D1 = D + 1;
    const MomentView &Jv = w.J;
    const std::int64_t *supp = b.supp;
    const double *pol = b.polys;
    const std::int64_t *mi_list = w.m_idx, *ni_list = w.n_idx;
    const std::ptrdiff_t n_m = w.n_m, n_n = w.n_n;
    const std::int64_t i0 = w.i0, i1 = w.i1, j0 = w.j0, j1 = w.j1;
    CancelState cancel(cancel_flag);
    const std::size_t items = static_cast<std::size_t>(n_m) * static_cast<std::size_t>(n_n);
    const int chunk = bspline_pair_chunk(items);
    const int threads = region_threads(items, items, WINDOWED_MIN_ENTRIES);
#pragma omp parallel for collapse(2) schedule(dynamic, chunk) num_threads(threads)
    for (std::ptrdiff_t mi = 0; mi < n_m; ++mi) {
        for (std::ptrdiff_t ni = 0; ni < n_n; ++ni) {
            if (cancel.skip_item())
                continue;
            const std::int64_t m = mi_list[mi], n = ni_list[ni];
            cd zA = 0.0, zPhi = 0.0;
            for (int a = 0; a <= D; ++a) {
                const std::int64_t sm = supp[m * D1 + a];
                if (sm < i0 || sm >= i1)
                    continue;
                for (int c = 0; c <= D; ++c) {
                    const std::int64_t sn = supp[n * D1 + c];
                    if (sn < j0 || sn >= j1)
                        continue;
                    const std::size_t wi = static_cast<std::size_t>(sm - i0);
                    const std::size_t wj = static_cast<std::size_t>(sn - j0);
                    cd iA, iPhi;
                    slot_pair_sums<D>(Jv, pol + (m * D1 + a) * D1, pol + (n * D1 + c) * D1, wi, wj,
                                      iA, iPhi);
                    zA += weigh(weights.a(sm, sn, wi, wj), iA);
                    zPhi += weigh(weights.phi(wi, wj), iPhi);
                }
            }
            cd *z = reinterpret_cast<cd *>(w.Z + m * w.zs0 + n * w.zs1);
            *z += finish(zA, zPhi);
        }
    }
    cancel.throw_if_aborted();
}

} // namespace bspline
