// Fused Galerkin far fill of the three-term sinusoidal basis: the projected
// field of every source segment's unit currents 1, sin kz' and cos kz' - 1 at
// each test segment's Gauss points, reduced at once against the test weights
// into the rows of a CSR support (nothing of size M*nq*N is formed), with an
// optional extended-kernel delta on label-eligible pairs and an optional fold
// into the caller's arrays.
//
// Every phase is a half angle and every difference that would cancel for
// small kH (cos kH - 1, sin kH - kH, R1 - R2, r_q - R_end, the static integral
// less its trapezoid value) is formed directly, so the third component keeps
// its relative precision where cos - const would lose it.
//
// Pybind-free: the binding unit checks the arguments and the fold destination
// and calls galerkin_far_fill_run without the interpreter lock.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <omp.h>
#include <vector>

#include "common/_accel_core.h"
#include "sinusoidal/_sinusoidal_tensor_inline.h"
#include "common/_stable_inline.h"

namespace sinusoidal {

// sin u - u; below |u| = 0.1 the Taylor series nested through the u^11 term
// (DLMF 4.19.1), which is exact there to rounding.
inline double sin_minus_arg(double u) {
    if (std::fabs(u) < 0.1) {
        const double u2 = u * u;
        return -(u2 * u / 6.0) *
               (1.0 - (u2 / 20.0) * (1.0 - (u2 / 42.0) * (1.0 - (u2 / 72.0) * (1.0 - u2 / 110.0))));
    }
    return std::sin(u) - u;
}

// t - sinh t (= asinh x - x for x = sinh t); below |t| = 1 the series nested
// through the t^13 term (DLMF 4.33.3).
inline double asinh_minus_arg_from_t(double t) {
    if (std::fabs(t) < 1.0) {
        const double t2 = t * t;
        return -(t2 * t / 6.0) *
               (1.0 + (t2 / 20.0) *
                          (1.0 + (t2 / 42.0) *
                                     (1.0 + (t2 / 72.0) * (1.0 + (t2 / 110.0) * (1.0 + t2 / 156.0)))));
    }
    return -(std::sinh(t) - t);
}

// The extended-kernel inputs; borrowed from the caller for one call.
struct GalerkinEkBlock {
    const double *src_a;
    const std::int64_t *g_obs, *g_src;
    const double *gx, *gw;
    std::size_t n_gl;
};

// Everything the region reads; shared read-only.
struct FarFillCall {
    const double *obs_c, *obs_t, *obs_r, *src_c, *src_t, *src_hh;
    const double *gl_t, *gl_w;
    const std::complex<double> *w_entry;
    const std::int64_t *starts;
    std::size_t M, N, nq, n_qp, nnz;
    double k, eta;
};

// Where the rows go: new arrays written directly, or the caller's arrays
// folded as out += scale * band.
struct FarFillDest {
    std::complex<double> *dst[3];
    bool folding;
    double fold_re, fold_im;
    bool fold_real;
};

constexpr std::size_t FF_IX_H2 = 0, FF_IX_H1 = 1, FF_IX_PHI = 2, FF_IX_DQ = 3;

struct FarFillPerCall {
    std::vector<double> H_n, sin_kH, cos_kH, cos_kH_m1, smarg_kH;
    std::vector<unsigned char> gl_near2;
    std::vector<double> gl_step;
    double w_hi, w_lo, pref_z_im;
    // Slots per source, sources per block.
    std::size_t S, B;
};

inline FarFillPerCall far_fill_per_call(const FarFillCall &c) {
    FarFillPerCall pc;
    const std::size_t N = c.N;
    pc.H_n.resize(N);
    pc.sin_kH.resize(N);
    pc.cos_kH.resize(N);
    pc.cos_kH_m1.resize(N);
    pc.smarg_kH.resize(N);
    for (std::size_t n = 0; n < N; ++n) {
        const double H = c.src_hh[n];
        const double kH = c.k * H;
        const double sh = std::sin(0.5 * kH);
        pc.H_n[n] = H;
        pc.sin_kH[n] = std::sin(kH);
        pc.cos_kH[n] = std::cos(kH);
        pc.cos_kH_m1[n] = -2.0 * sh * sh;
        pc.smarg_kH[n] = sin_minus_arg(kH);
    }
    pc.gl_near2.resize(c.n_qp);
    pc.gl_step.resize(c.n_qp);
    double s_hi = 0.0, s_lo = 0.0;
    for (std::size_t q = 0; q < c.n_qp; ++q) {
        const double t = c.gl_t[q];
        const bool near2 = t >= 0.0;
        pc.gl_near2[q] = near2;
        pc.gl_step[q] = near2 ? 1.0 - t : -(1.0 + t);
        if (near2)
            s_hi += c.gl_w[q];
        else
            s_lo += c.gl_w[q];
    }
    pc.w_hi = s_hi - 1.0;
    pc.w_lo = s_lo - 1.0;
    pc.pref_z_im = c.eta / (SIN_FOUR_PI * c.k);
    pc.S = c.n_qp + 3;
    pc.B = sin_sources_per_block(N, pc.S);
    return pc;
}

// One thread's scratch, sized before the region: phases and geometry for
// one block of B sources, the projected fields of a whole row, the band of
// the largest segment.
struct FarFillScratch {
    std::vector<double> ph, cphb, sphb;
    std::vector<double> rho_eval_a, dz1_a, dz2_a, r0_1_a, r0_2_a, td_a, rpf_a, z_a;
    std::vector<double> r0q_inv_a, delta_a;
    std::vector<double> phi_c_re, phi_c_im, phi_s_re, phi_s_im, phi_co_re, phi_co_im;
    std::vector<std::complex<double>> band;

