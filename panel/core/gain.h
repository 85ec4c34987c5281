// The driver's linear gain numbers and the panel's decibels. 32768 is 0 dB and a decibel here is a sixth of a
// doubling (not 20*log10), so -90 dB is 1 and +6 dB is the largest 16-bit gain.
#pragma once

#include <cstdint>

namespace cvpanel {

inline constexpr std::int32_t kGainUnity = 32768;
inline constexpr std::int32_t kGainFullScale = 65535;

// round(2^((db + 90) / 6)), ties to even, 65536 given as 65535. -infinity gives 0; results past the int32
// range saturate. Throws std::invalid_argument for NaN.
std::int32_t DbToGain(double db);

// 6 * log2(gain / 65536) + 6; minus infinity for gain <= 0 (shown as "off").
double GainToDb(std::int32_t gain);

// The analog input gain parameter: the gain code table's position shifted left by 8 bits (65536 given as
// 65535). Throws std::invalid_argument for NaN.
std::int32_t AnalogGainCodeFromDb(double db);
// Back: a code below 256 is minus infinity, else the table's value at code >> 8.
double DbFromAnalogGainCode(std::int32_t code);

}  // namespace cvpanel
