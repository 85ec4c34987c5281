// The mixer table's write protocol through the register window: index, latched coefficient, route word and the
// index's step, single entries and the driver's bulk write, and what a reset leaves of them.
#include "board/board.h"
#include "board/mixer/mixer_test_tables.h"
#include "board/recording_line.h"
#include "os/clock/virtual_clock.h"

#include <gtest/gtest.h>

namespace cvboard {
namespace {

class BoardMixerRegisters : public ::testing::Test {
protected:
    cvclock::VirtualClock clock;
    testing::RecordingLine line{clock};
    Board board{BoardDescription{}, clock, line};
};

TEST_F(BoardMixerRegisters, AnEntryWriteFillsTheIndexedEntryAndStepsTheIndex) {
    struct Case {
        std::uint32_t index, coefficient, route;  // as written: bits the registers do not have included
        std::size_t entry;
        MixerEntry filled;
        std::uint8_t next;
    };
    const Case cases[] = {
        {0x00000007, 0x00002000, 0x00000F0B, 7, {0x2000, 0x0F0B}, 8},
        {0xFFFFFF05, 0xFFFF8001, 0xABCD74FB, 5, {0x8001, 0x74FB}, 6},
        {0x000000FF, 0x00000001, 0x0000FF2C, 255, {0x0001, 0xFF2C}, 0},  // the index wraps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        board.Reset();
        board.Write32(reg::kMixerIndex, c.index);
        board.Write32(reg::kMixerCoefficient, c.coefficient);
        EXPECT_EQ(board.State().mixer.table, MixerTable{}) << "a coefficient alone fills nothing";
        board.Write32(reg::kMixerRoute, c.route);
        const MixerState mixer = board.State().mixer;
        MixerTable expected{};
        expected[c.entry] = c.filled;
        EXPECT_EQ(mixer.table, expected);
        EXPECT_EQ(mixer.index, c.next);
    }
}

TEST_F(BoardMixerRegisters, TheLatchedCoefficientServesEveryRouteWordUntilTheNext) {
    board.Write32(reg::kMixerIndex, 10);
    board.Write32(reg::kMixerCoefficient, 0x1234);
    board.Write32(reg::kMixerRoute, 0x0400);
    board.Write32(reg::kMixerRoute, 0x1400);
    board.Write32(reg::kMixerCoefficient, 0x9999);
    board.Write32(reg::kMixerCoefficient, 0x4321);
    board.Write32(reg::kMixerRoute, 0x2400);
    const MixerTable& table = board.State().mixer.table;
    EXPECT_EQ(table[10], (MixerEntry{0x1234, 0x0400}));
    EXPECT_EQ(table[11], (MixerEntry{0x1234, 0x1400}));
    EXPECT_EQ(table[12], (MixerEntry{0x4321, 0x2400}));
    EXPECT_EQ(board.State().mixer.index, 13);
}

TEST_F(BoardMixerRegisters, ABulkWriteFillsEveryEntryAndComesBackToEntryZero) {
    MixerTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = {static_cast<std::uint16_t>(i * 0x101 + 1), static_cast<std::uint16_t>(0xFFFF - i)};
    }
    board.Write32(reg::kMixerIndex, 77);  // wherever it stood before
    testing::WriteMixerTable(board, table);
    EXPECT_EQ(board.State().mixer.table, table);
    EXPECT_EQ(board.State().mixer.index, 0);
    EXPECT_EQ(board.State().mixer.entryWrites, 256u);
    // One more pair goes to entry 0 again.
    board.Write32(reg::kMixerCoefficient, 0x2000);
    board.Write32(reg::kMixerRoute, 0x0F0B);
    table[0] = {0x2000, 0x0F0B};
    EXPECT_EQ(board.State().mixer.table, table);
}

TEST_F(BoardMixerRegisters, ResetClearsTableIndexAndLatch) {
    testing::WriteMixerTable(board, testing::DriverLayoutTable(4));
    board.Write32(reg::kMixerIndex, 9);
    board.Write32(reg::kMixerCoefficient, 0x7777);
    board.Reset();
    const MixerState mixer = board.State().mixer;
    EXPECT_EQ(mixer.table, MixerTable{});
    EXPECT_EQ(mixer.index, 0);
    EXPECT_EQ(mixer.latch, 0);
    // The latch is gone too: a route word alone now fills an entry with coefficient 0.
    board.Write32(reg::kMixerRoute, 0x0F0B);
    EXPECT_EQ(board.State().mixer.table[0], (MixerEntry{0, 0x0F0B}));
}

}  // namespace
}  // namespace cvboard
