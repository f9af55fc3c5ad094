// Razor-blade T1 assembly: the two ramp wings of each basis gathered from the
// segment moments (M0 = int g, M1 = int tau g), contracted with the testing
// tangent (or an image-ground window) and summed over the n_path points of a
// testing row, one (row, basis) cell at a time.
//
// Pybind-free: the binding unit checks the arguments, allocates T1 and calls
// run_t1_region without the interpreter lock.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "common/_accel_core.h"
#include "common/_constants_inline.h"

namespace razor {

// Floor of the observer-image distance and the horizontal separation below
// which the plane of incidence falls back to the x axis.
constexpr double RAZOR_REFL_TINY = 1e-30;

// Vector-potential window of one observer point (o, testing tangent t) and
// one source segment (centre s, tangent u) over the plane z = ground_z.
// Kind 1: coefficient times the mirrored tangent dot. Kind 0: the Fresnel
// dyad at the specular angle of the image of s, rho_v (t.u' - P) - rho_h P
// with P = (t.p)(u.p), p the horizontal normal of the plane of incidence.
inline std::complex<double> razor_a_window(unsigned kind, double ox, double oy, double oz,
                                           double tx, double ty, double tz, double sx, double sy,
                                           double sz, double ux, double uy, double uz,
                                           double ground_z, std::complex<double> eps_t,
                                           std::complex<double> coefficient) {
    using accel::cd;
    const double td_img = tx * ux + ty * uy - tz * uz;
    if (kind == 1)
        return coefficient * td_img;
    const double dx = ox - sx, dy = oy - sy, dz = oz - (2.0 * ground_z - sz);
    const double hyp = std::hypot(dx, dy);
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double cos_th = dz / std::fmax(r, RAZOR_REFL_TINY);
    double px = 1.0, py = 0.0;
    if (hyp > RAZOR_REFL_TINY) { // false for NaN too: the fallback direction
        px = -dy / hyp;
        py = dx / hyp;
    }
    const double tm_p = tx * px + ty * py;
    const double tn_p = ux * px + uy * py;
    const double P = tm_p * tn_p;
    // eps_t = 1 is no interface: nothing reflects at any angle, while the
    // quotients are 0/0 at grazing incidence and rounding noise near it.
    cd rho_v(0.0, 0.0), rho_h(0.0, 0.0);
    if (!(eps_t == 1.0)) {
        const double sin2 = 1.0 - cos_th * cos_th;
        const cd root = std::sqrt(eps_t - sin2);
        const cd ec = eps_t * cos_th;
        rho_v = (ec - root) / (ec + root);
        rho_h = (cos_th - root) / (cos_th + root);
    }
    return rho_v * (td_img - P) - rho_h * P;
}

// Everything one T1 call reads; the pointers of the other twin stay null.
struct RazorT1Call {
    const std::complex<double> *M0, *M1;
    const std::int64_t *s_a, *s_b;
    const double *h_a, *h_b;
    const bool *fall_a, *fall_b;
    const double *wts;
    std::size_t n_seg, n_basis, n_path;
    // unweighted
    const double *t_out, *td_a, *td_b;
    // weighted
    const double *sig_a, *sig_b, *obs_c, *obs_t, *src_c, *src_t;
    unsigned window_kind;
    std::complex<double> eps_t, coefficient;
    double ground_z;
};

// Ramp integral of one wing at observer o: int (tau/h) g for a rising wing,
// int (1 - tau/h) g = M0 - M1/h for a falling one.
inline void razor_wing(const RazorT1Call &c, std::size_t o, std::size_t seg, double inv_h,
                       bool fall, double &fr, double &fi) {
    const std::complex<double> m1 = c.M1[o * c.n_seg + seg];
    const double r1 = m1.real() * inv_h, i1 = m1.imag() * inv_h;
    if (fall) {
        const std::complex<double> m0 = c.M0[o * c.n_seg + seg];
        fr = m0.real() - r1;
        fi = m0.imag() - i1;
    } else {
        fr = r1;
        fi = i1;
    }
}

// Unweighted cell (r, j): sum over the row's path points of
// wts[o] (t_out[o].td_a[:, j] F_a + t_out[o].td_b[:, j] F_b), four points
// per step where n_path allows; the sum runs in path order.
inline std::complex<double> razor_t1_cell(const RazorT1Call &c, std::size_t r, std::size_t j) {
    const std::size_t ja = static_cast<std::size_t>(c.s_a[j]);
    const std::size_t jb = static_cast<std::size_t>(c.s_b[j]);
    const double inv_ha = 1.0 / c.h_a[j], inv_hb = 1.0 / c.h_b[j];
    const bool fa = c.fall_a[j], fb = c.fall_b[j];
    const std::size_t nb = c.n_basis;
    const double ta0 = c.td_a[j], ta1 = c.td_a[nb + j], ta2 = c.td_a[2 * nb + j];
    const double tb0 = c.td_b[j], tb1 = c.td_b[nb + j], tb2 = c.td_b[2 * nb + j];
    const std::size_t o0 = r * c.n_path;

    auto term = [&](std::size_t o, double &vr, double &vi) {
        const double *t = c.t_out + 3 * o;
        const double dot_a = ta0 * t[0] + ta1 * t[1] + ta2 * t[2];
        const double dot_b = tb0 * t[0] + tb1 * t[1] + tb2 * t[2];
        double far, fai, fbr, fbi;
        razor_wing(c, o, ja, inv_ha, fa, far, fai);
        razor_wing(c, o, jb, inv_hb, fb, fbr, fbi);
        const double w = c.wts[o];
        vr = w * (dot_a * far + dot_b * fbr);
        vi = w * (dot_a * fai + dot_b * fbi);
    };

    double acc_r = 0.0, acc_i = 0.0;
    std::size_t p = 0;
    for (; p + 4 <= c.n_path; p += 4) {
        double vr[4], vi[4];
        for (int l = 0; l < 4; ++l)
            term(o0 + p + l, vr[l], vi[l]);
        for (int l = 0; l < 4; ++l) {
            acc_r += vr[l];
            acc_i += vi[l];
        }
    }
    for (; p < c.n_path; ++p) {
        double vr, vi;
        term(o0 + p, vr, vi);
        acc_r += vr;
        acc_i += vi;
    }
    return {acc_r, acc_i};
}

// Weighted cell (r, j): the tangent dots replaced by sig times the window of
// each wing's segment, formed per path point.
inline std::complex<double> razor_t1_weighted_cell(const RazorT1Call &c, std::size_t r,
                                                   std::size_t j) {
    using accel::cd;
    const std::size_t ja = static_cast<std::size_t>(c.s_a[j]);
    const std::size_t jb = static_cast<std::size_t>(c.s_b[j]);
    const double inv_ha = 1.0 / c.h_a[j], inv_hb = 1.0 / c.h_b[j];
    const bool fa = c.fall_a[j], fb = c.fall_b[j];
    const double sa = c.sig_a[j], sb = c.sig_b[j];
    const double *sca = c.src_c + 3 * ja, *sta = c.src_t + 3 * ja;
    const double *scb = c.src_c + 3 * jb, *stb = c.src_t + 3 * jb;
    double acc_r = 0.0, acc_i = 0.0;
    for (std::size_t p = 0; p < c.n_path; ++p) {
        const std::size_t o = r * c.n_path + p;
        const double *oc = c.obs_c + 3 * o, *ot = c.obs_t + 3 * o;
        const cd wa = sa * razor_a_window(c.window_kind, oc[0], oc[1], oc[2], ot[0], ot[1], ot[2],
                                          sca[0], sca[1], sca[2], sta[0], sta[1], sta[2],
                                          c.ground_z, c.eps_t, c.coefficient);
        const cd wb = sb * razor_a_window(c.window_kind, oc[0], oc[1], oc[2], ot[0], ot[1], ot[2],
                                          scb[0], scb[1], scb[2], stb[0], stb[1], stb[2],
                                          c.ground_z, c.eps_t, c.coefficient);
        double far, fai, fbr, fbi;
        razor_wing(c, o, ja, inv_ha, fa, far, fai);
        razor_wing(c, o, jb, inv_hb, fb, fbr, fbi);
        // Plain complex products: the inputs' NaN and infinity pass through
        // as they are, without the library's recovery.
        const double vr = (wa.real() * far - wa.imag() * fai) + (wb.real() * fbr - wb.imag() * fbi);
        const double vi = (wa.real() * fai + wa.imag() * far) + (wb.real() * fbi + wb.imag() * fbr);
        const double w = c.wts[o];
        acc_r += w * vr;
        acc_i += w * vi;
    }
    return {acc_r, acc_i};
}

// Serial below this many cells x paths: 2 threads broke even at 32 x 32 cells
// of 4 paths (27 -> 26 us) and paid at 48 x 48 (55 -> 41 us).
constexpr std::size_t T1_MIN_WORK = 4096;

// One region over the flattened (row, basis) cells of T1 (n_rows, n_basis),
// row-major, static split; each cell is written once.
template <bool WEIGHTED>
inline void run_t1_region(const RazorT1Call &c, std::size_t n_rows, std::complex<double> *out) {
    const std::size_t n_basis = c.n_basis;
    const std::ptrdiff_t n_cells = static_cast<std::ptrdiff_t>(n_rows * n_basis);
    const std::size_t cells = static_cast<std::size_t>(n_cells);
    const int threads = region_threads(cells, work_product(cells, c.n_path), T1_MIN_WORK);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::ptrdiff_t idx = 0; idx < n_cells; ++idx) {
        const std::size_t i = static_cast<std::size_t>(idx);
        if constexpr (WEIGHTED)
            out[i] = razor_t1_weighted_cell(c, i / n_basis, i % n_basis);
        else
            out[i] = razor_t1_cell(c, i / n_basis, i % n_basis);
    }
}

} // namespace razor
