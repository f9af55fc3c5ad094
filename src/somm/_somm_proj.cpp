// Remainder grids into interaction blocks: the half-space projection over
// every observer/source pair, the fused B-spline remainder block banded over
// observer segments, and the below/below and transmitted projections with
// the query extremes their host refuses out-of-range queries from.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "_accel_somm_proj_inline.h"
#include "_somm_below_proj_inline.h"
#include "_somm_proj.h"
#include "_somm_trans_proj_inline.h"

namespace somm_proj {

// View of the caller's region tables (which outlive the call). The tables and
// lattice arrays are read from worker threads without bounds checks, so after
// the shape checks every table must hold a full 4 x 4 stencil and every
// lattice array one entry per table.
GridView build_grid_view(double r1_max, double r_break, double th_split, double r_near,
                         const f64_array &r0b, const f64_array &drb, const f64_array &th0b,
                         const f64_array &dthb, const std::vector<c128_array> &reg_vals) {
    const std::size_t n = reg_vals.size();
    if (n != 4 && n != 6 && n != 9)
        throw std::runtime_error("expected 4, 6 or 9 region value tables");
    for (const c128_array &t : reg_vals) {
        t.unchecked<3>();
        if (t.shape(0) != 4)
            throw std::runtime_error("region values must have shape (4, n_r, n_th)");
    }
    for (const c128_array &t : reg_vals)
        if (t.shape(1) < 4 || t.shape(2) < 4)
            throw std::runtime_error(
                "region values need at least 4 R1 nodes and 4 theta nodes for the cubic stencil");
    const py::ssize_t ns = static_cast<py::ssize_t>(n);
    if (r0b.shape(0) < ns || drb.shape(0) < ns || th0b.shape(0) < ns || dthb.shape(0) < ns)
        throw std::runtime_error("reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region table");

    GridView G{};
    for (std::size_t r = 0; r < n; ++r) {
        G.vptr[r] = reg_vals[r].data();
        G.nR[r] = reg_vals[r].shape(1);
        G.nTh[r] = reg_vals[r].shape(2);
        G.rr0[r] = r0b.data()[r];
        G.rdr[r] = drb.data()[r];
        G.rth0[r] = th0b.data()[r];
        G.rdth[r] = dthb.data()[r];
    }
    G.r1_max = r1_max;
    G.r_break = r_break;
    G.th_split = th_split;
    G.r_near = (n == 6 || n == 9) ? r_near : r1_max;
    G.tiny = r1_max * 1e-12;
    G.half_pi = 1.5707963267948966;
    G.n_reg = static_cast<int>(n);
    return G;
}

} // namespace somm_proj

namespace {

using somm_proj::cd;
using somm_proj::GridView;

// Views and checks of the points and tangents of the two projections that
// share their messages.
void check_points_tangents(const f64_array &obs, const f64_array &t_obs, const f64_array &src,
                           const f64_array &t_src, const char *shape_msg) {
    obs.unchecked<2>();
    t_obs.unchecked<2>();
    src.unchecked<2>();
    t_src.unchecked<2>();
    if (obs.shape(1) != 3 || t_obs.shape(1) != 3 || src.shape(1) != 3 || t_src.shape(1) != 3)
        throw std::runtime_error(shape_msg);
    if (obs.shape(0) != t_obs.shape(0) || src.shape(0) != t_src.shape(0))
        throw std::runtime_error("points and tangents must have matching length");
}

// Lattice arrays in the order the entries view them.
void view_lattice(const f64_array &reg_r0, const f64_array &reg_dr, const f64_array &reg_th0,
                  const f64_array &reg_dth) {
    reg_dth.unchecked<1>();
    reg_th0.unchecked<1>();
    reg_dr.unchecked<1>();
    reg_r0.unchecked<1>();
}

// Source points with their tangents split once per source.
struct SourceSplit {
    std::vector<double> x, y, z, ux, uy, th, tz;

