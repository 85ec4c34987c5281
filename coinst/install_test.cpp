/*
 * Runs the co-installer through the fixture's device installer, registry, desktop, clock and
 * restart state. The tests check returned Win32 codes, registry contents, the box log, traces,
 * panel starts and pending restarts. They cover installation, removal, property changes, legacy
 * driver cleanup and unhandled requests, with table-driven cases where one row varies one
 * condition. The version-code table and the load test cover the state that loading the library
 * sets up.
 */
#include "coinst/gdi_quota.h"
#include "coinst/testing/coinst_fixture.h"
#include "os/desktop/windows.h"
#include "os/shell/power.h"
#include "os/shell/win32_errors.h"

#include <gtest/gtest.h>

namespace cvmkci {
namespace {

using namespace cvsetupapi;
using cvtest::CoinstTest;

// The two flags checkGdiQuota adds when a restart is needed; the tests compare only these bits of
// the request's flags.
constexpr std::uint32_t kRebootFlags = DI_NEEDRESTART | DI_NEEDREBOOT;
// The restart question as the box log records it: the three German store texts joined by escaped
// CR LF.
constexpr const char* kQuestion =
    "text=\"Die Anzahl der GDI-Objekte je Prozess wurde erhöht.\\r\\nDie Änderung wird erst nach einem Neustart von "
    "Windows wirksam.\\r\\nMöchten Sie Windows jetzt neu starten?\"";

// A new device installation: the requests co-installers see after they are registered.
std::vector<std::uint32_t> install(CoinstTest& test, const std::function<std::uint32_t(DI_FUNCTION)>& call) {
    (void)test;
    std::vector<std::uint32_t> results;
    // The four requests are sent in this order, and each result is kept so callers can compare the
    // list against four zeros.
    for (DI_FUNCTION request : {DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE, DIF_NEWDEVICEWIZARD_FINISHINSTALL,
                                DIF_DESTROYPRIVATEDATA}) {
        results.push_back(call(request));
    }
    return results;
}

// A quota below 20000, a missing one or one stored as text is raised, which creates the marker and
// sets the flags. Only an interactive request then asks, and only Yes leaves a pending restart
// plus the shutdown privilege. A quota already at 20000 or above starts the panel, but only when
// the request is interactive.
TEST_F(CoinstTest, AnInstallationRaisesALowQuotaAndAsksToRestartOrStartsThePanel) {
    enum class Quota { Value, Missing, Text };
    struct Case {
        const char* name;
        bool quiet;
        Quota kind;
        std::uint32_t value;
        const char* answer;  // the recorded answer to the restart question
        bool raised;         // to 20000, with GdiResPatched and the reboot flags
        bool asked;
        bool panel;
        bool restart;
    };
    // Quiet rows never ask and never start the panel; 19999 is the largest value that still gets
    // raised.
    const Case cases[] = {
        {"quiet at 10000", true, Quota::Value, 10000, "yes", true, false, false, false},
        {"quiet at 20000", true, Quota::Value, 20000, "yes", false, false, false, false},
        {"interactive at 20000", false, Quota::Value, 20000, "yes", false, false, true, false},
        {"interactive at 65536", false, Quota::Value, 65536, "yes", false, false, true, false},
        {"interactive at 10000, answered No", false, Quota::Value, 10000, "no", true, true, false, false},
        {"interactive at 19999, answered Yes", false, Quota::Value, 19999, "yes", true, true, false, true},
        {"no quota value", false, Quota::Missing, 0, "no", true, true, false, false},
        {"quota as text", false, Quota::Text, 0, "no", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshPrefix(c.name);
        openDevice(board, c.quiet);
        const cvreg::Key windows = key(kWindowsKey);
        if (c.kind == Quota::Value) {
            ASSERT_EQ(registry().setDword(windows, "GDIProcessHandleQuota", c.value), cvreg::Status::Ok);
        } else if (c.kind == Quota::Missing) {
            ASSERT_EQ(registry().deleteValue(windows, "GDIProcessHandleQuota"), cvreg::Status::Ok);
        } else {
            ASSERT_EQ(registry().setString(windows, "GDIProcessHandleQuota", "30000"), cvreg::Status::Ok);
        }
        // The answer the desktop records for a yes/no box in this row.
        ASSERT_TRUE(cvdesktop::setAnswerPolicy(c.answer));

        // Neither raising the quota nor declining the restart makes any of the four requests fail.
        EXPECT_EQ(install(*this, [this](DI_FUNCTION r) { return call(r); }), (std::vector<std::uint32_t>{0, 0, 0, 0}));
        EXPECT_EQ(quota(), c.raised ? 20000u : c.value);
        EXPECT_EQ(exists(std::string(kWindowsKey) + "\\GdiResPatched"), c.raised);
        EXPECT_EQ(flags() & kRebootFlags, c.raised ? kRebootFlags : 0u);
        EXPECT_EQ(count(boxes(), kQuestion), c.asked ? 1u : 0u) << boxes();
        // Apart from the restart question, no other box may appear.
        EXPECT_EQ(count(boxes(), "MessageBox"), c.asked ? 1u : 0u) << "no other box";
        EXPECT_EQ(panelStarted(), c.panel);
        EXPECT_EQ(cvshell::pendingRestart().has_value(), c.restart);
        EXPECT_EQ(cvshell::privilegeEnabled(cvshell::SE_SHUTDOWN_NAME), c.restart);
        // Whenever the question was shown it was recorded, whatever the answer.
        EXPECT_EQ(restartAskedThisBoot(), c.asked);
        // Drops the privilege again so the next row starts without it.
        cvshell::AdjustTokenPrivilege(cvshell::SE_SHUTDOWN_NAME, false);
    }
}

TEST_F(CoinstTest, ASecondDeviceInTheSameBootSetsTheFlagsAgainWithoutAskingAgain) {
    // The first installation asks once; the install for the second device below must not repeat
    // that.
    install(*this, [this](DI_FUNCTION r) { return call(r); });
    ASSERT_EQ(count(boxes(), kQuestion), 1u);

    // A second board is laid down and opened interactively in the same boot.
    cvsetup::BoardId second{"4448", "0A", 1};
    std::string error;
    ASSERT_TRUE(cvsetup::layDown(second, error)) << error;
    openDevice(second, false);
    EXPECT_EQ(install(*this, [this](DI_FUNCTION r) { return call(r); }), (std::vector<std::uint32_t>{0, 0, 0, 0}));
    // GdiResPatched still exists, so checkGdiQuota sets the reboot flags without reading the
    // quota.
    EXPECT_EQ(flags() & kRebootFlags, kRebootFlags);
    EXPECT_EQ(count(boxes(), kQuestion), 1u) << "asked once per boot";
    // restartApp was cleared and not set again, so no panel starts.
    EXPECT_FALSE(panelStarted());

    // After the restart the quota is high enough: the next installation starts the panel instead.
    std::uint64_t boot = 0;
    // The restart removes the volatile marker, and onLibraryLoad then clears the flags the way a
    // new load of the library would.
    ASSERT_TRUE(cvshell::performRestart(boot));
    EXPECT_FALSE(exists(std::string(kWindowsKey) + "\\GdiResPatched"));
    onLibraryLoad();
    openDevice(second, false);
    install(*this, [this](DI_FUNCTION r) { return call(r); });
    // The quota now reads 20000, so there are no flags, and restartApp being true starts the
    // panel.
    EXPECT_EQ(flags() & kRebootFlags, 0u);
    EXPECT_TRUE(panelStarted());
}

// Only the window of class TfrmMain counts as the panel, even with a lower-case title led by
// spaces. The Notepad window whose title mentions the product gets no message.
TEST_F(CoinstTest, APanelWindowThatDoesNotCloseInTenSecondsFailsTheRemovalAndNothingIsDeleted) {
    // Windows of this process: nobody reads their queue, so WM_CLOSE stays unanswered.
    const cvdesktop::Hwnd panel = cvdesktop::CreateWindow("TfrmMain", "  corvel mk");
    const cvdesktop::Hwnd other = cvdesktop::CreateWindow("Notepad", "Notes on Corvel MK");
    ASSERT_NE(panel, 0u);
    // After the wait, the removal fails with ERROR_ACCESS_DENIED and shows the German error box
    // over the owner window.
    EXPECT_EQ(call(DIF_REMOVE), cvshell::ERROR_ACCESS_DENIED);
    EXPECT_EQ(clock.now(), 10 * cvclock::kSecond) << "ten looks a second apart";
    EXPECT_NE(boxes().find("MessageBox owner=0x20002 caption=\"Corvel MK Setup Fehler\" icon=error buttons=ok "
                           "text=\"Das Corvel MK Kontrollfeld konnte nicht geschlossen werden.\\r\\nBitte beenden Sie "
                           "es und wiederholen Sie den Vorgang.\" answer=ok"),
              std::string::npos)
        << boxes();
    // A zero timeout reads only what is already queued: exactly one WM_CLOSE, addressed to the
    // panel.
    std::optional<cvdesktop::Message> posted = cvdesktop::GetMessage(std::chrono::milliseconds(0));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->hwnd, panel);
    EXPECT_EQ(posted->message, cvdesktop::WM_CLOSE);
    cvdesktop::finishMessage(*posted);
    EXPECT_FALSE(cvdesktop::GetMessage(std::chrono::milliseconds(0))) << "only the panel was asked to close";
    EXPECT_TRUE(exists(std::string(kWindowsKey) + "\\GdiResPatched")) << "the quota check comes first";
    // The service key, the ASIO entry and the user settings all remain, and the driver file below
    // remains too.
    for (const char* kept : {"HKLM\\System\\CurrentControlSet\\Services\\corvelmk", "HKLM\\SOFTWARE\\ASIO\\ASIO Corvel MK",
                             "HKCU\\SOFTWARE\\TAVRIN\\Corvel MK"}) {
        EXPECT_TRUE(exists(kept)) << kept;
    }
    // The registry cleanup never ran.
    EXPECT_EQ(traced().find("Registry Cleanup Done."), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(prefix().driversDir() / "corvelmk.SYS"));
    cvdesktop::DestroyWindow(other);
    cvdesktop::DestroyWindow(panel);
}

// Enable and disable ask the panel to close and then wait. A panel that goes at the first sleep
// costs one second; one that stays costs ten seconds and ERROR_ACCESS_DENIED. Other states return
// 0 at once and only trace.
TEST_F(CoinstTest, EnableAndDisableCloseThePanelAndOtherStateChangesOnlyTrace) {
    struct Case {
        std::uint32_t state;
        bool closeAfterOneSecond;
        std::uint32_t result;
        cvclock::Nanos waited;
    };
    const Case cases[] = {
        {DICS_DISABLE, true, 0, cvclock::kSecond},
        {DICS_ENABLE, true, 0, cvclock::kSecond},
        {DICS_DISABLE, false, cvshell::ERROR_ACCESS_DENIED, 10 * cvclock::kSecond},
        {DICS_PROPCHANGE, false, 0, 0},
        {DICS_STOP, false, 0, 0},
    };
    ASSERT_TRUE(cvdesktop::setAnswerPolicy("no"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const cvdesktop::Hwnd window = cvdesktop::CreateWindow("TfrmMain", "Corvel MK");
        // The panel closing on its own a second later.
        cvshell::setSleepHook([&](std::uint32_t) {
            if (c.closeAfterOneSecond) {
                cvdesktop::DestroyWindow(window);
            }
        });
        setPropertyChange(c.state);
        const cvclock::Nanos start = clock.now();
        EXPECT_EQ(call(DIF_PROPERTYCHANGE), c.result);
        EXPECT_EQ(clock.now() - start, c.waited);
        cvshell::setSleepHook(nullptr);
        cvdesktop::DestroyWindow(window);
        // Drains the WM_CLOSE messages the request posted, so the next row starts with an empty
        // queue.
        while (auto m = cvdesktop::GetMessage(std::chrono::milliseconds(0))) {
            cvdesktop::finishMessage(*m);
        }
    }
    // One trace each for DICS_PROPCHANGE and DICS_STOP.
    EXPECT_EQ(count(traced(), "CORVELMK: Unhandled State"), 2u);

    // Without class install parameters the request fails with the installer's error, in a box.
    ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &element, nullptr, 0));
    // The installer's error becomes the request's result, and the box shows the English message.
    EXPECT_EQ(call(DIF_PROPERTYCHANGE), cvshell::ERROR_NO_CLASSINSTALL_PARAMS);
    EXPECT_NE(boxes().find("text=\"Could not get Class Installation Parameters.\""), std::string::npos);
}

// Each row refills Drivers32 with its values, runs the finish step and compares the surviving
// names as sorted lists. In row two, Wave1 is first in lower-case order; wave2 matches it after
// trimming and case folding, and wave3 has empty data, so both go. midi survives because its
// prefix differs. In row three, the DWORD wave names no file and survives, and wave2 repeats
// wave1.
TEST_F(CoinstTest, DuplicateLegacyDriverEntriesKeepTheFirstOfEachDriverFile) {
    struct Entry {
        const char* name;
        const char* data;  // nullptr: a DWORD, which names no driver file
    };
    struct Case {
        std::vector<Entry> entries;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {{{"wave", "cvmkusr.DLL"}, {"wave1", "cvmkusr.DLL"}, {"wave2", "other.drv"}}, {"wave", "wave2"}},
        {{{"wave2", " CVMKUSR.dll "}, {"Wave1", "cvmkusr.dll"}, {"wave3", ""}, {"midi", "cvmkusr.dll"}},
         {"Wave1", "midi"}},
        {{{"wave", nullptr}, {"wave1", "x.drv"}, {"wave2", "x.drv"}, {"aux", "x.drv"}, {"mixer", "x.drv"}},
         {"wave", "wave1", "aux", "mixer"}},
        {{{"msacm.imaadpcm", "imaadp32.acm"}, {"midimapper", "midimap.dll"}, {"midi9", "MIDIMAP.DLL"}},
         {"msacm.imaadpcm", "midi9"}},  // "midi9" sorts before "midimapper"
    };
    const std::string drivers32 = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
    for (const Case& c : cases) {
        const cvreg::Key old = key(drivers32);
        // Deleting the tree before taking the key again means each row starts with only its own
        // values.
        ASSERT_EQ(registry().deleteTree(old), cvreg::Status::Ok);
        const cvreg::Key k = key(drivers32);
        for (const Entry& e : c.entries) {
            ASSERT_EQ(e.data ? registry().setString(k, e.name, e.data) : registry().setDword(k, e.name, 7),
                      cvreg::Status::Ok);
        }
        // The finish step runs the duplicate removal and still returns 0.
        EXPECT_EQ(call(DIF_NEWDEVICEWIZARD_FINISHINSTALL), 0u);
        std::vector<std::string> kept;
        cvreg::Value value;
        for (std::uint32_t i = 0; registry().enumValue(k, i, value) == cvreg::Status::Ok; ++i) {
            kept.push_back(value.name);
        }
        // Both lists are sorted so the enumeration order does not matter.
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> expected = c.kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kept, expected) << c.entries.front().name;
    }
}

