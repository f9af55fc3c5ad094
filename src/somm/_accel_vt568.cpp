// The contour-engine entries of _accelerators and register_vt568: the complex
// Bessel pair over an array and the two engine test entries, which run the
// shared contour engine on integrands with known integrals so the host can
// check it against its own numpy engine. register_vt568 also registers the
// below-ground and transmitted functions of this folder, so it lives here,
// beside them: its includes reach down into the engine, never up.
#include <climits>
#include <complex>
#include <stdexcept>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include "common/_accel_common.h"
#include "somm/_accel_vt568.h"
#include "somm/_accel_vt568_ground.h"
#include "engine/_contour_engine_inline.h"
#include "somm/_somm_proj.h"
#include "common/_tolerance_check_inline.h"

namespace vt568 {

using vt_contour::cd;

// Node and weight pointers of a Gauss rule passed from Python. The pointers
// stay valid while the caller's converted arrays live (the whole call).
void gauss_view(const f64_array &gx, const f64_array &gw, const char *gx_name,
                const char *gw_name, const double **gxp, const double **gwp, int *ng) {
    // Tested first because shape(0) below raises on a 0-D array and would count only the rows of a
    // 2-D one.
    if (gx.ndim() != 1 || gw.ndim() != 1)
        throw std::runtime_error("gx / gw must be 1-D");
    // The names are passed along so that an error points at the caller's own argument.
    accel::check_converted(gx, gx_name);
    accel::check_converted(gw, gw_name);
    // One count is handed back for both pointers: with 16 nodes and 15 weights, a loop over ng
    // would read past the weights.
    if (gx.shape(0) != gw.shape(0))
        throw std::runtime_error("gx and gw must have the same length");
    // Two empty arrays pass the equal-length test, so this case needs its own; a sum over no nodes
    // says nothing about the integrand.
    if (gx.shape(0) == 0)
        throw std::runtime_error("empty Gauss rule");
    // The engine counts nodes in an int.
    if (gx.shape(0) > INT_MAX)
        throw std::runtime_error("Gauss rule too long");
    *gxp = gx.data();
    *gwp = gw.data();
    *ng = static_cast<int>(gx.shape(0));
}

// J0(lam rho) e^(-gamma h) lam/gamma with the principal gamma = sqrt(lam^2 - k^2):
// the Sommerfeld identity, whose integral over [0, inf) is e^(-jkR)/R.
struct SommIdentity {
    // With rho = 3 and h = 4, R = 5 and the integral is e^(-5jk)/5.
    double rho;
    double h;
    // Complex so that one functor serves both the real k_p and the lossy k_m.
    cd k;

    // Writes out[0] alone, which is why it is run with one component. The factor lam makes the
    // value 0 at lam = 0 for nonzero k; lam = k must not be sampled, since gamma is 0 there and
    // divides.
    void operator()(const cd &lam, cd *out) const {
        // The principal root has Re gamma >= 0, so the exponential cannot grow for h >= 0. For k =
        // 5 and lam = 13, gamma is 12.
        const cd gamma = std::sqrt(lam * lam - k * k);
        cd j0, j1x;
        vt_contour::bessel_j0_j1x(lam * rho, j0, j1x);
        out[0] = j0 * std::exp(-gamma * h) * lam / gamma;
    }
};

// Six integrands with the shapes of the ground's, sharing the factor
// e^(-gamma h)/(lam + gamma + k_p); gamma is the principal root for k_m.
struct Synth6 {
    // rho enters only through x = lam rho, and h only through the shared exponential.
    double rho;
    double h;
    double k_p;
    // Used only for gamma; k_p appears only in the denominator, so the two wavenumbers act on
    // separate factors.
    cd k_m;

