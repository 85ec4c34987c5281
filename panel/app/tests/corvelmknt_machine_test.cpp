// corvelmknt as a person starts it, against a machine started with corvelmk: two cards, one whose start failed,
// whose failure the panel reports in the product's words; a second start that ends at once because the first
// runs; the first closed by another program through the desktop (as the co-installer closes it), leaving no
// window behind; and a start with no machine running, which ends with a line saying why.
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

TEST_F(CorvelmkntMachineTest, WithoutAMachineItEndsAndSaysWhy) {
    const cvtools::testing::ToolRun result = cvtools::testing::RunTool(panel, {"--prefix", prefix()}, Env(), dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("no Corvel MK card found"), std::string::npos) << result.err;
}

}  // namespace
