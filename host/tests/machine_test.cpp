// The machine in one process on a virtual kernel, with a small fake driver: boards wired to the kernel, slots
// in AddDevice order, the three ways out, failed starts, the ninth card, and the stop's pool report.
#include "host/machine.h"

#include "board/register_map.h"
#include "driver/platform/io/io_manager.h"
#include "host/tests/fake_card_driver.h"
#include "os/prefix/prefix.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

namespace cvhost {
namespace {

// Drives Machine on virtual time with the fake card driver, which records for each card what it
// was given and which requests reached it. It checks the wiring between board, kernel and driver,
// slot assignment and reuse, the request sequence of each unplug kind, refused queries, failed
// starts that stay listed, the slot limit, and the stop's removal and pool-leak report. Each test
// starts from fakecard::Reset and a fresh prefix. TearDown stops any machine still running and
// expects no outstanding allocations.
cvboard::BoardDescription Board(const char* text) { return *cvboard::BoardDescription::Parse(text).description; }

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before the machine loads, so the fake driver's record and knobs start empty for
        // this test.
        fakecard::Reset();
        std::string error;
        prefix = cvprefix::Prefix::open(dir / "prefix", error);
        ASSERT_TRUE(prefix) << error;
        MachineOptions options;
        options.virtualTime = true;
        options.registry = &prefix->registry();
        options.driverEntry = fakecard::DriverEntry;
        machine = std::make_unique<Machine>(options);
        ASSERT_EQ(machine->Load(), STATUS_SUCCESS);
    }

    void TearDown() override {
        // Only a machine not yet stopped is stopped here; tests that call Stop check their own
        // report.
        if (machine && !machine->Stopped()) {
            const StopReport report = machine->Stop();
            EXPECT_EQ(report.outstanding, 0u) << report.text;
        }
        machine.reset();
    }

    int PlugOk(const char* board) {
        const PlugResult result = machine->Plug(Board(board));
        EXPECT_TRUE(result.ok) << result.message;
        // An empty slot becomes -1, so a comparison with an expected slot fails instead of reading
        // an empty optional.
        return result.slot.value_or(-1);
    }

    std::vector<SlotReport> Status() {
        std::string error;
        std::vector<SlotReport> reports = machine->Status(error);
        // Every test using this helper expects Status to succeed with no error text.
        EXPECT_EQ(error, "");
        return reports;
    }

    cvtest::TempDir dir;
    std::unique_ptr<cvprefix::Prefix> prefix;
    std::unique_ptr<Machine> machine;
};

