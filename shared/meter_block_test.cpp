/*
 * Tests the meter block layout: where header words, record words and references land in the 1736
 * bytes, and that FromBytes takes exactly one block. It also checks how channel and sum records
 * map to pairs and sums, and that indexes outside the block end the program with the
 * contract-violation text.
 */
#include "shared/meter_block.h"

#include <gtest/gtest.h>

#include <vector>

namespace cvwire {
namespace {

// A record word lies at 8 + 48 × record + 4 × word. For example, record 35's request is at 8 +
// 1680 + 28 = 1716, which is 1736 - 20.
TEST(MeterBlock, HeaderWordsAndRecordWordsLandAtTheirBytes) {
    MeterBlock block;
    block.setWord0(0x01020304);
    block.setResult(-10);
    EXPECT_EQ(block.bytes()[0], 0x04);
    // 0x01020304 stored low byte first puts 0x04 at byte 0 and 0x01 at byte 3.
    EXPECT_EQ(block.bytes()[3], 0x01);
    // -10 is 0xFFFFFFF6, so the result word starts with 0xF6 at byte 4.
    EXPECT_EQ(block.bytes()[4], 0xF6);
    EXPECT_EQ(block.bytes()[7], 0xFF);
    EXPECT_EQ(block.result(), -10);

    const struct {
        std::size_t record;
        MeterWord word;
        std::size_t byte;
    } cases[] = {
        {0, kMeterInput, 8},
        {0, kMeterRequest, 8 + 28},
        {1, kMeterInput, 56},
        {17, kMeterChanged, 8 + 17 * 48 + 20},  // the panel's "changed" word at +20
        {28, kMeterSend, 8 + 28 * 48 + 12},      // the sum level the panel reads at +12
        {35, kMeterState, 8 + 35 * 48 + 24},
        {35, kMeterRequest, 1736 - 20},
    };
    for (const auto& c : cases) {
        MeterBlock b;
        b.setWord(c.record, c.word, 0x11223344);
        EXPECT_EQ(b.bytes()[c.byte], 0x44) << c.record << "/" << c.word;
        EXPECT_EQ(b.bytes()[c.byte + 3], 0x11) << c.record << "/" << c.word;
        EXPECT_EQ(b.word(c.record, c.word), 0x11223344);
        // Counting non-zero bytes in a fresh block proves the write touched only its own four
        // bytes.
        std::size_t nonZero = 0;
        for (std::uint8_t byte : b.bytes()) nonZero += byte != 0 ? 1 : 0;
        EXPECT_EQ(nonZero, 4u);
    }
}

// Record 2's slot reference starts at 8 + 96 + 32 = 136, and record 35's pair reference at 8 +
// 1680 + 40 = 1728.
TEST(MeterBlock, ReferencesAreEightBytesAtThirtyTwoAndForty) {
    MeterBlock block;
    block.setSlotRef(2, 0x0102030405060708u);
    block.setPairRef(35, 0xF1F2F3F4F5F6F7F8u);
    const std::size_t slot = 8 + 2 * 48 + 32;
    const std::size_t pair = 8 + 35 * 48 + 40;
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(block.bytes()[slot + i], 8 - i);
        EXPECT_EQ(block.bytes()[pair + i], 0xF8 - i);
    }
    EXPECT_EQ(pair + 8, kMeterBlockSize);  // the last reference ends the block
    EXPECT_EQ(block.slotRef(2), 0x0102030405060708u);
    EXPECT_EQ(block.pairRef(35), 0xF1F2F3F4F5F6F7F8u);
    // Each setter wrote only its own field, so the other reference of each record is still zero.
    EXPECT_EQ(block.pairRef(2), 0u);
    EXPECT_EQ(block.slotRef(35), 0u);
}

TEST(MeterBlock, FromBytesTakesExactlyOneBlockAndRoundTrips) {
    // Both a short buffer and one byte too many are refused.
    EXPECT_FALSE(MeterBlock::FromBytes(std::vector<std::uint8_t>(1000)));
    EXPECT_FALSE(MeterBlock::FromBytes(std::vector<std::uint8_t>(kMeterBlockSize + 1)));
    MeterBlock block;
    block.setWord(20, kMeterRequest, 1);
    block.setSlotRef(20, 77);
    const auto copy = MeterBlock::FromBytes(block.bytes());
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, block);
    EXPECT_EQ(copy->slotRef(20), 77u);
}

// A record falls in the span whose range covers it. Its pair is (record - first record) / 2 and
// its side is the parity. For example, record 11 lies in the group-2 output span starting at 8, at
// offset 3, which gives pair 1 on the right side.
TEST(MeterBlock, ChannelRecordsFollowThePairOrder) {
    const struct {
        std::size_t record;
        MeterChannel channel;
    } cases[] = {
        {0, {0, true, 0, 0}},   {1, {0, true, 0, 1}},   {2, {1, true, 0, 0}},   {3, {1, true, 0, 1}},
        {4, {0, false, 0, 0}},  {6, {1, false, 0, 0}},  {8, {2, false, 0, 0}},  {11, {2, false, 1, 1}},
        {12, {3, true, 0, 0}},  {15, {3, true, 1, 1}},  {19, {3, true, 3, 1}},  {20, {3, false, 0, 0}},
        {25, {3, false, 2, 1}}, {27, {3, false, 3, 1}},
    };
    for (const auto& c : cases) {
        const MeterChannel m = MeterRecordChannel(c.record);
        EXPECT_EQ(m.group, c.channel.group) << c.record;
        EXPECT_EQ(m.input, c.channel.input) << c.record;
        EXPECT_EQ(m.pair, c.channel.pair) << c.record;
        EXPECT_EQ(m.side, c.channel.side) << c.record;
    }
    // Every channel record maps back to its pair's left record.
    for (std::size_t r = 0; r < kMeterChannelRecords; ++r) {
        const MeterChannel m = MeterRecordChannel(r);
        // Mapping back to the left record and adding the side must give the same record, so the
        // spans neither overlap nor leave gaps.
        EXPECT_EQ(MeterRecordOfPair(m.group, m.input, m.pair) + m.side, r);
        EXPECT_FALSE(IsSumMeterRecord(r));
    }
    for (std::size_t sum = 0; sum < kMeterSumRecords; ++sum) EXPECT_TRUE(IsSumMeterRecord(MeterRecordOfSum(sum)));
    EXPECT_EQ(MeterRecordOfSum(0), 28u);
    EXPECT_EQ(MeterRecordOfSum(7), 35u);
    EXPECT_FALSE(IsSumMeterRecord(36));
}

// Each bad index reaches WireContractViolation, which must end the process with output matching
// the given text.
TEST(MeterBlockDeathTest, IndexesOutsideTheBlockStopTheProgram) {
    MeterBlock block;
    EXPECT_DEATH(block.setWord(36, kMeterInput, 1), "meter record index out of range");
    EXPECT_DEATH((void)MeterRecordOfPair(2, true, 0), "pair without meter records");  // group 2 has no inputs
    EXPECT_DEATH((void)MeterRecordChannel(28), "not a channel meter record");
}

}  // namespace
}  // namespace cvwire
