// PnP requests on a card after its start: a busy card refuses query remove and query stop, the pending flags
// follow the query and cancel requests, and remove, stop and surprise removal take the card down completely.
#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/control/control_device.h"
#include "driver/testing/driver_rig.h"
#include "driver/platform/mm/device_memory.h"
#include "driver/platform/io/io_device.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/io/io_requests.h"
#include "driver/core/control/mixer_requests.h"
#include "driver/core/context/result_codes.h"
#include "shared/mixer_param.h"

#include <string>

namespace corvelmk::testing {
namespace {

using CardPnpTest = DriverRig;

TEST_F(CardPnpTest, QueryRemoveIsRefusedWhileAChannelPairIsOpen) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard* board = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &board), STATUS_SUCCESS);
    CardInstance* card = CardOf(*board);
    ASSERT_NE(card, nullptr);

    card->context->openPairs = 1;
    EXPECT_EQ(Pnp().queryRemove(board->pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(card->flags & kCardRemovePending, 0u);
    EXPECT_EQ(CardOf(*board), card);

    card->context->openPairs = 0;
    EXPECT_EQ(Pnp().queryRemove(board->pdo), STATUS_SUCCESS);
    EXPECT_EQ(card->flags & kCardRemovePending, kCardRemovePending);
    EXPECT_EQ(Pnp().cancelRemove(board->pdo), STATUS_SUCCESS);
    EXPECT_EQ(card->flags, kCardStarted);
}

TEST_F(CardPnpTest, QueryStopIsRefusedWhileAChannelPairIsOpen) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard* board = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &board), STATUS_SUCCESS);
    CardInstance* card = CardOf(*board);
    ASSERT_NE(card, nullptr);

    card->context->openPairs = 2;
    EXPECT_EQ(Pnp().queryStop(board->pdo), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(card->flags & kCardStopPending, 0u);

    card->context->openPairs = 0;
    EXPECT_EQ(Pnp().queryStop(board->pdo), STATUS_SUCCESS);
    EXPECT_EQ(card->flags & kCardStopPending, kCardStopPending);
    EXPECT_EQ(Pnp().cancelStop(board->pdo), STATUS_SUCCESS);
    EXPECT_EQ(card->flags, kCardStarted);
}

TEST_F(CardPnpTest, RemoveStopAndSurpriseRemovalTakeTheCardDown) {
    struct Case {
        const char* name;
        UCHAR minor;
    };
    const Case cases[] = {
        {"remove", IRP_MN_REMOVE_DEVICE},
        {"stop", IRP_MN_STOP_DEVICE},
        {"surprise removal", IRP_MN_SURPRISE_REMOVAL},
    };
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    const std::size_t driverBlocks = K().pool().outstanding().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigBoard* board = nullptr;
        ASSERT_EQ(PlugAndStart("4444:09", &board), STATUS_SUCCESS);
        const std::string state = StateKeyPath(*board);
        ASSERT_TRUE(KeyExists(state));
        ASSERT_TRUE(KeyExists(CardKey(0) + "\\Devices"));

        EXPECT_EQ(Pnp().sendPnp(board->pdo, c.minor), STATUS_SUCCESS);
        EXPECT_EQ(CardOf(*board), nullptr);
        EXPECT_EQ(g_driver->cardList, nullptr);
        EXPECT_EQ(SlotOf(*board), -1);
        EXPECT_EQ(g_driver->interfaceLinks[0].Buffer, nullptr);
        EXPECT_FALSE(NameExists("\\Device\\corvelmkCrd000"));
        EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkCrd000"), "");
        // A card that had started leaves no report and no published names behind; its settings key stays.
        EXPECT_FALSE(KeyExists(state));
        EXPECT_FALSE(KeyExists(CardKey(0) + "\\Devices"));
        EXPECT_TRUE(KeyExists(CardKey(0)));
        // Everything the card owned is back: the window mapping, the DMA buffer and every pool block.
        EXPECT_EQ(K().io().space().mappings(), 0u);
        EXPECT_EQ(K().pool().stats(PoolTag("DmaC")).blocks, 0u);
        Unplug(*board);
        EXPECT_EQ(K().pool().outstanding().size(), driverBlocks) << OutstandingBlocks();
    }
}

TEST_F(CardPnpTest, UnloadAfterTheCardsWereRemovedLeavesNothing) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard* first = nullptr;
    RigBoard* second = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &first), STATUS_SUCCESS);
    ASSERT_EQ(PlugAndStart("4448:0A", &second), STATUS_SUCCESS);
    Unplug(*first);
    Unplug(*second);
    Unload();
    EXPECT_FALSE(NameExists("\\Device\\corvelmkSys000"));
    EXPECT_FALSE(NameExists("\\Device\\corvelmkAsio000"));
    EXPECT_EQ(OutstandingBlocks(), "");
}

