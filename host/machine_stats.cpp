/*
 * Converts a machine's statistics to and from a line-based text form and looks entries up in it.
 * FormatStats writes one "machine" line, then one "card" line per card, one "pair" line per pair
 * and one "pin" line per pin, each a run of single-space-separated words ending in a newline.
 * ParseStats reads such text back line by line into a MachineStats and rejects the whole text at
 * the first line it cannot fully account for. Each line's numbers are first gathered into a map
 * from key to unsigned value, then each expected key is taken out of it, so a missing, repeated or
 * unknown key fails the line.
 */
#include "host/machine_stats.h"

#include "host/control_protocol.h"

#include <charconv>
#include <cstdint>
#include <map>

namespace cvhost {
namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

// The words of one line, split at single spaces.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    // Two spaces in a row yield an empty word, which no parser accepts; a single trailing space
    // adds no word, since the loop ends once the rest is empty.
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        words.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return words;
}

// "key value" pairs after the first `skip` words, each key expected once.
bool KeyValues(const std::vector<std::string_view>& words, std::size_t skip,
               std::map<std::string_view, std::uint64_t>& values) {
    // The size check keeps the subtraction from wrapping; an odd remainder means a key without a
    // value, e.g. "machine cpu-ns 5 wall-ns" leaves three words after skipping one.
    if (words.size() < skip || (words.size() - skip) % 2 != 0) return false;
    for (std::size_t i = skip; i < words.size(); i += 2) {
        std::uint64_t value = 0;
        const std::string_view text = words[i + 1];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars takes no sign or leading spaces and reports values past UINT64_MAX as out of
        // range; the end check refuses trailing text such as "12x".
        if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
        // A repeated key fails here, since emplace leaves the first value and reports no
        // insertion.
        if (!values.emplace(words[i], value).second) return false;
    }
    return true;
}

// Erasing what is taken leaves in the map only keys no caller asked for, which the callers'
// emptiness checks then reject.
bool Take(std::map<std::string_view, std::uint64_t>& values, std::string_view key, std::uint64_t& out) {
    const auto found = values.find(key);
    if (found == values.end()) return false;
    out = found->second;
    values.erase(found);
    return true;
}

template <typename T>
bool TakeAs(std::map<std::string_view, std::uint64_t>& values, std::string_view key, T& out, std::uint64_t most) {
    std::uint64_t value = 0;
    // The bound is checked before narrowing, so "open 2" fails where the bound is 1 instead of
    // being cast.
    if (!Take(values, key, value) || value > most) return false;
    out = static_cast<T>(value);
    return true;
}

bool ParseCard(const std::vector<std::string_view>& words, CardStats& card) {
    std::map<std::string_view, std::uint64_t> values;
    // With nothing skipped, the leading word "card" is itself read as a key, paired with the card
    // number that follows it.
    if (words.size() < 2 || !KeyValues(words, 0, values)) return false;
    // The 1 << 30 bound lets card and slot fit an int; rate and ring must fit 32 bits.
    const bool ok = TakeAs(values, "card", card.card, 1u << 30) && TakeAs(values, "slot", card.slot, 1u << 30) &&
                    TakeAs(values, "rate", card.rate, 0xFFFFFFFFu) && TakeAs(values, "ring", card.ring, 0xFFFFFFFFu) &&
                    Take(values, "blocks", card.blocks) && Take(values, "missed", card.missed) &&
                    Take(values, "dpc-samples", card.dpcSamples) && Take(values, "dpc-p50", card.dpcP50) &&
                    Take(values, "dpc-p99", card.dpcP99) && Take(values, "dpc-max", card.dpcMax) &&
                    Take(values, "client-samples", card.clientSamples) &&
                    Take(values, "client-p50", card.clientP50) && Take(values, "client-p99", card.clientP99) &&
                    Take(values, "client-max", card.clientMax) && Take(values, "board-halves", card.boardHalves) &&
                    Take(values, "board-skipped", card.boardSkipped) &&
                    Take(values, "board-dropped", card.boardDropped);
    return ok && values.empty();
}

// "KIND CARD play|record NAME" then key-value pairs: the card, direction and name read, the values in `values`.
bool ParseNamed(const std::vector<std::string_view>& words, int& cardOut, bool& play, std::string& nameOut,
                std::map<std::string_view, std::uint64_t>& values) {
    // Kind, card, direction and name take the first four words; the key-value pairs start at index
    // 4.
    if (words.size() < 4 || (words[2] != "play" && words[2] != "record")) return false;
    std::uint64_t card = 0;
    const auto [end, error] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), card);
    // The same checks as KeyValues, with the card bounded by 1 << 30 so the cast to int holds.
    if (error != std::errc() || end != words[1].data() + words[1].size() || card > (1u << 30)) return false;
    // Only the canonical encoding: a raw byte the encoding would escape (a NUL, a control byte) is refused.
    const std::optional<std::string> name = DecodeWord(words[3]);
    if (!name || EncodeWord(*name) != words[3] || !KeyValues(words, 4, values)) return false;
    cardOut = static_cast<int>(card);
    play = words[2] == "play";
    nameOut = *name;
    return true;
}

bool ParsePin(const std::vector<std::string_view>& words, PinStats& pin) {
    std::map<std::string_view, std::uint64_t> values;
    if (!ParseNamed(words, pin.card, pin.play, pin.name, values)) return false;
    const bool ok = TakeAs(values, "open", pin.open, 1) && Take(values, "client-xruns", pin.clientXruns) &&
                    Take(values, "machine-missed", pin.machineMissed);
    // The total a client compares must fit too.
    return ok && values.empty() && pin.clientXruns <= UINT64_MAX - pin.machineMissed;
}