    // Fills all six slots on each call, in an order that any twin it is compared with must share.
    void operator()(const cd &lam, cd *out) const {
        const cd gamma = std::sqrt(lam * lam - k_m * k_m);
        // For Re lam >= 0 and k_p > 0 the denominator's real part is at least k_p, because Re
        // gamma >= 0, so it cannot vanish.
        const cd ed = std::exp(-gamma * h) * (1.0 / (lam + gamma + k_p));
        const cd x = lam * rho;
        cd j0, j1x;
        // Working with J1(x)/x, which tends to 1/2 at x = 0, avoids a division by x and keeps rho
        // = 0 valid.
        vt_contour::bessel_j0_j1x(x, j0, j1x);
        const cd lam2 = lam * lam, lg = lam * gamma;
        out[0] = lam * j0 * ed;
        // lam2 (j1x - j0) is the second rho-derivative of J0(lam rho); at x = 0 the bracket is 0.5
        // - 1 = -0.5.
        out[1] = lam2 * (j1x - j0) * ed;
        // x j1x is J1(x), so this is gamma times the first rho-derivative of J0(lam rho), and it
        // vanishes at rho = 0.
        out[2] = -lg * x * j1x * ed;
        out[3] = -lam2 * j1x * ed;
        // The one component without a factor lam or lam^2, so it stays nonzero at lam = 0.
        out[4] = j0 * ed;
        out[5] = lg * (j0 + 2.0 * j1x) * ed;
    }
};

// Evaluates the engine's own Bessel pair point by point, so a host comparison tests the very
// routine the integrands above call. An empty x skips the loop and returns two empty arrays.
py::tuple bessel_j0_j1x_complex(const c128_array &x) {
    if (x.ndim() != 1)
        throw std::runtime_error("x must be 1-D");
    accel::check_converted(x, "x");
    const py::ssize_t n = x.shape(0);
    // Creating numpy arrays needs the interpreter lock, so both results are allocated before it is
    // released.
    py::array_t<cd> j0(n), j1x(n);
    const cd *xp = x.data();
    cd *p0 = j0.mutable_data(), *p1 = j1x.mutable_data();
    {
        // Only raw pointers are touched in this scope. The closing brace takes the lock back,
        // which make_tuple needs.
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i)
            vt_contour::bessel_j0_j1x(xp[i], p0[i], p1[i]);
    }
    return py::make_tuple(j0, j1x);
}

// Checks the rule and the tolerance, runs the one-component contour without the interpreter lock,
// and returns the value with the engine's health record. With rho = 3, h = 4, k_p = 2 and use_k_m
// false, the value to compare with is e^(-10j)/5.
py::tuple contour_engine_sommerfeld_identity(double rho, double h, double k_p, cd k_m,
                                             bool use_k_m, double rtol, int depth, double detour,
                                             const f64_array &gx, const f64_array &gw,
                                             int max_panels) {
    const double *gxp, *gwp;
    int ng;
    // Either sets all three outputs or throws, so the uninitialised pointers above are never read.
    // They borrow from gx and gw, which outlive the run as arguments of this call.
    gauss_view(gx, gw, "gx", "gw", &gxp, &gwp, &ng);
    check_tolerance(rtol, "rtol");
    cd value;
    // Declared outside the unlocked scope because the tuple is built from it after the lock is
    // back.
    vt_contour::ContourHealth hl;
    {
        py::gil_scoped_release release;
        // The switch changes only the integrand; the engine below still receives both k_p and k_m.
        const SommIdentity f{rho, h, use_k_m ? k_m : cd(k_p, 0.0)};
        // The template argument must equal the number of slots the functor writes, here one, so
        // the address of a single complex serves as the output array.
        hl = vt_contour::run_contour<1>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng,
                                        max_panels, &value);
    }
    // Convergence is returned as a flag, not raised, so the caller has to look at it.
    return py::make_tuple(value, hl.head_panels, hl.tail_panels, hl.converged, hl.accel);
}

// Same sequence as the identity entry, but with six components and no wavenumber switch. No closed
// form goes with the result: it is meant to be compared with another engine run on the same
// integrand.
py::tuple contour_engine_synth6(double rho, double h, double k_p, cd k_m, double rtol, int depth,
                                double detour, const f64_array &gx, const f64_array &gw,
                                int max_panels) {
    const double *gxp, *gwp;
    int ng;
    gauss_view(gx, gw, "gx", "gw", &gxp, &gwp, &ng);
    check_tolerance(rtol, "rtol");
    // The engine writes straight into this numpy buffer, so the array must exist, and its pointer
    // be taken, while the lock is still held.
    py::array_t<cd> values(6);
    cd *vp = values.mutable_data();
    vt_contour::ContourHealth hl;
    {
        py::gil_scoped_release release;
        const Synth6 f{rho, h, k_p, k_m};
        // Six components to match Synth6; a larger count would leave slots the functor never sets.
        hl = vt_contour::run_contour<6>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng,
                                        max_panels, vp);
    }
    return py::make_tuple(values, hl.head_panels, hl.tail_panels, hl.converged, hl.accel);
}

} // namespace vt568

