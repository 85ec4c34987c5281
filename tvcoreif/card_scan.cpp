/*
 * Builds the card list for one look. Scan asks the running machine for its cards over its control
 * socket. ParseCardsReply turns each reply line into a CardFacts entry plus that card's report
 * key, returned as two index-aligned lists. ReadFacts then fills each entry from the registry: the
 * report key gives the start-up report and display name, the card key named by the report's card
 * id gives the preferred control device, and the interface key above the report key gives the
 * fallback link.
 */
#include "tvcoreif/card_scan.h"

#include "host/control_client.h"
#include "host/control_protocol.h"
#include "host/machine_files.h"
#include "host/slot_report.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace tcif {

namespace {

constexpr const char* kFamilyName = "Corvel MK";
constexpr std::uint32_t kCardDeviceType = 0xC211;
constexpr const char* kCardKeyPrefix = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters\\card";
// The report key lies below the interface's own key, which names the interface's link.
constexpr std::string_view kReportKeyTail = "\\Device Parameters\\State";

// A status fails only when its top two bits are both set: 0xC0000008 >> 30 is 3 and fails, while
// 0x80000005 >> 30 is 2 and counts as success here.
bool IsSuccess(std::uint32_t status) { return (status >> 30) != 3; }

// The card control device named in the card key's "Devices" values; empty when there is none.
std::string ControlDeviceOf(cvreg::Registry& registry, std::int32_t cardId) {
    // A negative card id, such as the -1 ReadFacts uses for a report without one, never opens a
    // key.
    cvreg::Key key;
    if (cardId < 0 || registry.openKey(kCardKeyPrefix + std::to_string(cardId) + "\\Devices", key) != cvreg::Status::Ok) {
        return {};
    }
    // Enumeration stops at the first status other than Ok, so a read error ends the search just as
    // the end of the list does.
    for (std::uint32_t index = 0;; ++index) {
        cvreg::Value value;
        if (registry.enumValue(key, index, value) != cvreg::Status::Ok) break;
        if (value.type == cvreg::ValueType::Dword && value.data.size() == 4) {
            // The four DWORD bytes are little-endian: bytes 01 02 03 04 give 0x04030201. The first
            // value of the card device type with a non-empty name wins.
            const std::uint32_t type = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                       (static_cast<std::uint32_t>(value.data[3]) << 24);
            if (type == kCardDeviceType && !value.name.empty()) return "\\DosDevices\\" + value.name;
        }
    }
    return {};
}

// The card interface's link, read from the interface key above the report key.
std::string InterfaceLinkOf(cvreg::Registry& registry, const std::string& stateKeyPath) {
    // The path must be strictly longer than the tail and end with it. "X\Device Parameters\State"
    // opens "X", while the bare tail or any other ending gives no link.
    if (stateKeyPath.size() <= kReportKeyTail.size() ||
        stateKeyPath.compare(stateKeyPath.size() - kReportKeyTail.size(), kReportKeyTail.size(), kReportKeyTail) != 0) {
        return {};
    }
    cvreg::Key key;
    if (registry.openKey(stateKeyPath.substr(0, stateKeyPath.size() - kReportKeyTail.size()), key) != cvreg::Status::Ok) {
        return {};
    }
    std::string link;
    return registry.getString(key, "SymbolicLink", link) == cvreg::Status::Ok ? link : std::string();
}

}  // namespace

std::uint32_t ProductIdOf(const std::string& board) {
    // Each of the first four characters is kept as its upper-cased character code, one per byte:
    // "4444:09" gives 0x34343434 and "abcd" gives 0x41424344. Anything after the fourth character
    // is ignored.
    if (board.size() < 4) return 0;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(board[i]);
        if (!std::isxdigit(c)) return 0;
        id = (id << 8) | static_cast<std::uint32_t>(std::toupper(c));
    }
    return id;
}

std::int32_t HardwareStateOf(const CardFacts& facts) {
    // Checked in order: no report, or a failed major status, gives 1 whatever the minor. Otherwise
    // minor -38 gives 2, minor 1 gives 3, and every other minor falls back to 1.
    if (!facts.hasReport || !IsSuccess(facts.initMajor)) return 1;
    if (facts.initMinor == -38) return 2;
    return facts.initMinor == 1 ? 3 : 1;
}

