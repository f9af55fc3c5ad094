// Same-edge moments of a straight edge: the closed-form static part 1/(4 pi R)
// of a uniform edge, and the smooth remainder (e^{-jkR} - 1)/(4 pi R) from the
// host's pair-distance table, each with its extended-kernel twin.
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "_accel_bspline.h"
#include "_bspline_ek_factor_inline.h"
#include "_bspline_ek_moments_inline.h"
#include "_bspline_static_moments_inline.h"
#include "_bspline_tile_inline.h"

using namespace bspline;

namespace {

using cd = std::complex<double>;

// ---------------------------------------------------------------------------
// Closed-form static moments of a uniform edge

template <bool EK>
py::array_t<double> seg_seg_static_moments_bspline_uniform_impl(double h, double a,
                                                                std::size_t N, int max_d,
                                                                double a_ek) {
    if (static_cast<unsigned>(max_d) > 2u)
        throw std::runtime_error("max_d out of range [0, 2]");
    const std::size_t NM = static_cast<std::size_t>(max_d) + 1;
    py::array_t<double> J_static({static_cast<py::ssize_t>(NM), static_cast<py::ssize_t>(NM),
                                  static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(N)});
    double *out = J_static.mutable_data();
    {
        py::gil_scoped_release release;
        // One value per offset j - i: the moments are translation invariant.
        // N = 0 wraps n_delta to the largest size, which the vector refuses with
        // its length error; a product that would wrap is refused the same way.
        const std::size_t n_delta = 2 * N - 1;
        const std::size_t n_pq = NM * NM;
        const std::size_t count = n_delta > std::numeric_limits<std::size_t>::max() / n_pq
                                      ? std::numeric_limits<std::size_t>::max()
                                      : n_pq * n_delta;
        std::vector<double> table(count, 0.0);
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
    return J_static;
}

// ---------------------------------------------------------------------------
// Swept smooth remainder from the pair-distance table

// Inputs of one remainder call, read-only in the region.
struct RegTable {
    const double *R, *W, *K;
    std::complex<double> *J;
    std::size_t n_d, N, n_qp, n_k;
    double a2_ek, a4_ek;
};

// The parallel region over the N^2 segment pairs. NC: n_d^2 rounded up to a
// multiple of four.
template <bool EK, std::size_t NC>
void reg_moments_region(const RegTable &tb) {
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

#pragma omp parallel for collapse(2) schedule(static)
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
            for (std::size_t t = 0; t < n_pairs; ++t) {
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
                sin_pass(half_arg, half_phases, n_pairs);
                sin_pass(phases, sin_phases, n_pairs);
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
                cd *cell = Jd + kk * n_d * n_d * cell_stride +
                           static_cast<std::size_t>(i) * N + static_cast<std::size_t>(j);
                for (std::size_t c = 0; c < n_d * n_d; ++c)
                    cell[c * cell_stride] = cd(accr[c], acci[c]);
            }
        }
    }
}

template <bool EK>
py::array_t<cd> seg_seg_reg_moments_bspline_swept_impl(const f64_array &R,
                                                       const f64_array &wu_pow,
                                                       const f64_array &k_array, double a_ek) {
    R.unchecked<2>();
    wu_pow.unchecked<3>();
    k_array.unchecked<1>();
    const std::size_t n_d = static_cast<std::size_t>(wu_pow.shape(0));
    const std::size_t N = static_cast<std::size_t>(wu_pow.shape(1));
    const std::size_t n_qp = static_cast<std::size_t>(wu_pow.shape(2));
    const std::size_t n_k = static_cast<std::size_t>(k_array.shape(0));
    // N*n_qp computed without wrapping: a product that would wrap matches no
    // table and must not let a short R through.
    const bool wraps = n_qp != 0 && N > std::numeric_limits<std::size_t>::max() / n_qp;
    const std::size_t side = N * n_qp;
    if (wraps || static_cast<std::size_t>(R.shape(0)) != side ||
        static_cast<std::size_t>(R.shape(1)) != side)
        throw std::runtime_error("R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)");
    if (n_d > 8)
        throw std::runtime_error("n_d too large (max_d must be <= 7)");
    if (n_qp > BSPLINE_SAME_EDGE_MAX_N_QP)
        throw std::runtime_error(
            "n_qp > " + std::to_string(BSPLINE_SAME_EDGE_MAX_N_QP) +
            " not supported on the same-edge reg kernel (L1-sized stack scratch, not yet tiled); "
            "the caller should have taken the numpy path");
    double a2_ek = 0.0, a4_ek = 0.0;
    if constexpr (EK) {
        a2_ek = a_ek * a_ek;
        a4_ek = a2_ek * a2_ek;
    }

    py::array_t<cd> J({static_cast<py::ssize_t>(n_k), static_cast<py::ssize_t>(n_d),
                       static_cast<py::ssize_t>(n_d), static_cast<py::ssize_t>(N),
                       static_cast<py::ssize_t>(N)});
    if (J.size() == 0)
        return J;
    cd *Jd = J.mutable_data();
    const double *Rt = R.data();
    const double *W = wu_pow.data();
    const double *K = k_array.data();
    {
        py::gil_scoped_release release;
        const RegTable tb{Rt, W, K, Jd, n_d, N, n_qp, n_k, a2_ek, a4_ek};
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
    return J;
}

} // namespace

py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, std::size_t N,
                                                           int max_d) {
    return seg_seg_static_moments_bspline_uniform_impl<false>(h, a, N, max_d, 0.0);
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek(double h, double a, std::size_t N,
                                                              int max_d, double a_ek) {
    return seg_seg_static_moments_bspline_uniform_impl<true>(h, a, N, max_d, a_ek);
}

py::array_t<cd> seg_seg_reg_moments_bspline_swept(const f64_array &R, const f64_array &wu_pow,
                                                  const f64_array &k_array) {
    return seg_seg_reg_moments_bspline_swept_impl<false>(R, wu_pow, k_array, 0.0);
}

py::array_t<cd> seg_seg_reg_moments_bspline_swept_ek(const f64_array &R, const f64_array &wu_pow,
                                                     const f64_array &k_array, double a_ek) {
    return seg_seg_reg_moments_bspline_swept_impl<true>(R, wu_pow, k_array, a_ek);
}