    SourceSplit(const double *pts, const double *tan, std::size_t n)
        : x(n), y(n), z(n), ux(n), uy(n), th(n), tz(n) {
        for (std::size_t s = 0; s < n; ++s) {
            x[s] = pts[3 * s];
            y[s] = pts[3 * s + 1];
            z[s] = pts[3 * s + 2];
            somm_proj::tangent_decomp(tan[3 * s], tan[3 * s + 1], tan[3 * s + 2], ux[s], uy[s],
                                      th[s], tz[s]);
        }
    }
};

std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r))
        throw std::runtime_error("remainder block scratch size overflows");
    return r;
}

} // namespace

py::array_t<cd> remainder_field_proj_batch(const f64_array &obs, const f64_array &t_obs,
                                           const f64_array &src, const f64_array &t_src,
                                           double ground_z, double k, double r1_max,
                                           double r_break, double th_split, double r_near,
                                           const f64_array &reg_r0, const f64_array &reg_dr,
                                           const f64_array &reg_th0, const f64_array &reg_dth,
                                           const std::vector<c128_array> &reg_vals,
                                           std::uintptr_t cancel_flag) {
    check_points_tangents(obs, t_obs, src, t_src, "obs/src/tangent arrays must have shape (*, 3)");
    view_lattice(reg_r0, reg_dr, reg_th0, reg_dth);
    const GridView G = somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0,
                                                  reg_dr, reg_th0, reg_dth, reg_vals);
    const py::ssize_t M = obs.shape(0), S = src.shape(0);
    py::array_t<cd> out({M, S});
    cd *od = out.mutable_data();
    const double *op = obs.data(), *tp = t_obs.data();
    const double *sp = src.data(), *tsp = t_src.data();
    {
        py::gil_scoped_release release;
        const SourceSplit ss(sp, tsp, static_cast<std::size_t>(S));
        const double *sx = ss.x.data(), *sy = ss.y.data(), *sz = ss.z.data();
        const double *ux = ss.ux.data(), *uy = ss.uy.data(), *th = ss.th.data(),
                     *tz = ss.tz.data();
        CancelState cancel(cancel_flag);
#pragma omp parallel for schedule(static)
        for (py::ssize_t m = 0; m < M; ++m) {
            if (cancel.skip_item())
                continue;
            const double *o = op + 3 * m, *t = tp + 3 * m;
            const double ox = o[0], oy = o[1], oz = o[2], tox = t[0], toy = t[1], toz = t[2];
            cd *row = od + m * S;
            for (py::ssize_t s = 0; s < S; ++s)
                row[s] = somm_proj::proj_one(G, ground_z, k, ox, oy, oz, tox, toy, toz, sx[s],
                                             sy[s], sz[s], ux[s], uy[s], th[s], tz[s]);
        }
        cancel.throw_if_aborted();
    }
    return out;
}

