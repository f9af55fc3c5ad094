// Field tensors of the three-term sinusoidal basis (constant, sin kz', cos kz'
// on each source segment, z' from the segment centre): the tangential field
// at M observer points of each unit current on N source segments. The
// end-point terms are the NEC-2 thin-wire closed forms (GX) and, in the
// extended-kernel twin, the EKSCX/GXX second-order expansion in the conductor
// radius; the constant current's integral is a static closed form plus a Gauss
// quadrature of its smooth remainder. Time factor e^{+jwt}, kernel e^{-jkR}/R.
//
// Pybind-free: the binding unit checks the arguments, allocates the outputs
// and calls sinusoidal_tensor_run without the interpreter lock.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <omp.h>
#include <vector>

#include "common/_accel_core.h"
#include "common/_constants_inline.h"
#include "common/_stable_inline.h"
#include "common/_trig_pass_inline.h"

namespace sinusoidal {

// 4*pi as the double the prefactor eta/(4 pi k) is formed with.
constexpr double SIN_FOUR_PI = accel::FOUR_PI;

// A complex value with the textbook product: the pair arithmetic stays
// branch-free (no recovery from infinite or NaN parts).
struct EkC {
    double re, im;
};
inline EkC operator+(EkC a, EkC b) { return {a.re + b.re, a.im + b.im}; }
inline EkC operator-(EkC a, EkC b) { return {a.re - b.re, a.im - b.im}; }
inline EkC operator-(EkC a) { return {-a.re, -a.im}; }
inline EkC operator+(double a, EkC b) { return {a + b.re, b.im}; }
inline EkC operator-(EkC a, double b) { return {a.re - b, a.im}; }
inline EkC operator*(EkC a, EkC b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline EkC operator*(EkC a, double s) { return {a.re * s, a.im * s}; }
inline EkC operator*(double s, EkC a) { return {s * a.re, s * a.im}; }
inline EkC operator/(EkC a, double s) { return {a.re / s, a.im / s}; }
// j*s*x.
inline EkC ek_mul_j(double s, EkC x) { return {-s * x.im, s * x.re}; }

// cos and sin of n phases, through the passes every kernel shares.
inline void sinusoidal_cos_sin_pass(const double *x, double *c, double *s, std::size_t n) {
    accel::cos_pass(x, c, n);
    accel::sin_pass(x, s, n);
}

// The Fresnel field dyad of one (observer, image source) pair at its specular
// angle: rho_v, rho_v + rho_h and the projections the tail needs.
struct ReflPair {
    std::complex<double> rho_v, rvh;
    double tm_p, tn_p, rho_p, td, rho_proj;
};

inline ReflPair refl_pair(std::complex<double> eps_t, double ct, double tm_p, double tn_p,
                          double rho_p, double td, double rho_proj) {
    // eps_t = 1 is no interface: nothing reflects at any angle, while the
    // quotients are 0/0 at grazing incidence and rounding noise near it.
    if (eps_t == 1.0)
        return {0.0, 0.0, tm_p, tn_p, rho_p, td, rho_proj};
    const std::complex<double> root = std::sqrt(eps_t - (1.0 - ct * ct));
    const std::complex<double> ec = eps_t * ct;
    const std::complex<double> rv = (ec - root) / (ec + root);
    const std::complex<double> rh = (ct - root) / (ct + root);
    return {rv, rv + rh, tm_p, tn_p, rho_p, td, rho_proj};
}

// t_m.D.E = rho_v (t_m.E) - (rho_v + rho_h)(t_m.p)(E.p) for E = Ez t_n +
// Erho rho_vec/rho.
inline EkC refl_project(const ReflPair &p, EkC Ez, EkC Erho) {
    const std::complex<double> ez(Ez.re, Ez.im), er(Erho.re, Erho.im);
    const std::complex<double> v =
        p.rho_v * (p.td * ez + p.rho_proj * er) - p.rvh * p.tm_p * (p.tn_p * ez + p.rho_p * er);
    return {v.real(), v.imag()};
}

// The same with the radial field dropped: an observer on the source axis with
// zero radius has no radial direction.
inline EkC refl_project_axial(const ReflPair &p, EkC Ez) {
    const std::complex<double> ez(Ez.re, Ez.im);
    const std::complex<double> v = p.rho_v * (p.td * ez) - p.rvh * p.tm_p * (p.tn_p * ez);
    return {v.real(), v.imag()};
}

// An observer point against a source axis: axial coordinate z from the
// source centre, perpendicular offset v, rho^2 = |v|^2 + a^2, and the
// observer tangent dotted with the source tangent (td) and with v (tv).
struct SinAxisPair {
    double z, v0, v1, v2, rho2, td, tv;
};

inline SinAxisPair sin_axis_pair(const double *co, const double *to, const double *cn,
                                 const double *tn, double a_sq) {
    SinAxisPair g;
    const double r0 = co[0] - cn[0], r1 = co[1] - cn[1], r2 = co[2] - cn[2];
    g.z = r0 * tn[0] + r1 * tn[1] + r2 * tn[2];
    g.v0 = r0 - g.z * tn[0];
    g.v1 = r1 - g.z * tn[1];
    g.v2 = r2 - g.z * tn[2];
    g.rho2 = g.v0 * g.v0 + g.v1 * g.v1 + g.v2 * g.v2 + a_sq;
    g.td = to[0] * tn[0] + to[1] * tn[1] + to[2] * tn[2];
    g.tv = to[0] * g.v0 + to[1] * g.v1 + to[2] * g.v2;
    return g;
}

// The axis pair with the regularised radial distance rho = sqrt(rho2) and the
// radial projection factor (t_m.v)/rho, 0 where there is no radial direction
// (an observer on the axis of a source with zero radius).
struct SinPairGeometry {
    SinAxisPair a;
    double rho, rpf;
    bool radial;
};

// Pass 1 of every row block: the geometry of the observer (co, to) against
// the sources n0 .. n1-1, each handed with its block slot j = n - n0 to
// `per_source`, which keeps what its kernel needs and writes its phases.
template <class PerSource>
inline void sin_geometry_pass(const double *co, const double *to, const double *src_c,
                              const double *src_t, double a_sq, std::size_t n0, std::size_t n1,
                              PerSource &&per_source) {
    for (std::size_t n = n0; n < n1; ++n) {
        SinPairGeometry g;
        g.a = sin_axis_pair(co, to, src_c + 3 * n, src_t + 3 * n, a_sq);
        g.rho = std::sqrt(g.a.rho2);
        g.radial = g.rho != 0.0;
        g.rpf = g.radial ? g.a.tv / g.rho : 0.0;
        per_source(n - n0, n, g);
    }
}

// Axial offsets d1 = z + H, d2 = z - H of the observer from the source ends
// at -H and +H, and the distances R1, R2 to them.
struct SinEnds {
    double d1, d2, R1, R2;
};

inline SinEnds sin_ends(double z, double H, double rho2) {
    SinEnds e;
    e.d1 = z + H;
    e.d2 = z - H;
    e.R1 = std::sqrt(e.d1 * e.d1 + rho2);
    e.R2 = std::sqrt(e.d2 * e.d2 + rho2);
    return e;
}

// (v.p)/rho for the horizontal unit vector p = (px, py, 0) of a Fresnel pair.
inline double sin_rho_p(const SinPairGeometry &g, double px, double py) {
    return g.radial ? (g.a.v0 * px + g.a.v1 * py) / g.rho : 0.0;
}

// Half-angle phases -k r_q/2 and 1/r_q at the source's Gauss nodes, r_q the
// distance from the node at H x_q to an observer at (z, rho).
inline void sin_node_phases(double z, double H, double rho2, double k, const double *gl_t,
                            std::size_t n_qp, double *phase, double *rinv) {
    for (std::size_t q = 0; q < n_qp; ++q) {
        const double dq = z - H * gl_t[q];
        const double rq = std::sqrt(dq * dq + rho2);
        phase[q] = -0.5 * k * rq;
        rinv[q] = 1.0 / rq;
    }
}

// Everything one call reads; shared read-only by the region.
struct SinTensorCall {
    const double *obs_c, *obs_t, *src_c, *src_t;
    const double *gl_t, *gl_w;
    std::size_t M, N, n_qp;
    double a, k, eta;
    // Reflection variant: five (M, N) tables and the ground permittivity.
    const double *cos_th, *px, *py, *tm_p, *tn_p;
    std::complex<double> eps_t;
    // Extended kernel: per-source conductor radius and end codes.
    const double *src_a;
    const std::int8_t *ind1, *ind2;
};

// A row (one observer against every source) runs a block of sources at a
// time, so a thread's scratch is bounded whatever N and the rule length:
// about this many phase slots, and at least four sources. A block holds a
// multiple of four sources, so every block but the last spans whole groups
// of four slots: the vector cos/sin pass meets the same lanes and the same
// scalar tail as one sweep over the whole row, and no bit depends on the
// block size.
constexpr std::size_t SIN_BLOCK_SLOTS = 4096;

inline std::size_t sin_sources_per_block(std::size_t N, std::size_t S) {
    const std::size_t b = std::max<std::size_t>(4, (SIN_BLOCK_SLOTS / S) & ~std::size_t(3));
    return std::min(b, N);
}

// Per-call values formed without the interpreter lock, before the region.
struct SinTensorPerCall {
    std::vector<double> H_n, sin_kH, cos_kH;
    std::vector<unsigned char> ext1, ext2;
    double pref_z_im, a_sq;
    // Slots per source, sources per block.
    std::size_t S, B;
};

// Geometry of one (observer, source) pair in the extended-kernel tensor.
struct EkGeomRow {
    double z_eval, rhx, rh, b, z1, z2, r2_1, r_1, r2_2, r_2, td, rpf;
    bool ext1, ext2, swapped;
};

// One thread's scratch for one block of B sources, sized once before the
// region and reused for every block of every observer it owns (no
// allocation inside the region).
struct SinTensorScratch {
    std::vector<double> ph, cphb, sphb;
    std::vector<double> rho_eval_a, dz1_a, dz2_a, r0_1_a, r0_2_a, td_a, rpf_a, rho_p_a;
    std::vector<double> r0q_inv_a;
    std::vector<EkGeomRow> gmr;

    void size_for(std::size_t B, std::size_t n_qp, std::size_t S, bool ek) {
        ph.assign(B * S, 0.0);
        cphb.assign(B * S, 0.0);
        sphb.assign(B * S, 0.0);
        r0q_inv_a.assign(B * n_qp, 0.0);
        rho_p_a.assign(B, 0.0);
        if (ek) {
            gmr.assign(B, EkGeomRow{});
        } else {
            for (auto *v : {&rho_eval_a, &dz1_a, &dz2_a, &r0_1_a, &r0_2_a, &td_a, &rpf_a})
                v->assign(B, 0.0);
        }
    }
};

// Sum_q w_q (e^{-jk r_q} - 1)/r_q from the half-angle slots: with
// h_s = sin(-k r/2) and h_c = cos(k r/2), e^{-jkr} - 1 = -2 h_s^2 + 2j h_s h_c,
// so cos(kr) - 1 is never formed by subtraction.
inline EkC sin_tensor_int_reg(const double *cph, const double *sph, const double *rinv,
                              const double *gl_w, std::size_t n_qp) {
    double re = 0.0, im = 0.0;
    for (std::size_t q = 0; q < n_qp; ++q) {
        const double hs = sph[q], hc = cph[q];
        re += gl_w[q] * (-2.0 * hs * hs * rinv[q]);
        im += gl_w[q] * (2.0 * hs * hc * rinv[q]);
    }
    return {re, im};
}

inline SinTensorPerCall sinusoidal_tensor_per_call(const SinTensorCall &c, const double *seg_h,
                                                   bool ek) {
    SinTensorPerCall pc;
    const std::size_t N = c.N;
    pc.H_n.resize(N);
    pc.sin_kH.resize(N);
    pc.cos_kH.resize(N);
    for (std::size_t n = 0; n < N; ++n)
        pc.H_n[n] = 0.5 * seg_h[n];
    if (ek) {
        // One source at a time with the scalar routines.
        for (std::size_t n = 0; n < N; ++n) {
            pc.sin_kH[n] = std::sin(c.k * pc.H_n[n]);
            pc.cos_kH[n] = std::cos(c.k * pc.H_n[n]);
        }
        pc.ext1.resize(N);
        pc.ext2.resize(N);
        for (std::size_t n = 0; n < N; ++n) {
            pc.ext1[n] = c.ind1[n] != 2;
            pc.ext2[n] = c.ind2[n] != 2;
        }
    } else {
        std::vector<double> kh(N);
        for (std::size_t n = 0; n < N; ++n)
            kh[n] = c.k * pc.H_n[n];
        sinusoidal_cos_sin_pass(kh.data(), pc.cos_kH.data(), pc.sin_kH.data(), N);
    }
    pc.pref_z_im = c.eta / (SIN_FOUR_PI * c.k);
    pc.a_sq = c.a * c.a;
    pc.S = c.n_qp + 2;
    pc.B = sin_sources_per_block(N, pc.S);
    return pc;
}

// Sources n0 .. n1-1 of one observer row of the plain (or Fresnel-projected)
// tensor.
template <bool REFL>
inline void sinusoidal_tensor_observer_block(const SinTensorCall &c, const SinTensorPerCall &pc,
                                             SinTensorScratch &sc, std::size_t m, std::size_t n0,
                                             std::size_t n1, std::complex<double> *oc,
                                             std::complex<double> *os, std::complex<double> *oo) {
    const std::size_t N = c.N, n_qp = c.n_qp, S = pc.S;
    const double k = c.k;
    const double *cm = c.obs_c + 3 * m;
    const double *tm = c.obs_t + 3 * m;
    double *ph = sc.ph.data();
    // Pass 1: geometry and phases of every source of the block.
    const auto stage = [&](std::size_t j, std::size_t n, const SinPairGeometry &g) {
        const double H = pc.H_n[n];
        const double z = g.a.z, rho2 = g.a.rho2;
        sc.rho_eval_a[j] = g.rho;
        sc.td_a[j] = g.a.td;
        sc.rpf_a[j] = g.rpf;
        const SinEnds e = sin_ends(z, H, rho2);
        sc.dz1_a[j] = e.d1;
        sc.dz2_a[j] = e.d2;
        sc.r0_1_a[j] = e.R1;
        sc.r0_2_a[j] = e.R2;
        double *phn = ph + j * S;
        phn[0] = -k * e.R2;
        phn[1] = -k * e.R1;
        sin_node_phases(z, H, rho2, k, c.gl_t, n_qp, phn + 2, sc.r0q_inv_a.data() + j * n_qp);
        if constexpr (REFL) {
            const std::size_t mn = m * N + n;
            sc.rho_p_a[j] = sin_rho_p(g, c.px[mn], c.py[mn]);
        }
    };
    sin_geometry_pass(cm, tm, c.src_c, c.src_t, pc.a_sq, n0, n1, stage);
    // Pass 2: every transcendental of the block in one vector sweep.
    sinusoidal_cos_sin_pass(ph, sc.cphb.data(), sc.sphb.data(), (n1 - n0) * S);
    // Pass 3: the fields of the three unit currents.
    const double p = pc.pref_z_im;
    for (std::size_t n = n0; n < n1; ++n) {
        const std::size_t j = n - n0;
        const double *cph = sc.cphb.data() + j * S;
        const double *sph = sc.sphb.data() + j * S;
        const double s = pc.sin_kH[n], cc = pc.cos_kH[n], H = pc.H_n[n];
        const double rho = sc.rho_eval_a[j], rho2 = rho * rho;
        const double d1 = sc.dz1_a[j], d2 = sc.dz2_a[j];
        const double R1 = sc.r0_1_a[j], R2 = sc.r0_2_a[j];
        const EkC G2 = EkC{cph[0], sph[0]} / R2;
        const EkC G1 = EkC{cph[1], sph[1]} / R1;
        const EkC F1 = -((1.0 + EkC{0.0, k * R1}) * G1) / (R1 * R1);
        const EkC F2 = -((1.0 + EkC{0.0, k * R2}) * G2) / (R2 * R2);
        const double int_inv_r0 = accel::stable_asinh_diff(-d1, -d2, rho2, R1, R2);
        const EkC int_reg = sin_tensor_int_reg(cph + 2, sph + 2, sc.r0q_inv_a.data() + j * n_qp,
                                               c.gl_w, n_qp);
        const EkC I = int_reg * H + EkC{int_inv_r0, 0.0};
        const EkC Fd = F2 * d2 - F1 * d1;
        const EkC ez_c = ek_mul_j(p, Fd - k * k * I);
        const EkC er_c = ek_mul_j(p, (F2 - F1) * rho);
        const EkC ez_s = ek_mul_j(p, (G2 - G1) * (k * cc) + (F2 * d2 + F1 * d1) * s);
        const EkC er_s = -ek_mul_j(p / rho, (F2 * (d2 * d2) + F1 * (d1 * d1) + G2 + G1) * s +
                                                (G2 * d2 - G1 * d1) * (k * cc));
        const EkC ez_o = ek_mul_j(p, Fd * cc - (G2 + G1) * (k * s));
        const EkC er_o = -ek_mul_j(p / rho, (F2 * (d2 * d2) - F1 * (d1 * d1) + G2 - G1) * cc -
                                                (G2 * d2 + G1 * d1) * (k * s));
        const bool radial = rho != 0.0;
        const double td = sc.td_a[j];
        EkC pc_, ps_, po_;
        if constexpr (REFL) {
            const std::size_t mn = m * N + n;
            const ReflPair rp = refl_pair(c.eps_t, c.cos_th[mn], c.tm_p[mn], c.tn_p[mn],
                                          sc.rho_p_a[j], td, sc.rpf_a[j]);
            if (radial) {
                pc_ = refl_project(rp, ez_c, er_c);
                ps_ = refl_project(rp, ez_s, er_s);
                po_ = refl_project(rp, ez_o, er_o);
            } else {
                pc_ = refl_project_axial(rp, ez_c);
                ps_ = refl_project_axial(rp, ez_s);
                po_ = refl_project_axial(rp, ez_o);
            }
        } else {
            const double rpf = sc.rpf_a[j];
            if (radial) {
                pc_ = ez_c * td + er_c * rpf;
                ps_ = ez_s * td + er_s * rpf;
                po_ = ez_o * td + er_o * rpf;
            } else {
                pc_ = ez_c * td;
                ps_ = ez_s * td;
                po_ = ez_o * td;
            }
        }
        oc[n] = {pc_.re, pc_.im};
        os[n] = {ps_.re, ps_.im};
        oo[n] = {po_.re, po_.im};
    }
}

// The end terms of one source end: its e^{-jkr}/r term, axial-derivative
// term, radial and radial-derivative terms, the constant current's radial
// term and the extended kernel's axial correction.
struct EkEnd {
    EkC g1, g1p, g2, g2p, g3, gzp;
};

// Thin-wire end (GX).
inline EkEnd ek_end_gx(double zz, double rhx, double r2, double r, double k, double cph,
                       double sph) {
    const double kr = k * r;
    const EkC c1{1.0, kr};
    const EkC gz = EkC{cph, sph} / r;
    const EkC gp = -(c1 * gz) / r2;
    EkEnd e;
    e.g1 = gz;
    e.g1p = gp * zz;
    e.g2 = gz / rhx;
    e.g2p = e.g1p / rhx;
    e.g3 = gp * rhx;
    e.gzp = {0.0, 0.0};
    return e;
}

// Extended end (GXX): the kernel expanded to second order in b, the smaller
// of the observer's radial distance and the conductor radius; `want_swapped`
// when b is the radial distance.
inline EkEnd ek_end_gxx(double k, double zz, double rh, double b, double r2, double r, double cph,
                        double sph, bool want_swapped) {
    const double a2 = b * b;
    const double kr = k * r, kr2 = kr * kr, rh2 = rh * rh, r4 = r2 * r2;
    const double t1 = 0.25 * a2 * rh2 / r4;
    const double t2 = 0.5 * a2 / r2;
    const EkC c1{1.0, kr};
    const EkC c2 = c1 * 3.0 - kr2;
    const EkC c3 = EkC{6.0, kr} * kr2 - c1 * 15.0;
    const EkC gz = EkC{cph, sph} / r;
    EkEnd e;
    EkC g2 = gz * (1.0 + t1 * c2);
    e.g1 = g2 - t2 * c1 * gz;
    const EkC gzr = gz / r2;
    EkC g2p = gzr * (t1 * c3 - c1);
    const EkC gzp_t = t2 * c2 * gzr;
    EkC g3 = g2p + gzp_t;
    e.g1p = g3 * zz;
    e.gzp = -(zz * c1 * gzr);
    if (!want_swapped) {
        e.g3 = (g3 + gzp_t) * rh;
        e.g2 = g2 / rh;
        e.g2p = g2p * zz / rh;
    } else {
        const double t2b = 0.5 * b;
        e.g2 = -(t2b * c1 * gzr);
        const EkC g2p_s = t2b * gzr * c2 / r2;
        e.g3 = rh2 * g2p_s - b * gzr * c1;
        e.g2p = g2p_s * zz;
    }
    return e;
}

// Sources n0 .. n1-1 of one observer row of the extended-kernel tensor.
template <bool REFL>
inline void sinusoidal_tensor_ek_observer_block(const SinTensorCall &c,
                                                const SinTensorPerCall &pc, SinTensorScratch &sc,
                                                std::size_t m, std::size_t n0, std::size_t n1,
                                                std::complex<double> *oc,
                                                std::complex<double> *os,
                                                std::complex<double> *oo) {
    const std::size_t N = c.N, n_qp = c.n_qp, S = pc.S;
    const double k = c.k;
    const double *cm = c.obs_c + 3 * m;
    const double *tm = c.obs_t + 3 * m;
    double *ph = sc.ph.data();
    const auto stage = [&](std::size_t j, std::size_t n, const SinPairGeometry &pg) {
        const double H = pc.H_n[n];
        EkGeomRow &g = sc.gmr[j];
        const double z = pg.a.z;
        g.z_eval = z;
        g.td = pg.a.td;
        g.rhx = pg.rho;
        g.rpf = pg.rpf;
        const double sa = c.src_a[n];
        g.swapped = g.rhx < sa;
        g.rh = g.swapped ? sa : g.rhx;
        g.b = g.swapped ? g.rhx : sa;
        g.z1 = -(z + H);
        g.z2 = H - z;
        g.ext1 = pc.ext1[n] != 0;
        g.ext2 = pc.ext2[n] != 0;
        const double e1 = g.ext1 ? g.rh : g.rhx;
        const double e2 = g.ext2 ? g.rh : g.rhx;
        g.r2_1 = g.z1 * g.z1 + e1 * e1;
        g.r_1 = std::sqrt(g.r2_1);
        g.r2_2 = g.z2 * g.z2 + e2 * e2;
        g.r_2 = std::sqrt(g.r2_2);
        double *phn = ph + j * S;
        phn[0] = -k * g.r_1;
        phn[1] = -k * g.r_2;
        sin_node_phases(z, H, g.rh * g.rh, k, c.gl_t, n_qp, phn + 2,
                        sc.r0q_inv_a.data() + j * n_qp);
        if constexpr (REFL) {
            const std::size_t mn = m * N + n;
            sc.rho_p_a[j] = sin_rho_p(pg, c.px[mn], c.py[mn]);
        }
    };
    sin_geometry_pass(cm, tm, c.src_c, c.src_t, pc.a_sq, n0, n1, stage);
    sinusoidal_cos_sin_pass(ph, sc.cphb.data(), sc.sphb.data(), (n1 - n0) * S);
    const double p = pc.pref_z_im;
    for (std::size_t n = n0; n < n1; ++n) {
        const std::size_t j = n - n0;
        const EkGeomRow &g = sc.gmr[j];
        const double *cph = sc.cphb.data() + j * S;
        const double *sph = sc.sphb.data() + j * S;
        const double s = pc.sin_kH[n], cc = pc.cos_kH[n], H = pc.H_n[n];
        const EkEnd e1 = g.ext1 ? ek_end_gxx(k, g.z1, g.rh, g.b, g.r2_1, g.r_1, cph[0], sph[0],
                                             g.swapped)
                                : ek_end_gx(g.z1, g.rhx, g.r2_1, g.r_1, k, cph[0], sph[0]);
        const EkEnd e2 = g.ext2 ? ek_end_gxx(k, g.z2, g.rh, g.b, g.r2_2, g.r_2, cph[1], sph[1],
                                             g.swapped)
                                : ek_end_gx(g.z2, g.rhx, g.r2_2, g.r_2, k, cph[1], sph[1]);
        const double z1 = g.z1, z2 = g.z2;
        const EkC ez_s = ek_mul_j(p, (e2.g1 - e1.g1) * (cc * k) - (e2.g1p + e1.g1p) * s);
        const EkC ez_o = -ek_mul_j(p, (e2.g1 + e1.g1) * (s * k) + (e2.g1p - e1.g1p) * cc);
        const EkC er_s = -ek_mul_j(p, (z2 * e2.g2p + z1 * e1.g2p + e2.g2 + e1.g2) * s -
                                          (z2 * e2.g2 - z1 * e1.g2) * (cc * k));
        const EkC er_o = -ek_mul_j(p, (z2 * e2.g2p - z1 * e1.g2p + e2.g2 - e1.g2) * cc +
                                          (z2 * e2.g2 + z1 * e1.g2) * (s * k));
        const EkC er_c = ek_mul_j(p, e2.g3 - e1.g3);
        const double rh2 = g.rh * g.rh;
        const double rr1 = std::sqrt(rh2 + z1 * z1), rr2 = std::sqrt(rh2 + z2 * z2);
        const double int_inv_r0 = accel::stable_asinh_diff(z1, z2, rh2, rr1, rr2);
        const EkC int_reg = sin_tensor_int_reg(cph + 2, sph + 2, sc.r0q_inv_a.data() + j * n_qp,
                                               c.gl_w, n_qp);
        const EkC I = int_reg * H + EkC{int_inv_r0, 0.0};
        const double bk = g.b * k;
        const double bk2 = 0.25 * bk * bk;
        const EkC ez_c = -ek_mul_j(p, e2.g1p - e1.g1p + I * (k * k * (1.0 - bk2)) -
                                          (e2.gzp - e1.gzp) * bk2);
        const bool radial = g.rhx != 0.0;
        EkC pc_, ps_, po_;
        if constexpr (REFL) {
            const std::size_t mn = m * N + n;
            const ReflPair rp = refl_pair(c.eps_t, c.cos_th[mn], c.tm_p[mn], c.tn_p[mn],
                                          sc.rho_p_a[j], g.td, g.rpf);
            if (radial) {
                pc_ = refl_project(rp, ez_c, er_c);
                ps_ = refl_project(rp, ez_s, er_s);
                po_ = refl_project(rp, ez_o, er_o);
            } else {
                pc_ = refl_project_axial(rp, ez_c);
                ps_ = refl_project_axial(rp, ez_s);
                po_ = refl_project_axial(rp, ez_o);
            }
        } else {
            if (radial) {
                pc_ = ez_c * g.td + er_c * g.rpf;
                ps_ = ez_s * g.td + er_s * g.rpf;
                po_ = ez_o * g.td + er_o * g.rpf;
            } else {
                pc_ = ez_c * g.td;
                ps_ = ez_s * g.td;
                po_ = ez_o * g.td;
            }
        }
        oc[n] = {pc_.re, pc_.im};
        os[n] = {ps_.re, ps_.im};
        oo[n] = {po_.re, po_.im};
    }
}

// Serial below this many observers x sources x nodes, between the sizes 4
// threads lost at (24 x 24, n_qp 8: 77 us both) and paid at (32 x 32: 134 -> 64 us).
constexpr std::size_t TENSOR_MIN_WORK = 6144;

// The whole call after the checks: per-call values, per-thread scratch, one
// region over the observers (static block split), one writer per output row.
// The team is no larger than the observer count, so a thread's scratch is
// allocated only for a thread that gets an observer.
template <bool EK, bool REFL>
inline void sinusoidal_tensor_run(const SinTensorCall &c, const double *seg_h,
                                  std::complex<double> *out_c, std::complex<double> *out_s,
                                  std::complex<double> *out_o, CancelState &cancel) {
    if (c.M == 0)
        return;
    const SinTensorPerCall pc = sinusoidal_tensor_per_call(c, seg_h, EK);
    const int n_slots =
        region_threads(c.M, work_product(c.M, work_product(c.N, c.n_qp)), TENSOR_MIN_WORK);
    std::vector<SinTensorScratch> pool(static_cast<std::size_t>(n_slots));
    for (auto &sc : pool)
        sc.size_for(pc.B, c.n_qp, pc.S, EK);
    const std::ptrdiff_t M = static_cast<std::ptrdiff_t>(c.M);
    const std::size_t N = c.N;
#pragma omp parallel num_threads(n_slots)
    {
        // The clause bounds the team by the slots.
        SinTensorScratch &sc = pool[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
        for (std::ptrdiff_t mi = 0; mi < M; ++mi) {
            if (cancel.skip_item())
                continue;
            const std::size_t m = static_cast<std::size_t>(mi);
            std::complex<double> *oc = out_c + m * N, *os = out_s + m * N, *oo = out_o + m * N;
            for (std::size_t n0 = 0; n0 < N; n0 += pc.B) {
                const std::size_t n1 = std::min(N, n0 + pc.B);
                if constexpr (EK)
                    sinusoidal_tensor_ek_observer_block<REFL>(c, pc, sc, m, n0, n1, oc, os, oo);
                else
                    sinusoidal_tensor_observer_block<REFL>(c, pc, sc, m, n0, n1, oc, os, oo);
            }
        }
    }
}

} // namespace sinusoidal
