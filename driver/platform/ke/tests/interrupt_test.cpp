/*
 * Tests interrupt connection and delivery on a virtual kernel through a level-sensitive line.
 * Asserting the line runs the connected routines at the synchronize level with the interrupt's
 * spin lock held; the run is deferred while KeSynchronizeExecution holds the interrupt. A claim
 * that leaves the line asserted runs the routine again, a line that never clears is stopped at the
 * storm bound and reported, and an unclaimed interrupt is counted but not repeated. The Device
 * helper logs each routine run and each DPC run, and chooses whether and when it claims and clears
 * the line.
 */
#include "driver/platform/ke/interrupt_line.h"
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvkernel {
namespace {

using testing::VirtualKernel;

// The routine runs at kSyncLevel (7), not at the line level (6), as the expected "isr level 7"
// entries show.
constexpr ULONG kVector = 11;
constexpr KIRQL kLineLevel = 6;
constexpr KIRQL kSyncLevel = 7;

// A small device: its routine records what it sees, acknowledges the line after `claimsToClear` runs, and
// queues its DPC.
struct Device {
    // Used only to look up the line.
    Kernel* kernel = nullptr;
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc;
    std::vector<std::string> log;
    int runs = 0;
    int claimsToClear = 1;  // acknowledges on every n-th run; 0: never (a stuck line)
    bool claims = true;

    // Looked up in the kernel on each call.
    InterruptLine& line() { return kernel->interruptLine(kVector); }

    // KeTestSpinLock returns FALSE while the interrupt's lock is taken, which is logged as
    // "locked".
    static BOOLEAN Isr(PKINTERRUPT interrupt, PVOID context) {
        auto* device = static_cast<Device*>(context);
        ++device->runs;
        device->log.push_back("isr level " + std::to_string(KeGetCurrentIrql()) +
                              (KeTestSpinLock(interrupt->SpinLock) ? " unlocked" : " locked"));
        // An unclaimed run neither clears the line nor queues the DPC.
        if (!device->claims) return FALSE;
        // With claimsToClear 3, runs 1 and 2 leave the line asserted and run 3 clears it.
        if (device->claimsToClear != 0 && device->runs % device->claimsToClear == 0) {
            device->line().SetLineLevel(false);
        }
        // Queued from the routine; it runs once the level has dropped below DISPATCH_LEVEL.
        KeInsertQueueDpc(&device->dpc, nullptr, nullptr);
        return TRUE;
    }

    static void Dpc(PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<Device*>(context)->log.push_back("dpc level " + std::to_string(KeGetCurrentIrql()));
    }

    // The DPC's context is this device, so Dpc logs into the same log.
    explicit Device(Kernel& k) : kernel(&k) { KeInitializeDpc(&dpc, Dpc, this); }

    NTSTATUS connect(BOOLEAN share = FALSE) {
        return IoConnectInterrupt(&interrupt, Isr, this, nullptr, kVector, kLineLevel, kSyncLevel, LevelSensitive,
                                  share, 1, FALSE);
    }
};

// After delivery the level is back at passive, and one service is counted.
TEST(Interrupt, RoutineRunsAtTheSynchronizeLevelHoldingItsLockAndItsDpcRunsAfter) {
    VirtualKernel kernel;
    Device device(*kernel);
    ASSERT_EQ(device.connect(), STATUS_SUCCESS);
    device.line().SetLineLevel(true);
    EXPECT_EQ(device.log, (std::vector<std::string>{"isr level 7 locked", "dpc level 2"}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(device.line().counters().serviced, 1u);
    IoDisconnectInterrupt(device.interrupt);
}

// The routine still runs at once, since 7 is above DISPATCH_LEVEL, but the DPC waits until
// KeLowerIrql.
TEST(Interrupt, AtDispatchTheRoutineRunsAndTheDpcWaitsForTheLevelToDrop) {
    VirtualKernel kernel;
    Device device(*kernel);
    ASSERT_EQ(device.connect(), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    device.line().SetLineLevel(true);
    device.log.push_back("lowering");
    KeLowerIrql(old);
    EXPECT_EQ(device.log, (std::vector<std::string>{"isr level 7 locked", "lowering", "dpc level 2"}));
    IoDisconnectInterrupt(device.interrupt);
}

TEST(Interrupt, WhileSynchronizedTheInterruptWaitsUntilTheRoutineReturns) {
    VirtualKernel kernel;
    // Static so the capture-less lambda handed to KeSynchronizeExecution can reach the device.
    static Device* device;
    Device local(*kernel);
    device = &local;
    ASSERT_EQ(local.connect(), STATUS_SUCCESS);
    const BOOLEAN result = KeSynchronizeExecution(
        local.interrupt,
        [](PVOID) -> BOOLEAN {
            device->log.push_back("sync level " + std::to_string(KeGetCurrentIrql()));
            device->line().SetLineLevel(true);  // the register write that makes the board interrupt
            device->log.push_back("sync done");
            return TRUE;
        },
        nullptr);
    EXPECT_TRUE(result);
    // Asserting the line inside the synchronized routine defers the interrupt until that routine
    // returns; the deferral is counted once.
    EXPECT_EQ(local.log, (std::vector<std::string>{"sync level 7", "sync done", "isr level 7 locked", "dpc level 2"}));
    EXPECT_EQ(local.line().counters().deferred, 1u);
    IoDisconnectInterrupt(local.interrupt);
}

TEST(Interrupt, ALineStillAssertedAfterAClaimRunsTheRoutineAgain) {
    VirtualKernel kernel;
    Device device(*kernel);
    // The third run clears the line, so exactly three runs happen without a storm.
    device.claimsToClear = 3;
    ASSERT_EQ(device.connect(), STATUS_SUCCESS);
    device.line().SetLineLevel(true);
    EXPECT_EQ(device.runs, 3);
    EXPECT_FALSE(device.line().asserted());
    EXPECT_EQ(device.line().counters().serviced, 3u);
    EXPECT_EQ(device.line().counters().storms, 0u);
    IoDisconnectInterrupt(device.interrupt);
}

// The line stays asserted but is not retried; one unclaimed interrupt is counted.
TEST(Interrupt, AnUnclaimedInterruptIsCountedAndNotRepeated) {
    VirtualKernel kernel;
    Device device(*kernel);
    device.claims = false;
    ASSERT_EQ(device.connect(), STATUS_SUCCESS);
    device.line().SetLineLevel(true);
    EXPECT_EQ(device.runs, 1);
    EXPECT_EQ(device.line().counters().unclaimed, 1u);
    EXPECT_TRUE(device.line().asserted());
    IoDisconnectInterrupt(device.interrupt);
}

// With a bound of 50 and a routine that never clears the line, the routine runs exactly 50 times
// and one storm is reported.
TEST(Interrupt, ALineThatNeverClearsIsAStormAfterTheBound) {
    KernelOptions options;
    options.interruptStormLimit = 50;
    VirtualKernel kernel(options);
    kernel.captureRules();
    Device device(*kernel);
    device.claimsToClear = 0;
    ASSERT_EQ(device.connect(), STATUS_SUCCESS);
    device.line().SetLineLevel(true);
    EXPECT_EQ(device.runs, 50);
    EXPECT_EQ(device.line().counters().storms, 1u);
    EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>{Rule::InterruptStorm});
    // Left alone while it stays asserted; serviced again once it has been deasserted and asserted anew.
    device.line().SetLineLevel(true);
    EXPECT_EQ(device.runs, 50);
    // Run 51 is the first with runs % 51 == 0, so it clears the line; deasserting and asserting
    // again services the line once more.
    device.claimsToClear = 51;
    device.line().SetLineLevel(false);
    device.line().SetLineLevel(true);
    EXPECT_EQ(device.runs, 51);
    IoDisconnectInterrupt(device.interrupt);
}

// quiet was connected first and declines, then busy claims and clears the line, so each runs once
// and nothing counts as unclaimed.
TEST(Interrupt, SharedLineCallsRoutinesInConnectionOrderUntilOneClaims) {
    VirtualKernel kernel;
    Device quiet(*kernel);
    Device busy(*kernel);
    quiet.claims = false;
    ASSERT_EQ(quiet.connect(TRUE), STATUS_SUCCESS);
    ASSERT_EQ(busy.connect(TRUE), STATUS_SUCCESS);
    busy.line().SetLineLevel(true);
    EXPECT_EQ(quiet.runs, 1);
    EXPECT_EQ(busy.runs, 1);
    EXPECT_EQ(busy.line().counters().unclaimed, 0u);
    IoDisconnectInterrupt(quiet.interrupt);
    IoDisconnectInterrupt(busy.interrupt);
}

TEST(Interrupt, ConnectionRefusesBadRequests) {
    VirtualKernel kernel;
    Device first(*kernel);
    ASSERT_EQ(first.connect(FALSE), STATUS_SUCCESS);
    Device second(*kernel);
    // A shared connection to a line already held without sharing is refused, and the out pointer
    // stays null.
    EXPECT_EQ(second.connect(TRUE), STATUS_INVALID_PARAMETER) << "the first did not share the line";
    EXPECT_EQ(second.interrupt, nullptr);

    auto isr = [](PKINTERRUPT, PVOID) -> BOOLEAN { return TRUE; };
    PKINTERRUPT interrupt = nullptr;
    // DISPATCH_LEVEL as the line level is refused; the next call is refused because its
    // synchronize level of 5 is below its line level of 6.
    EXPECT_EQ(IoConnectInterrupt(&interrupt, isr, nullptr, nullptr, 2, DISPATCH_LEVEL, DISPATCH_LEVEL, LevelSensitive,
                                 FALSE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoConnectInterrupt(&interrupt, isr, nullptr, nullptr, 2, 6, 5, LevelSensitive, FALSE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
    // Only level-sensitive lines are supported.
    EXPECT_EQ(IoConnectInterrupt(&interrupt, isr, nullptr, nullptr, 2, 6, 6, Latched, FALSE, 1, FALSE),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(interrupt, nullptr);
    IoDisconnectInterrupt(first.interrupt);
}

// A line already asserted when the routine connects interrupts during the connection itself.
TEST(Interrupt, AnAssertedLineInterruptsAsSoonAsARoutineConnects) {
    VirtualKernel kernel;
    Device device(*kernel);
    device.line().SetLineLevel(true);
    ASSERT_EQ(device.connect(), STATUS_SUCCESS);
    EXPECT_EQ(device.runs, 1);
    IoDisconnectInterrupt(device.interrupt);
}

TEST(Interrupt, FreeingTheContextOfAConnectedInterruptIsCaught) {
    VirtualKernel kernel;
    kernel.captureRules();
    void* context = ExAllocatePoolWithTag(NonPagedPool, 32, PoolTag("PCI "));
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&interrupt, [](PKINTERRUPT, PVOID) -> BOOLEAN { return FALSE; }, context, nullptr, 3,
                                 6, 6, LevelSensitive, FALSE, 1, FALSE),
              STATUS_SUCCESS);
    // Freeing pool that is still the context of a connected interrupt is reported as
    // FreeActiveObject.
    ExFreePool(context);
    EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>{Rule::FreeActiveObject});
    IoDisconnectInterrupt(interrupt);
}

TEST(Interrupt, BoardEventsInterruptTheTestThreadThroughTheClock) {
    VirtualKernel kernel;
    Device device(*kernel);
    ASSERT_EQ(device.connect(), STATUS_SUCCESS);
    // Both callbacks fire during advanceBy(10 ms), at 5 and 8 ms; each run claims and clears the
    // line, giving two routine and DPC pairs.
    kernel->clock().schedule(5 * cvclock::kMillisecond, [&] { device.line().SetLineLevel(true); });
    kernel->clock().schedule(8 * cvclock::kMillisecond, [&] { device.line().SetLineLevel(true); });
    kernel->advanceBy(10 * cvclock::kMillisecond);
    EXPECT_EQ(device.log, (std::vector<std::string>{"isr level 7 locked", "dpc level 2", "isr level 7 locked",
                                                    "dpc level 2"}));
    IoDisconnectInterrupt(device.interrupt);
}

}  // namespace
}  // namespace cvkernel