py::array_t<cd> sommerfeld_remainder_bspline_Q(
    const f64_array &obs_nodes, const f64_array &obs_tang, const f64_array &W_obs,
    const f64_array &src_nodes, const f64_array &src_tang, const f64_array &W_src,
    const i64_array &loc_I, const f64_array &pI, const i64_array &loc_J, const f64_array &pJ,
    double ground_z, double k, double r1_max, double r_break, double th_split, double r_near,
    const f64_array &reg_r0, const f64_array &reg_dr, const f64_array &reg_th0,
    const f64_array &reg_dth, const std::vector<c128_array> &reg_vals,
    std::uintptr_t cancel_flag, std::size_t max_jf_bytes) {
    obs_nodes.unchecked<3>();
    obs_tang.unchecked<2>();
    W_obs.unchecked<3>();
    src_nodes.unchecked<3>();
    src_tang.unchecked<2>();
    W_src.unchecked<3>();
    loc_I.unchecked<2>();
    loc_J.unchecked<2>();
    pI.unchecked<3>();
    pJ.unchecked<3>();
    const py::ssize_t nsI = obs_nodes.shape(0), nsJ = src_nodes.shape(0);
    const py::ssize_t q = obs_nodes.shape(1), d1 = W_obs.shape(0);
    const py::ssize_t nI = loc_I.shape(0), nJ = loc_J.shape(0);
    if (obs_nodes.shape(2) != 3 || src_nodes.shape(2) != 3 || src_nodes.shape(1) != q)
        throw std::runtime_error("obs/src nodes must be (n_seg, q, 3), same q");
    if (W_obs.shape(1) != nsI || W_obs.shape(2) != q || W_src.shape(0) != d1 ||
        W_src.shape(1) != nsJ || W_src.shape(2) != q)
        throw std::runtime_error("W_obs/W_src inconsistent with nodes/degree");
    if (loc_I.shape(1) != d1 || loc_J.shape(1) != d1 || pI.shape(1) != d1 || pI.shape(2) != d1 ||
        pJ.shape(1) != d1 || pJ.shape(2) != d1)
        throw std::runtime_error("loc/polys inconsistent with degree");
    view_lattice(reg_r0, reg_dr, reg_th0, reg_dth);
    const GridView G = somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0,
                                                  reg_dr, reg_th0, reg_dth, reg_vals);
    // Read per segment and per basis from worker threads.
    if (obs_tang.shape(0) != nsI || obs_tang.shape(1) != 3 || src_tang.shape(0) != nsJ ||
        src_tang.shape(1) != 3)
        throw std::runtime_error("obs_tang must be (nsI, 3) and src_tang (nsJ, 3)");
    if (pI.shape(0) != nI || pJ.shape(0) != nJ)
        throw std::runtime_error("pI and pJ must have one row per basis of loc_I and loc_J");

    const std::size_t D1 = static_cast<std::size_t>(d1), Q_ = static_cast<std::size_t>(q);
    const std::size_t NSI = static_cast<std::size_t>(nsI), NSJ = static_cast<std::size_t>(nsJ);
    const std::size_t row_elems = checked_mul(checked_mul(D1, D1), NSJ);
    const std::size_t row_bytes = checked_mul(row_elems, sizeof(cd));
    const int n_slots = std::max(1, omp_get_max_threads());
    const std::size_t qq = checked_mul(Q_, Q_), dq = checked_mul(D1, Q_);
    if (qq + dq < qq)
        throw std::runtime_error("remainder block scratch size overflows");
    const std::size_t slot_len = qq + dq;
    const std::size_t scratch_len = checked_mul(slot_len, static_cast<std::size_t>(n_slots));

    py::array_t<cd> Qarr({nI, nJ});
    cd *Qd = Qarr.mutable_data();
    std::fill(Qd, Qd + nI * nJ, cd(0.0, 0.0));

    const double *onodes = obs_nodes.data(), *otan = obs_tang.data(), *wo = W_obs.data();
    const double *snodes = src_nodes.data(), *ws = W_src.data();
    const double *stan = src_tang.data();
    const std::int64_t *li = loc_I.data(), *lj = loc_J.data();
    const double *pi = pI.data(), *pj = pJ.data();
    {
        py::gil_scoped_release release;
        std::vector<double> sux(NSJ), suy(NSJ), sth(NSJ), stz(NSJ);
        for (std::size_t j = 0; j < NSJ; ++j)
            somm_proj::tangent_decomp(stan[3 * j], stan[3 * j + 1], stan[3 * j + 2], sux[j],
                                      suy[j], sth[j], stz[j]);

        const std::size_t budget = max_jf_bytes == 0 ? std::size_t(67108864) : max_jf_bytes;
        std::size_t band;
        if (row_bytes == 0)
            band = NSI;
        else
            band = budget < row_bytes ? 1 : std::min(budget / row_bytes, NSI);
        band = std::max<std::size_t>(band, 1);
        std::vector<cd> Jf(row_elems * band, cd(0.0, 0.0));
        // One field block and one row of source-side sums per team member,
        // so nothing in the region allocates.
        std::vector<cd> scratch(scratch_len, cd(0.0, 0.0));
        std::vector<std::int64_t> rows;
        rows.reserve(std::min(static_cast<std::size_t>(nI), (band + 1) * D1));

        cd *jf = Jf.data();
        cd *scr = scratch.data();
        CancelState cancel(cancel_flag);
        for (std::size_t i0 = 0; i0 < NSI; i0 += band) {
            const std::size_t i1 = std::min(i0 + band, NSI), ib = i1 - i0;
            const std::size_t pP_stride = ib * NSJ;
#pragma omp parallel
            {
                // The team never exceeds omp_get_max_threads() taken above.
                cd *blk = scr + static_cast<std::size_t>(omp_get_thread_num()) * slot_len;
                cd *inner = blk + qq;
#pragma omp for schedule(dynamic, 1)
                for (std::ptrdiff_t ii = static_cast<std::ptrdiff_t>(i0);
                     ii < static_cast<std::ptrdiff_t>(i1); ++ii) {
                    if (cancel.skip_item())
                        continue;
                    const std::size_t i = static_cast<std::size_t>(ii);
                    const double *t = otan + 3 * i;
                    const double tox = t[0], toy = t[1], toz = t[2];
                    const double *on = onodes + i * Q_ * 3;
                    for (std::size_t j = 0; j < NSJ; ++j) {
                        const double *sn = snodes + j * Q_ * 3;
                        for (std::size_t kq = 0; kq < Q_; ++kq) {
                            const double *o = on + 3 * kq;
                            for (std::size_t l = 0; l < Q_; ++l) {
                                const double *s = sn + 3 * l;
                                blk[kq * Q_ + l] = somm_proj::proj_one(
                                    G, ground_z, k, o[0], o[1], o[2], tox, toy, toz, s[0], s[1],
                                    s[2], sux[j], suy[j], sth[j], stz[j]);
                            }
                        }
                        // Source-side sums do not depend on the observer power.
                        for (std::size_t P = 0; P < D1; ++P) {
                            const double *w = ws + (P * NSJ + j) * Q_;
                            for (std::size_t kq = 0; kq < Q_; ++kq) {
                                const cd *b = blk + kq * Q_;
                                cd acc = 0.0;
                                for (std::size_t l = 0; l < Q_; ++l)
                                    acc += b[l] * w[l];
                                inner[P * Q_ + kq] = acc;
                            }
                        }
                        for (std::size_t p = 0; p < D1; ++p) {
                            const double *w = wo + (p * NSI + i) * Q_;
                            for (std::size_t P = 0; P < D1; ++P) {
                                const cd *in = inner + P * Q_;
                                cd acc = 0.0;
                                for (std::size_t kq = 0; kq < Q_; ++kq)
                                    acc += w[kq] * in[kq];
                                jf[(p * D1 + P) * pP_stride + (i - i0) * NSJ + j] = acc;
                            }
                        }
                    }
                }
            }
            cancel.throw_if_aborted();

            rows.clear();
            const std::int64_t lo = static_cast<std::int64_t>(i0);
            const std::int64_t hi = static_cast<std::int64_t>(i1);
            for (py::ssize_t m = 0; m < nI; ++m) {
                const std::int64_t *lm = li + m * d1;
                for (std::size_t a = 0; a < D1; ++a)
                    if (lm[a] >= lo && lm[a] < hi) {
                        rows.push_back(m);
                        break;
                    }
            }
            const std::ptrdiff_t n_rows = static_cast<std::ptrdiff_t>(rows.size());
            const std::int64_t *rp = rows.data();
            const std::int64_t nsj = static_cast<std::int64_t>(nsJ);
#pragma omp parallel for schedule(static)
            for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
                if (cancel.skip_item())
                    continue;
                const std::size_t m = static_cast<std::size_t>(rp[r]);
                const std::int64_t *lm = li + m * D1;
                const double *pm = pi + m * D1 * D1;
                cd *qrow = Qd + m * static_cast<std::size_t>(nJ);
                for (py::ssize_t n = 0; n < nJ; ++n) {
                    const std::int64_t *ln = lj + n * d1;
                    const double *pn = pj + n * d1 * d1;
                    cd acc = qrow[n];
                    for (std::size_t a = 0; a < D1; ++a) {
                        const std::int64_t sa = lm[a];
                        if (sa < lo || sa >= hi)
                            continue;
                        const cd *jrow = jf + static_cast<std::size_t>(sa - lo) * NSJ;
                        for (std::size_t b = 0; b < D1; ++b) {
                            const std::int64_t sb = ln[b];
                            if (sb < 0 || sb >= nsj)
                                continue;
                            const cd *cell = jrow + static_cast<std::size_t>(sb);
                            cd term = 0.0;
                            for (std::size_t p = 0; p < D1; ++p) {
                                cd in = 0.0;
                                for (std::size_t P = 0; P < D1; ++P)
                                    in += pn[b * D1 + P] * cell[(p * D1 + P) * pP_stride];
                                term += pm[a * D1 + p] * in;
                            }
                            acc += term;
                        }
                    }
                    qrow[n] = acc;
                }
            }
            cancel.throw_if_aborted();
        }
    }
    return Qarr;
}