bool ParsePair(const std::vector<std::string_view>& words, PairStats& pair) {
    std::map<std::string_view, std::uint64_t> values;
    if (!ParseNamed(words, pair.card, pair.play, pair.name, values)) return false;
    const bool ok = TakeAs(values, "open", pair.open, 1) && TakeAs(values, "running", pair.running, 1) &&
                    Take(values, "frames", pair.frames) && Take(values, "missed", pair.missed) &&
                    Take(values, "board-missed", pair.boardMissed);
    return ok && values.empty();
}

}  // namespace

void SummarizeClientWake(MachineStats& stats) {
    for (CardStats& card : stats.cards) {
        // A card with no histogram keeps the client values already in it.
        const auto found = stats.clientWake.find(card.card);
        if (found == stats.clientWake.end()) continue;
        const cvwire::LatencyHistogram& latency = found->second;
        card.clientSamples = latency.samples;
        // Called with 500 and 990 for the p50 and p99 fields.
        card.clientP50 = latency.Percentile(500);
        card.clientP99 = latency.Percentile(990);
        card.clientMax = latency.maximum;
    }
}

std::string FormatStats(const MachineStats& stats) {
    // The line ParseStats requires exactly once; the key names and their order here mirror what
    // the parsers take.
    std::string text = "machine cpu-ns " + Number(stats.cpuNs) + " wall-ns " + Number(stats.wallNs) + "\n";
    for (const CardStats& card : stats.cards) {
        text += "card " + std::to_string(card.card) + " slot " + std::to_string(card.slot) + " rate " +
                Number(card.rate) + " ring " + Number(card.ring) + " blocks " + Number(card.blocks) + " missed " +
                Number(card.missed) + " dpc-samples " + Number(card.dpcSamples) + " dpc-p50 " + Number(card.dpcP50) +
                " dpc-p99 " + Number(card.dpcP99) + " dpc-max " + Number(card.dpcMax) + " client-samples " +
                Number(card.clientSamples) + " client-p50 " + Number(card.clientP50) + " client-p99 " +
                Number(card.clientP99) + " client-max " + Number(card.clientMax) + " board-halves " +
                Number(card.boardHalves) + " board-skipped " + Number(card.boardSkipped) + " board-dropped " +
                Number(card.boardDropped) + "\n";
    }
    for (const PairStats& pair : stats.pairs) {
        // The name is encoded so it stays a single word; ParsePair accepts only this encoding, so
        // the name round-trips unchanged.
        text += "pair " + std::to_string(pair.card) + (pair.play ? " play " : " record ") + EncodeWord(pair.name) +
                " open " + (pair.open ? "1" : "0") + " running " + (pair.running ? "1" : "0") + " frames " +
                Number(pair.frames) + " missed " + Number(pair.missed) + " board-missed " + Number(pair.boardMissed) +
                "\n";
    }
    for (const PinStats& pin : stats.pins) {
        text += "pin " + std::to_string(pin.card) + (pin.play ? " play " : " record ") + EncodeWord(pin.name) +
                " open " + (pin.open ? "1" : "0") + " client-xruns " + Number(pin.clientXruns) + " machine-missed " +
                Number(pin.machineMissed) + "\n";
    }
    return text;
}

std::optional<MachineStats> ParseStats(std::string_view text, std::string& error) {
    MachineStats stats;
    bool machineSeen = false;
    std::size_t number = 0;
    // Every line must end in a newline, so text cut off mid-line fails; empty text has no lines
    // and fails the machine check below.
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            error = "statistics line " + std::to_string(number) + " does not end";
            return std::nullopt;
        }
        // An empty line gives no words and so matches no branch, failing the parse.
        const std::vector<std::string_view> words = Words(text.substr(0, end));
        text.remove_prefix(end + 1);
        bool ok = false;
        // A second machine line matches no branch and fails the parse; the first may stand
        // anywhere in the text.
        if (!words.empty() && words[0] == "machine" && !machineSeen) {
            std::map<std::string_view, std::uint64_t> values;
            ok = KeyValues(words, 1, values) && Take(values, "cpu-ns", stats.cpuNs) &&
                 Take(values, "wall-ns", stats.wallNs) && values.empty();
            machineSeen = ok;
        } else if (!words.empty() && words[0] == "card") {
            // The entry is appended before parsing; a failure discards the whole result, so a
            // half-filled entry is never returned.
            ok = ParseCard(words, stats.cards.emplace_back());
        } else if (!words.empty() && words[0] == "pair") {
            ok = ParsePair(words, stats.pairs.emplace_back());
        } else if (!words.empty() && words[0] == "pin") {
            ok = ParsePin(words, stats.pins.emplace_back());
        }
        if (!ok) {
            error = "statistics line " + std::to_string(number) + " is not understood";
            return std::nullopt;
        }
    }
    if (!machineSeen) {
        error = "statistics without the machine's line";
        return std::nullopt;
    }
    return stats;
}

// Linear search returning the first match; ParseStats does not reject two pair lines with the same
// card, direction and name.
const PairStats* FindPairStats(const MachineStats& stats, int card, bool play, std::string_view name) {
    for (const PairStats& pair : stats.pairs) {
        if (pair.card == card && pair.play == play && pair.name == name) return &pair;
    }
    return nullptr;
}

const PinStats* FindPinStats(const MachineStats& stats, int card, bool play, std::string_view name) {
    for (const PinStats& pin : stats.pins) {
        if (pin.card == card && pin.play == play && pin.name == name) return &pin;
    }
    return nullptr;
}

}  // namespace cvhost
