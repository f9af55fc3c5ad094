// Full-kernel moment tensors of segment pairs (tiled tensor-product Gauss
// rule): real, complex and swept wavenumbers, with extended-kernel twins.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "_accel_bspline.h"
#include "_bspline_ek_factor_inline.h"
#include "_bspline_tile_inline.h"

using namespace bspline;

namespace {

using cd = std::complex<double>;

[[noreturn]] void throw_degree_error(const char *name) {
    throw std::runtime_error(std::string(name) +
                             ": max_d must be 1 or 2 (add an explicit template instantiation in "
                             "_accelerators)");
}

// Shape checks shared by the full-kernel entries, after their views are taken.
struct FullMomentGeometry {
    std::size_t n_i, n_j, n_qp;
};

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

void check_group_lengths(const i64_array &group_i, const i64_array &group_j,
                         const FullMomentGeometry &g) {
    if (static_cast<std::size_t>(group_i.shape(0)) != g.n_i ||
        static_cast<std::size_t>(group_j.shape(0)) != g.n_j)
        throw std::runtime_error("group_i/group_j must match N_i/N_j");
}

// Everything a work item reads: the call's precompute and constants.
struct MomentCall {
    const double *pos_i, *pos_j, *len_i, *len_j;
    const double *gl_t, *gl_w;
    const std::int64_t *group_i, *group_j; // null without the extended kernel
    std::size_t n_i, n_j, n_qp;
    double a_squared, a2_ek, a4_ek;
};

// Single wavenumber: one running sum per moment across all tiles.
template <int D, bool COMPLEX_K, bool EK>
void full_moments_pair(const MomentCall &c, std::size_t i, std::size_t j, double k, double k_im,
                       cd *Jd) {
    constexpr int NP = (D + 1) * (D + 1);
    Tile<D> tl;
    double acc_re[NP] = {}, acc_im[NP] = {};
    bool eligible = false;
    if constexpr (EK)
        eligible = ek_eligible(c.group_i[i], c.group_j[j]);
    const double *node_i = c.pos_i + i * c.n_qp * 3;
    const double *node_j = c.pos_j + j * c.n_qp * 3;
    const std::size_t n_pairs = c.n_qp * c.n_qp;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
        std::size_t q = base / c.n_qp, r = base % c.n_qp;
        pair_pass<D>(tl, m, q, r, node_i, node_j, c.gl_t, c.gl_w, c.n_qp, c.len_i[i],
                             c.len_j[j], c.a_squared);
        if constexpr (COMPLEX_K) {
            // e^{-jkR} = e^{k_im R} e^{-j k_re R}; the decay stays scalar.
            double decay[BSPLINE_QR_TILE];
            phase_pass(tl.R, tl.phases, k, m);
            cos_pass(tl.phases, tl.cos_phases, m);
            sin_pass(tl.phases, tl.sin_phases, m);
            for (std::size_t t = 0; t < m; ++t)
                decay[t] = std::exp(k_im * tl.R[t]);
            for (std::size_t t = 0; t < m; ++t) {
                const double sc = (BSPLINE_INV_4PI / tl.R[t]) * decay[t];
                tl.G_re[t] = sc * tl.cos_phases[t];
                tl.G_im[t] = sc * tl.sin_phases[t];
            }
        } else {
            real_kernel_passes<D>(tl, k, m);
        }
        if (eligible) {
            double t1v[BSPLINE_QR_TILE], t2v[BSPLINE_QR_TILE];
            ek_t_pass(tl.R, c.a2_ek, c.a4_ek, t1v, t2v, m);
            ek_factor_pass(tl.R, t1v, t2v, k, tl.G_re, tl.G_im, m);
        }
        accumulate<D>(tl, m, acc_re, acc_im);
    }
    const std::size_t stride = c.n_i * c.n_j;
    cd *cell = Jd + i * c.n_j + j;
    for (int idx = 0; idx < NP; ++idx)
        cell[idx * stride] = cd(acc_re[idx], acc_im[idx]);
}

