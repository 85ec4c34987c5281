// The main form on Qt's offscreen platform over a prefix of its own: the popup menu's entries per card state,
// cards coming and going, the message interface other programs use (through the desktop), the icon's fallback
// window where there is no tray, stay-on-top kept in the user's registry, setup loading with its hotkey errors,
// and exit leaving no window behind.
#include "panel/forms/t_frm_main.h"
#include "panel/forms/tests/form_test_prefix.h"
#include "os/shell/system.h"

#include "panel/core/cards/core_texts.h"
#include "panel/testing/qt_test_environment.h"

#include <QAction>
#include <QSignalSpy>
#include <QToolButton>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace cvpanel {

using testing::FakeCalls;
using testing::FakeCard;
using testing::FakeCore;

namespace {

// Turns a menu into a string list so a whole menu compares in one QCOMPARE; a separator becomes
// "-" and, with visibleOnly, hidden entries are skipped.
QStringList Captions(const QMenu& menu, bool visibleOnly) {
    QStringList captions;
    for (const QAction* action : menu.actions()) {
        if (visibleOnly && !action->isVisible()) continue;
        captions << (action->isSeparator() ? QString("-") : action->text());
    }
    return captions;
}

// Reads the desktop layer's whole log; if the file cannot be opened the result is an empty string.
std::string DesktopLog() {
    std::ifstream in(cvshell::logFile("desktop"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

class MainFormTest : public QObject {
    Q_OBJECT

    testing::FormTestPrefix prefix;
    // Attach assigns a new FakeCore into the same member, so this reference stays valid across
    // tests.
    FakeCore& core = prefix.core;


private slots:
    void init() {
        std::string error;
        // Message boxes shown during these tests get the answer "no".
        QVERIFY2(prefix.Attach("no", error), error.c_str());
    }
    void cleanup() { prefix.Detach(); }

    void theMenuHoldsOneSubmenuPerReadyCardAboveTheTemplate() {
        FakeCard b("B", tcif::kStateReady), a("a", tcif::kStateReady);
        // This card is not ready because of a firmware mismatch, so it must get no submenu.
        FakeCard reduced("Corvel Mk LX #3", tcif::kStateFirmwareMismatch);
        core.present = {&a.record, &reduced.record, &b.record};
        auto form = prefix.MakeForm(false);
        form->Create();
        QVERIFY(!form->QuitRequested());
        const QStringList all = {"B", "a", "Einstellungen", "-", "Setup laden ...", "Setup speichern ...", "-",
                                 "Immer im Vordergrund", "Fensterpositionen wiederherstellen", "-",
                                 "TAVRIN Info Center", "Info", "-", "Beenden"};
        QCOMPARE(Captions(*form->Popup(), false), all);
        QStringList shown = all;
        // Hidden rows are removed from the highest index first so the lower index stays valid:
        // removing index 10 (Info Center) leaves the separator at index 6 in place.
        shown.removeAt(10);  // the Info Center stays hidden
        shown.removeAt(6);   // and so does the separator before stay-on-top
        QCOMPARE(Captions(*form->Popup(), true), shown);
        const QMenu* first = form->Popup()->actions().front()->menu();
        QVERIFY(first != nullptr);
        QCOMPARE(Captions(*first, true), (QStringList{"Mixer", "Ausgangssteuerung", "Status"}));
        // The card entries carry kCardEntryTag, which sets them apart from the fixed rows.
        QCOMPARE(form->Popup()->actions().front()->data().toInt(), kCardEntryTag);
        QAction* entry = nullptr;
        for (QAction* action : form->Popup()->actions()) {
            if (action->objectName() == "mnOnTop") entry = action;
        }
        QVERIFY(entry != nullptr);
        QVERIFY(entry->isEnabled());
        QCOMPARE(Captions(*form->WindowsPopup(), true),
                 (QStringList{"Setup laden ...", "Setup speichern ...", "Einstellungen", "-", "Info"}));

        // Both ready cards leave (from the library's thread): the first nine rows go, Info and Beenden stay.
        std::thread library([&] {
            // The callbacks run on another thread, as the library's would; the form has to queue
            // them, and processEvents below delivers them.
            core.callback(core.context, &b.record, tcif::kEventRemoved, {});
            core.callback(core.context, &a.record, tcif::kEventRemoved, {});
        });
        library.join();
        QCoreApplication::processEvents();
        QCOMPARE(Captions(*form->Popup(), true), (QStringList{"Info", "-", "Beenden"}));
        // One comes back: so do its submenu and the rows.
        std::thread again([&] { core.callback(core.context, &a.record, tcif::kEventAdded, {}); });
        again.join();
        QCoreApplication::processEvents();
        QCOMPARE(Captions(*form->Popup(), true).front(), QString("a"));
        // The fully shown menu has 12 rows; with one card submenu fewer it has 11.
        QCOMPARE(Captions(*form->Popup(), true).size(), shown.size() - 1);
    }

    void otherProgramsReachTheFormThroughTheDesktop() {
        FakeCard card("Corvel Mk #1", tcif::kStateReady);
        core.present = {&card.record};
        auto form = prefix.MakeForm(false);
        form->Create();
        // The form is found by window class and title through the desktop layer, as another
        // program would find it.
        const cvdesktop::Hwnd hwnd = cvdesktop::FindWindow(kMainWindowClass, kMainWindowTitle);
        QVERIFY(hwnd != 0);
        QCOMPARE(hwnd, form->DesktopWindow());

        TCardInst* inst = form->Discovery().ReadyCards().front();
        // Encoded the same way TfrmRoot::Post encodes its card, so the form can match it to a
        // ready card.
        const auto address = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(inst));
        QVERIFY(cvdesktop::PostMessage(hwnd, WM_SHOW_MIXER, 0, address));
        QVERIFY(cvdesktop::PostMessage(hwnd, WM_SHOW_MIXER, 0, address + 8));  // no card of ours: ignored
        // QTRY waits until the queued message has been handled.
        QTRY_COMPARE(form->ToolWindows().size(), std::size_t{1});
        TfrmRoot* mixer = form->ToolWindows().front();
        QCOMPARE(mixer->WindowClass(), ToolKind::Mixer);
        QVERIFY(mixer->isVisible());
        // Asked again while minimised: the same window comes back.
        mixer->showMinimized();
        QVERIFY(cvdesktop::PostMessage(hwnd, WM_SHOW_MIXER, 0, address));
        QTRY_VERIFY(!(mixer->windowState() & Qt::WindowMinimized));
        QCOMPARE(form->ToolWindows().size(), std::size_t{1});
        // Opening the mixer sent the meter attach request to the card.
        QVERIFY(std::find(card.codes.begin(), card.codes.end(), cvwire::kIoctlMeterAttach) != card.codes.end());

        // WM_CLOSE from another program: every tool window goes, then the program.
        QVERIFY(cvdesktop::PostMessage(hwnd, cvdesktop::WM_CLOSE, 0, 0));
        QTRY_VERIFY(form->QuitRequested());
        QVERIFY(form->ToolWindows().empty());
        form.reset();
        // Once the form is gone, no desktop window answers to its class and title.
        QCOMPARE(cvdesktop::FindWindow(kMainWindowClass, kMainWindowTitle), cvdesktop::Hwnd{0});
        QVERIFY(QApplication::topLevelWidgets().isEmpty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget* w) { return w->isVisible(); }));
    }

    void withoutATrayAWindowOffersTheMenu() {
        FakeCard card("Corvel Mk #1", tcif::kStateReady);
        core.present = {&card.record};
        auto form = prefix.MakeForm(false);
        form->Create();
        bool checked = false;
        // A QVERIFY that fails inside the lambda only returns from the lambda; `checked` shows
        // afterwards that every check in it ran.
        testing::RunUntilTheIconIsThere(*form, [&] {
            QWidget* window = form->Tray().FallbackWindow();
            QVERIFY(window != nullptr);
            QVERIFY(window->isVisible());
            QCOMPARE(window->windowTitle(), QString("Corvel MK"));
            QCOMPARE(form->Tray().Tooltip(), QString::fromUtf8(kTrayTooltip));
            window->findChild<QToolButton*>("trayButton")->click();
            QVERIFY(form->Popup()->isVisible());
            form->Popup()->hide();
            checked = true;
        });
        QVERIFY(checked);
        // After the loop ends the fallback window no longer exists.
        QVERIFY2(form->Tray().FallbackWindow() == nullptr, "the icon goes when the loop ends");
    }

    void noMenuWhenTheMachineSaysSo() {
        cvreg::Key key;
        auto& registry = cvshell::systemPrefix()->registry();
        // A machine-wide value of 0 must keep the popup closed.
        QCOMPARE(registry.createKey("HKEY_LOCAL_MACHINE\\software\\tavrin\\Corvel MK Manager", {}, key), cvreg::Status::Ok);
        QCOMPARE(registry.setDword(key, "ShowPopupMenu", 0), cvreg::Status::Ok);
        FakeCard card("Corvel Mk #1", tcif::kStateReady);
        core.present = {&card.record};
        auto form = prefix.MakeForm(false);
        form->Create();
        // A tray notification that would otherwise open the popup.
        form->OnTrayNotify(0x201);
        QVERIFY(!form->Popup()->isVisible());
    }

    void stayOnTopIsKeptForTheNextStart() {
        FakeCard card("Corvel Mk #1", tcif::kStateReady);
        core.present = {&card.record};
        {
            auto form = prefix.MakeForm(false);
            form->Create();
            QVERIFY(!form->StayOnTopChecked());
            TfrmRoot* window = form->OpenToolWindow(form->Discovery().ReadyCards().front(), ToolKind::Outputs, true);
            for (QAction* action : form->Popup()->actions()) {
                if (action->objectName() == "mnOnTop") action->trigger();
            }
            QVERIFY(form->StayOnTopChecked());
            QVERIFY(window->StayOnTop());
        }
        auto form = prefix.MakeForm(false);
        form->Create();
        QVERIFY(form->StayOnTopChecked());
    }

    void setupsLoadTheirHotkeyAndSayWhatIsWrong() {
        FakeCard card("Corvel Mk #1", tcif::kStateReady);
        core.present = {&card.record};
        auto form = prefix.MakeForm(false);
        form->Create();
        try {
            // A missing file must raise EConfigError naming the function and the full path.
            form->LoadSetup(prefix.dir->path() / "missing.mxi");
            QFAIL("a missing file loads");
        } catch (const EConfigError& e) {
            QCOMPARE(QString(e.what()), QString::fromStdString("LoadSetup: Could not load file " + (prefix.dir->path() / "missing.mxi").string()));
        }
        const auto file = prefix.dir->path() / "alt.mxi";
        // The hotkey modifier is unknown, so the load reports an error through a message box,
        // which the desktop log records, instead of failing.
        std::ofstream(file, std::ios::binary) << "[Corvel MK Setup\\Hotkeys\\Mixer]\r\nMOD_02=ALT\r\nKEY=77\r\n";
        form->LoadSetup(file);
        QVERIFY(DesktopLog().find("Corvel MK Error") != std::string::npos);
        // The log writes quotes escaped with a backslash.
        QVERIFY(DesktopLog().find("ReadHotkey: Unknown Modifier \\\"ALT\\\"") != std::string::npos);
        QVERIFY2(form->ToolWindows().empty(), "the windows made for the load are closed again");

        // A saved setup is written anew and loads again.
        const auto saved = prefix.dir->path() / "saved.mxi";
        // Saving into an existing prefix must produce a file that loads without raising.
        form->SaveSetup(saved);
        QVERIFY(std::filesystem::exists(saved));
        form->LoadSetup(saved);
    }
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::MainFormTest)
#include "main_form_test.moc"
