// Every way a card's start can end, as the slot's start-up report tells it: running, reduced for an unknown
// firmware revision, and each failing step with its status, result code and message.
#include "driver/core/context/card_context.h"
#include "driver/core/entry/card_services.h"
#include "driver/core/control/control_device.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/entry/startup_report.h"
#include "driver/testing/driver_rig.h"
#include "driver/platform/io/io_device.h"
#include "driver/platform/portcls/portcls.h"

#include <string>

namespace corvelmk::testing {
namespace {

using CardStartTest = DriverRig;

// The five values of a slot's "State" key as one test case expects them.
struct ExpectedReport {
    std::uint32_t stage;
    std::int32_t cardId;
    NTSTATUS major;
    std::int32_t minor;
    std::string message;
};

// Uses EXPECT rather than ASSERT, so each mismatching field is reported on its own.
void ExpectReport(const cvhost::SlotReport& report, const ExpectedReport& expected) {
    EXPECT_EQ(report.initStage, expected.stage);
    EXPECT_EQ(report.cardId, expected.cardId);
    // The report stores InitMajor as a DWORD, so the expected NTSTATUS is compared through its
    // unsigned bit pattern.
    EXPECT_EQ(report.initMajor, static_cast<std::uint32_t>(expected.major));
    EXPECT_EQ(report.initMinor, expected.minor);
    EXPECT_EQ(report.initMsg, expected.message);
}

TEST_F(CardStartTest, RunningCardReportsOkAndPublishesItsControlDevice) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard* board = nullptr;
    ASSERT_EQ(PlugAndStart("4448:0A", &board), STATUS_SUCCESS);

    // A fully started card reaches stage 10, and card number 0 is the first card.
    ExpectReport(Report(*board), {10, 0, STATUS_SUCCESS, kCardGood, "CreateNewCardInstance: Ok."});
    EXPECT_EQ(GetString(StateKeyPath(*board), "DisplayName"), "Corvel Mk LX");
    CardInstance* card = CardOf(*board);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->flags, kCardStarted);
    EXPECT_EQ(card->cardNumber, 0);
    EXPECT_EQ(PcGetAdapterInstance(card->adapterDevice), card);
    EXPECT_NE(card->interruptObject, nullptr);
    // The card's DPCs run against its card control device.
    EXPECT_EQ(card->dpcDevice, card->cardControlDevice);
    EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkCrd000"), "\\Device\\corvelmkCrd000");
    // The Devices key records each published control device name with the device type 0xC211.
    EXPECT_EQ(GetDword(CardKey(0) + "\\Devices", "corvelmkCrd000"), 0xC211u);
    EXPECT_TRUE(KeyIsVolatile(CardKey(0) + "\\Devices"));
    EXPECT_TRUE(KeyIsVolatile(StateKeyPath(*board)));
    ASSERT_NE(card->context, nullptr);
    EXPECT_EQ(CardStateCode(*card), kCardGood);
    EXPECT_EQ(DescriptorOf(card->cardControlDevice)->owner, card->context);
}

TEST_F(CardStartTest, UnknownRevisionComesUpReducedUnlessAnyRevisionIsAccepted) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> acceptAnyRevId;
        ExpectedReport report;
        bool interruptConnected;
    };
    // With no value and with 0, the card stops at stage 7 with kCardInvalidFirmware and no
    // interrupt. With 1, it runs through to stage 10. The values persist across iterations, so the
    // case without a value must come first.
    const Case cases[] = {
        {"no value", std::nullopt,
         {7, 0, STATUS_SUCCESS, kCardInvalidFirmware, "CreateNewCardInstance Warning: Invalid FPGA Version."},
         false},
        {"AcceptAnyRevId 0", 0u,
         {7, 0, STATUS_SUCCESS, kCardInvalidFirmware, "CreateNewCardInstance Warning: Invalid FPGA Version."},
         false},
        {"AcceptAnyRevId 1", 1u, {10, 0, STATUS_SUCCESS, kCardGood, "CreateNewCardInstance: Ok."}, true},
    };
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the start, so the card's start reads it from card key 0.
        if (c.acceptAnyRevId) SetDword(CardKey(0), "AcceptAnyRevId", *c.acceptAnyRevId);
        RigBoard* board = nullptr;
        // Revision 07 is one the driver does not know.
        ASSERT_EQ(PlugAndStart("4444:07", &board), STATUS_SUCCESS);
        ExpectReport(Report(*board), c.report);
        // The board row still names the card.
        EXPECT_EQ(GetString(StateKeyPath(*board), "DisplayName"), "Corvel Mk");
        CardInstance* card = CardOf(*board);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->flags, kCardStarted);
        // Whether an interrupt was connected is what tells the reduced start apart from a full
        // one.
        EXPECT_EQ(card->interruptObject != nullptr, c.interruptConnected);
        // The control device works for a firmware upload in either state.
        EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkCrd000"), "\\Device\\corvelmkCrd000");
        Unplug(*board);
    }
}

