// Building and destroying the card context: names of the pairs, chaining behind the previous card, and a
// teardown that returns everything after an allocation failure at any point of the construction.
#include "driver/core/audio_model/channel_groups.h"
#include "driver/core/context/result_codes.h"
#include "driver/testing/card_rig.h"

#include <string>

namespace corvelmk::testing {
namespace {

using ContextLifecycleTest = CardRig;

// The cases fit a first number of 12 × card + channel + 1 and the next one after it: card 7,
// channel 14 gives 84 + 14 + 1 = 99, so 99-100.
TEST(PairNameTest, PairsAreNamedByTheirTwoCardWideChannelNumbers) {
    const struct {
        LONG card;
        LONG channel;
        const char* name;
    } cases[] = {{0, 0, "Corvel MK 1-2"}, {1, 0, "Corvel MK 13-14"}, {2, 0, "Corvel MK 25-26"},
                 {0, 14, "Corvel MK 15-16"}, {7, 14, "Corvel MK 99-100"}};
    for (const auto& c : cases) {
        CHAR name[kPairNameChars];
        FormatPairName(c.card, c.channel, name);
        EXPECT_EQ(std::string(name), c.name);
    }
}

TEST_F(ContextLifecycleTest, TheFourGroupsHoldSixRecordAndEightPlayPairs) {
    // Two cards go in first, so the card under test is the third, whose names begin at 25-26.
    AddCard("4444:09");
    AddCard("4444:09");
    RigCard& card = AddCard("4444:09");
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    const CardContext& context = *card.instance.context;
    LONG record = 0;
    LONG play = 0;
    for (const ChannelGroup& group : context.groups) {
        record += group.recordCount;
        play += group.playCount;
    }
    // Six record and eight play pairs are the fourteen pairs that the allocation-failure test
    // counts one block each for.
    EXPECT_EQ(record, 6);
    EXPECT_EQ(play, 8);
    EXPECT_EQ(std::string(context.groups[0].record[0]->name), "Corvel MK 25-26");
    EXPECT_EQ(context.groups[2].recordCount, 0);
    // On the third card, 31-32 is channel 6, since 24 + 6 + 1 = 31.
    EXPECT_EQ(std::string(context.groups[2].play[1]->name), "Corvel MK 31-32");
    EXPECT_EQ(context.groups[3].play[3]->channel, 14);
}

TEST_F(ContextLifecycleTest, ContextsAreChainedInCardOrderAndCounted) {
    RigCard& first = AddCard("4444:09");
    RigCard& second = AddCard("4444:09");
    RigCard& third = AddCard("4444:09");
    // The count is compared with its value here, so contexts the rig already holds do not matter.
    const LONG before = CardContextCount();
    ASSERT_EQ(InitOsIndependent(first.instance), STATUS_SUCCESS);
    ASSERT_EQ(InitOsIndependent(third.instance), STATUS_SUCCESS);
    // The second card is built last, so its context must go between the two already linked, not at
    // the end.
    ASSERT_EQ(InitOsIndependent(second.instance), STATUS_SUCCESS);
    CardContext* a = first.instance.context;
    CardContext* b = second.instance.context;
    CardContext* c = third.instance.context;
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->previous, a);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(c->previous, b);
    EXPECT_EQ(CardContextCount(), before + 3);
    // Removing the middle context must join its neighbours directly and lower the count by one.
    DestroyCardContext(second.instance);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->previous, a);
    EXPECT_EQ(CardContextCount(), before + 2);
}

TEST_F(ContextLifecycleTest, EveryAllocationFailureOfTheStartIsReportedAndTornDownToNothing) {
    RigCard& card = AddCard("4444:09");
    int failures = 0;
    // Allocation 1 fails, then allocation 2, and so on; the first run that succeeds had a fault
    // number past every allocation of the construction, and that ends the loop.
    for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 100u) << "construction never succeeded";
        K().pool().failNthAllocation(n);
        const NTSTATUS status = InitOsIndependent(card.instance);
        // Faults are cleared at once, so the teardown below allocates normally.
        K().pool().clearFaults();
        if (status == STATUS_SUCCESS) break;
        ++failures;
        EXPECT_EQ(status, STATUS_NO_MEMORY) << "allocation " << n;
        // Teardown follows the stop order, interrupt service first and then the context; after it
        // no pool block, DMA adapter or system thread may remain.
        StopInterruptService(card.instance);
        DestroyCardContext(card.instance);
        EXPECT_EQ(card.instance.context, nullptr);
        EXPECT_EQ(card.instance.dmaAdapter, nullptr);
        EXPECT_EQ(CardBlocksOutstanding(), 0u) << "allocation " << n << "\n" << K().pool().report();
        EXPECT_EQ(K().liveSystemThreads(), 0u) << "allocation " << n;
    }
    // Context, hardware lock, DMA adapter and buffer, and one block per pair at least.
    EXPECT_GE(failures, 4 + 14) << failures;
    // The card left by the last, successful construction must still start and take its interrupt.
    EXPECT_EQ(StartCard(card.instance), kCardGood);
    NTSTATUS connect = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(StartInterrupt(card.instance, connect), kCardGood);
}

TEST_F(ContextLifecycleTest, AStoppedCardLeavesNoInterruptTimerOrEngineBehind) {
    RigCard& card = AddCard("4444:09");
    ASSERT_EQ(StartFully(card).startInterrupt, kCardGood);
    StopInterruptService(card.instance);
    EXPECT_EQ(card.instance.interruptObject, nullptr);
    EXPECT_EQ(card.instance.timerListed, 0);
    EXPECT_EQ(driver_.timerUsers, 0);
    // With no timer users left, the driver-wide timer is no longer queued.
    EXPECT_FALSE(driver_.timer.Inserted);
    EXPECT_TRUE(IsListEmpty(&driver_.timerCards));
    EXPECT_FALSE(card.board->Board().State().dma.running);
    const LONG interrupts = card.instance.context->irq.interrupts;
    // Fifty milliseconds of simulated time with an unchanged interrupt count show that nothing
    // still fires.
    K().advanceBy(50 * cvclock::kMillisecond);
    EXPECT_EQ(card.instance.context->irq.interrupts, interrupts);
    DestroyCardContext(card.instance);
    EXPECT_EQ(CardBlocksOutstanding(), 0u);
}

TEST_F(ContextLifecycleTest, AnInterruptThatCannotBeConnectedIsReportedAsAConfigurationError) {
    RigCard& card = AddCard("4444:09");
    // DISPATCH_LEVEL is not a device interrupt level, so only the connection fails.
    card.instance.interrupts[0].level = DISPATCH_LEVEL;  // not a device level
    const StartResult result = StartFully(card);
    EXPECT_EQ(result.startCard, kCardGood);
    EXPECT_EQ(result.startInterrupt, kCardInterruptConnectFailed);
    EXPECT_EQ(result.connectStatus, STATUS_DEVICE_CONFIGURATION_ERROR);
    // A failed connection leaves the card off the timer list and adds no timer user.
    EXPECT_EQ(card.instance.timerListed, 0);
    EXPECT_EQ(driver_.timerUsers, 0);
}

}  // namespace
}  // namespace corvelmk::testing
