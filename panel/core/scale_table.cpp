/*
 * Converts between control positions and values along a table of corners, and each direction first
 * checks the table, segment count and step together. A position splits by truncating division into
 * a coarse step that picks the segment and a fine remainder inside it. A value is clamped, its
 * segment found and its offset rounded half to even.
 */
#include "panel/core/scale_table.h"

#include "panel/core/rounding.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace cvpanel {
namespace {

// The owner passes table, segment count and step separately; a mismatch would read past the table or divide
// by zero, so it is refused.
void CheckScaleArguments(ScaleTable table, int segments, std::int32_t step) {
    if (segments < 1 || static_cast<std::size_t>(segments) >= table.size()) {
        throw std::invalid_argument("scale table with " + std::to_string(table.size()) + " points has no " +
                                    std::to_string(segments) + " segments");
    }
    if (step <= 0) throw std::invalid_argument("scale step must be positive, not " + std::to_string(step));
    for (int i = 0; i < segments; ++i) {
        if (table[i + 1].step <= table[i].step) {
            throw std::invalid_argument("scale table positions must rise strictly (point " + std::to_string(i + 1) +
                                        ")");
        }
    }
}

}  // namespace

double ScalePosToValue(ScaleTable table, int segments, std::int32_t pos, std::int32_t step) {
    CheckScaleArguments(table, segments, step);
    // Truncating division and remainder, as the positions were always computed.
    const std::int64_t coarse = pos / step;
    const std::int64_t fine = pos % step;
    int i = 0;
    while (i < segments && !(coarse < table[i + 1].step)) ++i;
    // A coarse step at or past the last point's step ends here, so channel volume at 5000 gives 6;
    // negative positions stay in segment 0 and extend it.
    if (i == segments) return table[segments].value;
    const ScalePoint& lo = table[i];
    const ScalePoint& hi = table[i + 1];
    // This equals pos minus lo.step * step: aux send 500000 at step 10000 is coarse 50 in segment
    // 46..59, offset 40000 over width 130000, so -30 + 40000 * 10 / 130000, about -26.92.
    const double offset = static_cast<double>(fine + (coarse - lo.step) * step);
    const double width = static_cast<double>(hi.step - lo.step) * step;
    return lo.value + offset * (hi.value - lo.value) / width;
}

std::int32_t ScaleValueToPos(ScaleTable table, int segments, std::int32_t step, double value) {
    CheckScaleArguments(table, segments, step);
    if (std::isnan(value)) throw std::invalid_argument("a scale has no position for NaN");
    const double x = std::clamp(value, table[0].value, table[segments].value);
    int i = 0;
    while (i < segments && !(x < table[i + 1].value)) ++i;
    double offset = 0.0;
    // A value on the segment's start corner needs no offset; this also covers x equal to the last
    // value, where i is segments and table[i + 1] must not be read.
    if (x != table[i].value) {
        const ScalePoint& lo = table[i];
        const ScalePoint& hi = table[i + 1];
        const double valuePerPosition = (hi.value - lo.value) / (static_cast<double>(step) * (hi.step - lo.step));
        offset = RoundHalfEven((x - lo.value) / valuePerPosition);
    }
    return RoundToInt32(static_cast<double>(step) * table[i].step + offset);
}

}  // namespace cvpanel
