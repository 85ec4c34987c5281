/*
 * Exercises the device information set functions against a test registry. SetUp creates one PCI
 * instance key whose ClassGUID value is the media class. Each test opens or enumerates elements,
 * reads and writes their install and class install parameters, and checks the last error left by
 * each refusal. A set is created before elements are opened in it and is destroyed at the end of
 * each test. The second test shows that a destroyed handle and an element of another set are
 * refused.
 */
#include "os/setupapi/setupapi.h"
#include "os/shell/testing/system_fixture.h"
#include "os/shell/win32_errors.h"

#include <gtest/gtest.h>

namespace cvsetupapi {
namespace {

using cvtest::SystemTest;

// The one instance SetUp registers; its id is both the registry key under the Enum path and the id
// read back from elements.
constexpr const char* kInstance = "PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09\\4&0&0&00";

class SetupApiTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        cvreg::Key key;
        // SetupDiOpenDeviceInfo and SetupDiGetClassDevs look instances up under enumKeyPath, so
        // the key must exist before any test runs; the ClassGUID string is what lets the
        // media-class filter select this instance.
        ASSERT_EQ(registry().createKey(enumKeyPath(kInstance), {}, key), cvreg::Status::Ok);
        ASSERT_EQ(registry().setString(key, "ClassGUID", "{4D36E96C-E325-11CE-BFC1-08002BE10318}"), cvreg::Status::Ok);
    }
};

TEST_F(SetupApiTest, AnElementKeepsItsInstallAndClassInstallParameters) {
    // The parent passed here reappears as the element's hwndParent, checked below.
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_MEDIA, 0x10001);
    SP_DEVINFO_DATA element;
    ASSERT_TRUE(SetupDiOpenDeviceInfo(set, kInstance, 0, 0, &element));
    EXPECT_EQ(element.ClassGuid, GUID_DEVCLASS_MEDIA);
    std::string id;
    ASSERT_TRUE(SetupDiGetDeviceInstanceId(set, &element, id));
    EXPECT_EQ(id, kInstance);

    SP_DEVINSTALL_PARAMS_W params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &element, &params));
    EXPECT_EQ(params.hwndParent, 0x10001u) << "the set's parent window";
    // Flags of a fresh element start at zero, so after these two bits are stored the reread must
    // equal exactly their union.
    params.Flags |= DI_QUIETINSTALL | DI_NEEDREBOOT;
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsW(set, &element, &params));
    SP_DEVINSTALL_PARAMS_W again;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &element, &again));
    EXPECT_EQ(again.Flags, DI_QUIETINSTALL | DI_NEEDREBOOT);

    SP_PROPCHANGE_PARAMS change;
    SP_CLASSINSTALL_HEADER* header = &change.ClassInstallHeader;
    std::uint32_t required = 0;
    // Before any class install parameters are set, reading them fails with
    // ERROR_NO_CLASSINSTALL_PARAMS even though the buffer is large enough.
    EXPECT_FALSE(SetupDiGetClassInstallParamsW(set, &element, header, sizeof change, &required));
    EXPECT_EQ(cvshell::GetLastError(), cvshell::ERROR_NO_CLASSINSTALL_PARAMS);
    change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    change.StateChange = DICS_DISABLE;
    change.Scope = DICS_FLAG_GLOBAL;
    // The header is passed with the size of the whole structure (20 bytes), so the state change
    // and scope behind it are stored too.
    ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &element, header, sizeof change));
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &element, &again));
    // Setting class install parameters also turns on DI_CLASSINSTALLPARAMS in the element's
    // install parameters.
    EXPECT_TRUE(again.Flags & DI_CLASSINSTALLPARAMS);

    SP_PROPCHANGE_PARAMS read;
    // An 8-byte buffer holds only the header, so the call fails and reports the 20 bytes of the
    // stored SP_PROPCHANGE_PARAMS through required.
    EXPECT_FALSE(SetupDiGetClassInstallParamsW(set, &element, &read.ClassInstallHeader, 8, &required));
    EXPECT_EQ(cvshell::GetLastError(), cvshell::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 20u);
    ASSERT_TRUE(SetupDiGetClassInstallParamsW(set, &element, &read.ClassInstallHeader, sizeof read, &required));
    EXPECT_EQ(read.StateChange, DICS_DISABLE);
    EXPECT_EQ(read.ClassInstallHeader.InstallFunction, DIF_PROPERTYCHANGE);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, WrongHandlesSizesAndElementsAreRefused) {
    // Two sets with no class and no parent; `other` shows that an element belongs only to the set
    // it was opened in.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, 0);
    HDEVINFO other = SetupDiCreateDeviceInfoList(nullptr, 0);
    SP_DEVINFO_DATA element;
    ASSERT_TRUE(SetupDiOpenDeviceInfo(set, kInstance, 0, 0, &element));
    SP_DEVINFO_DATA missing;
    EXPECT_FALSE(SetupDiOpenDeviceInfo(set, "PCI\\VEN_1382&DEV_4444\\nothing", 0, 0, &missing));
    EXPECT_EQ(cvshell::GetLastError(), cvshell::ERROR_NO_SUCH_DEVINST);

    SP_DEVINSTALL_PARAMS_W params;
    EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(other, &element, &params)) << "an element of another set";
    EXPECT_EQ(cvshell::GetLastError(), cvshell::ERROR_NO_SUCH_DEVINST);
    // 580 is four bytes short of the 584-byte structure, so the call fails with
    // ERROR_INVALID_USER_BUFFER.
    params.cbSize = 580;
    EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(set, &element, &params));
    EXPECT_EQ(cvshell::GetLastError(), cvshell::ERROR_INVALID_USER_BUFFER);
    SetupDiDestroyDeviceInfoList(set);
    params.cbSize = sizeof params;
    // Once destroyed the handle is unknown, so even a correctly sized call fails with
    // ERROR_INVALID_HANDLE, and a second destroy fails as well.
    EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(set, &element, &params)) << "a destroyed set";
    EXPECT_EQ(cvshell::GetLastError(), cvshell::ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    SetupDiDestroyDeviceInfoList(other);
}

TEST_F(SetupApiTest, ClassDevicesAreTheInstancesOfTheRegistry) {
    cvreg::Key key;
    // A second PCI instance with no ClassGUID value: the unfiltered set counts it, the media set
    // does not.
    ASSERT_EQ(registry().createKey(enumKeyPath("PCI\\VEN_8086&DEV_1234\\3&0"), {}, key), cvreg::Status::Ok);
    HDEVINFO all = SetupDiGetClassDevs(nullptr, "PCI", 0);
    HDEVINFO media = SetupDiGetClassDevs(&GUID_DEVCLASS_MEDIA, "PCI", 0);
    SP_DEVINFO_DATA element;
    std::uint32_t count = 0;
    // Indices run from zero until a call fails; the failing call leaves ERROR_NO_MORE_ITEMS,
    // checked after the loop.
    while (SetupDiEnumDeviceInfo(all, count, &element)) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(cvshell::GetLastError(), cvshell::ERROR_NO_MORE_ITEMS);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(media, 0, &element));
    std::string id;
    ASSERT_TRUE(SetupDiGetDeviceInstanceId(media, &element, id));
    EXPECT_EQ(id, kInstance);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(media, 1, &element));
    SetupDiDestroyDeviceInfoList(all);
    SetupDiDestroyDeviceInfoList(media);
}

}  // namespace
}  // namespace cvsetupapi
