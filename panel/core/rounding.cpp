/*
 * Rounds doubles to nearest with halves going to the even neighbour, using only floor and fmod,
 * and narrows the result into int32 with saturation.
 */
#include "panel/core/rounding.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace cvpanel {

double RoundHalfEven(double x) {
    if (!std::isfinite(x)) return x;
    const double below = std::floor(x);
    const double fraction = x - below;
    if (fraction > 0.5) return below + 1.0;
    if (fraction < 0.5) return below;
    // An exact half: fmod of the floor by 2 is zero only for even floors, negative ones included,
    // so -2.5 floors to -3, gives -1 and goes up to -2.
    return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

std::int32_t RoundToInt32(double x) {
    if (std::isnan(x)) throw std::invalid_argument("cannot round NaN to an integer");
    const double rounded = RoundHalfEven(x);
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(rounded);
}

}  // namespace cvpanel
