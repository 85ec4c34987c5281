// Reading a card's identity from its hardware ID: the board table, the character positions, the three kinds,
// the buffer retry and the display name in the slot's State key.
#include "board/board_description.h"
#include "driver/core/hardware/board_table.h"
#include "driver/testing/card_rig.h"
#include "driver/platform/io/device_interface.h"

#include <string>

namespace corvelmk::testing {
namespace {

// One expected outcome per hardware ID; edition is only compared when name is non-null, because an
// unknown board has no row to take it from.
struct IdCase {
    const char* hardwareId;
    IdentifyKind kind;
    ULONG edition;
    const char16_t* name;  // null for an unknown board
};

// Copies each byte into one char16_t, which gives the right text only for ASCII input such as
// these hardware IDs.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Each row parses its ID and then matches it. Vendor, device and revision all listed gives Known.
// A listed vendor and device with an unlisted revision gives UnknownRevision, but that device's
// row still supplies the name and edition. Device 4445 or vendor 1383 gives UnknownBoard.
TEST(BoardTableTest, HardwareIdsMatchTheTableByVendorDeviceAndRevision) {
    const IdCase cases[] = {
        {"PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09", IdentifyKind::Known, 0, u"Corvel Mk"},
        {"PCI\\VEN_1382&DEV_4448&SUBSYS_000110EE&REV_0A", IdentifyKind::Known, 1, u"Corvel Mk LX"},
        // The board is known but the loaded firmware is not: the board's row still names it.
        {"PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_07", IdentifyKind::UnknownRevision, 0, u"Corvel Mk"},
        {"PCI\\VEN_1382&DEV_4448&SUBSYS_000110EE&REV_09", IdentifyKind::UnknownRevision, 1, u"Corvel Mk LX"},
        {"PCI\\VEN_1382&DEV_4445&SUBSYS_000110EE&REV_09", IdentifyKind::UnknownBoard, 0, nullptr},
        {"PCI\\VEN_1383&DEV_4444&SUBSYS_000110EE&REV_09", IdentifyKind::UnknownBoard, 0, nullptr},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.hardwareId);
        const std::u16string id = Widen(c.hardwareId);
        BoardIdentity identity{};
        // Parsing succeeds for every row, so any difference in kind comes from MatchBoardTable
        // alone.
        ASSERT_TRUE(ParseHardwareId(id.c_str(), static_cast<ULONG>(id.size()), identity));
        const BoardTableRow* row = nullptr;
        EXPECT_EQ(MatchBoardTable(identity, &row), c.kind);
        // Build is expected to stay 0 whatever the kind.
        EXPECT_EQ(identity.build, 0u);
        // An unknown board leaves both the row pointer and the display name null.
        if (c.name == nullptr) {
            EXPECT_EQ(row, nullptr);
            EXPECT_EQ(identity.displayName, nullptr);
        } else {
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(std::u16string(identity.displayName), c.name);
            EXPECT_EQ(identity.edition, c.edition);
        }
    }
}

// Each character's ASCII code becomes one byte, first character in the highest byte.
TEST(BoardTableTest, FieldsArePackedAsAsciiWithTheFirstCharacterHighest) {
    const std::u16string id = u"PCI\\VEN_1382&DEV_4448&SUBSYS_000110EE&REV_0A";
    BoardIdentity identity{};
    ASSERT_TRUE(ParseHardwareId(id.c_str(), static_cast<ULONG>(id.size()), identity));
    // VEN_1382: '1','3','8','2' are 0x31,0x33,0x38,0x32, giving 0x31333832.
    EXPECT_EQ(identity.vendor, 0x31333832u);
    EXPECT_EQ(identity.device, 0x34343438u);
    // The revision field has only two characters, so "0A" packs into the low 16 bits as 0x30,0x41.
    EXPECT_EQ(identity.revision, 0x3041u);
}

TEST(BoardTableTest, AHardwareIdTooShortForTheRevisionIsRefused) {
    // The string ends after the DEV field with no REV_ part, so ParseHardwareId returns false.
    const std::u16string id = u"PCI\\VEN_1382&DEV_4444";
    BoardIdentity identity{};
    EXPECT_FALSE(ParseHardwareId(id.c_str(), static_cast<ULONG>(id.size()), identity));
}

// Plugs PDOs through the rig's PnP, registers the slot's interface, and reads back the DisplayName
// value that identification writes under the interface's State key.
class IdentifyTest : public CardRig {
protected:
    // A PDO with these hardware IDs and the slot's card interface registered, as AddDevice leaves it.
    PDEVICE_OBJECT PlugWithInterface(std::vector<std::string> hardwareIds, int slot) {
        cvkernel::PdoDescription description;
        description.hardwareIds = std::move(hardwareIds);
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(pnp_->plugDevice(description, &pdo), STATUS_SUCCESS);
        UNICODE_STRING reference = RTL_CONSTANT_STRING(u"{8AABA140-29B9-407a-B57B-E27237A831E4}");
        // The link lands in driver_.interfaceLinks[slot], which DisplayName opens later, so a test
        // must pass IdentifyBoard the same slot it plugged.
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kCardInterface, &reference, &driver_.interfaceLinks[slot]),
                  STATUS_SUCCESS);
        pdos_.push_back(pdo);
        return pdo;
    }

    // Returns an empty string when the State key or the DisplayName value is missing. DataLength /
    // sizeof(WCHAR) keeps the stored terminating null, which is why the tests compare against a
    // name followed by u'\0'.
    std::u16string DisplayName(int slot) {
        HANDLE interfaceKey = nullptr;
        EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(&driver_.interfaceLinks[slot], KEY_READ, &interfaceKey),
                  STATUS_SUCCESS);
        UNICODE_STRING stateName = RTL_CONSTANT_STRING(u"State");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &stateName, OBJ_KERNEL_HANDLE, interfaceKey, nullptr);
        HANDLE stateKey = nullptr;
        std::u16string name;
        if (ZwOpenKey(&stateKey, KEY_READ, &attributes) == STATUS_SUCCESS) {
            // A value longer than 256 bytes fails the query, and the name comes back empty.
            UCHAR buffer[256];
            ULONG length = 0;
            UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"DisplayName");
            if (ZwQueryValueKey(stateKey, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length) ==
                STATUS_SUCCESS) {
                const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
                EXPECT_EQ(info->Type, REG_SZ);
                name.assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / sizeof(WCHAR));
            }
            ZwClose(stateKey);
        }
        ZwClose(interfaceKey);
        return name;
    }

    // Frees the link strings that registration allocated, unplugs every PDO this fixture plugged,
    // and clears the g_driver each test set before the base rig tears down.
    void TearDown() override {
        for (UNICODE_STRING& link : driver_.interfaceLinks) {
            if (link.Buffer != nullptr) RtlFreeUnicodeString(&link);
        }
        for (PDEVICE_OBJECT pdo : pdos_) pnp_->unplugDevice(pdo);
        g_driver = nullptr;
        CardRig::TearDown();
    }

    static constexpr GUID kCardInterface = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
    std::vector<PDEVICE_OBJECT> pdos_;
};

