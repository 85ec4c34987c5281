// Closing the control panel when it is a real second process: `corvelmk desktop window open "Corvel MK"` stands
// in for it. Time is virtual; before each second of waiting the panel process is given (real) time to handle
// what was posted to it.
#include "coinst/testing/coinst_fixture.h"
#include "os/desktop/windows.h"
#include "os/shell/win32_errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace cvmkci {
namespace {

using cvtest::CoinstTest;
using namespace std::chrono_literals;

#ifdef CORVELMK_TOOL

class PanelProcessTest : public CoinstTest {
protected:
    void SetUp() override {
        CoinstTest::SetUp();
        cvshell::setSleepHook([](std::uint32_t) { cvdesktop::waitUntilDelivered(30s); });
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        CoinstTest::TearDown();
    }

    // Starts the panel's stand-in and waits (real time, bounded) until its window exists.
    void startPanel(bool refuseClose) {
        std::vector<std::string> words = {CORVELMK_TOOL, "--prefix", prefix().root().string(), "desktop", "window",
                                          "open", "Corvel MK"};
        if (refuseClose) {
            words.push_back("--refuse-close");
        }
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (cvdesktop::FindWindow("TfrmMain", "Corvel MK") == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_NE(cvdesktop::FindWindow("TfrmMain", "Corvel MK"), 0u);
    }

    pid_t pid = -1;
};

TEST_F(PanelProcessTest, APanelThatClosesLetsTheRemovalGoOn) {
    startPanel(false);
    EXPECT_EQ(call(cvsetupapi::DIF_REMOVE), 0u);
    EXPECT_LE(clock.now(), cvclock::kSecond) << "closed at the first or second look";
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the panel closed itself";
    EXPECT_NE(traced().find("Registry Cleanup Done."), std::string::npos);
}

TEST_F(PanelProcessTest, APanelThatStaysOpenFailsTheRemovalAfterTenSeconds) {
    startPanel(true);
    EXPECT_EQ(call(cvsetupapi::DIF_REMOVE), cvshell::ERROR_ACCESS_DENIED);
    EXPECT_EQ(clock.now(), 10 * cvclock::kSecond);
    EXPECT_NE(boxes().find("Das Corvel MK Kontrollfeld konnte nicht geschlossen werden.\\r\\n"), std::string::npos);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running";
    EXPECT_TRUE(exists("HKLM\\System\\CurrentControlSet\\Services\\corvelmk"));
}

#endif

}  // namespace
}  // namespace cvmkci