// Swept wavenumbers: the geometry of a tile is formed once and serves every
// k; each tile's sums start from zero and are stored (first tile) or added.
template <int D, bool EK>
void swept_moments_pair(const MomentCall &c, std::size_t i, std::size_t j, const double *k_arr,
                        std::size_t n_k, cd *Jd) {
    constexpr int NP = (D + 1) * (D + 1);
    Tile<D> tl;
    double inv_R_4pi[BSPLINE_QR_TILE];
    double t1v[BSPLINE_QR_TILE], t2v[BSPLINE_QR_TILE];
    bool eligible = false;
    if constexpr (EK)
        eligible = ek_eligible(c.group_i[i], c.group_j[j]);
    const double *node_i = c.pos_i + i * c.n_qp * 3;
    const double *node_j = c.pos_j + j * c.n_qp * 3;
    const std::size_t n_pairs = c.n_qp * c.n_qp;
    const std::size_t stride = c.n_i * c.n_j;
    cd *cell0 = Jd + i * c.n_j + j;
    bool first_chunk = true;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
        std::size_t q = base / c.n_qp, r = base % c.n_qp;
        pair_pass<D>(tl, m, q, r, node_i, node_j, c.gl_t, c.gl_w, c.n_qp, c.len_i[i],
                             c.len_j[j], c.a_squared);
        for (std::size_t t = 0; t < m; ++t)
            inv_R_4pi[t] = BSPLINE_INV_4PI / tl.R[t];
        if (eligible)
            ek_t_pass(tl.R, c.a2_ek, c.a4_ek, t1v, t2v, m);
        for (std::size_t kk = 0; kk < n_k; ++kk) {
            const double k = k_arr[kk];
            phase_pass(tl.R, tl.phases, k, m);
            cos_pass(tl.phases, tl.cos_phases, m);
            sin_pass(tl.phases, tl.sin_phases, m);
            for (std::size_t t = 0; t < m; ++t) {
                tl.G_re[t] = inv_R_4pi[t] * tl.cos_phases[t];
                tl.G_im[t] = inv_R_4pi[t] * tl.sin_phases[t];
            }
            if (eligible)
                ek_factor_pass(tl.R, t1v, t2v, k, tl.G_re, tl.G_im, m);
            double sr[NP] = {}, si[NP] = {};
            accumulate<D>(tl, m, sr, si);
            cd *cell = cell0 + kk * NP * stride;
            for (int idx = 0; idx < NP; ++idx) {
                if (first_chunk)
                    cell[idx * stride] = cd(sr[idx], si[idx]);
                else
                    cell[idx * stride] += cd(sr[idx], si[idx]);
            }
        }
        first_chunk = false;
    }
    if (n_pairs == 0)
        for (std::size_t kk = 0; kk < n_k; ++kk)
            for (int idx = 0; idx < NP; ++idx)
                cell0[(kk * NP + idx) * stride] = 0.0;
}