py::tuple remainder_field_proj_batch_below(
    const f64_array &obs, const f64_array &t_obs, const f64_array &src, const f64_array &t_src,
    double ground_z, double k_p, std::complex<double> k_m, double th_min, double th_band_hi,
    double r1_max, double r_break, double th_split, double r_near, const f64_array &reg_r0,
    const f64_array &reg_dr, const f64_array &reg_th0, const f64_array &reg_dth,
    const std::vector<c128_array> &reg_vals) {
    check_points_tangents(obs, t_obs, src, t_src, "obs/src/tangent arrays must have shape (*, 3)");
    if (reg_vals.size() != 9)
        throw std::runtime_error(
            "the below/below grid is nine regions (3 R1 zones x 3 theta bands) since "
            "valtrin#838; got a different count, which means a stale _sommerfeld_below");
    view_lattice(reg_r0, reg_dr, reg_th0, reg_dth);
    const GridView G = somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0,
                                                  reg_dr, reg_th0, reg_dth, reg_vals);
    const py::ssize_t M = obs.shape(0), S = src.shape(0);
    const double half_pi = G.half_pi;
    py::array_t<cd> out({M, S});
    const std::size_t n_ext = static_cast<std::size_t>(std::max<py::ssize_t>(M, 1));
    std::vector<double> r1_hi(n_ext, 0.0), th_lo(n_ext, half_pi), th_hi(n_ext, 0.0);
    cd *od = out.mutable_data();
    const double *op = obs.data(), *tp = t_obs.data();
    const double *sp = src.data(), *tsp = t_src.data();
    double r1_max_all = 0.0, th_min_all = half_pi, th_max_all = 0.0;
    {
        py::gil_scoped_release release;
        const SourceSplit ss(sp, tsp, static_cast<std::size_t>(S));
        const double *sx = ss.x.data(), *sy = ss.y.data(), *sz = ss.z.data();
        const double *ux = ss.ux.data(), *uy = ss.uy.data(), *th = ss.th.data(),
                     *tz = ss.tz.data();
        double *rh = r1_hi.data(), *tl = th_lo.data(), *thh = th_hi.data();
#pragma omp parallel for schedule(static)
        for (py::ssize_t m = 0; m < M; ++m) {
            const double *o = op + 3 * m, *t = tp + 3 * m;
            const double ox = o[0], oy = o[1], oz = o[2], tox = t[0], toy = t[1], toz = t[2];
            double r_hi = 0.0, a_lo = half_pi, a_hi = 0.0;
            cd *row = od + m * S;
            for (py::ssize_t s = 0; s < S; ++s) {
                double r1, theta;
                row[s] = vt568_below::proj_one_below(G, th_min, th_band_hi, ground_z, k_p, k_m,
                                                     ox, oy, oz, tox, toy, toz, sx[s], sy[s],
                                                     sz[s], ux[s], uy[s], th[s], tz[s], r1,
                                                     theta);
                if (r1 > r_hi)
                    r_hi = r1;
                if (theta < a_lo)
                    a_lo = theta;
                if (theta > a_hi)
                    a_hi = theta;
            }
            rh[m] = r_hi;
            tl[m] = a_lo;
            thh[m] = a_hi;
        }
        for (py::ssize_t m = 0; m < M; ++m) {
            if (rh[m] > r1_max_all)
                r1_max_all = rh[m];
            if (tl[m] < th_min_all)
                th_min_all = tl[m];
            if (thh[m] > th_max_all)
                th_max_all = thh[m];
        }
    }
    return py::make_tuple(out, r1_max_all, th_min_all, th_max_all);
}

