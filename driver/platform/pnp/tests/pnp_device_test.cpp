// What the PnP manager keeps for a PnP device: its hardware ID property and its device interfaces.
#include "driver/platform/io/io_requests.h"
#include "driver/platform/io/object_space.h"
#include "driver/platform/io/target_events.h"
#include "driver/platform/pnp/pnp_manager.h"
#include "driver/platform/testing/io_fixture.h"

#include <gmock/gmock.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace cvkernel {
namespace {

using testing::Counted;
using testing::IoTest;
using testing::Narrow;
using testing::TestDriver;

// {77B07877-B274-4EB8-A50A-C65B89898459}
constexpr GUID kCardInterface = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
// The reference string given at registration. It comes back after the last backslash of the link
// and as the remainder left when the link is opened.
constexpr char16_t kReference[] = u"{8AABA140-29B9-407a-B57B-E27237A831E4}";
// Listed first of the fixture PDO's two hardware IDs, so the property test expects it first.
constexpr char kHardwareId[] = "PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09";
// The name registration must return: the hardware ID with '#' for its backslash, the instance ID,
// the interface class GUID in lower case, then a backslash and the reference string.
constexpr char kLink[] =
    "\\??\\PCI#VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09#4&1A2B3C4D&0&0010#{77b07877-b274-4eb8-a50a-c65b89898459}"
    "\\{8AABA140-29B9-407a-B57B-E27237A831E4}";
// The interface's registry key: under the class GUID's key, the link with its leading characters
// written as '##?#', then '#' and the reference string.
constexpr char kInterfaceKey[] =
    "HKLM\\System\\CurrentControlSet\\Control\\DeviceClasses\\{77b07877-b274-4eb8-a50a-c65b89898459}\\"
    "##?#PCI#VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09#4&1A2B3C4D&0&0010#{77b07877-b274-4eb8-a50a-c65b89898459}\\"
    "#{8AABA140-29B9-407a-B57B-E27237A831E4}";

// The strings of a REG_MULTI_SZ list.
std::vector<std::string> MultiStrings(const WCHAR* list) {
    std::vector<std::string> strings;
    // Each pass copies one string up to its terminator. A unit that is already zero ends the list,
    // so an empty list gives no strings.
    while (*list != u'\0') {
        std::string text;
        // Each UTF-16 unit is narrowed to char by truncation, which is enough for the ASCII text
        // these tests compare.
        for (; *list != u'\0'; ++list) text.push_back(static_cast<char>(*list));
        strings.push_back(text);
        // Steps over the terminator, so the loop test next sees the following string's first unit
        // or the list's final terminator.
        ++list;
    }
    return strings;
}

// Each test starts with one PDO plugged in under two hardware IDs and a fixed instance ID, so the
// link and key names built from them are known in advance.
class PnpDeviceTest : public IoTest {
protected:
    PnpDeviceTest() {
        PdoDescription description;
        description.hardwareIds = {kHardwareId, "PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE"};
        description.instanceId = "4&1A2B3C4D&0&0010";
        // The instance ID set here is the one that kLink and kInterfaceKey contain.
        EXPECT_EQ(pnp.plugDevice(description, &pdo), STATUS_SUCCESS);
    }

    // Registers kCardInterface with kReference on the fixture PDO. link receives the name, and
    // each test frees it with RtlFreeUnicodeString.
    NTSTATUS registerCard(UNICODE_STRING& link) {
        Counted reference(kReference);
        return IoRegisterDeviceInterface(pdo, &kCardInterface, &reference, &link);
    }

    PnpManager pnp{*kernel};
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(PnpDeviceTest, TheHardwareIdListIsRetriedWithTheLengthTheShortBufferAsked) {
    // 20 units is less than the 84 the list needs, so the first call only reports the size.
    std::vector<WCHAR> buffer(20);
    ULONG needed = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, static_cast<ULONG>(buffer.size() * sizeof(WCHAR)),
                                  buffer.data(), &needed),
              STATUS_BUFFER_TOO_SMALL);
    // Two strings of 44 and 37 characters, each terminated, and the list's own terminator.
    EXPECT_EQ(needed, (44 + 1 + 37 + 1 + 1) * sizeof(WCHAR));
    // Filled with '?', so any unit the call fails to write shows up in the parsed strings.
    buffer.assign(needed / sizeof(WCHAR), u'?');
    ULONG written = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, needed, buffer.data(), &written), STATUS_SUCCESS);
    // The second call writes exactly the size the first one asked for: 84 units, 168 bytes.
    EXPECT_EQ(written, needed);
    EXPECT_EQ(MultiStrings(buffer.data()),
              (std::vector<std::string>{kHardwareId, "PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE"}));
    // The revision digits sit where the driver takes them from.
    EXPECT_EQ(std::u16string(buffer.data() + 42, 2), u"09");
}

