// The conversion routines on a ring of their own: the sample arithmetic of every routine, the channel layout of
// the ring areas, wrapping of the ring position inside one call, and the silence routine.
#include "driver/audio/conversion/sample_conversion.h"

#include "driver/core/audio_model/dma_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace corvelmk {
namespace {

constexpr ULONG kAreas = 48;

class SampleConversionTest : public ::testing::Test {
protected:
    // A pair whose first channel is DMA channel `dmaChannel`, on a ring of 48 areas of `length` words filled
    // with a marker, so words a routine must not touch are seen.
    void Place(ULONG length, LONG dmaChannel, LONG direction, LONG channels) {
        // Every call rebuilds the whole setup: the engine's ring length, a ring of 48 areas
        // refilled with the marker, and a pair whose start, position and silence pointer all sit
        // at area `dmaChannel`. framesToWrap is the full area, because the position is at the
        // area's first frame.
        engine_ = {};
        engine_.ringLength = length;
        ring_.assign(kAreas * length, kUntouched);
        pair_ = {};
        pair_.engine = &engine_;
        pair_.direction = direction;
        pair_.dmaChannel = dmaChannel;
        pair_.streamChannels = channels;
        // Area c starts c x length words into the ring. With dmaChannel 34 and a mono pair, the
        // areas used are 34-35 and area 36 stays marked. 48 areas cover every placement in these
        // tests.
        pair_.ringStart = ring_.data() + static_cast<size_t>(dmaChannel) * length;
        pair_.ringPosition = pair_.ringStart;
        pair_.framesToWrap = static_cast<LONG>(length);
        pair_.silencePosition = pair_.ringStart;
    }
    // Channel `channel` of the pair lives `channel` areas past ringStart, so Word(1, 3) is
    // ringStart[length + 3].
    ULONG& Word(LONG channel, ULONG frame) { return pair_.ringStart[channel * engine_.ringLength + frame]; }
    void Convert(const std::vector<UCHAR>& client, LONG frames) {
        // The copy is exactly as long as the frames, so a routine that reads or writes past the
        // last frame goes beyond the vector's end.
        client_ = std::vector<UCHAR>(client.begin(), client.end());  // exactly as long as the frames
        PUCHAR at = client_.data();
        // convert receives the client pointer by address and moves it on. advanced_ records how
        // many client bytes it stepped over.
        pair_.convert(pair_, &at, frames);
        advanced_ = at - client_.data();
    }

    // A marker that no conversion in these tests produces, so a word still holding it was never
    // written.
    static constexpr ULONG kUntouched = 0xA5A5A5A5;
    DmaEngine engine_{};
    ChannelPair pair_{};
    std::vector<ULONG> ring_;
    std::vector<UCHAR> client_;
    std::ptrdiff_t advanced_ = 0;
};

// Low byte first: LittleEndian(0x123456, 3) gives 56 34 12.
std::vector<UCHAR> LittleEndian(std::uint32_t value, int bytes) {
    std::vector<UCHAR> out;
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<UCHAR>(value >> (8 * b)));
    return out;
}