std::optional<std::vector<CardFacts>> ParseCardsReply(const std::string& body, std::vector<std::string>& stateKeys,
                                                      std::string& error) {
    std::vector<CardFacts> cards;
    stateKeys.clear();
    std::istringstream lines(body);
    std::string line;
    // An empty body gives an empty list. A blank line in the middle fails, because it has fewer
    // than three words.
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string slotText, board, keyWord, extra;
        // Exactly three whitespace-separated words are required; a fourth word also fails the
        // line.
        if (!(words >> slotText >> board >> keyWord) || (words >> extra)) {
            error = "the machine listed a card as \"" + line + "\"";
            return std::nullopt;
        }
        const std::optional<int> slot = cvhost::ParseSlot(slotText);
        // "-" marks a board without a report key and becomes an empty key. Any other word must
        // decode, or the whole reply fails.
        std::optional<std::string> stateKey = keyWord == "-" ? std::optional<std::string>("") : cvhost::DecodeWord(keyWord);
        if (!slot || !stateKey) {
            error = "the machine listed a card as \"" + line + "\"";
            return std::nullopt;
        }
        CardFacts facts;
        facts.slot = *slot;
        facts.board = board;
        facts.productId = ProductIdOf(board);
        // The key joins the raw slot word, the board and the decoded report key, so "3 4444:09 -"
        // gives "3 4444:09 " with a trailing space. A change in any part makes the board look new
        // to CoreInterface.
        facts.key = slotText + " " + board + " " + *stateKey;
        cards.push_back(std::move(facts));
        stateKeys.push_back(std::move(*stateKey));
    }
    return cards;
}

void MachineCardSource::ReadFacts(cvreg::Registry& registry, const std::string& stateKeyPath, CardFacts& facts) {
    facts.displayName = kFamilyName;
    // Without a report key, hasReport stays false and only the family name is set. CoreInterface
    // drops such boards until they report.
    if (stateKeyPath.empty()) return;
    cvhost::SlotReport report;
    cvhost::ReadSlotReport(registry, stateKeyPath, report);
    facts.hasReport = report.HasReport();
    // Report fields that are missing fall back to -1 for the card id and to 0 or empty for the
    // rest.
    facts.cardId = report.cardId.value_or(-1);
    facts.initStage = report.initStage.value_or(0);
    facts.initMajor = report.initMajor.value_or(0);
    facts.initMinor = report.initMinor.value_or(0);
    facts.initMsg = report.initMsg.value_or("");
    cvreg::Key key;
    std::string name;
    if (registry.openKey(stateKeyPath, key) == cvreg::Status::Ok &&
        registry.getString(key, "DisplayName", name) == cvreg::Status::Ok && !name.empty()) {
        facts.displayName = name;
    }
    // A card in state 1 gets no device path, so Build opens nothing for it.
    if (HardwareStateOf(facts) == 1) return;  // a card whose start failed has no devices left
    facts.devicePath = ControlDeviceOf(registry, facts.cardId);
    // A card left in its reduced state publishes no device name; its interface reaches the same requests.
    if (facts.devicePath.empty()) facts.devicePath = InterfaceLinkOf(registry, stateKeyPath);
}

std::optional<std::vector<CardFacts>> MachineCardSource::Scan(std::string& error) {
    cvhost::Request request;
    request.verb = cvhost::Request::Verb::Cards;
    const cvhost::CallResult call =
        cvhost::CallMachine(cvhost::MachineSocketPath(runtimeDir_), request, replyTimeoutMs_);
    // A machine that is not running yields an empty list rather than an error, so every present
    // card is then taken as gone. A broken call or a refused request gives nullopt instead, so
    // nothing is removed.
    if (call.outcome == cvhost::CallResult::Outcome::NotRunning) return std::vector<CardFacts>{};
    if (call.outcome == cvhost::CallResult::Outcome::Broken) {
        error = "the machine did not answer: " + call.error;
        return std::nullopt;
    }
    if (call.reply.kind != cvhost::ReplyKind::Ok) {
        error = "the machine refused to list its cards: " + call.reply.body;
        return std::nullopt;
    }
    std::vector<std::string> stateKeys;
    std::optional<std::vector<CardFacts>> cards = ParseCardsReply(call.reply.body, stateKeys, error);
    if (!cards) return std::nullopt;
    // Indexing stateKeys by i relies on ParseCardsReply pushing exactly one report key per card.
    for (std::size_t i = 0; i < cards->size(); ++i) ReadFacts(registry_, stateKeys[i], (*cards)[i]);
    return cards;
}

}  // namespace tcif
