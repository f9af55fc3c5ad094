// Coaxial factor of the extended thin-wire kernel (NEC Eq 89, equal radii):
//   fac = 1 + (T1*C2 - T2*C1),  T1 = a^4/(4R^4), T2 = a^2/(2R^2),
//   C1 = 1 + jkR, C2 = (3 - (kR)^2) + 3jkR.
// T1 and T2 do not depend on k; the swept kernels form them once per tile.
#pragma once

#include <cstddef>
#include <cstdint>

// A segment pair is eligible iff both labels are equal and non-negative.
inline bool bspline_ek_eligible(std::int64_t gi, std::int64_t gj) { return gi == gj && gi >= 0; }

// k-independent halves of the factor for m distances.
inline void bspline_ek_t_pass(const double *R, double a2_ek, double a4_ek, double *t1v,
                              double *t2v, std::size_t m) {
    for (std::size_t t = 0; t < m; ++t) {
        const double R2 = R[t] * R[t];
        const double R4 = R2 * R2;
        t1v[t] = (0.25 * a4_ek) / R4;
        t2v[t] = (a2_ek * 0.5) / R2;
    }
}

// G <- G * fac in place, from the halves of the T pass.
inline void bspline_ek_factor_pass(const double *R, const double *t1v, const double *t2v,
                                   double k, double *G_re, double *G_im, std::size_t m) {
    for (std::size_t t = 0; t < m; ++t) {
        const double kR = k * R[t];
        const double T1 = t1v[t], T2 = t2v[t];
        const double fre = 1.0 + (T1 * (3.0 - kR * kR) - T2);
        const double fim = T1 * (3.0 * kR) - T2 * kR;
        const double gr = G_re[t], gi = G_im[t];
        G_re[t] = gr * fre - gi * fim;
        G_im[t] = gr * fim + gi * fre;
    }
}
