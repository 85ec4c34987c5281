// The register slots and the serial control port as the card sees them: every write lands in the board's
// register trace and the board's decoder stores what a frame carried.
#include "board/register_map.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/hardware/serial_port.h"
#include "driver/testing/card_rig.h"

namespace corvelmk::testing {
namespace {

class SerialPortTest : public CardRig {
protected:
    // The card must pass InitOsIndependent before frames can be sent. The trace is cleared
    // afterwards so that initialisation writes do not appear in PortWrites.
    void SetUp() override {
        CardRig::SetUp();
        card_ = &AddCard("4444:09");
        ASSERT_EQ(InitOsIndependent(card_->instance), STATUS_SUCCESS);
        context_ = card_->instance.context;
        card_->board->Board().ClearTrace();
    }

    std::vector<std::uint32_t> PortWrites() { return WritesAt(*card_, cvboard::reg::kSerialPort); }

    // What the port should see for one frame: 0, then each bit low and high, then 0; every write twice.
    static std::vector<std::uint32_t> ExpectedWrites(ULONG chip, ULONG frame, int bits) {
        std::vector<std::uint32_t> writes{0, 0};
        for (int i = bits - 1; i >= 0; --i) {
            const ULONG data = chip | ((frame >> i) & 1);
            writes.insert(writes.end(), {data, data, data | 2, data | 2});
        }
        writes.insert(writes.end(), {0, 0});
        return writes;
    }

    RigCard* card_ = nullptr;
    CardContext* context_ = nullptr;
};

TEST_F(SerialPortTest, AConverterFrameIsSixteenBitsMsbFirstEachWriteTwice) {
    ASSERT_EQ(SendSerialFrame(*context_, kChipSelect4, 2, 77), kCardGood);
    // Register 2 and value 77 give the 16-bit frame 0xA24D, whose low byte 0x4D is 77. The board's
    // decoder then holds 77 in chip 4's register 2.
    EXPECT_EQ(PortWrites(), ExpectedWrites(4, 0xA24D, 16));
    const auto state = card_->board->Board().State();
    EXPECT_EQ(state.ChipRegisters(4).values[2], 77);
}

TEST_F(SerialPortTest, ReceiverAndTransmitterFramesAreTwentyFourBitsWithTheWriteByte) {
    ASSERT_EQ(SendSerialFrame(*context_, kChipSelect8, 4, 128), kCardGood);
    ASSERT_EQ(SendSerialFrame(*context_, kChipSelect16, 40, 3), kCardGood);
    // Register 4, value 128 becomes 0x20 | 0x04 | 0x80 across the three bytes; register 40 (0x28),
    // value 3 becomes 0x202803.
    std::vector<std::uint32_t> expected = ExpectedWrites(8, 0x200480, 24);
    const std::vector<std::uint32_t> second = ExpectedWrites(16, 0x202803, 24);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(PortWrites(), expected);
    const auto state = card_->board->Board().State();
    EXPECT_EQ(state.ChipRegisters(8).values[4], 128);
    EXPECT_EQ(state.ChipRegisters(16).values[40], 3);
}

TEST_F(SerialPortTest, FramesThatCannotBeSentAreRefusedWithoutTouchingThePort) {
    struct Bad {
        ULONG chip, reg, value;
    };
    // Chip 5, chip 0 and a two-chip select are refused, as are register 32 on chip 4, register 256
    // on chip 8 and value 256 on chip 16. None of them may reach the port.
    const Bad cases[] = {{5, 1, 1}, {0, 1, 1}, {kChipSelect4 | kChipSelect8, 1, 1}, {kChipSelect4, 32, 1},
                         {kChipSelect8, 256, 1}, {kChipSelect16, 1, 256}};
    for (const Bad& c : cases) {
        EXPECT_EQ(SendSerialFrame(*context_, c.chip, c.reg, c.value), kCardBadArgument) << c.chip << " " << c.reg;
    }
    EXPECT_TRUE(PortWrites().empty());
}

TEST_F(SerialPortTest, TheChip16CacheSendsOnlyChangesBitReversedToRegister32PlusR) {
    ChannelPair& pair = *context_->groups[1].play[0];
    ASSERT_EQ(WriteChip16Cached(*context_, pair, 3, 0x01), kCardGood);
    // Register 3 goes out as 32 + 3 = 0x23, and value 0x01 is bit-reversed over 8 bits to 0x80.
    EXPECT_EQ(PortWrites(), ExpectedWrites(16, 0x202380, 24));
    EXPECT_EQ(pair.chip16Cache[3], 0x01);

    card_->board->Board().ClearTrace();
    ASSERT_EQ(WriteChip16Cached(*context_, pair, 3, 0x01), kCardGood);
    // The same value is already in chip16Cache, so nothing is sent.
    EXPECT_TRUE(PortWrites().empty());

    ASSERT_EQ(WriteChip16Cached(*context_, pair, 3, 0x06), kCardGood);
    // Value 0x06 (00000110) reverses to 0x60 (01100000) in register 35.
    EXPECT_EQ(card_->board->Board().State().ChipRegisters(16).values[35], 0x60);
    // The cached register index must be below 32.
    EXPECT_EQ(WriteChip16Cached(*context_, pair, 32, 1), kCardBadArgument);
}

TEST_F(SerialPortTest, TheFrameHoldsTheHardwareLockAtDispatchLevelAndRestoresTheLevel) {
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(APC_LEVEL, &old);
    ASSERT_EQ(SendSerialFrame(*context_, kChipSelect4, 1, 3), kCardGood);
    // KeTestSpinLock returns TRUE when the lock is free, so the frame released it and put the
    // caller's APC level back.
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&context_->hardwareLock->lock));
    KeLowerIrql(old);
}

TEST_F(SerialPortTest, SlotsShareARegisterButKeepTheirOwnShadows) {
    const struct {
        int id;
        ULONG offset;
    } slots[] = {{0, 0x04}, {3, 0x10}, {4, 0x80}, {5, 0x84}, {23, 0xCC}, {24, 0x00}, {25, 0x80}, {32, 0x9C}};
    for (const auto& s : slots) EXPECT_EQ(RegisterSlotTable[s.id].offset, s.offset) << s.id;

    WriteRegisterSlot(*context_, 4, 0x2);
    WriteRegisterSlot(*context_, 25, 0x1);
    SetRegisterSlotBits(*context_, 4, 0x1);
    EXPECT_EQ(RegisterSlotShadow(*context_, 4), 0x3u);
    EXPECT_EQ(RegisterSlotShadow(*context_, 25), 0x1u);
    // Each slot writes its own shadow to the shared register: 0x2, then 0x1, then slot 4's 0x2 |
    // 0x1 = 0x3, without merging in slot 25's bits.
    EXPECT_EQ(WritesAt(*card_, 0x80), (std::vector<std::uint32_t>{0x2, 0x1, 0x3}));
}

}  // namespace
}  // namespace corvelmk::testing
