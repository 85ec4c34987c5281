/*
 * Converts the driver's linear gain numbers to and from the panel's decibels in closed form, and
 * the analog input gain code to and from decibels through kAnalogGainCodeScale, whose position
 * sits above the code's low byte.
 */
#include "panel/core/gain.h"

#include "panel/core/rounding.h"
#include "panel/core/scale_table.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace cvpanel {

std::int32_t DbToGain(double db) {
    if (std::isnan(db)) throw std::invalid_argument("a NaN level has no gain");
    const std::int32_t gain = RoundToInt32(std::exp2((db + 90.0) / 6.0));
    return gain == 65536 ? kGainFullScale : gain;
}

double GainToDb(std::int32_t gain) {
    if (gain <= 0) return -std::numeric_limits<double>::infinity();
    return 6.0 * std::log2(static_cast<double>(gain) / 65536.0) + 6.0;
}

std::int32_t AnalogGainCodeFromDb(double db) {
    const std::int32_t code = kAnalogGainCodeScale.valueToPos(db) << 8;
    return code == 65536 ? kGainFullScale : code;
}

double DbFromAnalogGainCode(std::int32_t code) {
    // Codes 0 to 255 would all give position 0 and -90 dB; they read as off instead.
    if (code < 256) return -std::numeric_limits<double>::infinity();
    return kAnalogGainCodeScale.posToValue(code >> 8);
}

}  // namespace cvpanel