// Sets three flags on the module, then binds the entries: first those defined above in vt568, then
// the global-namespace ones from the included headers. A std::runtime_error thrown by an entry
// reaches Python as RuntimeError.
void register_vt568(py::module_ &m) {
    // Plain True attributes, so a host can test for these groups of entries with getattr without
    // calling one.
    m.attr("contour_engine_568") = py::bool_(true);
    m.attr("below_fills_568") = py::bool_(true);
    m.attr("transmitted_fills_568") = py::bool_(true);

    m.def("bessel_j0_j1x_complex", &vt568::bessel_j0_j1x_complex, py::arg("x"),
          "(J0(x), J1(x)/x) at COMPLEX x -- the twin of the host's "
          "_sommerfeld._bessel_j0_j1x, with the same |x| < 1e-6 series switch. Ascending "
          "series below |x| = 8, Miller's normalized downward recurrence up to |x| = 25, "
          "Hankel P/Q asymptotics above. Takes a 1-D complex array and returns two complex "
          "arrays of the same length.");

    // No argument has a default, so k_m must be given even when use_k_m is false.
    m.def("contour_engine_sommerfeld_identity", &vt568::contour_engine_sommerfeld_identity,
          py::arg("rho"), py::arg("h"), py::arg("k_p"), py::arg("k_m"), py::arg("use_k_m"),
          py::arg("rtol"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("max_panels"),
          "Test instantiation of the shared adaptive-contour engine (NC = 1) on the "
          "Sommerfeld-identity integrand J0(lam rho) e^{-gamma h} lam/gamma, whose contour "
          "integral is exactly e^{-jkR}/R with R = sqrt(rho^2 + h^2). use_k_m selects the "
          "wavenumber the integrand is built on (k_m, else k_p); the head's `a` and the "
          "branch-point marks always come from the (k_p, k_m) pair, as the host's _run_contour "
          "computes them. Returns (value, head_panels, tail_panels, converged, accel).");

    // The list matches the identity entry's without use_k_m, so positional arguments after k_m sit
    // one place earlier.
    m.def("contour_engine_synth6", &vt568::contour_engine_synth6, py::arg("rho"), py::arg("h"),
          py::arg("k_p"), py::arg("k_m"), py::arg("rtol"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"), py::arg("max_panels"),
          "Test instantiation of the shared adaptive-contour engine at NC = 6 on a synthetic "
          "vector integrand whose numpy twin the host package keeps, so that the numpy engine "
          "and this one run on the same mathematics and can be compared. Returns (values (6,), "
          "head_panels, tail_panels, converged, accel), the same five things the host's "
          "_sommerfeld_below._run_contour returns.");

    // The coarse arguments are required even when selfconv is false. Test the returned selfconv
    // for a negative value first: a plain "greater than tolerance" check catches +inf but lets the
    // -1.0 of a skipped run pass as good agreement.
    m.def("below_six_integrals_batch", &below_six_integrals_batch, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("h"), py::arg("rtol_fine"), py::arg("depth"),
          py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("selfconv"),
          py::arg("rtol_coarse"), py::arg("depth_coarse"), py::arg("detour_coarse"),
          py::arg("gxc"), py::arg("gwc"), py::arg("max_panels"),
          "The six below/below lambda-integrals at each (rho[i], h[i]) -- the twin of the "
          "host's _sommerfeld_below._six_integrals_below, on the shared contour engine, OpenMP "
          "across nodes with the GIL released. k_p is the free-space wavenumber (real) and k_m "
          "the in-medium one (complex, Im <= 0), both derived by the host so that the branch "
          "choice stays in k_medium. selfconv additionally runs the coarse machine (rtol_coarse, "
          "depth_coarse, detour_coarse, gxc, gwc) and reports the componentwise relative spread "
          "(+inf where a fine or coarse value is not finite). Returns (values (n, 6), "
          "tail_panels, head_panels, converged, accelerated, selfconv), selfconv being -1.0 "
          "where the coarse machine was not run.");

    // For ground_z = 0 and points at z = -1 and z = -2, hh is 3; with rho = 4 that gives R1 = 5.
    // The nine tables must come with the theta band running fastest, because the pair kernel picks
    // table band + 3 * zone: band 2 in zone 1 is table 5. That kernel clamps a query to the grid
    // instead of failing, so only the returned extremes reveal one that fell outside.
    m.def("remainder_field_proj_batch_below", &remainder_field_proj_batch_below, py::arg("obs"),
          py::arg("t_obs"), py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k_p"),
          py::arg("k_m"), py::arg("th_min"), py::arg("th_band_hi"), py::arg("r1_max"),
          py::arg("r_break"), py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"),
          py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"),
          "Interpolated + projected below/below remainder table — the complex-wavenumber TWIN "
          "of remainder_field_proj_batch (which carries a `double k` and a divide-out that "
          "depends on R1 alone). The grid is flattened as there, after (ground_z, k_p, k_m, "
          "th_min); hh is the two depths added and g the two-leg blend of the host's "
          "divide_out_below. Returns ((M, S) complex, max R1, min theta, max theta): the query "
          "extremes with which the caller lets SommerfeldGridBelow.eval raise the refusals in "
          "its own words.");

    // swap defaults to false here, whereas the batch below requires it.
    m.def("transmitted_integrand_six", &transmitted_integrand_six, py::arg("lam"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("k_p"), py::arg("k_m"),
          py::arg("swap") = false,
          "The six transmitted lambda-integrands POINTWISE at complex lam -- the twin of the "
          "host's _sommerfeld_transmitted._integrand_six_transmitted, stacked (n, 6) in that "
          "function's order. Not on any product path; it exists so the two mutations an "
          "INTEGRATED gate cannot see — index 1 spelled gamma^2 + k^2 rather than lam^2, and "
          "index 4 collapsed onto index 0 — can be read at chosen lam.");

    // For z = 2 and zp = -3 the decay length is 5; as it shrinks towards 0 the exponential damps
    // the tail less, which makes the converged flag matter most for points close to the interface.
    m.def("transmitted_six_integrals_batch", &transmitted_six_integrals_batch, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("swap"),
          py::arg("rtol_fine"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
          py::arg("gw"), py::arg("selfconv"), py::arg("rtol_coarse"), py::arg("depth_coarse"),
          py::arg("detour_coarse"), py::arg("gxc"), py::arg("gwc"), py::arg("max_panels"),
          "The six transmitted lambda-integrals at each (rho[i], z[i], zp[i]) -- the twin of the "
          "host's _sommerfeld_transmitted._integrand_six_transmitted under "
          "_six_integrals_transmitted's driver, on the shared contour engine, OpenMP across "
          "nodes with the GIL released. k_p is the free-space wavenumber (real) and k_m the "
          "in-medium one (complex, Im <= 0), both derived by the host so that the branch choice "
          "stays in k_medium. swap builds the above-to-below twin (the reciprocity gate, not the "
          "product path). The tail's decay length is |zp| + |z|. selfconv additionally runs the "
          "coarse machine and reports the componentwise relative spread (+inf where a fine or "
          "coarse value is not finite). Returns (values (n, 6), tail_panels, head_panels, "
          "converged, accelerated, selfconv), selfconv being -1.0 where the coarse machine was "
          "not run. converged is contract, not decoration: a truncated transmitted tail was "
          "measured 4.5e+3 relative wrong, so a caller must tally it.");

    // Axes are given by origin and step, so with lnr0 = 0 and dlnr = 0.5 the node of index 2 lies
    // at R = e, about 2.718. The extremes come back as three min/max pairs after the table, seven
    // items in all.
    m.def("transmitted_field_proj_batch", &transmitted_field_proj_batch, py::arg("above"),
          py::arg("t_above"), py::arg("below"), py::arg("t_below"), py::arg("ground_z"),
          py::arg("k_p"), py::arg("k_m"), py::arg("transposed"), py::arg("lnr0"), py::arg("dlnr"),
          py::arg("th0"), py::arg("dth"), py::arg("lnz0"), py::arg("dlnz"), py::arg("r_max"),
          py::arg("grid_vals"),
          "Interpolated + projected transmitted pair table -- the twin of the host's two "
          "projection entry points of _sommerfeld_transmitted, ONE kernel for both directions "
          "of travel. The geometry is always in role order (above, below); `transposed` swaps "
          "T_rho^V with T_z^H, the whole content of the reciprocity transpose, and the caller "
          "transposes the (A, B) table into its own (n_obs, n_src) when the observer is the "
          "below point. The grid arrives as one (n_zp, 5, n_r, n_th) table plus its three axis "
          "origins and steps: a single uniform (ln R, theta) lattice over a log|z'| ladder, not "
          "the remainder families' region model. Returns ((A, B) complex, min R, max R, min "
          "theta, max theta, min |z'|, max |z'|): the query extremes with which the caller lets "
          "TransmittedGrid.eval raise its four refusals in its own words.");
}
