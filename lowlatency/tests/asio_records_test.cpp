// The decoders of what the driver hands the client: well-formed bytes give the protocol's values, and every
// broken bound (a count beyond the memory, a pointer off its entries, a short or foreign record) is refused.
#include "lowlatency/asio_records.h"
#include "lowlatency/asio_results.h"

#include "shared/asio_wire.h"
#include "shared/le.h"

#include <gtest/gtest.h>

#include <cstring>

namespace cvasio {
namespace {

// Writes through cvwire::StoreU32 at byte `at`; `at`+4 must lie within the vector.
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    cvwire::StoreU32(std::span<std::uint8_t, 4>(b.data() + at, 4), v);
}
void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    cvwire::StoreU64(std::span<std::uint8_t, 8>(b.data() + at, 8), v);
}

// The address the block is taken to sit at: pointers inside it are written as kToken plus an
// offset, and the decoder is given the same value.
constexpr std::uint64_t kToken = 0x7F0000010000;

// A block with one record pair and two play pairs, as the driver writes it.
std::vector<std::uint8_t> InfoBlockBytes() {
    // Header: input count at 0, output count at 4, then 64-bit pointers to the first input entry
    // (8) and first output entry (16). Entries of 56 bytes start at 24, so the first output entry
    // is at 80.
    std::vector<std::uint8_t> b(4096, 0);
    Put32(b, 0, 1);
    Put32(b, 4, 2);
    Put64(b, 8, kToken + 24);
    Put64(b, 16, kToken + 24 + 56);
    const char* names[] = {"Corvel MK 1-2", "Corvel MK 1-2", "Corvel MK 3-4, a name 32 chars!!"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Entry fields: direction at +0 (0 record, 1 play), channel id at +4, handle 100+i at +8,
        // channel count 2 at +16, name at +24. Entry 0 is the input, entries 1 and 2 the outputs,
        // on channel 2*i.
        const std::size_t at = 24 + 56 * i;
        Put32(b, at, i == 0 ? 0 : 1);
        Put32(b, at + 4, cvwire::AsioChannelId(0, 0, i == 0 ? 0 : 1, 2 * i));
        Put64(b, at + 8, 100 + i);
        Put32(b, at + 16, 2);
        // The copy stops at 32 bytes, so the third name fills its field with no zero after it.
        std::memcpy(b.data() + at + 24, names[i], std::min<std::size_t>(32, std::strlen(names[i])));
    }
    return b;
}

TEST(AsioRecords, TheInfoBlockGivesEveryPairWithItsHandleAndName) {
    std::string error;
    const auto block = DecodeInfoBlock(InfoBlockBytes(), kToken, error);
    ASSERT_TRUE(block) << error;
    ASSERT_EQ(block->inputs.size(), 1u);
    ASSERT_EQ(block->outputs.size(), 2u);
    EXPECT_TRUE(block->inputs[0].isInput);
    // outputs[1] is entry 2, hence handle 100 + 2.
    EXPECT_EQ(block->outputs[1].handle, 102u);
    // A name that fills its field is whole without a terminator.
    EXPECT_EQ(block->outputs[1].name, "Corvel MK 3-4, a name 32 chars!!");
    const auto place = DecodeChannelWord(block->outputs[0].channelId);
    ASSERT_TRUE(place);
    EXPECT_TRUE(place->output);
    EXPECT_EQ(place->channel, 2u);
}