py::tuple transmitted_field_proj_batch(const f64_array &above, const f64_array &t_above,
                                       const f64_array &below, const f64_array &t_below,
                                       double ground_z, double k_p, std::complex<double> k_m,
                                       bool transposed, double lnr0, double dlnr, double th0,
                                       double dth, double lnz0, double dlnz, double r_max,
                                       const c128_array &grid_vals) {
    check_points_tangents(above, t_above, below, t_below,
                          "point/tangent arrays must have shape (*, 3)");
    grid_vals.unchecked<4>();
    if (grid_vals.shape(1) != 5)
        throw std::runtime_error("the transmitted grid must have five surfaces per rung");
    const py::ssize_t n_zp = grid_vals.shape(0), n_r = grid_vals.shape(2),
                      n_th = grid_vals.shape(3);
    if (!(n_r > 3 && n_th > 3 && (n_zp == 1 || n_zp > 3)))
        throw std::runtime_error("the transmitted grid is too small for a cubic");
    constexpr double half_pi = 1.5707963267948966;
    const vt568_trans::TGridView G{grid_vals.data(), n_zp, n_r, n_th, lnr0, dlnr, th0, dth,
                                   lnz0, dlnz, r_max * 1e-12, half_pi};
    const py::ssize_t A = above.shape(0), B = below.shape(0);
    py::array_t<cd> out({A, B});
    const std::size_t n_ext = static_cast<std::size_t>(std::max<py::ssize_t>(A, 1));
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> ext(6 * n_ext);
    for (std::size_t a = 0; a < n_ext; ++a) {
        double *e = &ext[6 * a];
        e[0] = inf;
        e[1] = 0.0;
        e[2] = half_pi;
        e[3] = 0.0;
        e[4] = inf;
        e[5] = 0.0;
    }
    cd *od = out.mutable_data();
    const double *ap = above.data(), *tap = t_above.data();
    const double *bp = below.data(), *tbp = t_below.data();
    double red[6] = {inf, 0.0, half_pi, 0.0, inf, 0.0};
    {
        py::gil_scoped_release release;
        double *ep = ext.data();
#pragma omp parallel for schedule(static)
        for (py::ssize_t a = 0; a < A; ++a) {
            const double *pa = ap + 3 * a, *ta = tap + 3 * a;
            double e[6] = {inf, 0.0, half_pi, 0.0, inf, 0.0};
            cd *row = od + a * B;
            for (py::ssize_t b = 0; b < B; ++b) {
                const double *pb = bp + 3 * b, *tb = tbp + 3 * b;
                const double *to = transposed ? tb : ta;
                const double *ts = transposed ? ta : tb;
                double R, theta, azp;
                row[b] = vt568_trans::proj_one_transmitted(G, ground_z, k_p, k_m, pa[0], pa[1],
                                                           pa[2], pb[0], pb[1], pb[2], to, ts,
                                                           transposed, R, theta, azp);
                if (R < e[0])
                    e[0] = R;
                if (R > e[1])
                    e[1] = R;
                if (theta < e[2])
                    e[2] = theta;
                if (theta > e[3])
                    e[3] = theta;
                if (azp < e[4])
                    e[4] = azp;
                if (azp > e[5])
                    e[5] = azp;
            }
            std::copy(e, e + 6, ep + 6 * a);
        }
        for (py::ssize_t a = 0; a < A; ++a) {
            const double *e = ep + 6 * a;
            for (int c = 0; c < 6; c += 2) {
                if (e[c] < red[c])
                    red[c] = e[c];
                if (e[c + 1] > red[c + 1])
                    red[c + 1] = e[c + 1];
            }
        }
    }
    if (!std::isfinite(red[0]))
        red[0] = 0.0;
    if (!std::isfinite(red[4]))
        red[4] = 0.0;
    return py::make_tuple(out, red[0], red[1], red[2], red[3], red[4], red[5]);
}
