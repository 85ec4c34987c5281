/*
 * Tests the kernel's Zw registry calls and Rtl helpers against a real `cvreg::Registry` store kept
 * in a fresh temporary folder for each test. The fixture attaches the store to a VirtualKernel and
 * creates the service key. The tests then make kernel calls and check their status codes and
 * output buffers, and sometimes the store directly, where kernel paths under "\\Registry\\Machine"
 * appear under "HKLM". The tests cover key creation and disposition, volatile keys across a
 * simulated boot, path syntax, the information-record buffer size rules, deletion, enumeration,
 * store rules, the IRQL limit and RtlQueryRegistryValues.
 */
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/wdm.h"
#include "os/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace cvkernel {
namespace {

using testing::VirtualKernel;

// The key every test starts from; the fixture constructor creates it.
constexpr const char16_t* kService = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk";

// A kernel with a registry store in a fresh folder; the service key exists.
class RegistryCallsTest : public ::testing::Test {
protected:
    RegistryCallsTest() {
        // mkdtemp replaces the XXXXXX in pattern's own buffer and creates that folder, so each
        // test gets its own store file.
        std::string pattern = (std::filesystem::temp_directory_path() / "cvmk-regcalls-XXXXXX").string();
        folder_ = mkdtemp(pattern.data());
        std::string error;
        store_ = cvreg::Registry::open(folder_ / "registry.db", error);
        EXPECT_TRUE(store_) << error;
        // Every kernel registry call in the test uses this store until a test attaches null
        // instead.
        kernel->attachRegistry(store_.get());
        // Creating the absolute path through RtlCreateRegistryKey also makes each missing key
        // above it, so tests can open the service key straight away.
        EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kService)), STATUS_SUCCESS);
    }
    ~RegistryCallsTest() override {
        // The store is released before its folder is removed, so its file is closed first.
        store_.reset();
        std::filesystem::remove_all(folder_);
    }

    // ZwCreateKey of `path` (absolute, or below `root`).
    NTSTATUS create(const char16_t* path, HANDLE& handle, ULONG options = REG_OPTION_NON_VOLATILE,
                    ULONG* disposition = nullptr, HANDLE root = nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        // A non-null root makes `path` relative to that open key; with a null root the path must
        // be absolute.
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, options, disposition);
    }

    // Opens with KEY_READ only; `root` works as in create.
    NTSTATUS open(const char16_t* path, HANDLE& handle, HANDLE root = nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(&handle, KEY_READ, &attributes);
    }

    NTSTATUS setDword(HANDLE key, const char16_t* name, ULONG value) {
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, name);
        // Passes the address of the local copy as 4 bytes of REG_DWORD data.
        return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
    }

    // Declared first, so it is destroyed after the folder and the store.
    VirtualKernel kernel;
    std::filesystem::path folder_;
    std::unique_ptr<cvreg::Registry> store_;
};

