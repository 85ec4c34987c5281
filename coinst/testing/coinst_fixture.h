// A prefix with the product laid down for one board, a device information set for it, the co-installer's
// library state as after loading, and a stand-in for the programs the shell starts (it only exits).
#pragma once

#include "coinst/co_device_install.h"
#include "coinst/library_state.h"
#include "coinst/product_setup/product_setup.h"
#include "os/desktop/message_box.h"
#include "os/setupapi/setupapi.h"
#include "os/shell/system.h"
#include "os/shell/testing/system_fixture.h"

namespace cvtest {

// Each test gets a prefix with the product laid down for `board` and one device information set
// opened on it. TearDown frees the set before clearing the program folder and running the base
// teardown.
class CoinstTest : public SystemTest {
public:
    static constexpr std::uint64_t kParentWindow = 0x20002;
    static constexpr const char* kWindowsKey = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

    void SetUp() override {
        SystemTest::SetUp();
        const std::filesystem::path programs = dir.path() / "bin";
        std::filesystem::create_directories(programs);
        // A shell script that exits 0, made executable, placed in the folder the shell starts
        // programs from.
        std::ofstream(programs / "corvelmk") << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(programs / "corvelmk", std::filesystem::perms::owner_all);
        cvshell::setProgramFolder(programs);
        installProduct();
    }

    // Another prefix, as a new machine: the product laid down, the library loaded afresh.
    void freshPrefix(const std::string& name) {
        std::string error;
        // A new subfolder of dir becomes the system, and installProduct then repeats the full
        // install there.
        ASSERT_TRUE(cvshell::attachSystem(dir.path() / name, error)) << error;
        installProduct();
    }

    void installProduct() {
        std::string error;
        // Order matters: files first, then the library state, then the device set opened by the
        // board's instance id.
        ASSERT_TRUE(cvsetup::layDown(board, error)) << error;
        cvmkci::onLibraryLoad();
        openDevice(board, false);
    }
    void TearDown() override {
        if (set) {
            cvsetupapi::SetupDiDestroyDeviceInfoList(set);
        }
        cvshell::setProgramFolder({});
        SystemTest::TearDown();
    }

    // A new device information set for `which`, as the installer makes one per device installation.
    void openDevice(const cvsetup::BoardId& which, bool quiet) {
        // Only one set is live at a time; the old one is freed before the new one replaces it.
        if (set) {
            cvsetupapi::SetupDiDestroyDeviceInfoList(set);
        }
        set = cvsetupapi::SetupDiCreateDeviceInfoList(&cvsetupapi::GUID_DEVCLASS_MEDIA, kParentWindow);
        ASSERT_TRUE(cvsetupapi::SetupDiOpenDeviceInfo(set, cvsetup::instanceIdFor(which), 0, 0, &element));
        cvsetupapi::SP_DEVINSTALL_PARAMS_W params;
        ASSERT_TRUE(cvsetupapi::SetupDiGetDeviceInstallParamsW(set, &element, &params));
        // Overwrites every flag, leaving only DI_QUIETINSTALL or none.
        params.Flags = quiet ? cvsetupapi::DI_QUIETINSTALL : 0;
        ASSERT_TRUE(cvsetupapi::SetupDiSetDeviceInstallParamsW(set, &element, &params));
    }

    std::uint32_t call(cvsetupapi::DI_FUNCTION request) {
        // The fourth argument, the context, is passed as null.
        return cvmkci::CoDeviceInstall(request, set, &element, nullptr);
    }

    void setPropertyChange(std::uint32_t stateChange) {
        cvsetupapi::SP_PROPCHANGE_PARAMS change;
        change.ClassInstallHeader.InstallFunction = cvsetupapi::DIF_PROPERTYCHANGE;
        change.StateChange = stateChange;
        change.Scope = cvsetupapi::DICS_FLAG_GLOBAL;
        ASSERT_TRUE(cvsetupapi::SetupDiSetClassInstallParamsW(set, &element, &change.ClassInstallHeader, sizeof change));
    }

    std::uint32_t flags() {
        cvsetupapi::SP_DEVINSTALL_PARAMS_W params;
        EXPECT_TRUE(cvsetupapi::SetupDiGetDeviceInstallParamsW(set, &element, &params));
        return params.Flags;
    }

    cvreg::Key key(const std::string& path) {
        cvreg::Key out;
        // createKey makes missing keys, so key() is no test of existence; exists() below only
        // opens.
        EXPECT_EQ(registry().createKey(path, {}, out), cvreg::Status::Ok) << path;
        return out;
    }
    bool exists(const std::string& path) {
        cvreg::Key out;
        return registry().openKey(path, out) == cvreg::Status::Ok;
    }
    std::optional<std::uint32_t> quota() {
        std::uint32_t value = 0;
        // Returns nullopt when the value cannot be read as a DWORD. key() recreates the Windows
        // key if it is missing, so calling quota() after dropWindowsKey brings the key back empty.
        return registry().getDword(key(kWindowsKey), "GDIProcessHandleQuota", value) == cvreg::Status::Ok
                   ? std::optional<std::uint32_t>(value)
                   : std::nullopt;
    }

    void dropWindowsKey() { ASSERT_EQ(registry().deleteTree(key(kWindowsKey)), cvreg::Status::Ok); }
    void lockWindowsKey(const cvreg::KeyRules& rules) {
        ASSERT_EQ(registry().setRules(key(kWindowsKey), rules), cvreg::Status::Ok);
    }

    std::string boxes() { return ReadFileText(cvshell::logFile("desktop")); }
    std::string traced() { return ReadFileText(cvshell::logFile("cvmkci")); }
    bool panelStarted() {
        return ReadFileText(cvshell::logFile("programs")).find("corvelmkm.exe: process") != std::string::npos;
    }

    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        // The search resumes one past each match, so overlapping matches count: "aaa" with "aa"
        // gives 2.
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    cvsetup::BoardId board;
    cvsetupapi::HDEVINFO set = nullptr;
    // Valid only after openDevice has succeeded; set stays null until then.
    cvsetupapi::SP_DEVINFO_DATA element;
};

}  // namespace cvtest
