#include "_accel_common.h"

// This family defines no function yet; a flag must never announce a
// function that is not there.
void register_somm(py::module_ &) {}
