// The hardware outcomes end to end: the driver loaded into a machine with a virtual kernel, one board plugged
// in; the card's result code (InitMinor) in the slot's start-up report, and nothing left after the machine stops.
#include "driver/core/entry/driver_entry.h"
#include "driver/core/context/result_codes.h"
#include "host/machine.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

namespace corvelmk {
namespace {

TEST(HardwareMachineTest, EachBoardFaultEndsInItsResultCode) {
    const struct {
        const char* board;
        bool started;
        int initMinor;
    } cases[] = {
        {"4444:09", true, kCardGood},
        {"4448:0A", true, kCardGood},
        {"4444:07", true, kCardInvalidFirmware},
        {"4444:09+status-fault", false, kCardStatusBitsSet},
        {"4444:09+no-dma", false, kCardDmaDidNotStart},
        {"4444:09+no-irq", false, kCardTooFewInterrupts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board);
        cvtest::TempDir dir;
        std::string error;
        auto registry = cvreg::Registry::open(dir / "registry.db", error);
        ASSERT_TRUE(registry) << error;
        cvhost::MachineOptions options;
        options.virtualTime = true;
        options.registry = registry.get();
        options.driverEntry = DriverEntry;
        cvhost::Machine machine(options);
        ASSERT_EQ(machine.Load(), STATUS_SUCCESS);

        const cvhost::PlugResult plugged = machine.Plug(*cvboard::BoardDescription::Parse(c.board).description);
        EXPECT_EQ(plugged.ok, c.started) << plugged.message;
        const std::vector<cvhost::SlotReport> reports = machine.Status(error);
        ASSERT_EQ(reports.size(), 1u) << error;
        EXPECT_EQ(reports[0].initMinor, c.initMinor);
        if (c.started) {
            // A running card keeps its engine going; a reduced one never starts it.
            const auto before = machine.BoardIn(0)->State().dma.blockInterrupts;
            machine.Kernel().advanceBy(50 * cvclock::kMillisecond);
            const auto after = machine.BoardIn(0)->State().dma.blockInterrupts;
            EXPECT_EQ(after > before, c.initMinor == kCardGood);
        }
        const cvhost::StopReport stopped = machine.Stop();
        EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
    }
}

}  // namespace
}  // namespace corvelmk
