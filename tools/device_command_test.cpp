// `corvelmk device` and `corvelmk desktop` in a fresh prefix, with a real window process as the control panel
// (the panel the co-installer starts itself is corvelmknt, which ends at once here: no machine runs).
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"
#include "tools/tool_run_testing.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <sstream>

namespace {

using cvtools::testing::ToolRun;
using namespace std::chrono_literals;

class DeviceCommandTest : public ::testing::Test {
protected:
    // Window processes a test leaves (a panel the co-installer started) end with it.
    void TearDown() override {
        std::istringstream windows(run({"desktop", "list"}).out);
        std::string handle;
        int pid = 0;
        std::string rest;
        while (windows >> handle >> pid && std::getline(windows, rest)) {
            ::kill(pid, SIGTERM);
        }
    }

    ToolRun run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--prefix", prefix()});
        return cvtools::testing::RunTool(CORVELMK_TOOL, args, {{"CORVELMK_PREFIX", ""}}, scratch());
    }

    // A window of the prefix's desktop in its own process, once it says it is open.
    cvtools::testing::RunningTool openWindow(const std::string& title, bool refuseClose = false) {
        std::vector<std::string> args = {"--prefix", prefix(), "desktop", "window", "open", title};
        if (refuseClose) {
            args.push_back("--refuse-close");
        }
        cvtools::testing::RunningTool window =
            cvtools::testing::StartTool(CORVELMK_TOOL, args, {{"CORVELMK_PREFIX", ""}}, scratch());
        EXPECT_TRUE(cvtools::testing::WaitFor(
            [&] { return cvtools::testing::ReadWholeFile(window.out).find(" open\n") != std::string::npos; }, 60s));
        return window;
    }

    std::uint32_t quota() {
        std::string error;
        auto registry = cvreg::Registry::open(dir.path() / "prefix/registry.db", error);
        cvreg::Key key;
        std::uint32_t value = 0;
        EXPECT_EQ(registry->openKey("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", key),
                  cvreg::Status::Ok);
        EXPECT_EQ(registry->getDword(key, "GDIProcessHandleQuota", value), cvreg::Status::Ok);
        return value;
    }

    std::string prefix() const { return (dir.path() / "prefix").string(); }
    // Each run its own output files: a window process runs beside the commands.
    std::filesystem::path scratch() {
        const std::filesystem::path folder = dir.path() / ("run" + std::to_string(runs++));
        std::filesystem::create_directories(folder);
        return folder;
    }

    cvtest::TempDir dir;
    int runs = 0;
};

TEST_F(DeviceCommandTest, AQuietInstallRaisesTheQuotaAndAsksNothing) {
    const ToolRun install = run({"device", "install", "0", "--quiet"});
    ASSERT_EQ(install.exitCode, 0) << install.err;
    EXPECT_EQ(install.out,
              "device PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09\\4&1382&0&00\n"
              "DIF_INSTALLINTERFACES: 0\nDIF_INSTALLDEVICE: 0\nDIF_NEWDEVICEWIZARD_FINISHINSTALL: 0\n"
              "DIF_DESTROYPRIVATEDATA: 0\nrestart needed\n");
    EXPECT_EQ(quota(), 20000u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "prefix/drive_c/windows/system32/drivers/corvelmk.SYS"));
}

TEST_F(DeviceCommandTest, AnInteractiveInstallAsksToRestartAndTheRebootPerformsIt) {
    ASSERT_EQ(run({"desktop", "answer", "yes"}).exitCode, 0);
    const ToolRun install = run({"device", "install", "2", "--board", "4448:0a"});
    ASSERT_EQ(install.exitCode, 0) << install.err;
    EXPECT_NE(install.out.find("MessageBox owner=0x10010 caption=\"Corvel MK Setup\" icon=information buttons=yes/no"),
              std::string::npos)
        << install.out;
    EXPECT_NE(install.out.find("answer=yes\nrestart needed\n"), std::string::npos);
    const ToolRun reboot = run({"prefix", "reboot"});
    EXPECT_EQ(reboot.out, "boot: 2\nrestart: was requested\n");
    // With the quota raised, enabling the device again restarts nothing and asks nothing.
    const ToolRun enable = run({"device", "enable", "2"});
    EXPECT_EQ(enable.exitCode, 0) << enable.err;
    EXPECT_EQ(enable.out.find("restart needed"), std::string::npos) << enable.out;
    EXPECT_EQ(enable.out.find("MessageBox"), std::string::npos);
    // The quota was high enough: the control panel was started again after the change. With no machine
    // running it finds no card and ends, saying so in the prefix's program log.
    const std::filesystem::path programs = dir.path() / "prefix/log/programs.log";
    EXPECT_TRUE(cvtools::testing::WaitFor(
        [&] {
            return cvtools::testing::ReadWholeFile(programs).find("no Corvel MK card found") != std::string::npos;
        },
        60s))
        << cvtools::testing::ReadWholeFile(programs);
    EXPECT_NE(cvtools::testing::ReadWholeFile(programs).find("corvelmkm.exe: starting " +
                                                            (std::filesystem::path(CORVELMK_TOOL).parent_path() /
                                                             "corvelmknt").string()),
              std::string::npos);
}