TEST_F(MachineTest, APluggedBoardIsWiredToTheKernelAndItsReportIsRead) {
    const PlugResult plugged = machine->Plug(Board("4444:09"));
    ASSERT_TRUE(plugged.ok) << plugged.message;
    EXPECT_EQ(plugged.slot, 0);
    // The message joins the slot, the board text and the outcome, then the driver's own message
    // after "; ".
    EXPECT_EQ(plugged.message, "slot 0: 4444:09 started; fake: started");

    // The start request: one memory window of the board's length and one interrupt, nothing else.
    const fakecard::Card& card = fakecard::Driver().cards[0];
    EXPECT_EQ(card.memoryResources, 1u);
    EXPECT_EQ(card.interruptResources, 1u);
    EXPECT_EQ(card.portResources, 0u);
    EXPECT_EQ(card.windowLength, cvboard::kWindowLength);
    // The interrupt is assigned a level above DISPATCH_LEVEL.
    EXPECT_GT(card.irql, DISPATCH_LEVEL);

    // The window is the board's register file.
    cvboard::Board* board = machine->BoardIn(0);
    ASSERT_NE(board, nullptr);
    // The driver's register writes land in the board's own register file, so the window maps to
    // it.
    EXPECT_EQ(board->State().LastWritten(cvboard::reg::kModeFlags), fakecard::kModeWritten);
    // The register holds the buffer's logical address cut to its low 32 bits.
    EXPECT_EQ(board->State().LastWritten(cvboard::reg::kDmaBufferAddress),
              static_cast<std::uint32_t>(card.logical.QuadPart));

    // The board's clock is the kernel's, and its line reaches the driver's interrupt routine.
    EXPECT_EQ(card.interrupts, 0u);
    // Advancing by the DMA spin-up delay plus the start-interrupt delay is enough for exactly one
    // start interrupt to reach the routine.
    machine->Kernel().advanceBy(cvboard::kDmaSpinUpDelay + cvboard::kStartInterruptDelay);
    EXPECT_EQ(card.interrupts, 1u) << "the start interrupt";
    EXPECT_FALSE(board->State().line.asserted) << "the routine's status read acknowledged it";

    // The board's bus master reaches the driver's common buffer by its logical address.
    const std::byte pattern[4] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    // Writing at logical address + 8 must appear at byte 8 of the driver's buffer: bus addresses
    // map one to one onto that buffer.
    ASSERT_TRUE(board->Memory()->Write(static_cast<std::uint64_t>(card.logical.QuadPart) + 8, pattern));
    EXPECT_EQ(std::memcmp(static_cast<const char*>(card.buffer) + 8, pattern, sizeof pattern), 0);
    // An address outside the driver's buffer is refused.
    EXPECT_FALSE(board->Memory()->Write(0x1000, pattern)) << "nothing else is reachable";

    const std::vector<SlotReport> reports = Status();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].slot, 0);
    EXPECT_EQ(reports[0].board, "4444:09");
    EXPECT_EQ(reports[0].initStage, fakecard::kReportStage);
    EXPECT_EQ(reports[0].cardId, 0);
    EXPECT_EQ(reports[0].initMajor, 0u);
    EXPECT_EQ(reports[0].initMinor, 1);
    EXPECT_EQ(reports[0].initMsg, fakecard::kStartedMessage);

    std::string error;
    // BoardText gives no value and fills `error` when the view cannot be produced.
    std::optional<std::string> registers = machine->BoardText(0, BoardView::Registers, error);
    ASSERT_TRUE(registers) << error;
    EXPECT_NE(registers->find("status"), std::string::npos) << *registers;
    EXPECT_TRUE(machine->BoardText(0, BoardView::Chips, error));
}

TEST_F(MachineTest, BoardsGetTheirOwnWindowsAndVectors) {
    PlugOk("4444:09");
    PlugOk("4448:0A");
    const fakecard::Card& first = fakecard::Driver().cards[0];
    const fakecard::Card& second = fakecard::Driver().cards[1];
    // Two boards must not share a register window, an interrupt vector or a common-buffer address.
    EXPECT_NE(first.windowBase, second.windowBase);
    EXPECT_NE(first.vector, second.vector);
    EXPECT_NE(first.logical.QuadPart, second.logical.QuadPart);
    machine->Kernel().advanceBy(cvboard::kDmaSpinUpDelay + cvboard::kStartInterruptDelay);
    EXPECT_EQ(first.interrupts, 1u);
    EXPECT_EQ(second.interrupts, 1u) << "each line reaches its own card's routine";
    EXPECT_EQ(machine->BoardIn(1)->Description(), Board("4448:0A"));
}

TEST_F(MachineTest, SlotsFollowAddDeviceOrderAndAreReused) {
    EXPECT_EQ(PlugOk("4444:09"), 0);
    EXPECT_EQ(PlugOk("4444:09"), 1);
    EXPECT_EQ(PlugOk("4444:09"), 2);
    const UnplugResult out = machine->Unplug(1, UnplugKind::Remove);
    ASSERT_TRUE(out.ok) << out.message;
    // After removal the slot reads back as empty, while slots 0 and 2 keep their boards.
    EXPECT_EQ(machine->BoardIn(1), nullptr);
    EXPECT_EQ(PlugOk("4448:0A"), 1) << "the lowest free slot, as the driver takes it";
    const std::vector<SlotReport> reports = Status();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].board, "4448:0A");
    EXPECT_EQ(reports[1].initMsg, fakecard::kStartedMessage);
}

