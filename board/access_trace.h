// A bounded record of the driver's register accesses: what was read or written, when, and whether the card took
// it. Bad accesses are answered quietly by the card, so the trace is where they show.
#pragma once

#include "os/clock/clock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace cvboard {

enum class AccessKind : std::uint8_t { Read, Write };

enum class AccessOutcome : std::uint8_t {
    Ok,
    ReadOnly,    // a write to a register without writable bits: ignored
    Unassigned,  // inside the window where no register lies: reads 0, writes ignored
    Unaligned,   // not on a 32-bit boundary: reads all ones, writes ignored
    OutOfWindow, // beyond the window: reads all ones, writes ignored
};

struct TraceEntry {
    cvclock::Nanos at = 0;
    AccessKind kind = AccessKind::Read;
    std::uint64_t offset = 0;
    std::uint32_t value = 0;   // the value answered or written
    AccessOutcome outcome = AccessOutcome::Ok;
    std::string_view name;     // the register's name (static text), empty where there is none

    bool operator==(const TraceEntry&) const = default;
};

// One line for logs, e.g. "2.000100 ms write 0x084 control = 0x00000002".
std::string Describe(const TraceEntry& entry);
const char* OutcomeName(AccessOutcome outcome);

class AccessTrace {
public:
    // The newest `capacity` entries are kept; older ones are counted as dropped.
    explicit AccessTrace(std::size_t capacity) : capacity_(capacity) {}

    void Record(const TraceEntry& entry);
    std::vector<TraceEntry> Entries() const { return {entries_.begin(), entries_.end()}; }
    std::uint64_t Dropped() const { return dropped_; }
    void Clear();

private:
    std::size_t capacity_;
    std::deque<TraceEntry> entries_;
    std::uint64_t dropped_ = 0;
};

}  // namespace cvboard