// A key that denies write access fails the finish with ESetup code 5, which reaches the caller as
// ERROR_ACCESS_DENIED, and shows a box naming the key's path below HKLM. The quota check, which
// would come after it, does not run, so the quota stays at 10000.
TEST_F(CoinstTest, ALegacyDriverKeyThatIsMissingOrLockedFailsTheFinishWithItsName) {
    const std::string userInstallable = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Userinstallable.drivers";
    ASSERT_EQ(registry().setRules(key(userInstallable), cvreg::KeyRules{.denyWrite = true}), cvreg::Status::Ok);
    EXPECT_EQ(call(DIF_NEWDEVICEWIZARD_FINISHINSTALL), cvshell::ERROR_ACCESS_DENIED);
    const std::string text = "text=\"Cannot access registry key \\\"\\\\SOFTWARE\\\\Microsoft\\\\Windows "
                             "NT\\\\CurrentVersion\\\\Userinstallable.drivers\\\"\"";
    EXPECT_EQ(count(boxes(), text), 1u) << boxes();
    EXPECT_EQ(quota(), 10000u) << "the quota check did not run";

    ASSERT_EQ(registry().setRules(key(userInstallable), cvreg::KeyRules{}), cvreg::Status::Ok);
    // A missing key fails the same way; the request is now quiet, so the box count stays at one.
    ASSERT_EQ(registry().deleteTree(key(userInstallable)), cvreg::Status::Ok);
    openDevice(board, true);
    EXPECT_EQ(call(DIF_NEWDEVICEWIZARD_FINISHINSTALL), cvshell::ERROR_ACCESS_DENIED);
    EXPECT_EQ(count(boxes(), "MessageBox"), 1u) << "quiet: no box";
}

