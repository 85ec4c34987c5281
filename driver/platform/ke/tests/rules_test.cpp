/*
 * Checks that each misuse of the kernel's level and locking rules is reported under its rule name.
 * Capture mode collects reports so takeRules can compare them with the single rule a case expects;
 * without capture a report ends the process with a message, which the death test matches. The
 * table test runs each case on its own VirtualKernel and afterwards sets the test thread back to
 * PASSIVE_LEVEL, since many cases leave the level raised.
 */
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace cvkernel {
namespace {

using testing::RelativeMs;
using testing::VirtualKernel;

// A level above DISPATCH_LEVEL, used to break the "at most DISPATCH_LEVEL" rules.
constexpr KIRQL kDeviceLevel = 8;

// The old level is discarded; cases never lower back themselves.
void RaiseTo(KIRQL level) {
    KIRQL old;
    KeRaiseIrql(level, &old);
}

// Every level and locking rule, broken once. Each row runs on a fresh kernel in capture mode and must produce
// exactly its rule.
TEST(KernelRules, EachBrokenRuleIsReportedByName) {
    struct Case {
        const char* name;
        Rule rule;
        std::function<void()> misuse;
    };
    const std::vector<Case> cases = {
        {"raise to a lower level", Rule::RaiseToLower,
         [] {
             // Raising to DISPATCH_LEVEL is allowed; the second raise, to a lower level, is the
             // misuse.
             RaiseTo(DISPATCH_LEVEL);
             RaiseTo(PASSIVE_LEVEL);
         }},
        {"lower to a higher level", Rule::LowerToHigher, [] { KeLowerIrql(DISPATCH_LEVEL); }},
        {"wait with timeout at dispatch", Rule::WaitAtDispatch,
         [] {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             RaiseTo(DISPATCH_LEVEL);
             LARGE_INTEGER timeout = RelativeMs(10);
             // With a timeout the wait is refused with STATUS_INVALID_PARAMETER.
             EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
                       STATUS_INVALID_PARAMETER);
         }},
        {"wait without timeout at dispatch", Rule::WaitAtDispatch,
         [] {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             RaiseTo(DISPATCH_LEVEL);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
         }},
        {"delay at dispatch", Rule::WaitAtDispatch,
         [] {
             RaiseTo(DISPATCH_LEVEL);
             LARGE_INTEGER interval = RelativeMs(1);
             KeDelayExecutionThread(KernelMode, FALSE, &interval);
         }},
        {"mutex at dispatch, even polling", Rule::MutexAtDispatch,
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             RaiseTo(DISPATCH_LEVEL);
             // A zero timeout only polls, yet waiting on a mutex at DISPATCH_LEVEL is still
             // reported.
             LARGE_INTEGER poll{};
             KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
         }},
        {"set event above dispatch", Rule::LevelTooHigh,
         [] {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             RaiseTo(kDeviceLevel);
             KeSetEvent(&event, 0, FALSE);
             // The level check fails before the object is touched, so the event stays
             // non-signalled.
             EXPECT_EQ(KeReadStateEvent(&event), 0);
         }},
        {"spin lock above dispatch", Rule::LevelTooHigh,
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             RaiseTo(kDeviceLevel);
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             // The acquisition was refused, so the lock is still free.
             EXPECT_TRUE(KeTestSpinLock(&lock));
         }},
        {"timer above dispatch", Rule::LevelTooHigh,
         [] {
             KTIMER timer;
             KeInitializeTimer(&timer);
             RaiseTo(kDeviceLevel);
             EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(1), nullptr));
         }},
        {"dpc-level acquire at passive", Rule::LevelTooLow,
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             // At passive the call is refused with LevelTooLow and the lock is left free.
             KeAcquireSpinLockAtDpcLevel(&lock);
             EXPECT_TRUE(KeTestSpinLock(&lock));
         }},
        {"thread creation at dispatch", Rule::PageableAtDispatch,
         [] {
             RaiseTo(DISPATCH_LEVEL);
             HANDLE handle = nullptr;
             // Creation is refused with STATUS_INVALID_PARAMETER besides being reported.
             EXPECT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
                       STATUS_INVALID_PARAMETER);
         }},
        {"interrupt connection at dispatch", Rule::PageableAtDispatch,
         [] {
             RaiseTo(DISPATCH_LEVEL);
             PKINTERRUPT interrupt = nullptr;
             IoConnectInterrupt(&interrupt, [](PKINTERRUPT, PVOID) -> BOOLEAN { return TRUE; }, nullptr, nullptr, 1,
                                kDeviceLevel, kDeviceLevel, LevelSensitive, TRUE, 1, FALSE);
             // The refused connection leaves the out pointer null.
             EXPECT_EQ(interrupt, nullptr);
         }},
        {"release a spin lock not held", Rule::SpinLockNotHeld,
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             RaiseTo(DISPATCH_LEVEL);
             // The lock was never taken, so GiveSpinLock reports SpinLockNotHeld; lowering from
             // DISPATCH_LEVEL to passive is allowed, so no second rule is reported.
             KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
         }},
        {"acquire a spin lock twice", Rule::SpinLockDeadlock,
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KIRQL first;
             KIRQL second;
             KeAcquireSpinLock(&lock, &first);
             // The word already names this thread, so TakeSpinLock reports SpinLockDeadlock
             // instead of spinning. The release below then finds its own record in the word and
             // returns to the first saved level without a report.
             KeAcquireSpinLock(&lock, &second);
             KeReleaseSpinLock(&lock, first);
         }},
        {"release a mutex not owned", Rule::MutexNotOwned,
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             // Releasing a mutex nobody acquired returns the previous state, 1, and leaves it at
             // 1.
             EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 1);
             EXPECT_EQ(KeReadStateMutex(&mutex), 1);
         }},
        {"signal an uninitialised event", Rule::UninitializedObject,
         [] {
             // KeInitializeEvent is never called on this pool block, so setting it is reported.
             auto* event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), PoolTag("Evnt")));
             KeSetEvent(event, 0, FALSE);
             ExFreePool(event);
         }},
        {"wait on an uninitialised object", Rule::UninitializedObject,
         [] {
             // A zero-filled event counts as uninitialised, and the poll is refused.
             KEVENT event{};
             LARGE_INTEGER poll{};
             EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_INVALID_PARAMETER);
         }},
        {"queue an uninitialised dpc", Rule::UninitializedObject,
         [] {
             KDPC dpc{};
             EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
         }},
        {"dpc returns at another level", Rule::RoutineChangedIrql,
         [] {
             KDPC dpc;
             // The DPC runs during the insert at passive and returns at kDeviceLevel, which is
             // reported; the check below shows the caller is back at PASSIVE_LEVEL afterwards.
             KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { RaiseTo(kDeviceLevel); }, nullptr);
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"close a handle that is not open", Rule::BadHandle,
         [] { EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(ULONG_PTR{0x1234})), STATUS_INVALID_HANDLE); }},
        {"too many wait objects without wait blocks", Rule::BadParameter,
         [] {
             KEVENT events[4];
             PVOID objects[4];
             for (int i = 0; i < 4; ++i) {
                 KeInitializeEvent(&events[i], NotificationEvent, TRUE);
                 objects[i] = &events[i];
             }
             // Four objects with a null wait-block array are refused as a bad parameter.
             EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
                       STATUS_INVALID_PARAMETER);
         }},
        {"terminate outside a system thread", Rule::NotSystemThread,
         [] { EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER); }},
        {"foreign thread in virtual time", Rule::ForeignThread,
         [] {
             // A std::thread the kernel did not create calls into a virtual-time kernel and is
             // reported as a foreign thread.
             std::thread other([] { KeGetCurrentIrql(); });
             other.join();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh kernel per case keeps one case's leftover state and reports out of the next.
        VirtualKernel kernel;
        kernel.captureRules();
        c.misuse();
        EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>{c.rule});
        // Set directly rather than through KeLowerIrql, so no further rule is checked or reported.
        kernel->currentThread().irql = PASSIVE_LEVEL;
    }
}

TEST(KernelRules, AThreadEndingWithAMutexIsReported) {
    VirtualKernel kernel;
    kernel.captureRules();
    // Static so the capture-less thread routine can reach it.
    static KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    HANDLE handle = nullptr;
    // The routine acquires the mutex by waiting on it and returns while still owning it; the
    // report has already been made by the time PsCreateSystemThread returns.
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr,
                                   [](PVOID) { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); },
                                   nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>{Rule::MutexHeldAtExit});
    ZwClose(handle);
}

// Without capture mode a broken rule ends the program with a message naming it.
TEST(KernelRulesDeathTest, DefaultModeAbortsWithTheRuleName) {
    // The threadsafe style runs the death test in a freshly started process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // At passive level, lowering to HIGH_LEVEL is a LowerToHigher misuse; the message gives both
    // levels, with HIGH_LEVEL printed as 31.
    EXPECT_DEATH(
        {
            VirtualKernel kernel;
            KeLowerIrql(HIGH_LEVEL);
        },
        "rule broken \\[LowerToHigher\\]: KeLowerIrql to level 31 from level 0");
}

}  // namespace
}  // namespace cvkernel
