/*
 * Checks that the emulated kernel runs on virtual time: timers, DPCs, scheduled clock callbacks,
 * interrupts and system threads interleave in an order fixed by the clock, and waits end exactly
 * at their deadlines. Time moves either by advanceTo or advanceBy or by a wait or delay on the
 * test thread, which carries the clock forward through every item due on the way. Captureless
 * routines reach shared state through gWorld or function-local statics. Later tests cover deadlock
 * reports captured as rule violations, a bounded horizon beside a periodic timer, and shutdown
 * while a thread is still blocked.
 */
#include "driver/platform/ke/interrupt_line.h"
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvkernel {
namespace {

using cvclock::kMillisecond;
using testing::RelativeMs;
using testing::VirtualKernel;

// What one scenario's routines share: the log, the objects, the kernel for the time.
struct World {
    Kernel* kernel = nullptr;
    std::vector<std::string> log;
    KEVENT event;
    KTIMER first, second;
    KDPC firstDpc, secondDpc;

    // Appends the text with the virtual time in whole milliseconds; the integer division
    // truncates, so a note made at 10.5 ms would read "@10".
    void note(const std::string& what) { log.push_back(what + "@" + std::to_string(kernel->now() / kMillisecond)); }
};

// Set by a scenario before any routine can run and reset to nullptr at its end, since timer DPCs
// and thread routines here are captureless.
World* gWorld = nullptr;

// Uses EXPECT rather than ASSERT because the helper returns a value; on failure the returned
// handle stays nullptr.
HANDLE StartThread(PKSTART_ROUTINE routine, PVOID context = nullptr) {
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, routine, context), STATUS_SUCCESS);
    return handle;
}

// Timers, DPCs and two threads interleaved; returns the log of one run.
std::vector<std::string> RunScenario() {
    VirtualKernel kernel;
    World world;
    // Points note at the Kernel behind the VirtualKernel so it can read the clock.
    world.kernel = &*kernel;
    gWorld = &world;
    KeInitializeEvent(&world.event, NotificationEvent, FALSE);
    KeInitializeTimer(&world.first);
    KeInitializeTimer(&world.second);
    KeInitializeDpc(
        &world.firstDpc,
        [](PKDPC, PVOID, PVOID, PVOID) {
            gWorld->note("dpc1");
            // A notification event, so both A and B, waiting on it, are released at 10 ms; A logs
            // first because it started waiting first.
            KeSetEvent(&gWorld->event, 0, FALSE);
        },
        nullptr);
    KeInitializeDpc(&world.secondDpc, [](PKDPC, PVOID, PVOID, PVOID) { gWorld->note("dpc2"); }, nullptr);

    HANDLE a = StartThread([](PVOID) {
        gWorld->note("A starts");
        KeWaitForSingleObject(&gWorld->event, Executive, KernelMode, FALSE, nullptr);
        gWorld->note("A woke");
        LARGE_INTEGER delay = RelativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        gWorld->note("A delayed");
        // A reached 15 ms after its delay, so this timer falls due at 20 ms, when dpc2 runs before
        // A's wait on the timer returns.
        KeSetTimer(&gWorld->second, RelativeMs(5), &gWorld->secondDpc);
        // The timer itself is a dispatcher object, signalled when it expires at 20 ms.
        KeWaitForSingleObject(&gWorld->second, Executive, KernelMode, FALSE, nullptr);
        gWorld->note("A saw timer");
    });
    HANDLE b = StartThread([](PVOID) {
        gWorld->note("B starts");
        LARGE_INTEGER timeout = RelativeMs(12);
        // The 12 ms timeout would end the wait at 12 ms, but the event set by dpc1 at 10 ms comes
        // first, hence STATUS_SUCCESS at 10.
        const NTSTATUS status = KeWaitForSingleObject(&gWorld->event, Executive, KernelMode, FALSE, &timeout);
        gWorld->note(std::string("B woke ") + StatusName(status));
    });
    world.note("test sets timer");
    KeSetTimer(&world.first, RelativeMs(10), &world.firstDpc);
    // By 30 ms both threads have finished, so the count of live system threads checked next must
    // be zero.
    kernel->advanceTo(30 * kMillisecond);
    world.note("test done");
    EXPECT_EQ(kernel->liveSystemThreads(), 0u);
    ZwClose(a);
    ZwClose(b);
    gWorld = nullptr;
    return world.log;
}

