// Stable text views of one card, for people and scripts (`corvelmk board show SLOT regs|chips|audio`; the clock
// and mixer views are beside their sections, clock/clock_text.h and mixer/mixer_text.h). Each view is
// taken from one snapshot of the card and reads nothing through the register window, so looking at a card never
// acknowledges an interrupt or disturbs the driver. Lines end in '\n'; columns are fixed; hex digits upper case.
#pragma once

#include "board/board.h"
#include "board/board_state.h"

#include <string>

namespace cvboard {

// A heading, then one line per register of the card's table in offset order: the offset, the name, what a read
// would answer now, the last value the driver wrote ("-" if none since power-up) and how many writes there were:
//
//   offset register                 read       written    writes
//   0x000  status                   0x00000010 -          0
//   0x010  dma block size           0x000000FE 0x000000FF 1
std::string FormatRegisters(const Board& board);
std::string FormatRegisters(const BoardState& state);

// Per device, in chip-select order, a heading with its chip select, its role and the frames it has taken since
// power-up, then every register written since power-up in register order (number in decimal, value in hex); a
// last line counts the port's traffic:
//
//   chip 4: analog converter, frames 2
//     r01 = 0x03
//     r02 = 0x4D
//   chip 8: digital receiver, frames 0
//   chip 16: digital transmitter, frames 0
//   serial port: frames 2, more than one chip select 0, cut short 0, too long 0, wrong first byte 0, stray clock 0
std::string FormatChips(const Board& board);
std::string FormatChips(const BoardState& state);

// The data path: the engine's state, what has moved, and what every hardware input pair carries:
//
//   engine: running, run bit set, 48000 Hz, ring 256 frames
//   halves 12 (run bit clear 0, not moved 0), play reads 24, record writes 0, bus errors 0
//   input 0: silence
//   ...
//   input 7: cable:2
std::string FormatAudio(const Board& board);

}  // namespace cvboard
