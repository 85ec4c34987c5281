// The table's layout per speed position, its entry writes, and the coefficients of inputs and outputs.
#include "driver/audio/mixer/mixer_layout.h"

namespace corvelmk {
namespace {

// A parameter value of 32768 is a factor of 1.0; 16384 is 0.5.
constexpr double kGainScale = 32768.0;
constexpr double kCoefficientScale = kUnityCoefficient;
constexpr LONG kPanMax = 0xFFFF;
// Rows 0 and 1 hold the master left and right entries, and buses take rows from 2 on.
constexpr LONG kFirstBusRow = 2;
constexpr LONG kOutputVolumeDivisor = 4;  // 0x8000 gives unity

// Rows are the two master rows plus the buses: at 48 kHz that is 2 + 6 = 8 rows.
constexpr MixerPositionRow kPositions[kMaxPosition + 1] = {
    {0, 0, 0, 0, 0},   // no layout yet
    {24, 8, 1, 0, 2},  // 192 kHz: the master sums only
    {24, 8, 2, 2, 4},  // 96 kHz: and buses 0/1
    {24, 8, 4, 6, 8},  // 48 kHz: every bus
};

double Factor(LONG value) { return static_cast<double>(value) / kGainScale; }

// trunc(x + 0.5); the coefficient is the low 16 bits of that integer, whatever its size.
USHORT CoefficientOf(double x) {
    // Clamping first keeps the conversion to a 64-bit integer defined, and NaN fails the first
    // comparison and is clamped low; for example, 8191.6 rounds to 8192.
    constexpr double kLimit = 9.2e18;  // inside the range of a 64-bit integer
    double rounded = x + 0.5;
    if (!(rounded > -kLimit)) rounded = -kLimit;  // also NaN
    if (rounded > kLimit) rounded = kLimit;
    return static_cast<USHORT>(static_cast<ULONGLONG>(static_cast<LONGLONG>(rounded)) & 0xFFFFu);
}

double Min1(double x) { return x < 1.0 ? x : 1.0; }

void WriteRegister(CardContext* card, ULONG offset, ULONG value) {
    // Without a card or register window, the entry changes only in memory.
    if (card == nullptr || card->registerWindow == nullptr) return;
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<PUCHAR>(card->registerWindow) + offset),
                         value);
}

}  // namespace

const MixerPositionRow& MixerPosition(LONG position) {
    // Negative or too-large positions read row 0, whose counts are all 0.
    return kPositions[static_cast<ULONG>(position) <= static_cast<ULONG>(kMaxPosition) ? position : 0];
}

LONG RowEntries(const MixerEngine& engine) { return MixerPosition(engine.position).rows * kRowLength; }
// Output entries descend from the rows' end: output 0 takes N+15 left and N+14 right, and output 7
// takes N+1 and N.
LONG OutputLeftEntry(const MixerEngine& engine, LONG output) { return RowEntries(engine) + 15 - 2 * output; }
LONG OutputRightEntry(const MixerEngine& engine, LONG output) { return RowEntries(engine) + 14 - 2 * output; }

void WriteEntry(MixerEngine& engine, LONG entry) {
    if (static_cast<ULONG>(entry) >= static_cast<ULONG>(kMixerEntries)) return;
    // The index goes first so that the coefficient and route writes land on that entry.
    WriteRegister(engine.card, kMixerIndexRegister, static_cast<ULONG>(entry));
    WriteRegister(engine.card, kMixerCoefficientRegister, engine.coefficients[entry]);
    WriteRegister(engine.card, kMixerRouteRegister, engine.routes[entry]);
}

void WriteAllEntries(MixerEngine& engine) {
    WriteRegister(engine.card, kMixerIndexRegister, 0);
    for (LONG e = 0; e < kMixerEntries; ++e) {
        WriteRegister(engine.card, kMixerCoefficientRegister, engine.coefficients[e]);
        WriteRegister(engine.card, kMixerRouteRegister, engine.routes[e]);  // the card steps its index
    }
}

void ComputeBusCoefficient(MixerEngine& engine, LONG input, LONG bus) {
    if (engine.position == 0 || bus > engine.lastBus) return;  // kept for a position that has the bus
    const MixerInputRecord& in = engine.inputs[input];
    // For example, bus volume, gain and bus sum volume all at 32768 give x = 1.0 and coefficient
    // 8192.
    double x = Factor(in.bus[bus].volume) * Factor(in.gain) * Factor(engine.sumVolumes[kFirstBusRow + bus]);
    // A post-fader bus (pre 0) follows mute and master volume; a pre-fader bus ignores both.
    if (in.bus[bus].pre == 0) x = in.mute != 0 ? 0.0 : x * Factor(in.masterVolume);
    // Input 3 on bus 1 is entry 3 + 24 * 3 = 75.
    const LONG entry = input + kRowLength * (bus + kFirstBusRow);
    engine.coefficients[entry] = CoefficientOf(x * kCoefficientScale);
    WriteEntry(engine, entry);
}

void ComputeMasterCoefficients(MixerEngine& engine, LONG input) {
    if (engine.position == 0) return;
    const MixerInputRecord& in = engine.inputs[input];
    double left = 0.0;
    double right = 0.0;
    if (in.mute == 0) {
        const double c = Factor(in.masterVolume) * Factor(in.gain);
        left = Factor(engine.sumVolumes[0]) * c;
        right = Factor(engine.sumVolumes[1]) * c;
    }
    if (engine.soloActive == 1 && in.solo == 0) left = right = 0.0;  // solo silences the others on the master only
    // Pan 0 gives left 65535/32768, capped at 1.0, and right 0; pan 65535 gives left 0 and right
    // 1.0.
    const double panLeft = Min1(static_cast<double>(kPanMax - in.pan) / kGainScale);
    const double panRight = Min1(static_cast<double>(in.pan) / kGainScale);
    // The left master sits in row 0 at the input's column, and the right master in row 1.
    engine.coefficients[input] = CoefficientOf(panLeft * left * kCoefficientScale);
    WriteEntry(engine, input);
    engine.coefficients[input + kRowLength] = CoefficientOf(panRight * right * kCoefficientScale);
    WriteEntry(engine, input + kRowLength);
}

void RecomputeInput(MixerEngine& engine, LONG input) {
    // At position 0 lastBus is -1, so no bus is computed and the master call returns at once.
    for (LONG bus = 0; bus <= engine.lastBus; ++bus) ComputeBusCoefficient(engine, input, bus);
    ComputeMasterCoefficients(engine, input);
}

void ComputeOutputCoefficient(MixerEngine& engine, LONG output, int side) {
    if (engine.position == 0 || output > engine.lastOutput) return;
    const MixerOutputRecord& out = engine.outputs[output];
    const LONG volume = side == 0 ? out.volumeLeft : out.volumeRight;
    const LONG entry = side == 0 ? OutputLeftEntry(engine, output) : OutputRightEntry(engine, output);
    engine.coefficients[entry] =
        out.mute != 0 ? 0 : static_cast<USHORT>(static_cast<ULONG>(volume / kOutputVolumeDivisor) & 0xFFFFu);
    WriteEntry(engine, entry);
}

void UpdateSoloActive(MixerEngine& engine) {
    engine.soloActive = 0;
    // Only the position's inputs count, so at position 0 solo is never active.
    for (LONG a = 0; a <= engine.lastInput; ++a) {
        if (engine.inputs[a].solo != 0) engine.soloActive = 1;
    }
}

}  // namespace corvelmk
