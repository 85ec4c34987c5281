/*
 * Renders meter block words as text: a level word becomes dBFS against kMeterFullScale and a bar
 * over the top 60 dB. MeterTable and WatchFrameLines walk a selection's pairs, left record then
 * right, then the sum records when chosen. FrameOutput wraps a frame's lines for output, and the
 * caller passes back the line count of the frame it last wrote so that a terminal can overwrite
 * it.
 */
#include "tools/meter_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cvtools {

namespace {

constexpr std::size_t kBarWidth = 32;

// The level over full scale as a double: 0x7FFF gives 20 × log10(32767 / 65535), about -6.02 dB,
// and a sum at 65536 comes out just above 0. Both callers pass only positive levels, since log10
// of 0 is not finite.
double Decibels(std::int32_t level) { return 20.0 * std::log10(static_cast<double>(level) / kMeterFullScale); }

// snprintf cuts lines longer than 255 characters and always ends the buffer with a nul.
std::string Format(const char* format, auto... values) {
    char line[256];
    std::snprintf(line, sizeof line, format, values...);
    return line;
}

std::int32_t Word(const cvwire::MeterBlock& block, std::size_t record, cvwire::MeterWord word) {
    return block.word(record, word);
}

const char* ClipText(const cvwire::MeterBlock& block, std::size_t record) {
    return Word(block, record, cvwire::kMeterClip) != 0 ? "clip" : "-";
}

// An even record reads as left, an odd one as right.
const char* SideText(std::size_t record) { return record % 2 == 0 ? "left" : "right"; }

}  // namespace

std::string LevelDb(std::int32_t level) {
    // Zero and negative words print as -inf before any logarithm is taken.
    if (level <= 0) return "-inf";
    const std::string text = Format("%.1f", Decibels(level));
    // Just under full scale rounds to "-0.0", which reads like a sign that matters.
    return text == "-0.0" ? "0.0" : text;
}

std::string LevelBar(std::int32_t level, std::size_t width) {
    std::size_t reached = 0;
    if (level > 0) {
        // The share of the 60 dB range that the level reaches: -6 dB gives (-6 + 60) / 60 = 0.9,
        // which with width 32 rounds to 29 '#' and 3 '-'. Clamping keeps levels under -60 dB empty
        // and sums above full scale full, and keeps reached within width for the subtraction
        // below.
        const double share = (Decibels(level) - kMeterBarFloorDb) / -kMeterBarFloorDb;
        reached = static_cast<std::size_t>(std::lround(std::clamp(share, 0.0, 1.0) * static_cast<double>(width)));
    }
    return std::string(reached, '#') + std::string(width - reached, '-');
}

std::string MeterStateText(std::int32_t state) {
    switch (state) {
        case 1: return "playing";
        case 0: return "not playing";
        case -49: return "not on its clock";
        case -1: return "no free slot";
        default: return "state " + std::to_string(state);
    }
}

std::string MeterTable(const cvwire::MeterBlock& block, const MeterSelection& selection) {
    std::string text = Format("%-9s %-5s %7s %10s %11s  %-4s  %s\n", "pair", "side", "input", "post-gain",
                              "post-fader", "clip", "state");
    for (const std::size_t position : selection.pairs) {
        const MeterPairName& pair = kMeterPairs[position];
        const std::size_t left = pair.leftRecord;
        // Each pair takes two rows, its left record then its right.
        for (const std::size_t record : {left, left + 1}) {
            text += Format("%-9s %-5s %7s %10s %11s  %-4s  %s\n", pair.name, SideText(record),
                           LevelDb(Word(block, record, cvwire::kMeterInput)).c_str(),
                           LevelDb(Word(block, record, cvwire::kMeterPostGain)).c_str(),
                           LevelDb(Word(block, record, cvwire::kMeterPostFader)).c_str(), ClipText(block, record),
                           MeterStateText(Word(block, record, cvwire::kMeterState)).c_str());
        }
    }
    if (!selection.sums) return text;
    // A sum record carries its level in the input word and its level after the sum's volume in the send word.
    text += Format("%-9s %7s %13s  %s\n", "sum", "level", "after-volume", "state");
    for (std::size_t sum = 0; sum < cvwire::kMeterSumRecords; ++sum) {
        const std::size_t record = cvwire::MeterRecordOfSum(sum);
        text += Format("%-9s %7s %13s  %s\n", kMeterSumNames[sum], LevelDb(Word(block, record, cvwire::kMeterInput)).c_str(),
                       LevelDb(Word(block, record, cvwire::kMeterSend)).c_str(),
                       MeterStateText(Word(block, record, cvwire::kMeterState)).c_str());
    }
    return text;
}

std::vector<std::string> WatchFrameLines(const cvwire::MeterBlock& block, const MeterSelection& selection) {
    std::vector<std::string> lines;
    for (const std::size_t position : selection.pairs) {
        const MeterPairName& pair = kMeterPairs[position];
        const std::size_t left = pair.leftRecord;
        for (const std::size_t record : {left, left + 1}) {
            // The live view draws a bar only for each channel's input word.
            const std::int32_t level = Word(block, record, cvwire::kMeterInput);
            lines.push_back(Format("%-9s %-1s |%s| %6s %-4s %s", pair.name, record % 2 == 0 ? "L" : "R",
                                   LevelBar(level, kBarWidth).c_str(), LevelDb(level).c_str(), ClipText(block, record),
                                   MeterStateText(Word(block, record, cvwire::kMeterState)).c_str()));
        }
    }
    if (!selection.sums) return lines;
    for (std::size_t sum = 0; sum < cvwire::kMeterSumRecords; ++sum) {
        const std::size_t record = cvwire::MeterRecordOfSum(sum);
        const std::int32_t level = Word(block, record, cvwire::kMeterInput);
        // The three spaces stand where a pair shows " L " or " R ", so the sum bars line up with
        // the channel bars.
        lines.push_back(Format("%-9s   |%s| %6s after volume %6s  %s", kMeterSumNames[sum],
                               LevelBar(level, kBarWidth).c_str(), LevelDb(level).c_str(),
                               LevelDb(Word(block, record, cvwire::kMeterSend)).c_str(),
                               MeterStateText(Word(block, record, cvwire::kMeterState)).c_str()));
    }
    return lines;
}

std::string FrameOutput(const std::vector<std::string>& lines, std::size_t previousLines, bool terminal) {
    std::string text;
    // ESC [ n A moves the cursor up n lines and the carriage return goes to column 0, so the new
    // frame is written over the old one; 3 previous lines give "\x1b[3A\r".
    if (terminal && previousLines > 0) text += "\x1b[" + std::to_string(previousLines) + "A\r";
    // ESC [ K erases from the cursor to the end of the line.
    for (const std::string& line : lines) text += line + (terminal ? "\x1b[K\n" : "\n");
    return text;
}

}  // namespace cvtools