TEST(VirtualTime, TimersDpcsAndThreadWakeupsInterleaveDeterministically) {
    const std::vector<std::string> expected = {
        "A starts@0",  "B starts@0", "test sets timer@0", "dpc1@10",     "A woke@10",
        "B woke STATUS_SUCCESS@10",  "A delayed@15",      "dpc2@20",     "A saw timer@20",
        "test done@30",
    };
    EXPECT_EQ(RunScenario(), expected);
    // Three more runs, each on a fresh kernel, must give the identical log, showing the
    // interleaving does not vary between runs.
    for (int run = 0; run < 3; ++run) EXPECT_EQ(RunScenario(), expected) << "run " << run;
}

// status starts at STATUS_PENDING and wokeAt at -1, so a wait that never returned fails both
// expectations.
struct EventWait {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
    cvclock::Nanos wokeAt = -1;
};

TEST(VirtualTime, AThreadWaitingWithTimeoutIsWokenByTheEventOrByTheTimeout) {
    struct Case {
        const char* name;
        bool setEvent;
        NTSTATUS status;
        cvclock::Nanos wokeAt;
    };
    for (const Case& c : {Case{"event at 40 ms", true, STATUS_SUCCESS, 40 * kMillisecond},
                          Case{"no event", false, STATUS_TIMEOUT, 100 * kMillisecond}}) {
        SCOPED_TRACE(c.name);
        VirtualKernel kernel;
        // Static so the captureless thread routine can read the clock; reassigned on each loop
        // pass to the new kernel.
        static Kernel* current;
        current = &*kernel;
        EventWait wait;
        KeInitializeEvent(&wait.event, SynchronizationEvent, FALSE);
        HANDLE handle = StartThread(
            [](PVOID context) {
                auto* w = static_cast<EventWait*>(context);
                LARGE_INTEGER timeout = RelativeMs(100);
                w->status = KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, &timeout);
                w->wokeAt = current->now();
            },
            &wait);
        // The thread has already started its 100 ms wait during creation, so its deadline is 100
        // ms.
        kernel->advanceTo(40 * kMillisecond);
        // In the "no event" case the wait ends by timeout at 100 ms during the advance to 200 ms.
        if (c.setEvent) KeSetEvent(&wait.event, 0, FALSE);
        kernel->advanceTo(200 * kMillisecond);
        EXPECT_EQ(wait.status, c.status);
        EXPECT_EQ(wait.wokeAt, c.wokeAt);
        // Reads 0 in both cases: a satisfied wait reset it, and in the timeout case it was never
        // set.
        EXPECT_EQ(KeReadStateEvent(&wait.event), 0) << "a satisfied wait resets the synchronization event";
        ZwClose(handle);
    }
}

// A wait by the test thread drives virtual time: everything due on the way fires, in order, and the wait
// ends exactly at its deadline.
TEST(VirtualTime, DelayOnTheTestThreadAdvancesTimeAndFiresEventsOnTheWay) {
    VirtualKernel kernel;
    World world;
    world.kernel = &*kernel;
    gWorld = &world;
    KeInitializeTimer(&world.first);
    KeInitializeDpc(&world.firstDpc, [](PKDPC, PVOID, PVOID, PVOID) { gWorld->note("timer dpc"); }, nullptr);
    KeSetTimer(&world.first, RelativeMs(100), &world.firstDpc);
    // Queues a plain callback on the clock at 200 ms, beside the 100 ms timer and the thread's 300
    // ms delay.
    kernel->clock().schedule(200 * kMillisecond, [] { gWorld->note("board event"); });
    HANDLE sleeper = StartThread([](PVOID) {
        LARGE_INTEGER delay = RelativeMs(300);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        gWorld->note("thread");
    });
    LARGE_INTEGER delay = RelativeMs(500);
    // The test thread's 500 ms delay drives the clock through 100, 200 and 300 ms, firing each
    // item in turn, and stops exactly at 500.
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &delay), STATUS_SUCCESS);
    EXPECT_EQ(kernel.now(), 500 * kMillisecond);
    EXPECT_EQ(world.log, (std::vector<std::string>{"timer dpc@100", "board event@200", "thread@300"}));
    ZwClose(sleeper);
    gWorld = nullptr;
}