// Creating the same key in different letter case opens it again, with REG_OPENED_EXISTING_KEY. A
// key whose parent is missing is not created, and its handle stays null.
TEST_F(RegistryCallsTest, CreateReportsTheDispositionAndNeedsTheParent) {
    HANDLE key = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(create(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters", key,
                     REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HANDLE again = nullptr;
    ASSERT_EQ(create(u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters", again,
                     REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    HANDLE orphan = nullptr;
    EXPECT_EQ(create(u"\\Registry\\Machine\\Software\\Nowhere\\Child", orphan), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(orphan, nullptr);
    // The key is the store's HKEY_LOCAL_MACHINE key.
    cvreg::Key stored;
    EXPECT_EQ(store_->openKey("HKLM\\System\\CurrentControlSet\\Services\\corvelmk\\parameters", stored),
              cvreg::Status::Ok);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(again), STATUS_SUCCESS);
}

// A volatile key refuses non-volatile children with STATUS_CHILD_MUST_BE_VOLATILE. After the
// store's boot(), the volatile key and its value are gone while the non-volatile service key
// remains.
TEST_F(RegistryCallsTest, VolatileKeysLastUntilTheNextBootAndTakeOnlyVolatileChildren) {
    HANDLE service = nullptr;
    ASSERT_EQ(open(kService, service), STATUS_SUCCESS);
    HANDLE devices = nullptr;
    ASSERT_EQ(create(u"Devices", devices, REG_OPTION_VOLATILE, nullptr, service), STATUS_SUCCESS);
    HANDLE child = nullptr;
    EXPECT_EQ(create(u"Lasting", child, REG_OPTION_NON_VOLATILE, nullptr, devices), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(setDword(devices, u"corvelmkAsio000", 0xC216), STATUS_SUCCESS);
    ZwClose(devices);
    ASSERT_EQ(store_->boot(), cvreg::Status::Ok);
    EXPECT_EQ(open(u"Devices", devices, service), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(service);
}

// A relative path without a root is a syntax error, a path outside \\Registry is not found, an
// empty component from a double backslash is an invalid name, and an unknown root handle is
// STATUS_INVALID_HANDLE. None of these writes a handle.
TEST_F(RegistryCallsTest, PathsMustBeKernelRegistryPathsOrRelativeToAKey) {
    HANDLE key = nullptr;
    EXPECT_EQ(open(u"System\\CurrentControlSet", key), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(open(u"\\Device\\corvelmkSys000", key), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(open(u"\\Registry\\Machine\\System\\\\Bad", key), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(open(u"\\Registry\\Machine\\System", key, reinterpret_cast<HANDLE>(ULONG_PTR{8})),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryCallsTest, PartialInformationFollowsTheBufferSizeRules) {
    HANDLE key = nullptr;
    ASSERT_EQ(open(kService, key), STATUS_SUCCESS);
    ASSERT_EQ(setDword(key, u"IRQ_TIMERINTERVAL", 250), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"IRQ_TIMERINTERVAL");
    struct Case {
        ULONG length;
        NTSTATUS status;
        bool header;
        bool data;
    };
    // The fixed part is 12 bytes, the whole answer 16.
    for (const Case& c : {Case{0, STATUS_BUFFER_TOO_SMALL, false, false}, Case{11, STATUS_BUFFER_TOO_SMALL, false, false},
                          Case{12, STATUS_BUFFER_OVERFLOW, true, false}, Case{15, STATUS_BUFFER_OVERFLOW, true, false},
                          Case{16, STATUS_SUCCESS, true, true}, Case{64, STATUS_SUCCESS, true, true}}) {
        SCOPED_TRACE(c.length);
        alignas(8) unsigned char buffer[64];
        // Any byte the call does not write keeps 0xEE, so the header and data checks pass only if
        // the call wrote those bytes.
        std::memset(buffer, 0xEE, sizeof buffer);
        ULONG needed = 0;
        // A zero length passes a null buffer, checking that the needed size is still reported.
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, c.length ? buffer : nullptr, c.length,
                                  &needed),
                  c.status);
        // The needed size is 16 in every case, including the failing ones.
        EXPECT_EQ(needed, 16u);
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        EXPECT_EQ(info->Type == REG_DWORD && info->DataLength == 4, c.header);
        ULONG value = 0;
        std::memcpy(&value, info->Data, sizeof value);
        EXPECT_EQ(value == 250, c.data);
    }
    ZwClose(key);
}

TEST_F(RegistryCallsTest, FullAndBasicInformationCarryTheNameAndTheDataOffset) {
    HANDLE key = nullptr;
    ASSERT_EQ(open(kService, key), STATUS_SUCCESS);
    ASSERT_EQ(setDword(key, u"InitStage", 3), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"InitStage");
    alignas(8) unsigned char buffer[128];
    ULONG needed = 0;
    // 20 fixed bytes + 18 bytes of name, data aligned to 40, 4 bytes of data.
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, 20, &needed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 44u);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->DataOffset, 40u);
    EXPECT_EQ(full->NameLength, 18u);
    // Passing the needed size back in gives the whole record.
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, needed, &needed), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(full->Name, 9), u"InitStage");
    ULONG value = 0;
    std::memcpy(&value, buffer + full->DataOffset, sizeof value);
    EXPECT_EQ(value, 3u);

    // The basic record has 12 fixed bytes plus the 18-byte name and no data.
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValueBasicInformation, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
    EXPECT_EQ(needed, 12u + 18u);
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer)->Type, REG_DWORD);
    ZwClose(key);
}

// A string written by ZwSetValueKey keeps its terminator in the store: 9 characters plus a NUL are
// 10 WCHARs, or 20 bytes. getString still returns the text without it, and the query shows that
// value names match without regard to case.
TEST_F(RegistryCallsTest, StringValuesAreStoredAsTheKernelWritesThem) {
    HANDLE key = nullptr;
    ASSERT_EQ(open(kService, key), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"DisplayName");
    const char16_t text[] = u"Corvel MK";
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<char16_t*>(text), sizeof text), STATUS_SUCCESS);
    cvreg::Key stored;
    ASSERT_EQ(store_->openKey("HKLM\\System\\CurrentControlSet\\Services\\corvelmk", stored), cvreg::Status::Ok);
    std::string read;
    ASSERT_EQ(store_->getString(stored, "DisplayName", read), cvreg::Status::Ok);
    EXPECT_EQ(read, "Corvel MK");
    cvreg::Value raw;
    ASSERT_EQ(store_->queryValue(stored, "displayname", raw), cvreg::Status::Ok);
    EXPECT_EQ(raw.data.size(), 20u) << "with its terminator";
    ZwClose(key);
}

