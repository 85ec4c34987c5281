// What `stats` answers: per card the block service's counts and interrupt-to-DPC latency, the board's own view
// of its ring, per channel pair the blocks it missed; and the machine's CPU time. One record per line, words
// separated by single spaces (names percent-encoded), so programs read it back with ParseStats:
//   machine cpu-ns N wall-ns N
//   card CARD slot SLOT rate HZ ring FRAMES blocks N missed N dpc-samples N dpc-p50 NS dpc-p99 NS dpc-max NS
//        client-samples N client-p50 NS client-p99 NS client-max NS
//        board-halves N board-skipped N board-dropped N                      (one line)
//   pair CARD play|record NAME open 0|1 running 0|1 frames N missed N board-missed N
//   pin CARD play|record NAME open 0|1 client-xruns N machine-missed N
// A pin line is a device of the audio stack that had a pin since the last reset.
#pragma once

#include "shared/latency_histogram.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvhost {

struct PairStats {
    int card = 0;
    bool play = true;
    std::string name;
    bool open = false;
    bool running = false;
    std::uint64_t frames = 0;  // moved since the pair last stopped
    std::uint64_t missed = 0;  // blocks dropped while it moved frames, since the card started or a reset
    // Halves of the pair's channels the board ran through without an interrupt of their own (a late machine):
    // the driver never saw them, yet they went out stale or were not taken.
    std::uint64_t boardMissed = 0;

    std::uint64_t Missed() const { return missed + boardMissed; }

    bool operator==(const PairStats&) const = default;
};

struct CardStats {
    int card = 0;
    int slot = 0;
    std::uint32_t rate = 0;
    std::uint32_t ring = 0;  // frames per channel
    std::uint64_t blocks = 0;
    std::uint64_t missed = 0;
    std::uint64_t dpcSamples = 0;
    std::uint64_t dpcP50 = 0, dpcP99 = 0, dpcMax = 0;  // nanoseconds
    // From the block service's notify to the woken stream thread, over the card's streams.
    std::uint64_t clientSamples = 0;
    std::uint64_t clientP50 = 0, clientP99 = 0, clientMax = 0;  // nanoseconds
    std::uint64_t boardHalves = 0;   // halves the board's engine ran through
    std::uint64_t boardSkipped = 0;  // halves that passed without an interrupt of their own
    std::uint64_t boardDropped = 0;  // halves whose audio the board could not move (a long stall)

    bool operator==(const CardStats&) const = default;
};

// A device of the audio stack (one direction of one pair): how often its pins overtook their clients, and the
// blocks the machine missed on its pair while a pin was open; since its first pin or the last reset.
struct PinStats {
    int card = 0;
    bool play = true;
    std::string name;
    bool open = false;  // a pin is open on it now
    std::uint64_t clientXruns = 0;
    std::uint64_t machineMissed = 0;

    std::uint64_t Xruns() const { return clientXruns + machineMissed; }

    bool operator==(const PinStats&) const = default;
};

struct MachineStats {
    std::uint64_t cpuNs = 0;   // the machine process's CPU time, user and system
    std::uint64_t wallNs = 0;  // the machine's clock
    std::vector<CardStats> cards;
    // Per card, how long its clients' threads took to wake after a notify, as the collectors add them up (the
    // machine's own streams, the audio stack's pins); SummarizeClientWake turns them into each card's client-*
    // figures. Not part of the text.
    std::map<int, cvwire::LatencyHistogram> clientWake;
    std::vector<PairStats> pairs;
    std::vector<PinStats> pins;

    bool operator==(const MachineStats&) const = default;
};

// Sets each card's client-* figures from `clientWake`.
void SummarizeClientWake(MachineStats& stats);

std::string FormatStats(const MachineStats& stats);
// Nothing, and `error` saying which line, for text that is not such an answer.
std::optional<MachineStats> ParseStats(std::string_view text, std::string& error);

// The pair `name` of card `card` in one direction, if the answer lists it.
const PairStats* FindPairStats(const MachineStats& stats, int card, bool play, std::string_view name);
// The audio stack's device `name` of card `card` in one direction, if the answer lists it.
const PinStats* FindPinStats(const MachineStats& stats, int card, bool play, std::string_view name);

}  // namespace cvhost
