// The machine with the real corvelmk driver on a virtual kernel: a board plugged in, time moved on, the start-up
// report read back as `corvelmk machine status` shows it, and the stop's pool report.
#include "driver/core/entry/driver_entry.h"
#include "host/device_links.h"
#include "host/device_wire.h"
#include "host/machine.h"
#include "os/prefix/prefix.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace cvhost {
namespace {

// Runs the machine on virtual time with the real corvelmk driver entry and a fresh prefix
// registry. It plugs boards described by text and checks several results: what the driver reports
// back for each slot, which device links it serves, how a failing start shows in both the plug
// message and the status report, and that stopping leaves no tagged pool allocations. Board
// dereferences the parse result, so it assumes the text parses.
cvboard::BoardDescription Board(const char* text) { return *cvboard::BoardDescription::Parse(text).description; }

class MachineDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        prefix = cvprefix::Prefix::open(dir / "prefix", error);
        ASSERT_TRUE(prefix) << error;
        MachineOptions options;
        options.virtualTime = true;
        options.registry = &prefix->registry();
        options.driverEntry = DriverEntry;
        machine = std::make_unique<Machine>(options);
        ASSERT_EQ(machine->Load(), STATUS_SUCCESS);
    }

    // Scans the whole status list for the slot. If the slot is missing, it records a failure and
    // returns a default report, so the caller's checks fail instead of reading a missing value.
    SlotReport ReportOf(int slot) {
        std::string error;
        for (const SlotReport& report : machine->Status(error)) {
            if (report.slot == slot) {
                return report;
            }
        }
        ADD_FAILURE() << "slot " << slot << " not listed; " << error;
        return {};
    }

    cvtest::TempDir dir;
    std::unique_ptr<cvprefix::Prefix> prefix;
    std::unique_ptr<Machine> machine;
};

TEST_F(MachineDriverTest, ABoardStartsAndReportsOk) {
    const PlugResult plugged = machine->Plug(Board("4444:09"));
    ASSERT_TRUE(plugged.ok) << plugged.message;
    EXPECT_EQ(plugged.slot, 0);
    // One virtual second gives the driver's start-up time to finish before its report is read.
    machine->Kernel().advanceBy(cvclock::kSecond);
    const SlotReport report = ReportOf(0);
    EXPECT_EQ(report.cardId, 0);
    EXPECT_EQ(report.initMajor, 0u);
    EXPECT_EQ(report.initMinor, 1);
    EXPECT_EQ(report.initMsg, "CreateNewCardInstance: Ok.");

    const StopReport stopped = machine->Stop();
    EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
}

TEST_F(MachineDriverTest, TheDriversControlDeviceLinksAreServed) {
    ASSERT_TRUE(machine->Plug(Board("4444:09")).ok);
    std::vector<std::string> served;
    for (const auto& [name, kernelPath] : MachineDevices(*machine)) {
        served.push_back(CanonicalDevicePath(name));
    }
    for (const char* link : {"\\??\\corvelmksys000", "\\??\\corvelmkasio000", "\\??\\corvelmkcrd000"}) {
        EXPECT_NE(std::find(served.begin(), served.end(), link), served.end()) << link;
    }
    // Besides the driver's fixed control links, the alias of card 0 must be served too.
    EXPECT_NE(std::find(served.begin(), served.end(), CanonicalDevicePath(CardAlias(0))), served.end());
}

TEST_F(MachineDriverTest, StartOutcomesReachTheReport) {
    // Which step a dead DMA engine fails is the driver's business; that it fails and says so is the machine's.
    const struct {
        const char* board;
        bool starts;
        std::uint32_t major;
        std::optional<std::int32_t> minor;
        std::string messageEnd;
    } cases[] = {
        {"4448:0A", true, 0, 1, "CreateNewCardInstance: Ok."},
        {"4444:07", true, 0, -38, "CreateNewCardInstance Warning: Invalid FPGA Version."},
        {"4444:09+no-dma", false, 0xC0000001, std::nullopt, " FAILED."},
    };
    for (const auto& c : cases) {
        const PlugResult plugged = machine->Plug(Board(c.board));
        EXPECT_EQ(plugged.ok, c.starts) << c.board << ": " << plugged.message;
        // Even a start that fails must name a slot, since its report is read from there.
        ASSERT_TRUE(plugged.slot) << c.board << ": " << plugged.message;
        const SlotReport report = ReportOf(*plugged.slot);
        EXPECT_EQ(report.initMajor, c.major) << c.board;
        if (c.minor) {
            EXPECT_EQ(report.initMinor, c.minor) << c.board;
        }
        const std::string message = report.initMsg.value_or("");
        EXPECT_TRUE(message.ends_with(c.messageEnd)) << c.board << ": " << message;
        // The plug message must contain the report's message, so the two views tell the same
        // outcome.
        EXPECT_NE(plugged.message.find(message), std::string::npos) << plugged.message;
        // Each board is unplugged before the next case, so the machine is empty again and Stop
        // finds nothing left outstanding.
        EXPECT_TRUE(machine->Unplug(*plugged.slot, UnplugKind::Remove).ok) << c.board;
    }
    const StopReport stopped = machine->Stop();
    EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
}

}  // namespace
}  // namespace cvhost