TEST_F(PnpDeviceTest, PropertiesOfANonPdoOrThatADeviceLacksAreRefused) {
    TestDriver driver(io(), "other");
    PDEVICE_OBJECT device = nullptr;
    // A device object of another driver that never went through the PnP manager, so it has no PDO
    // description.
    ASSERT_EQ(IoCreateDevice(driver.get(), 0, nullptr, 0, 0, FALSE, &device), STATUS_SUCCESS);
    WCHAR buffer[64];
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(device, DevicePropertyHardwareID, sizeof buffer, buffer, &length),
              STATUS_INVALID_DEVICE_REQUEST);
    // The fixture's description sets no compatible IDs, so the property is reported as missing,
    // not as an empty list.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyCompatibleIDs, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The PnP manager generates the PDO's object name at plug time, and 64 WCHARs are enough to
    // hold it.
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof buffer, buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"\\Device\\NTPNP_PCI0001");
    IoDeleteDevice(device);
}

TEST_F(PnpDeviceTest, ARegisteredInterfaceHasItsWindowsLinkNameAndRegistryKey) {
    UNICODE_STRING link{};
    ASSERT_EQ(registerCard(link), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(link), kLink);
    // The buffer has a terminator one unit past Length, so it also reads as a C string.
    EXPECT_EQ(link.Buffer[link.Length / sizeof(WCHAR)], u'\0');
    cvreg::Key key;
    // Registration also creates the interface key and stores the link under SymbolicLink.
    ASSERT_EQ(store().openKey(kInterfaceKey, key), cvreg::Status::Ok);
    std::string value;
    EXPECT_EQ(store().getString(key, "SymbolicLink", value), cvreg::Status::Ok);
    EXPECT_EQ(value, kLink);

    // Registering again gives the same name.
    UNICODE_STRING again{};
    // Registering the same PDO, class and reference again gives a second string with the same
    // text, and each string is freed on its own.
    ASSERT_EQ(registerCard(again), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(again), kLink);
    RtlFreeUnicodeString(&again);
    RtlFreeUnicodeString(&link);
}