TEST_F(IdentifyTest, AKnownBoardIsIdentifiedAndNamedInTheSlotsStateKey) {
    g_driver = &driver_;
    PDEVICE_OBJECT pdo = PlugWithInterface({cvboard::PciHardwareId(0x4448, 0x0A)}, 3);
    BoardIdentity identity{};
    // The kind starts at a value other than the expected one, so the check proves IdentifyBoard
    // wrote it.
    IdentifyKind kind = IdentifyKind::UnknownBoard;
    EXPECT_EQ(IdentifyBoard(pdo, 3, identity, kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, IdentifyKind::Known);
    EXPECT_EQ(identity.edition, 1u);
    EXPECT_EQ(DisplayName(3), std::u16string(u"Corvel Mk LX") + u'\0');
}

TEST_F(IdentifyTest, AnUnknownRevisionKeepsTheBoardsNameAndSucceeds) {
    g_driver = &driver_;
    PDEVICE_OBJECT pdo = PlugWithInterface({cvboard::PciHardwareId(0x4444, 0x07)}, 0);
    BoardIdentity identity{};
    IdentifyKind kind = IdentifyKind::UnknownBoard;
    EXPECT_EQ(IdentifyBoard(pdo, 0, identity, kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, IdentifyKind::UnknownRevision);
    // REV_07 packs as '0','7', which is 0x3037.
    EXPECT_EQ(identity.revision, 0x3037u);
    EXPECT_EQ(DisplayName(0), std::u16string(u"Corvel Mk") + u'\0');
}

TEST_F(IdentifyTest, AnUnknownDeviceFailsAndNamesNothing) {
    g_driver = &driver_;
    PDEVICE_OBJECT pdo = PlugWithInterface({cvboard::PciHardwareId(0x4445, 0x09)}, 1);
    BoardIdentity identity{};
    // Starts as Known so the UnknownBoard check proves the failure path resets it.
    IdentifyKind kind = IdentifyKind::Known;
    // A device not in the table fails identification, and no State value is written, so
    // DisplayName reads empty.
    EXPECT_EQ(IdentifyBoard(pdo, 1, identity, kind), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kind, IdentifyKind::UnknownBoard);
    EXPECT_EQ(DisplayName(1), u"");
}

TEST_F(IdentifyTest, AHardwareIdListLongerThanTheFirstBufferIsReadAgainWhole) {
    g_driver = &driver_;
    // The property is the whole list; 150 characters do not hold it, so the read is retried at its size.
    std::vector<std::string> ids{cvboard::PciHardwareId(0x4448, 0x0A)};
    // Each extra ID is 52 characters, so the six of them alone take over 300 characters of the
    // list.
    for (int i = 0; i < 6; ++i) ids.push_back("PCI\\VEN_1382&DEV_4448&SUBSYS_000110EE&REV_0A&FUNC_0" + std::to_string(i));
    PDEVICE_OBJECT pdo = PlugWithInterface(ids, 2);
    BoardIdentity identity{};
    IdentifyKind kind = IdentifyKind::UnknownBoard;
    const std::uint64_t before = K().pool().stats(PoolTag("UNII")).allocations;
    EXPECT_EQ(IdentifyBoard(pdo, 2, identity, kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, IdentifyKind::Known);
    // Exactly two "UNII" allocations are made: the first buffer and the retry at the size
    // reported. No blocks remain, so both were freed.
    EXPECT_EQ(K().pool().stats(PoolTag("UNII")).allocations - before, 2u);
    EXPECT_EQ(K().pool().stats(PoolTag("UNII")).blocks, 0u);
}

TEST_F(IdentifyTest, OutOfMemoryForTheIdBufferIsReported) {
    g_driver = &driver_;
    PDEVICE_OBJECT pdo = PlugWithInterface({cvboard::PciHardwareId(0x4444, 0x09)}, 0);
    // Every "UNII" allocation fails from here on. The call must report
    // STATUS_INSUFFICIENT_RESOURCES and leave kind at UnknownBoard.
    K().pool().failTag(PoolTag("UNII"));
    BoardIdentity identity{};
    IdentifyKind kind = IdentifyKind::Known;
    EXPECT_EQ(IdentifyBoard(pdo, 0, identity, kind), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(kind, IdentifyKind::UnknownBoard);
    // Removes the injected fault before the fixture tears down.
    K().pool().clearFaults();
}

}  // namespace
}  // namespace corvelmk::testing
