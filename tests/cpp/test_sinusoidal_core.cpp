// The sinusoidal regions reached without the binding: the field tensor
// (plain and Fresnel-projected) and the fused far fill against long-double
// Simpson integrals of a line current's field.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "gauss_rule.h"

#include "sinusoidal/_sinusoidal_far_fill_inline.h"

namespace {

using cd = std::complex<double>;
using cld = std::complex<long double>;

const long double PI_L = 3.141592653589793238462643383279502884L;

using test_rule::gauss_legendre;

enum Current { CONSTANT, SINE, COSINE, COSINE_MINUS_ONE };

// Tangential field at o (testing tangent tm) of the current I(z') along the
// source (centre cn, unit tangent tn, -H <= z' <= H), by composite Simpson in
// long double of the line-current field for e^{+jwt}:
//   Ez = -j p int I (k^2 G + d^2G/dz^2) dz',  Erho = -j p int I d^2G/drho dz dz',
// G = e^{-jkR}/R, d^2G/dz^2 = g1 + u^2 g2, d^2G/drho dz = u rho g2 with
// g1 = -(1 + jkR) G/R^2, g2 = (3 + 3jkR - (kR)^2) G/R^4, u = z - z',
// R^2 = u^2 + rho^2, rho^2 = |v|^2 + a^2 (v the offset from the axis) and
// p = eta/(4 pi k); projected as Ez tm.tn + Erho (tm.v)/rho.
cd line_field(const double *o, const double *tm, const double *cn, const double *tn, double H,
              double a, double k, double eta, Current cur) {
    long double r[3], z = 0.0L;
    for (int d = 0; d < 3; ++d) {
        r[d] = static_cast<long double>(o[d]) - cn[d];
        z += r[d] * tn[d];
    }
    long double rho2 = static_cast<long double>(a) * a, td = 0.0L, tv = 0.0L;
    for (int d = 0; d < 3; ++d) {
        const long double v = r[d] - z * tn[d];
        rho2 += v * v;
        td += static_cast<long double>(tm[d]) * tn[d];
        tv += tm[d] * v;
    }
    const long double rho = sqrtl(rho2), kl = k;
    const cld j1(0.0L, 1.0L);
    const int n = 2000;
    const long double dz = 2.0L * H / n;
    cld ez = 0.0L, er = 0.0L;
    for (int i = 0; i <= n; ++i) {
        const long double zp = -H + i * dz, u = z - zp;
        const long double R2 = u * u + rho2, R = sqrtl(R2);
        const cld G = std::exp(-j1 * (kl * R)) / R;
        const cld g1 = -(1.0L + j1 * (kl * R)) * G / R2;
        const cld g2 = (3.0L + 3.0L * j1 * (kl * R) - kl * kl * R2) * G / (R2 * R2);
        long double I = 1.0L;
        if (cur == SINE)
            I = sinl(kl * zp);
        else if (cur == COSINE)
            I = cosl(kl * zp);
        else if (cur == COSINE_MINUS_ONE)
            I = -2.0L * sinl(0.5L * kl * zp) * sinl(0.5L * kl * zp);
        const long double wgt = (i == 0 || i == n) ? 1.0L : (i % 2 ? 4.0L : 2.0L);
        ez += wgt * I * (kl * kl * G + g1 + u * u * g2);
        er += wgt * I * u * rho * g2;
    }
    const long double p = eta / (4.0L * PI_L * kl);
    const cld Ez = -j1 * p * ez * (dz / 3.0L), Er = -j1 * p * er * (dz / 3.0L);
    const cld v = Ez * td + Er * (tv / rho);
    return {static_cast<double>(v.real()), static_cast<double>(v.imag())};
}

// Observers at least 0.3 from sources of half-length <= 0.05 (y >= 0.6
// against y <= 0.2), tangents in every direction; N = 7 sources fill one
// four-lane group and a scalar tail of the cos/sin pass.
struct SinScene {
    std::vector<double> oc, ot, sc, st, H, gl_t, gl_w;
    std::size_t M = 6, N = 7;
    double a = 1e-3, k = 6.0, eta = 376.73;

    SinScene() {
        const auto push_unit = [](std::vector<double> &v, double th, double ph) {
            v.push_back(std::sin(th) * std::cos(ph));
            v.push_back(std::sin(th) * std::sin(ph));
            v.push_back(std::cos(th));
        };
        for (std::size_t n = 0; n < N; ++n) {
            const double x = static_cast<double>(n);
            sc.insert(sc.end(), {0.3 * x, 0.1 * static_cast<double>(n % 3), 0.05 * x});
            push_unit(st, 0.4 + 0.5 * x, 1.1 * x);
            H.push_back(0.03 + 0.003 * x);
        }
        for (std::size_t m = 0; m < M; ++m) {
            const double x = static_cast<double>(m);
            oc.insert(oc.end(), {0.25 * x + 0.1, 0.6 + 0.05 * x, 0.3 - 0.04 * x});
            push_unit(ot, 1.3 - 0.2 * x, 0.7 * x);
        }
        gauss_legendre(10, gl_t, gl_w);
    }