// Each case overwrites one field: 81 entries of 56 bytes exceed 4096; an all-ones count would
// overflow the size product; kToken+32 is not where entries begin (24); kToken points at the
// header, not entry 80; 1 at 24 marks the input entry as play; offset 24+56+16 is the first
// output's channel count.
TEST(AsioRecords, ABrokenInfoBlockIsRefused) {
    const struct {
        const char* what;
        std::size_t at;
        std::uint64_t value;
        bool wide;
    } cases[] = {
        {"more entries than the memory holds", 4, 80, false},
        {"a count that would wrap", 0, 0xFFFFFFFF, false},
        {"a first input entry elsewhere", 8, kToken + 32, true},
        {"a first output entry elsewhere", 16, kToken, true},
        {"an input entry that says play", 24, 1, false},
        {"an entry of three channels", 24 + 56 + 16, 3, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes = InfoBlockBytes();
        // Pointer fields are 8 bytes wide, counts and entry words 4.
        if (c.wide) {
            Put64(bytes, c.at, c.value);
        } else {
            Put32(bytes, c.at, static_cast<std::uint32_t>(c.value));
        }
        std::string error;
        EXPECT_FALSE(DecodeInfoBlock(bytes, kToken, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    std::string error;
    const std::vector<std::uint8_t> whole = InfoBlockBytes();
    // Twenty bytes do not reach the 24-byte header's end.
    EXPECT_FALSE(DecodeInfoBlock(std::span<const std::uint8_t>(whole).first(20), kToken, error));
    // Exactly as long as the entries: still whole.
    EXPECT_TRUE(DecodeInfoBlock(std::span<const std::uint8_t>(whole).first(24 + 3 * 56), kToken, error)) << error;
    EXPECT_FALSE(DecodeInfoBlock(std::span<const std::uint8_t>(whole).first(24 + 3 * 56 - 1), kToken, error));
}

// Fields: tag at 0, length at 4, client handle 77 at 8, buffer index at 24, client value at 28,
// rate at 32, rate-changed flag at 36, sample position at 40, time stamp at 48; bytes 16-23 stay
// zero.
std::vector<std::uint8_t> Notification(std::uint32_t index = 1, std::uint32_t changed = 0) {
    std::vector<std::uint8_t> b(56, 0);
    Put32(b, 0, 0x40005);
    Put32(b, 4, 40);
    Put64(b, 8, 77);
    Put32(b, 24, index);
    Put32(b, 28, 0xABC);
    Put32(b, 32, 48000);
    Put32(b, 36, changed);
    Put64(b, 40, 4096);
    Put64(b, 48, 123456789);
    return b;
}

TEST(AsioRecords, ANotificationIsTakenOnlyWhole) {
    std::string error;
    const auto n = DecodeNotification(Notification(), error);
    ASSERT_TRUE(n) << error;
    EXPECT_EQ(n->clientHandle, 77u);
    EXPECT_EQ(n->bufferIndex, 1u);
    EXPECT_EQ(n->clientValue, 0xABCu);
    EXPECT_EQ(n->sampleRate, 48000u);
    EXPECT_FALSE(n->rateChanged);
    EXPECT_EQ(n->samplePosition, 4096u);
    EXPECT_EQ(n->timeStamp, 123456789u);

    std::vector<std::uint8_t> wrongTag = Notification();
    Put32(wrongTag, 0, 0x40006);
    std::vector<std::uint8_t> wrongLength = Notification();
    Put32(wrongLength, 4, 41);
    // Each breaks one rule: tag, length field, buffer index 2, a changed flag of 7, one byte short
    // (55), one byte over (57).
    const std::vector<std::vector<std::uint8_t>> broken = {
        wrongTag, wrongLength, Notification(2), Notification(0, 7), std::vector<std::uint8_t>(55, 0),
        [] { auto b = Notification(); b.push_back(0); return b; }()};
    for (const auto& bytes : broken) EXPECT_FALSE(DecodeNotification(bytes, error)) << bytes.size();
}

TEST(AsioRecords, TheBlockSizeTableMustRiseInSteps) {
    // 127 words of 4 bytes rising by 16 from 32: entry 126 is 32 + 16*126 = 2048.
    std::vector<std::uint8_t> table(508);
    for (std::uint32_t i = 0; i < 127; ++i) Put32(table, 4 * i, 32 + 16 * i);
    std::string error;
    const auto sizes = DecodeBlockSizeTable(table, error);
    ASSERT_TRUE(sizes) << error;
    EXPECT_EQ(sizes->front(), 32u);
    EXPECT_EQ(sizes->back(), 2048u);
    // Each overwrite breaks the even 16-step rise: 16 at the start, a repeated 32, 65 off the
    // grid, and 2064 as the last entry.
    for (const auto& [at, value] : std::vector<std::pair<std::size_t, std::uint32_t>>{
             {0, 16}, {4, 32}, {8, 65}, {4 * 126, 2064}}) {
        std::vector<std::uint8_t> broken = table;
        Put32(broken, at, value);
        EXPECT_FALSE(DecodeBlockSizeTable(broken, error)) << at << " " << value;
    }
    // 504 bytes hold only 126 entries.
    EXPECT_FALSE(DecodeBlockSizeTable(std::span<const std::uint8_t>(table).first(504), error));

    // Reply: a count at 0 and a 64-bit address at 4; 127 is taken, 128 refused.
    std::vector<std::uint8_t> reply(20, 0);
    Put32(reply, 0, 127);
    Put64(reply, 4, kToken);
    ASSERT_TRUE(DecodeBlockTableReply(reply, error));
    Put32(reply, 0, 128);
    EXPECT_FALSE(DecodeBlockTableReply(reply, error));
}

TEST(AsioRecords, ClockBufferAndNameRecordsAreChecked) {
    std::string error;
    // Two 48-byte records: the first named "Internal" at +16; the second gets 1 in its first word
    // and 1 at +12, which marks it current.
    std::vector<std::uint8_t> clocks(96, 0);
    Put32(clocks, 48, 1);
    Put32(clocks, 48 + 12, 1);
    std::memcpy(clocks.data() + 16, "Internal", 8);
    const auto sources = DecodeClockSources(clocks, error);
    ASSERT_TRUE(sources) << error;
    ASSERT_EQ(sources->size(), 2u);
    EXPECT_EQ((*sources)[0].name, "Internal");
    EXPECT_TRUE((*sources)[1].current);
    // Fifty bytes are not a whole number of 48-byte records.
    EXPECT_FALSE(DecodeClockSources(std::span<const std::uint8_t>(clocks).first(50), error));
    // The second record's first word changed from 1 to 5 makes the list refused.
    Put32(clocks, 48, 5);
    EXPECT_FALSE(DecodeClockSources(clocks, error));

    // 24-byte records: 1 at +0, the record's number at +4, then the two halves' addresses, the
    // second 0x800 after the first.
    std::vector<std::uint8_t> records(48, 0);
    for (std::size_t r = 0; r < 2; ++r) {
        Put32(records, 24 * r, 1);
        Put32(records, 24 * r + 4, static_cast<std::uint32_t>(r));
        Put64(records, 24 * r + 8, kToken + 0x1000 * r);
        Put64(records, 24 * r + 16, kToken + 0x1000 * r + 0x800);
    }
    ASSERT_TRUE(DecodeBufferRecords(records, 2, error)) << error;
    // 48 bytes cannot hold three 24-byte records.
    EXPECT_FALSE(DecodeBufferRecords(records, 3, error));
    Put64(records, 24 + 16, kToken);  // the second half before the first
    EXPECT_FALSE(DecodeBufferRecords(records, 2, error));

    // 68 bytes: 32 at offset 0, then the name from offset 4 with its terminator inside the field;
    // all 'x' has none.
    std::vector<std::uint8_t> name(68, 0);
    Put32(name, 0, 32);
    std::memcpy(name.data() + 4, "Corvel MK", 9);
    const auto decoded = DecodeDriverName(name, error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->name, "Corvel MK");
    std::vector<std::uint8_t> unterminated(68, 'x');
    EXPECT_FALSE(DecodeDriverName(unterminated, error));

    // An arbitrary word is refused, while a word built by AsioChannelId decodes back to its card,
    // group, direction and channel.
    EXPECT_FALSE(DecodeChannelWord(0x12345678));
    const auto place = DecodeChannelWord(cvwire::AsioChannelId(1, 3, 1, 5));
    ASSERT_TRUE(place);
    EXPECT_EQ(place->card, 1u);
    EXPECT_EQ(place->group, 3u);
    EXPECT_TRUE(place->output);
    EXPECT_EQ(place->channel, 5u);
}

}  // namespace
}  // namespace cvasio

namespace cvasio {
namespace {

// A status names its result; STATUS_UNSUCCESSFUL names one only for the commands that have one such result.
TEST(AsioResults, StatusesGiveBackTheirResults) {
    // Each case is a command number and an NT status with the result ResultOf must give for that
    // pair.
    const struct {
        std::uint32_t command;
        std::uint32_t status;
        std::uint32_t result;
    } cases[] = {
        {0, 0xC0000001, kResultClientExists},  // a second open on one file
        {15, 0xC0000004, kResultBadSize},
        {25, 0xC0000108, 106},
        {3, 0xC0000018, 487},
        {3, 0xC0000001, 1800},
        {12, 0xC0000001, kResultUnknown},  // 4002, 1413 or 82
        {7, 0xC000000E, kResultUnreachable},
        {7, 0xC0000099, kResultUnknown},
    };
    for (const auto& c : cases) EXPECT_EQ(ResultOf(c.command, c.status), c.result) << c.command << " " << c.status;
    // The message joins the step's name, the result's meaning, and the result and status in hex.
    EXPECT_EQ(DescribeFailure("open", kResultClientExists, 0xC0000001),
              "open: the device is busy: this process already has a low-latency client (result 85, status "
              "0xC0000001)");
    // Where one status covers several results, the message lists them, so 4002 appears.
    EXPECT_NE(DescribeFailure("set-clock-source", kResultUnknown, 0xC0000001).find("4002"), std::string::npos);
}

}  // namespace
}  // namespace cvasio
