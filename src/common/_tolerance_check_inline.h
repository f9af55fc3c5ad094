// The check every adaptive entry makes of its relative tolerances.
#pragma once

#include <stdexcept>
#include <string>

// NaN or a negative tolerance fails every acceptance test, so each panel
// would be bisected to the full depth and each tail would spend its whole
// budget: work without end for a large depth or budget, and no accuracy
// bought by it. Zero stays valid (only exact agreement is accepted), and so
// does +inf (everything is).
inline void check_tolerance(double rtol, const char *name) {
    if (!(rtol >= 0.0))
        throw std::invalid_argument(std::string(name) + " must be a non-negative number");
}
