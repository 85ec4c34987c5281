// Everything the card model knows, in one plain struct: the host and tests take a copy of it (Board::State) to
// see what the card did, and nothing of the card lives anywhere else.
#pragma once

#include "board/clock/clock_state.h"
#include "board/mixer/mixer_state.h"
#include "board/register_map.h"
#include "board/serial_port_state.h"
#include "os/clock/clock.h"

#include <array>
#include <cstdint>
#include <optional>

namespace cvboard {

// The rate of the board's sample clock at power-up, in whole hertz: the internal generator's power-up word
// (clock/clock_registers.h) gives the internal clock's default rate of every clock mode.
constexpr std::uint32_t kDefaultSampleRate = 44100;
// The sample clock rates the model runs at; the card's PLL locks to nothing outside them.
constexpr std::uint32_t kMinSampleRate = 1000;
constexpr std::uint32_t kMaxSampleRate = 400000;
// Channel pairs the enable registers name: two bits each of 32.
constexpr std::size_t kChannelPairs = 16;

struct StatusState {
    std::uint32_t latched = 0; // cause and event bits waiting for the status read that acknowledges them
    std::uint32_t stuck = 0;   // bits the status fault holds at 1; no read clears them
};

struct DmaState {
    std::uint32_t busAddress = 0; // bus address of the common buffer, as written to 0x04
    bool spinUpPending = false;   // the engine is spinning up on its buffer
    bool spunUp = false;          // status bit 4: the engine has started
    bool enabled = false;         // DMA enable is set: the engine starts or runs
    bool running = false;         // the start interrupt has come; the engine runs through its ring
    bool run = false;             // control bit 0: audio moves through the ring
    std::uint32_t sampleRate = kDefaultSampleRate;  // the sample clock in whole hertz; 0 while it is stopped
    ClockRate rate;                                 // ... exactly: the engine's timing
    std::uint32_t ringFrames = 0; // frames per channel area, taken from 0x10 when DMA enable is set
    std::uint32_t half = 0;       // status bit 12 as 0 or 1

    // Timing: the engine's position is elapsed time x rate, counted from `base` so that it never drifts.
    cvclock::Nanos base = 0;
    std::uint64_t halvesSinceBase = 0;

    std::uint64_t halves = 0;          // half rings completed since the start interrupt
    std::uint64_t startInterrupts = 0;
    std::uint64_t blockInterrupts = 0;
    std::uint64_t skippedHalves = 0;   // halves passed without an interrupt of their own (a late timer)
    cvclock::Nanos spunUpAt = -1;      // -1: not yet
    cvclock::Nanos startedAt = -1;
    cvclock::Nanos lastBlockAt = -1;
    // Halves passed while the timer was so late that their audio was not moved (kMaxAudioCatchUp).
    std::uint64_t audioHalvesDropped = 0;
};

// The data path's counters (audio_path.h).
struct AudioState {
    std::uint64_t halves = 0;           // halves whose audio the path handled, run bit set or not
    std::uint64_t silentHalves = 0;     // ... of which with the run bit clear: nothing played or recorded
    std::uint64_t idleChunks = 0;       // runs of frames no half carried (idle ticker, a half cut short)
    std::uint64_t playReads = 0;        // play channel halves read from host memory
    std::uint64_t recordWrites = 0;     // record channel halves written to host memory
    std::uint64_t busErrors = 0;        // channel halves whose area the card could not reach
    std::uint64_t lastBusErrorAddress = 0;
    // Per channel pair (channels 2p and 2p+1 of the enable registers): halves that passed without a block
    // interrupt of their own while the pair was enabled and the run bit set: heard stale, or not taken.
    std::array<std::uint64_t, kChannelPairs> playPairMissed{};
    std::array<std::uint64_t, kChannelPairs> recordPairMissed{};
};

struct LineState {
    bool asserted = false;        // the level the card drives, from every interrupt source
    std::uint64_t assertions = 0; // times the line went from deasserted to asserted
};

struct AccessCounts {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t rejected = 0; // out of the window, unaligned, unassigned or read-only
};

struct BoardState {
    // The stored bits of every register, indexed by offset / 4; what a read answers may add live state.
    std::array<std::uint32_t, kWindowWords> registers{};
    // What the driver wrote to each register since power-up, all 32 bits as written (the stored value keeps only
    // the register's writable bits), and how often; indexed by offset / 4. Rejected writes are not here.
    std::array<std::uint32_t, kWindowWords> written{};
    std::array<std::uint64_t, kWindowWords> writes{};
    std::uint8_t pciRevision = 0;
    bool firmwareReadback = false; // the firmware configuration port's read-back line (0x84 bit 4)
    StatusState status;
    DmaState dma;
    AudioState audio;
    LineState line;
    AccessCounts access;
    SerialPortState serial;
    ClockState clock;
    MixerState mixer;

    std::uint32_t Stored(std::uint32_t offset) const { return registers[offset / 4]; }
    // The last value written to the register at `offset`, or nothing if none was since power-up.
    std::optional<std::uint32_t> LastWritten(std::uint32_t offset) const {
        if (offset >= kWindowLength || offset % 4 != 0 || writes[offset / 4] == 0) return std::nullopt;
        return written[offset / 4];
    }
    // The registers of the device on chip select 4, 8 or 16 (serial_port_state.h); std::invalid_argument for
    // any other.
    const ChipRegisterFile& ChipRegisters(std::uint32_t chip) const { return serial.Chip(chip); }
};

}  // namespace cvboard
