// Top-level windows of the prefix's desktop: every process of the prefix can create windows with a class name
// and a title, and any process can enumerate them, find them and post messages to them. The table lives in
// "<prefix>/desktop.db" (SQLite), keyed by the owner's process id and start time: a window whose process has
// ended, however it ended, is gone at the next look. Each window has its own message queue, which its owner
// reads with GetMessage.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvdesktop {

using Hwnd = std::uint64_t;  // 0 is no window

constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_USER = 0x0400;

struct WindowInfo {
    Hwnd hwnd = 0;
    int pid = 0;
    std::string className;
    std::string title;
};

struct Message {
    Hwnd hwnd = 0;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::int64_t id = 0;  // the queue entry, handed back to finishMessage
};

// Each sets the last error (cvshell::GetLastError) on failure; no attached system is a failure.
Hwnd CreateWindow(std::string_view className, std::string_view title);
bool DestroyWindow(Hwnd hwnd);  // only the owner's own windows
// Every window whose owner is alive, oldest first; empty also when the desktop cannot be read.
std::vector<WindowInfo> EnumWindows();
// The same, nullopt (last error set) when the desktop cannot be read: for callers that must tell "no window"
// from "cannot look".
std::optional<std::vector<WindowInfo>> listWindows();
// The first window with that class and title (an empty one matches any).
Hwnd FindWindow(std::string_view className, std::string_view title);
bool IsWindow(Hwnd hwnd);
bool PostMessage(Hwnd hwnd, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

// The desktop window: the owner of boxes that belong to no program window.
Hwnd GetDesktopWindow();

// The oldest message posted to one of this process's windows, waiting up to `timeout` (real time) for one.
// The message stays queued until finishMessage, so the poster can tell a handled message from a waiting one.
std::optional<Message> GetMessage(std::chrono::milliseconds timeout);
void finishMessage(const Message& message);

// Waits (real time, at most `timeout`) until every message posted to a live window has been handled or its window
// is gone: how a test lets the other processes of the prefix catch up before virtual time moves on.
bool waitUntilDelivered(std::chrono::milliseconds timeout);

}  // namespace cvdesktop
