// Piecewise-linear scales between a control's integer position and the value it stands for (decibels, or
// percent for the balance). Every knob, fader and level meter of the panel maps through one of the tables below.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace cvpanel {

// One corner of a scale: a position step (the position is step * `step` of the scale) and its value.
struct ScalePoint {
    std::int32_t step;
    double value;
};

// n+1 points, steps strictly rising, values rising; n is the segment count.
using ScaleTable = std::span<const ScalePoint>;

// Value at `pos`, linear inside the segment that holds pos div step; positions past the last point give the
// last value. Throws std::invalid_argument when `segments` does not fit the table or `step` is not positive.
double ScalePosToValue(ScaleTable table, int segments, std::int32_t pos, std::int32_t step);

// Position of `value`, clamped into the table's value range first; rounded to nearest, ties to even.
// Throws std::invalid_argument on a NaN value or the argument faults of ScalePosToValue.
std::int32_t ScaleValueToPos(ScaleTable table, int segments, std::int32_t step, double value);

// A table together with the step its users run it at.
struct Scale {
    ScaleTable table;
    std::int32_t step;

    int segments() const { return static_cast<int>(table.size()) - 1; }
    // The position of the last point: the `Max` of the controls that use the scale.
    std::int32_t maxPosition() const { return table.back().step * step; }
    double posToValue(std::int32_t pos) const { return ScalePosToValue(table, segments(), pos, step); }
    std::int32_t valueToPos(double value) const { return ScaleValueToPos(table, segments(), step, value); }
};

// The program's tables, values in dB (balance in percent).
inline constexpr std::array<ScalePoint, 14> kAuxSendTable = {{{0, -90},  {1, -70},  {6, -65},  {12, -60},
                                                              {24, -50}, {35, -40}, {46, -30}, {59, -20},
                                                              {69, -10}, {81, -6},  {95, -3},  {106, 0},
                                                              {118, 3},  {132, 6}}};
inline constexpr std::array<ScalePoint, 9> kMasterVolumeTable = {
    {{0, -90}, {1, -70}, {6, -60}, {15, -40}, {35, -30}, {59, -20}, {81, -12}, {106, -6}, {132, 0}}};
// The output faders run on the master faders' points.
inline constexpr std::array<ScalePoint, 9> kOutputVolumeTable = kMasterVolumeTable;
inline constexpr std::array<ScalePoint, 10> kChannelVolumeTable = {{{0, -90},
                                                                    {10, -70},
                                                                    {60, -60},
                                                                    {150, -40},
                                                                    {350, -30},
                                                                    {590, -15},
                                                                    {810, -6},
                                                                    {1060, 0},
                                                                    {1180, 3},
                                                                    {1320, 6}}};
inline constexpr std::array<ScalePoint, 9> kAnalogGainTable = {
    {{0, -48}, {1, -18}, {2, -6}, {3, -3}, {4, 0}, {5, 3}, {6, 6}, {7, 12}, {8, 18}}};
inline constexpr std::array<ScalePoint, 9> kDigitalGainTable = {
    {{0, -60}, {1, -30}, {2, -20}, {3, -12}, {4, -6}, {5, -3}, {6, -0.5}, {7, 3}, {8, 6}}};
inline constexpr std::array<ScalePoint, 7> kBalanceTable = {
    {{0, -100}, {20, -90}, {40, -80}, {100, 0}, {160, 80}, {180, 90}, {200, 100}}};
inline constexpr std::array<ScalePoint, 10> kMasterMeterTable = {{{0, -90},
                                                                  {18, -80},
                                                                  {125, -70},
                                                                  {180, -60},
                                                                  {260, -40},
                                                                  {435, -30},
                                                                  {645, -20},
                                                                  {850, -12},
                                                                  {1075, -6},
                                                                  {1320, 0}}};
inline constexpr std::array<ScalePoint, 10> kOutputMeterTable = {{{0, -90},
                                                                  {18, -80},
                                                                  {135, -70},
                                                                  {185, -60},
                                                                  {265, -40},
                                                                  {440, -30},
                                                                  {655, -20},
                                                                  {860, -12},
                                                                  {1090, -6},
                                                                  {1320, 0}}};
inline constexpr std::array<ScalePoint, 10> kChannelMeterTable = {{{0, -90},
                                                                   {20, -84},
                                                                   {125, -70},
                                                                   {180, -60},
                                                                   {260, -40},
                                                                   {440, -30},
                                                                   {650, -15},
                                                                   {855, -6},
                                                                   {1080, 0},
                                                                   {1320, 6}}};
// The analog input gain parameter's code: code = position << 8 (gain.h converts both ways).
inline constexpr std::array<ScalePoint, 31> kAnalogGainCodeTable = {
    {{0, -90},      {1, -72.07},   {2, -66.06},   {3, -62.53},   {4, -60.03},   {5, -58.1},    {14, -49.15},
     {15, -48.55},  {16, -47.73},  {30, -39.11},  {31, -38.73},  {32, -38.18},  {46, -31.61},  {47, -31.29},
     {48, -30.82},  {62, -24.94},  {63, -24.64},  {64, -24.2},   {77, -18.61},  {78, -18.32},  {79, -17.9},
     {94, -12.43},  {95, -12.15},  {96, -11.74},  {110, -6.34},  {111, -6.06},  {112, -5.65},  {125, -0.57},
     {126, -0.28},  {128, 0},      {164, 18}}};

inline constexpr Scale kAuxSendScale{kAuxSendTable, 10000};
inline constexpr Scale kMasterVolumeScale{kMasterVolumeTable, 1};
inline constexpr Scale kOutputVolumeScale{kOutputVolumeTable, 1};
inline constexpr Scale kChannelVolumeScale{kChannelVolumeTable, 1};
inline constexpr Scale kAnalogGainScale{kAnalogGainTable, 10000};
inline constexpr Scale kDigitalGainScale{kDigitalGainTable, 10000};
inline constexpr Scale kBalanceScale{kBalanceTable, 1000};
inline constexpr Scale kMasterMeterScale{kMasterMeterTable, 1};
inline constexpr Scale kOutputMeterScale{kOutputMeterTable, 1};
inline constexpr Scale kChannelMeterScale{kChannelMeterTable, 1};
inline constexpr Scale kAnalogGainCodeScale{kAnalogGainCodeTable, 1};

}  // namespace cvpanel
