// The numbers and the complex type every family shares, defined once; the
// families' own names for them are aliases of these.
#pragma once

#include <complex>

namespace accel {

using cd = std::complex<double>;

inline constexpr double PI = 3.141592653589793;
inline constexpr double FOUR_PI = 4.0 * PI; // exact: a power-of-two scaling
inline constexpr double INV_4PI = 0.07957747154594767;
inline constexpr double EULER_GAMMA = 0.5772156649015329;

// The literal is 1/(4 pi) rounded once.
static_assert(INV_4PI == 1.0 / FOUR_PI);
static_assert(FOUR_PI == 12.566370614359172);

} // namespace accel