// A second delete of a value gives STATUS_OBJECT_NAME_NOT_FOUND, and a key with a subkey cannot be
// deleted. Once a key is deleted, its handle can still be closed, but writes through it fail with
// STATUS_KEY_DELETED.
TEST_F(RegistryCallsTest, DeletingValuesAndKeys) {
    HANDLE service = nullptr;
    ASSERT_EQ(open(kService, service), STATUS_SUCCESS);
    HANDLE card = nullptr;
    HANDLE child = nullptr;
    ASSERT_EQ(create(u"card0", card, REG_OPTION_NON_VOLATILE, nullptr, service), STATUS_SUCCESS);
    ASSERT_EQ(create(u"Devices", child, REG_OPTION_VOLATILE, nullptr, card), STATUS_SUCCESS);
    ASSERT_EQ(setDword(card, u"DmaNumBlocks", 16), STATUS_SUCCESS);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"DmaNumBlocks");
    EXPECT_EQ(ZwDeleteValueKey(card, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(card, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG needed = 0;
    EXPECT_EQ(ZwQueryValueKey(card, &name, KeyValuePartialInformation, nullptr, 0, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);

    EXPECT_EQ(ZwDeleteKey(card), STATUS_CANNOT_DELETE) << "it still has a subkey";
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(card), STATUS_SUCCESS);
    EXPECT_EQ(setDword(card, u"x", 1), STATUS_KEY_DELETED) << "the handle outlives its key";
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(card), STATUS_SUCCESS);
    EXPECT_EQ(open(u"card0", card, service), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(service);
}

TEST_F(RegistryCallsTest, EnumerationWalksSubkeysAndValuesUntilNoMoreEntries) {
    HANDLE service = nullptr;
    ASSERT_EQ(open(kService, service), STATUS_SUCCESS);
    // card1 is created before card0. The expected key list is card0, card1, while the values keep
    // their creation order.
    for (const char16_t* sub : {u"card1", u"card0"}) {
        HANDLE key = nullptr;
        ASSERT_EQ(create(sub, key, REG_OPTION_NON_VOLATILE, nullptr, service), STATUS_SUCCESS);
        ZwClose(key);
    }
    ASSERT_EQ(setDword(service, u"WDMA_MINMAPPINGSIZE", 128), STATUS_SUCCESS);
    ASSERT_EQ(setDword(service, u"IRQ_TIMERINTERVAL", 500), STATUS_SUCCESS);

    alignas(8) unsigned char buffer[256];
    ULONG needed = 0;
    std::vector<std::u16string> keys;
    NTSTATUS status;
    // The loop stops at the first status other than success, which must be STATUS_NO_MORE_ENTRIES
    // once the index passes the last entry.
    for (ULONG i = 0; (status = ZwEnumerateKey(service, i, KeyBasicInformation, buffer, sizeof buffer, &needed)) ==
                      STATUS_SUCCESS;
         ++i) {
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        // NameLength counts bytes, so it is divided by sizeof(WCHAR) to get characters.
        keys.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"card0", u"card1"}));

    std::vector<std::u16string> values;
    for (ULONG i = 0; (status = ZwEnumerateValueKey(service, i, KeyValueBasicInformation, buffer, sizeof buffer,
                                                    &needed)) == STATUS_SUCCESS;
         ++i) {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        values.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
    }
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(values, (std::vector<std::u16string>{u"WDMA_MINMAPPINGSIZE", u"IRQ_TIMERINTERVAL"}));

    ASSERT_EQ(ZwQueryKey(service, KeyFullInformation, buffer, sizeof buffer, &needed), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->SubKeys, 2u);
    EXPECT_EQ(full->Values, 2u);
    // The maximum lengths are in bytes: "card0" is 5 characters, or 10 bytes, and
    // "WDMA_MINMAPPINGSIZE" is 19 characters, or 38 bytes. The largest data is one 4-byte DWORD.
    EXPECT_EQ(full->MaxNameLen, 10u);
    EXPECT_EQ(full->MaxValueNameLen, 38u);
    EXPECT_EQ(full->MaxValueDataLen, 4u);
    ZwClose(service);
}

