// Inside the mixer engine: the layout of the on-board table at each speed position, the entry writes through the
// table's registers, and the coefficient and route computations the engine's operations share.
#pragma once

#include "driver/audio/mixer/mixer_engine.h"

namespace corvelmk {

// Register window offsets of the on-board table.
constexpr ULONG kMixerIndexRegister = 0xB0;
constexpr ULONG kMixerCoefficientRegister = 0xB4;
constexpr ULONG kMixerRouteRegister = 0xB8;

constexpr LONG kRowLength = 24;  // one entry per engine input
constexpr LONG kMaxPosition = 3;
// Route word kinds (bits 8-11) and destination bytes (bits 0-7).
constexpr USHORT kKindPlayback = 4;
constexpr USHORT kKindHardwareInput = 15;
constexpr USHORT kKindMix = 2;
constexpr USHORT kDestinationNoOwner = 0x02;
constexpr USHORT kDestinationOwnerLeft = 0x0F;
constexpr USHORT kDestinationOwnerRight = 0x1F;
constexpr USHORT kDestinationOutputLeft = 0x0B;
constexpr USHORT kDestinationOutputRight = 0x1B;
constexpr USHORT kDestinationStep = 32;  // per owner or output number
constexpr USHORT kUnityCoefficient = 8192;

struct MixerPositionRow {
    LONG inputs, outputs, mixes, buses, rows;
};

// The counts of positions 0-3.
const MixerPositionRow& MixerPosition(LONG position);
// N: the entries the rows take at the engine's position; output entries follow them.
LONG RowEntries(const MixerEngine& engine);
LONG OutputLeftEntry(const MixerEngine& engine, LONG output);
LONG OutputRightEntry(const MixerEngine& engine, LONG output);

// Register 0xB0 <- e, then the entry's coefficient to 0xB4 and its route word to 0xB8.
void WriteEntry(MixerEngine& engine, LONG entry);
// Register 0xB0 <- 0 once, then every entry's coefficient and route word in order.
void WriteAllEntries(MixerEngine& engine);

// The bus coefficient of input `input` on bus `bus`, the two master coefficients, both (an input's recompute).
void ComputeBusCoefficient(MixerEngine& engine, LONG input, LONG bus);
void ComputeMasterCoefficients(MixerEngine& engine, LONG input);
void RecomputeInput(MixerEngine& engine, LONG input);
// The left (side 0) or right (side 1) coefficient of engine output `output`.
void ComputeOutputCoefficient(MixerEngine& engine, LONG output, int side);
// Solo active: 1 when an input of the position has a non-zero solo.
void UpdateSoloActive(MixerEngine& engine);
// Output `output`'s route was stored: mix owners and the route words of the outputs they feed.
void UpdateRouting(MixerEngine& engine, LONG output);

}  // namespace corvelmk
