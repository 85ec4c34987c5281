/*
 * Renders the mixer part of a board snapshot as text: a header line with the write protocol's
 * index, latched coefficient and route-word count, then one decoded line per table entry in use,
 * then each non-zero level word, then the two clip flags. The helpers in the anonymous namespace
 * each turn one field into a column (source, destination, coefficient with factor and decibels,
 * level word name). The clip flags are taken through PeekClipFlags on the snapshot, not through a
 * register read.
 */
#include "board/mixer/mixer_text.h"

#include "board/mixer/mixer_registers.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace cvboard {
namespace {

using namespace mixerword;

// Any kind other than playback, input or mix falls out of the switch to "none"; route 0x7701 has
// kind 7, so it prints "none".
std::string SourceText(std::uint16_t route) {
    const std::string channel = std::to_string(RouteChannel(route));
    switch (RouteSource(route)) {
    case Source::Playback:
        return "playback " + channel;
    case Source::Input:
        return "input " + channel;
    case Source::Mix:
        return "mix " + channel;
    case Source::None:
        break;
    }
    return "none";
}

std::string OutputSideText(int side) {
    return "output " + std::to_string(side / 2) + (side % 2 == 0 ? " left" : " right");
}

// Decode takes bits 5-7 as n and bits 0-4 as the function. An unknown byte prints its own hex, so
// the line still shows what was written: 0x01 gives "ignored (0x01)", which fits the 24-byte
// buffer.
std::string DestinationText(std::uint8_t byte) {
    const Destination destination = Decode(byte);
    switch (destination.action) {
    case Action::Accumulate:
        return "row";
    case Action::EndIntoMix:
        return "mix " + std::to_string(destination.target) + " end";
    case Action::EndUnused:
        return "row end (unused)";
    case Action::Output:
        return OutputSideText(destination.target);
    case Action::Ignored:
        break;
    }
    char text[24];
    std::snprintf(text, sizeof text, "ignored (0x%02X)", static_cast<unsigned>(byte));
    return text;
}

std::string CoefficientText(std::uint16_t coefficient) {
    const double factor = static_cast<double>(coefficient) / kUnity;
    char text[48];
    if (coefficient == 0) {
        std::snprintf(text, sizeof text, "0x%04X x%.4f %6s dB", static_cast<unsigned>(coefficient), factor, "-inf");
    } else {
        std::snprintf(text, sizeof text, "0x%04X x%.4f %+6.2f dB", static_cast<unsigned>(coefficient), factor,
                      20 * std::log10(factor));
    }
    return text;
}

// The words form four blocks of 16 (playback, outputs, inputs, mix), tested by upper bound: word
// 24 is below 32, so it names output side 8, "output 4 left".
std::string LevelWordName(int word) {
    if (word < kLevelOutputs) return "playback " + std::to_string(word - kLevelPlayback);
    if (word < kLevelInputs) return OutputSideText(word - kLevelOutputs);
    if (word < kLevelMix) return "input " + std::to_string(word - kLevelInputs);
    return "mix " + std::to_string(word - kLevelMix);
}

}  // namespace

std::string FormatMixer(const Board& board) { return FormatMixer(board.State()); }

std::string FormatMixer(const BoardState& state) {
    const MixerState& mixer = state.mixer;
    char line[160];
    std::snprintf(line, sizeof line, "index %u, latched coefficient 0x%04X, route words written %" PRIu64 "\n",
                  static_cast<unsigned>(mixer.index), static_cast<unsigned>(mixer.latch), mixer.entryWrites);
    std::string text = line;

    bool anyEntry = false;
    // anyEntry gates the column header to just before the first entry in use, and afterwards
    // chooses whether to print the silence line.
    for (std::size_t i = 0; i < mixer.table.size(); ++i) {
        const MixerEntry& entry = mixer.table[i];
        if (!entry.InUse()) continue;
        if (!anyEntry) text += "entry route  source       destination       coefficient\n";
        anyEntry = true;
        std::snprintf(line, sizeof line, "%5zu 0x%04X %-12s %-17s %s\n", i, static_cast<unsigned>(entry.route),
                      SourceText(entry.route).c_str(), DestinationText(RouteDestination(entry.route)).c_str(),
                      CoefficientText(entry.coefficient).c_str());
        text += line;
    }
    if (!anyEntry) text += "no entry in use: every output plays silence\n";

    bool anyLevel = false;
    for (int word = 0; word < kLevelWords; ++word) {
        const std::uint16_t level = mixer.levels[static_cast<std::size_t>(word)];
        // Zero words are skipped, so the list shows only channels with a peak since their last
        // read.
        if (level == 0) continue;
        if (!anyLevel) text += "level words (peak since the last read):\n";
        anyLevel = true;
        std::snprintf(line, sizeof line, "  word %d %s: 0x%04X\n", word, LevelWordName(word).c_str(),
                      static_cast<unsigned>(level));
        text += line;
    }
    if (!anyLevel) text += "level words: all 0\n";

    const std::uint32_t clip = PeekClipFlags(mixer);
    std::snprintf(line, sizeof line, "clip flags (0x84): input 0 %s, input 1 %s\n",
                  (clip & kClipInput0) != 0 ? "set" : "clear", (clip & kClipInput1) != 0 ? "set" : "clear");
    text += line;
    return text;
}

}  // namespace cvboard
