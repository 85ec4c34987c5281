/*
 * Pins the byte layouts and validity rules of the shared wire records with GoogleTest: mixer
 * parameter requests and responses, the mixer address table, the DMA buffer and transfer records,
 * command and response frames, and source numbers. Most tests encode known values, compare the
 * exact bytes, then decode and check that only the record's own size is accepted. The expected
 * bytes are written out literally, so a moved offset or a change of byte order fails here.
 */
#include "shared/command_frame.h"
#include "shared/mixer_param.h"
#include "shared/sources.h"
#include "shared/transfer_records.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace cvwire {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Copies a fixed record into a vector so EXPECT_EQ can compare it with a braced literal and print
// both sides on failure.
template <std::size_t N>
ByteVec Vec(const std::array<std::uint8_t, N>& a) {
    return ByteVec(a.begin(), a.end());
}

TEST(ParamRequests, EncodeByteForByte) {
    // "Chn_Bus_Vol", bus 0 of channel 0 set to half gain: the aux 1 send knob of analog input 1.
    const auto set = EncodeParamSet({{kModuleChannels, 0, mixparam::kChnBusVol, 0}, 0x4000});
    // Bytes 0-3 are the unused word, then module 0 at 4, channel 0 at 8, parameter 2 at 12 and
    // sub-index 0 at 16; 0x4000 sits at 20 little-endian as 00 40 00 00.
    EXPECT_EQ(Vec(set), (ByteVec{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x40, 0, 0}));

    const auto get = EncodeParamGet({kModuleOutputs, 5, mixparam::kOutFormat, 0});
    EXPECT_EQ(Vec(get), (ByteVec{0, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}));

    // -1 is stored as two's complement, four 0xFF bytes, while channel 19 lands at byte 8 and bus
    // 5 at byte 16.
    const auto negative = EncodeParamSet({{kModuleChannels, 19, mixparam::kChnBusPre, 5}, -1});
    EXPECT_EQ(Vec(negative),
              (ByteVec{0, 0, 0, 0, 0, 0, 0, 0, 19, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

    const auto response = EncodeParamResponse({kResultNotDone, 0x8000});
    // kResultNotDone encodes as F6 FF FF FF, which is -10, the same result ResponseFrames reads
    // back below.
    EXPECT_EQ(Vec(response), (ByteVec{0xF6, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0, 0}));
}

TEST(ParamRequests, DecodeOnlyExactSizes) {
    const ParamSetRequest sent{{kModuleSums, 7, mixparam::kSumVol, 0}, 0x12345678};
    const auto bytes = EncodeParamSet(sent);
    const auto set = DecodeParamSet(bytes);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->address, sent.address);
    EXPECT_EQ(set->value, sent.value);

    // The first 20 bytes of a set request form a complete get request, because both share the
    // address words at bytes 0-19.
    const auto get = DecodeParamGet(std::span(bytes).first(kParamGetRequestSize));
    ASSERT_TRUE(get);
    EXPECT_EQ(*get, sent.address);

    // The first word is carried but ignored: whatever the client left there does not change the address.
    auto dirty = EncodeParamGet(sent.address);
    // Changes only byte 0, which lies inside the unused word.
    dirty[0] = 0xAB;
    EXPECT_EQ(*DecodeParamGet(dirty), sent.address);

    EXPECT_FALSE(DecodeParamGet(std::span(bytes).first(16)));  // a 16-byte get request
    // 24 bytes make a valid set request but not a get, so the size alone decides which decoder
    // accepts.
    EXPECT_FALSE(DecodeParamGet(bytes));                       // a set request sent as a get
    EXPECT_FALSE(DecodeParamSet(std::span(bytes).first(20)));
    EXPECT_FALSE(DecodeParamResponse(std::span(bytes).first(4)));
    const auto response = DecodeParamResponse(EncodeParamResponse({1, -5}));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result, 1);
    EXPECT_EQ(response->value, -5);
}

// The channel limit comes from kMixerChannelCount per module (20, 8, 6) and the sub-index limit
// from the parameter's subIndexes, so {0, 3, 2, 5} passes because Chn_Bus_Vol has 6 sub-indexes,
// while {0, 3, 1, 1} fails because Chn_Gain has 1.
TEST(MixerAddresses, OnlyTheTableAddressesAreValid) {
    const struct {
        MixerAddress address;
        bool valid;
    } cases[] = {
        {{0, 0, 0, 0}, true},
        {{0, 19, 9, 0}, true},
        {{0, 20, 0, 0}, false},
        {{0, -1, 1, 0}, false},
        {{0, 3, 2, 5}, true},   // bus 4 sends: sub-indexes 0-5 on the bus parameters
        {{0, 3, 3, 6}, false},
        {{0, 3, 1, 1}, false},  // other parameters have sub-index 0 only
        {{0, 3, 1, -1}, false},
        {{0, 0, 10, 0}, false},
        {{1, 7, 0, 0}, true},
        {{1, 8, 0, 0}, false},
        {{1, 0, 1, 0}, false},  // module 1 has parameter 0 only
        {{2, 5, 6, 0}, true},
        {{2, 6, 0, 0}, false},
        {{2, 0, 7, 0}, false},
        {{3, 0, 0, 0}, false},
        {{-1, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidMixerAddress(c.address), c.valid)
            << c.address.module << "." << c.address.channel << "." << c.address.parameter << "."
            << c.address.subIndex;
    }
}

TEST(MixerParams, EighteenNamedParametersWithTheirDefaults) {
    EXPECT_EQ(kMixerParams.size(), 18u);
    const struct {
        const char* name;
        std::int32_t module, parameter, subIndexes, defaultValue;
    } listed[] = {
        {"Chn_InpSel", 0, 0, 1, 0},           {"Chn_Gain", 0, 1, 1, 0x8000},       {"Chn_Bus_Vol", 0, 2, 6, 0},
        {"Chn_Bus_Pre", 0, 3, 6, 0},          {"Chn_Mute", 0, 4, 1, 0},            {"Chn_Solo", 0, 5, 1, 0},
        {"Chn_Master_Pan", 0, 6, 1, 0},       {"Chn_Master_Vol", 0, 7, 1, 0x8000}, {"Chn_Gain_Range", 0, 8, 1, 2},
        {"Chn_AnaGain", 0, 9, 1, 0x8000},     {"Sum_Vol", 1, 0, 1, 0x8000},        {"Out_Route", 2, 0, 1, 20},
        {"Out_Mute", 2, 1, 1, 0},             {"Out_Vol_Left", 2, 2, 1, 0x8000},   {"Out_Vol_Right", 2, 3, 1, 0x8000},
        {"Out_TdmOnBus", 2, 4, 1, 0},         {"Out_Level_Range", 2, 5, 1, 0},     {"Out_Format", 2, 6, 1, 0},
    };
    for (const auto& l : listed) {
        const MixerParamInfo* p = FindMixerParamByName(l.name);
        ASSERT_NE(p, nullptr) << l.name;
        EXPECT_EQ(p, FindMixerParam(l.module, l.parameter)) << l.name;
        EXPECT_EQ(p->subIndexes, l.subIndexes) << l.name;
        // Channel 4 is even, so Chn_Master_Pan gets its table default of 0 here rather than the
        // odd-channel value.
        EXPECT_EQ(MixerParamDefault(*p, 4), l.defaultValue) << l.name;
    }
    const MixerParamInfo& pan = *FindMixerParamByName("Chn_Master_Pan");
    EXPECT_EQ(MixerParamDefault(pan, 0), 0);
    EXPECT_EQ(MixerParamDefault(pan, 5), 0xFFFF);
    // Name lookup compares exactly, so a lowercase name finds nothing.
    EXPECT_EQ(FindMixerParamByName("chn_gain"), nullptr);
    EXPECT_EQ(FindMixerParam(1, 1), nullptr);
    EXPECT_EQ(kGainUnity, 32768);
}

TEST(TransferRecords, FieldsLandAtTheirOffsetsIncludingUnalignedOnes) {
    // Each field holds distinct byte values, so any misplaced byte shows up; the two 64-bit
    // addresses start at 12 and 20, neither a multiple of 8.
    const TransferRecord record{{0x11, 0x22, 0x1000, 0x0102030405060708u, 0xA0A1A2A3A4A5A6A7u, 3, 4, 5}, 0x40, 0x80};
    const auto bytes = EncodeTransferRecord(record);
    ASSERT_EQ(bytes.size(), 60u);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[4], 0x22);
    EXPECT_EQ(bytes[8], 0x00);
    EXPECT_EQ(bytes[9], 0x10);
    for (std::size_t i = 0; i < 8; ++i) {
        // Little-endian: the lowest byte 0x08 comes first, so byte 12+i is 8-i, and likewise 0xA7
        // down to 0xA0 from byte 20.
        EXPECT_EQ(bytes[12 + i], 8 - i);       // user address at 12
        EXPECT_EQ(bytes[20 + i], 0xA7 - i);    // bus address at 20
    }
    EXPECT_EQ(bytes[28], 3);
    EXPECT_EQ(bytes[36], 4);
    EXPECT_EQ(bytes[44], 5);
    EXPECT_EQ(bytes[52], 0x40);
    EXPECT_EQ(bytes[56], 0x80);

    // The buffer record is the transfer record's first 52 bytes.
    const auto head = EncodeBufferRecord(record.buffer);
    // The encoded buffer record must match byte for byte the head of the transfer record encoded
    // from the same fields.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));

    EXPECT_EQ(DecodeTransferRecord(bytes), record);
    EXPECT_EQ(DecodeBufferRecord(head), record.buffer);
    // Each decoder accepts only its own size, 52 or 60, so neither record decodes as the other.
    EXPECT_FALSE(DecodeBufferRecord(bytes));
    EXPECT_FALSE(DecodeTransferRecord(head));
}

TEST(CommandFrames, ParametersAreNumberedFromOneAndBoundedByTheFrame) {
    EXPECT_FALSE(CommandFrame::Parse(ByteVec{15, 0, 0}));
    // 13 bytes: a 4-byte command word and 9 parameter bytes, of which p[1] is bytes 4-7, p[2] is
    // bytes 8-11 and p[3] has a single byte.
    const ByteVec bytes = {15, 0, 0, 0, 1, 0, 0, 0, 0x84, 0, 0, 0, 0xFF};  // command 15, p[1] 1, p[2] 132, a stray byte
    const auto frame = CommandFrame::Parse(bytes);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->command(), cmd::kRegister);
    EXPECT_EQ(frame->paramBytes(), 9u);
    EXPECT_EQ(frame->params().size(), 9u);
    EXPECT_EQ(frame->param(1), 1);
    EXPECT_EQ(frame->param(2), 132);
    EXPECT_FALSE(frame->param(3));  // only one byte of p[3]
    EXPECT_FALSE(frame->param(0));
    // An index of the largest size_t is refused just like index 0.
    EXPECT_FALSE(frame->param(static_cast<std::size_t>(-1)));

    const ByteVec bareBytes = {0x64, 0, 0, 0};
    const auto bare = CommandFrame::Parse(bareBytes);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->command(), cmd::kCommand100);
    EXPECT_EQ(bare->paramBytes(), 0u);
    EXPECT_FALSE(bare->param(1));
}

