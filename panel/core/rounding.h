// Rounding as the panel's scales and gain numbers need it: to nearest, ties to even, independent of the
// floating-point rounding mode someone else may have set.
#pragma once

#include <cstdint>

namespace cvpanel {

// Nearest integral value, halves to the even neighbour (2.5 -> 2, 3.5 -> 4, -2.5 -> -2).
double RoundHalfEven(double x);

// RoundHalfEven into int32, saturating at the int32 limits (infinities included).
// Throws std::invalid_argument for NaN, which has no position.
std::int32_t RoundToInt32(double x);

}  // namespace cvpanel
