// Coaxial equal-radius factor of the extended thin-wire kernel (NEC Eq 89):
// fac = 1 + (T1*C2 - T2*C1), T1 = a^4/(4R^4), T2 = a^2/(2R^2), C1 = 1 + jkR,
// C2 = (3 - (kR)^2) + 3jkR. T1 and T2 do not depend on k, so swept kernels form
// them once per point pair and reuse them for every wavenumber.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/_constants_inline.h"

namespace bspline {

constexpr double BSPLINE_FOUR_PI = accel::FOUR_PI;

// A segment pair is eligible iff both labels are equal and non-negative.
inline bool ek_eligible(std::int64_t gi, std::int64_t gj) { return gi == gj && gi >= 0; }

// The wavenumber-independent halves, from R^2 and R^4.
inline void ek_t12(double R, double a2_ek, double a4_ek, double &t1, double &t2) {
    const double R2 = R * R;
    const double R4 = R2 * R2;
    t1 = (0.25 * a4_ek) / R4;
    t2 = (a2_ek * 0.5) / R2;
}

// fac from T1, T2 and kR; the bracket is formed first and 1 added to its
// real part last.
inline void ek_fac(double t1, double t2, double kR, double &fac_re, double &fac_im) {
    const double c2r = 3.0 - kR * kR;
    const double c2i = 3.0 * kR;
    fac_re = 1.0 + (t1 * c2r - t2);
    fac_im = t1 * c2i - t2 * kR;
}

// G <- G*fac in real arithmetic.
inline void ek_apply(double &g_re, double &g_im, double fac_re, double fac_im) {
    const double re = g_re * fac_re - g_im * fac_im;
    const double im = g_re * fac_im + g_im * fac_re;
    g_re = re;
    g_im = im;
}

// T pass over the m distances of a tile.
inline void ek_t_pass(const double *R, double a2_ek, double a4_ek, double *t1v, double *t2v,
                      std::size_t m) {
    for (std::size_t t = 0; t < m; ++t)
        ek_t12(R[t], a2_ek, a4_ek, t1v[t], t2v[t]);
}

// Factor pass: G <- G * fac in place, from the halves of the T pass.
inline void ek_factor_pass(const double *R, const double *t1v, const double *t2v, double k,
                           double *G_re, double *G_im, std::size_t m) {
    for (std::size_t t = 0; t < m; ++t) {
        double fre, fim;
        ek_fac(t1v[t], t2v[t], k * R[t], fre, fim);
        ek_apply(G_re[t], G_im[t], fre, fim);
    }
}

} // namespace bspline
