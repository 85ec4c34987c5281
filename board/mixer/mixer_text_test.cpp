// `board show SLOT mixer` as text: every kind of entry decoded, the level words and clip flags, and a card with
// nothing in use; from a state written here, so every column is known.
#include "board/mixer/mixer_text.h"

#include <gtest/gtest.h>

namespace cvboard {
namespace {

TEST(BoardMixerText, ShowsEntriesInUseDecodedThenLevelWordsAndClipFlags) {
    BoardState state;
    MixerState& mixer = state.mixer;
    mixer.index = 24;
    mixer.latch = 0x2000;
    mixer.entryWrites = 280;
    mixer.table[0] = {0x0C00, 0x0400};    // playback 0 into the row
    mixer.table[9] = {0x2000, 0x1F00};    // input 1 into the row
    mixer.table[23] = {0x2000, 0xFF8F};   // the row ends into mix 8
    mixer.table[47] = {0x0001, 0xFF2C};   // a row nobody listens to
    mixer.table[48] = {0x0000, 0x0400};   // a route without a coefficient is in use too
    mixer.table[120] = {0xFFFF, 0x2F3F};  // input 2, ending into mix 3
    mixer.table[192] = {0x2000, 0x828B};  // mix 8 to output 4 left
    mixer.table[207] = {0x4000, 0x74FB};  // playback 7 to output 7 right
    mixer.table[210] = {0x1000, 0x7701};  // no source, no destination
    mixer.table[255] = {0x2000, 0x0000};  // a coefficient alone
    mixer.levels[3] = 0x0007;
    mixer.levels[24] = 0x4000;
    mixer.levels[31] = 0xFFFF;
    mixer.levels[32] = 0x8000;
    mixer.levels[56] = 0x0100;
    mixer.clip = mixerword::kClipInput1;
    EXPECT_EQ(FormatMixer(state),
              "index 24, latched coefficient 0x2000, route words written 280\n"
              "entry route  source       destination       coefficient\n"
              "    0 0x0400 playback 0   row               0x0C00 x0.3750  -8.52 dB\n"
              "    9 0x1F00 input 1      row               0x2000 x1.0000  +0.00 dB\n"
              "   23 0xFF8F input 15     mix 8 end         0x2000 x1.0000  +0.00 dB\n"
              "   47 0xFF2C input 15     row end (unused)  0x0001 x0.0001 -78.27 dB\n"
              "   48 0x0400 playback 0   row               0x0000 x0.0000   -inf dB\n"
              "  120 0x2F3F input 2      mix 3 end         0xFFFF x7.9999 +18.06 dB\n"
              "  192 0x828B mix 8        output 4 left     0x2000 x1.0000  +0.00 dB\n"
              "  207 0x74FB playback 7   output 7 right    0x4000 x2.0000  +6.02 dB\n"
              "  210 0x7701 none         ignored (0x01)    0x1000 x0.5000  -6.02 dB\n"
              "  255 0x0000 none         row               0x2000 x1.0000  +0.00 dB\n"
              "level words (peak since the last read):\n"
              "  word 3 playback 3: 0x0007\n"
              "  word 24 output 4 left: 0x4000\n"
              "  word 31 output 7 right: 0xFFFF\n"
              "  word 32 input 0: 0x8000\n"
              "  word 56 mix 8: 0x0100\n"
              "clip flags (0x84): input 0 clear, input 1 set\n");
}

TEST(BoardMixerText, APowerUpCardSaysItPlaysSilence) {
    EXPECT_EQ(FormatMixer(BoardState{}),
              "index 0, latched coefficient 0x0000, route words written 0\n"
              "no entry in use: every output plays silence\n"
              "level words: all 0\n"
              "clip flags (0x84): input 0 clear, input 1 clear\n");
}

}  // namespace
}  // namespace cvboard
