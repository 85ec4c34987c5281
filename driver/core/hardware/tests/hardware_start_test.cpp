// Bringing a card up on the board model: StartCard and StartInterrupt outcomes with the board's fault knobs,
// the DMA start count, the buffer-size change for all cards and the chips the group start routines program.
#include "board/register_map.h"
#include "driver/core/settings/card_settings.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/core/hardware/hardware_start.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/hardware/serial_port.h"
#include "driver/testing/card_rig.h"

namespace corvelmk::testing {
namespace {

using HardwareStartTest = CardRig;

TEST_F(HardwareStartTest, StartOutcomesFollowTheBoardsFaults) {
    struct Case {
        const char* board;
        int startCard;
        // 0 means StartCard failed and StartInterrupt never ran.
        int startInterrupt;  // 0: not reached
    };
    const Case cases[] = {
        {"4444:09", kCardGood, kCardGood},
        {"4444:09+status-fault", kCardStatusBitsSet, 0},
        {"4444:09+no-dma", kCardGood, kCardDmaDidNotStart},
        {"4444:09+no-irq", kCardGood, kCardTooFewInterrupts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        RigCard& card = AddCard(c.board);
        const StartResult result = StartFully(card);
        EXPECT_EQ(result.startCard, c.startCard);
        EXPECT_EQ(result.startInterrupt, c.startInterrupt);
        // The state code ends as the later of the two results.
        EXPECT_EQ(CardStateCode(card.instance), c.startInterrupt != 0 ? c.startInterrupt : c.startCard);
        // hardwareGood is set only once HardwareStart gets past the status check.
        EXPECT_EQ(card.instance.context->hardwareGood, c.startCard == kCardGood ? 1 : 0);
    }
}

TEST_F(HardwareStartTest, ARunningCardIsClockedByItsBlockInterrupts) {
    RigCard& card = AddCard("4448:0A");
    ASSERT_EQ(StartFully(card).startInterrupt, kCardGood);
    CardContext& context = *card.instance.context;
    const auto state = card.board->Board().State();
    EXPECT_TRUE(state.dma.running);
    EXPECT_EQ(state.Stored(cvboard::reg::kDmaBufferAddress), static_cast<ULONG>(context.dmaLogicalAddress));
    // 16 is the default dmaNumBlocks, unchanged by the 0x1FE mask.
    EXPECT_EQ(state.Stored(cvboard::reg::kDmaBlockSize), 16u);
    EXPECT_NE(state.Stored(cvboard::reg::kModeFlags) & kModeHardwareStarted, 0u);
    // Both run and DMA enable are set.
    EXPECT_EQ(state.Stored(cvboard::reg::kControl) & 3u, 3u);
    // The single start is FirstService's.
    EXPECT_EQ(context.dmaStartCount, 1);
    EXPECT_EQ(context.dmaLength, 1024u * 1024u);

    // The first service ran 500 ms of blocks; the DPC keeps up with them.
    const LONG blocks = context.irq.blockInterrupts;
    // More than 100 blocks arrived during the 500 ms of the first service.
    EXPECT_GT(blocks, 100);
    K().advanceBy(100 * cvclock::kMillisecond);
    EXPECT_GT(context.irq.blockInterrupts, blocks + 20);
    EXPECT_EQ(context.irq.missed, 0);
    EXPECT_EQ(context.irq.pendingBlocks, 0);
    EXPECT_EQ(context.dpc.processedBlocks, context.irq.blockInterrupts);
    // FirstService reselected the configured source, and here that is the internal clock.
    EXPECT_EQ(SelectedClockSource(context), kInternalClockSource);

    // Meanwhile the periodic work read the mixer's 64 level words through the index and data registers.
    EXPECT_GT(context.poll.levelReads, 0);
    const std::vector<std::uint32_t> indexes = WritesAt(card, cvboard::reg::kLevelIndex);
    ASSERT_GE(indexes.size(), 64u);
    // The last 64 index writes are 0 through 63, in order.
    for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(indexes[indexes.size() - 64 + i], i);
}

TEST_F(HardwareStartTest, TheGroupStartRoutinesProgramTheThreeChips) {
    RigCard& card = AddCard("4444:09");
    ASSERT_EQ(StartFully(card).startCard, kCardGood);
    const auto state = card.board->Board().State();
    const auto& converter = state.ChipRegisters(4);
    EXPECT_EQ(converter.values[1], 3);
    // 77 at the group's start; the clock's first measured rate (the default 44.1 kHz) then sets the speed byte.
    EXPECT_EQ(converter.values[2], 64);
    const auto& receiver = state.ChipRegisters(8);
    EXPECT_EQ(receiver.values[4], 128);
    EXPECT_EQ(receiver.values[2], 7);
    EXPECT_EQ(receiver.values[3], 67);
    EXPECT_EQ(receiver.values[5], 133);
    const auto& transmitter = state.ChipRegisters(16);
    EXPECT_EQ(transmitter.values[4], 64);
    // Cached registers arrive at 32 + r, bit reversed: 65 is sent as 130.
    EXPECT_EQ(transmitter.values[32 + 0], ReverseBits(65));
    EXPECT_EQ(transmitter.values[32 + 1], ReverseBits(8));
    EXPECT_EQ(transmitter.values[32 + 2], ReverseBits(44));
    EXPECT_EQ(transmitter.values[32 + 22], ReverseBits(224));
    const CardContext& context = *card.instance.context;
    EXPECT_EQ(context.groups[1].record[0]->converterActive, 1);
    for (const ChannelGroup& group : context.groups) {
        EXPECT_EQ(group.present, 1);
        EXPECT_EQ(group.started, 1);
    }
}

TEST_F(HardwareStartTest, TheDmaStartCountNestsAndTheLastStopHaltsTheEngine) {
    RigCard& card = AddCard("4444:09");
    ASSERT_EQ(StartFully(card).startInterrupt, kCardGood);
    CardContext& context = *card.instance.context;
    // A nested start only increments the count.
    ASSERT_EQ(StartDma(context), STATUS_SUCCESS);
    EXPECT_EQ(context.dmaStartCount, 2);
    StopDma(context);
    EXPECT_EQ(context.dmaStartCount, 1);
    // The engine keeps running until the last stop.
    EXPECT_TRUE(card.board->Board().State().dma.running);
    StopDma(context);
    EXPECT_EQ(context.dmaStartCount, 0);
    EXPECT_EQ(card.board->Board().State().Stored(cvboard::reg::kControl) & 3u, 0u);
    EXPECT_FALSE(card.board->Board().State().dma.running);
    EXPECT_EQ(context.irq.started, 0);
    // A stop at count 0 changes nothing.
    StopDma(context);
    EXPECT_EQ(context.dmaStartCount, 0);

    // Started again from 0 it waits for the start interrupt once more.
    const LONG interrupts = context.irq.interrupts;
    ASSERT_EQ(StartDma(context), STATUS_SUCCESS);
    EXPECT_EQ(context.irq.started, 1);
    // From 0, the start waited for a new start interrupt.
    EXPECT_GT(context.irq.interrupts, interrupts);
}

TEST_F(HardwareStartTest, ADmaThatNeverStartsLeavesCountAndControlAsTheyWere) {
    RigCard& card = AddCard("4444:09+no-dma");
    ASSERT_EQ(StartFully(card).startInterrupt, kCardDmaDidNotStart);
    CardContext& context = *card.instance.context;
    EXPECT_EQ(context.dmaStartCount, 0);
    // After a failed start, both the count and the control shadow are back where they were.
    EXPECT_EQ(RegisterSlotShadow(context, kSlotControl) & 3u, 0u);
}

TEST_F(HardwareStartTest, TheBufferSizeChangeReachesEveryCardAndRestoresTheirStartCounts) {
    RigCard& first = AddCard("4444:09");
    RigCard& second = AddCard("4448:0A");
    ASSERT_EQ(StartFully(first).startInterrupt, kCardGood);
    ASSERT_EQ(StartFully(second).startInterrupt, kCardGood);
    CardContext& a = *first.instance.context;
    CardContext& b = *second.instance.context;
    // Raises b to a count of 2, so the restore has to rebuild a nested start.
    ASSERT_EQ(StartDma(b), STATUS_SUCCESS);
    const LONG ticksBefore = a.tickCount;

    EXPECT_EQ(ChangeBufferSizeForAllCards(driver_, 33, 1), kCardGood);
    for (RigCard* card : {&first, &second}) {
        const auto state = card->board->Board().State();
        // 33 & 0x1FE leaves 32.
        EXPECT_EQ(state.Stored(cvboard::reg::kDmaBlockSize), 32u);  // 33 & 0x1FE
        EXPECT_NE(state.Stored(cvboard::reg::kModeFlags) & kModeDmaLoopback, 0u);
        EXPECT_TRUE(state.dma.running);
        // 32 block units of 16 samples give 512 frames.
        EXPECT_EQ(state.dma.ringFrames, 32u * 16u);
        // The configuration block keeps the unmasked 33.
        EXPECT_EQ(card->instance.context->storedBlock->get(cvwire::cfg::kDmaNumBlocks), 33u);
        // Each suspend was matched by a resume.
        EXPECT_EQ(card->instance.context->suspendCount, 0);
    }
    EXPECT_EQ(a.dmaStartCount, 1);
    EXPECT_EQ(b.dmaStartCount, 2);
    EXPECT_EQ(driver_.timerUsers, 2);
    K().advanceBy(10 * cvclock::kMillisecond);
    // The tick count moving on shows that periodic work runs again after the change.
    EXPECT_GT(a.tickCount, ticksBefore);
}

TEST_F(HardwareStartTest, AcceptAnyRevIdAndTheBlockSizeComeFromTheCardKey) {
    RigCard& card = AddCard("4444:07");
    SetCardValue(card, "AcceptAnyRevId", 5);
    SetCardValue(card, "DmaNumBlocks", 64);
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    EXPECT_TRUE(AcceptsAnyRevision(card.instance));
    // The nonzero 5 is stored as 1.
    EXPECT_EQ(card.instance.context->storedBlock->get(cvwire::cfg::kAcceptAnyRevId), 1u);
    EXPECT_EQ(card.instance.context->dmaNumBlocks, 64u);
    // Revision 07 starts normally because any revision is accepted.
    EXPECT_EQ(StartCard(card.instance), kCardGood);
    EXPECT_EQ(card.board->Board().State().Stored(cvboard::reg::kDmaBlockSize), 64u);
}

TEST_F(HardwareStartTest, WithoutRegistryValuesTheDefaultsApply) {
    RigCard& card = AddCard("4444:09");
    cvreg::Key key;
    ASSERT_EQ(registry_->createKey(CardKey(card), cvreg::CreateOptions{}, key), cvreg::Status::Ok);
    // A string is not read as the flag, so the defaults below apply.
    ASSERT_EQ(registry_->setString(key, "AcceptAnyRevId", "1"), cvreg::Status::Ok);  // not a REG_DWORD
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    const CardContext& context = *card.instance.context;
    EXPECT_FALSE(AcceptsAnyRevision(card.instance));
    EXPECT_EQ(context.dmaNumBlocks, 16u);
    EXPECT_EQ(context.dmaLoopback, 0);
    EXPECT_EQ(context.storedBlock->get(cvwire::cfg::kBoardDevice), 0x34343434u);
}

TEST_F(HardwareStartTest, AReducedCardIsNotStartedButStaysSuspended) {
    RigCard& card = AddCard("4444:07");
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    SetCardStateCode(card.instance, kCardInvalidFirmware);
    card.board->Board().ClearTrace();
    EXPECT_EQ(StartCard(card.instance), kCardInvalidFirmware);
    // StartCard suspends the periodic service before it checks the firmware code, and never
    // resumes it.
    EXPECT_EQ(card.instance.context->suspendCount, 1);
    EXPECT_EQ(card.instance.context->hardwareGood, 0);
    // No register was read or written.
    EXPECT_TRUE(card.board->Board().Trace().empty());
}

TEST_F(HardwareStartTest, DelayMsSleepsBelowDispatchAndBusyWaitsAtIt) {
    const cvclock::Nanos start = K().now();
    DelayMs(7);
    // Below dispatch level, the sleep lasts exactly the requested time on the virtual clock.
    EXPECT_EQ(K().now() - start, 7 * cvclock::kMillisecond);

    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const cvclock::Nanos busy = K().now();
    DelayMs(3);
    const cvclock::Nanos waited = K().now() - busy;
    KeLowerIrql(old);
    EXPECT_GE(waited, 2 * cvclock::kMillisecond);
    // The busy wait ends on tick boundaries, so it may land about a millisecond either side of the
    // requested 3 ms.
    EXPECT_LE(waited, 4 * cvclock::kMillisecond);
}

}  // namespace
}  // namespace corvelmk::testing
