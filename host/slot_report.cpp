/*
 * Reads a slot's start-up values out of the driver's registry key into a SlotReport and lays a
 * list of reports out as a fixed-width table. ReadSlotReport fills only the values it finds, and
 * it keeps reading after a failure it cannot tolerate. FormatSlotReports pads each value to its
 * column, shows a missing one as "?", and rewrites control characters in the driver's message so
 * every slot stays on one line.
 */
#include "host/slot_report.h"

#include <cstdio>

namespace cvhost {
namespace {

constexpr const char* kHeader = "SLOT  CARD  STAGE  MAJOR       MINOR  MESSAGE\n";
constexpr const char* kMissing = "?";

// Used for the signed and unsigned fields alike; an empty value prints as "?".
template <typename T>
std::string Decimal(const std::optional<T>& value) {
    return value ? std::to_string(*value) : kMissing;
}

std::string Hex(const std::optional<std::uint32_t>& value) {
    if (!value) {
        return kMissing;
    }
    // "0x" plus eight digits and the terminator take 11 bytes, so 16 leaves room; 0x1F prints as
    // "0x0000001F".
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", *value);
    return text;
}

// The message is the driver's text; whatever it holds, it must not break the one-line-per-slot form.
std::string OneLine(std::string text) {
    for (char& c : text) {
        // This catches newline, carriage return and tab. The unsigned cast keeps bytes from 0x80
        // up, such as those of UTF-8 text, out of this test, so they pass unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
            c = '?';
        }
    }
    return text;
}

std::string Column(const std::string& text, std::size_t width) {
    // Text as wide as the column or wider still gets one space, so columns never run together:
    // "12" at width 6 becomes "12" and four spaces, and "1234567" becomes "1234567 ".
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// A value the driver did not write, or wrote with another type, stays empty; anything else is an error.
bool Tolerable(cvreg::Status status) {
    return status == cvreg::Status::Ok || status == cvreg::Status::NotFound ||
           status == cvreg::Status::TypeMismatch || status == cvreg::Status::InvalidData;
}

}  // namespace

cvreg::Status ReadSlotReport(cvreg::Registry& registry, std::string_view stateKeyPath, SlotReport& report) {
    cvreg::Key key;
    cvreg::Status status = registry.openKey(stateKeyPath, key);
    // A missing or deleted key is not an error: the report keeps no values, so HasReport is false
    // and the slot prints "no report".
    if (status == cvreg::Status::NotFound || status == cvreg::Status::KeyDeleted) {
        return cvreg::Status::Ok;
    }
    if (status != cvreg::Status::Ok) {
        return status;
    }
    // Casts the DWORD to the optional's own type, so for the int32_t fields a stored 0xFFFFFFFF
    // reads back as -1.
    auto dword = [&](const char* name, auto& field) {
        std::uint32_t value = 0;
        const cvreg::Status s = registry.getDword(key, name, value);
        if (s == cvreg::Status::Ok) {
            field = static_cast<typename std::remove_reference_t<decltype(field)>::value_type>(value);
        } else if (!Tolerable(s)) {
            // A later failure overwrites an earlier one, so the status returned is the last
            // failure that cannot be tolerated.
            status = s;
        }
    };
    dword("CardId", report.cardId);
    dword("InitStage", report.initStage);
    dword("InitMajor", report.initMajor);
    dword("InitMinor", report.initMinor);
    std::string message;
    const cvreg::Status s = registry.getString(key, "InitMsg", message);
    if (s == cvreg::Status::Ok) {
        report.initMsg = message;
    } else if (!Tolerable(s)) {
        status = s;
    }
    return status;
}

std::string FormatSlotReports(const std::vector<SlotReport>& reports) {
    if (reports.empty()) {
        return "no boards\n";
    }
    std::string out = kHeader;
    for (const SlotReport& report : reports) {
        out += Column(std::to_string(report.slot), 6);
        // Only initStage decides this, so a report with just a card id still shows dashes.
        if (!report.HasReport()) {
            out += Column("-", 6) + Column("-", 7) + Column("-", 12) + Column("-", 7) + "no report\n";
            continue;
        }
        out += Column(Decimal(report.cardId), 6) + Column(Decimal(report.initStage), 7) +
               Column(Hex(report.initMajor), 12) + Column(Decimal(report.initMinor), 7) +
               OneLine(report.initMsg.value_or(kMissing)) + "\n";
    }
    return out;
}

}  // namespace cvhost
