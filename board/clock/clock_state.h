// The clock section's part of the card's state (board_state.h): what the world's clock lines carry, the sample
// clock the card runs at, and the counters' bookkeeping. The registers themselves (generator word, selection,
// counter inputs, band, termination, bus flags) are in the register file.
#pragma once

#include "board/clock/clock_rate.h"
#include "board/clock/clock_signal.h"
#include "os/clock/clock.h"

#include <cstdint>

namespace cvboard {

// The counters' jitter comes from this seed unless a test gives another (Board::SetClockSeed).
constexpr std::uint64_t kDefaultClockSeed = 0x5EEDC10C;

struct ClockState {
    // The world's lines into this card. The word-clock and AES inputs are the card's own; the TDM bus and the
    // SyncBus are the machine's, as this card sees them now.
    ClockSignal wordClock;
    ClockSignal aes;
    ClockSignal tdm;
    ClockRate syncBus;             // the clock a master card drives onto the SyncBus (not this card's own)
    bool syncBusCarried = false;   // some card drives the SyncBus (0x9C bit 0)

    ClockRate fixed;    // a test's fixed sample clock, whatever the selection says; stopped: none
    ClockRate running;  // the sample clock now; stopped while the selected source carries no usable clock

    std::uint64_t seed = kDefaultClockSeed;
    cvclock::Nanos epoch = 0;                // power-up: the frequency counters' gates count from here
    cvclock::Nanos periodStartedAt = 0;      // the period counter's last restart (a write of 0xC8)
    std::uint64_t periodReadingsRead = 0;    // readings completed when 0x94 was last read
    std::uint32_t periodLastRead = 0;        // the count 0x94 held when it was last read

    // Live values, brought up to date before every register read and every snapshot.
    std::uint32_t frequencyCount = 0;        // 0x88 read
    std::uint32_t periodValue = 0;           // 0x94 read: the count and the new-reading bit
    std::uint64_t periodReadings = 0;        // readings completed since the restart
};

}  // namespace cvboard
