// What the core interface learns of the machine's cards in one look: which boards the running machine lists,
// their start-up reports and display names from the registry, and the device through which each started card
// is reached (the card control device its card key names under "Devices", else its card interface).
#pragma once

#include "os/registry/registry.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tcif {

struct CardFacts {
    std::string key;          // one board's identity across looks: slot, board and report key
    int slot = 0;
    std::string board;        // "4444:09"
    std::uint32_t productId = 0;
    bool hasReport = false;   // the driver has written its start-up report
    std::int32_t cardId = -1;
    std::uint32_t initStage = 0;
    std::uint32_t initMajor = 0;
    std::int32_t initMinor = 0;
    std::string initMsg;
    std::string displayName;  // "DisplayName" of the report key; the family's name when missing
    std::string devicePath;   // what to open to reach the card; empty when the card cannot be reached
};

// The product id of a board description: its device id's four hex digits as characters, first in the most
// significant byte; 0 when the description does not start with four hex digits.
std::uint32_t ProductIdOf(const std::string& board);

// The hardware state the facts amount to: 3 ready, 2 firmware not matching, 1 start failed.
std::int32_t HardwareStateOf(const CardFacts& facts);

class CardSource {
public:
    virtual ~CardSource() = default;
    // Every card present now (empty when no machine runs); nullopt and `error` when the machine could not be
    // asked, so that nothing should be taken as gone.
    virtual std::optional<std::vector<CardFacts>> Scan(std::string& error) = 0;
};

// The machine of the prefix whose runtime folder and registry are given; both must outlive the source. A look
// waits at most `replyTimeoutMs` for a machine busy with a plug or an unplug.
class MachineCardSource final : public CardSource {
public:
    MachineCardSource(std::filesystem::path runtimeDir, cvreg::Registry& registry, int replyTimeoutMs = 2000)
        : runtimeDir_(std::move(runtimeDir)), registry_(registry), replyTimeoutMs_(replyTimeoutMs) {}
    std::optional<std::vector<CardFacts>> Scan(std::string& error) override;

    // Fills the report, the display name and the device path of a listed board from the registry.
    static void ReadFacts(cvreg::Registry& registry, const std::string& stateKeyPath, CardFacts& facts);

private:
    std::filesystem::path runtimeDir_;
    cvreg::Registry& registry_;
    int replyTimeoutMs_;
};

// "SLOT BOARD STATEKEY" lines of the machine's cards reply, each into facts with slot, board, product id and
// key; the report key (decoded, empty for "-") goes to `stateKeys`. nullopt and `error` for a line that is not
// of that form.
std::optional<std::vector<CardFacts>> ParseCardsReply(const std::string& body, std::vector<std::string>& stateKeys,
                                                      std::string& error);

}  // namespace tcif
