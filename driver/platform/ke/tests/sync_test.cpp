/*
 * Exercises the emulated kernel's spin locks, events and mutexes through the same Ke calls a
 * driver makes, each test on a fresh VirtualKernel. The assertions pin down how the level is
 * raised and restored, that a DPC queued under a lock waits for the level to drop, how
 * notification and synchronization events differ on a satisfied wait, what WaitAny and WaitAll
 * return and consume, and how a mutex counts recursive acquisitions and passes to a blocked system
 * thread. DPC routines here are captureless lambdas with a null context, so what they log goes to
 * a file-level vector.
 */
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvkernel {
namespace {

using testing::RelativeMs;
using testing::VirtualKernel;

// Shared with captureless DPC lambdas, which cannot capture a local; each test that uses it clears
// it first so earlier tests leave nothing behind.
std::vector<std::string> gLog;

TEST(SpinLock, RaisesToDispatchAndRestoresTheSavedLevel) {
    VirtualKernel kernel;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Preset to HIGH_LEVEL so the next expectation proves the acquire wrote the previous level,
    // PASSIVE_LEVEL, rather than leaving the variable alone.
    KIRQL old = HIGH_LEVEL;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // KeTestSpinLock returns FALSE while the lock is held and TRUE once it is free again, as the
    // later checks show.
    EXPECT_FALSE(KeTestSpinLock(&lock));

    // Taken again at DISPATCH_LEVEL (as a DPC would): the level stays, and the saved level is DISPATCH_LEVEL.
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&inner);
    const KIRQL innerOld = KeAcquireSpinLockRaiseToDpc(&inner);
    EXPECT_EQ(innerOld, DISPATCH_LEVEL);
    KeReleaseSpinLock(&inner, innerOld);
    // Releasing the inner lock restores its saved DISPATCH_LEVEL, so the outer lock's level is
    // kept.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));

    // The AtDpcLevel pair neither raises nor lowers, so the test raises first and lowers after;
    // old now holds PASSIVE_LEVEL again.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_TRUE(KeTestSpinLock(&lock));
    KeLowerIrql(old);
}

TEST(SpinLock, ADpcQueuedUnderTheLockRunsWhenItIsReleased) {
    VirtualKernel kernel;
    gLog.clear();
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { gLog.push_back("dpc"); }, nullptr);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // Queued at DISPATCH_LEVEL, the DPC cannot run yet; it runs inside the release that drops to
    // PASSIVE_LEVEL, which is why "releasing" comes first.
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    gLog.push_back("releasing");
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(gLog, (std::vector<std::string>{"releasing", "dpc"}));
}

TEST(Event, NotificationStaysSignalledSynchronizationResetsOnSatisfiedWait) {
    VirtualKernel kernel;
    // A zero timeout makes each wait a poll: it returns STATUS_TIMEOUT at once if the object is
    // not signalled.
    LARGE_INTEGER poll{};
    KEVENT notification;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // KeSetEvent returns the previous state, 0, and KeResetEvent later returns 1 because the
    // notification event stayed signalled through two satisfied waits.
    EXPECT_EQ(KeSetEvent(&notification, 0, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);

    KEVENT synchronization;
    KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    // The first wait consumed the signal of the synchronization event, so the second poll times
    // out.
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST(Event, WaitForMultipleObjectsAnyGivesTheFirstSignalledIndexAllNeedsEvery) {
    VirtualKernel kernel;
    LARGE_INTEGER poll{};
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    // Event 2 is set before event 1, yet WaitAny reports index 1: the lowest signalled index wins,
    // not the earliest set.
    KeSetEvent(&events[2], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_WAIT_0 + 1);
    // WaitAll consumes nothing unless everything is signalled.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
    // WaitAny reset event 1 and the failed WaitAll took nothing, so event 2 is still signalled.
    EXPECT_EQ(KeReadStateEvent(&events[2]), 1);
    KeSetEvent(&events[0], 0, FALSE);
    // Event 1 has to be set again because the WaitAny above reset it.
    KeSetEvent(&events[1], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_SUCCESS);
    // A satisfied WaitAll resets every synchronization event in the array.
    for (auto& event : events) EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Mutex, OwnerMayAcquireAgainAndMustReleaseEachTime) {
    VirtualKernel kernel;
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // A null timeout waits without limit; the second acquire by the owner succeeds instead of
    // blocking.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    // The first release returns -1 and keeps the owner; only the second, balancing release returns
    // 0, clears OwnerThread and leaves the mutex signalled.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(mutex.OwnerThread, nullptr);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// Passed as the thread's context, since the start routine is a captureless lambda.
struct MutexContest {
    KMUTEX mutex;
    std::vector<std::string> log;
};

// A system thread blocked on a mutex gets it when the owner releases it, at the next scheduling point.
TEST(Mutex, IsHandedToTheWaitingThreadOnRelease) {
    VirtualKernel kernel;
    MutexContest contest;
    KeInitializeMutex(&contest.mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&contest.mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    // Creation runs the new thread until it first waits, so "thread waits" is logged before "test
    // releases" and the thread blocks on the mutex the test owns.
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr,
                                   [](PVOID context) {
                                       auto* c = static_cast<MutexContest*>(context);
                                       c->log.push_back("thread waits");
                                       KeWaitForSingleObject(&c->mutex, Executive, KernelMode, FALSE, nullptr);
                                       c->log.push_back("thread owns");
                                       KeReleaseMutex(&c->mutex, FALSE);
                                   },
                                   &contest),
              STATUS_SUCCESS);
    contest.log.push_back("test releases");
    KeReleaseMutex(&contest.mutex, FALSE);
    // Ownership passes to the first waiter at the release; the waiter runs at the next scheduling point.
    EXPECT_EQ(KeReadStateMutex(&contest.mutex), 0);
    EXPECT_NE(contest.mutex.OwnerThread, KeGetCurrentThread());
    contest.log.push_back("test released");
    // Lets the handed-over waiter run: it logs, releases the mutex (state back to 1) and returns.
    kernel->runUntilIdle();
    EXPECT_EQ(contest.log,
              (std::vector<std::string>{"thread waits", "test releases", "test released", "thread owns"}));
    EXPECT_EQ(KeReadStateMutex(&contest.mutex), 1);
    // Closing the handle drops the creation reference to the ended thread.
    ZwClose(handle);
}

}  // namespace
}  // namespace cvkernel
