// corvelmknt as a person starts it, against a machine started with corvelmk: two cards, one whose start failed,
// whose failure the panel reports in the product's words; a second start that ends at once because the first
// runs; the first closed by another program through the desktop (as the co-installer closes it), leaving no
// window behind; a start with no machine running, which ends with a line saying why; and the co-installer
// (through `corvelmk device`) closing the real panel before a device change and starting it after, with no
// display to run on; and cards plugged and unplugged in every way under the running panel.
#include "os/desktop/windows.h"
#include "os/shell/system.h"
#include "tools/card_command_testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

class CorvelmkntMachineTest : public cvtools::testing::CardCommandTest {
protected:
    std::map<std::string, std::string> Env() const {
        return {{"QT_QPA_PLATFORM", "offscreen"}, {"QT_QPA_PLATFORMTHEME", ""}, {"CORVELMK_PREFIX", prefix()}};
    }
    std::string DesktopLog() const {
        std::ifstream in(std::filesystem::path(prefix()) / "log" / "desktop.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path panel = CORVELMKNT;
};

TEST_F(CorvelmkntMachineTest, ReportsTheFailedCardRunsOnceAndClosesWhenAsked) {
    ASSERT_TRUE(startMachine());
    ASSERT_EQ(run({"machine", "plug", "4444:09+status-fault"}).exitCode, 1) << "the second card's start fails";
    ASSERT_EQ(run({"desktop", "answer", "ok"}).exitCode, 0);

    const std::filesystem::path first = dir / "first";
    std::filesystem::create_directories(first);
    const cvtools::testing::RunningTool running = cvtools::testing::StartTool(panel, {"--prefix", prefix()}, Env(), first);
    ASSERT_GE(running.pid, 0);
    std::string error;
    ASSERT_TRUE(cvshell::attachSystem(prefix(), error)) << error;
    ASSERT_TRUE(cvtools::testing::WaitFor([] { return cvdesktop::FindWindow("TfrmMain", "Corvel MK") != 0; },
                                          std::chrono::seconds(60)));
    EXPECT_TRUE(cvtools::testing::WaitFor(
        [&] { return DesktopLog().find("PCI Bus Fehler erkannt") != std::string::npos; }, std::chrono::seconds(60)))
        << DesktopLog();
    EXPECT_NE(DesktopLog().find("caption=\"Corvel MK Initialisierungsfehler\""), std::string::npos) << DesktopLog();
    EXPECT_NE(DesktopLog().find("Die Hardware der Corvel MK Karte #2 konnte nicht initialisiert werden."),
              std::string::npos);

    // A second start finds the first and ends at once.
    std::filesystem::create_directories(dir / "second");
    const cvtools::testing::ToolRun second = cvtools::testing::RunTool(panel, {"--prefix", prefix()}, Env(), dir / "second");
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.err.find("runs already"), std::string::npos) << second.err;

    // Closed from another program: it ends, and its window with it.
    ASSERT_TRUE(cvdesktop::PostMessage(cvdesktop::FindWindow("TfrmMain", "Corvel MK"), cvdesktop::WM_CLOSE, 0, 0));
    const cvtools::testing::ToolRun ended = cvtools::testing::FinishTool(running);
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(cvdesktop::FindWindow("TfrmMain", "Corvel MK"), 0u);
    cvshell::detachSystem();
}

TEST_F(CorvelmkntMachineTest, ScreenshotsShowTheIconWindowAndTheMenu) {
    ASSERT_TRUE(startMachine());
    const std::filesystem::path pictures = dir / "pictures";
    std::filesystem::create_directories(pictures);
    const cvtools::testing::ToolRun result = cvtools::testing::RunTool(
        panel, {"--prefix", prefix(), "--screenshots", pictures.string()}, Env(), dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    for (const char* name : {"tray_window.png", "tray_menu.png"}) {
        std::error_code ec;
        EXPECT_GT(std::filesystem::file_size(pictures / name, ec), 100u) << name << " " << ec.message();
    }
}

// The process that owns the panel's window, from `desktop list` ("handle pid class title" per line); 0 for none.
int PanelProcess(const std::string& list) {
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" \"TfrmMain\" \"Corvel MK\"") == std::string::npos) continue;
        std::istringstream words(line);
        std::string handle;
        int pid = 0;
        words >> handle >> pid;
        return pid;
    }
    return 0;
}

