// Galerkin combine of one basis pair from a moment tensor and the basis
// tables: every support-slot pair enters, slot a outer, slot b inner, power p
// outer, q inner.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "common/_constants_inline.h"

namespace bspline {

using accel::cd;

// True when every entry of v[0..count) lies in [0, n): the kernels index
// their tables with such entries from worker threads without bounds checks.
inline bool indices_in_range(const std::int64_t *v, std::size_t count, std::int64_t n) {
    for (std::size_t e = 0; e < count; ++e)
        if (v[e] < 0 || v[e] >= n)
            return false;
    return true;
}

// Row-major (D+1, D+1, n0, n1) moment tensor.
struct MomentView {
    const cd *data;
    std::size_t n0, n1;
    const cd &at(int p, int q, std::size_t i, std::size_t j, int D1) const {
        return data[((static_cast<std::size_t>(p) * D1 + q) * n0 + i) * n1 + j];
    }
};

// The vector-potential and charge sums of one (test, source) slot pair:
// iA = sum_pq c_p c'_q J[p][q], iPhi = sum_{p,q>=1} p q c_p c'_q J[p-1][q-1].
template <int D>
inline void slot_pair_sums(const MomentView &J, const double *pm, const double *pn, std::size_t sm,
                           std::size_t sn, cd &iA, cd &iPhi) {
    constexpr int D1 = D + 1;
    iA = 0.0;
    iPhi = 0.0;
    for (int p = 0; p <= D; ++p) {
        for (int q = 0; q <= D; ++q) {
            const double prod = pm[p] * pn[q];
            iA += prod * J.at(p, q, sm, sn, D1);
            if (p >= 1 && q >= 1) {
                const double pq = static_cast<double>(p * q);
                iPhi += (pq * prod) * J.at(p - 1, q - 1, sm, sn, D1);
            }
        }
    }
}

// Pair weight times a slot-pair sum. Complex weights are multiplied out in
// real arithmetic (no C99 Annex G rescue of inf/NaN products).
inline cd weigh(double w, cd x) { return cd(w * x.real(), w * x.imag()); }
inline cd weigh(cd w, cd x) {
    return cd(w.real() * x.real() - w.imag() * x.imag(), w.real() * x.imag() + w.imag() * x.real());
}

// Z = j*omega*mu*zA - j*zPhi/(omega*eps).
inline cd galerkin_entry(cd zA, cd zPhi, double omega_mu, double inv_omega_eps) {
    return cd(-omega_mu * zA.imag() + inv_omega_eps * zPhi.imag(),
              omega_mu * zA.real() - inv_omega_eps * zPhi.real());
}

// Combine of basis m (rows of supp/polys at sm_row, pm_row) with basis n,
// weights wA(sm, sn) and wPhi(sm, sn) real or complex.
template <int D, class WA, class WPhi>
inline void galerkin_combine(const MomentView &J, const std::int64_t *supp_m,
                             const double *polys_m, const std::int64_t *supp_n,
                             const double *polys_n, const WA &wA, const WPhi &wPhi, cd &zA,
                             cd &zPhi) {
    constexpr int D1 = D + 1;
    zA = 0.0;
    zPhi = 0.0;
    for (int a = 0; a <= D; ++a) {
        const std::size_t sm = static_cast<std::size_t>(supp_m[a]);
        for (int b = 0; b <= D; ++b) {
            const std::size_t sn = static_cast<std::size_t>(supp_n[b]);
            cd iA, iPhi;
            slot_pair_sums<D>(J, polys_m + a * D1, polys_n + b * D1, sm, sn, iA, iPhi);
            zA += weigh(wA(sm, sn), iA);
            zPhi += weigh(wPhi(sm, sn), iPhi);
        }
    }
}

} // namespace bspline