TEST_F(DeviceCommandTest, RemovingClosesTheRunningPanelAndDeletesTheProduct) {
    ASSERT_EQ(run({"device", "install", "0", "--quiet"}).exitCode, 0);
    cvtools::testing::RunningTool panel = openWindow("Corvel MK");
    cvtools::testing::RunningTool other = openWindow("Notes");
    const ToolRun list = run({"desktop", "list"});
    EXPECT_NE(list.out.find(" \"TfrmMain\" \"Corvel MK\"\n"), std::string::npos) << list.out;

    const ToolRun remove = run({"device", "remove", "0", "--quiet"});
    EXPECT_EQ(remove.exitCode, 0) << remove.err;
    EXPECT_EQ(remove.out, "device PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09\\4&1382&0&00\n"
                          "DIF_REMOVE: 0\nDIF_DESTROYPRIVATEDATA: 0\nrestart needed\n");
    const ToolRun closed = cvtools::testing::FinishTool(panel);
    EXPECT_EQ(closed.exitCode, 0);
    EXPECT_NE(closed.out.find("closed\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "prefix/drive_c/windows/system32/drivers/corvelmk.SYS"));

    // A window whose process dies goes with it.
    ::kill(other.pid, SIGKILL);
    cvtools::testing::FinishTool(other);
    EXPECT_EQ(run({"desktop", "list"}).out, "");
    const ToolRun again = run({"device", "remove", "0"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("no device is installed in slot 0"), std::string::npos) << again.err;
}

TEST_F(DeviceCommandTest, WrongArgumentsAreRefusedBeforeAnythingIsLaidDown) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"device", "install", "8"},
                                               {"device", "install", "0", "--board", "4445:09"},
                                               {"device", "install", "0", "--board", "4444:9"},
                                               {"device", "frob", "0"},
                                               {"desktop", "answer", "maybe"},
                                               {"desktop", "window", "open"}}) {
        EXPECT_EQ(run(args).exitCode, 2) << cvtools::testing::Shown(args);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "prefix/drive_c/windows/system32/cvmkci.dll"));
}

TEST_F(DeviceCommandTest, AWindowTitleOfTenThousandCharactersIsListedWhole) {
    const std::string title = "Corvel MK " + std::string(9990, 'x');
    cvtools::testing::RunningTool window = openWindow(title);
    EXPECT_NE(run({"desktop", "list"}).out.find("\"" + title + "\"\n"), std::string::npos);
    ::kill(window.pid, SIGTERM);
    EXPECT_EQ(cvtools::testing::FinishTool(window).exitCode, 128 + SIGTERM);
    EXPECT_EQ(run({"desktop", "list"}).out, "");
}

}  // namespace

namespace {

// A message box is shown on screen when a display is there and no answer is recorded; the person's button is the
// answer (the dialog is pressed by its test hook, on Qt's offscreen platform). A recorded answer needs no person,
// and without a display the cautious button answers. Every box is logged with how it was answered.
TEST_F(DeviceCommandTest, MessageBoxesAreShownWhenADisplayIsThereAndNoAnswerIsRecorded) {
    struct Case {
        const char* what;
        const char* policy;   // recorded with `desktop answer`
        const char* display;  // DISPLAY, empty for none
        const char* click;    // what the person presses
        const char* answer;
        bool onScreen;
    };
    const Case cases[] = {
        {"on screen, yes pressed", "ask", ":0", "yes", "yes", true},
        {"on screen, no pressed", "ask", ":0", "no", "no", true},
        {"no display", "ask", "", "yes", "no", false},
        {"a recorded answer", "yes", ":0", "no", "yes", false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run({"desktop", "answer", c.policy}).exitCode, 0) << c.what;
        const ToolRun shown = cvtools::testing::RunTool(
            CORVELMK_TOOL, {"--prefix", prefix(), "desktop", "message", "Neu starten?", "--buttons", "yes/no"},
            {{"CORVELMK_PREFIX", ""}, {"DISPLAY", c.display}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"},
             {"CORVELMK_DIALOG_CLICK", c.click}},
            scratch());
        ASSERT_EQ(shown.exitCode, 0) << c.what << ": " << shown.err;
        EXPECT_EQ(shown.out, std::string(c.answer) + "\n") << c.what;
        const std::string log = cvtools::testing::ReadWholeFile(dir.path() / "prefix/log/desktop.log");
        const std::string line = std::string("text=\"Neu starten?\" answer=") + c.answer + (c.onScreen ? " by=dialog\n" : "\n");
        EXPECT_NE(log.rfind(line), std::string::npos) << c.what << "\n" << log;
    }
}

}  // namespace