    void size_for(std::size_t N, std::size_t B, std::size_t n_qp, std::size_t S,
                  std::size_t band_len) {
        for (auto *v : {&ph, &cphb, &sphb})
            v->assign(B * S, 0.0);
        for (auto *v : {&rho_eval_a, &dz1_a, &dz2_a, &r0_1_a, &r0_2_a, &td_a, &rpf_a, &z_a})
            v->assign(B, 0.0);
        for (auto *v : {&phi_c_re, &phi_c_im, &phi_s_re, &phi_s_im, &phi_co_re, &phi_co_im})
            v->assign(N, 0.0);
        r0q_inv_a.assign(B * n_qp, 0.0);
        delta_a.assign(B * n_qp, 0.0);
        band.assign(band_len, std::complex<double>(0.0, 0.0));
    }
};

// The extended-kernel delta of one eligible pair at one test point: the
// fields of Delta G = a_s^2 (D1 + rho^2 D2), D_n = (d/d(R^2))^n e^{-jkR}/R,
// which is (a_s^2/4) times the transverse Laplacian of G, integrated over the
// source on z - z' = rho sinh t (smooth in t however close the point lies to
// the axis).
inline void far_fill_ek_delta(const GalerkinEkBlock &ekb, std::size_t n, double z, double rho,
                              double H, double k, double pref_z_im, EkC &ez_c, EkC &er_c,
                              EkC &ez_s, EkC &er_s, EkC &ez_o, EkC &er_o) {
    const double a_s = ekb.src_a[n];
    const double t_lo = std::asinh((z - H) / rho);
    const double t_hi = std::asinh((z + H) / rho);
    const double t_mid = 0.5 * (t_lo + t_hi), t_half = 0.5 * (t_hi - t_lo);
    const double rho2 = rho * rho, k2 = k * k;
    EkC dz_c{0.0, 0.0}, dr_c{0.0, 0.0}, dz_s{0.0, 0.0}, dr_s{0.0, 0.0}, dz_o{0.0, 0.0},
        dr_o{0.0, 0.0};
    for (std::size_t i = 0; i < ekb.n_gl; ++i) {
        const double t = t_mid + t_half * ekb.gx[i];
        const double R = rho * std::cosh(t);
        const double zeta = rho * std::sinh(t);
        const double xi = z - zeta;
        const double wq = t_half * ekb.gw[i] * R;
        const double kR = k * R, kR2 = kR * kR, kR3 = kR2 * kR, kR4 = kR2 * kR2;
        const EkC e = EkC{std::cos(kR), -std::sin(kR)} / R;
        const double R2 = R * R, R4 = R2 * R2, R6 = R4 * R2, R8 = R4 * R4;
        const EkC th1{1.0, kR};
        const EkC th2{3.0 - kR2, 3.0 * kR};
        const EkC th3{15.0 - 6.0 * kR2, 15.0 * kR - kR3};
        const EkC th4{kR4 - 45.0 * kR2 + 105.0, 105.0 * kR - 10.0 * kR3};
        const EkC gd1 = th1 * e / R2;
        const EkC gd2 = th2 * e / (4.0 * R4);
        const EkC gd3 = -(th3 * e) / (8.0 * R6);
        const EkC gd4 = th4 * e / (16.0 * R8);
        const EkC lz = (gd1 * (-0.5) + rho2 * gd2) * k2 + 2.0 * (gd2 + rho2 * gd3) +
                       (4.0 * zeta * zeta) * (gd3 + rho2 * gd4);
        const EkC lr = (rho * zeta) * (8.0 * gd3 + (4.0 * rho2) * gd4);
        const double sh = std::sin(0.5 * k * xi);
        const double b_sin = std::sin(k * xi);
        const double b_cos = -2.0 * sh * sh;
        const EkC wlz = wq * lz, wlr = wq * lr;
        dz_c = dz_c + wlz;
        dr_c = dr_c + wlr;
        dz_s = dz_s + wlz * b_sin;
        dr_s = dr_s + wlr * b_sin;
        dz_o = dz_o + wlz * b_cos;
        dr_o = dr_o + wlr * b_cos;
    }
    const double gain = a_s * a_s * pref_z_im;
    // -j*gain*delta: real part += gain*Im, imaginary part -= gain*Re.
    const auto add = [gain](EkC &f, EkC d) {
        f.re += gain * d.im;
        f.im -= gain * d.re;
    };
    add(ez_c, dz_c);
    add(er_c, dr_c);
    add(ez_s, dz_s);
    add(er_s, dr_s);
    add(ez_o, dz_o);
    add(er_o, dr_o);
}

// Sources n0 .. n1-1 of one test point o: the projected fields into the
// phi_* rows of the scratch.
template <bool WITH_EK>
inline void far_fill_point_block(const FarFillCall &c, const FarFillPerCall &pc,
                                 FarFillScratch &sc, std::size_t o, std::size_t n0,
                                 std::size_t n1, const GalerkinEkBlock *ekb, bool ek_seg,
                                 std::int64_t g_obs_m) {
    const std::size_t n_qp = c.n_qp, S = pc.S;
    const double k = c.k;
    const double *co = c.obs_c + 3 * o;
    const double *to = c.obs_t + 3 * o;
    const double a_o = c.obs_r[o];
    const double a2 = a_o * a_o;
    double *ph = sc.ph.data();
    // Pass 1: geometry and half-angle phases.
    const auto stage = [&](std::size_t j, std::size_t n, const SinPairGeometry &g) {
        const double H = pc.H_n[n];
        const double z = g.a.z, rho2 = g.a.rho2;
        sc.z_a[j] = z;
        sc.rho_eval_a[j] = g.rho;
        sc.td_a[j] = g.a.td;
        sc.rpf_a[j] = g.rpf;
        const SinEnds e = sin_ends(z, H, rho2);
        const double d1 = e.d1, d2 = e.d2, R1 = e.R1, R2 = e.R2;
        sc.dz1_a[j] = d1;
        sc.dz2_a[j] = d2;
        sc.r0_1_a[j] = R1;
        sc.r0_2_a[j] = R2;
        double *phn = ph + j * S;
        phn[FF_IX_H2] = -k * R2 / 2.0;
        phn[FF_IX_H1] = -k * R1 / 2.0;
        // k (R1 - R2)/2 = k (R1^2 - R2^2)/(2 (R1 + R2)), R1^2 - R2^2 = 4 H z.
        phn[FF_IX_PHI] = 2.0 * k * H * z / (R1 + R2);
        double *rinv = sc.r0q_inv_a.data() + j * n_qp;
        double *dl = sc.delta_a.data() + j * n_qp;
        for (std::size_t q = 0; q < n_qp; ++q) {
            const double dq = z - H * c.gl_t[q];
            const double rq = std::sqrt(dq * dq + rho2);
            rinv[q] = 1.0 / rq;
            const bool near2 = pc.gl_near2[q] != 0;
            const double d_ref = near2 ? d2 : d1;
            const double R_ref = near2 ? R2 : R1;
            // r_q - R_ref = (d_q - d_ref)(d_q + d_ref)/(r_q + R_ref).
            const double delta = H * pc.gl_step[q] * (d_ref + dq) / (R_ref + rq);
            dl[q] = delta;
            phn[FF_IX_DQ + q] = -k * delta / 2.0;
        }
    };
    sin_geometry_pass(co, to, c.src_c, c.src_t, a2, n0, n1, stage);
    // Pass 2.
    sinusoidal_cos_sin_pass(ph, sc.cphb.data(), sc.sphb.data(), (n1 - n0) * S);
    // Pass 3.
    const double p = pc.pref_z_im;
    for (std::size_t n = n0; n < n1; ++n) {
        const std::size_t j = n - n0;
        const double *cph = sc.cphb.data() + j * S;
        const double *sph = sc.sphb.data() + j * S;
        const double s = pc.sin_kH[n], cc = pc.cos_kH[n], c_m1 = pc.cos_kH_m1[n];
        const double sm = pc.smarg_kH[n], H = pc.H_n[n];
        const double z = sc.z_a[j], rho = sc.rho_eval_a[j], rho2 = rho * rho;
        const double d1 = sc.dz1_a[j], d2 = sc.dz2_a[j];
        const double R1 = sc.r0_1_a[j], R2 = sc.r0_2_a[j];
        const double c2 = cph[FF_IX_H2], s2 = sph[FF_IX_H2];
        const double c1 = cph[FF_IX_H1], s1 = sph[FF_IX_H1];
        const EkC E2{c2 * c2 - s2 * s2, 2.0 * c2 * s2};
        const EkC E1{c1 * c1 - s1 * s1, 2.0 * c1 * s1};
        const EkC G2 = E2 / R2, G1 = E1 / R1;
        const EkC P1 = -((1.0 + EkC{0.0, k * R1}) * G1) / (R1 * R1);
        const EkC P2 = -((1.0 + EkC{0.0, k * R2}) * G2) / (R2 * R2);
        const EkC g1 = EkC{-2.0 * s1 * s1, 2.0 * c1 * s1} / R1;
        const EkC g2 = EkC{-2.0 * s2 * s2, 2.0 * c2 * s2} / R2;
        const EkC Bz = P2 * d2 - P1 * d1;
        const double int_inv_r0 = accel::stable_asinh_diff(-d1, -d2, rho2, R1, R2);
        // The node sums of the constant current and of the cos - 1 current.
        const double *rinv = sc.r0q_inv_a.data() + j * n_qp;
        const double *dl = sc.delta_a.data() + j * n_qp;
        double ir_re = 0.0, ir_im = 0.0;
        EkC msum{0.0, 0.0};
        for (std::size_t q = 0; q < n_qp; ++q) {
            const bool near2 = pc.gl_near2[q] != 0;
            const double cr = near2 ? c2 : c1, sr = near2 ? s2 : s1;
            const double cd_ = cph[FF_IX_DQ + q], sd = sph[FF_IX_DQ + q];
            const double sq = sr * cd_ + cr * sd;
            const double cq = cr * cd_ - sr * sd;
            const double w = c.gl_w[q];
            ir_re += w * (-2.0 * sq * sq * rinv[q]);
            ir_im += w * (2.0 * sq * cq * rinv[q]);
            const EkC em1{-2.0 * sd * sd, 2.0 * sd * cd_};
            const EkC &e_ref = near2 ? E2 : E1;
            const EkC &g_ref = near2 ? g2 : g1;
            msum = msum + (em1 * e_ref - g_ref * dl[q]) * (w * rinv[q]);
        }
        const EkC I = EkC{int_inv_r0, 0.0} + EkC{ir_re, ir_im} * H;
        EkC ez_c = ek_mul_j(p, Bz - k * k * I);
        EkC er_c = ek_mul_j(p, (P2 - P1) * rho);
        EkC ez_s = ek_mul_j(p, (G2 - G1) * (k * cc) + (P2 * d2 + P1 * d1) * s);
        EkC er_s = -ek_mul_j(p / rho, (P2 * (d2 * d2) + P1 * (d1 * d1) + G2 + G1) * s +
                                          (G2 * d2 - G1 * d1) * (k * cc));
        // Current cos kz' - 1.
        const double X = d1 * d2 >= 0.0 ? 2.0 * H * (d1 + d2) / (d1 * R2 + d2 * R1)
                                        : (d1 * R2 - d2 * R1) / rho2;
        const double t_asx = std::asinh(X);
        const double t_sing =
            std::fabs(X) < 1.0
                ? H * rho2 * X * X / (R1 * R2 * (R1 + R2)) + asinh_minus_arg_from_t(t_asx)
                : t_asx - H * (1.0 / R1 + 1.0 / R2);
        const EkC m_reg = g2 * pc.w_hi + g1 * pc.w_lo + msum;
        const EkC d_int = m_reg * H + EkC{t_sing, 0.0} - (G1 + G2) * (sm / k);
        EkC ez_o = ek_mul_j(p, d_int * (k * k) + Bz * c_m1);
        const double cphi = cph[FF_IX_PHI], sphi = sph[FF_IX_PHI];
        const EkC ref = E2 * EkC{cphi, -sphi};
        const double kH = k * H;
        const double phi = ph[j * S + FF_IX_PHI];
        const double Aa = kH - phi, Ba = kH + phi;
        const double d_lin =
            -8.0 * H * H * H * z * rho2 / ((d1 * d2 + rho2 + R1 * R2) * (R1 + R2) * R1 * R2);
        const double w_even = (d_lin / H) * s * cphi +
                              (Ba * sin_minus_arg(Aa) - Aa * sin_minus_arg(Ba)) / kH;
        const double w_odd = -X * rho2 * s * sphi / (R1 * R2);
        EkC er_o = ek_mul_j(p / rho, (P2 - P1) * (rho2 * c_m1) + EkC{w_even, w_odd} * ref * k);
        if constexpr (WITH_EK) {
            if (ek_seg && g_obs_m == ekb->g_src[n])
                far_fill_ek_delta(*ekb, n, z, rho, H, k, p, ez_c, er_c, ez_s, er_s, ez_o, er_o);
        }
        const double td = sc.td_a[j];
        EkC pc_, ps_, po_;
        if (rho != 0.0) {
            const double rpf = sc.rpf_a[j];
            pc_ = ez_c * td + er_c * rpf;
            ps_ = ez_s * td + er_s * rpf;
            po_ = ez_o * td + er_o * rpf;
        } else {
            // On the axis with zero radius there is no radial direction.
            pc_ = ez_c * td;
            ps_ = ez_s * td;
            po_ = ez_o * td;
        }
        sc.phi_c_re[n] = pc_.re;
        sc.phi_c_im[n] = pc_.im;
        sc.phi_s_re[n] = ps_.re;
        sc.phi_s_im[n] = ps_.im;
        sc.phi_co_re[n] = po_.re;
        sc.phi_co_im[n] = po_.im;
    }
}

// One test point o against every source, a block of sources at a time.
template <bool WITH_EK>
inline void far_fill_point(const FarFillCall &c, const FarFillPerCall &pc, FarFillScratch &sc,
                           std::size_t o, const GalerkinEkBlock *ekb, bool ek_seg,
                           std::int64_t g_obs_m) {
    for (std::size_t n0 = 0; n0 < c.N; n0 += pc.B)
        far_fill_point_block<WITH_EK>(c, pc, sc, o, n0, std::min(c.N, n0 + pc.B), ekb, ek_seg,
                                      g_obs_m);
}

// row[n] += w * phi[n] for one component.
inline void far_fill_accumulate(std::complex<double> *row, std::complex<double> w,
                                const double *pre, const double *pim, std::size_t N) {
    double *d = reinterpret_cast<double *>(row);
    const double wr = w.real(), wi = w.imag();
    for (std::size_t n = 0; n < N; ++n) {
        d[2 * n] += wr * pre[n] - wi * pim[n];
        d[2 * n + 1] += wr * pim[n] + wi * pre[n];
    }
}

// out += scale * band over len complex values: one fused multiply-add per
// double on the real path, scale on the left of the complex product otherwise.
inline void far_fill_fold(std::complex<double> *dst, const std::complex<double> *band,
                          std::size_t len, const FarFillDest &d) {
    double *o = reinterpret_cast<double *>(dst);
    const double *b = reinterpret_cast<const double *>(band);
    if (d.fold_real) {
        for (std::size_t i = 0; i < 2 * len; ++i)
            o[i] = std::fma(d.fold_re, b[i], o[i]);
    } else {
        for (std::size_t i = 0; i < len; ++i) {
            const double br = b[2 * i], bi = b[2 * i + 1];
            const double vr = std::fma(br, d.fold_re, -(bi * d.fold_im));
            const double vi = std::fma(bi, d.fold_re, br * d.fold_im);
            o[2 * i] = o[2 * i] + vr;
            o[2 * i + 1] = o[2 * i + 1] + vi;
        }
    }
}

// Serial below this many observer points x sources x nodes: 4 threads paid
// from 12 segments (2 points) x 12 sources x 6 nodes (81 -> 56 us), not 8.
constexpr std::size_t FAR_FILL_MIN_WORK = 1728;

// The whole fill after the checks. `starts` has been validated as a CSR row
// index (0 first, non-decreasing, nnz last), so every segment owns its rows.
template <bool WITH_EK>
inline void galerkin_far_fill_run(const FarFillCall &c, const GalerkinEkBlock *ekb,
                                  const FarFillDest &d, CancelState &cancel) {
    const FarFillPerCall pc = far_fill_per_call(c);
    // Only segments that own rows have work: the team is no larger than
    // their count, so scratch is allocated for no idle thread; a small
    // fill runs on one.
    std::size_t max_rows = 0, n_work = 0;
    for (std::size_t m = 0; m < c.M; ++m) {
        const std::size_t rows = static_cast<std::size_t>(c.starts[m + 1] - c.starts[m]);
        max_rows = std::max(max_rows, rows);
        n_work += rows != 0;
    }
    const std::size_t band_len = d.folding ? 3 * max_rows * c.N : 0;
    const int n_slots = region_threads(
        n_work, work_product(n_work, work_product(c.nq * c.N, c.n_qp)), FAR_FILL_MIN_WORK);
    std::vector<FarFillScratch> pool(static_cast<std::size_t>(n_slots));
    if (n_work != 0)
        for (auto &sc : pool)
            sc.size_for(c.N, pc.B, c.n_qp, pc.S, band_len);
    const std::ptrdiff_t M = static_cast<std::ptrdiff_t>(c.M);
    const std::size_t N = c.N, nq = c.nq;
#pragma omp parallel num_threads(n_slots)
    {
        // The clause bounds the team by the slots.
        FarFillScratch &sc = pool[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
        for (std::ptrdiff_t mi = 0; mi < M; ++mi) {
            if (cancel.skip_item())
                continue;
            const std::size_t m = static_cast<std::size_t>(mi);
            const std::size_t e0 = static_cast<std::size_t>(c.starts[m]);
            const std::size_t e1 = static_cast<std::size_t>(c.starts[m + 1]);
            if (e0 == e1)
                continue;
            const std::size_t nrows = e1 - e0;
            std::int64_t g_obs_m = -1;
            bool ek_seg = false;
            if constexpr (WITH_EK) {
                g_obs_m = ekb->g_obs[m];
                ek_seg = g_obs_m >= 0;
            }
            std::complex<double> *rows[3];
            if (d.folding) {
                for (int x = 0; x < 3; ++x) {
                    rows[x] = sc.band.data() + x * nrows * N;
                    std::fill(rows[x], rows[x] + nrows * N, std::complex<double>(0.0, 0.0));
                }
            } else {
                for (int x = 0; x < 3; ++x) {
                    rows[x] = d.dst[x] + e0 * N;
                    std::fill(rows[x], rows[x] + nrows * N, std::complex<double>(0.0, 0.0));
                }
            }
            for (std::size_t qt = 0; qt < nq; ++qt) {
                far_fill_point<WITH_EK>(c, pc, sc, m * nq + qt, ekb, ek_seg, g_obs_m);
                for (std::size_t e = e0; e < e1; ++e) {
                    const std::complex<double> w = c.w_entry[e * nq + qt];
                    const std::size_t off = (e - e0) * N;
                    far_fill_accumulate(rows[0] + off, w, sc.phi_c_re.data(),
                                        sc.phi_c_im.data(), N);
                    far_fill_accumulate(rows[1] + off, w, sc.phi_s_re.data(),
                                        sc.phi_s_im.data(), N);
                    far_fill_accumulate(rows[2] + off, w, sc.phi_co_re.data(),
                                        sc.phi_co_im.data(), N);
                }
            }
            if (d.folding)
                for (int x = 0; x < 3; ++x)
                    far_fill_fold(d.dst[x] + e0 * N, rows[x], nrows * N, d);
        }
    }
}

} // namespace sinusoidal
