/*
 * Renders one machine stats answer as text for the stats command: a block per started card with
 * its latencies and board counters, then that card's pairs, then a table of the audio stack's
 * pins, then the machine's CPU share. Duration gives every latency its unit, and FormatStatsView
 * uses the optional previous answer only for the CPU share, as a difference between the two
 * answers' counters.
 */
#include "tools/stats_view.h"

#include <cstdio>

namespace cvtools {

// Picks the unit by size: 999 gives "999 ns", 4100 gives "4.1 µs" and 2,500,000 gives "2.50 ms".
std::string Duration(std::uint64_t nanoseconds) {
    char text[32];
    if (nanoseconds < 1000) {
        std::snprintf(text, sizeof text, "%llu ns", static_cast<unsigned long long>(nanoseconds));
    } else if (nanoseconds < 1000000) {
        std::snprintf(text, sizeof text, "%.1f µs", static_cast<double>(nanoseconds) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.2f ms", static_cast<double>(nanoseconds) / 1e6);
    }
    return text;
}

std::string FormatStatsView(const cvhost::MachineStats& now, const cvhost::MachineStats* before, bool allPairs) {
    std::string text;
    // Each snprintf writes at most 512 bytes, so an overlong line, such as one with a very long
    // pair name, is cut short rather than overrunning the buffer.
    char line[512];
    if (now.cards.empty()) text += "no started cards\n";
    for (const cvhost::CardStats& card : now.cards) {
        std::snprintf(line, sizeof line,
                      "card %d (slot %d): %u Hz, ring %u frames, %llu blocks, %llu missed\n"
                      "  interrupt to DPC: p50 %s, p99 %s, max %s (%llu blocks)\n"
                      "  DPC to client: p50 %s, p99 %s, max %s (%llu wake-ups)\n"
                      "  board: %llu halves, %llu without an interrupt, %llu not moved\n",
                      card.card, card.slot, card.rate, card.ring, static_cast<unsigned long long>(card.blocks),
                      static_cast<unsigned long long>(card.missed), Duration(card.dpcP50).c_str(),
                      Duration(card.dpcP99).c_str(), Duration(card.dpcMax).c_str(),
                      static_cast<unsigned long long>(card.dpcSamples), Duration(card.clientP50).c_str(),
                      Duration(card.clientP99).c_str(), Duration(card.clientMax).c_str(),
                      static_cast<unsigned long long>(card.clientSamples),
                      static_cast<unsigned long long>(card.boardHalves),
                      static_cast<unsigned long long>(card.boardSkipped),
                      static_cast<unsigned long long>(card.boardDropped));
        text += line;
        // The pair header is written only once the first pair passes the filter, and a card with
        // none gets "no pair in use" instead.
        bool header = false;
        for (const cvhost::PairStats& pair : now.pairs) {
            // Pairs are matched to this card by number; without allPairs, a closed pair with no
            // missed blocks is left out.
            if (pair.card != card.card || (!allPairs && !pair.open && pair.Missed() == 0)) continue;
            if (!header) {
                std::snprintf(line, sizeof line, "  %-20s %-7s %-8s %12s %8s\n", "pair", "", "state", "frames",
                              "missed");
                text += line;
                header = true;
            }
            // "running" is checked before "open", so it wins when both flags are set.
            std::snprintf(line, sizeof line, "  %-20s %-7s %-8s %12llu %8llu\n", pair.name.c_str(),
                          pair.play ? "play" : "record", pair.running ? "running" : pair.open ? "open" : "closed",
                          static_cast<unsigned long long>(pair.frames), static_cast<unsigned long long>(pair.Missed()));
            text += line;
        }
        if (!header) text += "  no pair in use\n";
    }
    // The audio stack's devices that had a pin since the last reset, whatever card they are on.
    if (!now.pins.empty()) {
        text += "audio stack:\n";
        std::snprintf(line, sizeof line, "  %-20s %-9s %4s %-6s %8s %8s %8s\n", "device", "direction", "card", "pin",
                      "xruns", "client", "machine");
        text += line;
    }
    for (const cvhost::PinStats& pin : now.pins) {
        std::snprintf(line, sizeof line, "  %-20s %-9s %4d %-6s %8llu %8llu %8llu\n", pin.name.c_str(),
                      pin.play ? "playback" : "capture", pin.card, pin.open ? "open" : "closed",
                      static_cast<unsigned long long>(pin.Xruns()), static_cast<unsigned long long>(pin.clientXruns),
                      static_cast<unsigned long long>(pin.machineMissed));
        text += line;
    }
    // The difference is used only when there is a previous answer whose counters did not go
    // backwards; otherwise the totals are used. For example, cpu 50,000,000 over wall
    // 1,000,000,000 ns gives 5.0 %, and totals of 1,050,000,000 over 11,000,000,000 give 9.5 %.
    const std::uint64_t cpu = before != nullptr && now.cpuNs >= before->cpuNs ? now.cpuNs - before->cpuNs : now.cpuNs;
    const std::uint64_t wall =
        before != nullptr && now.wallNs >= before->wallNs ? now.wallNs - before->wallNs : now.wallNs;
    // A zero wall time leaves the share line out instead of dividing by zero.
    if (wall > 0) {
        std::snprintf(line, sizeof line, "machine: %.1f %% of a core %s\n",
                      100.0 * static_cast<double>(cpu) / static_cast<double>(wall),
                      before != nullptr ? "over the last interval" : "since it started");
        text += line;
    }
    return text;
}

}  // namespace cvtools
