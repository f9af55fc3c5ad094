// Same-edge moments of a straight edge: the closed-form static part 1/(4 pi R)
// of a uniform edge, and the smooth remainder (e^{-jkR} - 1)/(4 pi R) from the
// host's pair-distance table, each with its extended-kernel twin.
#pragma once

#include <complex>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "common/_accel_core.h"
#include "common/_util_inline.h"
#include "bspline/_bspline_combine_inline.h"
#include "bspline/_bspline_ek_factor_inline.h"
#include "bspline/_bspline_ek_moments_inline.h"
#include "bspline/_bspline_static_moments_inline.h"
#include "bspline/_bspline_tile_inline.h"

namespace bspline {

// Static moments J_static (max_d+1, max_d+1, N, N) of a uniform edge of N
// segments of length h, radius a (and a_ek with the extended kernel), the
// 1/(4 pi) prefactor folded in. max_d in [0, 2].
template <bool EK>
void static_moments_uniform(double h, double a, std::size_t N, int max_d, double a_ek,
                            double *out) {
    const std::size_t NM = static_cast<std::size_t>(max_d) + 1;
    // One value per offset j - i: the moments are translation invariant.
    // N = 0 wraps n_delta to the largest size, which the vector refuses with
    // its length error; a product that would wrap is refused the same way.
    const std::size_t n_delta = 2 * N - 1;
    const std::size_t n_pq = NM * NM;
    std::vector<double> table(accel::size_product(n_pq, n_delta), 0.0);
    const double inv_4pi = BSPLINE_INV_4PI;
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(N) - 1;
    // Evaluated on the unit-length edge and scaled back by h^(p+q+1)
    // (J and D are homogeneous of that degree in h, a, a_ek): the
    // far-field series would otherwise overflow or underflow for very
    // short or long segments. Unit offsets are exact integers, so every
    // offset shares one set of series weights per (p, q).
    const double a_u = a / h;
    const double a_ek_u = a_ek / h;
    double coef[BSPLINE_FAR_TERMS + 1];
    for (int p = 0; p <= max_d; ++p) {
        for (int q = 0; q <= max_d; ++q) {
            double *row = table.data() + static_cast<std::size_t>(p * (max_d + 1) + q) * n_delta;
            far_coef(p, q, 1.0, 1.0, coef);
            double back = h;
            for (int e = 0; e < p + q; ++e)
                back *= h;
            for (std::size_t di = 0; di < n_delta; ++di) {
                const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(di) - last;
                const double alpha = 0.0, beta = 1.0;
                const double A_ = static_cast<double>(delta);
                const double B_ = static_cast<double>(delta) + 1.0;
                double val = J_static_dispatch(p, q, alpha, beta, A_, B_, a_u, coef);
                if constexpr (EK)
                    val = val + D_ek_dispatch(p, q, alpha, beta, A_, B_, a_ek_u, coef);
                row[di] = (val * back) * inv_4pi;
            }
        }
    }
    // Row i of each (p, q) block is the table slice starting at N - 1 - i.
    for (std::size_t pq = 0; pq < n_pq; ++pq) {
        const double *row = table.data() + pq * n_delta;
        double *blk = out + pq * N * N;
        for (std::size_t i = 0; i < N; ++i)
            std::memcpy(blk + i * N, row + (N - 1 - i), N * sizeof(double));
    }
}

// The remainder kernel at a zero distance, where its formulas are 0/0: the
// limit R -> 0+. Reduced: (e^{-jkR} - 1)/(4 pi R) -> -jk/(4 pi). Extended:
// the imaginary part tends to -(k - a^2 k^3/6 + a^4 k^5/60)/(4 pi) while the
// real part grows like a^4 k^2/(8 R^3)/(4 pi), so it is +inf unless k = 0 or
// a_ek = 0 (the kernel is 0 at k = 0 and the reduced one at a_ek = 0).
template <bool EK>
inline void reg_kernel_at_zero(double k, double a2_ek, double a4_ek, double &gre, double &gim) {
    if constexpr (!EK) {
        gre = 0.0;
        gim = -k * BSPLINE_INV_4PI;
    } else {
        const double k2 = k * k;
        const double s = (a2_ek / 6.0) * k2 - (a4_ek / 60.0) * (k2 * k2);
        gre = (a2_ek != 0.0 && k != 0.0) ? std::numeric_limits<double>::infinity() : 0.0;
        gim = -(k * (1.0 - s)) * BSPLINE_INV_4PI;
    }
}

// Inputs of one remainder call, read-only in the region.
struct RegTable {
    const double *R, *W, *K;
    std::complex<double> *J;
    std::size_t n_d, N, n_qp, n_k;
    double a2_ek, a4_ek;
};

// Serial below this many node pairs (times wavenumbers): 4 threads paid from
// N = 4 at n_qp 8 (8.9 -> 7.8 us), not at N = 2 (4.2 -> 6.1 us).
constexpr std::size_t REG_MOMENTS_MIN_WORK = 1024;

// The parallel region over the N^2 segment pairs. NC: n_d^2 rounded up to a
// multiple of four.
template <bool EK, std::size_t NC>
inline void reg_moments_region(const RegTable &tb) {
    const double *Rt = tb.R, *W = tb.W, *K = tb.K;
    cd *Jd = tb.J;
    const std::size_t n_d = tb.n_d, N = tb.N, n_qp = tb.n_qp, n_k = tb.n_k;
    const double a2_ek = tb.a2_ek, a4_ek = tb.a4_ek;
    constexpr std::size_t MQ = BSPLINE_SAME_EDGE_MAX_N_QP;
    constexpr std::size_t MP = MQ * MQ;
    const std::size_t n_pairs = n_qp * n_qp;
    const std::size_t row_len = N * n_qp;
    const std::size_t cell_stride = N * N;
    const std::ptrdiff_t nn = static_cast<std::ptrdiff_t>(N);

    const std::size_t items = static_cast<std::size_t>(nn) * static_cast<std::size_t>(nn);
    const int chunk = bspline_pair_chunk(items);
    const int threads =
        region_threads(items, work_product(items, n_pairs * n_k), REG_MOMENTS_MIN_WORK);
#pragma omp parallel for collapse(2) schedule(dynamic, chunk) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < nn; ++i) {
        for (std::ptrdiff_t j = 0; j < nn; ++j) {
            double Rb[MP], inv_R_4pi[MP], phases[MP], half_arg[MP], half_phases[MP];
            double sin_phases[MP], Gre[MP], Gim[MP], t1v[MP], t2v[MP];
            // Weight rows spread over the flat power-pair index c = p*n_d + P:
            // wi[q][c] = wu_pow[p][i][q], wj[r][c] = wu_pow[P][j][r].
            alignas(32) double wi[MQ][NC], wj[MQ][NC];
            alignas(32) double ww[MP][NC]; // ww[q*n_qp + r][c] = wi[q][c]*wj[r][c]
            alignas(32) double accr[NC], acci[NC];
            for (std::size_t q = 0; q < n_qp; ++q) {
                const double *src = Rt + (static_cast<std::size_t>(i) * n_qp + q) * row_len +
                                    static_cast<std::size_t>(j) * n_qp;
                for (std::size_t r = 0; r < n_qp; ++r)
                    Rb[q * n_qp + r] = src[r];
            }
            for (std::size_t q = 0; q < n_qp; ++q) {
                for (std::size_t c = 0; c < NC; ++c) {
                    const std::size_t p = c / n_d, P = c % n_d;
                    const bool pad = c >= n_d * n_d;
                    wi[q][c] = pad ? 0.0 : W[(p * N + static_cast<std::size_t>(i)) * n_qp + q];
                    wj[q][c] = pad ? 0.0 : W[(P * N + static_cast<std::size_t>(j)) * n_qp + q];
                }
            }
            // The weights do not depend on k: formed once per pair.
            for (std::size_t q = 0; q < n_qp; ++q)
                for (std::size_t r = 0; r < n_qp; ++r)
                    for (std::size_t c = 0; c < NC; ++c)
                        ww[q * n_qp + r][c] = wi[q][c] * wj[r][c];
            bool zero_R = false;
            for (std::size_t t = 0; t < n_pairs; ++t) {
                zero_R |= Rb[t] == 0.0;
                if constexpr (EK) {
                    ek_t12(Rb[t], a2_ek, a4_ek, t1v[t], t2v[t]);
                    inv_R_4pi[t] = 1.0 / (Rb[t] * BSPLINE_FOUR_PI);
                } else {
                    inv_R_4pi[t] = BSPLINE_INV_4PI / Rb[t];
                }
            }
            for (std::size_t kk = 0; kk < n_k; ++kk) {
                const double k = K[kk];
                const double mk = -k;
                for (std::size_t t = 0; t < n_pairs; ++t)
                    phases[t] = mk * Rb[t];
                for (std::size_t t = 0; t < n_pairs; ++t)
                    half_arg[t] = 0.5 * phases[t];
                accel::sin_pass(half_arg, half_phases, n_pairs);
                accel::sin_pass(phases, sin_phases, n_pairs);
                // Re(e^{-jkR} - 1) = -2 sin^2(kR/2): no cancellation at small kR.
                if constexpr (!EK) {
                    for (std::size_t t = 0; t < n_pairs; ++t) {
                        const double hp = half_phases[t];
                        Gre[t] = ((-2.0) * hp) * hp * inv_R_4pi[t];
                        Gim[t] = inv_R_4pi[t] * sin_phases[t];
                    }
                } else {
                    for (std::size_t t = 0; t < n_pairs; ++t) {
                        const double t1 = t1v[t], t2 = t2v[t], hp = half_phases[t];
                        const double kr = k * Rb[t];
                        double facr, faci;
                        ek_fac(t1, t2, kr, facr, faci);
                        const double exr = ((-2.0) * hp) * hp;
                        const double exi = sin_phases[t];
                        const double pr = exr * facr - exi * faci;
                        const double pim = exr * faci + exi * facr;
                        // fac - fac_static = -T1 (kR)^2 + j Im fac.
                        const double numr = pr + (-kr * kr) * t1;
                        const double numi = pim + faci;
                        Gre[t] = inv_R_4pi[t] * numr;
                        Gim[t] = numi * inv_R_4pi[t];
                    }
                }
                if (zero_R) {
                    for (std::size_t t = 0; t < n_pairs; ++t)
                        if (Rb[t] == 0.0)
                            reg_kernel_at_zero<EK>(k, a2_ek, a4_ek, Gre[t], Gim[t]);
                }
                // Every (p, P) sum runs q outer, r inner, over the weights
                // wu_pow[p][i][q]*wu_pow[P][j][r]; the n_d^2 sums advance side
                // by side only to fill the vector lanes.
                for (std::size_t c = 0; c < NC; ++c) {
                    accr[c] = 0.0;
                    acci[c] = 0.0;
                }
                for (std::size_t t = 0; t < n_pairs; ++t) {
                    const double gr = Gre[t], gi = Gim[t];
                    const double *w = ww[t];
#pragma omp simd aligned(w, accr, acci : 32)
                    for (std::size_t c = 0; c < NC; ++c) {
                        accr[c] += w[c] * gr;
                        acci[c] += w[c] * gi;
                    }
                }
                cd *cell = Jd + kk * n_d * n_d * cell_stride + static_cast<std::size_t>(i) * N +
                           static_cast<std::size_t>(j);
                for (std::size_t c = 0; c < n_d * n_d; ++c)
                    cell[c * cell_stride] = cd(accr[c], acci[c]);
            }
        }
    }
}

// The remainder J (n_k, n_d, n_d, N, N) of a non-empty call.
template <bool EK>
void reg_moments(const RegTable &tb) {
    const std::size_t n_d = tb.n_d;
    // Power pairs padded to whole four-lane vectors, fixed at compile
    // time so that small sums stay in registers.
    switch ((n_d * n_d + 3) / 4) {
    case 1:
        reg_moments_region<EK, 4>(tb);
        break;
    case 3:
        reg_moments_region<EK, 12>(tb);
        break;
    case 4:
        reg_moments_region<EK, 16>(tb);
        break;
    case 7:
        reg_moments_region<EK, 28>(tb);
        break;
    case 9:
        reg_moments_region<EK, 36>(tb);
        break;
    case 13:
        reg_moments_region<EK, 52>(tb);
        break;
    default:
        reg_moments_region<EK, 64>(tb);
        break;
    }
}

} // namespace bspline
