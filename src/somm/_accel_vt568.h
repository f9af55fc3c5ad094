// Services of the contour-engine entry unit for the other engine-based entry
// units of _accelerators.
#pragma once

#include "common/_accel_common.h"

namespace vt568 {

// Node and weight pointers and the size of a Gauss rule passed from Python;
// raises RuntimeError on a rule that is not 1-D, of unequal lengths or empty,
// and an array the binding layer held back by its argument name. Call with
// the interpreter lock held, before any work.
void gauss_view(const f64_array &gx, const f64_array &gw, const char *gx_name,
                const char *gw_name, const double **gxp, const double **gwp, int *ng);

} // namespace vt568