// A denyOpen rule on the stored key makes ZwOpenKey return STATUS_ACCESS_DENIED. With no store
// attached, the call returns STATUS_REGISTRY_IO_FAILED and leaves the handle null.
TEST_F(RegistryCallsTest, StoreRulesAndMissingStoreBecomeStatusCodes) {
    cvreg::Key stored;
    ASSERT_EQ(store_->openKey("HKLM\\System\\CurrentControlSet\\Services\\corvelmk", stored), cvreg::Status::Ok);
    cvreg::KeyRules rules;
    rules.denyOpen = true;
    ASSERT_EQ(store_->setRules(stored, rules), cvreg::Status::Ok);
    HANDLE key = nullptr;
    EXPECT_EQ(open(kService, key), STATUS_ACCESS_DENIED);

    kernel->attachRegistry(nullptr);
    EXPECT_EQ(open(kService, key), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryCallsTest, RegistryCallsArePassiveLevelOnly) {
    // captureRules collects the rule violations so that takeRules can read them back at the end.
    kernel.captureRules();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE key = nullptr;
    EXPECT_EQ(open(kService, key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kService)), STATUS_INVALID_PARAMETER);
    KeLowerIrql(old);
    // Each of the two refused calls records one PageableAtDispatch rule.
    EXPECT_EQ(kernel->rules().takeRules(), (std::vector<Rule>{Rule::PageableAtDispatch, Rule::PageableAtDispatch}));
}

