// Full-kernel moment tensors of segment pairs (tiled tensor-product Gauss rule).
#include <cstddef>
#include <vector>

#include "_accel_bspline.h"
#include "_bspline_tile_inline.h"

namespace {

using cd = std::complex<double>;

// Shape checks shared by the full-kernel entries, after their views are taken.
struct FullMomentGeometry {
    // n_i and n_j are independent, so the block may be rectangular; n_qp is the number of Gauss
    // nodes per segment and is shared by both sides.
    std::size_t n_i, n_j, n_qp;
};

// Needs the rank checks to have run, since it reads shape(1) of the endpoint arrays. The left and
// right endpoints of one side must agree in count, but side i is not compared with side j.
FullMomentGeometry check_full_moment_shapes(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                            const f64_array &seg_l_j, const f64_array &seg_r_j,
                                            const f64_array &gl_t, const f64_array &gl_w) {
    if (seg_l_i.shape(1) != 3 || seg_r_i.shape(1) != 3 || seg_l_j.shape(1) != 3 ||
        seg_r_j.shape(1) != 3)
        throw std::runtime_error("segment endpoint arrays must have shape (N, 3)");
    if (seg_l_i.shape(0) != seg_r_i.shape(0) || seg_l_j.shape(0) != seg_r_j.shape(0))
        throw std::runtime_error("seg_l and seg_r must have matching N");
    if (gl_t.shape(0) != gl_w.shape(0))
        throw std::runtime_error("gl_t and gl_w must have matching length");
    return {static_cast<std::size_t>(seg_l_i.shape(0)), static_cast<std::size_t>(seg_l_j.shape(0)),
            static_cast<std::size_t>(gl_t.shape(0))};
}

// Computes every (i, j) cell independently by summing n_qp * n_qp node pairs in tiles. COMPLEX_K
// selects the kernel branch at compile time, and k_im is read only when it is true.
template <int D, bool COMPLEX_K>
py::array_t<cd> seg_seg_full_moments_bspline_kernel(const f64_array &seg_l_i,
                                                    const f64_array &seg_r_i,
                                                    const f64_array &seg_l_j,
                                                    const f64_array &seg_r_j, double a_squared,
                                                    double k, double k_im, const f64_array &gl_t,
                                                    const f64_array &gl_w) {
    constexpr int NP = (D + 1) * (D + 1);
    seg_l_i.unchecked<2>();
    seg_r_i.unchecked<2>();
    seg_l_j.unchecked<2>();
    seg_r_j.unchecked<2>();
    gl_t.unchecked<1>();
    gl_w.unchecked<1>();
    const FullMomentGeometry g =
        check_full_moment_shapes(seg_l_i, seg_r_i, seg_l_j, seg_r_j, gl_t, gl_w);
    const std::size_t n_i = g.n_i, n_j = g.n_j, n_qp = g.n_qp;

    // Nothing clears this memory on allocation; the loop below writes each of the NP moments of
    // each segment pair exactly once.
    py::array_t<cd> J({static_cast<py::ssize_t>(D + 1), static_cast<py::ssize_t>(D + 1),
                       static_cast<py::ssize_t>(n_i), static_cast<py::ssize_t>(n_j)});
    cd *Jd = J.mutable_data();
    const double *li = seg_l_i.data(), *ri = seg_r_i.data();
    const double *lj = seg_l_j.data(), *rj = seg_r_j.data();
    const double *t_nodes = gl_t.data(), *w_nodes = gl_w.data();
    {
        py::gil_scoped_release release;
        SegNodes si, sj;
        // Node positions and lengths are worked out once per segment and then shared read-only by
        // all threads. Doing it inside the pair loop would repeat the work for segment i once for
        // every j.
        bspline_segment_precompute(li, ri, n_i, t_nodes, n_qp, si);
        bspline_segment_precompute(lj, rj, n_j, t_nodes, n_qp, sj);
        const double *pos_i = si.pos.data(), *pos_j = sj.pos.data();
        const double *len_i = si.len.data(), *len_j = sj.len.data();
        const std::size_t n_pairs = n_qp * n_qp;
        const std::size_t cell_stride = n_i * n_j;
        const std::ptrdiff_t ni = static_cast<std::ptrdiff_t>(n_i);
        const std::ptrdiff_t nj = static_cast<std::ptrdiff_t>(n_j);

#pragma omp parallel for collapse(2) schedule(static)
        // The tile buffers and accumulators are declared inside the loop body, which makes them
        // private to each iteration. Every iteration writes only its own (i, j) cells, so no
        // reduction or locking is needed.
        for (std::ptrdiff_t i = 0; i < ni; ++i) {
            for (std::ptrdiff_t j = 0; j < nj; ++j) {
                BsplineTile<D> tl;
                double decay[BSPLINE_QR_TILE];
                double acc_re[NP] = {}, acc_im[NP] = {};
                const double *node_i = pos_i + static_cast<std::size_t>(i) * n_qp * 3;
                const double *node_j = pos_j + static_cast<std::size_t>(j) * n_qp * 3;
                const double Li = len_i[i], Lj = len_j[j];
                // Node pairs are numbered as q * n_qp + r and cut into tiles that fit the fixed
                // buffers. If a tile held 6 pairs, n_qp = 4 would give tiles of 6, 6 and 4, the
                // second starting at q = 1, r = 2. With n_qp = 0 the body is never entered, so the
                // divisions by n_qp do not run and the moments are zero.
                for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
                    const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
                    std::size_t q = base / n_qp, r = base % n_qp;
                    // This pass has to come first in the tile, because the kernel passes after it
                    // work from the distances in tl.R.
                    bspline_pair_pass<D>(tl, m, q, r, node_i, node_j, t_nodes, w_nodes, n_qp,
                                         Li, Lj, a_squared);
                    if constexpr (!COMPLEX_K) {
                        bspline_real_kernel_passes<D>(tl, k, m);
                    } else {
                        bspline_phase_pass(tl.R, tl.phases, k, m);
                        bspline_cos_pass(tl.phases, tl.cos_phases, m);
                        bspline_sin_pass(tl.phases, tl.sin_phases, m);
                        // A negative k_im makes this factor shrink with distance, and k_im = 0
                        // makes it exactly 1.
                        for (std::size_t t = 0; t < m; ++t)
                            decay[t] = std::exp(k_im * tl.R[t]);
                        for (std::size_t t = 0; t < m; ++t) {
                            const double sc = (BSPLINE_INV_4PI / tl.R[t]) * decay[t];
                            tl.G_re[t] = sc * tl.cos_phases[t];
                            tl.G_im[t] = sc * tl.sin_phases[t];
                        }
                    }
                    // Adds this tile to the running sums, so acc_re and acc_im hold the complete
                    // integral only after the last tile.
                    bspline_accumulate<D>(tl, m, acc_re, acc_im);
                }
                // Moments of one pair lie cell_stride apart because the segment axes come last.
                // With D = 1, n_i = 3 and n_j = 4, pair (2, 1) starts at offset 9, and idx = 3
                // lands at 9 + 3 * 12 = 45, which is J[1, 1, 2, 1].
                cd *cell = Jd + static_cast<std::size_t>(i) * n_j + static_cast<std::size_t>(j);
                for (int idx = 0; idx < NP; ++idx)
                    cell[idx * cell_stride] = cd(acc_re[idx], acc_im[idx]);
            }
        }
    }
    return J;
}

} // namespace

// Picks the instantiation for max_d, and any other degree throws before an array is looked at. The
// 0.0 only fills the k_im slot, which the real-k branch does not read.
py::array_t<cd> seg_seg_full_moments_bspline(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                             const f64_array &seg_l_j, const f64_array &seg_r_j,
                                             double a_squared, double k, int max_d,
                                             const f64_array &gl_t, const f64_array &gl_w) {
    switch (max_d) {
    case 1:
        return seg_seg_full_moments_bspline_kernel<1, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                             a_squared, k, 0.0, gl_t, gl_w);
    case 2:
        return seg_seg_full_moments_bspline_kernel<2, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                             a_squared, k, 0.0, gl_t, gl_w);
    default:
        throw std::runtime_error("seg_seg_full_moments_bspline: max_d must be 1 or 2 (add an "
                                 "explicit template instantiation in _accelerators)");
    }
}