TEST_F(CardStartTest, FailingStepsReportWhereTheStartStopped) {
    struct Case {
        const char* board;
        NTSTATUS status;
        ExpectedReport report;
    };
    // The unidentified board stops at stage 1 with card id -1, since no card number was ever
    // taken. The other three boards reach card 0 and fail at stage 6 or stage 9, each with its own
    // result code.
    const Case cases[] = {
        {"4445:09", STATUS_UNSUCCESSFUL, {1, -1, STATUS_UNSUCCESSFUL, 0, "Hardware not identified or not supported."}},
        {"4444:09+status-fault",
         STATUS_UNSUCCESSFUL,
         {6, 0, STATUS_UNSUCCESSFUL, kCardStatusBitsSet, "CreateNewCardInstance: StartCard FAILED."}},
        {"4444:09+no-dma",
         STATUS_UNSUCCESSFUL,
         {9, 0, STATUS_UNSUCCESSFUL, kCardDmaDidNotStart, "CreateNewCardInstance: StartInterrupt FAILED."}},
        {"4444:09+no-irq",
         STATUS_UNSUCCESSFUL,
         {9, 0, STATUS_UNSUCCESSFUL, kCardTooFewInterrupts, "CreateNewCardInstance: StartInterrupt FAILED."}},
    };
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        RigBoard* board = nullptr;
        // The rig follows a failed start with its removal, so the checks below see the state left
        // after that removal.
        EXPECT_EQ(PlugAndStart(c.board, &board), c.status);
        // The failed start was followed by its removal: the report stays, the slot and card are gone.
        ExpectReport(Report(*board), c.report);
        EXPECT_EQ(CardOf(*board), nullptr);
        EXPECT_EQ(SlotOf(*board), -1);
        EXPECT_EQ(g_driver->cardList, nullptr);
        EXPECT_FALSE(NameExists("\\Device\\corvelmkCrd000"));
        Unplug(*board);
    }
}

TEST_F(CardStartTest, ResourcesOtherThanOneWindowAndOneInterruptAreRefused) {
    using cvkernel::InterruptResource;
    using cvkernel::MemoryResource;
    using cvkernel::PortResource;
    struct Case {
        const char* name;
        // The same list serves as both the translated and the raw resources.
        std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;  // translated and raw alike
        NTSTATUS status;
    };
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // The probe board exists only to supply the rig's real window base, vector and level, so the
    // cases differ only in the shape of the list.
    RigBoard& probe = Plug("4444:09");
    const ULONGLONG window = probe.board->Resources().windowBase;
    const ULONG vector = probe.board->Resources().vector;
    const KIRQL irql = probe.board->Resources().irql;
    // The first four cases fail with STATUS_DEVICE_CONFIGURATION_ERROR. Only a correctly shaped
    // list whose window at 0x1000 has nothing behind it gives STATUS_INVALID_ADDRESS. Every case
    // stops at stage 3.
    const Case cases[] = {
        {"two windows",
         {MemoryResource(window, 4096), MemoryResource(window + 4096, 4096), InterruptResource(irql, vector, 1)},
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"a port range", {MemoryResource(window, 4096), PortResource(0x300, 16), InterruptResource(irql, vector, 1)},
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"no interrupt", {MemoryResource(window, 4096)}, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"no window", {InterruptResource(irql, vector, 1)}, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"a window nothing backs", {MemoryResource(0x1000, 4096), InterruptResource(irql, vector, 1)},
         STATUS_INVALID_ADDRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigBoard& board = Plug("4444:09");
        // Add and Start run separately so the test can supply its own resource list instead of the
        // board's.
        ASSERT_EQ(Add(board), STATUS_SUCCESS);
        EXPECT_EQ(Start(board, cvkernel::StartResources{c.resources, c.resources}), c.status);
        ExpectReport(Report(board),
                     {3, 0, c.status, 0, "CreateNewCardInstance: Invalid PnP Resource Configuration."});
        EXPECT_EQ(g_driver->cardList, nullptr);
        Unplug(board);
    }
}

TEST_F(CardStartTest, InterruptThatCannotBeConnectedFailsWithItsStatus) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard& board = Plug("4444:09");
    ASSERT_EQ(Add(board), STATUS_SUCCESS);
    // A translated level at dispatch level is no device level: the connection refuses it.
    const cvhost::BoardResources& own = board.board->Resources();
    cvkernel::StartResources resources = cvkernel::CardResources(own.windowBase, 4096, own.busLine, own.vector, 2);
    // The connection fails at stage 9, and its status is carried into InitMajor.
    EXPECT_EQ(Start(board, resources), STATUS_DEVICE_CONFIGURATION_ERROR);
    ExpectReport(Report(board), {9, 0, STATUS_DEVICE_CONFIGURATION_ERROR, kCardInterruptConnectFailed,
                                 "CreateNewCardInstance: StartInterrupt FAILED."});
}

