// The mixer against a reference that runs the table the slow way, frame by frame and entry by entry, written
// from the words' definitions alone (it uses nothing of mixer_words.h), and against values worked out by hand.
#include "board/mixer/mixer.h"
#include "board/mixer/mixer_test_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace cvboard {
namespace {

using Channels = std::array<std::vector<std::int32_t>, 16>;

// Each channel's vector is indexed by frame and must hold every frame that Reference and RunMixer
// read; neither checks the length.
struct Signals {
    Channels playback;
    Channels inputs;
};

// Outputs are indexed by side, so side 2o is output o left and 2o + 1 is right. The 64 level words
// are laid out as Reference fills them.
struct Mixed {
    Channels outputs;
    std::array<std::uint16_t, 64> levels{};
    std::uint32_t clip = 0;
};

// Divides by 8192, rounding half up, and saturates to 24 bits. For -5 x 12288 = -61440: adding
// 4096 gives -57344, and shifting gives -7.
std::int32_t ReferenceRound(std::int64_t x) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>((x + 4096) >> 13, -8388608, 8388607));
}

// The level is the magnitude shifted down by seven and capped. For example, 1000 gives 7, and
// -8388608 gives 65536, which caps at 0xFFFF. Words only rise here.
void Raise(std::array<std::uint16_t, 64>& levels, int word, std::int32_t sample) {
    const std::int64_t magnitude = sample < 0 ? -std::int64_t{sample} : sample;
    const auto level = static_cast<std::uint16_t>(std::min<std::int64_t>(magnitude >> 7, 0xFFFF));
    levels[word] = std::max(levels[word], level);
}

// Runs every frame through all 256 entries in turn, with no plan and no skipping, so it is the
// slow path the Mixer must match sample for sample.
Mixed Reference(const MixerTable& table, const Signals& in, std::size_t frames) {
    Mixed out;
    for (auto& side : out.outputs) side.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        // Source levels rise on every frame whether or not any entry reads them: playback c goes
        // to word c and input c to word 32 + c.
        for (int c = 0; c < 16; ++c) {
            Raise(out.levels, c, in.playback[c][f]);
            Raise(out.levels, 32 + c, in.inputs[c][f]);
            // Only input channels 0 and 1 set a flag, on bits 13 and 14, and only when a sample is
            // exactly at either end of the 24-bit range.
            if (c < 2 && (in.inputs[c][f] == 8388607 || in.inputs[c][f] == -8388608)) out.clip |= 1u << (13 + c);
        }
        // All three are fresh each frame. A mix read before its first row end in the frame reads
        // 0, a side that no entry writes is 0, and nothing carries over to the next frame.
        std::int64_t acc = 0;
        std::array<std::int32_t, 16> mix{};
        std::array<std::int32_t, 16> side{};
        for (const MixerEntry& entry : table) {
            const int channel = entry.route >> 12;
            const int kind = (entry.route >> 8) & 0xF;
            const int byte = entry.route & 0xFF;
            // Kinds other than these three contribute 0, yet the entry's destination still acts.
            const std::int32_t source = kind == 4    ? in.playback[channel][f]
                                        : kind == 15 ? in.inputs[channel][f]
                                        : kind == 2  ? mix[channel]
                                                     : 0;
            // A 24-bit sample times a 16-bit coefficient fits easily in 64 bits. The accumulator
            // is never clamped; only ReferenceRound saturates.
            const std::int64_t product = std::int64_t{source} * entry.coefficient;
            // Destination 0 adds to the row even when the source is silence or an unknown kind.
            if (byte == 0) {
                acc += product;
                continue;
            }
            // The top three bits pick the pair. For 0x8F, n = 4 and the low bits 0x0F give mix 8;
            // 0x9B gives side 9, output 4 right.
            const int n = byte >> 5;
            switch (byte & 0x1F) {
            case 0x0F:
            case 0x1F: {
                const int target = 2 * n + ((byte & 0x1F) == 0x1F ? 1 : 0);
                // The row end adds its own product before rounding. Every row end raises word 48 +
                // target, so that word keeps the peak of all of them in the frame.
                mix[target] = ReferenceRound(acc + product);
                Raise(out.levels, 48 + target, mix[target]);
                acc = 0;
                break;
            }
            case 0x0B:
                // An output takes only its own product, not the row under way, which goes on
                // accumulating. A later entry for the same side overwrites this one.
                side[2 * n] = ReferenceRound(product);
                break;
            case 0x1B:
                side[2 * n + 1] = ReferenceRound(product);
                break;
            case 0x02:
            case 0x0C:
                // These two destinations end the row with nothing stored.
                acc = 0;
                break;
            default:
                // Any other destination neither adds nor ends the row, so the accumulator carries
                // on into the next entry.
                break;
            }
        }
        // Output levels come from each side's final value, 0 included, so they go on word 16 + s
        // after every entry has run.
        for (int s = 0; s < 16; ++s) {
            out.outputs[s][f] = side[s];
            Raise(out.levels, 16 + s, side[s]);
        }
    }
    return out;
}