TEST(VirtualTime, WaitOnTheTestThreadEndsWhenTheObjectIsSignalledNotAtTheTimeout) {
    VirtualKernel kernel;
    // Static so the captureless scheduled callback can reach it.
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    kernel->clock().schedule(250 * kMillisecond, [] { KeSetEvent(&event, 0, FALSE); });
    LARGE_INTEGER timeout = RelativeMs(500);
    // The callback at 250 ms satisfies the wait, so the clock stops there instead of reaching the
    // 500 ms timeout.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(kernel.now(), 250 * kMillisecond);
}

TEST(VirtualTime, ANewThreadRunsUntilItFirstWaitsBeforeCreationReturns) {
    VirtualKernel kernel;
    static std::vector<std::string> log;
    log.clear();
    // The routine logs before "creation returned" because creation runs the new thread until its 1
    // ms delay.
    HANDLE handle = StartThread([](PVOID) {
        log.push_back("thread runs");
        LARGE_INTEGER delay = RelativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        log.push_back("thread ends");
    });
    log.push_back("creation returned");
    // Advancing 1 ms completes the thread's delay so it logs its end.
    kernel->advanceBy(kMillisecond);
    EXPECT_EQ(log, (std::vector<std::string>{"thread runs", "creation returned", "thread ends"}));
    ZwClose(handle);
}

TEST(VirtualTime, TheTestThreadCanWaitForAThreadToEnd) {
    VirtualKernel kernel;
    HANDLE handle = StartThread([](PVOID) {
        LARGE_INTEGER delay = RelativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // Ends the thread by throwing, so the line after it is never reached.
        PsTerminateSystemThread(STATUS_SUCCESS);
        ADD_FAILURE() << "PsTerminateSystemThread returned";
    });
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    // Closing the handle does not end the thread; the reference taken above keeps the thread
    // object, and the thread is still live.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(kernel->liveSystemThreads(), 1u);
    // The thread object becomes signalled when the thread ends, here at 10 ms after its delay.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(kernel.now(), 10 * kMillisecond);
    EXPECT_EQ(kernel->liveSystemThreads(), 0u);
    ObDereferenceObject(thread);
}

// A driver that polls the tick count at DISPATCH_LEVEL (its millisecond delay) must get out of the loop;
// interrupts still come, DPCs wait for the level to drop.
TEST(VirtualTime, BusyWaitOnTheTickCountAtDispatchTerminates) {
    VirtualKernel kernel;
    World world;
    world.kernel = &*kernel;
    gWorld = &world;
    KeInitializeTimer(&world.first);
    KeInitializeDpc(&world.firstDpc, [](PKDPC, PVOID, PVOID, PVOID) { gWorld->note("dpc"); }, nullptr);
    KeSetTimer(&world.first, RelativeMs(100), &world.firstDpc);
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(IoConnectInterrupt(
                  &interrupt,
                  [](PKINTERRUPT, PVOID) -> BOOLEAN {
                      gWorld->note("isr");
                      gWorld->kernel->interruptLine(7).SetLineLevel(false);
                      return TRUE;
                  },
                  nullptr, nullptr, 7, 5, 5, LevelSensitive, FALSE, 1, FALSE),
              STATUS_SUCCESS);
    kernel->clock().schedule(50 * kMillisecond, [&] { kernel->interruptLine(7).SetLineLevel(true); });

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER start, now;
    KeQueryTickCount(&start);
    do {
        KeQueryTickCount(&now);
    } while ((now.QuadPart - start.QuadPart) * KeQueryTimeIncrement() / 10000 < 250);
    EXPECT_GE(kernel.now(), 250 * kMillisecond);
    EXPECT_LT(kernel.now(), 251 * kMillisecond);
    // At DISPATCH_LEVEL only the interrupt ran; the timer DPC due at 100 ms is held back.
    EXPECT_EQ(world.log, (std::vector<std::string>{"isr@50"}));
    KeLowerIrql(old);
    // The held DPC runs as the level drops, stamped at 250 ms.
    EXPECT_EQ(world.log.back(), "dpc@250");
    IoDisconnectInterrupt(interrupt);
    gWorld = nullptr;
}

