// The PortCls start path end to end with a tiny adapter driver: entry, AddDevice, start with resources,
// the PnP requests of a card's life, and unload.
#include "driver/platform/portcls/portcls.h"
#include "driver/platform/mm/device_memory.h"
#include "driver/platform/io/io_requests.h"
#include "driver/platform/pnp/pnp_manager.h"
#include "driver/platform/testing/io_fixture.h"

#include <gmock/gmock.h>

#include <vector>

namespace cvkernel {
namespace {

using testing::Counted;
using testing::IoTest;
using testing::Narrow;
using testing::TestDriver;

// The card's memory window, its interrupt vector and level, and its bus line. StartPasses… asserts
// the translated vector, the level and the raw vector against these.
constexpr ULONGLONG kWindowBase = 0xF7E00000;
constexpr ULONG kWindowLength = 0x1000;
constexpr ULONG kVector = 0x51;
constexpr ULONG kBusLine = 11;
constexpr KIRQL kIrql = 6;
// Larger than PORT_CLASS_DEVICE_EXTENSION_SIZE; the tail after PortCls' part belongs to the
// adapter and must start zeroed.
constexpr ULONG kExtensionSize = 608;

class StatusRegister final : public RegisterTarget {
public:
    // Register 0 reads 0x4800, which StartDevice copies into Adapter::status for the test to
    // check.
    ULONG Read32(ULONGLONG offset) override { return offset == 0 ? 0x4800 : 0; }
    void Write32(ULONGLONG, ULONG) override {}
};

// What the adapter driver saw.
struct Adapter {
    std::string registryPath;
    PDRIVER_UNLOAD portClsUnload = nullptr;
    int unloads = 0;
    int starts = 0;
    ULONG entries = 0;
    ULONG memories = 0;
    ULONG interrupts = 0;
    ULONG ports = 0;
    ULONG translatedVector = 0;
    ULONG rawVector = 0;
    ULONG translatedLevel = 0;
    ULONG status = 0;  // register 0 of the mapped window
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS entryStatus = STATUS_SUCCESS;
};
// The driver callbacks get no context, so the fixture points this at its own Adapter for the
// length of each test.
Adapter* adapter = nullptr;

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP, PRESOURCELIST resources) {
    ++adapter->starts;
    adapter->entries = resources->NumberOfEntries();
    adapter->memories = resources->NumberOfEntriesOfType(CmResourceTypeMemory);
    adapter->interrupts = resources->NumberOfEntriesOfType(CmResourceTypeInterrupt);
    adapter->ports = resources->NumberOfEntriesOfType(CmResourceTypePort);
    // The translated interrupt entry gives the vector and level; the untranslated one gives the
    // raw vector, which is kBusLine.
    if (PCM_PARTIAL_RESOURCE_DESCRIPTOR interrupt = resources->FindTranslatedEntry(CmResourceTypeInterrupt, 0)) {
        adapter->translatedVector = interrupt->u.Interrupt.Vector;
        adapter->translatedLevel = interrupt->u.Interrupt.Level;
    }
    if (PCM_PARTIAL_RESOURCE_DESCRIPTOR raw = resources->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)) {
        adapter->rawVector = raw->u.Interrupt.Vector;
    }
    if (PCM_PARTIAL_RESOURCE_DESCRIPTOR memory = resources->FindTranslatedEntry(CmResourceTypeMemory, 0)) {
        auto* window =
            static_cast<volatile ULONG*>(MmMapIoSpace(memory->u.Memory.Start, memory->u.Memory.Length, MmNonCached));
        if (window != nullptr) {
            adapter->status = READ_REGISTER_ULONG(window);
            // Maps the window only long enough to read register 0.
            MmUnmapIoSpace(const_cast<ULONG*>(window), memory->u.Memory.Length);
        }
    }
    // The adapter instance is set only on success, so a failed start leaves PcGetAdapterInstance
    // returning nullptr.
    if (NT_SUCCESS(adapter->startStatus)) PcSetAdapterInstance(device, adapter);
    return adapter->startStatus;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Passing 0 in place of 8 is refused, as AddAdapterDeviceRefusesBadArguments checks.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 8, kExtensionSize);
}

void Unload(PDRIVER_OBJECT driver) {
    ++adapter->unloads;
    // Chains to PortCls' unload saved by DriverEntry, so PortCls still frees what it took.
    adapter->portClsUnload(driver);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    adapter->registryPath = Narrow(*registryPath);
    const NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) return status;
    // PcInitializeAdapterDriver must run first, because it sets the DriverUnload saved here.
    adapter->portClsUnload = driver->DriverUnload;
    driver->DriverUnload = Unload;
    // A failing entry cleans up itself, PortCls' part included: no unload follows.
    if (!NT_SUCCESS(adapter->entryStatus)) adapter->portClsUnload(driver);
    return adapter->entryStatus;
}