// Runs `table` on `mixer` over the signals in blocks of `blocks` frames each, one after the other.
Mixed RunMixer(Mixer& mixer, MixerState& state, const MixerTable& table, const Signals& in,
               const std::vector<std::size_t>& blocks) {
    // Levels and clip start from zero so the comparison sees only this run. The mixer keeps its
    // compiled plan, so a new table here replaces the old one between two blocks.
    state.table = table;
    state.levels = {};
    state.clip = 0;
    Mixed out;
    std::size_t frames = 0;
    for (std::size_t b : blocks) frames += b;
    for (auto& side : out.outputs) side.assign(frames, 0x5A5A5A);  // every frame must be written
    std::size_t at = 0;
    // Each block's pointers are advanced by the frames before it, so the blocks cover the signals
    // end to end without gaps.
    for (std::size_t b : blocks) {
        MixerBlock block;
        block.frames = b;
        for (int c = 0; c < 16; ++c) {
            block.playback[c] = in.playback[c].data() + at;
            block.inputs[c] = in.inputs[c].data() + at;
            block.outputs[c] = out.outputs[c].data() + at;
        }
        mixer.Run(block);
        at += b;
    }
    out.levels = state.levels;
    out.clip = state.clip;
    return out;
}

// Random 24-bit samples, with full scale now and then, on every channel but those listed as silent. Some
// channels fall silent or start late, so a source is silent in some parts of a block and not in others.
Signals RandomSignals(std::size_t frames, std::uint32_t seed, std::vector<int> silentPlayback = {},
                      std::vector<int> silentInputs = {}) {
    // The signal depends only on the seed, so a failing case repeats exactly.
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int32_t> sample(-8388608, 8388607);
    Signals s;
    auto fill = [&](Channels& channels, const std::vector<int>& silent) {
        for (int c = 0; c < 16; ++c) {
            channels[c].assign(frames, 0);
            if (std::find(silent.begin(), silent.end(), c) != silent.end()) continue;
            // Channels 1, 5, 9 and 13 start at frame 100, and 2, 6, 10 and 14 stop at 400. With
            // blocks of 1, 37, 300 and 513 frames, they go silent or start partway through a
            // block.
            const std::size_t from = c % 4 == 1 ? 100 : 0;
            const std::size_t to = c % 4 == 2 ? 400 : frames;
            for (std::size_t f = from; f < to; ++f) {
                // On average one frame in 64 is positive full scale, one is negative full scale,
                // six are small values within ±299, and the rest span the whole range.
                const std::uint32_t pick = random() % 64;
                channels[c][f] = pick == 0   ? 8388607
                                 : pick == 1 ? -8388608
                                 : pick < 8  ? sample(random) % 300
                                             : sample(random);
            }
        }
    };
    fill(s.playback, silentPlayback);
    fill(s.inputs, silentInputs);
    return s;
}

constexpr std::uint16_t R(std::uint32_t kind, int channel, std::uint8_t destination) {
    return mixerword::Route(kind, channel, destination);
}
constexpr std::uint32_t kPlay = mixerword::kKindPlayback;
constexpr std::uint32_t kIn = mixerword::kKindInput;
constexpr std::uint32_t kMix = mixerword::kKindMix;

// Entries past those given stay all zero: coefficient 0 on route 0, which only adds silence to a
// row.
MixerTable Table(std::initializer_list<MixerEntry> entries) {
    MixerTable table{};
    std::copy(entries.begin(), entries.end(), table.begin());
    return table;
}

