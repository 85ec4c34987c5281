// A bounded record of the driver's register accesses: what was read or written, when, and whether the card took
// it. Bad accesses are answered quietly by the card, so the trace is where they show.
#pragma once

#include "board/bounded_log.h"
#include "os/clock/clock.h"

#include <cstdint>
#include <string>
#include <string_view>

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

// The newest entries are kept; older ones are counted as dropped.
using AccessTrace = BoundedLog<TraceEntry>;

}  // namespace cvboard
