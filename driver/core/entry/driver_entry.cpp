// The driver entry and its unload. A failed entry runs the same cleanup as the unload, which skips what was
// never built, so every failure leaves nothing behind.
#include "driver/core/entry/driver_entry.h"

#include "driver/core/asio/asio_protocol.h"
#include "driver/core/entry/card_services.h"
#include "driver/core/entry/card_start.h"
#include "driver/core/entry/card_teardown.h"
#include "driver/core/control/control_device.h"
#include "driver/core/entry/pnp_filter.h"
#include "driver/core/settings/registry_keys.h"
#include "driver/core/control/request_handlers.h"
#include "driver/core/control/request_router.h"

namespace corvelmk {

// The single set of driver globals. It stays null until CreateGlobals succeeds in Enter, and
// DriverUnload sets it back to null before freeing the block. While it is set, Enter refuses a
// second entry; while it is null, PnpFilter hands every request straight to PortCls.
DriverGlobals* g_driver = nullptr;

namespace {

constexpr char kProductName[] = "Corvel MK";
constexpr char kEditionName[] = " Single/Multicard";

// The size leaves room for both strings minus one terminator. BuildDriverName drops the product
// name's zero and keeps the edition name's. Worked through: "Corvel MK" takes 10 bytes and "
// Single/Multicard" takes 18, so 10 + 18 - 1 = 27, which is 9 + 17 characters plus one zero.
char g_driverName[sizeof(kProductName) + sizeof(kEditionName) - 1] = {};
// The unload routine PortCls installed; called after the driver's own cleanup.
PDRIVER_UNLOAD g_portClsUnload = nullptr;

// Requests with these major functions go to RouteRequest. PnP requests go to PnpFilter, and every
// other major function keeps the handler PortCls installed.
constexpr UCHAR kRoutedFunctions[] = {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL,
                                      IRP_MJ_CLEANUP};

// Copies the product name without its zero, then the edition name with its zero, so the buffer
// ends in exactly one terminator. The index reaches 26 for the final zero, which is the last byte
// of the 27-byte buffer.
void BuildDriverName() {
    SIZE_T at = 0;
    for (const char c : kProductName) {
        if (c != 0) g_driverName[at++] = c;
    }
    for (const char c : kEditionName) g_driverName[at++] = c;
}

// Hands back what PcInitializeAdapterDriver took when the entry fails before the driver globals exist.
NTSTATUS FailEarly(PDRIVER_OBJECT driverObject, NTSTATUS status) {
    // The saved routine is taken and cleared before it is called, so PortCls' unload runs at most
    // once even if DriverUnload runs later.
    PDRIVER_UNLOAD portCls = g_portClsUnload;
    g_portClsUnload = nullptr;
    if (portCls != nullptr) portCls(driverObject);
    return status;
}

// Builds the globals in nonpaged pool, then records the OS version, the two defaults, both mutexes
// and the periodic timer. If allocation fails, it returns STATUS_NO_MEMORY and leaves *created
// untouched.
NTSTATUS CreateGlobals(PDRIVER_OBJECT driverObject, DriverGlobals** created) {
    auto* driver =
        static_cast<DriverGlobals*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverGlobals), kTagDriverGlobals));
    if (driver == nullptr) return STATUS_NO_MEMORY;
    // Zeroing leaves every field not set below null. DriverUnload relies on this, for example
    // through its check of parametersKeyPath.Buffer, to skip what a failed entry never built.
    RtlZeroMemory(driver, sizeof(DriverGlobals));
    PsGetVersion(&driver->osMajor, &driver->osMinor, &driver->osBuild, nullptr);
    driver->driverObject = driverObject;
    driver->minMappingSize = kDefaultMinMappingSize;
    driver->timerIntervalUs = kDefaultTimerIntervalUs;
    KeInitializeMutex(&driver->configMutex, 0);
    KeInitializeMutex(&driver->cardStartMutex, 0);
    InitPeriodicTimer(*driver);
    *created = driver;
    return STATUS_SUCCESS;
}

