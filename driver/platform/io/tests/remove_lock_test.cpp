// Remove locks: the removal waits for the holders that are inside, refuses everyone after, and a lock whose
// removal is over can serve a device that starts again.
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

namespace cvkernel {
namespace {

using testing::RelativeMs;
using testing::VirtualKernel;

struct Holder {
    IO_REMOVE_LOCK lock;
    bool released = false;
};

// Holds the lock for 10 ms of virtual time.
void HoldTenMilliseconds(PVOID raw) {
    auto& holder = *static_cast<Holder*>(raw);
    EXPECT_EQ(IoAcquireRemoveLock(&holder.lock, nullptr), STATUS_SUCCESS);
    LARGE_INTEGER delay = RelativeMs(10);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    holder.released = true;
    IoReleaseRemoveLock(&holder.lock, nullptr);
}

TEST(RemoveLock, TheRemovalWaitsForHoldersAndRefusesEveryoneAfter) {
    VirtualKernel kernel;
    Holder holder;
    IoInitializeRemoveLock(&holder.lock, 0, 0, 0);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, HoldTenMilliseconds, &holder),
              STATUS_SUCCESS);
    ASSERT_FALSE(holder.released);

    ASSERT_EQ(IoAcquireRemoveLock(&holder.lock, nullptr), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&holder.lock, nullptr);
    EXPECT_TRUE(holder.released);
    EXPECT_GE(kernel->now(), 10 * cvclock::kMillisecond);
    EXPECT_EQ(IoAcquireRemoveLock(&holder.lock, nullptr), STATUS_DELETE_PENDING);
    EXPECT_EQ(IoAcquireRemoveLock(&holder.lock, nullptr), STATUS_DELETE_PENDING);
    ZwClose(thread);

    // A device that starts again initialises it anew.
    IoInitializeRemoveLock(&holder.lock, 0, 0, 0);
    ASSERT_EQ(IoAcquireRemoveLock(&holder.lock, nullptr), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&holder.lock, nullptr);
    EXPECT_EQ(IoAcquireRemoveLock(&holder.lock, nullptr), STATUS_DELETE_PENDING);
}

TEST(RemoveLock, ARemovalWithNobodyInsideReturnsAtOnceAndAZeroedLockIsRefused) {
    VirtualKernel kernel;
    IO_REMOVE_LOCK lock{};
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
    IoInitializeRemoveLock(&lock, 0, 0, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) IoReleaseRemoveLock(&lock, nullptr);
    IoReleaseRemoveLockAndWait(&lock, nullptr);
    EXPECT_EQ(kernel->now(), 0);
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
}

}  // namespace
}  // namespace cvkernel
