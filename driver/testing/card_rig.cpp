/*
 * Builds the CardRig fixture around one driver-globals object and a list of RigCards. SetUp opens
 * the registry, then creates the virtual kernel, attaches the registry, and makes the PnP manager,
 * a test driver object, the periodic timer and the handler buckets. AddCard creates a board whose
 * resources come from its index, plugs its PDO, gives it a DPC device, maps its window and links
 * its CardInstance at the tail of the card list. TearDown undoes each card before stopping the
 * timer, draining the kernel and counting card-tagged pool blocks.
 */
#include "driver/testing/card_rig.h"

#include "driver/core/hardware/board_table.h"
#include "driver/core/control/request_handlers.h"

#include "driver/platform/io/io_device.h"
#include "driver/platform/mm/io_space.h"
#include "os/registry/registry_types.h"

namespace corvelmk::testing {
namespace {

// Card n's window starts at kWindowBase + n * kWindowStride (card 2: 0xF8020000), and only its
// first kWindowLength bytes are mapped.
constexpr ULONGLONG kWindowBase = 0xF8000000;
constexpr ULONGLONG kWindowStride = 0x10000;
constexpr ULONG kWindowLength = 4096;

// Each byte becomes one UTF-16 unit, so only ASCII text comes through unchanged.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

void CardRig::SetUp() {
    std::string error;
    registry_ = cvreg::Registry::open(dir_ / "registry.db", error);
    ASSERT_TRUE(registry_) << error;
    kernel_ = std::make_unique<cvkernel::testing::VirtualKernel>();
    K().attachRegistry(registry_.get());
    pnp_ = std::make_unique<cvkernel::PnpManager>(K());
    // This driver object owns every card's DPC device, so TearDown deletes it only after all those
    // devices are gone.
    testDriver_ = K().io().createDriverObject("cvmkrig");
    // The interval must be set before InitPeriodicTimer; TearDown cancels the timer.
    driver_.timerIntervalUs = 500;
    InitPeriodicTimer(driver_);
    BuildConstantTables();
    // The driver entry's handler buckets, in which every card context registers its handlers.
    ASSERT_EQ(AllocateHandlerBuckets(), STATUS_SUCCESS);
}

void CardRig::TearDown() {
    // TearDownCard runs first, while the window, DPC device and PDO it may use still exist; then
    // those are released in turn.
    for (auto& card : cards_) {
        TearDownCard(*card);
        // Unmapped only when AddCard's mapping succeeded, which is the only case that sets the
        // count to 1.
        if (card->instance.memoryWindowCount > 0) {
            MmUnmapIoSpace(card->instance.memoryWindows[0].address, kWindowLength);
            card->instance.memoryWindowCount = 0;
        }
        if (card->dpcDevice != nullptr) IoDeleteDevice(card->dpcDevice);
        if (card->pdo != nullptr) pnp_->unplugDevice(card->pdo);
        card->board.reset();
    }
    cards_.clear();
    KeCancelTimer(&driver_.timer);
    // Lets queued work finish so it returns its blocks before they are counted.
    K().runUntilIdle();
    EXPECT_EQ(CardBlocksOutstanding(), 0u) << K().pool().report();
    FreeHandlerBuckets();
    if (testDriver_ != nullptr) K().io().deleteDriverObject(testDriver_);
    // The PnP manager was built on the kernel, so it goes first.
    pnp_.reset();
    kernel_.reset();
}

RigCard& CardRig::AddCard(const char* description) {
    const auto parsed = cvboard::BoardDescription::Parse(description);
    EXPECT_TRUE(parsed.description) << parsed.error;
    const int index = static_cast<int>(cards_.size());
    auto card = std::make_unique<RigCard>();

    cvhost::BoardResources resources;
    resources.windowBase = kWindowBase + kWindowStride * static_cast<ULONGLONG>(index);
    resources.busLine = 10 + static_cast<ULONG>(index);
    resources.vector = 0x30 + static_cast<ULONG>(index);
    resources.irql = 5;
    std::string error;
    card->board = cvhost::MachineBoard::Create(K(), *parsed.description, resources, error);
    EXPECT_TRUE(card->board) << error;
    EXPECT_EQ(pnp_->plugDevice(card->board->PdoDescription(), &card->pdo), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(testDriver_, kDeviceExtensionSize, nullptr, 0xC211, 0, FALSE, &card->dpcDevice),
              STATUS_SUCCESS);
    IoInitializeDpcRequest(card->dpcDevice, CardBlockDpc);

    CardInstance& instance = card->instance;
    // Identified as the start routine would: from the board's hardware ID.
    const std::u16string id = Widen(card->board->Board().HardwareId());
    // The identity is filled only when the hardware ID parses; otherwise no table match is tried.
    if (ParseHardwareId(id.c_str(), static_cast<ULONG>(id.size()), instance.identity)) {
        const BoardTableRow* row = nullptr;
        MatchBoardTable(instance.identity, &row);
    }
    instance.cardNumber = index;
    instance.driver = &driver_;
    instance.adapterDevice = card->pdo;
    instance.dpcDevice = card->dpcDevice;
    PHYSICAL_ADDRESS window{};
    window.QuadPart = static_cast<LONGLONG>(resources.windowBase);
    instance.memoryWindows[0].address = MmMapIoSpace(window, kWindowLength, MmNonCached);
    instance.memoryWindows[0].length = kWindowLength;
    // A failed mapping leaves the count at 0, so TearDown skips the unmap.
    instance.memoryWindowCount = instance.memoryWindows[0].address != nullptr ? 1 : 0;
    instance.interrupts[0] = {resources.irql, resources.vector, 1, 0};
    instance.interruptCount = 1;

    // The UTF-16 text is owned by the RigCard, so the counted string's buffer stays valid as long
    // as the card does; Length is in bytes, so 10 characters give 20.
    card->keyPath = Widen(CardKey(*card));
    instance.cardKeyPath.Buffer = card->keyPath.data();
    instance.cardKeyPath.Length = static_cast<USHORT>(card->keyPath.size() * sizeof(WCHAR));
    instance.cardKeyPath.MaximumLength = instance.cardKeyPath.Length;

    // The card list is sorted by card number; cards are added in that order.
    CardInstance** link = &driver_.cardList;
    CardInstance* previous = nullptr;
    // Walks to the last next pointer; the new instance's own next stays null from its
    // value-initialization.
    while (*link != nullptr) {
        previous = *link;
        link = &(*link)->next;
    }
    instance.previous = previous;
    *link = &instance;

    // The RigCard lives on the heap, so the card list's pointer into it survives growth of cards_.
    cards_.push_back(std::move(card));
    return *cards_.back();
}

CardRig::StartResult CardRig::StartFully(RigCard& card) {
    StartResult result;
    EXPECT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    result.startCard = StartCard(card.instance);
    SetCardStateCode(card.instance, result.startCard);
    // StartInterrupt runs only when StartCard returned 1; otherwise startInterrupt and
    // connectStatus stay 0.
    if (result.startCard == 1) {
        result.startInterrupt = StartInterrupt(card.instance, result.connectStatus);
        SetCardStateCode(card.instance, result.startInterrupt);
    }
    return result;
}

void CardRig::TearDownCard(RigCard& card) {
    StopInterruptService(card.instance);
    DestroyCardContext(card.instance);
}

std::string CardRig::CardKey(const RigCard& card) const {
    // Card 3 gives kServiceKey followed by \parameters\card3.
    return std::string(kServiceKey) + "\\parameters\\card" + std::to_string(card.instance.cardNumber);
}

void CardRig::SetCardValue(RigCard& card, const std::string& name, std::uint32_t value) {
    cvreg::Key key;
    // A failing ASSERT ends only this helper, not the test.
    ASSERT_EQ(registry_->createKey(CardKey(card), cvreg::CreateOptions{}, key), cvreg::Status::Ok);
    ASSERT_EQ(registry_->setDword(key, name, value), cvreg::Status::Ok);
}

std::size_t CardRig::CardBlocksOutstanding() {
    std::size_t blocks = 0;
    for (const ULONG tag : kCardTags) blocks += K().pool().stats(tag).blocks;
    return blocks;
}

// Scans the board's whole trace, keeping only writes at exactly this offset.
std::vector<std::uint32_t> CardRig::WritesAt(RigCard& card, std::uint32_t offset) {
    std::vector<std::uint32_t> values;
    for (const cvboard::TraceEntry& entry : card.board->Board().Trace()) {
        if (entry.kind == cvboard::AccessKind::Write && entry.offset == offset) values.push_back(entry.value);
    }
    return values;
}

}  // namespace corvelmk::testing