TEST(VirtualTime, StallAndPerformanceCounterFollowTheClock) {
    VirtualKernel kernel;
    LARGE_INTEGER frequency;
    const LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
    // A 10 MHz counter: the 1500 us stall adds 1500e-6 * 10,000,000 = 15,000 counts.
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    KeStallExecutionProcessor(1500);
    const LARGE_INTEGER after = KeQueryPerformanceCounter(nullptr);
    EXPECT_EQ(kernel.now(), 1500 * cvclock::kMicrosecond) << "no quantum at passive level";
    EXPECT_EQ(after.QuadPart - before.QuadPart, 15'000);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // One tick, because 1.5 ms at a 10,000 x 100 ns (1 ms) increment is one whole tick.
    EXPECT_EQ(ticks.QuadPart, 1);
    EXPECT_EQ(KeQueryTimeIncrement(), 10'000u);
}

TEST(VirtualTime, AWaitThatNothingCanSatisfyIsADeadlock) {
    VirtualKernel kernel;
    // Violations are collected so the test can read them back with take or takeRules.
    kernel.captureRules();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // No thread is ready and no clock event is pending, so the wait can never end; it returns
    // STATUS_POSSIBLE_DEADLOCK and records one Deadlock violation.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_POSSIBLE_DEADLOCK);
    const auto violations = kernel->rules().take();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].rule, Rule::Deadlock);
    EXPECT_NE(violations[0].detail.find("nothing is ready to run and no clock event is pending"), std::string::npos);
}

TEST(VirtualTime, TwoThreadsWaitingForEachOtherAreADeadlock) {
    VirtualKernel kernel;
    kernel.captureRules();
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    HANDLE handle = StartThread([](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    // The thread waits on an event nobody sets and the test waits on the thread, so neither can
    // proceed.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_POSSIBLE_DEADLOCK);
    EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>{Rule::Deadlock});
    ObDereferenceObject(thread);
    ZwClose(handle);
    // Destroying the kernel ends the blocked thread.
}

TEST(VirtualTime, AnEndlessWaitBesideAPeriodicTimerIsADeadlockAfterTheHorizon) {
    KernelOptions options;
    // A periodic timer keeps clock events pending forever, so only this one-second horizon lets
    // the endless wait be reported.
    options.deadlockHorizon = cvclock::kSecond;
    VirtualKernel kernel(options);
    kernel.captureRules();
    KTIMER timer;
    KeInitializeTimer(&timer);
    // Period of 1 ms and no DPC, so the clock always has a next event.
    KeSetTimerEx(&timer, RelativeMs(1), 1, nullptr);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_POSSIBLE_DEADLOCK);
    EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>{Rule::Deadlock});
    // Time stops within a millisecond of the horizon.
    EXPECT_LE(kernel.now(), cvclock::kSecond + kMillisecond);
    KeCancelTimer(&timer);
}

TEST(VirtualTime, ShutdownEndsThreadsStillWaiting) {
    auto kernel = std::make_unique<VirtualKernel>();
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    HANDLE handle = StartThread([](PVOID) {
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        ADD_FAILURE() << "the wait returned";
    });
    (void)handle;
    EXPECT_EQ((*kernel)->liveSystemThreads(), 1u);
    // Destroying the kernel ends the thread still blocked on the event; its wait never returns, so
    // the ADD_FAILURE after it is never hit.
    kernel.reset();
}

TEST(VirtualTime, ZeroDelayLetsReadyThreadsRunAndOtherwiseLetsTimePass) {
    VirtualKernel kernel;
    static KEVENT go;
    static volatile LONG cleared;
    cleared = 0;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    HANDLE handle = StartThread([](PVOID) {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        cleared = 1;
    });
    KeSetEvent(&go, 0, FALSE);
    LARGE_INTEGER zero{};
    // A spin at passive level on a flag another thread sets, as a driver might write it.
    while (cleared == 0) KeDelayExecutionThread(KernelMode, FALSE, &zero);
    // A zero delay lets the ready thread run and set the flag without moving the clock from 0.
    EXPECT_EQ(kernel.now(), 0);
    const cvclock::Nanos before = kernel.now();
    // With no thread ready, the yield must still advance the clock, or a spin like the one above
    // would never see time pass.
    ZwYieldExecution();
    EXPECT_GT(kernel.now(), before) << "nobody ready: a spin must still see time pass";
    ZwClose(handle);
}

}  // namespace
}  // namespace cvkernel
