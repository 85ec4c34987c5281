// The start of a card with the n-th allocation failing, for n = 1, 2, ... until a start succeeds without the
// fault hitting anything: every failed start is reported where it stopped, and its teardown returns every
// block, mapping and buffer the start took.
#include "driver/testing/driver_rig.h"
#include "driver/platform/mm/device_memory.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/mm/tagged_pool.h"

#include <string>

namespace corvelmk::testing {
namespace {

using StartFailureSweepTest = DriverRig;

std::uint64_t Failures(cvkernel::TaggedPool& pool) {
    std::uint64_t failures = 0;
    for (const auto& [tag, stats] : pool.allStats()) failures += stats.failures;
    return failures;
}

TEST_F(StartFailureSweepTest, EveryFailedAllocationIsReportedAndTornDownCleanly) {
    // A long timer period keeps the first service's periodic work items few, so the sweep stays short.
    SetDword(kParametersKey, "IRQ_TIMERINTERVAL", 100000);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::size_t driverBlocks = K().pool().outstanding().size();

    bool started = false;
    int failedStarts = 0;
    int reportedFailures = 0;
    for (std::uint64_t n = 1; n < 1000 && !started; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        RigBoard& board = Plug("4444:09");
        ASSERT_EQ(Add(board), STATUS_SUCCESS);
        const std::uint64_t failuresBefore = Failures(K().pool());
        K().pool().failNthAllocation(n);
        const NTSTATUS status = Start(board);
        K().pool().clearFaults();
        const std::uint64_t injected = Failures(K().pool()) - failuresBefore;

        const cvhost::SlotReport report = Report(board);
        if (NT_SUCCESS(status)) {
            // Either the fault came after the last allocation of the start, or it hit one the driver may do
            // without (a periodic work item, a device name index it retries).
            started = injected == 0;
            EXPECT_EQ(report.initMsg, "CreateNewCardInstance: Ok.");
        } else {
            ++failedStarts;
            EXPECT_EQ(injected, 1u);
            // Unless the fault hit the PnP manager or PortCls before the start routine ran, the report names
            // the step and its status.
            if (report.initStage.value_or(0) > 0) {
                ++reportedFailures;
                EXPECT_EQ(report.initMajor, static_cast<std::uint32_t>(status));
                EXPECT_NE(report.initMsg, "CreateNewCardInstance: Ok.");
                EXPECT_NE(report.initMsg.value_or(""), "");
            }
            EXPECT_EQ(SlotOf(board), -1);
            EXPECT_EQ(g_driver->cardList, nullptr);
        }
        Unplug(board);
        ASSERT_EQ(K().pool().outstanding().size(), driverBlocks) << OutstandingBlocks();
        ASSERT_EQ(K().io().space().mappings(), 0u);
    }
    EXPECT_TRUE(started);
    // The instance, its key path, its control device and link, the context and everything in it.
    EXPECT_GE(reportedFailures, 10);
    EXPECT_GE(failedStarts, reportedFailures);
}

TEST_F(StartFailureSweepTest, AddDeviceThatFailsHoldsNoSlot) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::size_t driverBlocks = K().pool().outstanding().size();
    bool added = false;
    int failedAdds = 0;
    for (std::uint64_t n = 1; n < 100 && !added; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        RigBoard& board = Plug("4444:09");
        const std::uint64_t failuresBefore = Failures(K().pool());
        K().pool().failNthAllocation(n);
        const NTSTATUS status = Add(board);
        K().pool().clearFaults();
        added = NT_SUCCESS(status) && Failures(K().pool()) == failuresBefore;
        if (!NT_SUCCESS(status)) {
            ++failedAdds;
            EXPECT_EQ(SlotOf(board), -1);
            EXPECT_EQ(g_driver->pnpDevices[0], nullptr);
            EXPECT_EQ(g_driver->interfaceLinks[0].Buffer, nullptr);
        } else {
            EXPECT_EQ(SlotOf(board), 0);
        }
        Unplug(board);
        ASSERT_EQ(K().pool().outstanding().size(), driverBlocks) << OutstandingBlocks();
    }
    EXPECT_TRUE(added);
    // The interface link name and the adapter device at least.
    EXPECT_GE(failedAdds, 2);
}

}  // namespace
}  // namespace corvelmk::testing