// Steps 6-9: the parameters key and its values, the Sys device, the handler buckets, the Asio device.
NTSTATUS CreateDriverObjects(DriverGlobals& driver, PUNICODE_STRING registryPath) {
    // Builds the key path as the service's registry path followed by "\parameters". Each step runs
    // only if the one before it succeeded, and the key is then created if it does not exist.
    NTSTATUS status = AllocateKeyPath(driver.parametersKeyPath);
    if (NT_SUCCESS(status)) status = AppendStringToKeyPath(driver.parametersKeyPath, registryPath);
    if (NT_SUCCESS(status)) status = AppendToKeyPath(driver.parametersKeyPath, u"\\parameters");
    if (NT_SUCCESS(status)) status = RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, driver.parametersKeyPath.Buffer);
    if (!NT_SUCCESS(status)) return status;
    // The third argument is the default handed to the query: 128 for the mapping size and 500 for
    // the timer interval.
    driver.minMappingSize = QueryDwordValue(&driver.parametersKeyPath, u"WDMA_MINMAPPINGSIZE", kDefaultMinMappingSize);
    driver.timerIntervalUs = QueryDwordValue(&driver.parametersKeyPath, u"IRQ_TIMERINTERVAL", kDefaultTimerIntervalUs);

    // The Sys device gets LockConfiguration as its lock routine; the Asio device below gets none.
    ControlDeviceDescriptor sys{};
    sys.deviceType = kDeviceTypeSys;
    sys.namePrefix = kSysDevicePrefix;
    sys.lockRoutine = LockConfiguration;
    sys.dispatchRoutine = SysDeviceDispatch;
    sys.owner = &driver;
    status = CreateControlDevice(driver.driverObject, sys, &driver.sysDevice);
    if (!NT_SUCCESS(status)) return status;

    // Each failure returns at once. Enter then calls DriverUnload, which removes whatever the
    // earlier steps built.
    status = AllocateHandlerBuckets();
    if (!NT_SUCCESS(status)) return status;

    // The Asio protocol is initialised before its device exists. DriverUnload reverses this order:
    // it deletes the device first, then shuts the protocol down.
    status = InitAsioProtocol();
    if (!NT_SUCCESS(status)) return status;
    ControlDeviceDescriptor asio{};
    asio.deviceType = kDeviceTypeAsio;
    asio.namePrefix = kAsioDevicePrefix;
    asio.dispatchRoutine = AsioProtocolDispatch;
    asio.owner = &driver;
    status = CreateControlDevice(driver.driverObject, asio, &driver.asioDevice);
    if (!NT_SUCCESS(status)) return status;
    // Records the Asio device's descriptor under the parameters key. Its status becomes the
    // entry's result.
    return SaveDeviceName(&driver.parametersKeyPath, *DescriptorOf(driver.asioDevice));
}

NTSTATUS Enter(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    // One driver image serves every card; a second entry would replace the globals under the first.
    if (g_driver != nullptr || driverObject == nullptr || registryPath == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }

    // PortCls installs its own unload routine here. The next lines save it and put DriverUnload in
    // its place, so the driver's cleanup runs before PortCls' own.
    NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) return status;
    g_portClsUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    driverObject->MajorFunction[IRP_MJ_PNP] = PnpFilter;
    for (const UCHAR function : kRoutedFunctions) driverObject->MajorFunction[function] = RouteRequest;

    BuildConstantTables();
    BuildDriverName();

    LARGE_INTEGER frequency{};
    KeQueryPerformanceCounter(&frequency);
    // No globals exist yet at this point, so only PortCls' unload has anything to undo.
    if (frequency.QuadPart == 0) return FailEarly(driverObject, STATUS_INSUFFICIENT_RESOURCES);

    DriverGlobals* driver = nullptr;
    status = CreateGlobals(driverObject, &driver);
    if (!NT_SUCCESS(status)) return FailEarly(driverObject, status);
    // g_driver is published only once the globals are complete, and before the remaining steps, so
    // DriverUnload can find and free them if those steps fail.
    g_driver = driver;

    status = CreateDriverObjects(*driver, registryPath);
    // On failure, DriverUnload frees the globals and also calls PortCls' unload, so the driver
    // object carries no handlers of this driver's cleanup afterwards.
    if (!NT_SUCCESS(status)) DriverUnload(driverObject);
    return status;
}

}  // namespace

// Returns an empty string until BuildDriverName runs, because the buffer starts zeroed.
const char* DriverName() { return g_driverName; }

void DriverUnload(PDRIVER_OBJECT driverObject) {
    if (DriverGlobals* driver = g_driver; driver != nullptr) {
        UnloadCards(*driver);
        FreeHandlerBuckets();
        // The devices key is deleted only when the key path was allocated, which an early failure
        // in CreateDriverObjects may not have done.
        if (driver->parametersKeyPath.Buffer != nullptr) DeleteDevicesKey(&driver->parametersKeyPath);
        DeleteControlDevice(driver->asioDevice);
        driver->asioDevice = nullptr;
        // The protocol is shut down only after the Asio device that dispatches to it has been
        // deleted.
        ShutdownAsioProtocol();
        DeleteControlDevice(driver->sysDevice);
        driver->sysDevice = nullptr;
        // No card is left to keep the timer going; a tick already on its way must not find freed globals.
        KeCancelTimer(&driver->timer);
        KeRemoveQueueDpc(&driver->timerDpc);
        FreeKeyPath(driver->parametersKeyPath);
        // g_driver is cleared before the block is freed, so any code that checks it never reaches
        // freed globals.
        g_driver = nullptr;
        ExFreePoolWithTag(driver, kTagDriverGlobals);
    }
    // PortCls' unload runs whether or not the globals ever existed.
    PDRIVER_UNLOAD portCls = g_portClsUnload;
    g_portClsUnload = nullptr;
    if (portCls != nullptr) portCls(driverObject);
}

}  // namespace corvelmk

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    return corvelmk::Enter(driverObject, registryPath);
}