// Segment precompute and the parallel region over the N_i x N_j pairs.
template <class PairFn>
void run_moment_region(MomentCall &c, const double *li, const double *ri, const double *lj,
                       const double *rj, PairFn &&pair) {
    SegNodes si, sj;
    segment_precompute(li, ri, c.n_i, c.gl_t, c.n_qp, si);
    segment_precompute(lj, rj, c.n_j, c.gl_t, c.n_qp, sj);
    c.pos_i = si.pos.data();
    c.pos_j = sj.pos.data();
    c.len_i = si.len.data();
    c.len_j = sj.len.data();
    const std::ptrdiff_t ni = static_cast<std::ptrdiff_t>(c.n_i);
    const std::ptrdiff_t nj = static_cast<std::ptrdiff_t>(c.n_j);
#pragma omp parallel for collapse(2) schedule(static)
    for (std::ptrdiff_t i = 0; i < ni; ++i)
        for (std::ptrdiff_t j = 0; j < nj; ++j)
            pair(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
}

py::ssize_t ssz(std::size_t v) { return static_cast<py::ssize_t>(v); }

// The argument checks of every full-kernel entry, in view order (k_array
// sits between the endpoints and the rule in the swept forms; the labels come
// last), and the call state they leave.
struct PreparedMoments {
    MomentCall c;
    const double *li, *ri, *lj, *rj;
};

PreparedMoments prepare_moments(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                const f64_array &seg_l_j, const f64_array &seg_r_j,
                                const f64_array *k_array, const f64_array &gl_t,
                                const f64_array &gl_w, const i64_array *group_i,
                                const i64_array *group_j, double a_squared, double a_ek) {
    seg_l_i.unchecked<2>();
    seg_r_i.unchecked<2>();
    seg_l_j.unchecked<2>();
    seg_r_j.unchecked<2>();
    if (k_array)
        k_array->unchecked<1>();
    gl_t.unchecked<1>();
    gl_w.unchecked<1>();
    if (group_i) {
        group_i->unchecked<1>();
        group_j->unchecked<1>();
    }
    const FullMomentGeometry g =
        check_full_moment_shapes(seg_l_i, seg_r_i, seg_l_j, seg_r_j, gl_t, gl_w);
    if (group_i)
        check_group_lengths(*group_i, *group_j, g);

    PreparedMoments pm{};
    MomentCall &c = pm.c;
    c.gl_t = gl_t.data();
    c.gl_w = gl_w.data();
    c.n_i = g.n_i;
    c.n_j = g.n_j;
    c.n_qp = g.n_qp;
    c.a_squared = a_squared;
    c.a2_ek = a_ek * a_ek;
    c.a4_ek = c.a2_ek * c.a2_ek;
    if (group_i) {
        c.group_i = group_i->data();
        c.group_j = group_j->data();
    }
    pm.li = seg_l_i.data();
    pm.ri = seg_r_i.data();
    pm.lj = seg_l_j.data();
    pm.rj = seg_r_j.data();
    return pm;
}

template <int D, bool COMPLEX_K, bool EK>
py::array_t<cd> full_moments_host(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                  const f64_array &seg_l_j, const f64_array &seg_r_j,
                                  double a_squared, double k, double k_im, const f64_array &gl_t,
                                  const f64_array &gl_w, const i64_array *group_i,
                                  const i64_array *group_j, double a_ek) {
    PreparedMoments pm = prepare_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, nullptr, gl_t, gl_w,
                                         group_i, group_j, a_squared, a_ek);
    MomentCall &c = pm.c;
    py::array_t<cd> J({ssz(D + 1), ssz(D + 1), ssz(c.n_i), ssz(c.n_j)});
    cd *Jd = J.mutable_data();
    {
        py::gil_scoped_release release;
        run_moment_region(c, pm.li, pm.ri, pm.lj, pm.rj, [&](std::size_t i, std::size_t j) {
            full_moments_pair<D, COMPLEX_K, EK>(c, i, j, k, k_im, Jd);
        });
    }
    return J;
}

template <int D, bool EK>
py::array_t<cd> swept_moments_host(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                   const f64_array &seg_l_j, const f64_array &seg_r_j,
                                   double a_squared, const f64_array &k_array,
                                   const f64_array &gl_t, const f64_array &gl_w,
                                   const i64_array *group_i, const i64_array *group_j,
                                   double a_ek) {
    PreparedMoments pm = prepare_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, &k_array, gl_t,
                                         gl_w, group_i, group_j, a_squared, a_ek);
    MomentCall &c = pm.c;
    const std::size_t n_k = static_cast<std::size_t>(k_array.shape(0));
    py::array_t<cd> J({ssz(n_k), ssz(D + 1), ssz(D + 1), ssz(c.n_i), ssz(c.n_j)});
    cd *Jd = J.mutable_data();
    const double *k_arr = k_array.data();
    {
        py::gil_scoped_release release;
        run_moment_region(c, pm.li, pm.ri, pm.lj, pm.rj, [&](std::size_t i, std::size_t j) {
            swept_moments_pair<D, EK>(c, i, j, k_arr, n_k, Jd);
        });
    }
    return J;
}

} // namespace

template <int D, bool COMPLEX_K>
py::array_t<cd> seg_seg_full_moments_bspline_kernel(const f64_array &seg_l_i,
                                                    const f64_array &seg_r_i,
                                                    const f64_array &seg_l_j,
                                                    const f64_array &seg_r_j, double a_squared,
                                                    double k, double k_im, const f64_array &gl_t,
                                                    const f64_array &gl_w) {
    return full_moments_host<D, COMPLEX_K, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                  k, k_im, gl_t, gl_w, nullptr, nullptr, 0.0);
}

template <int D>
py::array_t<cd> seg_seg_full_moments_bspline_kernel_ek(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, double k, const f64_array &gl_t,
    const f64_array &gl_w, const i64_array &group_i, const i64_array &group_j, double a_ek) {
    return full_moments_host<D, false, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k,
                                             0.0, gl_t, gl_w, &group_i, &group_j, a_ek);
}