// The helpers with a SERVICES-relative path: the check fails before creation, and creation builds
// all three levels. The value written is read straight from the store and then deleted. A
// relativeTo of 77 names no base and gives STATUS_INVALID_PARAMETER.
TEST_F(RegistryCallsTest, RtlHelpersCreatePathsAndWriteAndDeleteValues) {
    PWSTR path = const_cast<PWSTR>(u"corvelmk\\parameters\\card3");
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, path), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, path), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, path), STATUS_SUCCESS);
    ULONG value = 44100;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, path, u"DefaultRate", REG_DWORD, &value, sizeof value),
              STATUS_SUCCESS);
    cvreg::Key stored;
    ASSERT_EQ(store_->openKey("HKLM\\System\\CurrentControlSet\\Services\\corvelmk\\parameters\\card3", stored),
              cvreg::Status::Ok);
    std::uint32_t read = 0;
    ASSERT_EQ(store_->getDword(stored, "DefaultRate", read), cvreg::Status::Ok);
    EXPECT_EQ(read, 44100u);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, path, u"DefaultRate"), STATUS_SUCCESS);
    EXPECT_EQ(store_->getDword(stored, "DefaultRate", read), cvreg::Status::NotFound);
    EXPECT_EQ(RtlCreateRegistryKey(77, path), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryCallsTest, QueryRegistryValuesDirectWithDefaultsAndRequired) {
    HANDLE key = nullptr;
    ASSERT_EQ(open(kService, key), STATUS_SUCCESS);
    ASSERT_EQ(setDword(key, u"IRQ_TIMERINTERVAL", 100), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ImagePath");
    const char16_t image[] = u"\\SystemRoot\\drivers\\corvelmk.sys";
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<char16_t*>(image), sizeof image), STATUS_SUCCESS);
    ZwClose(key);

    ULONG interval = 0;
    ULONG minMapping = 0;
    ULONG fallbackInterval = 500;
    ULONG fallbackMapping = 128;
    UNICODE_STRING imagePath{};
    // A present DWORD is copied, a missing one takes its default, and the REG_SZ goes into a
    // zeroed UNICODE_STRING, so its buffer is allocated and later freed with RtlFreeUnicodeString.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"IRQ_TIMERINTERVAL"), &interval, REG_DWORD,
         &fallbackInterval, sizeof(ULONG)},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"WDMA_MINMAPPINGSIZE"), &minMapping, REG_DWORD,
         &fallbackMapping, sizeof(ULONG)},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"ImagePath"), &imagePath, REG_NONE, nullptr, 0},
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kService, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(interval, 100u);
    EXPECT_EQ(minMapping, 128u) << "missing: the default";
    // Length is in bytes and leaves out the terminator, so half of it is the character count.
    EXPECT_EQ(std::u16string(imagePath.Buffer, imagePath.Length / 2), u"\\SystemRoot\\drivers\\corvelmk.sys");
    RtlFreeUnicodeString(&imagePath);

    RTL_QUERY_REGISTRY_TABLE required[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Missing"), &interval,
         REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kService, required, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);

    RTL_QUERY_REGISTRY_TABLE typed[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, const_cast<PWSTR>(u"ImagePath"), &interval,
         (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kService, typed, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);

    // A missing key: an error, unless the caller marks it optional (then the defaults apply).
    interval = 0;
    // Without OPTIONAL, the missing key fails the whole call.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"nothere", table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Zeroing the third entry turns it into the table's end, so the optional run covers only the
    // two DWORD entries. interval then takes its default of 500.
    table[2] = {};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"nothere", table, nullptr,
                                     nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(interval, 500u);
}

TEST_F(RegistryCallsTest, QueryRegistryValuesCallsTheRoutineForEachValueOfASubkey) {
    HANDLE service = nullptr;
    ASSERT_EQ(open(kService, service), STATUS_SUCCESS);
    HANDLE card = nullptr;
    ASSERT_EQ(create(u"card0", card, REG_OPTION_NON_VOLATILE, nullptr, service), STATUS_SUCCESS);
    ASSERT_EQ(setDword(card, u"SyncBusMaster", 1), STATUS_SUCCESS);
    ASSERT_EQ(setDword(card, u"ClockMode", 2), STATUS_SUCCESS);
    ZwClose(card);
    ZwClose(service);

    std::vector<std::string> seen;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {[](PWSTR valueName, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) -> NTSTATUS {
             ULONG value = 0;
             std::memcpy(&value, data, sizeof value);
             std::u16string wide(valueName);
             static_cast<std::vector<std::string>*>(context)->push_back(
                 std::string(wide.begin(), wide.end()) + "=" + std::to_string(value) + " type " +
                 std::to_string(type) + " length " + std::to_string(length));
             return STATUS_SUCCESS;
         },
         RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"card0"), nullptr, REG_NONE, nullptr, 0},
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kService, table, &seen, nullptr), STATUS_SUCCESS);
    // Both values arrive in creation order as REG_DWORD (type 4) with 4 bytes each.
    EXPECT_EQ(seen, (std::vector<std::string>{"SyncBusMaster=1 type 4 length 4", "ClockMode=2 type 4 length 4"}));
}

}  // namespace
}  // namespace cvkernel
