/*
 * Tests DPC queuing and kernel timers on a virtual kernel, whose time moves only when the test
 * advances it or waits. A global Recorder collects one entry per DPC run, naming the DPC's context
 * string, the virtual time in whole milliseconds and the level. An expected log such as "timer@10
 * level 2" therefore pins down order, due time and level at once. The fixture clears the recorder
 * and points it at each test's kernel before the test body runs.
 */
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/ke/time_base.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvkernel {
namespace {

using cvclock::kMillisecond;
using testing::RelativeMs;
using testing::VirtualKernel;

// The log is kept in run order; kernel supplies the time that RecordDpc prints.
struct Recorder {
    std::vector<std::string> log;
    Kernel* kernel = nullptr;
};

// Global because RecordDpc's context is already used for the DPC's name, so the kernel cannot
// reach it that way.
Recorder gRecorder;

// A DPC whose context is its name; it records the name, the level and the time it ran at.
void RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
    // Integer division truncates, so a DPC run at 10.9 ms would log as 10.
    gRecorder.log.push_back(std::string(static_cast<const char*>(context)) + "@" +
                            std::to_string(gRecorder.kernel->now() / kMillisecond) + " level " +
                            std::to_string(KeGetCurrentIrql()));
}

class DpcTimerTest : public ::testing::Test {
protected:
    DpcTimerTest() {
        // Clears the log left by the previous test before this test's kernel is recorded.
        gRecorder = {};
        gRecorder.kernel = &*kernel;
    }
    VirtualKernel kernel;
};

// c, a and b are queued at DISPATCH_LEVEL, a second insert of c is refused, and a is removed.
// Nothing runs until the level drops, and then c and b run in the order they were queued.
TEST_F(DpcTimerTest, DpcsRunInQueueOrderAtDispatchOnceTheLevelDrops) {
    KDPC a, b, c;
    KeInitializeDpc(&a, RecordDpc, const_cast<char*>("a"));
    KeInitializeDpc(&b, RecordDpc, const_cast<char*>("b"));
    KeInitializeDpc(&c, RecordDpc, const_cast<char*>("c"));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&c, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&a, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&b, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&c, nullptr, nullptr)) << "already queued";
    EXPECT_TRUE(KeRemoveQueueDpc(&a));
    EXPECT_FALSE(KeRemoveQueueDpc(&a));
    EXPECT_TRUE(gRecorder.log.empty()) << "nothing runs at DISPATCH_LEVEL";
    KeLowerIrql(old);
    // All of them run at time 0, at DISPATCH_LEVEL (logged as 2), during KeLowerIrql.
    EXPECT_EQ(gRecorder.log, (std::vector<std::string>{"c@0 level 2", "b@0 level 2"}));
    // Out of the queue once run, so it can be queued again; from passive level it runs at once.
    EXPECT_TRUE(KeInsertQueueDpc(&c, nullptr, nullptr));
    // The third entry is c, run during the insert itself.
    EXPECT_EQ(gRecorder.log.size(), 3u);
}

TEST_F(DpcTimerTest, DpcGetsItsContextAndArguments) {
    struct Seen {
        PVOID context, first, second;
    } seen{};
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID first, PVOID second) { *static_cast<Seen*>(context) = {context, first, second}; },
        &seen);
    int x = 0, y = 0;
    // Inserted at passive level, the DPC runs before KeInsertQueueDpc returns, so `seen` is
    // already filled in the checks below.
    KeInsertQueueDpc(&dpc, &x, &y);
    EXPECT_EQ(seen.context, &seen);
    EXPECT_EQ(seen.first, &x);
    EXPECT_EQ(seen.second, &y);
}

TEST_F(DpcTimerTest, OneShotTimerFiresOnceAtItsDueTimeAndQueuesItsDpc) {
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, const_cast<char*>("timer"));
    // FALSE because the timer was not set before.
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(10), &dpc));
    // One tick before the due time, nothing has fired.
    kernel->advanceTo(10 * kMillisecond - 1);
    EXPECT_TRUE(gRecorder.log.empty());
    EXPECT_FALSE(KeReadStateTimer(&timer));
    kernel->advanceTo(50 * kMillisecond);
    // Although time went on to 50 ms, the one-shot timer fired once, at exactly 10 ms.
    EXPECT_EQ(gRecorder.log, (std::vector<std::string>{"timer@10 level 2"}));
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer)) << "a fired one-shot timer is no longer set";
}

TEST_F(DpcTimerTest, SettingASetTimerReArmsItAndCancelReportsWhetherItWasSet) {
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, const_cast<char*>("timer"));
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(10), &dpc));
    kernel->advanceBy(5 * kMillisecond);
    // Re-arming at 5 ms returns TRUE, because the timer was still set, and moves the due time to 5
    // + 10 = 15 ms.
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(10), &dpc)) << "re-armed: due at 15 ms now";
    kernel->advanceTo(14 * kMillisecond);
    EXPECT_TRUE(gRecorder.log.empty());
    kernel->advanceTo(30 * kMillisecond);
    EXPECT_EQ(gRecorder.log, (std::vector<std::string>{"timer@15 level 2"}));

    // Once it has fired the timer is no longer set, so arming it again returns FALSE; cancelling
    // then returns TRUE the first time and FALSE the second.
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(10), &dpc));
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    kernel->advanceBy(100 * kMillisecond);
    EXPECT_EQ(gRecorder.log.size(), 1u);
}

TEST_F(DpcTimerTest, AbsoluteDueTimeAndDueTimeArgumentsOfTheDpc) {
    struct Seen {
        ULONGLONG due = 0;
    } seen;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID low, PVOID high) {
            // The DPC receives the due time split into its low and high 32-bit halves as its two
            // arguments, and here they are joined back together.
            static_cast<Seen*>(context)->due =
                static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(high)) << 32 | reinterpret_cast<ULONG_PTR>(low);
        },
        &seen);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER due;
    // System time counts 100 ns units, so 25 ms is 25 × 10,000 = 250,000 units after `now`.
    due.QuadPart = now.QuadPart + 25 * 10'000;  // 25 ms later, as absolute system time
    KeSetTimer(&timer, due, &dpc);
    kernel->advanceTo(24 * kMillisecond);
    // At 24 ms, still before the absolute due time.
    EXPECT_EQ(seen.due, 0u);
    kernel->advanceTo(25 * kMillisecond);
    EXPECT_EQ(seen.due, static_cast<ULONGLONG>(due.QuadPart));
}

TEST_F(DpcTimerTest, PeriodicTimerFiresEveryPeriod) {
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, const_cast<char*>("tick"));
    // The first expiry is at 5 ms and then every 10 ms after it.
    KeSetTimerEx(&timer, RelativeMs(5), 10, &dpc);
    kernel->advanceTo(30 * kMillisecond);
    // Expiries at 5, 15 and 25 ms fall within 30 ms; the next, at 35 ms, does not.
    EXPECT_EQ(gRecorder.log,
              (std::vector<std::string>{"tick@5 level 2", "tick@15 level 2", "tick@25 level 2"}));
    // A periodic timer stays set after it fires, so cancelling it returns TRUE.
    EXPECT_TRUE(KeCancelTimer(&timer));
}

TEST_F(DpcTimerTest, SynchronizationTimerReleasesOneWaitAndResets) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    // No DPC; the timer is only waited on.
    KeSetTimer(&timer, RelativeMs(3), nullptr);
    // The test thread's wait drives time to the expiry.
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(kernel.now(), 3 * kMillisecond);
    // The wait that was satisfied consumed the synchronization timer's signal, so it reads as not
    // signalled.
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

}  // namespace
}  // namespace cvkernel