template <int D>
py::array_t<cd> seg_seg_full_moments_bspline_swept_kernel(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, const f64_array &k_array, const f64_array &gl_t,
    const f64_array &gl_w) {
    return swept_moments_host<D, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k_array,
                                        gl_t, gl_w, nullptr, nullptr, 0.0);
}

template <int D>
py::array_t<cd> seg_seg_full_moments_bspline_swept_kernel_ek(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, const f64_array &k_array, const f64_array &gl_t,
    const f64_array &gl_w, const i64_array &group_i, const i64_array &group_j, double a_ek) {
    return swept_moments_host<D, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k_array,
                                       gl_t, gl_w, &group_i, &group_j, a_ek);
}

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
        throw_degree_error("seg_seg_full_moments_bspline");
    }
}

py::array_t<cd> seg_seg_full_moments_bspline_cplx(const f64_array &seg_l_i,
                                                  const f64_array &seg_r_i,
                                                  const f64_array &seg_l_j,
                                                  const f64_array &seg_r_j, double a_squared,
                                                  std::complex<double> k, int max_d,
                                                  const f64_array &gl_t, const f64_array &gl_w) {
    // A plain ordered comparison: +0.0, -0.0 and NaN pass.
    if (k.imag() > 0.0)
        throw std::runtime_error(
            "seg_seg_full_moments_bspline_cplx: Im k > 0 is the growing exponential branch; "
            "e^{+jwt} requires Im k <= 0 so e^{-jkR} decays");
    switch (max_d) {
    case 1:
        return seg_seg_full_moments_bspline_kernel<1, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                            a_squared, k.real(), k.imag(), gl_t,
                                                            gl_w);
    case 2:
        return seg_seg_full_moments_bspline_kernel<2, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                            a_squared, k.real(), k.imag(), gl_t,
                                                            gl_w);
    default:
        throw_degree_error("seg_seg_full_moments_bspline_cplx");
    }
}

py::array_t<cd> seg_seg_full_moments_bspline_swept(const f64_array &seg_l_i,
                                                   const f64_array &seg_r_i,
                                                   const f64_array &seg_l_j,
                                                   const f64_array &seg_r_j, double a_squared,
                                                   const f64_array &k_array, int max_d,
                                                   const f64_array &gl_t, const f64_array &gl_w) {
    switch (max_d) {
    case 1:
        return seg_seg_full_moments_bspline_swept_kernel<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                            a_squared, k_array, gl_t, gl_w);
    case 2:
        return seg_seg_full_moments_bspline_swept_kernel<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                            a_squared, k_array, gl_t, gl_w);
    default:
        throw_degree_error("seg_seg_full_moments_bspline_swept");
    }
}

py::array_t<cd> seg_seg_full_moments_bspline_ek(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                                const f64_array &seg_l_j, const f64_array &seg_r_j,
                                                double a_squared, double k, int max_d,
                                                const f64_array &gl_t, const f64_array &gl_w,
                                                const i64_array &group_i,
                                                const i64_array &group_j, double a_ek) {
    switch (max_d) {
    case 1:
        return seg_seg_full_moments_bspline_kernel_ek<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                         a_squared, k, gl_t, gl_w, group_i,
                                                         group_j, a_ek);
    case 2:
        return seg_seg_full_moments_bspline_kernel_ek<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                         a_squared, k, gl_t, gl_w, group_i,
                                                         group_j, a_ek);
    default:
        throw_degree_error("seg_seg_full_moments_bspline_ek");
    }
}

py::array_t<cd> seg_seg_full_moments_bspline_swept_ek(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, const f64_array &k_array, int max_d,
    const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_i,
    const i64_array &group_j, double a_ek) {
    switch (max_d) {
    case 1:
        return seg_seg_full_moments_bspline_swept_kernel_ek<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                               a_squared, k_array, gl_t, gl_w,
                                                               group_i, group_j, a_ek);
    case 2:
        return seg_seg_full_moments_bspline_swept_kernel_ek<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                               a_squared, k_array, gl_t, gl_w,
                                                               group_i, group_j, a_ek);
    default:
        throw_degree_error("seg_seg_full_moments_bspline_swept_ek");
    }
}