TEST_F(PnpDeviceTest, AnInterfaceOpensThePdosStackWithItsReferenceStringOnlyWhileEnabled) {
    UNICODE_STRING link{};
    ASSERT_EQ(registerCard(link), STATUS_SUCCESS);
    NTSTATUS status = STATUS_SUCCESS;
    // Registered but not enabled: the name does not resolve yet, and status says why.
    EXPECT_EQ(io().referenceDevice(kLink, nullptr, &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Enabling twice reports that the name exists, and disabling twice reports it not found.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    std::string remainder;
    // The link resolves to the PDO itself and leaves the backslash and reference string as the
    // remainder.
    PDEVICE_OBJECT found = io().referenceDevice(kLink, &remainder);
    EXPECT_EQ(found, pdo);
    EXPECT_EQ(remainder, "\\{8AABA140-29B9-407a-B57B-E27237A831E4}");
    // referenceDevice returned a referenced object, and that reference is released here.
    if (found != nullptr) ObDereferenceObject(found);
    // interfacesOf lists the PDO's single interface, now with enabled set.
    EXPECT_THAT(io().interfacesOf(pdo),
                ::testing::ElementsAre(::testing::Field(&IoManager::InterfaceState::enabled, true)));

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    // Once disabled, the link resolves to nothing again.
    EXPECT_EQ(io().referenceDevice(kLink), nullptr);
    Counted unknown(u"\\??\\PCI#nothing#{77b07877-b274-4eb8-a50a-c65b89898459}");
    // A name that was never registered cannot be enabled.
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}

TEST_F(PnpDeviceTest, TheInterfaceKeyIsARealKeyOfTheStore) {
    UNICODE_STRING link{};
    ASSERT_EQ(registerCard(link), STATUS_SUCCESS);
    HANDLE key = nullptr;
    // The handle opened here is the "Device Parameters" subkey of the interface key, as the store
    // check below shows.
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    Counted valueName(u"DisplayName");
    WCHAR name[] = u"Corvel MK";
    // sizeof name counts the terminator: nine characters plus one, 20 bytes.
    ASSERT_EQ(ZwSetValueKey(key, &valueName, 0, REG_SZ, name, sizeof name), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    cvreg::Key stored;
    ASSERT_EQ(store().openKey(std::string(kInterfaceKey) + "\\Device Parameters", stored), cvreg::Status::Ok);
    std::string text;
    EXPECT_EQ(store().getString(stored, "DisplayName", text), cvreg::Status::Ok);
    EXPECT_EQ(text, "Corvel MK");
    RtlFreeUnicodeString(&link);
}

TEST_F(PnpDeviceTest, TheInterfaceListNamesEnabledInterfacesOfTheClass) {
    UNICODE_STRING link{};
    ASSERT_EQ(registerCard(link), STATUS_SUCCESS);
    PWSTR list = nullptr;
    // Without DEVICE_INTERFACE_INCLUDE_NONACTIVE only enabled interfaces are listed, so the new,
    // still disabled one is missing.
    ASSERT_EQ(IoGetDeviceInterfaces(&kCardInterface, pdo, 0, &list), STATUS_SUCCESS);
    EXPECT_EQ(MultiStrings(list), std::vector<std::string>{});
    // The list is pool memory that the caller frees, even when it holds only the final terminator.
    ExFreePool(list);
    // With the flag and no device filter, disabled interfaces of every device of the class are
    // listed.
    ASSERT_EQ(IoGetDeviceInterfaces(&kCardInterface, nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list),
              STATUS_SUCCESS);
    EXPECT_EQ(MultiStrings(list), std::vector<std::string>{kLink});
    ExFreePool(list);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(IoGetDeviceInterfaces(&kCardInterface, pdo, 0, &list), STATUS_SUCCESS);
    EXPECT_EQ(MultiStrings(list), std::vector<std::string>{kLink});
    ExFreePool(list);
    RtlFreeUnicodeString(&link);
}

TEST_F(PnpDeviceTest, InterfacesNeedAPdoAndGoWithIt) {
    TestDriver driver(io(), "other");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver.get(), 0, nullptr, 0, 0, FALSE, &device), STATUS_SUCCESS);
    UNICODE_STRING link{};
    Counted reference(kReference);
    // Registering on a device that is not a PDO is refused.
    EXPECT_EQ(IoRegisterDeviceInterface(device, &kCardInterface, &reference, &link), STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(device);

    ASSERT_EQ(registerCard(link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Unplugging takes the PDO's interfaces with it. The link stops resolving and can no longer be
    // disabled, although the caller still holds the name string.
    pnp.unplugDevice(pdo);
    EXPECT_EQ(io().referenceDevice(kLink), nullptr);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}

// Devices come and go for as long as the machine runs; an id handed out once never comes back, or a new device
// would take over the interface links and registry keys of one still plugged in.
TEST_F(PnpDeviceTest, EveryDeviceTheMachineEverHadKeepsItsOwnInstanceId) {
    // Seeded with the fixture PDO's ID, so a new device that reused it would be caught.
    std::set<std::string> ids{"4&1A2B3C4D&0&0010"};
    PDEVICE_OBJECT kept = nullptr;
    PdoDescription description;
    // No instanceId is given, so plugDevice must generate one.
    description.hardwareIds = {kHardwareId};
    ASSERT_EQ(pnp.plugDevice(description, &kept), STATUS_SUCCESS);
    const std::string keptId = kernel->io().objects().pdoDescription(kept)->instanceId;
    ids.insert(keptId);
    // Each cycle unplugs its device before the next plug, so an allocator that reused freed IDs
    // would hand one back within these 64 rounds.
    for (int i = 0; i < 64; ++i) {
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(pnp.plugDevice(description, &device), STATUS_SUCCESS);
        const std::string id = kernel->io().objects().pdoDescription(device)->instanceId;
        EXPECT_TRUE(ids.insert(id).second) << "device " << i << " got an id already taken: " << id;
        pnp.unplugDevice(device);
    }
    // The device kept plugged in the whole time still has the ID it was given.
    EXPECT_EQ(kernel->io().objects().pdoDescription(kept)->instanceId, keptId);
    pnp.unplugDevice(kept);
}

// A custom notification reported on a PDO reaches the files listening on that PDO's stack, with its GUID and
// data, and no one else; a record shorter than its header or a device that is no PDO is refused.
TEST_F(PnpDeviceTest, ACustomNotificationReachesTheFilesListeningOnItsDevice) {
    // These pointers serve only as listener identities, so they just need to be distinct.
    const FILE_OBJECT* listening = reinterpret_cast<const FILE_OBJECT*>(0x1000);
    const FILE_OBJECT* elsewhere = reinterpret_cast<const FILE_OBJECT*>(0x2000);
    std::vector<TargetEvent> got;
    std::vector<TargetEvent> gotElsewhere;
    PDEVICE_OBJECT other = nullptr;
    PdoDescription second;
    second.hardwareIds = {kHardwareId};
    second.instanceId = "4&1A2B3C4D&0&0018";
    ASSERT_EQ(pnp.plugDevice(second, &other), STATUS_SUCCESS);
    io().targetEvents().listen(listening, pdo, [&](const TargetEvent& e) { got.push_back(e); });
    io().targetEvents().listen(elsewhere, other, [&](const TargetEvent& e) { gotElsewhere.push_back(e); });

    // CustomDataBuffer plus the three extra bytes give room for four data bytes, and Size counts
    // the header bytes plus those four.
    struct {
        TARGET_DEVICE_CUSTOM_NOTIFICATION header;
        UCHAR more[3];
    } record{};
    record.header.Size = static_cast<USHORT>(kCustomNotificationHeaderBytes + 4);
    record.header.Event = kCardInterface;
    // -1 says the record carries no text.
    record.header.NameBufferOffset = -1;
    const UCHAR data[4] = {1, 2, 3, 4};
    std::memcpy(record.header.CustomDataBuffer, data, sizeof data);
    // Listeners are called before the call returns, even though it reports STATUS_PENDING, so got
    // can be checked right away.
    EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(pdo, &record, nullptr, nullptr), STATUS_PENDING);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].event == kCardInterface);
    EXPECT_EQ(got[0].data, std::vector<UCHAR>(data, data + 4));
    EXPECT_TRUE(gotElsewhere.empty());

    // One byte short of the header is refused.
    record.header.Size = static_cast<USHORT>(kCustomNotificationHeaderBytes - 1);
    EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(pdo, &record, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    record.header.Size = static_cast<USHORT>(kCustomNotificationHeaderBytes);
    // Size is back at the bare header, which is accepted, so only the null device causes this
    // refusal.
    EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(nullptr, &record, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    io().targetEvents().stopListening(listening);
    // The report still succeeds once the listener has stopped, but it reaches no one.
    EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(pdo, &record, nullptr, nullptr), STATUS_PENDING);
    EXPECT_EQ(got.size(), 1u);
    io().targetEvents().stopListening(elsewhere);
    pnp.unplugDevice(other);
}

// The removal notices of a device run before its query-remove and query-stop (not for its other requests, nor for
// another device's), each owner's once; a notice may withdraw another owner's, which then does not run, and an
// owner that stopped listening hears nothing.
TEST_F(PnpDeviceTest, RemovalNoticesRunBeforeTheQueriesOfTheirDevice) {
    int first = 0;
    int second = 0;
    int third = 0;
    // Only the addresses of these ints matter. They identify the owners, and as array elements
    // their addresses ascend in index order.
    const int owners[3] = {};
    PDEVICE_OBJECT other = nullptr;
    PdoDescription description;
    description.hardwareIds = {kHardwareId};
    description.instanceId = "4&1A2B3C4D&0&0020";
    ASSERT_EQ(pnp.plugDevice(description, &other), STATUS_SUCCESS);
    TargetEvents& events = io().targetEvents();
    // This first notice withdraws its own registration and the second owner's while the notices
    // are running.
    events.listenForRemoval(&owners[0], pdo, [&] {
        ++first;
        events.stopListeningForRemoval(&owners[0]);
        events.stopListeningForRemoval(&owners[1]);
    });
    events.listenForRemoval(&owners[1], pdo, [&] { ++second; });
    events.listenForRemoval(&owners[2], other, [&] { ++third; });

    // cancelRemove is not a query, so no notice runs.
    EXPECT_EQ(pnp.cancelRemove(pdo), STATUS_SUCCESS);
    EXPECT_EQ(first + second + third, 0);
    EXPECT_EQ(pnp.queryRemove(pdo), STATUS_SUCCESS);
    // Owners are told in address order: the first notice ran and withdrew both, so the second did not run.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 0);
    // Both owners of pdo were withdrawn, so a direct report reaches no one and returns zero.
    EXPECT_EQ(events.reportQueryRemove(pdo), 0u);
    // queryStop also runs notices, here only those of other's single owner.
    EXPECT_EQ(pnp.queryStop(other), STATUS_SUCCESS);
    EXPECT_EQ(third, 1);
    events.stopListeningForRemoval(&owners[2]);
    // Once that owner has stopped listening, another queryStop leaves the count at one.
    EXPECT_EQ(pnp.queryStop(other), STATUS_SUCCESS);
    EXPECT_EQ(third, 1);
    pnp.unplugDevice(other);
}

}  // namespace
}  // namespace cvkernel
