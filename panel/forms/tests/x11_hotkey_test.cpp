// The main form on a real X server (an Xvfb of the test's own, no window manager, no tray): the icon's fallback
// window is a window of the server, a setup's hotkey is grabbed and a key press sent through the server reaches
// the handler (the first ready card's mixer opens), and a combination another client holds is refused with the
// message the setup Part words.
#include "panel/forms/t_frm_main.h"
#include "panel/forms/tests/form_test_prefix.h"
#include "os/shell/system.h"

#include "panel/core/config/setup_file.h"

#include <QApplication>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace cvpanel {

using testing::FakeCalls;
using testing::FakeCard;
using testing::FakeCore;

class X11HotkeyTest : public QObject {
    Q_OBJECT

    testing::FormTestPrefix prefix;
    FakeCore& core = prefix.core;

    std::filesystem::path HotkeySetup() {
        const auto file = prefix.dir->path() / "hotkey.mxi";
        std::ofstream(file, std::ios::binary) << "[Corvel MK Setup\\Hotkeys\\Mixer]\r\nMOD_01=mod_ctrl \r\nKEY=77\r\n";
        return file;
    }

private slots:
    void init() {
        std::string error;
        QVERIFY2(prefix.Attach("ok", error), error.c_str());
    }
    void cleanup() { prefix.Detach(); }

    void aKeyPressThroughTheServerOpensTheMixer() {
        QVERIFY(X11Hotkey::Available());
        FakeCard card("Corvel Mk #1", tcif::kStateReady);
        core.present = {&card.record};
        auto form = prefix.MakeForm(true);
        form->Create();
        form->LoadSetup(HotkeySetup());
        QVERIFY(form->Hotkey().Registered());
        QVERIFY(form->ToolWindows().empty());

        // Another client of the server types Ctrl+M.
        Display* other = XOpenDisplay(nullptr);
        QVERIFY(other != nullptr);
        const auto control = XKeysymToKeycode(other, XK_Control_L);
        const auto m = XKeysymToKeycode(other, XK_m);
        XTestFakeKeyEvent(other, control, True, 0);
        XTestFakeKeyEvent(other, m, True, 0);
        XTestFakeKeyEvent(other, m, False, 0);
        XTestFakeKeyEvent(other, control, False, 0);
        XFlush(other);
        QTRY_COMPARE(form->ToolWindows().size(), std::size_t{1});
        QCOMPARE(form->ToolWindows().front()->WindowClass(), ToolKind::Mixer);
        XCloseDisplay(other);

        form->ExitProgram();
        QVERIFY(form->ToolWindows().empty());
    }

    void aCombinationHeldByAnotherClientIsRefused() {
        Display* other = XOpenDisplay(nullptr);
        QVERIFY(other != nullptr);
        const int m = XKeysymToKeycode(other, XK_m);
        XGrabKey(other, m, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
        XSync(other, False);
        FakeCard card("Corvel Mk #1", tcif::kStateReady);
        core.present = {&card.record};
        auto form = prefix.MakeForm(true);
        form->Create();
        form->LoadSetup(HotkeySetup());
        QVERIFY(!form->Hotkey().Registered());
        std::ifstream log(cvshell::logFile("desktop"));
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        QVERIFY2(text.find("Could not register system hotkey. Already registerred by another application?") !=
                     std::string::npos,
                 text.c_str());
        XCloseDisplay(other);
    }

    void theIconIsAWindowOfTheServer() {
        FakeCard card("Corvel Mk #1", tcif::kStateReady);
        core.present = {&card.record};
        auto form = prefix.MakeForm(true);
        form->Create();
        bool seen = false;
        testing::RunUntilTheIconIsThere(*form, [&] {
            seen = form->Tray().UsesFallback() && form->Tray().FallbackWindow()->winId() != 0;
        });
        QVERIFY(seen);
    }
};

}  // namespace cvpanel

namespace {

// An X server of this test's own; its display goes into DISPLAY. Xvfb picks a free display number itself; when
// other programs start X servers at the same moment it can lose the number it picked, so a server that does not
// take a connection is stopped and another started.
pid_t StartXvfbOnce() {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char number[16] = {};
    const ssize_t n = ::read(fds[0], number, sizeof number - 1);
    ::close(fds[0]);
    const std::string text(number, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string display = ":" + text.substr(0, text.find('\n'));
    Display* connection = n > 0 ? XOpenDisplay(display.c_str()) : nullptr;
    if (connection == nullptr) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    XCloseDisplay(connection);
    ::setenv("DISPLAY", display.c_str(), 1);
    return pid;
}

pid_t StartXvfb() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (const pid_t pid = StartXvfbOnce(); pid > 0) return pid;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const pid_t xvfb = StartXvfb();
    if (xvfb < 0) {
        std::fprintf(stderr, "x11_hotkey_test: Xvfb could not be started (install xvfb)\n");
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("QT_QPA_PLATFORMTHEME");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no desktop bus belongs to the test's X server
    int result = 1;
    {
        QApplication app(argc, argv);
        cvpanel::X11HotkeyTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    return result;
}

#include "x11_hotkey_test.moc"