    sinusoidal::SinTensorCall call() const {
        sinusoidal::SinTensorCall c{};
        c.obs_c = oc.data();
        c.obs_t = ot.data();
        c.src_c = sc.data();
        c.src_t = st.data();
        c.gl_t = gl_t.data();
        c.gl_w = gl_w.data();
        c.M = M;
        c.N = N;
        c.n_qp = gl_t.size();
        c.a = a;
        c.k = k;
        c.eta = eta;
        return c;
    }
};

// Tolerance 3e-13 of the largest of the pair's three fields: Simpson's error
// on 2000 panels at six half-lengths and more is ~1e-16 and the 10-node rule
// on the smooth remainder errs by less than 1e-14, while the closed forms
// subtract end terms of the size of the constant current's field, so a
// component that nearly cancels there (the sine current seen broadside) is
// held to the pair's largest field (3e-14 seen).
constexpr double FIELD_TOL = 3e-13;

TEST(SinusoidalRegion, TensorMatchesLineCurrentFields) {
    const SinScene s;
    const sinusoidal::SinTensorCall c = s.call();
    std::vector<double> seg_h;
    for (double h : s.H)
        seg_h.push_back(2.0 * h);
    std::vector<cd> pc(s.M * s.N), ps(s.M * s.N), po(s.M * s.N);
    CancelState cancel(0);
    sinusoidal::sinusoidal_tensor_run<false, false>(c, seg_h.data(), pc.data(), ps.data(),
                                                    po.data(), cancel);
    for (std::size_t m = 0; m < s.M; ++m)
        for (std::size_t n = 0; n < s.N; ++n) {
            const double *o = &s.oc[3 * m], *t = &s.ot[3 * m];
            const double *cn = &s.sc[3 * n], *tn = &s.st[3 * n];
            const cd rc = line_field(o, t, cn, tn, s.H[n], s.a, s.k, s.eta, CONSTANT);
            const cd rs = line_field(o, t, cn, tn, s.H[n], s.a, s.k, s.eta, SINE);
            const cd ro = line_field(o, t, cn, tn, s.H[n], s.a, s.k, s.eta, COSINE);
            const double scale = std::max({std::abs(rc), std::abs(rs), std::abs(ro)});
            const std::size_t i = m * s.N + n;
            EXPECT_LE(std::abs(pc[i] - rc), FIELD_TOL * scale) << m << "," << n;
            EXPECT_LE(std::abs(ps[i] - rs), FIELD_TOL * scale) << m << "," << n;
            EXPECT_LE(std::abs(po[i] - ro), FIELD_TOL * scale) << m << "," << n;
        }
}

// With t_m.p = 0 the Fresnel dyad leaves rho_v (t_m.E): the projected tensor
// is rho_v = (eps c - root)/(eps c + root), root = sqrt(eps - 1 + c^2), times
// the line-current field, whatever p and t_n.p are.
TEST(SinusoidalRegion, FresnelTensorWithoutHorizontalPartIsRhoVTimesField) {
    const SinScene s;
    sinusoidal::SinTensorCall c = s.call();
    const std::size_t MN = s.M * s.N;
    std::vector<double> cos_th(MN), px(MN), py(MN), tm_p(MN, 0.0), tn_p(MN);
    for (std::size_t i = 0; i < MN; ++i) {
        const double x = static_cast<double>(i);
        cos_th[i] = 0.1 + 0.8 * std::fabs(std::sin(0.3 * x));
        px[i] = std::cos(0.9 * x);
        py[i] = std::sin(0.9 * x);
        tn_p[i] = std::cos(1.7 * x);
    }
    const cd eps(9.0, -1.5);
    c.cos_th = cos_th.data();
    c.px = px.data();
    c.py = py.data();
    c.tm_p = tm_p.data();
    c.tn_p = tn_p.data();
    c.eps_t = eps;
    std::vector<double> seg_h;
    for (double h : s.H)
        seg_h.push_back(2.0 * h);
    std::vector<cd> pc(MN), ps(MN), po(MN);
    CancelState cancel(0);
    sinusoidal::sinusoidal_tensor_run<false, true>(c, seg_h.data(), pc.data(), ps.data(),
                                                   po.data(), cancel);
    for (std::size_t m = 0; m < s.M; ++m)
        for (std::size_t n = 0; n < s.N; ++n) {
            const std::size_t i = m * s.N + n;
            const cld e(eps.real(), eps.imag());
            const long double ct = cos_th[i];
            const cld root = std::sqrt(e - (1.0L - ct * ct));
            const cld rv = (e * ct - root) / (e * ct + root);
            const cd rho_v(static_cast<double>(rv.real()), static_cast<double>(rv.imag()));
            const double *o = &s.oc[3 * m], *t = &s.ot[3 * m];
            const double *cn = &s.sc[3 * n], *tn = &s.st[3 * n];
            const cd rc = rho_v * line_field(o, t, cn, tn, s.H[n], s.a, s.k, s.eta, CONSTANT);
            const cd rs = rho_v * line_field(o, t, cn, tn, s.H[n], s.a, s.k, s.eta, SINE);
            const cd ro = rho_v * line_field(o, t, cn, tn, s.H[n], s.a, s.k, s.eta, COSINE);
            const double scale = std::max({std::abs(rc), std::abs(rs), std::abs(ro)});
            EXPECT_LE(std::abs(pc[i] - rc), FIELD_TOL * scale) << m << "," << n;
            EXPECT_LE(std::abs(ps[i] - rs), FIELD_TOL * scale) << m << "," << n;
            EXPECT_LE(std::abs(po[i] - ro), FIELD_TOL * scale) << m << "," << n;
        }
}

// Two test segments of three points each own CSR rows {0, 1} and {2}; each
// row is sum_q w[e][q] times the field at test point m nq + q of the
// currents 1, sin kz' and cos kz' - 1. Same tolerance, on the largest
// weighted field of the row's terms.
TEST(SinusoidalRegion, FarFillMatchesWeightedLineCurrentFields) {
    const SinScene s;
    const std::size_t n_test = 2, nq = 3, nnz = 3;
    const std::vector<std::int64_t> starts{0, 2, 3};
    std::vector<double> obs_r;
    for (std::size_t o = 0; o < n_test * nq; ++o)
        obs_r.push_back(1e-3 * static_cast<double>(1 + o % 2));
    std::vector<cd> w(nnz * nq);
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = {std::cos(0.8 * static_cast<double>(i)), std::sin(0.5 * static_cast<double>(i))};
    sinusoidal::FarFillCall c{};
    c.obs_c = s.oc.data();
    c.obs_t = s.ot.data();
    c.obs_r = obs_r.data();
    c.src_c = s.sc.data();
    c.src_t = s.st.data();
    c.src_hh = s.H.data();
    c.gl_t = s.gl_t.data();
    c.gl_w = s.gl_w.data();
    c.w_entry = w.data();
    c.starts = starts.data();
    c.M = n_test;
    c.N = s.N;
    c.nq = nq;
    c.n_qp = s.gl_t.size();
    c.nnz = nnz;
    c.k = s.k;
    c.eta = s.eta;
    std::vector<cd> out[3];
    sinusoidal::FarFillDest d{};
    for (int x = 0; x < 3; ++x) {
        out[x].assign(nnz * s.N, cd(7.0, 7.0));
        d.dst[x] = out[x].data();
    }
    d.folding = false;
    d.fold_re = 1.0;
    d.fold_im = 0.0;
    d.fold_real = true;
    CancelState cancel(0);
    sinusoidal::galerkin_far_fill_run<false>(c, nullptr, d, cancel);
    const Current cur[3] = {CONSTANT, SINE, COSINE_MINUS_ONE};
    for (std::size_t m = 0; m < n_test; ++m)
        for (std::size_t e = static_cast<std::size_t>(starts[m]);
             e < static_cast<std::size_t>(starts[m + 1]); ++e)
            for (std::size_t n = 0; n < s.N; ++n) {
                cd ref[3] = {0.0, 0.0, 0.0};
                double scale = 0.0;
                for (std::size_t q = 0; q < nq; ++q) {
                    const std::size_t o = m * nq + q;
                    for (int x = 0; x < 3; ++x) {
                        const cd f = line_field(&s.oc[3 * o], &s.ot[3 * o], &s.sc[3 * n],
                                                &s.st[3 * n], s.H[n], obs_r[o], s.k, s.eta,
                                                cur[x]);
                        ref[x] += w[e * nq + q] * f;
                        scale = std::max(scale, std::abs(w[e * nq + q] * f));
                    }
                }
                for (int x = 0; x < 3; ++x)
                    EXPECT_LE(std::abs(out[x][e * s.N + n] - ref[x]), FIELD_TOL * scale)
                        << "row " << e << ", source " << n << ", component " << x;
            }
}

} // namespace
