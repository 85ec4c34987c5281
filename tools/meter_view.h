// How `corvelmk meters` shows a meter block's read-out: levels in dBFS and as text bars, the state word in words,
// the one-shot table and the frames of the live view.
#pragma once

#include "shared/meter_block.h"
#include "tools/meter_pairs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cvtools {

// Level words are 16-bit linear: this is 0 dBFS, 0 is silence. The sums may reach 65536.
inline constexpr std::int32_t kMeterFullScale = 0xFFFF;
// A bar shows the top 60 dB; anything quieter leaves it empty.
inline constexpr double kMeterBarFloorDb = -60.0;

// A level word in dBFS with one decimal ("-6.0", "0.0"); "-inf" for silence (0, or a word below it).
std::string LevelDb(std::int32_t level);
// `width` characters on a dB scale from kMeterBarFloorDb to 0 dBFS: '#' as far as the level reaches, '-' beyond.
std::string LevelBar(std::int32_t level, std::size_t width);
// A record's state word: 1 playing, 0 not playing, -49 not on its clock, -1 (after a subscribe) no free slot.
std::string MeterStateText(std::int32_t state);

// The table of one read-out: per pair and side the input, post-gain and post-fader levels, the clip flag and the
// state; per sum (when chosen) its level and its level after the sum's volume, and the state.
std::string MeterTable(const cvwire::MeterBlock& block, const MeterSelection& selection);

// The lines of one frame of the live view: a bar and the dB figure per channel and per sum.
std::vector<std::string> WatchFrameLines(const cvwire::MeterBlock& block, const MeterSelection& selection);

// What to write for a frame of `lines`. On a terminal, a frame after the first (`previousLines` > 0) first moves
// the cursor back up over the frame before it, and every line clears what a longer line left behind; elsewhere the
// frames follow each other as plain lines.
std::string FrameOutput(const std::vector<std::string>& lines, std::size_t previousLines, bool terminal);

}  // namespace cvtools
