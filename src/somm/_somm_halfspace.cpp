// Batch entry of the half-space six integrals: argument checks and the
// output; the region is somm::six_integrals_batch. The interpreter lock stays
// held for the whole call (the workers touch only raw views made before the
// region).
#include <cstddef>

#include "somm/_somm_halfspace.h"
#include "somm/_somm_halfspace_inline.h"
#include "common/_tolerance_check_inline.h"

py::array_t<std::complex<double>> somm_six_integrals_batch(std::complex<double> eps_t, double k2,
                                                           const f64_array &rho,
                                                           const f64_array &h, double rtol,
                                                           int form, std::uintptr_t cancel_flag) {
    const auto rv = arg_view<1>(rho, "rho");
    const auto hv = arg_view<1>(h, "h");
    const py::ssize_t n = rv.shape(0);
    if (hv.shape(0) != n)
        throw py::value_error("rho and h must have the same length");
    if (static_cast<unsigned>(form) > 2u)
        throw py::value_error("form must be 0 (auto), 1 (J) or 2 (H)");
    for (py::ssize_t i = 0; i < n; ++i) {
        // NaN passes: it yields a non-finite row, not an error.
        if (rv(i) < 0.0 || hv(i) < 0.0 || (rv(i) == 0.0 && hv(i) == 0.0))
            throw py::value_error("need rho, h >= 0 and R1 > 0 at every node");
    }

    CancelState cancel(cancel_flag);
    check_tolerance(rtol, "rtol");

    py::array_t<std::complex<double>> result({n, py::ssize_t(6)});
    const somm::SixBatch batch{eps_t, k2, rho.data(), h.data(), n, rtol, form};
    somm::six_integrals_batch(batch, cancel, result.mutable_data());
    cancel.throw_if_aborted();
    return result;
}
