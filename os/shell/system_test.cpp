/*
 * Exercises the shell functions against a fresh attached prefix on a virtual clock. The tests
 * cover the version read from the registry and its parse failures, the shutdown privilege and the
 * effects of a restart, ShellExecute's refusals and the two commands it starts, and the order of
 * hook and clock in Sleep.
 */
#include "os/shell/power.h"
#include "os/shell/shell_execute.h"
#include "os/shell/testing/system_fixture.h"
#include "os/shell/version.h"
#include "os/shell/win32_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace cvshell {
namespace {

using cvtest::SystemTest;
namespace fs = std::filesystem;

constexpr const char* kVersionKey = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion";

TEST_F(SystemTest, TheVersionComesFromTheRegistryAndABadValueIsAFailure) {
    OsVersionInfo info;
    ASSERT_TRUE(GetVersionEx(info));
    EXPECT_EQ(info.majorVersion, 6u);
    EXPECT_EQ(info.minorVersion, 1u);
    EXPECT_EQ(info.platformId, VER_PLATFORM_WIN32_NT);

    cvreg::Key key;
    ASSERT_EQ(registry().openKey(kVersionKey, key), cvreg::Status::Ok);
    // Each string fails a different check: "" and "6" have no dot, "6." has an empty minor, "x.1"
    // has a non-digit major, "6.1.2" leaves ".2" after the minor, and "99999999999.1" is beyond 32
    // bits.
    for (const char* bad : {"", "6", "6.", "x.1", "6.1.2", "99999999999.1"}) {
        ASSERT_EQ(registry().setString(key, "CurrentVersion", bad), cvreg::Status::Ok);
        EXPECT_FALSE(GetVersionEx(info)) << bad;
    }
    ASSERT_EQ(registry().setDword(key, "CurrentVersion", 6), cvreg::Status::Ok);
    EXPECT_FALSE(GetVersionEx(info)) << "a number where the text belongs";
}

TEST_F(SystemTest, ARestartNeedsTheShutdownPrivilegeAndARebootClearsVolatileKeys) {
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_FALSE(pendingRestart());
    EXPECT_FALSE(AdjustTokenPrivilege("SeDebugPrivilege", true));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);

    ASSERT_TRUE(AdjustTokenPrivilege(SE_SHUTDOWN_NAME, true));
    ASSERT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
    EXPECT_EQ(pendingRestart(), EWX_REBOOT | EWX_FORCE);
    // The privilege is dropped again, yet the test still expects the restart already requested to
    // be performed below.
    AdjustTokenPrivilege(SE_SHUTDOWN_NAME, false);

    cvreg::Key key;
    cvreg::CreateOptions volatileKey;
    volatileKey.isVolatile = true;
    ASSERT_EQ(registry().createKey("HKLM\\Software\\GoneAtBoot", volatileKey, key), cvreg::Status::Ok);
    std::uint64_t boot = 0;
    ASSERT_TRUE(performRestart(boot));
    // One restart of the fresh prefix must give boot count 2 and clear both the pending request
    // and the volatile key.
    EXPECT_EQ(boot, 2u);
    EXPECT_FALSE(pendingRestart());
    EXPECT_EQ(registry().openKey("HKLM\\Software\\GoneAtBoot", key), cvreg::Status::NotFound);
    EXPECT_NE(cvtest::ReadFileText(logFile("system")).find("asked to reboot, forced"), std::string::npos);
}

TEST_F(SystemTest, ShellExecuteRunsOnlyTheProgramAnExecutableOfThePrefixStandsFor) {
    // Stand-ins for corvelmk and corvelmknt that write down how they were called.
    const fs::path programs = dir.path() / "bin";
    fs::create_directories(programs);
    const fs::path called = dir.path() / "called.txt";
    for (const char* program : {"corvelmk", "corvelmknt"}) {
        std::ofstream script(programs / program);
        // Each script writes its path and arguments, separated by '|', to a temporary file and
        // then renames it, so the poll below never reads a half-written file.
        script << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > " << called.string() << ".tmp && mv " << called.string()
               << ".tmp " << called.string() << "\n";
    }
    // Only the first script is made executable. The second, as ofstream created it, has no execute
    // permission, so programFor falls back to its second command.
    fs::permissions(programs / "corvelmk", fs::perms::owner_all);
    setProgramFolder(programs);
    // The program runs on its own; wait (in real time, bounded) for the file it writes when done.
    const auto calledWith = [&] {
        // Real time is used because the child is not driven by the virtual clock; the file is
        // removed so the next call waits for a fresh one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(called) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::string text = cvtest::ReadFileText(called);
        fs::remove(called);
        return text;
    };

    EXPECT_EQ(ShellExecute("open", "C:\\windows\\SysWOW64\\corvelmkm.exe", "", "C:\\windows\\SysWOW64\\", 1),
              SE_ERR_FNF) << "not laid down";
    writeFile("windows/SysWOW64/corvelmkm.exe", "");
    writeFile("windows/SysWOW64/other.exe", "");
    // A file that exists but has no entry in programFor's table, and a verb other than open, both
    // give SE_ERR_NOASSOC.
    EXPECT_EQ(ShellExecute("open", "C:\\windows\\SysWOW64\\other.exe", "", "", 1), SE_ERR_NOASSOC);
    EXPECT_EQ(ShellExecute("print", "C:\\windows\\SysWOW64\\corvelmkm.exe", "", "", 1), SE_ERR_NOASSOC);
    // corvelmknt is there but cannot be run: corvelmk's window stands in for the panel.
    EXPECT_GT(ShellExecute("open", "C:\\windows\\SysWOW64\\corvelmkm.exe", "; rm -rf /", "C:\\windows\\SysWOW64\\",
                           SW_SHOWNORMAL),
              32);
    EXPECT_EQ(calledWith(), (programs / "corvelmk").string() + "|--prefix|" + prefix().root().string() +
                                "|desktop|window|open|Corvel MK|--class|TfrmMain|");
    // The panel itself once it is built beside corvelmk.
    fs::permissions(programs / "corvelmknt", fs::perms::owner_all);
    // An upper-case name still matches, and the empty directory makes the prefix root the working
    // directory.
    EXPECT_GT(ShellExecute("open", "C:\\windows\\SysWOW64\\CORVELMKM.EXE", "", "", SW_SHOWNORMAL), 32);
    EXPECT_EQ(calledWith(), (programs / "corvelmknt").string() + "|--prefix|" + prefix().root().string() + "|");
    setProgramFolder({});
}

TEST_F(SystemTest, SleepMovesTheVirtualClockAfterTheHook) {
    std::vector<cvclock::Nanos> seen;
    std::vector<std::uint32_t> asked;
    setSleepHook([&](std::uint32_t ms) {
        seen.push_back(clock.now());
        asked.push_back(ms);
    });
    Sleep(1000);
    Sleep(250);
    // The clock totals 1000 + 250 ms, and each hook call saw the time from before its own Sleep.
    EXPECT_EQ(clock.now(), 1250 * cvclock::kMillisecond);
    EXPECT_EQ(seen, (std::vector<cvclock::Nanos>{0, 1000 * cvclock::kMillisecond})) << "the hook runs first";
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{1000, 250}));
}

}  // namespace
}  // namespace cvshell