class PortClsTest : public IoTest {
protected:
    PortClsTest() {
        // Registers the card's window in the I/O space so that MmMapIoSpace in StartDevice reaches
        // StatusRegister.
        adapter = &state;
        EXPECT_EQ(io().space().registerRange(kWindowBase, kWindowLength, registers), STATUS_SUCCESS);
    }
    ~PortClsTest() override {
        // The window is unregistered and the global is cleared, so no callback outlives the test's
        // Adapter.
        io().space().unregisterRange(kWindowBase);
        adapter = nullptr;
    }

    PDEVICE_OBJECT plug() {
        PdoDescription card;
        card.hardwareIds = {"PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09"};
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(pnp.plugDevice(card, &pdo), STATUS_SUCCESS);
        return pdo;
    }

    // Loads the driver and brings one card up to a running start.
    PDEVICE_OBJECT startedCard() {
        // The card resources give one memory window and one interrupt, which StartPasses… counts
        // as 2 entries.
        EXPECT_EQ(pnp.loadDriver("corvelmk", DriverEntry, &driver), STATUS_SUCCESS);
        PDEVICE_OBJECT pdo = plug();
        EXPECT_EQ(pnp.addDevice(driver, pdo), STATUS_SUCCESS);
        EXPECT_EQ(pnp.startDevice(pdo, CardResources(kWindowBase, kWindowLength, kBusLine, kVector, kIrql)),
                  STATUS_SUCCESS);
        return pdo;
    }

    Adapter state;
    StatusRegister registers;
    PnpManager pnp{*kernel};
    PDRIVER_OBJECT driver = nullptr;
};