TEST_F(MachineTest, EachWayOutSendsItsRequests) {
    const struct {
        UnplugKind kind;
        std::vector<UCHAR> requests;
    } cases[] = {
        {UnplugKind::Remove, {IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}},
        {UnplugKind::Stop,
         {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_REMOVE_DEVICE}},
        // The remove that follows finds no driver left on the device.
        {UnplugKind::Surprise, {IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL}},
    };
    for (const auto& c : cases) {
        // Slot 0 is plugged again in every case, so its history is cleared first and holds only
        // this case's requests.
        fakecard::Driver().history[0].clear();
        ASSERT_EQ(PlugOk("4444:09"), 0);
        const UnplugResult out = machine->Unplug(0, c.kind);
        EXPECT_TRUE(out.ok) << UnplugKindName(c.kind) << ": " << out.message;
        EXPECT_EQ(fakecard::Driver().history[0], c.requests) << UnplugKindName(c.kind);
        EXPECT_EQ(machine->BoardIn(0), nullptr);
        // The device object goes with the board, whichever way it left.
        EXPECT_EQ(machine->PdoIn(0), nullptr);
    }
    // After three plug-and-unplug rounds nothing is left listed.
    EXPECT_TRUE(Status().empty());
}

TEST_F(MachineTest, ARefusedQueryChangesNothing) {
    PlugOk("4444:09");
    // This knob makes the driver refuse the query, which the machine must follow with a cancel,
    // keeping the board.
    fakecard::Driver().knobs.refuseQueryRemove = true;
    const UnplugResult refused = machine->Unplug(0, UnplugKind::Remove);
    EXPECT_FALSE(refused.ok);
    // The refusal message names the request that failed and its status.
    EXPECT_EQ(refused.message, "slot 0: 4444:09 stays: query remove STATUS_UNSUCCESSFUL");
    EXPECT_EQ(fakecard::Driver().cards[0].pnp,
              (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE}));
    EXPECT_NE(machine->BoardIn(0), nullptr);

    fakecard::Driver().knobs.refuseQueryRemove = false;
    // With the knob cleared, the same slot unplugs normally.
    EXPECT_TRUE(machine->Unplug(0, UnplugKind::Remove).ok);
}

TEST_F(MachineTest, AFailedStartKeepsItsReportAfterItsSlotIsTaken) {
    // With the fake driver this board text fails its start, yet it takes slot 0 and leaves a
    // report.
    const PlugResult failed = machine->Plug(Board("4444:07"));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.slot, 0);
    EXPECT_EQ(failed.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed.message,
              std::string("slot 0: 4444:07 did not start: STATUS_UNSUCCESSFUL; ") + fakecard::kFailedMessage);
    std::vector<SlotReport> reports = Status();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].initMinor, -38);
    EXPECT_EQ(reports[0].initMsg, fakecard::kFailedMessage);
    EXPECT_NE(machine->BoardIn(0), nullptr) << "the board is still there to look at";

    // The driver freed the slot with the failed stack: the next card gets it, and the failed board, still on
    // the bus, is listed after the slots with the slot it held and its report.
    EXPECT_EQ(PlugOk("4444:09"), 0);
    reports = Status();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].board, "4444:09");
    EXPECT_EQ(reports[0].initMsg, fakecard::kStartedMessage);
    EXPECT_EQ(reports[1].slot, 0);
    EXPECT_EQ(reports[1].board, "4444:07");
    EXPECT_EQ(reports[1].initMsg, fakecard::kFailedMessage);
    EXPECT_EQ(machine->BoardIn(1), nullptr) << "a displaced board takes no slot";
    // Programs get the same list, each board with the key its report lies in (two boards, two keys).
    const std::vector<ListedBoard> listed = machine->Listed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].board, "4444:09");
    EXPECT_EQ(listed[1].board, "4444:07");
    EXPECT_EQ(listed[1].slot, 0);
    EXPECT_FALSE(listed[0].stateKeyPath.empty());
    // Each board's report lies under its own key, so the failed board's report survives the new
    // card in its slot.
    EXPECT_NE(listed[0].stateKeyPath, listed[1].stateKeyPath);

    // Unplugging the slot takes the running card first, then the failed board that held it.
    EXPECT_TRUE(machine->Unplug(0, UnplugKind::Remove).ok);
    ASSERT_EQ(Status().size(), 1u);
    // The second unplug of slot 0 finds the displaced failed board and sends it no requests.
    const UnplugResult out = machine->Unplug(0, UnplugKind::Remove);
    EXPECT_EQ(out.message, "slot 0: 4444:07 unplugged (it had not started)");
    EXPECT_TRUE(Status().empty());
}

