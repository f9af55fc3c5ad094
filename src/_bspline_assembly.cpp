// Dense Galerkin assembly of B-spline impedance matrices from moment tensors.
#include <algorithm>
#include <cstddef>
#include <string>

#include "_accel_bspline.h"
#include "_bspline_combine_inline.h"

namespace {

// Support entries index J's segment axes and the weight tables from worker
// threads without bounds checks: refuse any entry outside [0, n_seg) first.
void check_support_range(const std::int64_t *supp, std::size_t count, std::int64_t n_seg,
                         const char *what) {
    // An empty table passes, while n_seg = 0 rejects the first entry it meets. The scan runs
    // serially before the GIL is released, so its exception reaches Python in the ordinary way.
    for (std::size_t e = 0; e < count; ++e)
        if (supp[e] < 0 || supp[e] >= n_seg)
            throw std::runtime_error(std::string(what));
}

// Fills the full n_basis by n_basis matrix, computing Z[m, n] and Z[n, m] separately, so no
// symmetry of J or td_all is assumed. D fixes the D+1 support segments per basis and the (D+1) by
// (D+1) coefficient block at compile time.
template <int D>
py::array_t<cd> assemble_Z_bspline_kernel(const c128_array &J, const i64_array &support_seg,
                                          const f64_array &polys, const f64_array &td_all,
                                          double omega, double eps_, double mu_,
                                          std::uintptr_t cancel_flag) {
    constexpr int D1 = D + 1;
    // These calls serve as rank checks: unchecked<N>() throws when the array does not have N
    // dimensions, and the returned views are dropped because the loops below use raw pointers.
    J.unchecked<4>();
    support_seg.unchecked<2>();
    polys.unchecked<3>();
    td_all.unchecked<2>();
    const py::ssize_t n_basis = support_seg.shape(0);
    if (support_seg.shape(1) != D1)
        throw std::runtime_error("support_seg.shape(1) must equal D+1");
    if (polys.shape(0) != n_basis || polys.shape(1) != D1 || polys.shape(2) != D1)
        throw std::runtime_error("polys.shape must be (n_basis, D+1, D+1)");
    if (J.shape(0) != D1 || J.shape(1) != D1)
        throw std::runtime_error("J.shape(0:2) must be (D+1, D+1)");
    // The smallest of the four segment axes sets the bound, as one support entry indexes both J
    // and td_all. With a 10 by 10 J and an 8 by 8 td_all, entry 9 is refused although J has that
    // row.
    const py::ssize_t n_seg =
        std::min({J.shape(2), J.shape(3), td_all.shape(0), td_all.shape(1)});
    check_support_range(support_seg.data(), static_cast<std::size_t>(n_basis * D1), n_seg,
                        "assemble_Z_bspline: support_seg entries must lie in [0, N) for the "
                        "segment axes of J and td_all");

    py::array_t<cd> Z({n_basis, n_basis});
    cd *Zd = Z.mutable_data();
    const MomentView Jv{J.data(), static_cast<std::size_t>(J.shape(2)),
                        static_cast<std::size_t>(J.shape(3))};
    const std::int64_t *supp = support_seg.data();
    const double *pol = polys.data();
    const double *td = td_all.data();
    const std::size_t td_cols = static_cast<std::size_t>(td_all.shape(1));
    {
        py::gil_scoped_release release;
        const double omega_mu = omega * mu_;
        const double inv_omega_eps = 1.0 / (omega * eps_);
        CancelState cancel(cancel_flag);
        // The row stride is td_all's own column count and not n_seg, which may be smaller when the
        // tables differ in size.
        const auto wA = [td, td_cols](std::size_t sm, std::size_t sn) {
            return td[sm * td_cols + sn];
        };
        const auto wPhi = [](std::size_t, std::size_t) { return 1.0; };

#pragma omp parallel for collapse(2) schedule(static)
        for (py::ssize_t m = 0; m < n_basis; ++m) {
            for (py::ssize_t n = 0; n < n_basis; ++n) {
                // A parallel loop cannot be left with break, so after a cancel the remaining
                // iterations fall through here. Their entries of Z stay uninitialised, which is
                // why throw_if_aborted must run before Z is returned.
                if (cancel.skip_item())
                    continue;
                cd zA, zPhi;
                // Offsets step by whole bases: with D = 2, basis 4 starts at entry 12 of supp and
                // entry 36 of pol.
                bspline_galerkin_combine<D>(Jv, supp + m * D1, pol + m * D1 * D1, supp + n * D1,
                                            pol + n * D1 * D1, wA, wPhi, zA, zPhi);
                Zd[m * n_basis + n] = bspline_galerkin_entry(zA, zPhi, omega_mu, inv_omega_eps);
            }
        }
        // Throwing has to wait until the parallel region has ended, because an exception may not
        // cross its boundary.
        cancel.throw_if_aborted();
    }
    return Z;
}

} // namespace

py::array_t<cd> assemble_Z_bspline(const c128_array &J, const i64_array &support_seg,
                                   const f64_array &polys, const f64_array &td_all, double omega,
                                   double eps, double mu, int max_d, std::uintptr_t cancel_flag) {
    // Turns the runtime degree into a template argument. The kernel then checks the tables against
    // it, so max_d = 1 with a three-column support_seg is an error and not a truncated read.
    switch (max_d) {
    case 1:
        return assemble_Z_bspline_kernel<1>(J, support_seg, polys, td_all, omega, eps, mu,
                                            cancel_flag);
    case 2:
        return assemble_Z_bspline_kernel<2>(J, support_seg, polys, td_all, omega, eps, mu,
                                            cancel_flag);
    default:
        throw std::runtime_error("assemble_Z_bspline: max_d must be 1 or 2");
    }
}