TEST_F(CardPnpTest, UnloadWithCardsStillListedStopsThemAndFreesEverythingTheDriverOwns) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard* first = nullptr;
    RigBoard* second = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &first), STATUS_SUCCESS);
    ASSERT_EQ(PlugAndStart("4448:0A", &second), STATUS_SUCCESS);
    ASSERT_EQ(g_driver->timerUsers, 2);
    const PDEVICE_OBJECT adapters[] = {IoGetAttachedDevice(first->pdo), IoGetAttachedDevice(second->pdo)};

    // The unload routine itself, with both cards still running (the PnP manager would have removed them).
    Driver()->DriverUnload(Driver());
    EXPECT_EQ(g_driver, nullptr);
    for (const char* name : {"\\Device\\corvelmkCrd000", "\\Device\\corvelmkCrd001", "\\Device\\corvelmkSys000",
                             "\\Device\\corvelmkAsio000"}) {
        EXPECT_FALSE(NameExists(name)) << name;
    }
    for (const PDEVICE_OBJECT adapter : adapters) EXPECT_EQ(DescriptorOf(adapter)->card, nullptr);
    // Virtual time goes on: no timer, interrupt or DPC may reach the freed cards.
    K().advanceBy(20 * cvclock::kMillisecond);

    // The adapter devices are PortCls'; their removal now passes straight to it. What is left is the driver
    // object's own storage, which goes with the driver object.
    Unplug(*first);
    Unplug(*second);
    for (const cvkernel::PoolBlock& block : K().pool().outstanding()) {
        EXPECT_EQ(cvkernel::TagText(block.tag), "DrvX") << OutstandingBlocks();
    }
    EXPECT_EQ(K().io().space().mappings(), 0u);
}

// A request in the middle of its dispatch on the card control device when the card goes: the teardown waits for
// it (it finishes on the card's records as they were), and every request after it is refused, the file's close
// succeeding. The request is held inside the dispatch on the card's mixer mutex, which another thread owns until
// a timer well after the PnP request began lets it go.
struct RacingRequest {
    PFILE_OBJECT file = nullptr;
    CardContext* context = nullptr;
    KEVENT letGo;
    KTIMER timer;
    KDPC dpc;
    NTSTATUS status = STATUS_PENDING;
    std::vector<UCHAR> reply;
};

void HoldMixerMutexUntilLetGo(PVOID raw) {
    auto& racing = *static_cast<RacingRequest*>(raw);
    KeWaitForSingleObject(&racing.context->mixerMutex, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&racing.letGo, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&racing.context->mixerMutex, FALSE);
}

void SendMixerGet(PVOID raw) {
    auto& racing = *static_cast<RacingRequest*>(raw);
    const auto get = cvwire::EncodeParamGet({0, 5, cvwire::mixparam::kChnGain, 0});
    const cvkernel::RequestResult result = cvkernel::DeviceControl(racing.file, kMixerGetCode, get, 8);
    racing.reply = result.output;
    racing.status = result.status;
}

TEST_F(CardPnpTest, ARequestInsideTheDispatchFinishesBeforeTheCardGoesAndLaterOnesAreRefused) {
    struct Case {
        const char* name;
        UCHAR minor;
    };
    const Case cases[] = {
        {"remove", IRP_MN_REMOVE_DEVICE},
        {"stop", IRP_MN_STOP_DEVICE},
        {"surprise removal", IRP_MN_SURPRISE_REMOVAL},
    };
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigBoard* board = nullptr;
        ASSERT_EQ(PlugAndStart("4444:09", &board), STATUS_SUCCESS);
        RacingRequest racing;
        racing.context = CardOf(*board)->context;
        ASSERT_NE(racing.context, nullptr);
        ASSERT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkCrd000", cvkernel::Requestor{}, &racing.file),
                  STATUS_SUCCESS);
        KeInitializeEvent(&racing.letGo, NotificationEvent, FALSE);
        KeInitializeTimer(&racing.timer);
        KeInitializeDpc(
            &racing.dpc,
            [](PKDPC, PVOID raw, PVOID, PVOID) {
                KeSetEvent(&static_cast<RacingRequest*>(raw)->letGo, IO_NO_INCREMENT, FALSE);
            },
            &racing);
        HANDLE threads[2] = {};
        ASSERT_EQ(PsCreateSystemThread(&threads[0], 0, nullptr, nullptr, nullptr, HoldMixerMutexUntilLetGo, &racing),
                  STATUS_SUCCESS);
        ASSERT_EQ(PsCreateSystemThread(&threads[1], 0, nullptr, nullptr, nullptr, SendMixerGet, &racing),
                  STATUS_SUCCESS);
        // The request waits inside the dispatch now.
        ASSERT_EQ(racing.status, STATUS_PENDING);
        LARGE_INTEGER due{};
        due.QuadPart = -50LL * 10000;  // 50 ms from now
        KeSetTimer(&racing.timer, due, &racing.dpc);

        EXPECT_EQ(Pnp().sendPnp(board->pdo, c.minor), STATUS_SUCCESS);
        EXPECT_EQ(CardOf(*board), nullptr);
        EXPECT_EQ(racing.status, STATUS_SUCCESS);
        ASSERT_EQ(racing.reply.size(), 8u);
        EXPECT_EQ(cvwire::DecodeParamResponse(std::span(racing.reply).first(8))->result, kCardGood);

        const cvkernel::RequestResult later = cvkernel::DeviceControl(
            racing.file, kMixerGetCode, cvwire::EncodeParamGet({0, 5, cvwire::mixparam::kChnGain, 0}), 8);
        EXPECT_EQ(later.status, STATUS_DELETE_PENDING);
        const PDEVICE_OBJECT controlDevice = racing.file->DeviceObject;
        EXPECT_EQ(cvkernel::CloseFile(racing.file), STATUS_SUCCESS);
        EXPECT_FALSE(K().io().exists(controlDevice));
        for (HANDLE thread : threads) ZwClose(thread);
        Unplug(*board);
    }
}

}  // namespace
}  // namespace corvelmk::testing