TEST_F(MachineTest, AFailedBoardUnplugsWithoutRequests) {
    ASSERT_FALSE(machine->Plug(Board("4444:07")).ok);
    // Even a surprise removal of a board that never started sends nothing to the driver.
    const UnplugResult out = machine->Unplug(0, UnplugKind::Surprise);
    EXPECT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.message, "slot 0: 4444:07 unplugged (it had not started)");
    EXPECT_TRUE(Status().empty());
}

TEST_F(MachineTest, ANinthCardIsNotAddedAndSaysWhy) {
    // Slots are handed out in order, so filling them one by one yields 0 up to kMaxSlots - 1.
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        ASSERT_EQ(PlugOk("4444:09"), slot);
    }
    const PlugResult ninth = machine->Plug(Board("4448:0A"));
    EXPECT_FALSE(ninth.ok);
    // Unlike a failed start, a refused AddDevice takes no slot at all.
    EXPECT_FALSE(ninth.slot);
    EXPECT_EQ(ninth.message,
              std::string("4448:0A not added: AddDevice answered STATUS_UNSUCCESSFUL; ") + fakecard::kFullMessage);
    EXPECT_EQ(Status().size(), 8u) << "the eight cards are not affected";
    EXPECT_TRUE(machine->Unplug(3, UnplugKind::Remove).ok);
    // Freeing slot 3 makes it the lowest free one, so the next card gets it.
    EXPECT_EQ(PlugOk("4448:0A"), 3);
}

TEST_F(MachineTest, EmptySlotsAreClearErrors) {
    // A slot number past the last slot gets the same answer as an empty one.
    EXPECT_EQ(machine->Unplug(2, UnplugKind::Remove).message, "slot 2 holds no board");
    EXPECT_EQ(machine->Unplug(8, UnplugKind::Remove).message, "slot 8 holds no board");
    std::string error;
    EXPECT_FALSE(machine->BoardText(5, BoardView::Chips, error));
    EXPECT_EQ(error, "slot 5 holds no board");
}

TEST_F(MachineTest, StopRemovesEveryCardUnloadsAndReportsThePool) {
    PlugOk("4444:09");
    PlugOk("4448:0A");
    ASSERT_FALSE(machine->Plug(Board("4444:07")).ok);  // listed at slot 2 without a stack
    const StopReport report = machine->Stop();
    EXPECT_EQ(report.outstanding, 0u) << report.text;
    EXPECT_NE(report.text.find("slot 0: 4444:09 removed: remove STATUS_SUCCESS\n"), std::string::npos)
        << report.text;
    EXPECT_NE(report.text.find("slot 1: 4448:0A removed"), std::string::npos) << report.text;
    // The failed board has no stack, so Stop writes no line for it.
    EXPECT_EQ(report.text.find("slot 2"), std::string::npos) << "no requests for a card without a stack";
    // The removal lines come first, then the unload, then the pool count.
    EXPECT_NE(report.text.find("driver unloaded\npool: 0 tagged allocations outstanding\n"), std::string::npos)
        << report.text;
    // Stop removes each card with a bare remove, without a query first.
    EXPECT_EQ(fakecard::Driver().history[0], (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_TRUE(Status().empty());
    // After Stop, Plug refuses every board.
    EXPECT_FALSE(machine->Plug(Board("4444:09")).ok) << "a stopped machine takes no boards";
}

TEST_F(MachineTest, StopCountsWhatTheDriverLeft) {
    PlugOk("4444:09");
    // This knob makes the driver keep one tagged allocation past unload. The count of 1 appears in
    // the report with the singular "allocation".
    fakecard::Driver().knobs.leakAtUnload = true;
    const StopReport report = machine->Stop();
    EXPECT_EQ(report.outstanding, 1u);
    EXPECT_NE(report.text.find("pool: 1 tagged allocation outstanding"), std::string::npos) << report.text;
    EXPECT_NE(report.text.find("Leak"), std::string::npos) << report.text;
}

}  // namespace
}  // namespace cvhost
