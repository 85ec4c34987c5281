// The interrupt routine's arithmetic and the block DPC, on a context without a board: the status values are
// handed in as the card would show them.
#include "driver/core/service/interrupt_accounting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace corvelmk {
namespace {

// Status bits as the tests use them: kBlock marks a block interrupt, kStart the start interrupt,
// and kHalf set or clear tells which buffer half a block belongs to.
constexpr ULONG kBlock = 0x800;
constexpr ULONG kHalf = 0x1000;
constexpr ULONG kStart = 0x4000;

class InterruptPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = std::make_unique<CardContext>();
        InterruptMasks& masks = context_->masks;
        // Each test gets a fresh context with these masks. The last list is matched bit by bit
        // into irq.events, so a status carrying 0x1 and 0x2000 counts events[0] and events[4], as
        // the start-interrupt test checks.
        masks = {kBlock | kStart, kBlock, kHalf, kStart, {0x1, 0x2, 0x4, 0x8, 0x2000}};
    }
    // The card after its start interrupt: expecting the upper half, nothing pending.
    void Started() { ASSERT_EQ(AccountInterrupt(*context_, kStart), InterruptOutcome::Mine); }

    std::unique_ptr<CardContext> context_;
};

TEST_F(InterruptPathTest, StatusSequencesGiveThePendingBlockArithmetic) {
    struct Case {
        const char* what;
        bool started;
        LONG pendingBefore;
        ULONG status;
        InterruptOutcome outcome;
        LONG pending, missed, halfOffset, blockInterrupts;
    };
    // After Started the expected half is kHalf, so a kBlock without kHalf is a new half: one block
    // pending, DPC queued. The expected half again with nothing pending is only claimed; with one
    // pending it adds two and counts a miss, 1 + 2 = 3.
    const Case cases[] = {
        {"another device's interrupt", true, 0, 0x000F, InterruptOutcome::NotMine, 0, 0, 0, 0},
        {"a block before the start interrupt", false, 0, kBlock, InterruptOutcome::Mine, 0, 0, 0, 0},
        {"a block with the new half", true, 0, kBlock, InterruptOutcome::QueueDpc, 1, 0, 16, 1},
        {"the expected half again, nothing pending", true, 0, kBlock | kHalf, InterruptOutcome::Mine, 0, 0, 0, 1},
        {"the expected half again, one pending", true, 1, kBlock | kHalf, InterruptOutcome::QueueDpc, 3, 1, 0, 1},
        {"a new half on top of a pending block", true, 1, kBlock, InterruptOutcome::QueueDpc, 2, 0, 16, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Calling SetUp again replaces the context, so each case starts from zeroed counters
        // instead of the previous case's.
        SetUp();
        if (c.started) Started();
        context_->irq.pendingBlocks = c.pendingBefore;
        const LONG interrupts = context_->irq.interrupts;
        EXPECT_EQ(AccountInterrupt(*context_, c.status), c.outcome);
        EXPECT_EQ(context_->irq.pendingBlocks, c.pending);
        EXPECT_EQ(context_->irq.missed, c.missed);
        EXPECT_EQ(context_->irq.halfOffset, c.halfOffset);
        EXPECT_EQ(context_->irq.blockInterrupts, c.blockInterrupts);
        // Every claimed interrupt counts once in irq.interrupts, whether or not it queues the DPC;
        // a foreign one does not count.
        EXPECT_EQ(context_->irq.interrupts - interrupts, c.outcome == InterruptOutcome::NotMine ? 0 : 1);
    }
}

TEST_F(InterruptPathTest, TheStartInterruptResetsTheBlockBookkeeping) {
    // Stale bookkeeping that the start interrupt must clear: five pending blocks and half 0 become
    // none pending and half 1.
    context_->irq.pendingBlocks = 5;
    context_->irq.currentHalf = 0;
    EXPECT_EQ(AccountInterrupt(*context_, kStart | 0x1 | 0x2000), InterruptOutcome::Mine);
    EXPECT_EQ(context_->irq.pendingBlocks, 0);
    EXPECT_EQ(context_->irq.currentHalf, 1);
    EXPECT_EQ(context_->irq.expectedHalf, kHalf);
    EXPECT_EQ(context_->irq.started, 1);
    EXPECT_EQ(context_->irq.events[0], 1);
    EXPECT_EQ(context_->irq.events[4], 1);
    EXPECT_EQ(context_->irq.events[1] + context_->irq.events[2] + context_->irq.events[3], 0);
}

TEST_F(InterruptPathTest, TwoRepeatedHalvesWhileABlockWaitsAreOneMissAndTheDpcTakesOneBlock) {
    Started();
    ASSERT_EQ(AccountInterrupt(*context_, kBlock), InterruptOutcome::QueueDpc);          // pending 1
    ASSERT_EQ(AccountInterrupt(*context_, kBlock), InterruptOutcome::QueueDpc);          // same half: +2
    EXPECT_EQ(context_->irq.pendingBlocks, 3);
    EXPECT_EQ(context_->irq.missed, 1);
    // With three pending, the DPC takes one block and counts the other two as missed; that one
    // block flips currentHalf from 1 to 0.
    RunBlockDpc(*context_);
    EXPECT_EQ(context_->dpc.processedBlocks, 1);
    EXPECT_EQ(context_->irq.pendingBlocks, 0);
    EXPECT_EQ(context_->irq.currentHalf, 0);
}

TEST_F(InterruptPathTest, TheDpcProcessesAtMostTwoBlocksPerRun) {
    const struct {
        LONG pending;
        LONG processed;
        ULONGLONG missed;  // the rest of the burst, dropped
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 1, 2}, {6, 2, 4}, {7, 1, 6}};
    for (const auto& c : cases) {
        SetUp();
        context_->irq.pendingBlocks = c.pending;
        context_->irq.currentHalf = 1;
        RunBlockDpc(*context_);
        EXPECT_EQ(context_->dpc.processedBlocks, c.processed) << c.pending;
        EXPECT_EQ(context_->dpc.missedBlocks, c.missed) << c.pending;
        EXPECT_EQ(context_->irq.pendingBlocks, 0) << c.pending;
        EXPECT_EQ(context_->irq.currentHalf, c.processed % 2 == 0 ? 1 : 0) << c.pending;
        // The run clears its own running flag on the way out, whatever the burst was.
        EXPECT_EQ(context_->dpc.running, 0);
    }
}

TEST_F(InterruptPathTest, ADpcThatFindsAnotherRunningCountsAReentryAndLeavesTheBlocks) {
    context_->irq.pendingBlocks = 2;
    // Simulates an instance that is in progress. The DPC that finds it leaves the flag to its
    // owner and touches neither the pending nor the processed count.
    context_->dpc.running = 1;  // another instance is in progress
    RunBlockDpc(*context_);
    EXPECT_EQ(context_->dpc.reentries, 1);
    EXPECT_EQ(context_->dpc.processedBlocks, 0);
    EXPECT_EQ(context_->irq.pendingBlocks, 2);
    EXPECT_EQ(context_->dpc.running, 1);
}

}  // namespace
}  // namespace corvelmk
