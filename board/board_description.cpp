/*
 * Parses and prints board descriptions of the form DEVICE:REVISION followed by optional +FAULT
 * names, builds the PCI hardware ID, and splits comma-separated lists of descriptions. kFaultNames
 * ties each fault name to a member pointer into BoardFaults, so Parse sets flags and ToString
 * prints them from the same table. Parse returns either a description or an error that quotes the
 * whole text.
 */
#include "board/board_description.h"

#include <array>
#include <cstdio>

namespace cvboard {
namespace {

struct FaultName {
    std::string_view name;
    bool BoardFaults::*flag;
};

// ToString appends faults in this table's order, whatever order Parse saw them in.
constexpr std::array<FaultName, 3> kFaultNames{{
    {"status-fault", &BoardFaults::statusFault},
    {"no-dma", &BoardFaults::noDma},
    {"no-irq", &BoardFaults::noIrq},
}};

constexpr std::string_view kExpected = "expected DEVICE:REVISION[+FAULT...] such as \"4444:09\" or "
                                       "\"4448:0A+no-irq\"";

// The digit count must match exactly, and either case is accepted: "0A" and "0a" both give 10,
// while "A" or "0x" fail.
std::optional<unsigned> ParseHex(std::string_view digits, std::size_t count) {
    if (digits.size() != count) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

ParsedDescription Fail(std::string_view text, const std::string& why) {
    return {std::nullopt, "board description \"" + std::string(text) + "\": " + why};
}

}  // namespace

ParsedDescription BoardDescription::Parse(std::string_view text) {
    if (text.empty()) return Fail(text, "is empty; " + std::string(kExpected));

    const std::size_t plus = text.find('+');
    // When there is no '+', substr(0, npos) takes the whole text as the identity.
    const std::string_view identity = text.substr(0, plus);
    // The colon is searched only in the identity, so a ':' inside a fault name is never taken for
    // the separator.
    const std::size_t colon = identity.find(':');
    if (colon == std::string_view::npos) {
        return Fail(text, "has no ':' between device and revision; " + std::string(kExpected));
    }

    BoardDescription result;
    const std::string_view deviceText = identity.substr(0, colon);
    const auto device = ParseHex(deviceText, 4);
    if (!device) {
        return Fail(text, "device \"" + std::string(deviceText) + "\" is not four hexadecimal digits");
    }
    const std::string_view revisionText = identity.substr(colon + 1);
    // Everything after the first colon must be exactly two digits, so "4444:09:1" fails here.
    const auto revision = ParseHex(revisionText, 2);
    if (!revision) {
        return Fail(text, "revision \"" + std::string(revisionText) + "\" is not two hexadecimal digits");
    }
    result.device = static_cast<std::uint16_t>(*device);
    result.revision = static_cast<std::uint8_t>(*revision);

    // rest keeps its leading '+', which each pass of the loop strips.
    std::string_view rest = plus == std::string_view::npos ? std::string_view{} : text.substr(plus);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the '+'
        const std::size_t next = rest.find('+');
        // A trailing or doubled '+' yields an empty name, which fails as an unknown fault.
        const std::string_view name = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);

        const FaultName* known = nullptr;
        for (const FaultName& fault : kFaultNames) {
            if (fault.name == name) known = &fault;
        }
        if (known == nullptr) {
            return Fail(text, "unknown fault \"" + std::string(name) +
                                  "\" (known faults: status-fault, no-dma, no-irq)");
        }
        // A fault named twice is an error rather than being ignored.
        if (result.faults.*(known->flag)) {
            return Fail(text, "fault \"" + std::string(name) + "\" is given twice");
        }
        result.faults.*(known->flag) = true;
    }
    return {result, {}};
}

std::string BoardDescription::ToString() const {
    // Eight bytes hold the seven characters of "DDDD:RR" plus the terminator.
    char identity[8];
    std::snprintf(identity, sizeof identity, "%04X:%02X", static_cast<unsigned>(device),
                  static_cast<unsigned>(revision));
    std::string text = identity;
    for (const FaultName& fault : kFaultNames) {
        if (faults.*(fault.flag)) {
            text += '+';
            text += fault.name;
        }
    }
    return text;
}

std::string BoardDescription::HardwareId() const { return PciHardwareId(device, revision); }

std::string PciHardwareId(std::uint16_t device, std::uint8_t revision) {
    char id[64];
    std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%.*s&REV_%02X", static_cast<unsigned>(kPciVendor),
                  static_cast<unsigned>(device), static_cast<int>(kPciSubsystem.size()), kPciSubsystem.data(),
                  static_cast<unsigned>(revision));
    return id;
}

// The list is all or nothing: out is appended to only after every item has parsed, and an empty
// list fails as an empty description.
bool ParseBoardList(std::string_view list, std::vector<BoardDescription>& out, std::string& error) {
    std::vector<BoardDescription> parsed;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        // For the last item, a length of npos takes the rest of the list.
        const std::string_view item = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
        ParsedDescription one = BoardDescription::Parse(item);
        if (!one.description) {
            error = one.error;
            return false;
        }
        parsed.push_back(*one.description);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    out.insert(out.end(), parsed.begin(), parsed.end());
    return true;
}

}  // namespace cvboard