// Requests the co-installer does not handle, including 0 and 0xFFFFFFFF, return 0 even with null
// device data and context. They leave the registry export and the trace log exactly as they were.
TEST_F(CoinstTest, OtherRequestsAnswerZeroWithoutReadingAnything) {
    std::string before;
    ASSERT_EQ(registry().exportText("", before), cvreg::Status::Ok);
    for (DI_FUNCTION request : {DIF_SELECTDEVICE, 3u, 4u, 6u, DIF_INSTALLDEVICEFILES, DIF_SELECTBESTCOMPATDRV,
                                DIF_ALLOW_INSTALL, DIF_REGISTERDEVICE, DIF_REGISTER_COINSTALLERS, 0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(CoDeviceInstall(request, reinterpret_cast<HDEVINFO>(0x1), nullptr, nullptr), 0u) << request;
    }
    std::string after;
    ASSERT_EQ(registry().exportText("", after), cvreg::Status::Ok);
    EXPECT_EQ(after, before);
    EXPECT_EQ(traced(), "");
}

TEST_F(CoinstTest, UnreadableInstallParametersFailTheRequestWithoutABox) {
    // Handle 0x1 gives no install parameters, so each request fails with ERROR_INVALID_HANDLE.
    // quiet is still true, so the failure is only traced, and the service key is not removed.
    for (DI_FUNCTION request : {DIF_INSTALLDEVICE, DIF_REMOVE, DIF_DESTROYPRIVATEDATA}) {
        EXPECT_EQ(CoDeviceInstall(request, reinterpret_cast<HDEVINFO>(0x1), &element, nullptr),
                  cvshell::ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(count(traced(), "Could not get Device Installation Parameters."), 3u);
    EXPECT_EQ(boxes(), "");
    EXPECT_TRUE(exists("HKLM\\System\\CurrentControlSet\\Services\\corvelmk"));
}

// Store texts full of printf specifiers, plus 5000 '%' characters, must come out as characters in
// the box rather than being expanded as formats. A DWORD Error value leaves the caption as "Corvel
// MK Setup " with nothing after it. The very long panel title still matches, so the removal fails
// as usual.
TEST_F(CoinstTest, StoreTextsAreTextsNotFormats) {
    const cvreg::Key store = key("HKLM\\software\\tavrin\\translater");
    ASSERT_EQ(registry().setString(store, "ErrCloseSW", "%d%n%s%%s%x" + std::string(5000, '%')), cvreg::Status::Ok);
    ASSERT_EQ(registry().setDword(store, "Error", 1), cvreg::Status::Ok);
    cvdesktop::CreateWindow("TfrmMain", "Corvel MK" + std::string(9991, 'x'));
    EXPECT_EQ(call(DIF_REMOVE), cvshell::ERROR_ACCESS_DENIED);
    EXPECT_NE(boxes().find("caption=\"Corvel MK Setup \" icon=error buttons=ok text=\"%d%n\\r\\n%s%x%%%%"),
              std::string::npos)
        << boxes().substr(0, 300);
}

// Platform 1 maps 4.0, 4.10 and 4.90 to 1, 2 and 3. Platform 2 maps 4.0, 5.0, 5.1 and 5.2 to 4
// through 7, 6.0 to 8, and 6.1 or any later version to 9. Anything else, such as 3.51, another
// minor version or platform 0, gives 0.
TEST(VersionCode, FollowsThePlatformAndTheVersion) {
    struct Case {
        unsigned platform, major, minor;
        int code;
    };
    const Case cases[] = {{1, 4, 0, 1},  {1, 4, 10, 2}, {1, 4, 90, 3}, {1, 4, 20, 0}, {2, 4, 0, 4}, {2, 5, 0, 5},
                          {2, 5, 1, 6},  {2, 5, 2, 7},  {2, 6, 0, 8},  {2, 6, 1, 9},  {2, 6, 3, 9}, {2, 10, 0, 9},
                          {2, 3, 51, 0}, {0, 6, 1, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(versionCodeFor(c.platform, c.major, c.minor), c.code) << c.platform << " " << c.major << "." << c.minor;
    }
}

// Folder paths end in a backslash and the drivers folder sits under system32; loading again clears
// sysRestart and, with an unreadable CurrentVersion, still gives code 9.
TEST_F(CoinstTest, LoadingTakesTheFoldersAndTheVersionFromTheSystem) {
    EXPECT_EQ(libraryState().windowsDir, "C:\\windows\\");
    EXPECT_EQ(libraryState().sysWow64Dir, "C:\\windows\\SysWOW64\\");
    EXPECT_EQ(libraryState().systemDir, "C:\\windows\\system32\\");
    EXPECT_EQ(libraryState().driversDir, "C:\\windows\\system32\\drivers\\");
    EXPECT_EQ(libraryState().versionCode, 9);
    ASSERT_EQ(registry().setString(key("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"), "CurrentVersion",
                                   "garbage"),
              cvreg::Status::Ok);
    libraryState().sysRestart = true;
    onLibraryLoad();
    EXPECT_EQ(libraryState().versionCode, 9) << "an unreadable version counts as Windows 7";
    EXPECT_FALSE(libraryState().sysRestart);
}

}  // namespace
}  // namespace cvmkci

namespace cvmkci {
namespace {

// Covers a Windows key that is missing, that does not open, or that is read-only. In each case the
// finish still returns 0, neither flag is set, and the failure is traced in German. The later
// private-data step then shows no box and starts no panel.
TEST_F(CoinstTest, AQuotaKeyThatIsMissingLockedOrReadOnlyLeavesTheFlagsAloneAndIsTraced) {
    struct Case {
        const char* name;
        std::function<void(cvtest::CoinstTest&)> arrange;
        const char* traced;
    };
    using T = cvtest::CoinstTest;
    const Case cases[] = {
        {"missing", [](T& t) { t.dropWindowsKey(); },
         "CORVELMK: Der Registrierungsschlüssel HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows kann "
         "nicht geöffnet werden."},
        {"not opening", [](T& t) { t.lockWindowsKey(cvreg::KeyRules{.denyOpen = true}); },
         "CORVELMK: Der Registrierungsschlüssel HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows kann "
         "nicht geöffnet werden."},
        {"read-only", [](T& t) { t.lockWindowsKey(cvreg::KeyRules{.denyWrite = true}); },
         "CORVELMK: Der Registrierungsschlüssel HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows kann "
         "nicht geschrieben werden."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshPrefix(c.name);
        c.arrange(*this);
        // A failed quota check never fails the request.
        EXPECT_EQ(call(DIF_NEWDEVICEWIZARD_FINISHINSTALL), 0u);
        EXPECT_EQ(flags() & (DI_NEEDRESTART | DI_NEEDREBOOT), 0u);
        EXPECT_FALSE(libraryState().sysRestart);
        EXPECT_FALSE(libraryState().restartApp);
        EXPECT_NE(traced().find(c.traced), std::string::npos) << traced();
        EXPECT_EQ(call(DIF_DESTROYPRIVATEDATA), 0u);
        EXPECT_EQ(boxes(), "") << "no question, and no panel without a known quota";
        EXPECT_FALSE(panelStarted());
    }
}

// A string "1" in RestartSignaled is not a DWORD, so the next interactive install asks again and
// records a DWORD this time.
TEST_F(CoinstTest, ARestartRecordOfAnotherTypeCountsAsNotAsked) {
    install(*this, [this](DI_FUNCTION r) { return call(r); });
    const cvreg::Key patched = key(std::string(kWindowsKey) + "\\GdiResPatched");
    ASSERT_EQ(registry().setString(patched, "RestartSignaled", "1"), cvreg::Status::Ok);
    EXPECT_FALSE(restartAskedThisBoot());
    openDevice(board, false);
    install(*this, [this](DI_FUNCTION r) { return call(r); });
    EXPECT_EQ(count(boxes(), "buttons=yes/no"), 2u);
    EXPECT_TRUE(restartAskedThisBoot()) << "recorded again, as a number";
}

}  // namespace
}  // namespace cvmkci

namespace cvmkci {
namespace {

TEST_F(CoinstTest, ADesktopThatCannotBeReadKeepsTheProductInPlace) {
    freshPrefix("unreadable desktop");
    // A directory in the place of the window table makes the desktop unreadable, so the removal
    // fails with ERROR_ACCESS_DENIED and keeps the service key and the driver file.
    std::filesystem::create_directory(prefix().root() / "desktop.db");  // where the window table belongs
    EXPECT_EQ(call(DIF_REMOVE), cvshell::ERROR_ACCESS_DENIED);
    EXPECT_NE(traced().find("The desktop cannot be read"), std::string::npos);
    EXPECT_TRUE(exists("HKLM\\System\\CurrentControlSet\\Services\\corvelmk"));
    EXPECT_TRUE(std::filesystem::exists(prefix().driversDir() / "corvelmk.SYS"));
}

}  // namespace
}  // namespace cvmkci
