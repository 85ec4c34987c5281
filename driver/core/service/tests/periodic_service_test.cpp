// The driver-wide periodic timer, the suspend/resume protocol, the card's worker thread and its periodic work,
// on cards without boards: a context with its worker, listed for the timer as StartInterrupt lists it.
#include "driver/core/entry/card_services.h"
#include "driver/core/service/interrupt_service.h"
#include "driver/core/service/worker.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/testing/virtual_kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace corvelmk {
namespace {

using cvclock::kMicrosecond;
using cvclock::kMillisecond;

// Instance and context point at each other, so both must keep their addresses. cards_ holds
// BareCards by unique_ptr, which lets the references AddRunningCard returns survive the vector
// growing.
struct BareCard {
    CardInstance instance{};
    std::unique_ptr<CardContext> context;
};

class PeriodicServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before InitPeriodicTimer, which does not touch the interval. A test may still change
        // it before its first AddRunningCard, as the short-interval test does.
        driver_.timerIntervalUs = 500;
        InitPeriodicTimer(driver_);
    }
    // Stops each card's services, then cancels the timer and lets the virtual kernel drain. No
    // work-item block may remain: every periodic item was either run and freed by its worker, or
    // freed by StopWorker unrun.
    void TearDown() override {
        for (auto& card : cards_) {
            StopInterruptService(card->instance);
            StopWorker(card->context->worker);
        }
        KeCancelTimer(&driver_.timer);
        kernel_->runUntilIdle();
        EXPECT_EQ(kernel_->pool().stats(kTagWorkItem).blocks, 0u);
    }

    // A card as StartCard leaves it (suspended once), then listed and resumed as StartInterrupt does.
    BareCard& AddRunningCard() {
        auto card = std::make_unique<BareCard>();
        card->context = std::make_unique<CardContext>();
        CardContext& context = *card->context;
        context.card = &card->instance;
        KeInitializeMutex(&context.mixerMutex, 0);
        // The worker must be running before the card is listed, since QueueWorkItem refuses a
        // worker without a thread and the tick would count the work as dropped.
        EXPECT_EQ(StartWorker(context.worker), STATUS_SUCCESS);
        card->instance.context = &context;
        card->instance.driver = &driver_;
        // The card enters suspended once, as StartCard leaves it, so the listing below cannot race
        // a tick. The resume then makes it count in timerUsers, which the later tests check.
        SuspendPeriodicService(card->instance);
        const KIRQL old = AcquireTimerListLock(driver_);
        InsertTailList(&driver_.timerCards, &context.timerListEntry);
        card->instance.timerListed = 1;
        ReleaseTimerListLock(driver_, old);
        ResumePeriodicService(card->instance);
        cards_.push_back(std::move(card));
        return *cards_.back();
    }

    cvkernel::testing::VirtualKernel kernel_;
    DriverGlobals driver_{};
    std::vector<std::unique_ptr<BareCard>> cards_;
};

TEST_F(PeriodicServiceTest, TheTimerTicksEveryIntervalAndHandsEveryFifthTickToTheWorker) {
    BareCard& card = AddRunningCard();
    EXPECT_EQ(kernel_->timerResolution().load(), 10000u);
    // 10.1 ms at 500 us would give 20 ticks; one more fits because each re-arm is shortened by the
    // tick's own duration.
    kernel_->advanceBy(10 * kMillisecond + 100 * kMicrosecond);
    // The re-arm subtracts the tick's own few microseconds, so ticks come a little faster than every 500 us.
    EXPECT_GE(card.context->tickCount, 20);
    EXPECT_LE(card.context->tickCount, 21);
    // Periodic work runs on every fifth tick; integer division makes both 20 and 21 ticks give 4
    // runs.
    EXPECT_EQ(card.context->poll.runs, card.context->tickCount / 5);
}