TEST_F(SampleConversionTest, PlayRoutinesTurnClientSamplesIntoRingWords) {
    struct Case {
        ULONG bytes;
        std::uint32_t sample;
        ULONG word;
    };
    // Traced through (v + 128) << 16 for 1 byte, v << 8 for 2, v for 3 and v >> 8 for 4: 0xFF
    // gives 0x17F << 16 = 0x017F0000, and 0x12345678 gives 0x00123456, with the low byte dropped.
    const Case cases[] = {
        {1, 0x00, 0x00800000}, {1, 0x80, 0x01000000}, {1, 0xFF, 0x017F0000}, {1, 0x7F, 0x00FF0000},
        {2, 0x8000, 0x00800000}, {2, 0x7FFF, 0x007FFF00}, {2, 0xFFFF, 0x00FFFF00}, {2, 0x0001, 0x00000100},
        {3, 0x123456, 0x00123456}, {3, 0xFFFFFF, 0x00FFFFFF}, {3, 0x800000, 0x00800000},
        {4, 0xFFFFFFFF, 0x00FFFFFF}, {4, 0x12345678, 0x00123456}, {4, 0x000000FF, 0x00000000},
        {4, 0x80000000, 0x00800000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, sample 0x" << std::hex << c.sample);
        // Areas 32-33 on a 16-frame ring. framesPending starts at 16 so that its drop by two can
        // be checked.
        Place(16, 32, kPairPlay, 2);
        pair_.framesPending = 16;
        // The format gives the sample size in bytes and a frame of two samples.
        ASSERT_TRUE(SelectConversion(pair_, {kFormatTagPcm, 2, 48000, c.bytes, 2 * c.bytes, 0, 0}));
        // Frame 0 carries the sample on the left, frame 1 on the right; the other channel holds a zero sample.
        const std::vector<UCHAR> sample = LittleEndian(c.sample, static_cast<int>(c.bytes));
        // For 8-bit the zero sample is 0x80, which the play arithmetic turns into 0x01000000, not
        // 0.
        const std::vector<UCHAR> zero = LittleEndian(c.bytes == 1 ? 0x80 : 0, static_cast<int>(c.bytes));
        std::vector<UCHAR> client;
        // Frame 0 is (sample, zero) and frame 1 is (zero, sample), so each channel area gets the
        // case's word in a different frame.
        for (const auto* part : {&sample, &zero, &zero, &sample}) client.insert(client.end(), part->begin(), part->end());
        Convert(client, 2);
        EXPECT_EQ(Word(0, 0), c.word);
        EXPECT_EQ(Word(1, 0), c.bytes == 1 ? 0x01000000u : 0u);
        EXPECT_EQ(Word(0, 1), c.bytes == 1 ? 0x01000000u : 0u);
        EXPECT_EQ(Word(1, 1), c.word);
        // Only two frames were converted, so frame 2 must keep the marker.
        EXPECT_EQ(Word(0, 2), kUntouched);
        EXPECT_EQ(advanced_, 4 * static_cast<std::ptrdiff_t>(c.bytes));
        EXPECT_EQ(pair_.framesPending, 14);
        EXPECT_EQ(pair_.ringPosition, pair_.ringStart + 2);
        // Two frames taken from a full area of 16 leave 14 before the wrap.
        EXPECT_EQ(pair_.framesToWrap, 14);
    }
}

TEST_F(SampleConversionTest, CaptureRoutinesTurnRingWordsIntoClientSamples) {
    struct Case {
        ULONG bytes;
        ULONG word;
        std::uint32_t sample;
    };
    // 1-byte capture is (signed word >> 16) - 128. For 0xFF123456 the arithmetic shift gives -238,
    // and -238 - 128 = -366, whose low byte is 0x92. For 4 bytes, word << 8 drops the top byte:
    // 0x7F123456 gives 0x12345600.
    const Case cases[] = {
        {1, 0x00800000, 0x00}, {1, 0x007F0000, 0xFF}, {1, 0x00000000, 0x80}, {1, 0xFF123456, 0x92},
        {2, 0xFF123456, 0x1234}, {2, 0x00800000, 0x8000}, {2, 0x000000FF, 0x0000},
        {3, 0xFF123456, 0x123456}, {3, 0x00FFFFFF, 0xFFFFFF},
        {4, 0x00FFFFFF, 0xFFFFFF00}, {4, 0x7F123456, 0x12345600}, {4, 0x00800000, 0x80000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, word 0x" << std::hex << c.word);
        Place(16, 2, kPairRecord, 2);
        ASSERT_TRUE(SelectConversion(pair_, {kFormatTagPcm, 2, 48000, c.bytes, 2 * c.bytes, 0, 0}));
        Word(0, 0) = c.word;
        // A zero right-channel word must come back as the zero sample: 0x80 for 8-bit, 0
        // otherwise.
        Word(1, 0) = 0;
        // Two frames of 0xEE but a one-frame transfer, so the second frame shows whether anything
        // past the transfer was written.
        Convert(std::vector<UCHAR>(4 * c.bytes, 0xEE), 1);
        EXPECT_EQ(std::vector<UCHAR>(client_.begin(), client_.begin() + c.bytes),
                  LittleEndian(c.sample, static_cast<int>(c.bytes)));
        EXPECT_EQ(std::vector<UCHAR>(client_.begin() + c.bytes, client_.begin() + 2 * c.bytes),
                  LittleEndian(c.bytes == 1 ? 0x80 : 0, static_cast<int>(c.bytes)));
        // The second frame's bytes stay as they were.
        EXPECT_EQ(client_[2 * c.bytes], 0xEE);
        EXPECT_EQ(advanced_, 2 * static_cast<std::ptrdiff_t>(c.bytes));
    }
}

// Every sample size and channel count (those with loops of their own and the others) lays channel j of frame i
// at i + j x L, and reads it back from there. The client buffer ends exactly with the last frame.
TEST_F(SampleConversionTest, EveryChannelCountUsesItsOwnAreaPerChannel) {
    // The same per-size arithmetic as the play cases above, applied to a whole sample.
    const auto wordOf = [](ULONG bytes, std::uint32_t sample) -> ULONG {
        switch (bytes) {
        case 1: return (sample + 128u) << 16;
        case 2: return sample << 8;
        case 3: return sample;
        default: return sample >> 8;
        }
    };
    for (ULONG bytes : {1u, 2u, 3u, 4u}) {
        // 8 channels reaches the group-of-eight forms, 12 is a wider stream, and the rest go
        // through the general loops.
        for (LONG channels : {2, 3, 4, 5, 6, 8, 12}) {
            SCOPED_TRACE(::testing::Message() << bytes << " bytes, " << channels << " channels");
            const LONG frames = 37;  // more than two blocks of 16 frames, and a tail
            const StreamFormat format = {kFormatTagPcm, static_cast<ULONG>(channels), 48000, bytes,
                                         static_cast<ULONG>(channels) * bytes, 0, 0};
            // For 4 bytes only the top three bytes survive play (v >> 8), so the low byte is
            // cleared to let the round trip compare equal. Other sizes keep their full width, for
            // example 0xFFFF for 2 bytes.
            const std::uint32_t mask = bytes == 4 ? 0xFFFFFF00u : (1u << (8 * bytes)) - 1;
            const auto sampleAt = [&](LONG i, LONG j) {
                // (64j + i + 1) repeated in every byte, then masked. Channel 1, frame 2 gives 67 =
                // 0x43, so 0x43434343 before the mask.
                return (static_cast<std::uint32_t>(64 * j + i + 1) * 0x01010101u) & mask;
            };
            Place(64, 0, kPairPlay, channels);
            ASSERT_TRUE(SelectConversion(pair_, format));
            std::vector<UCHAR> client;
            for (LONG i = 0; i < frames; ++i) {
                for (LONG j = 0; j < channels; ++j) {
                    const auto part = LittleEndian(sampleAt(i, j), static_cast<int>(bytes));
                    client.insert(client.end(), part.begin(), part.end());
                }
            }
            Convert(client, frames);
            for (LONG j = 0; j < channels; ++j) {
                for (LONG i = 0; i < frames; ++i) EXPECT_EQ(Word(j, i), wordOf(bytes, sampleAt(i, j))) << j << "," << i;
                // The word just past the last frame in each area must be untouched, and so must
                // the first word of the area after the last channel.
                EXPECT_EQ(Word(j, frames), kUntouched);
            }
            EXPECT_EQ(Word(channels, 0), kUntouched);

            // And back: the record routine reads the same layout into the same interleaved bytes.
            pair_.direction = kPairRecord;
            // Capture starts again at the area's first frame, so framesToWrap goes back to the
            // full 64. The routine is selected again because the direction changed.
            pair_.ringPosition = pair_.ringStart;
            pair_.framesToWrap = 64;
            ASSERT_TRUE(SelectConversion(pair_, format));
            Convert(std::vector<UCHAR>(client.size(), 0), frames);
            // Play followed by capture must reproduce the client bytes exactly. For 8-bit, ((v +
            // 128) << 16 >> 16) - 128 = v.
            EXPECT_EQ(client_, client);
        }
    }
}

TEST_F(SampleConversionTest, ATransferPastTheAreaEndWrapsInsideTheCall) {
    Place(8, 0, kPairPlay, 2);
    ASSERT_TRUE(SelectConversion(pair_, {kFormatTagPcm, 2, 48000, 2, 4, 0, 0}));
    // Two frames remain before the area end. Frames 1-2 land in words 6-7, and frames 3-5 wrap to
    // words 0-2 within the same call.
    pair_.ringPosition = pair_.ringStart + 6;
    pair_.framesToWrap = 2;
    pair_.framesPending = 8;
    std::vector<UCHAR> client;
    for (int i = 1; i <= 5; ++i) {
        for (int j = 0; j < 2; ++j) {
            const auto part = LittleEndian(static_cast<std::uint32_t>(0x10 * j + i), 2);
            client.insert(client.end(), part.begin(), part.end());
        }
    }
    Convert(client, 5);
    // 16-bit play is v << 8, so left sample i becomes i << 8. The right sample 0x10 + i is the
    // same word plus 0x10 << 8. Words 3-5 are never reached.
    const ULONG expectLeft[8] = {3 << 8, 4 << 8, 5 << 8, kUntouched, kUntouched, kUntouched, 1 << 8, 2 << 8};
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(Word(0, i), expectLeft[i]) << i;
        EXPECT_EQ(Word(1, i), expectLeft[i] == kUntouched ? kUntouched : expectLeft[i] + (0x10 << 8)) << i;
    }
    // After the wrap the position is three frames in, 8 - 3 = 5 frames remain before the next
    // wrap, 8 - 5 = 3 frames are still pending, and five 4-byte frames were read.
    EXPECT_EQ(pair_.ringPosition, pair_.ringStart + 3);
    EXPECT_EQ(pair_.framesToWrap, 5);
    EXPECT_EQ(pair_.framesPending, 3);
    EXPECT_EQ(advanced_, 20);
}

TEST_F(SampleConversionTest, ATransferEndingAtTheAreaEndWrapsThePositionToTheRingStart) {
    Place(8, 0, kPairRecord, 2);
    ASSERT_TRUE(SelectConversion(pair_, {kFormatTagPcm, 2, 48000, 4, 8, 0, 0}));
    // Three frames from word 5 end exactly at the area end.
    pair_.ringPosition = pair_.ringStart + 5;
    pair_.framesToWrap = 3;
    Convert(std::vector<UCHAR>(24), 3);
    EXPECT_EQ(pair_.ringPosition, pair_.ringStart);
    EXPECT_EQ(pair_.framesToWrap, 8);
    // Place zeroed framesPending, so three frames take it to -3. The count is decremented with no
    // floor.
    EXPECT_EQ(pair_.framesPending, -3);
}

TEST_F(SampleConversionTest, AMonoPlayStreamFillsBothChannelsOfThePair) {
    for (ULONG bytes : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(bytes);
        // A mono stream on areas 34-35. Each client sample is written to both areas, and area 36
        // stays marked.
        Place(16, 34, kPairPlay, 1);
        ASSERT_TRUE(SelectConversion(pair_, {kFormatTagPcm, 1, 48000, bytes, bytes, 0, 0}));
        const std::uint32_t sample = bytes == 4 ? 0x12345678 : bytes == 3 ? 0x123456 : bytes == 2 ? 0x1234 : 0x12;
        std::vector<UCHAR> client;
        for (int i = 0; i < 3; ++i) {
            const auto part = LittleEndian(sample, static_cast<int>(bytes));
            client.insert(client.end(), part.begin(), part.end());
        }
        Convert(client, 3);
        // 0x12345678 >> 8 and 0x123456 both give 0x00123456. 0x1234 << 8 gives 0x00123400, and
        // (0x12 + 128) << 16 gives 0x00920000.
        const ULONG word = bytes == 4 ? 0x00123456 : bytes == 3 ? 0x00123456 : bytes == 2 ? 0x00123400 : 0x00920000;
        for (ULONG i = 0; i < 3; ++i) {
            EXPECT_EQ(Word(0, i), word);
            EXPECT_EQ(Word(1, i), word);
        }
        EXPECT_EQ(Word(2, 0), kUntouched);
        // One sample a frame, so three frames advance the client by three samples.
        EXPECT_EQ(advanced_, 3 * static_cast<std::ptrdiff_t>(bytes));
    }
}

// The first pair of group 3 (record channels 8 and 9) carrying a 4-channel stream reads areas 8-11.
TEST_F(SampleConversionTest, AFourChannelStreamOnTheTdmGroupsFirstPairReadsAreasEightToEleven) {
    // The pair starts at area 8 of a 256-frame ring.
    Place(256, 8, kPairRecord, 4);
    ASSERT_TRUE(SelectConversion(pair_, {kFormatTagPcm, 4, 48000, 2, 8, 0, 0}));
    // Frame 0 of every area holds area << 8. 16-bit capture is word >> 8, so each sample equals
    // the number of the area it came from.
    for (ULONG area = 0; area < kAreas; ++area) ring_[area * 256] = area << 8;
    Convert(std::vector<UCHAR>(8), 1);
    const std::vector<UCHAR> expected = {8, 0, 9, 0, 10, 0, 11, 0};
    EXPECT_EQ(client_, expected);
}

// The arithmetic of one sample, written out frame by frame: the reference that the routines' vector forms must
// match word for word and byte for byte.
ULONG ReferenceWord(ULONG bytes, const UCHAR* s) {
    std::uint32_t v = 0;
    // Gathers the sample little-endian from its bytes, then applies the per-size arithmetic.
    for (ULONG b = 0; b < bytes; ++b) v |= static_cast<std::uint32_t>(s[b]) << (8 * b);
    switch (bytes) {
    case 1: return (v + 128u) << 16;
    case 2: return v << 8;
    case 3: return v;
    default: return v >> 8;
    }
}

void ReferenceSample(ULONG bytes, ULONG word, UCHAR* d) {
    std::uint32_t v = 0;
    switch (bytes) {
    // The signed shift keeps negative values: 0x00000000 gives 0 - 128 = -128, which is stored as
    // 0x80.
    case 1: v = static_cast<std::uint32_t>((static_cast<std::int32_t>(word) >> 16) - 128); break;
    case 2: v = word >> 8; break;
    case 3: v = word; break;
    default: v = word << 8; break;
    }
    for (ULONG b = 0; b < bytes; ++b) d[b] = static_cast<UCHAR>(v >> (8 * b));
}

// Random samples and ring words through every routine, for channel counts 1-8, 12 and 16, frame counts around the
// vector widths and past the unrolled loops (128 frames and more in one chunk, on a longer ring), every client
// alignment up to 8 bytes and ring positions that wrap inside the call, on every instruction set the processor
// has (each narrower one forced in turn). The client bytes sit at the very end of their buffer, so a read or write
// past the last frame is caught.
class SampleConversionVectorTest : public ::testing::TestWithParam<int> {
protected:
    // A level other than the one requested is read as the processor lacking that instruction set.
    void SetUp() override {
        if (LimitConversionLevel(GetParam()) != GetParam()) GTEST_SKIP() << "the processor lacks this instruction set";
    }
    // Restores the widest level (2, AVX-512 in the name table) so later tests run with full
    // selection.
    void TearDown() override { LimitConversionLevel(kWidest); }
    static constexpr int kWidest = 2;
};

TEST_P(SampleConversionVectorTest, EveryRoutineMatchesTheFrameByFrameReference) {
    // Frame counts on a ring of 64 frames, and on one of 512 for the long chunks.
    std::vector<std::pair<ULONG, LONG>> transfers;
    for (LONG frames : {1, 3, 4, 7, 8, 9, 12, 15, 16, 17, 31, 45, 64, 100}) transfers.emplace_back(64, frames);
    for (LONG frames : {128, 143, 300, 511}) transfers.emplace_back(512, frames);
    // A fixed seed, so every run converts the same data.
    std::mt19937 random(20261213);
    const auto randomByte = [&] { return static_cast<UCHAR>(random() & 0xFF); };
    struct Kind {
        LONG direction;
        bool mono;
    };
    for (const Kind kind : {Kind{kPairPlay, false}, Kind{kPairPlay, true}, Kind{kPairRecord, false}}) {
        for (ULONG bytes : {1u, 2u, 3u, 4u}) {
            for (LONG channels : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16}) {
                // Mono applies only to 1-channel play. Record runs every channel count including
                // 1, and play without mono runs 2 and up.
                if (kind.mono != (channels == 1 && kind.direction == kPairPlay)) continue;
                for (const auto& [length, frames] : transfers) {
                    for (SIZE_T offset = 0; offset < 8; ++offset) {
                        // Start inside the area so that most transfers wrap once, some twice, some not at all.
                        const LONG start = static_cast<LONG>((static_cast<ULONG>(frames) * 7 + offset * 13) % length);
                        SCOPED_TRACE(::testing::Message() << (kind.direction == kPairPlay ? "play " : "record ")
                                                          << bytes << " bytes, " << channels << " channels, " << frames
                                                          << " frames, offset " << offset << ", start " << start);
                        const SIZE_T clientBytes = static_cast<SIZE_T>(frames) * channels * bytes;
                        // `offset` misaligns the client by 0-7 bytes, and the client bytes end
                        // exactly at the buffer's end.
                        std::vector<UCHAR> buffer(offset + clientBytes);
                        for (UCHAR& b : buffer) b = randomByte();
                        // Two extra random areas: the mono copy lands in area 1, and any stray
                        // write past the last channel's area changes words that the full-ring
                        // compare checks.
                        std::vector<ULONG> ring((static_cast<SIZE_T>(channels) + 2) * length);
                        for (ULONG& w : ring) w = static_cast<ULONG>(random());

                        DmaEngine engine{};
                        engine.ringLength = length;
                        ChannelPair pair{};
                        pair.engine = &engine;
                        pair.direction = kind.direction;
                        pair.streamChannels = channels;
                        pair.ringStart = ring.data();
                        pair.ringPosition = ring.data() + start;
                        pair.framesToWrap = static_cast<LONG>(length) - start;
                        // An arbitrary starting count, checked below to drop by exactly `frames`.
                        pair.framesPending = 200;
                        ASSERT_TRUE(SelectConversion(pair, {kFormatTagPcm, static_cast<ULONG>(channels), 48000, bytes,
                                                            static_cast<ULONG>(channels) * bytes, 0, 0}));

                        // The reference on copies.
                        std::vector<ULONG> expectRing = ring;
                        std::vector<UCHAR> expectClient = buffer;
                        ULONG at = static_cast<ULONG>(start);
                        for (LONG i = 0; i < frames; ++i) {
                            for (LONG j = 0; j < channels; ++j) {
                                UCHAR* sample =
                                    expectClient.data() + offset + (static_cast<SIZE_T>(i) * channels + j) * bytes;
                                // Channel j of the frame at ring position `at` is word j x length
                                // + at. `at` wraps to 0 on reaching the length.
                                ULONG& word = expectRing[static_cast<SIZE_T>(j) * length + at];
                                if (kind.direction == kPairPlay) {
                                    word = ReferenceWord(bytes, sample);
                                    // Mono play writes the same word to the neighbouring area as
                                    // well.
                                    if (kind.mono) expectRing[static_cast<SIZE_T>(j + 1) * length + at] = word;
                                } else {
                                    ReferenceSample(bytes, word, sample);
                                }
                            }
                            if (++at == length) at = 0;
                        }

                        PUCHAR client = buffer.data() + offset;
                        pair.convert(pair, &client, frames);
                        // Both the whole ring and the whole buffer are compared, including the
                        // offset bytes and the spare areas.
                        ASSERT_EQ(ring, expectRing);
                        ASSERT_EQ(buffer, expectClient);
                        EXPECT_EQ(client, buffer.data() + buffer.size());
                        EXPECT_EQ(pair.ringPosition, ring.data() + at);
                        // When the transfer ends exactly at the area end, at is 0 and framesToWrap
                        // returns to the full length.
                        EXPECT_EQ(pair.framesToWrap, static_cast<LONG>(length - at));
                        EXPECT_EQ(pair.framesPending, 200 - frames);
                    }
                }
            }
        }
    }
}

