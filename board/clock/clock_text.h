// The clock section as text, for people and scripts (`corvelmk board show SLOT clock`): taken from one snapshot
// of the card, reading nothing through the register window (a look never clears the period counter's flag).
//
//   sample clock: 47999.920 Hz from the internal generator
//   generator: word 161061 (0x00027525), 47999.920 Hz
//   selection: 0x00000001 internal generator
//   frequency counter: input 2 (AES input), count 3072 = 48000 Hz
//   period counter: input 1 (internal generator), count 3332 = 48000 Hz, new reading
//   rate band: 1
//   clock mode: 2
//   word-clock termination: off
//   SyncBus master: no, the bus carries a clock
//   wordclock: off
//   aes: 48000 Hz
//   tdm: 44100 Hz +20 ppm (the machine's TDM bus)
//   syncbus: 48000.000 Hz (another card's clock)
#pragma once

#include "board/board.h"

#include <string>

namespace cvboard {

std::string FormatClock(const Board& board);

}  // namespace cvboard