MixerTable RandomTable(std::uint32_t seed) {
    std::mt19937 random(seed);
    // Listing 0x00 four times makes accumulation common. The rest mix row ends, output sides,
    // unused ends and destinations that neither category matches.
    const std::uint8_t destinations[] = {0x00, 0x00, 0x00, 0x00, 0x0F, 0x1F, 0x2F, 0xFF, 0x0B, 0x1B,
                                         0x6B, 0xFB, 0x02, 0x2C, 0xEC, 0x22, 0x01, 0x20, 0x4A, 0xE5};
    // 0, 7 and 14 are kinds the reference treats as silence.
    const std::uint32_t kinds[] = {4, 4, 15, 15, 2, 2, 2, 0, 7, 14};
    const std::uint16_t coefficients[] = {0, 8192, 4096, 1, 65535, 12345};
    MixerTable table{};
    for (MixerEntry& entry : table) {
        // Half the coefficients come from the list, which includes 0 and the 16-bit maximum; the
        // rest are any 16-bit value.
        const auto coefficient =
            random() % 2 ? coefficients[random() % 6] : static_cast<std::uint16_t>(random());
        entry = {coefficient, R(kinds[random() % 10], static_cast<int>(random() % 16), destinations[random() % 20])};
    }
    return table;
}

// The output check stops at the first differing frame, so one bad row cannot flood the log; every
// level word is then checked on its own.
void ExpectSame(const Mixed& got, const Mixed& want) {
    for (int s = 0; s < 16; ++s) {
        for (std::size_t f = 0; f < want.outputs[s].size(); ++f) {
            ASSERT_EQ(got.outputs[s][f], want.outputs[s][f]) << "output side " << s << " frame " << f;
        }
    }
    for (int w = 0; w < 64; ++w) EXPECT_EQ(got.levels[w], want.levels[w]) << "level word " << w;
    EXPECT_EQ(got.clip, want.clip);
}

TEST(BoardMixer, EveryTableMixesAsTheEntryByEntryReferenceDoes) {
    struct Case {
        std::string name;
        MixerTable table;
        Signals signals;
    };
    // 851 frames, cut into the same four blocks for every case.
    constexpr std::size_t kFrames = 1 + 37 + 300 + 513;  // parts of every length, across the mixer's own
    std::vector<Case> cases = {
        {"power-up: silence everywhere", MixerTable{}, RandomSignals(kFrames, 1)},
        {"direct routes at several factors, the later entry of a side winning",
         Table({{8192, R(kPlay, 0, 0x0B)},  {4096, R(kPlay, 1, 0x1B)},  {16384, R(kIn, 3, 0x2B)},
                {65535, R(kIn, 4, 0x3B)},   {1, R(kPlay, 15, 0xFB)},    {4097, R(kIn, 15, 0xEB)},
                {8192, R(kPlay, 2, 0x4B)},  {0, R(kPlay, 3, 0x4B)},     {8192, R(kIn, 0, 0x5B)},
                {3000, R(kIn, 1, 0x5B)}}),
         RandomSignals(kFrames, 2)},
        {"the driver's rows with mix owners feeding outputs", testing::DriverLayoutTable(8),
         RandomSignals(kFrames, 3, {5}, {2, 3, 9})},
        {"mix results read before, at and after their row end",
         Table({{8192, R(kMix, 8, 0x8B)},     // output 4 left: mix 8 before any row end, 0
                {2000, R(kPlay, 0, 0x00)},    // row: playback 0 ...
                {3000, R(kMix, 8, 0x8F)},     // ... and mix 8 (still 0), ending into mix 8
                {8192, R(kMix, 8, 0x9B)},     // output 4 right: the row's result
                {8192, R(kMix, 8, 0x00)},     // row: mix 8 ...
                {5000, R(kPlay, 1, 0x00)},    // ... and playback 1,
                {7000, R(kMix, 8, 0x8F)},     // ... and mix 8 as it was, ending into mix 8 again
                {8192, R(kMix, 8, 0xAB)},     // output 5 left: the second value
                {9000, R(kMix, 9, 0x9F)},     // a row of mix 9 alone, ending into mix 9: 0
                {8192, R(kMix, 9, 0xBB)}}),  // output 5 right: 0
         RandomSignals(kFrames, 4)},
        {"24-bit saturation both ways; the accumulator itself never saturates",
         Table({{65535, R(kIn, 0, 0x00)}, {65535, R(kIn, 0, 0x00)}, {8192, R(kIn, 1, 0x0F)},  // mix 0
                {65535, R(kIn, 0, 0x00)}, {65535, R(kIn, 0, 0x00)}, {65535, R(kIn, 1, 0x00)},
                {65535, R(kIn, 1, 0x00)}, {8192, R(kPlay, 3, 0x1F)},  // mix 1: huge terms that cancel
                {8192, R(kMix, 0, 0x0B)}, {8192, R(kMix, 1, 0x1B)}, {65535, R(kPlay, 2, 0x2B)}}),
         [] {
             // Input 0 sits at full scale and input 1 at its negative, except that every third
             // frame swaps them to -8388608 and 8388607. Mix 0's two 65535 terms overflow full
             // scale many times over and saturate. In mix 1, 131070 x (in0 + in1) is 0 or -131070,
             // so huge intermediate sums cancel and playback 3 carries through.
             Signals s = RandomSignals(kFrames, 5);
             for (std::size_t f = 0; f < kFrames; ++f) {
                 const bool positive = f % 3 != 0;
                 s.inputs[0][f] = positive ? 8388607 : -8388608;
                 s.inputs[1][f] = positive ? -8388607 : 8388607;
             }
             return s;
         }()},
        {"unknown kinds are silence, unknown destinations are ignored and end no row",
         Table({{8192, R(kPlay, 0, 0x00)},   {8192, R(0, 1, 0x00)},    {8192, R(kPlay, 1, 0x01)},
                {8192, R(kPlay, 2, 0x20)},   {8192, R(7, 3, 0x0F)},    {8192, R(kPlay, 4, 0x0B)},
                {8192, R(kIn, 5, 0x4A)},     {8192, R(1, 0, 0x0B)},    {8192, R(kMix, 0, 0x1B)},
                {8192, R(kPlay, 6, 0xE5)},   {8192, R(14, 6, 0x3B)},   {8192, R(kPlay, 6, 0x00)},
                {8192, R(kPlay, 7, 0x2C)},   {8192, R(kPlay, 8, 0x00)}, {8192, R(kPlay, 9, 0x02)},
                {8192, R(kPlay, 10, 0x1F)},  {8192, R(kMix, 1, 0x2B)}}),
         RandomSignals(kFrames, 6)},
    };
    for (std::uint32_t seed = 10; seed < 16; ++seed) {
        cases.push_back({"random table " + std::to_string(seed), RandomTable(seed),
                         RandomSignals(kFrames, seed, {static_cast<int>(seed % 16)}, {static_cast<int>(seed % 5)})});
    }
    // One mixer for every case: each table replaces the one before it between two blocks, as the driver's
    // writes between two halves do.
    MixerState state;
    // A single mixer runs every case in turn, so each case also checks that a changed table is
    // picked up on the next block.
    Mixer mixer(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run through the mixer in four blocks and compared with the reference over all frames at
        // once.
        const Mixed got = RunMixer(mixer, state, c.table, c.signals, {1, 37, 300, 513});
        ExpectSame(got, Reference(c.table, c.signals, kFrames));
    }
}