std::string InstructionSetName(const ::testing::TestParamInfo<int>& level) {
    static const char* const kNames[] = {"Sse2", "Avx2", "Avx512"};
    // Names follow the parameter: 0, 1 and 2 index Sse2, Avx2 and Avx512.
    return kNames[level.param];
}
INSTANTIATE_TEST_SUITE_P(InstructionSets, SampleConversionVectorTest, ::testing::Values(0, 1, 2), InstructionSetName);

TEST_F(SampleConversionTest, SilenceWrapsByThePointersDistanceToTheAreaEnd) {
    Place(8, 32, kPairPlay, 3);
    // Silence starts from the pointer passed in, not from the pair's position. Four frames from
    // word 6 cover words 6, 7, 0 and 1 in each of the three areas.
    PULONG at = pair_.ringStart + 6;
    SilenceRing(pair_, &at, 4);
    for (LONG j = 0; j < 3; ++j) {
        for (ULONG i = 0; i < 8; ++i) {
            const bool silenced = i >= 6 || i < 2;
            EXPECT_EQ(Word(j, i), silenced ? 0u : kUntouched) << j << "," << i;
        }
    }
    // Area 3 lies past the stream's three channels and must stay marked.
    EXPECT_EQ(Word(3, 0), kUntouched);
    EXPECT_EQ(at, pair_.ringStart + 2);

    // Ending exactly at the area end leaves the pointer at the ring start.
    at = pair_.ringStart + 5;
    SilenceRing(pair_, &at, 3);
    EXPECT_EQ(at, pair_.ringStart);
}

