// The card's clock section as its registers show it: every bit, select code, counter input and word-clock code
// the FPGA firmware gives a meaning to. The clock section (clock_section.h) and the register table follow this
// header and nothing else.
#pragma once

#include <cstdint>

namespace cvboard::clockreg {

// --- 0x88 write: the internal generator word --------------------------------------------------------------
// A direct digital synthesiser clocked at 10 MHz with a 25-bit phase accumulator: the generator runs at
// word x 10^7 / 2^25 Hz. All 32 bits of the word count.
constexpr std::uint64_t kGeneratorReferenceHz = 10'000'000;
constexpr std::uint64_t kGeneratorAccumulator = std::uint64_t{1} << 25;
// The word for `hz`: hz x 2^25 / 10^7 rounded half up (hz x 3.3554432 + 0.5, truncated).
constexpr std::uint32_t GeneratorWord(std::uint32_t hz) {
    return static_cast<std::uint32_t>((std::uint64_t{hz} * kGeneratorAccumulator + kGeneratorReferenceHz / 2) /
                                      kGeneratorReferenceHz);
}
// Power-up: the generator runs at 44100 Hz (word 147975, 44099.987 Hz) and is the selected source.
constexpr std::uint32_t kPowerOnGeneratorWord = GeneratorWord(44100);

// --- 0x88 read: the frequency counter ---------------------------------------------------------------------
// Bits 0-15: edges of the input that 0xA4 selects counted over the last complete 64 ms gate (f = v x 15.625 Hz,
// so f = (v x 4000) >> 8). Every input has its own counter, free-running from power-up; 0xA4 only chooses which
// one the register shows, so a reading is there as soon as the input is chosen. 0 during the first gate and
// for an input that carries nothing. Bits 16-31 read 0.
constexpr std::uint32_t kFrequencyCountMask = 0xFFFF;
constexpr std::int64_t kFrequencyGateNanos = 64'000'000;

// --- 0xA4: frequency counter input (1-3; any other value selects nothing) --------------------------------
constexpr std::uint32_t kFrequencyInputSyncBus = 1;   // the SyncBus: the clock a master board drives
constexpr std::uint32_t kFrequencyInputAes = 2;       // the AES input
constexpr std::uint32_t kFrequencyInputWordClock = 3; // the word-clock input, as it comes (no multiplier)

// --- 0xC8: period counter input (1-3; any other value selects nothing) -----------------------------------
// A write restarts the period counter on the chosen input.
constexpr std::uint32_t kPeriodInputGenerator = 1;    // the internal generator
constexpr std::uint32_t kPeriodInputWordClock = 2;    // the word-clock input, as it comes
constexpr std::uint32_t kPeriodInputTdm = 3;          // the TDM bus

// --- 0x94 read: the period counter ------------------------------------------------------------------------
// Bits 0-15: c, where c + 1 is the number of 160 MHz reference ticks in one period of the input (so
// f = 1600000 / (c + 1) x 100). The counter measures one period after another, each starting at an input edge;
// an input that gives no edge within 65536 ticks (409.6 us: nothing there, or below 2442 Hz) ends its reading
// with c = 0xFFFF. Bit 16: a reading has completed since the last read of 0x94 (the read clears it). The value
// holds the last completed reading; 0 until the first one after power-up.
constexpr std::uint64_t kPeriodReferenceHz = 160'000'000;
constexpr std::uint32_t kPeriodCountMask = 0xFFFF;
constexpr std::uint32_t kPeriodNewReading = 1u << 16;
constexpr std::int64_t kPeriodTimeoutNanos = 409'600;  // 65536 ticks at 160 MHz

// --- 0x90 write: clock selection --------------------------------------------------------------------------
// Bits 0-3: select code; bit 4: follow the SyncBus. Bits above 4 are kept but mean nothing. The sample clock
// runs from what the selection names; a selection that names nothing, or a source that carries no clock or one
// outside the PLL's range (sample_clock.h), stops it as an unlocked PLL would: no block interrupts, positions
// stand still, until the source is back.
constexpr std::uint32_t kSelectCodeMask = 0xF;
constexpr std::uint32_t kSelectWordClockBit = 0x8;  // codes 8-15 are word-clock codes
constexpr std::uint32_t kSelectSyncBus = 0x10;      // with code 3: run from the SyncBus
constexpr std::uint32_t kSelectTdm = 0;              // the TDM bus
constexpr std::uint32_t kSelectInternal = 1;         // the internal generator
constexpr std::uint32_t kSelectSyncBusCode = 3;      // the SyncBus, only together with bit 4
constexpr std::uint32_t kSelectAes = 4;              // the AES input
constexpr std::uint32_t kPowerOnSelection = kSelectInternal;

// Word-clock codes: the sample clock runs at the word-clock input's rate times the code's multiplier. Codes 11
// and 15 name nothing. (Codes 12-14 suit a frequency-counted word clock, 8-10 a period-counted super clock.)
struct WordClockCode {
    std::uint32_t code;
    std::uint32_t multiplier;
};
constexpr WordClockCode kWordClockCodes[] = {
    {14, 4}, {13, 2}, {12, 1}, {8, 1}, {9, 2}, {10, 4},
};
// The multiplier of a word-clock code; 0 for a code that names nothing.
constexpr std::uint32_t WordClockMultiplier(std::uint32_t code) {
    for (const WordClockCode& entry : kWordClockCodes) {
        if (entry.code == code) return entry.multiplier;
    }
    return 0;
}

// --- 0x8C: rate band -------------------------------------------------------------------------------------
// Bits 0-2: the converters' speed band, 0 (fastest) to 4 (slowest); stored and shown.
constexpr std::uint32_t kRateBandMask = 0x7;

// --- 0xA0: word clock ------------------------------------------------------------------------------------
// Bit 0: the word-clock input's 75-ohm termination is switched in; stored and shown.
constexpr std::uint32_t kWordClockTermination = 1u << 0;

// --- 0xC4: bus flags ---------------------------------------------------------------------------------------
// Bits 0-1: the DMA engine's bits. Bit 2: this card is the SyncBus master: it drives its running sample clock
// onto the machine's SyncBus for the other cards.
constexpr std::uint32_t kBusFlagSyncBusMaster = 1u << 2;

// --- 0x9C read: bus state ----------------------------------------------------------------------------------
// Bit 0: the SyncBus carries a clock (a master card drives a running sample clock onto it). Other bits read 0.
constexpr std::uint32_t kBusStateSyncBusClock = 1u << 0;

// --- 0x80: clock mode --------------------------------------------------------------------------------------
// Bits 0-1: the speed bits of the clock mode (1: 192 kHz mode, 2: 96 kHz mode, 3: 48 kHz mode); shown.
constexpr std::uint32_t kClockModeSpeedMask = 0x3;

}  // namespace cvboard::clockreg
