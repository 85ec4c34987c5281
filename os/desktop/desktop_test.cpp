/*
 * Tests windows, message queues and message boxes against a fixture with a system attached, plus
 * one test without a system. Each call's success and failure values are checked, and the desktop
 * log is read back to check its exact escaped lines.
 */
#include "os/desktop/message_box.h"
#include "os/desktop/windows.h"
#include "os/shell/testing/system_fixture.h"
#include "os/shell/win32_errors.h"

#include <gtest/gtest.h>

namespace cvdesktop {
namespace {

using cvtest::SystemTest;
using namespace std::chrono_literals;

TEST_F(SystemTest, AWindowIsFoundByClassAndTitleAndReadsWhatWasPostedToIt) {
    // A 10000-character title checks that long titles are stored and matched in full.
    const std::string longTitle(10000, 'T');
    const Hwnd panel = CreateWindow("TfrmMain", "Corvel MK");
    const Hwnd other = CreateWindow("Notepad", longTitle);
    ASSERT_NE(panel, 0u);
    ASSERT_NE(other, 0u);
    // An empty class or title matches any value, so each window is found by one field alone.
    EXPECT_EQ(FindWindow("TfrmMain", ""), panel);
    EXPECT_EQ(FindWindow("", longTitle), other);
    EXPECT_EQ(FindWindow("TfrmMain", "Other"), 0u);
    const std::vector<WindowInfo> windows = EnumWindows();
    // EnumWindows lists windows in the order they were created: the panel first, the other window
    // second.
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].title, longTitle);
    EXPECT_EQ(windows[0].pid, static_cast<int>(::getpid()));

    ASSERT_TRUE(PostMessage(panel, WM_USER + 0x6D, 1, -2));
    ASSERT_TRUE(PostMessage(panel, WM_CLOSE, 0, 0));
    EXPECT_FALSE(waitUntilDelivered(0ms)) << "two messages wait";
    std::optional<Message> first = GetMessage(0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message, WM_USER + 0x6D);
    EXPECT_EQ(first->wParam, 1u);
    EXPECT_EQ(first->lParam, -2);
    EXPECT_EQ(GetMessage(0ms)->id, first->id) << "a message stays queued until it is handled";
    finishMessage(*first);
    EXPECT_EQ(GetMessage(0ms)->message, WM_CLOSE);

    ASSERT_TRUE(DestroyWindow(panel));
    // Once the panel is destroyed, nothing waits, even though its WM_CLOSE was never handled.
    EXPECT_TRUE(waitUntilDelivered(0ms)) << "a destroyed window's queue goes with it";
    EXPECT_FALSE(GetMessage(0ms));
    EXPECT_FALSE(IsWindow(panel));
    EXPECT_FALSE(PostMessage(panel, WM_CLOSE, 0, 0));
    // Posting to a destroyed handle fails with the window-specific error.
    EXPECT_EQ(cvshell::GetLastError(), cvshell::ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(DestroyWindow(panel));
}

TEST_F(SystemTest, MessageBoxesAreAnsweredByThePolicyAndLogged) {
    struct Case {
        const char* policy;
        std::uint32_t type;
        int answer;
    };
    // A policy, once set, stays in force for later cases. For example, "ok" on a yes/no box gives
    // No, and "cancel" on an OK-only box gives OK.
    const Case cases[] = {
        {nullptr, MB_YESNO, IDNO},      {"yes", MB_YESNO, IDYES},     {"ok", MB_YESNO, IDNO},
        {"yes", MB_OK, IDOK},           {"cancel", MB_OK, IDOK},      {"ok", MB_OKCANCEL, IDOK},
        {"no", MB_OKCANCEL, IDCANCEL},  {"no", MB_YESNOCANCEL, IDNO}, {"ok", MB_YESNOCANCEL, IDCANCEL},
    };
    for (const Case& c : cases) {
        if (c.policy) {
            ASSERT_TRUE(setAnswerPolicy(c.policy));
        }
        EXPECT_EQ(MessageBox(GetDesktopWindow(), "Neu starten?", "Corvel MK Setup", c.type | MB_ICONINFORMATION),
                  c.answer)
            << (c.policy ? c.policy : "no policy") << " " << c.type;
    }
    // An unknown answer is rejected and leaves the last policy ("ok") in place.
    EXPECT_FALSE(setAnswerPolicy("maybe"));
    EXPECT_EQ(answerPolicy(), "ok");

    // The text holds CR, LF, a quote and a 0x01 control byte, and the expected log line shows how
    // each one is escaped.
    MessageBox(0x20000, "Zeile 1\r\nZeile \"2\"\x01", "T", MB_OK | MB_ICONERROR);
    const std::string log = cvtest::ReadFileText(cvshell::logFile("desktop"));
    EXPECT_NE(log.find("MessageBox owner=0x20000 caption=\"T\" icon=error buttons=ok "
                       "text=\"Zeile 1\\r\\nZeile \\\"2\\\"\\x01\" answer=ok\n"),
              std::string::npos)
        << log;
    // This finds the line logged for the "yes" case in the loop above.
    EXPECT_NE(log.find("caption=\"Corvel MK Setup\" icon=information buttons=yes/no text=\"Neu starten?\" answer=yes"),
              std::string::npos);
}

// This is a plain TEST with no fixture, so no system is attached and each call must return its
// failure value.
TEST(Desktop, WithoutASystemEveryCallFails) {
    EXPECT_EQ(CreateWindow("A", "B"), 0u);
    EXPECT_TRUE(EnumWindows().empty());
    EXPECT_EQ(MessageBox(0, "x", "y", MB_OK), 0);
    EXPECT_FALSE(PostMessage(0x10000, WM_CLOSE, 0, 0));
}

}  // namespace
}  // namespace cvdesktop
