// The on-board mixer as text, for people and scripts (`corvelmk board show SLOT mixer`): taken from one snapshot
// of the card, reading nothing through the register window (a look clears no level word and no clip flag).
//
// A line of the write protocol's state, then every entry in use (coefficient or route word not 0) in index order
// with its route word decoded, then the level words that are not 0 and the clip flags:
//
//   index 0, latched coefficient 0x2000, route words written 208
//   entry route  source       destination       coefficient
//       0 0x0400 playback 0   row               0x0C00 x0.3750  -8.52 dB
//      23 0xFF8F input 15     mix 8 end         0x2000 x1.0000  +0.00 dB
//     192 0x828B mix 8        output 4 left     0x2000 x1.0000  +0.00 dB
//     200 0x7401 playback 7   ignored (0x01)    0x1000 x0.5000  -6.02 dB
//   level words (peak since the last read):
//     word 24 output 4 left: 0x4000
//     word 32 input 0: 0x8000
//   clip flags (0x84): input 0 set, input 1 clear
//
// A card with no entry in use says so ("no entry in use: every output plays silence"), and one with every
// level word at 0 says "level words: all 0".
#pragma once

#include "board/board.h"
#include "board/board_state.h"

#include <string>

namespace cvboard {

std::string FormatMixer(const Board& board);
std::string FormatMixer(const BoardState& state);

}  // namespace cvboard