TEST_F(PeriodicServiceTest, AShortIntervalGivesOneShortFirstPeriodThenAtLeast500Us) {
    // The tick clamps every re-arm to at least 500 us: the first tick comes within 150 us, the
    // second about 500 us later (not yet at 550 us total, there by 650 us), then four more in the
    // next 2 ms make 6.
    driver_.timerIntervalUs = 100;
    BareCard& card = AddRunningCard();
    kernel_->advanceBy(150 * kMicrosecond);
    EXPECT_EQ(card.context->tickCount, 1);
    kernel_->advanceBy(400 * kMicrosecond);
    EXPECT_EQ(card.context->tickCount, 1);  // the second tick is 500 us after the first
    kernel_->advanceBy(100 * kMicrosecond);
    EXPECT_EQ(card.context->tickCount, 2);
    kernel_->advanceBy(2 * kMillisecond);
    EXPECT_EQ(card.context->tickCount, 6);
}

TEST_F(PeriodicServiceTest, ATickDuringARunningTickIsCountedAndDoesNotReArm) {
    AddRunningCard();
    // With the timer cancelled, only the direct calls below tick, at DISPATCH_LEVEL as a real DPC
    // would run.
    KeCancelTimer(&driver_.timer);
    // Pretends a tick is still running. This call must only count an overrun and leave the timer
    // unarmed.
    driver_.timerState.dpcRunning = 1;
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PeriodicTimerDpc(&driver_.timerDpc, &driver_, nullptr, nullptr);
    KeLowerIrql(old);
    EXPECT_EQ(driver_.timerState.overruns, 1);
    EXPECT_FALSE(driver_.timer.Inserted);

    driver_.timerState.dpcRunning = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PeriodicTimerDpc(&driver_.timerDpc, &driver_, nullptr, nullptr);
    KeLowerIrql(old);
    // With the flag clear the tick re-arms, because the listed card still counts in timerUsers.
    EXPECT_TRUE(driver_.timer.Inserted);
    EXPECT_EQ(driver_.timerState.overruns, 1);
}

TEST_F(PeriodicServiceTest, ASuspendedCardStandsStillWhileTheOtherKeepsTicking) {
    BareCard& a = AddRunningCard();
    BareCard& b = AddRunningCard();
    EXPECT_EQ(driver_.timerUsers, 2);
    SuspendPeriodicService(a.instance);
    // Two suspends need two resumes. The card keeps its tickCount while suspended, because the
    // tick skips it before counting.
    SuspendPeriodicService(a.instance);  // suspends nest
    const LONG aTicks = a.context->tickCount;
    const LONG bTicks = b.context->tickCount;
    kernel_->advanceBy(5 * kMillisecond);
    EXPECT_EQ(a.context->tickCount, aTicks);
    // 5 ms at 500 us is about ten ticks; 9 leaves room for where the tick phase falls.
    EXPECT_GE(b.context->tickCount, bTicks + 9);
    ResumePeriodicService(a.instance);
    EXPECT_EQ(a.context->suspendCount, 1);
    ResumePeriodicService(a.instance);
    kernel_->advanceBy(5 * kMillisecond);
    EXPECT_GE(a.context->tickCount, aTicks + 9);
}

TEST_F(PeriodicServiceTest, TheTimerStopsOnlyWhenTheLastCardIsSuspended) {
    BareCard& a = AddRunningCard();
    BareCard& b = AddRunningCard();
    // SuspendAndWait takes the card out of timerUsers. The timer stays armed until the last user
    // goes, then it is cancelled.
    SuspendAndWait(a.instance);
    EXPECT_EQ(driver_.timerUsers, 1);
    EXPECT_TRUE(driver_.timer.Inserted);
    SuspendAndWait(b.instance);
    EXPECT_EQ(driver_.timerUsers, 0);
    EXPECT_FALSE(driver_.timer.Inserted);
    const LONG ticks = b.context->tickCount;
    kernel_->advanceBy(5 * kMillisecond);
    EXPECT_EQ(b.context->tickCount, ticks);
    // A resume without a suspend to undo is ignored.
    ResumePeriodicService(b.instance);
    ResumePeriodicService(b.instance);
    // The count does not go below zero, and only the first resume gave the card back its timer
    // share.
    EXPECT_EQ(b.context->suspendCount, 0);
    EXPECT_EQ(driver_.timerUsers, 1);
}