TEST(CommandFrames, EncodeCommandThenParameterBytes) {
    const ByteVec params = {0, 0, 0, 0, 0x9C, 0, 0, 0, 7, 0, 0, 0};
    ByteVec out(16, 0xEE);
    // Returns the bytes written, the 4-byte command word plus 12 parameter bytes.
    EXPECT_EQ(EncodeCommandFrame(cmd::kRegister, params, out), 16u);
    EXPECT_EQ(out, (ByteVec{15, 0, 0, 0, 0, 0, 0, 0, 0x9C, 0, 0, 0, 7, 0, 0, 0}));

    ByteVec small(15, 0xEE);
    // One byte too small: the call fails and, as the next line checks, leaves the output
    // unchanged.
    EXPECT_FALSE(EncodeCommandFrame(cmd::kRegister, params, small));
    EXPECT_EQ(small, ByteVec(15, 0xEE));
}

TEST(ResponseFrames, HeaderAndPayloadCapacity) {
    ByteVec out(12, 0);
    ASSERT_TRUE(WriteResponseHeader(out, {kResultNotDone, 0}));
    EXPECT_EQ(out, (ByteVec{0xF6, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A 12-byte buffer leaves 4 payload bytes after the 8 header bytes written above.
    EXPECT_EQ(ResponsePayload(out).size(), 4u);
    const auto header = ReadResponseHeader(out);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->result, -10);
    EXPECT_EQ(header->length, 0);

    ByteVec tiny(7, 0x33);
    EXPECT_FALSE(WriteResponseHeader(tiny, {1, 0}));
    EXPECT_EQ(tiny, ByteVec(7, 0x33));
    EXPECT_FALSE(ReadResponseHeader(tiny));
    EXPECT_TRUE(ResponsePayload(tiny).empty());
    EXPECT_EQ(kResponseBufferLimit, 12608u);
}

TEST(Sources, ClassesOfEverySourceNumber) {
    enum Class { kPlay, kRecord, kNoPair, kMix, kSourceOnly, kInvalid };
    // Indexed by source number 0-22: 0-7 play pairs, 8-9 and 12-15 record pairs, 10-11 unpaired
    // inputs, 16-19 mixes, and 20-22 Source-only numbers.
    const Class expected[] = {kPlay,   kPlay,   kPlay,   kPlay,   kPlay,   kPlay,       kPlay,       kPlay,
                              kRecord, kRecord, kNoPair, kNoPair, kRecord, kRecord,     kRecord,     kRecord,
                              kMix,    kMix,    kMix,    kMix,    kSourceOnly, kSourceOnly, kSourceOnly};
    static_assert(std::size(expected) == src::kLast + 1);
    // Runs from -1 to 23 so the numbers just outside 0-22 are checked as invalid on both sides.
    for (std::int32_t s = -1; s <= 23; ++s) {
        const Class c = s >= 0 && s <= src::kLast ? expected[s] : kInvalid;
        EXPECT_EQ(IsValidSource(s), c != kInvalid) << s;
        EXPECT_EQ(IsPlayPairSource(s), c == kPlay) << s;
        EXPECT_EQ(IsRecordPairSource(s), c == kRecord) << s;
        EXPECT_EQ(IsMixSource(s), c == kMix) << s;
        // Pairs, the unpaired inputs and mixes route as themselves; the "Source"-only numbers route to none.
        const bool routesAsItself = c == kPlay || c == kRecord || c == kNoPair || c == kMix;
        EXPECT_EQ(SourceToRoute(s), routesAsItself ? s : kRouteNone) << s;
    }
    EXPECT_EQ(MixOfSource(src::kMixMaster), 0);
    // kMixBus45 is 19, three above kMixMaster at 16, so it is mix 3.
    EXPECT_EQ(MixOfSource(src::kMixBus45), 3);
}

}  // namespace
}  // namespace cvwire