// Whether the process has ended (gone, or a zombie no one has collected yet: it is not this test's child).
bool Ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(CorvelmkntMachineTest, TheCoInstallerClosesTheRealPanelBeforeAChangeAndStartsItAfter) {
    ASSERT_TRUE(startMachine());
    // The quota is high enough, so an installation starts the panel instead of asking to restart.
    const std::filesystem::path quota = dir / "quota.reg";
    std::ofstream(quota) << "Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n"
                            "\"GDIProcessHandleQuota\"=dword:00004e20\n";
    ASSERT_EQ(run({"reg", "import", quota.string()}).exitCode, 0);
    // No display and no platform asked for: the panel the co-installer starts runs unseen.
    const std::map<std::string, std::string> headless = {{"QT_QPA_PLATFORM", ""}, {"CORVELMK_PREFIX", ""}};
    int step = 0;
    const auto device = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--prefix", prefix(), "device"});
        const std::filesystem::path scratch = dir / ("device" + std::to_string(step++));
        std::filesystem::create_directories(scratch);
        return cvtools::testing::RunTool(tool, args, headless, scratch);
    };
    const auto panelPid = [&] { return PanelProcess(run({"desktop", "list"}).out); };

    const cvtools::testing::ToolRun install = device({"install", "0"});
    ASSERT_EQ(install.exitCode, 0) << install.err << install.out;
    ASSERT_TRUE(cvtools::testing::WaitFor([&] { return panelPid() != 0; }, std::chrono::seconds(60)))
        << run({"desktop", "list"}).out;
    const int first = panelPid();
    std::ifstream log(std::filesystem::path(prefix()) / "log" / "programs.log");
    std::stringstream programs;
    programs << log.rdbuf();
    EXPECT_NE(programs.str().find("corvelmkm.exe: starting " + (tool.parent_path() / "corvelmknt").string()),
              std::string::npos) << programs.str();

    // Disabling the device closes the running panel (it ends), then starts a new one.
    const cvtools::testing::ToolRun disable = device({"disable", "0"});
    EXPECT_EQ(disable.exitCode, 0) << disable.err << disable.out;
    EXPECT_TRUE(cvtools::testing::WaitFor([&] { return Ended(first); }, std::chrono::seconds(60)))
        << "the first panel ended";
    ASSERT_TRUE(cvtools::testing::WaitFor([&] { const int pid = panelPid(); return pid != 0 && pid != first; },
                                          std::chrono::seconds(60)));
    const int second = panelPid();

    // A quiet removal closes it and starts nothing.
    const cvtools::testing::ToolRun remove = device({"remove", "0", "--quiet"});
    EXPECT_EQ(remove.exitCode, 0) << remove.err << remove.out;
    EXPECT_EQ(panelPid(), 0) << run({"desktop", "list"}).out;
    EXPECT_TRUE(cvtools::testing::WaitFor([&] { return Ended(second); }, std::chrono::seconds(60)))
        << "the second panel ended";
}

TEST_F(CorvelmkntMachineTest, CardsComingAndGoingUnderTheRunningPanelLeaveItRunning) {
    ASSERT_TRUE(startMachine());
    const std::filesystem::path scratch = dir / "panel";
    std::filesystem::create_directories(scratch);
    const cvtools::testing::RunningTool panelRun = cvtools::testing::StartTool(panel, {"--prefix", prefix()}, Env(), scratch);
    ASSERT_GE(panelRun.pid, 0);
    std::string error;
    ASSERT_TRUE(cvshell::attachSystem(prefix(), error)) << error;
    ASSERT_TRUE(cvtools::testing::WaitFor([] { return cvdesktop::FindWindow("TfrmMain", "Corvel MK") != 0; },
                                          std::chrono::seconds(60)));
    // A second card arrives and goes in every way a board can go, then the first goes too.
    for (const char* how : {"remove", "surprise", "stop"}) {
        ASSERT_EQ(run({"machine", "plug", "4448:0A"}).exitCode, 0) << how;
        EXPECT_EQ(run({"machine", "unplug", "1", "--how", how}).exitCode, 0) << how;
    }
    EXPECT_EQ(run({"machine", "unplug", "0", "--how", "surprise"}).exitCode, 0);
    EXPECT_NE(cvdesktop::FindWindow("TfrmMain", "Corvel MK"), 0u) << "the panel runs on without cards";

    ASSERT_TRUE(cvdesktop::PostMessage(cvdesktop::FindWindow("TfrmMain", "Corvel MK"), cvdesktop::WM_CLOSE, 0, 0));
    const cvtools::testing::ToolRun ended = cvtools::testing::FinishTool(panelRun);
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(cvdesktop::FindWindow("TfrmMain", "Corvel MK"), 0u);
    cvshell::detachSystem();
}

TEST_F(CorvelmkntMachineTest, WithoutAMachineItEndsAndSaysWhy) {
    const cvtools::testing::ToolRun result = cvtools::testing::RunTool(panel, {"--prefix", prefix()}, Env(), dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("no Corvel MK card found"), std::string::npos) << result.err;
}

}  // namespace