TEST_F(SampleConversionTest, SilenceCoversBothChannelsOfAMonoPair) {
    Place(8, 32, kPairPlay, 1);
    PULONG at = pair_.ringStart;
    // Eight frames fill the whole area; a mono pair silences both of its areas, and area 2 stays
    // marked.
    SilenceRing(pair_, &at, 8);
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(Word(0, i), 0u);
        EXPECT_EQ(Word(1, i), 0u);
        EXPECT_EQ(Word(2, i), kUntouched);
    }
}

TEST_F(SampleConversionTest, SelectionFollowsDirectionChannelsAndSampleSize) {
    struct Case {
        LONG direction;
        ULONG channels;
        ULONG bytes;
        PairConvertRoutine routine;
    };
    // Channel count 0 and sample sizes 0, 5 and 8 have no routine. The remaining format fields are
    // left at zero, so only direction, channel count and sample size decide the result.
    const Case cases[] = {
        {kPairPlay, 1, 1, PlayMono8},    {kPairPlay, 1, 2, PlayMono16},   {kPairPlay, 1, 3, PlayMono24},
        {kPairPlay, 1, 4, PlayMono32},   {kPairPlay, 2, 1, Play8},        {kPairPlay, 2, 2, Play16},
        {kPairPlay, 8, 3, Play24},       {kPairPlay, 4, 4, Play32},       {kPairRecord, 1, 1, Capture8},
        {kPairRecord, 2, 2, Capture16},  {kPairRecord, 2, 3, Capture24},  {kPairRecord, 4, 4, Capture32},
        {kPairPlay, 2, 0, nullptr},      {kPairPlay, 2, 5, nullptr},      {kPairRecord, 2, 8, nullptr},
        {kPairRecord, 0, 2, nullptr},
    };
    for (const Case& c : cases) {
        ChannelPair pair{};
        pair.direction = c.direction;
        // Starting from a routine already set shows that a failed selection clears it rather than
        // leaving it in place.
        pair.convert = Play8;  // a routine left from before is replaced, or cleared
        const BOOLEAN chosen = SelectConversion(pair, {kFormatTagPcm, c.channels, 48000, c.bytes, 0, 0, 0});
        EXPECT_EQ(pair.convert, c.routine) << c.direction << " " << c.channels << " " << c.bytes;
        // The return value is true exactly when a routine was set.
        EXPECT_EQ(chosen != FALSE, c.routine != nullptr);
    }
}

}  // namespace
}  // namespace corvelmk