TEST(BoardMixer, RoundsHalfUpAndSaturatesAsWorkedOutByHand) {
    struct Case {
        std::int32_t sample;
        std::uint16_t coefficient;
        std::int32_t out;
    };
    const Case cases[] = {
        {1, 4096, 1},                    // 0.5 rounds up
        {-1, 4096, 0},                   // -0.5 rounds up too
        {-1, 4097, -1},
        {-5, 12288, -7},                 // -7.5
        {3, 2731, 1},                    // 8193 / 8192
        {-8388608, 8192, -8388608},      // unity is the sample itself
        {8388607, 8193, 8388607},        // just above unity saturates
        {-8388608, 65535, -8388608},
        {4194304, 16384, 8388607},       // x2 of half scale is one above full scale
        {1000, 0, 0},
    };
    // One mixer serves all cases. Each case writes a new table into the state, so the next Run
    // follows it.
    MixerState state;
    Mixer mixer(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sample << " x " << c.coefficient);
        // The same product reaches output 0 left directly and output 0 right through mix 0. The
        // 0-coefficient row end adds nothing, so both must round alike.
        state.table = Table({{c.coefficient, R(kIn, 0, 0x0B)},                                // output 0 left
                             {c.coefficient, R(kIn, 0, 0x00)}, {0, R(kIn, 0, 0x0F)},          // mix 0
                             {8192, R(kMix, 0, 0x1B)}});                                     // output 0 right
        std::vector<std::int32_t> input(1, c.sample);
        std::vector<std::int32_t> silence(1, 0);
        // With a one-frame block, each output side is a single element of this array.
        std::array<std::int32_t, 16> out{};
        MixerBlock block;
        block.frames = 1;
        for (int ch = 0; ch < 16; ++ch) {
            block.playback[ch] = silence.data();
            block.inputs[ch] = ch == 0 ? input.data() : silence.data();
            block.outputs[ch] = &out[ch];
        }
        mixer.Run(block);
        EXPECT_EQ(out[0], c.out) << "output entry";
        // Mix 0 reaches output 0 right at 8192, which is unity, so rounding it again changes
        // nothing.
        EXPECT_EQ(out[1], c.out) << "row end";
    }
}

}  // namespace
}  // namespace cvboard