// The measurement cycle itself is the clock section's (driver/audio/clock/tests).
TEST_F(PeriodicServiceTest, ThePeriodicWorkRunsItsCadencesUnderTheMixerMutex) {
    BareCard& card = AddRunningCard();
    // With the only card suspended the timer is stopped, so no queued PeriodicWork runs alongside
    // these direct calls.
    SuspendPeriodicService(card.instance);
    CardContext& context = *card.context;
    for (int run = 1; run <= 12; ++run) PeriodicWork(nullptr, &context);
    EXPECT_EQ(context.poll.runs, 12);
    // SyncBusWatch runs on every second run: 12 runs give 6.
    EXPECT_EQ(context.poll.syncBusRuns, 6);
    // No card hardware behind this context: the level words are not read.
    EXPECT_EQ(context.poll.levelReads, 0);
    // A mutex state of 1 means signalled: every run released what it took.
    EXPECT_EQ(KeReadStateMutex(&context.mixerMutex), 1);
}

// --- the worker ---

std::vector<int> g_ran;

void Record(WorkItem* item, PVOID argument) {
    (void)item;
    // Appends the item's tag, so the order in which the worker ran the items can be checked.
    g_ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_ran.clear();
        std::memset(&worker_, 0, sizeof(worker_));
        ASSERT_EQ(StartWorker(worker_), STATUS_SUCCESS);
    }
    void TearDown() override {
        StopWorker(worker_);
        EXPECT_EQ(kernel_->pool().stats(kTagWorkItem).blocks, 0u);
        EXPECT_EQ(kernel_->liveSystemThreads(), 0u);
    }
    WorkItem* Item(LONG priority, int tag) {
        return AllocateWorkItem(priority, Record, reinterpret_cast<PVOID>(static_cast<intptr_t>(tag)));
    }

    cvkernel::testing::VirtualKernel kernel_;
    Worker worker_;
};

// Sorted by priority, the tags come out as -1 (6), 0 (2, 4), 1 (3), 2 (1, 5), each equal group in
// the order it was queued.
TEST_F(WorkerTest, LowerPrioritiesRunFirstAndEqualOnesInArrivalOrder) {
    // Queued at dispatch level, as the timer DPC does: nothing runs until the level drops.
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const std::pair<LONG, int> items[] = {{2, 1}, {0, 2}, {1, 3}, {0, 4}, {2, 5}, {-1, 6}};
    for (const auto& [priority, tag] : items) ASSERT_EQ(QueueWorkItem(&worker_, Item(priority, tag)), STATUS_SUCCESS);
    KeLowerIrql(old);
    kernel_->runUntilIdle();
    EXPECT_EQ(g_ran, (std::vector<int>{6, 2, 4, 3, 1, 5}));
}

TEST_F(WorkerTest, QueueingRefusesWhatItCannotTake) {
    WorkItem* item = Item(0, 1);
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(QueueWorkItem(&worker_, item), STATUS_SUCCESS);
    // The first queueing set the item's linked flag, so the same item is refused while it waits.
    EXPECT_EQ(QueueWorkItem(&worker_, item), STATUS_UNSUCCESSFUL);  // already queued
    KeLowerIrql(old);
    WorkItem* refused = Item(0, 2);
    // A refused item stays with the caller, who frees it here.
    EXPECT_EQ(QueueWorkItem(nullptr, refused), STATUS_UNSUCCESSFUL);  // the caller keeps a refused item
    FreeWorkItem(refused);
    EXPECT_EQ(QueueWorkItem(&worker_, nullptr), STATUS_UNSUCCESSFUL);
    kernel_->runUntilIdle();
    EXPECT_EQ(g_ran, (std::vector<int>{1}));
}

TEST_F(WorkerTest, TheStopItemOvertakesQueuedWorkWhichIsFreedUnrun) {
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (int tag = 1; tag <= 3; ++tag) ASSERT_EQ(QueueWorkItem(&worker_, Item(0, tag)), STATUS_SUCCESS);
    KeLowerIrql(old);
    // The worker is ready but has not run yet: the stop item goes in front of the three.
    StopWorker(worker_);
    EXPECT_TRUE(g_ran.empty());
    EXPECT_EQ(worker_.threadHandle, nullptr);
    WorkItem* late = Item(0, 9);
    // After stopping, the worker has no handle and is marked stopping, so any new item is refused
    // and stays with the caller.
    EXPECT_EQ(QueueWorkItem(&worker_, late), STATUS_UNSUCCESSFUL);
    FreeWorkItem(late);
    EXPECT_EQ(kernel_->liveSystemThreads(), 0u);
}

}  // namespace
}  // namespace corvelmk
