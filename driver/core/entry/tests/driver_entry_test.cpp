// The driver entry and unload: the driver-wide control devices with their names and links, the parameters key
// and its values, and a clean unload, also after an entry that failed half-way.
#include "driver/core/entry/driver_entry.h"
#include "driver/core/control/request_handlers.h"
#include "driver/testing/driver_rig.h"
#include "driver/platform/io/io_device.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"
#include "driver/platform/mm/tagged_pool.h"

#include <string>

namespace corvelmk::testing {
namespace {

using DriverEntryTest = DriverRig;

const std::string kDevicesKey = std::string(kParametersKey) + "\\Devices";

TEST_F(DriverEntryTest, CreatesSysAndAsioDevicesWithLinksAndPublishesTheAsioDevice) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);

    EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkSys000"), "\\Device\\corvelmkSys000");
    EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkAsio000"), "\\Device\\corvelmkAsio000");
    EXPECT_TRUE(NameExists("\\Device\\corvelmkSys000"));
    EXPECT_TRUE(NameExists("\\Device\\corvelmkAsio000"));
    EXPECT_EQ(GetDword(kDevicesKey, "corvelmkAsio000"), 0xC216u);
    EXPECT_EQ(GetDword(kDevicesKey, "corvelmkSys000"), std::nullopt);  // only the Asio device is published
    EXPECT_TRUE(KeyIsVolatile(kDevicesKey));
    EXPECT_FALSE(KeyIsVolatile(kParametersKey));
    EXPECT_STREQ(DriverName(), "Corvel MK Single/Multicard");
    ASSERT_NE(g_driver, nullptr);
    EXPECT_EQ(g_driver->minMappingSize, 128u);
    EXPECT_EQ(g_driver->timerIntervalUs, 500u);
    EXPECT_EQ(g_driver->osMajor, 6u);
    EXPECT_NE(g_handlerBuckets, nullptr);
}

TEST_F(DriverEntryTest, ReadsTheDriverWideValuesOfTheParametersKey) {
    SetDword(kParametersKey, "WDMA_MINMAPPINGSIZE", 4096);
    SetDword(kParametersKey, "IRQ_TIMERINTERVAL", 100);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(g_driver->minMappingSize, 4096u);
    EXPECT_EQ(g_driver->timerIntervalUs, 100u);
}

TEST_F(DriverEntryTest, TakesTheNextFreeIndexWhenAnotherInstanceHoldsTheNames) {
    // Another driver instance holds index 000 of both names, and 001 of the Asio device.
    PDRIVER_OBJECT other = K().io().createDriverObject("corvelmkOther");
    PDEVICE_OBJECT taken[3] = {};
    const char16_t* names[3] = {u"\\Device\\corvelmkSys000", u"\\Device\\corvelmkAsio000",
                                u"\\Device\\corvelmkAsio001"};
    for (int i = 0; i < 3; ++i) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, names[i]);
        ASSERT_EQ(IoCreateDevice(other, 0, &name, 0xC210, 0, FALSE, &taken[i]), STATUS_SUCCESS);
    }

    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkSys001"), "\\Device\\corvelmkSys001");
    EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkAsio002"), "\\Device\\corvelmkAsio002");
    EXPECT_EQ(GetDword(kDevicesKey, "corvelmkAsio002"), 0xC216u);
    EXPECT_EQ(GetDword(kDevicesKey, "corvelmkAsio000"), std::nullopt);

    Unload();
    for (PDEVICE_OBJECT device : taken) IoDeleteDevice(device);
    K().io().deleteDriverObject(other);
}

TEST_F(DriverEntryTest, UnloadWithoutCardsRemovesDevicesLinksAndNamesAndRunsPortClsUnload) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    Unload();
    EXPECT_FALSE(NameExists("\\Device\\corvelmkSys000"));
    EXPECT_FALSE(NameExists("\\Device\\corvelmkAsio000"));
    EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkSys000"), "");
    EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkAsio000"), "");
    EXPECT_FALSE(KeyExists(kDevicesKey));
    EXPECT_EQ(g_handlerBuckets, nullptr);
    // PortCls' own record of the driver went with its unload routine: nothing at all is left in the pool.
    EXPECT_EQ(OutstandingBlocks(), "");
}

TEST_F(DriverEntryTest, TheSysDeviceRefusesEveryRequestAndTheAsioDeviceWhatIsNotItsProtocol) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkSys000", cvkernel::Requestor{}, &file),
              STATUS_INVALID_DEVICE_REQUEST);
    if (file != nullptr) cvkernel::CloseFile(file);
    file = nullptr;
    ASSERT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkAsio000", cvkernel::Requestor{}, &file), STATUS_SUCCESS);
    const UCHAR data[4] = {};
    EXPECT_EQ(cvkernel::Write(file, data).status, STATUS_INVALID_DEVICE_REQUEST);
    cvkernel::CloseFile(file);
}

TEST_F(DriverEntryTest, EntryFailingAtEachAllocationLeavesNothingBehind) {
    // Fail the n-th allocation of the entry, n = 1, 2, ... until the entry succeeds. Each failed entry returns
    // its failure and leaves no device, no name and no pool block.
    bool loaded = false;
    int failedEntries = 0;
    for (std::uint64_t n = 1; n < 64 && !loaded; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const auto failuresBefore = K().pool().allStats();
        K().pool().failNthAllocation(n);
        const NTSTATUS status = Load();
        K().pool().clearFaults();
        std::uint64_t injected = 0;
        for (const auto& [tag, stats] : K().pool().allStats()) {
            const auto before = failuresBefore.find(tag);
            injected += stats.failures - (before != failuresBefore.end() ? before->second.failures : 0);
        }
        if (NT_SUCCESS(status)) {
            // The fault either hit nothing (the entry needs fewer allocations) or one it may retry around (a
            // device name index); either way everything exists.
            loaded = injected == 0;
            EXPECT_NE(g_driver, nullptr);
            EXPECT_NE(g_driver->sysDevice, nullptr);
            EXPECT_NE(g_driver->asioDevice, nullptr);
            Unload();
        } else {
            ++failedEntries;
            EXPECT_EQ(injected, 1u);
            EXPECT_EQ(driver_, nullptr);
            EXPECT_EQ(g_driver, nullptr);
            EXPECT_EQ(LinkTarget("\\DosDevices\\corvelmkSys000"), "");
            EXPECT_FALSE(NameExists("\\Device\\corvelmkSys000"));
        }
        ASSERT_EQ(OutstandingBlocks(), "");
        ASSERT_EQ(ObjectLeaks(), std::vector<std::string>{});
    }
    EXPECT_TRUE(loaded);
    // PortCls' record, the globals, two device objects, two link names, the key path, the buckets at least.
    EXPECT_GE(failedEntries, 6);
}

TEST_F(DriverEntryTest, HandlerBucketsFollowTheControlCodes) {
    struct Case {
        ULONG code;
        int bucket;
    };
    const Case cases[] = {{0xC211E042, 0}, {0xC211E046, 1}, {0xC211E04A, 2}, {0xC211E04E, 3}, {0xC211E052, 4},
                          {0xC211E05E, 7}, {0xC211E062, 8}, {0xC211E066, 9}, {0xC211E03E, -1}, {0xC211E06A, -1},
                          {0xC211E000, -1}};
    for (const Case& c : cases) EXPECT_EQ(HandlerBucketOf(c.code), c.bucket) << std::hex << c.code;
}

}  // namespace
}  // namespace corvelmk::testing
