// The start-up report the driver keeps per slot in the volatile "State" key of the card's device interface, as
// the machine reads it back, and its one-line text form for `corvelmk machine status`.
#pragma once

#include "os/registry/registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvhost {

struct SlotReport {
    int slot = 0;
    std::string board;  // the board's description, "4444:09"
    // Each value as the driver wrote it; empty when missing or of another type.
    std::optional<std::int32_t> cardId;
    std::optional<std::uint32_t> initStage;
    std::optional<std::uint32_t> initMajor;
    std::optional<std::int32_t> initMinor;
    std::optional<std::string> initMsg;

    // The driver has written a report for the slot (it writes every value at once).
    bool HasReport() const { return initStage.has_value(); }
};

// Reads the report values from the State key at `stateKeyPath` into `report`; a missing key leaves them empty.
// Other registry failures are returned (Ok otherwise).
cvreg::Status ReadSlotReport(cvreg::Registry& registry, std::string_view stateKeyPath, SlotReport& report);

// "SLOT CARD STAGE MAJOR MINOR MESSAGE" and one line per slot, e.g.
//   0     0     9      0x00000000  1      CreateNewCardInstance: Ok.
// A slot without a report says "no report"; a missing value shows as "?". "no boards" when the list is empty.
std::string FormatSlotReports(const std::vector<SlotReport>& reports);

}  // namespace cvhost
