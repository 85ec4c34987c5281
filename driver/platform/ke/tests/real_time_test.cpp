#include "driver/platform/ke/kernel.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

#include <thread>

namespace cvkernel {
namespace {

// The same calls on real threads and the real clock: a timer DPC runs at DISPATCH_LEVEL and wakes a system
// thread, which answers the test thread. The generous timeouts only bound a failure.
struct Relay {
    KTIMER timer;
    KDPC dpc;
    KEVENT fromDpc;
    KEVENT fromThread;
    KIRQL dpcLevel = HIGH_LEVEL;
};

TEST(RealTime, TimerDpcThreadAndTestThreadTalkThroughEvents) {
    auto kernel = Kernel::createReal();
    KernelScope scope(*kernel);
    Relay relay;
    KeInitializeTimer(&relay.timer);
    KeInitializeEvent(&relay.fromDpc, SynchronizationEvent, FALSE);
    KeInitializeEvent(&relay.fromThread, NotificationEvent, FALSE);
    KeInitializeDpc(
        &relay.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* r = static_cast<Relay*>(context);
            r->dpcLevel = KeGetCurrentIrql();
            KeSetEvent(&r->fromDpc, 0, FALSE);
        },
        &relay);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr,
                                   [](PVOID context) {
                                       auto* r = static_cast<Relay*>(context);
                                       LARGE_INTEGER timeout;
                                       timeout.QuadPart = -50'000'000;  // 5 s
                                       if (KeWaitForSingleObject(&r->fromDpc, Executive, KernelMode, FALSE,
                                                                 &timeout) == STATUS_SUCCESS) {
                                           KeSetEvent(&r->fromThread, 0, FALSE);
                                       }
                                   },
                                   &relay),
              STATUS_SUCCESS);
    LARGE_INTEGER due;
    due.QuadPart = -10'000;  // 1 ms
    KeSetTimer(&relay.timer, due, &relay.dpc);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100'000'000;  // 10 s
    EXPECT_EQ(KeWaitForSingleObject(&relay.fromThread, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(relay.dpcLevel, DISPATCH_LEVEL);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    ZwClose(handle);
}

// Interrupts, timers and DPCs share the clock's one thread, as one processor runs them: a DPC queued by a timer
// and one queued from a passive thread both run there, at DISPATCH_LEVEL, after what queued them.
struct ClockThreadDpcs {
    KTIMER timer;
    KDPC timerDpc;
    KDPC queuedDpc;
    KEVENT done;
    std::thread::id clockThread;
    std::thread::id timerDpcThread;
    std::thread::id queuedDpcThread;
    KIRQL queuedLevel = HIGH_LEVEL;
};

TEST(RealTime, DpcsRunOnTheClocksThread) {
    auto kernel = Kernel::createReal();
    KernelScope scope(*kernel);
    ClockThreadDpcs state;
    KeInitializeTimer(&state.timer);
    KeInitializeEvent(&state.done, NotificationEvent, FALSE);
    KeInitializeDpc(
        &state.timerDpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* s = static_cast<ClockThreadDpcs*>(context);
            s->timerDpcThread = std::this_thread::get_id();
            KeSetEvent(&s->done, 0, FALSE);
        },
        &state);
    KeInitializeDpc(
        &state.queuedDpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* s = static_cast<ClockThreadDpcs*>(context);
            s->queuedDpcThread = std::this_thread::get_id();
            s->queuedLevel = KeGetCurrentIrql();
        },
        &state);
    KEVENT clockSeen;
    KeInitializeEvent(&clockSeen, NotificationEvent, FALSE);
    kernel->clock().schedule(0, [&] {
        state.clockThread = std::this_thread::get_id();
        KeSetEvent(&clockSeen, 0, FALSE);
    });
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100'000'000;  // 10 s
    ASSERT_EQ(KeWaitForSingleObject(&clockSeen, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);

    ASSERT_TRUE(KeInsertQueueDpc(&state.queuedDpc, nullptr, nullptr));
    LARGE_INTEGER due;
    due.QuadPart = -10'000;  // 1 ms: the queued DPC has run before the timer's, which is queued later
    KeSetTimer(&state.timer, due, &state.timerDpc);
    ASSERT_EQ(KeWaitForSingleObject(&state.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_NE(state.clockThread, std::this_thread::get_id());
    EXPECT_EQ(state.queuedDpcThread, state.clockThread);
    EXPECT_EQ(state.timerDpcThread, state.clockThread);
    EXPECT_EQ(state.queuedLevel, DISPATCH_LEVEL);
}

}  // namespace
}  // namespace cvkernel