TEST_F(CardStartTest, NinthCardIsRefusedAndTheEightKeepRunning) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<RigBoard*> running;
    // kMaxCards boards, which is eight, fill every slot.
    for (int i = 0; i < kMaxCards; ++i) {
        RigBoard* board = nullptr;
        ASSERT_EQ(PlugAndStart("4444:09", &board), STATUS_SUCCESS) << i;
        running.push_back(board);
    }
    RigBoard& ninth = Plug("4444:09");
    // The ninth card is refused at Add, before any start, so it never gets a slot.
    EXPECT_EQ(Add(ninth), STATUS_UNSUCCESSFUL);
    const std::string state = StateKeyPath(ninth);
    EXPECT_EQ(GetString(state, "InitMsg"), "Maximum number of Cards reached.");
    // The interface still shows the default board name, kInterfaceDisplayName.
    EXPECT_EQ(GetString(state, "DisplayName"), "Corvel MK");
    EXPECT_EQ(GetDword(state, "InitStage"), std::nullopt);  // no slot, no slot report
    // Nothing of the eight changed.
    for (int i = 0; i < kMaxCards; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SlotOf(*running[i]), i);
        ExpectReport(Report(*running[i]), {10, i, STATUS_SUCCESS, kCardGood, "CreateNewCardInstance: Ok."});
        ASSERT_NE(CardOf(*running[i]), nullptr);
        EXPECT_EQ(CardOf(*running[i])->flags, kCardStarted);
    }
}

TEST_F(CardStartTest, NewCardTakesTheLowestFreeCardNumberAndItsKey) {
    // The setting goes into card key 0 before the driver loads, so whichever card later takes
    // number 0 reads it.
    SetDword(CardKey(0), "DmaNumBlocks", 32);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard* first = nullptr;
    RigBoard* second = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &first), STATUS_SUCCESS);
    ASSERT_EQ(PlugAndStart("4448:0A", &second), STATUS_SUCCESS);
    EXPECT_EQ(CardOf(*second)->cardNumber, 1);

    // Unplugging the first card frees card number 0 while number 1 stays taken.
    Unplug(*first);
    EXPECT_FALSE(NameExists("\\Device\\corvelmkCrd000"));
    RigBoard* third = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &third), STATUS_SUCCESS);
    CardInstance* card = CardOf(*third);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->cardNumber, 0);
    EXPECT_EQ(SlotOf(*third), 0);
    EXPECT_EQ(Report(*third).cardId, 0);
    // The freed number brings the settings of its key with it.
    EXPECT_EQ(card->context->dmaNumBlocks, 32u);
    EXPECT_EQ(GetDword(CardKey(0) + "\\Devices", "corvelmkCrd000"), 0xC211u);
    // The new card is placed at the head of the card list, ahead of the card that was already
    // running.
    EXPECT_EQ(g_driver->cardList, card);
    EXPECT_EQ(card->next, CardOf(*second));
}

TEST_F(CardStartTest, CardControlDeviceTakesTheNextFreeNameIndex) {
    PDRIVER_OBJECT other = K().io().createDriverObject("corvelmkOther");
    PDEVICE_OBJECT taken = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\corvelmkCrd000");
    // Another driver object holds index 000 of the name, so the card's control device has to take
    // index 001.
    ASSERT_EQ(IoCreateDevice(other, 0, &name, 0xC211, 0, FALSE, &taken), STATUS_SUCCESS);

    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard* board = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &board), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkCrd001"), "\\Device\\corvelmkCrd001");
    EXPECT_EQ(DescriptorOf(CardOf(*board)->cardControlDevice)->nameIndex, 1);
    EXPECT_EQ(GetDword(CardKey(0) + "\\Devices", "corvelmkCrd001"), 0xC211u);
    // Only the name actually published is recorded; no value exists for the index that was taken.
    EXPECT_EQ(GetDword(CardKey(0) + "\\Devices", "corvelmkCrd000"), std::nullopt);

    // The card and the driver go first, then the other driver's device and its driver object.
    Unplug(*board);
    Unload();
    IoDeleteDevice(taken);
    K().io().deleteDriverObject(other);
}

TEST_F(CardStartTest, ReportOfAnInvalidSlotIsRefused) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // -1 lies below the range, 8 is the first slot past kMaxCards - 1, and 100 is far outside it.
    for (const LONG slot : {-1, 8, 100}) EXPECT_EQ(WriteStartupReport(slot), STATUS_INVALID_PARAMETER) << slot;
}

}  // namespace
}  // namespace corvelmk::testing
