/*
 * Turns register access trace entries into text for logs. OutcomeName gives each outcome a short
 * phrase, and Describe builds one line from an entry's time, direction, offset, register name and
 * value. It appends the outcome only when the access was not Ok.
 */
#include "board/access_trace.h"

#include <cstdio>

namespace cvboard {

const char* OutcomeName(AccessOutcome outcome) {
    switch (outcome) {
    case AccessOutcome::Ok: return "ok";
    case AccessOutcome::ReadOnly: return "read-only register";
    case AccessOutcome::Unassigned: return "no register";
    case AccessOutcome::Unaligned: return "unaligned";
    case AccessOutcome::OutOfWindow: return "outside the window";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::string Describe(const TraceEntry& entry) {
    char line[160];
    const char* verb = entry.kind == AccessKind::Read ? "read" : "write";
    const char* arrow = entry.kind == AccessKind::Read ? "->" : "=";
    // Nanoseconds are divided by the clock's millisecond count, so an entry at 2000100 ns prints
    // 2.000100.
    const double ms = static_cast<double>(entry.at) / static_cast<double>(cvclock::kMillisecond);
    // An entry with no register name prints "-" so every line keeps the same fields.
    const std::string_view name = entry.name.empty() ? std::string_view("-") : entry.name;
    // The name is a string_view that may not end in a terminator, so it is printed with %.*s and
    // this length.
    const int nameLength = static_cast<int>(name.size());
    if (entry.outcome == AccessOutcome::Ok) {
        std::snprintf(line, sizeof line, "%.6f ms %s 0x%03llX %.*s %s 0x%08X", ms, verb,
                      static_cast<unsigned long long>(entry.offset), nameLength, name.data(), arrow,
                      entry.value);
    } else {
        // snprintf cuts anything past 159 characters.
        std::snprintf(line, sizeof line, "%.6f ms %s 0x%03llX %.*s %s 0x%08X (%s)", ms, verb,
                      static_cast<unsigned long long>(entry.offset), nameLength, name.data(), arrow,
                      entry.value, OutcomeName(entry.outcome));
    }
    return line;
}

}  // namespace cvboard