TEST_F(PortClsTest, TheEntryGetsTheServicePathAndPortClsTakesEveryMajorFunction) {
    ASSERT_EQ(pnp.loadDriver("corvelmk", DriverEntry, &driver), STATUS_SUCCESS);
    EXPECT_EQ(state.registryPath, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk");
    EXPECT_EQ(Narrow(driver->DriverName), "\\Driver\\corvelmk");
    // PortCls installs PcDispatchIrp for every major function.
    for (PDRIVER_DISPATCH routine : driver->MajorFunction) EXPECT_EQ(routine, PcDispatchIrp);
    EXPECT_EQ(driver->DriverExtension->AddDevice, AddDevice);
    EXPECT_NE(state.portClsUnload, nullptr);
    cvreg::Key service;
    EXPECT_EQ(store().openKey("HKLM\\System\\CurrentControlSet\\Services\\corvelmk", service), cvreg::Status::Ok);

    // PortCls' own unload runs from the driver's and returns what PortCls took (the fixture checks the pool).
    pnp.unloadDriver(driver);
    // The unload wrapper ran exactly once.
    EXPECT_EQ(state.unloads, 1);
}

TEST_F(PortClsTest, AFailedEntryDeletesTheDriverObjectWithoutUnloading) {
    state.entryStatus = STATUS_NO_MEMORY;
    // The loader deletes the driver object and hands back nullptr, and no unload is called.
    EXPECT_EQ(pnp.loadDriver("corvelmk", DriverEntry, &driver), STATUS_NO_MEMORY);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(state.unloads, 0);
    EXPECT_THAT(io().names(), ::testing::Not(::testing::Contains("\\Driver\\corvelmk")));
}

TEST_F(PortClsTest, AddDeviceAttachesAnAdapterDeviceWithPortClsPartInItsExtension) {
    ASSERT_EQ(pnp.loadDriver("corvelmk", DriverEntry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = plug();
    ASSERT_EQ(pnp.addDevice(driver, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = IoGetAttachedDevice(pdo);
    ASSERT_NE(fdo, pdo);
    EXPECT_EQ(fdo->DriverObject, driver);
    // The adapter device sits one level above a PDO of stack size 1, so its stack size is 2.
    EXPECT_EQ(fdo->StackSize, 2);
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    const auto* extension = static_cast<const unsigned char*>(fdo->DeviceExtension);
    // Everything past PortCls' part of the extension is zero.
    EXPECT_EQ(std::vector<unsigned char>(extension + PORT_CLASS_DEVICE_EXTENSION_SIZE, extension + kExtensionSize),
              std::vector<unsigned char>(kExtensionSize - PORT_CLASS_DEVICE_EXTENSION_SIZE, 0));
    // There is no instance before start.
    EXPECT_EQ(PcGetAdapterInstance(fdo), nullptr);
    ASSERT_EQ(pnp.remove(pdo), STATUS_SUCCESS);
    pnp.unloadDriver(driver);
}

TEST_F(PortClsTest, StartPassesTheResourceListsAndTheAdapterReachesItsWindow) {
    PDEVICE_OBJECT pdo = startedCard();
    EXPECT_EQ(state.starts, 1);
    EXPECT_EQ(state.entries, 2u);
    EXPECT_EQ(state.memories, 1u);
    EXPECT_EQ(state.interrupts, 1u);
    EXPECT_EQ(state.ports, 0u);
    EXPECT_EQ(state.translatedVector, kVector);
    EXPECT_EQ(state.translatedLevel, kIrql);
    EXPECT_EQ(state.rawVector, kBusLine);
    EXPECT_EQ(state.status, 0x4800u);
    // After a successful start, the instance set in StartDevice is visible through the adapter
    // device.
    EXPECT_EQ(PcGetAdapterInstance(IoGetAttachedDevice(pdo)), &state);
    EXPECT_EQ(kernel->pool().stats(PoolTag("PcRl")).blocks, 3u) << "PortCls keeps the lists while started";
    // Removing the device frees those lists; the fixture checks the pool once unload is done.
    ASSERT_EQ(pnp.remove(pdo), STATUS_SUCCESS);
    pnp.unloadDriver(driver);
}

TEST_F(PortClsTest, AFailedStartIsFollowedByRemoveWhichDeletesTheAdapterDevice) {
    ASSERT_EQ(pnp.loadDriver("corvelmk", DriverEntry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = plug();
    ASSERT_EQ(pnp.addDevice(driver, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = IoGetAttachedDevice(pdo);
    // The start fails only after StartDevice has seen both windows, so memories is 2.
    state.startStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
    StartResources twoWindows = CardResources(kWindowBase, kWindowLength, kBusLine, kVector, kIrql);
    twoWindows.translated.push_back(MemoryResource(kWindowBase + 0x800, 0x100));
    twoWindows.raw.push_back(MemoryResource(kWindowBase + 0x800, 0x100));
    EXPECT_EQ(pnp.startDevice(pdo, twoWindows), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(state.memories, 2u);
    // The failed start is followed by a remove, which deletes and detaches the adapter device.
    EXPECT_FALSE(io().exists(fdo));
    EXPECT_EQ(IoGetAttachedDevice(pdo), pdo);
    pnp.unloadDriver(driver);
}

TEST_F(PortClsTest, RemoveAndSurpriseRemovalDeleteTheAdapterDevice) {
    // Each pass loads the driver, plugs a card and unloads again, so both kinds of removal start
    // from the same state.
    for (UCHAR how : {IRP_MN_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL}) {
        PDEVICE_OBJECT pdo = startedCard();
        PDEVICE_OBJECT fdo = IoGetAttachedDevice(pdo);
        EXPECT_EQ(pnp.queryRemove(pdo), STATUS_SUCCESS);
        EXPECT_EQ(pnp.sendPnp(pdo, how), STATUS_SUCCESS);
        EXPECT_FALSE(io().exists(fdo)) << int(how);
        EXPECT_EQ(io().devicesOf(driver), std::vector<PDEVICE_OBJECT>{});
        // After a surprise removal the remove that follows reaches the bus driver alone.
        EXPECT_EQ(pnp.remove(pdo), STATUS_SUCCESS);
        pnp.unplugDevice(pdo);
        pnp.unloadDriver(driver);
    }
}

TEST_F(PortClsTest, StopAndTheQueriesSucceedAndStopGivesTheResourcesBack) {
    PDEVICE_OBJECT pdo = startedCard();
    for (UCHAR minor : {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
                        IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE}) {
        EXPECT_EQ(pnp.sendPnp(pdo, minor), STATUS_SUCCESS) << int(minor);
    }
    // After the stop, PortCls holds no resource lists.
    EXPECT_EQ(kernel->pool().stats(PoolTag("PcRl")).blocks, 0u);
    // A PnP request PortCls does not know reaches the bus driver, which leaves it unanswered.
    EXPECT_EQ(pnp.sendPnp(pdo, 0x09), STATUS_NOT_SUPPORTED);
    ASSERT_EQ(pnp.remove(pdo), STATUS_SUCCESS);
    pnp.unloadDriver(driver);
}

TEST_F(PortClsTest, RequestsPortClsDoesNotServeAreRefused) {
    PDEVICE_OBJECT pdo = startedCard();
    // Opening the card's PDO name reaches the top of its stack: the adapter device.
    PFILE_OBJECT file = nullptr;
    // Create requests on an adapter device are refused.
    EXPECT_EQ(OpenFile(io().deviceName(pdo), Requestor{}, &file), STATUS_INVALID_DEVICE_REQUEST);

    // A device PcAddAdapterDevice did not make is no adapter device, whatever its extension holds.
    TestDriver other(io(), "other");
    // PcDispatchIrp also refuses devices from another driver, whose extension has the same size
    // but no PortCls part.
    other->MajorFunction[IRP_MJ_CREATE] = PcDispatchIrp;
    Counted name(u"\\Device\\plain");
    PDEVICE_OBJECT plain = nullptr;
    ASSERT_EQ(IoCreateDevice(other.get(), kExtensionSize, &name, 0, 0, FALSE, &plain), STATUS_SUCCESS);
    EXPECT_EQ(PcSetAdapterInstance(plain, &state), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcGetAdapterInstance(plain), nullptr);
    EXPECT_EQ(OpenFile("\\Device\\plain", Requestor{}, &file), STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(plain);

    ASSERT_EQ(pnp.remove(pdo), STATUS_SUCCESS);
    pnp.unloadDriver(driver);
}

TEST_F(PortClsTest, AddAdapterDeviceRefusesBadArgumentsWithoutMakingADevice) {
    ASSERT_EQ(pnp.loadDriver("corvelmk", DriverEntry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = plug();
    // The three bad arguments are an extension smaller than PortCls' part, no start routine, and 0
    // in place of 8.
    EXPECT_EQ(PcAddAdapterDevice(driver, pdo, StartDevice, 8, PORT_CLASS_DEVICE_EXTENSION_SIZE - 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcAddAdapterDevice(driver, pdo, nullptr, 8, kExtensionSize), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcAddAdapterDevice(driver, pdo, StartDevice, 0, kExtensionSize), STATUS_INVALID_PARAMETER);
    // Failing the "Devi" pool tag makes device creation fail; afterwards no device remains and
    // nothing is attached.
    kernel->pool().failTag(PoolTag("Devi"));
    EXPECT_EQ(pnp.addDevice(driver, pdo), STATUS_INSUFFICIENT_RESOURCES);
    kernel->pool().clearFaults();
    EXPECT_EQ(io().devicesOf(driver), std::vector<PDEVICE_OBJECT>{});
    EXPECT_EQ(IoGetAttachedDevice(pdo), pdo);
    pnp.unloadDriver(driver);
}

TEST_F(PortClsTest, TwoCardsGetTwoStacksAndADeviceLeftAtUnloadIsReported) {
    ASSERT_EQ(pnp.loadDriver("corvelmk", DriverEntry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT first = plug();
    PDEVICE_OBJECT second = plug();
    ASSERT_EQ(pnp.addDevice(driver, first), STATUS_SUCCESS);
    ASSERT_EQ(pnp.addDevice(driver, second), STATUS_SUCCESS);
    EXPECT_NE(IoGetAttachedDevice(first), IoGetAttachedDevice(second));
    EXPECT_EQ(io().devicesOf(driver).size(), 2u);
    ASSERT_EQ(pnp.remove(first), STATUS_SUCCESS);

    PDEVICE_OBJECT left = IoGetAttachedDevice(second);
    // The second card's device is still there at unload and is reported as a leak; the test then
    // detaches and deletes it by hand.
    pnp.unloadDriver(driver);
    EXPECT_THAT(io().leaks(), ::testing::Contains(::testing::EndsWith("of \\Driver\\corvelmk was never deleted")));
    IoDetachDevice(second);
    IoDeleteDevice(left);
}

}  // namespace
}  // namespace cvkernel

namespace cvkernel {
namespace {

// A master DMA channel is asked for with width and speed 0xFFFFFFFF ("any"): both enums carry every 32-bit word.
TEST(DmaEnums, WidthAndSpeedHoldEveryWord) {
    static_assert(static_cast<ULONG>(static_cast<DMA_WIDTH>(0xFFFFFFFFu)) == 0xFFFFFFFFu);
    static_assert(static_cast<ULONG>(static_cast<DMA_SPEED>(0xFFFFFFFFu)) == 0xFFFFFFFFu);
    // The volatile value forces the conversion to happen at run time, on top of the compile-time
    // checks above.
    volatile ULONG any = 0xFFFFFFFFu;
    const auto width = static_cast<DMA_WIDTH>(any);
    const auto speed = static_cast<DMA_SPEED>(any);
    EXPECT_EQ(static_cast<ULONG>(width), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<ULONG>(speed), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace cvkernel
