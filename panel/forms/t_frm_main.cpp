/*
 * Runs the hidden main form that ties card discovery to the user interface. Calls from the
 * library's thread are queued onto this form's thread. A template menu is built once, copied into
 * the tray popup, and the popup gets a submenu for each ready card. Tool windows are tracked as
 * QPointers in toolWindows_, and a 40 ms meter timer reads meters for cards with visible windows.
 * Setup loads and saves open any missing mixer and outputs windows hidden, let every card window
 * load or save, and close the extras again. Messages to the desktop window are drained every 20 ms
 * into HandleMessage, which also takes the tool windows' posts.
 */
#include "panel/forms/t_frm_main.h"

#include "os/desktop/message_box.h"
#include "os/shell/power.h"
#include "panel/core/cards/core_texts.h"
#include "panel/core/client/driver_client.h"
#include "panel/core/config/setup_file.h"
#include "panel/forms/dialogs_standin.h"
#include "panel/forms/tool_window_standin.h"

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QThread>

#include <iostream>
#include <memory>
#include <utility>

namespace cvpanel {

namespace {

// Appended to the application title to form the caption of error boxes.
constexpr const char* kErrorCaptionSuffix = " Error";
// Also the registry section under which the stay-on-top entries are stored and read.
constexpr const char* kFormName = "frmMain";

}  // namespace

// options_ is declared before discovery_, so options_.core is already moved in when discovery_ is
// built from it.
TfrmMain::TfrmMain(Options options)
    : options_(std::move(options)),
      discovery_(
          *this,
          [this](PendingCall* call) {
              // From the library's thread: queued to this form's thread, taken in posting order. A call still
              // queued when the form goes is freed with the queued event, not run.
              struct Held {
                  // Owns the call until the queued lambda runs; if the queued event is destroyed
                  // unrun, the destructor deletes it.
                  PendingCall* call;
                  ~Held() { delete call; }
              };
              // A shared_ptr keeps the lambda copyable, as the queued call needs.
              const std::shared_ptr<Held> held(new Held{call});
              QMetaObject::invokeMethod(
                  this, [this, held] { discovery_.OnMainThreadCall(std::exchange(held->call, nullptr)); },
                  Qt::QueuedConnection);
          },
          options_.core),
      tray_([this](int mouseMessage) { OnTrayNotify(mouseMessage); }, options_.allowTray),
      hotkey_([this] { OnHotkeyPressed(); }) {
    setObjectName(kFormName);
    setWindowTitle("");
    // Matches the meter interval given to each window; the timer is not started here but by
    // OpenToolWindow's RestartTimer guard.
    meterTimer_.setInterval(40);
    connect(&meterTimer_, &QTimer::timeout, this, [this] { MeterTick(); });
    // Started only in Create, and only when the desktop window could be made.
    desktopPoll_.setInterval(20);
    connect(&desktopPoll_, &QTimer::timeout, this, [this] { PollDesktop(); });
    // When the application stops being active, the tool windows' stay-on-top flags are applied
    // again.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) ApplyStayOnTop();
    });
}

// Stay-on-top is saved while onTop_ still exists, and both timers stop before meters are released,
// so no tick reads a released meter.
TfrmMain::~TfrmMain() {
    SaveStayOnTop();
    meterTimer_.stop();
    desktopPoll_.stop();
    for (TCardInst* card : discovery_.ReadyCards()) {
        // Only cards still in the ready state release their meter block.
        if (card->Hardware->HardwareState == tcif::kStateReady) MeterRelease(*card->Hardware, card->MeterBlock);
    }
    hotkey_.Unregister();
    for (auto& window : toolWindows_) {
        // A null QPointer means the window is gone already; deleting its null data() does nothing.
        if (window) window->CloseWindow();
        delete window.data();
    }
    toolWindows_.clear();
    discovery_.Unbind();
    if (desktopWindow_ != 0) cvdesktop::DestroyWindow(desktopWindow_);
}

// ---- start

void TfrmMain::Create() {
    // The popup setting: true unless the machine says otherwise.
    if (options_.registry != nullptr) {
        // Read from the machine-wide key; an absent value leaves the popup enabled.
        auto machine = TConfig::CreateForRegistry(*options_.registry, "HKEY_LOCAL_MACHINE", this, "", kMachineKey);
        showPopupMenu_ = machine->ReadBool("ShowPopupMenu", true);
    }
    SetupMenus();
    // If binding fails, the form stays untitled, no desktop window is made, and no default setup
    // is loaded.
    if (!discovery_.Bind()) return;
    setWindowTitle(kMainWindowTitle);
    desktopWindow_ = cvdesktop::CreateWindow(kMainWindowClass, kMainWindowTitle);
    if (desktopWindow_ != 0) desktopPoll_.start();
    const std::filesystem::path setup = DefaultSetupFile(options_.systemDir);
    std::error_code ec;
    // The error_code overload keeps exists from throwing; an empty systemDir skips the default
    // setup altogether.
    if (!options_.systemDir.empty() && std::filesystem::exists(setup, ec)) {
        try {
            // A broken default setup only shows an error box; start-up continues.
            LoadSetup(setup);
        } catch (const std::exception& e) {
            ShowErrorBox(e.what());
        }
    }
}

void TfrmMain::Run() {
    QCoreApplication::processEvents();  // the arrivals posted while registering run here
    discovery_.CheckCardStates();
    if (QuitRequested()) return;
    // Without a tray icon Run ends without entering the loop.
    if (!tray_.AddTrayIcon(kTrayTooltip)) return;
    // QuitRequested is checked once more right before the loop is entered.
    if (!QuitRequested()) loop_.exec();
    tray_.RemoveTrayIcon();
}

// ---- menus

QAction* TfrmMain::AddRow(QMenu& menu, const QString& caption, int tag, void (TfrmMain::*handler)()) {
    // A "-" caption makes a separator; it still gets the tag as data.
    QAction* action = caption == "-" ? menu.addSeparator() : menu.addAction(caption);
    action->setData(tag);
    if (handler != nullptr) {
        // Remembering the handler per action lets CopyMenu connect each copy to the same member
        // function.
        handlers_[action] = handler;
        connect(action, &QAction::triggered, this, handler);
    }
    return action;
}

void TfrmMain::SetupMenus() {
    template_.clear();
    AddRow(template_, "Einstellungen", 0, &TfrmMain::Settings);
    AddRow(template_, "-", 0, nullptr);
    AddRow(template_, "Setup laden ...", 0, &TfrmMain::LoadSetupCommand);
    AddRow(template_, "Setup speichern ...", 0, &TfrmMain::SaveSetupCommand);
    // Hidden here, and RebuildCardMenu keeps the matching popup row hidden because it copies the
    // template's visibility.
    AddRow(template_, "-", 0, nullptr)->setVisible(false);
    QAction* onTopTemplate = AddRow(template_, "Immer im Vordergrund", kOnTopTag, &TfrmMain::ToggleStayOnTop);
    onTopTemplate->setObjectName("mnOnTopTemplate");
    onTopTemplate->setCheckable(true);
    // Only the popup's copy is enabled, at the end of SetupMenus; the template entry just mirrors
    // its check state.
    onTopTemplate->setEnabled(false);
    AddRow(template_, "Fensterpositionen wiederherstellen", 0, &TfrmMain::ResetWindowPositions);
    AddRow(template_, "-", 0, nullptr);
    AddRow(template_, "TAVRIN Info Center", 0, nullptr)->setVisible(false);
    AddRow(template_, "Info", 0, &TfrmMain::About);
    AddRow(template_, "-", 0, nullptr);
    AddRow(template_, "Beenden", 0, &TfrmMain::ExitProgram);

    popup_.clear();
    // CopyMenu also points onTop_ at the popup's on-top copy, which ReadStayOnTop needs.
    CopyMenu(template_, popup_);

    windowsMenu_.clear();
    AddRow(windowsMenu_, "Setup laden ...", 0, &TfrmMain::LoadSetupCommand);
    AddRow(windowsMenu_, "Setup speichern ...", 0, &TfrmMain::SaveSetupCommand);
    AddRow(windowsMenu_, "Status", 0, nullptr)->setVisible(false);
    AddRow(windowsMenu_, "Einstellungen", 0, &TfrmMain::Settings);
    AddRow(windowsMenu_, "-", 0, nullptr);
    AddRow(windowsMenu_, "Info", 0, &TfrmMain::About);

    // This has to run after CopyMenu, because it returns early while onTop_ is null.
    ReadStayOnTop();
    if (onTop_ != nullptr) onTop_->setEnabled(true);
    RebuildCardMenu();
}

void TfrmMain::CopyMenu(const QMenu& from, QMenu& to) {
    for (const QAction* source : from.actions()) {
        const auto handler = handlers_.find(source);
        QAction* copy = AddRow(to, source->isSeparator() ? QString("-") : source->text(), source->data().toInt(),
                               handler != handlers_.end() ? handler->second : nullptr);
        copy->setEnabled(source->isEnabled());
        copy->setVisible(source->isVisible());
        copy->setCheckable(source->isCheckable());
        // The copy carrying kOnTopTag becomes onTop_; if several carry it, the last one copied
        // wins.
        if (source->data().toInt() == kOnTopTag) {
            copy->setObjectName("mnOnTop");
            onTop_ = copy;
        }
        // Submenus are copied recursively into new menus owned by the target menu.
        if (source->menu() != nullptr) {
            auto* sub = new QMenu(source->text(), &to);
            CopyMenu(*source->menu(), *sub);
            copy->setMenu(sub);
        }
    }
}

void TfrmMain::RebuildCardMenu() {
    // actions() returns a copy of the list, so removing entries while looping is fine.
    for (QAction* action : popup_.actions()) {
        if (action->data().toInt() == kCardEntryTag) {
            popup_.removeAction(action);
            delete action->menu();  // the submenu's own action goes with it
        }
    }
    const bool anyReady = !discovery_.ReadyCards().empty();
    const QList<QAction*> rows = popup_.actions();
    const QList<QAction*> templateRows = template_.actions();
    // With the old card submenus removed, popup rows line up with template rows by position. Rows
    // 0 to 8 show only when a card is ready and the template row is visible. The rows after them
    // (Info, a separator, Beenden) stay as copied. With no ready card, only those last rows
    // remain.
    for (int i = 0; i < 9 && i < rows.size(); ++i) rows[i]->setVisible(templateRows[i]->isVisible() && anyReady);
    // Each card submenu is inserted before the same first row, so the card submenus appear on top
    // in ReadyCards order.
    QAction* before = popup_.actions().isEmpty() ? nullptr : popup_.actions().front();
    for (TCardInst* card : discovery_.ReadyCards()) {
        // Cards listed but not in the ready state get no submenu.
        if (card->Hardware->HardwareState != tcif::kStateReady) continue;
        auto* sub = new QMenu(QString::fromStdString(tcif::NameOf(*card->Hardware)), &popup_);
        const std::pair<const char*, ToolKind> entries[] = {
            {"Mixer", ToolKind::Mixer}, {"Ausgangssteuerung", ToolKind::Outputs}, {"Status", ToolKind::Status}};
        for (const auto& [caption, kind] : entries) {
            QAction* entry = sub->addAction(caption);
            entry->setData(QVariant::fromValue(static_cast<qulonglong>(reinterpret_cast<std::uintptr_t>(card))));
            // The init-capture copies the structured binding, so each entry opens its own kind of
            // window.
            connect(entry, &QAction::triggered, this, [this, card, kind = kind] { ShowToolWindow(card, kind); });
        }
        QAction* holder = sub->menuAction();
        holder->setData(kCardEntryTag);
        popup_.insertAction(before, holder);
    }
}

void TfrmMain::ShowPopupMenu() {
    if (!showPopupMenu_) return;
    QWidget* front = QApplication::activeWindow();
    // Some window is activated before the popup opens; the tray's fallback window is used when the
    // application has no active window.
    if (front == nullptr) front = tray_.FallbackWindow();
    if (front != nullptr) front->activateWindow();
    popup_.popup(QCursor::pos());
}

void TfrmMain::OnTrayNotify(int mouseMessage) {
    // While the settings box is up, tray clicks are ignored.
    if (settingsOpen_) return;
    // Only these two mouse messages open the menu; any other is ignored.
    if (mouseMessage == 0x201 || mouseMessage == 0x204) ShowPopupMenu();
}

// ---- tool windows

std::vector<TfrmRoot*> TfrmMain::ToolWindows() const {
    // A snapshot without deleted windows, so callers can close windows while looping over it.
    std::vector<TfrmRoot*> windows;
    for (const auto& window : toolWindows_) {
        if (window) windows.push_back(window.data());
    }
    return windows;
}

bool TfrmMain::IsReady(const TCardInst* card) const {
    const auto& ready = discovery_.ReadyCards();
    return std::find(ready.begin(), ready.end(), card) != ready.end();
}

TfrmRoot* TfrmMain::OpenToolWindow(TCardInst* card, ToolKind kind, bool bringToFront) {
    // Pending messages are processed below: a card may go meanwhile, and its windows with it.
    for (TfrmRoot* found : ToolWindows()) {
        // At most one window is looked for per card and kind; the first match is used.
        if (found->WindowClass() != kind || found->Card() != card) continue;
        QPointer<TfrmRoot> window(found);
        if (bringToFront) {
            // Clears only the minimized bit and keeps the other state flags.
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
            QCoreApplication::processEvents();
            // The QPointer turns null if processing events deleted the window.
            if (!window) return nullptr;
            window->show();
            window->raise();
            window->activateWindow();
        }
        return window.data();
    }
    // The timer is stopped so that no meter is read while the window is being made. The guard
    // below restarts it on every exit path, and this is the only place where it is ever started.
    meterTimer_.stop();
    QCoreApplication::processEvents();
    // The meter timer runs again however the window's making ends.
    struct RestartTimer {
        QTimer& timer;
        ~RestartTimer() { timer.start(); }
    } restart{meterTimer_};
    // Checked after processEvents, since the card may have left the ready list meanwhile.
    if (!IsReady(card)) return nullptr;
    // Made with new and tracked by a QPointer; it is freed by CloseToolWindow, the destructor, or
    // the catch below.
    auto* window = new ToolWindowStandin(kind, this, options_.registry);
    try {
        window->SetCardList(discovery_.ReadyCards());
        // The window's buttons post to this form, taken in order after what is queued already.
        window->SetPostToOwner([this](std::uint32_t message, std::int64_t lParam) {
            QMetaObject::invokeMethod(this, [this, message, lParam] { HandleMessage(message, 0, lParam); },
                                      Qt::QueuedConnection);
        });
        window->SelectCard(card);
        window->SetMeterInterval(40);
        // A new window takes the current checked state of the popup entry.
        window->SetStayOnTop(StayOnTopChecked());
        if (bringToFront) {
            window->show();
            window->raise();
        } else {
            // A hidden window is only prepared with ShowTimeInit, not shown.
            window->ShowTimeInit();
        }
        toolWindows_.emplace_back(window);
        // Status windows attach no meter; MeterTick skips them too.
        if (kind != ToolKind::Status) MeterAttach(*card->Hardware, card->MeterBlock);
    } catch (...) {
        // The failed window is removed from the list, along with any null entries, before it is
        // deleted.
        std::erase_if(toolWindows_, [&](const QPointer<TfrmRoot>& w) { return w.data() == window || !w; });
        delete window;
        throw;
    }
    // processEvents below may delete the window; the QPointer then yields null.
    const QPointer<TfrmRoot> made(window);
    QCoreApplication::processEvents();
    return made.data();
}

void TfrmMain::ShowToolWindow(TCardInst* card, ToolKind kind) {
    try {
        // Errors while making the window are shown in a box and not passed on.
        OpenToolWindow(card, kind, true);
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    }
}

void TfrmMain::CloseToolWindow(TfrmRoot* window) {
    // A window closed meanwhile (its card went while messages were processed) is not ours any more.
    const auto open = ToolWindows();
    if (window == nullptr || std::find(open.begin(), open.end(), window) == open.end()) return;
    // The window leaves the list before it is closed, so any ToolWindows() call during closing no
    // longer sees it.
    std::erase_if(toolWindows_, [&](const QPointer<TfrmRoot>& w) { return w.data() == window || !w; });
    window->CloseWindow();
    delete window;
    QCoreApplication::processEvents();
}

void TfrmMain::CloseToolWindowsOf(TCardInst& card) {
    // The loop runs over a snapshot, so closing windows inside it does not disturb the iteration.
    for (TfrmRoot* window : ToolWindows()) {
        if (window->Card() == &card) CloseToolWindow(window);
    }
}

void TfrmMain::ReadyCardsChanged() {
    // Every open window gets the new card list before the popup's card submenus are rebuilt.
    for (TfrmRoot* window : ToolWindows()) window->SetCardList(discovery_.ReadyCards());
    RebuildCardMenu();
}

// Each ready card is read at most once per tick. A card is read only if at least one of its
// windows is visible and not a Status window. For example, a card with visible mixer and outputs
// windows gets one MeterRead.
void TfrmMain::MeterTick() {
    for (TCardInst* card : discovery_.ReadyCards()) {
        if (card->Hardware->HardwareState != tcif::kStateReady) continue;
        for (TfrmRoot* window : ToolWindows()) {
            if (window->Card() == card && window->WindowClass() != ToolKind::Status && window->isVisible()) {
                MeterRead(*card->Hardware, card->MeterBlock);
                break;
            }
        }
    }
}

// ---- commands

void TfrmMain::Settings() {
    // The settings box needs the config block of the first card in the ready state; with no such
    // card, or a failed read, nothing opens.
    TCardInst* first = nullptr;
    for (TCardInst* card : discovery_.ReadyCards()) {
        if (card->Hardware->HardwareState == tcif::kStateReady) {
            first = card;
            break;
        }
    }
    if (first == nullptr || !ReadConfigBlock(*first->Hardware, first->ConfigBlock)) return;
    // The flag stays set for the modal box, so tray clicks cannot open the popup meanwhile.
    settingsOpen_ = true;
    ShowSettingsDialogStandin(desktopWindow_);
    settingsOpen_ = false;
}

void TfrmMain::About() { ShowAboutBoxStandin(desktopWindow_); }

void TfrmMain::LoadSetupCommand() {
    const QString filter = "Corvel MK Setup Files (*.mxi);;All files (*.*)";
    // A cancelled dialog gives an empty name, and nothing is loaded.
    const QString file = QFileDialog::getOpenFileName(nullptr, "Load Corvel MK Setup", {}, filter);
    if (file.isEmpty()) return;
    try {
        LoadSetup(file.toStdString());
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    }
}

void TfrmMain::SaveSetupCommand() {
    const QString filter = "Corvel MK Setup Files (*.mxi);;All files (*.*)";
    QString file = QFileDialog::getSaveFileName(nullptr, "Save Corvel MK Setup", {}, filter);
    if (file.isEmpty()) return;
    // The extension is added only when the name has no dot anywhere: "setup" becomes "setup.mxi",
    // while "a.b/setup" is left unchanged.
    if (!file.contains('.')) file += ".mxi";
    try {
        SaveSetup(file.toStdString());
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    }
}

void TfrmMain::ReadHotkeyFrom(TConfig& config) {
    // The old hotkey is always dropped first, so a setup without a hotkey leaves none registered.
    hotkey_.Unregister();
    try {
        const HotkeySetting setting = ReadHotkey(config, this);
        if (!setting.Wanted()) return;
        if (!X11Hotkey::Available()) {
            // The static flag prints the notice once per process.
            static bool told = false;
            if (!told) {
                std::cerr << "corvelmknt: the setup's hotkey is not registered: the program does not run on an X server"
                          << std::endl;
                told = true;
            }
            return;
        }
        std::string error;
        // A registration failure is turned into EConfigError so it reaches the same error box as a
        // bad setting.
        if (!hotkey_.Register(setting.modifiers, setting.key, error)) throw EConfigError(error);
    } catch (const EConfigError& e) {
        // The error is shown and not passed on, so the setup load continues.
        Box(e.what(), "Corvel MK Error", cvdesktop::MB_OK | cvdesktop::MB_ICONERROR);
    }
}

std::vector<QPointer<TfrmRoot>> TfrmMain::OpenWindowsForSetup() {
    std::vector<QPointer<TfrmRoot>> created;
    try {
        // The ready list is copied because OpenToolWindow processes events, and the list may
        // change meanwhile.
        for (TCardInst* card : std::vector<TCardInst*>(discovery_.ReadyCards())) {
            for (ToolKind kind : {ToolKind::Mixer, ToolKind::Outputs}) {
                // A card that left the list gets no further windows; the loop moves on to the next
                // card.
                if (!IsReady(card)) break;  // gone while an earlier window was made
                const auto windows = ToolWindows();
                const bool open = std::any_of(windows.begin(), windows.end(), [&](TfrmRoot* w) {
                    return w->Card() == card && w->WindowClass() == kind;
                });
                if (!open) {
                    // Only windows actually made here are recorded, so only those are closed
                    // afterwards.
                    if (TfrmRoot* window = OpenToolWindow(card, kind, false)) created.emplace_back(window);
                }
            }
        }
    } catch (...) {
        // Windows made before the failure are closed before the exception is passed on.
        CloseWindowsForSetup(created);
        throw;
    }
    return created;
}

void TfrmMain::CloseWindowsForSetup(const std::vector<QPointer<TfrmRoot>>& windows) {
    for (const QPointer<TfrmRoot>& window : windows) {
        // The QPointer skips windows that are gone already.
        if (window) CloseToolWindow(window.data());
    }
}

// Every ready card's windows, in the order of ReadyCards and, per card, in the order they were made.
template <typename Each>
static void ForEachCardWindow(const std::vector<TCardInst*>& cards, const std::vector<TfrmRoot*>& windows, Each each) {
    // Windows are grouped by card in ReadyCards order; windows of cards not in the list are
    // skipped.
    for (TCardInst* card : cards) {
        for (TfrmRoot* window : windows) {
            if (window->Card() == card) each(*window);
        }
    }
}

void TfrmMain::LoadSetup(const std::filesystem::path& file) {
    std::error_code ec;
    // A missing file fails before the store is read or any window is made.
    if (!std::filesystem::exists(file, ec)) throw EConfigError("LoadSetup: Could not load file " + file.string());
    // The file is read before any window is made: one that cannot be read changes nothing.
    auto config = TConfig::CreateForFile(file, this, kSetupRootSection);
    const std::vector<QPointer<TfrmRoot>> created = OpenWindowsForSetup();
    try {
        ReadHotkeyFrom(*config);
        // The windows made by OpenWindowsForSetup are in ToolWindows() here, so they load too.
        ForEachCardWindow(discovery_.ReadyCards(), ToolWindows(), [&](TfrmRoot& window) { window.LoadFromSetup(*config); });
        // Problems are logged after all windows have loaded; the affected values keep their
        // defaults.
        for (const std::string& problem : config->Store().Problems()) {
            std::cerr << "corvelmknt: " << file.string() << ": " << problem << "; its default is used" << std::endl;
        }
    } catch (...) {
        // On both paths the store is released first and the extra windows are closed after it.
        config.reset();
        CloseWindowsForSetup(created);
        throw;
    }
    config.reset();
    CloseWindowsForSetup(created);
}

void TfrmMain::SaveSetup(const std::filesystem::path& file) {
    // Written from scratch: the new file replaces the old one whole once it is complete, so a save that
    // fails leaves the old file as it was.
    const std::vector<QPointer<TfrmRoot>> created = OpenWindowsForSetup();
    try {
        // The store is created inside the try block, so a failure to create it also closes the
        // extra windows.
        auto config = TConfig::CreateForNewFile(file, this, kSetupRootSection);
        ForEachCardWindow(discovery_.ReadyCards(), ToolWindows(), [&](TfrmRoot& window) { window.SaveToSetup(*config); });
        config->Flush();
    } catch (...) {
        CloseWindowsForSetup(created);
        throw;
    }
    CloseWindowsForSetup(created);
}

// False until the popup's on-top entry exists.
bool TfrmMain::StayOnTopChecked() const { return onTop_ != nullptr && onTop_->isChecked(); }

void TfrmMain::ToggleStayOnTop() {
    // Nothing happens while the entry is missing or disabled.
    if (onTop_ == nullptr || !onTop_->isEnabled()) return;
    // The entry's own click has checked it already; the template entry follows it.
    const bool onTop = onTop_->isChecked();
    for (QAction* action : template_.actions()) {
        if (action->data().toInt() == kOnTopTag) action->setChecked(onTop);
    }
    for (TfrmRoot* window : ToolWindows()) window->SetStayOnTop(onTop);
}

void TfrmMain::ApplyStayOnTop() {
    // Inactive windows are handled first and the active window last.
    QWidget* active = QApplication::activeWindow();
    for (TfrmRoot* window : ToolWindows()) {
        if (window->StayOnTop() && window != active) window->SetStayOnTop(true);
    }
    if (auto* tool = qobject_cast<TfrmRoot*>(active); tool != nullptr && tool->StayOnTop()) tool->SetStayOnTop(true);
}

void TfrmMain::ReadStayOnTop() {
    // Without a registry nothing is read, and the entries stay unchecked.
    if (options_.registry == nullptr || onTop_ == nullptr) return;
    auto config = TConfig::CreateForRegistry(*options_.registry, "HKEY_CURRENT_USER", this, kFormName, kUserKey);
    onTop_->setChecked(config->ReadBool("mnOnTop", false));
    for (QAction* action : template_.actions()) {
        // The template entry is read from its own value name, separately from the popup entry.
        if (action->data().toInt() == kOnTopTag) action->setChecked(config->ReadBool("mnOnTopTemplate", false));
    }
}

void TfrmMain::SaveStayOnTop() {
    // This runs from the destructor, so config errors are only logged, never thrown.
    if (options_.registry == nullptr || onTop_ == nullptr) return;
    try {
        auto config = TConfig::CreateForRegistry(*options_.registry, "HKEY_CURRENT_USER", this, kFormName, kUserKey);
        config->WriteBool("mnOnTop", onTop_->isChecked());
        for (QAction* action : template_.actions()) {
            if (action->data().toInt() == kOnTopTag) config->WriteBool("mnOnTopTemplate", action->isChecked());
        }
    } catch (const EConfigError& e) {
        std::cerr << "corvelmknt: " << e.what() << std::endl;
    }
}

void TfrmMain::ResetWindowPositions() {
    try {
        // Open windows are reset in place; the loop below covers the rest.
        for (TfrmRoot* window : ToolWindows()) window->ResetPosition();
        // Closed windows' stored positions are reset too: each is made hidden, reset and closed again.
        for (TCardInst* card : std::vector<TCardInst*>(discovery_.ReadyCards())) {
            for (ToolKind kind : {ToolKind::Mixer, ToolKind::Outputs, ToolKind::Status}) {
                const auto windows = ToolWindows();
                const bool open = std::any_of(windows.begin(), windows.end(), [&](TfrmRoot* w) {
                    return w->Card() == card && w->WindowClass() == kind;
                });
                // Windows already open were reset above, and cards no longer ready are skipped.
                if (open || !IsReady(card)) continue;
                if (TfrmRoot* window = OpenToolWindow(card, kind, false)) {
                    window->ResetPosition();
                    // Closing keeps the position that was just reset, so the reset stays stored.
                    CloseToolWindow(window);
                }
            }
        }
    } catch (const std::exception& e) {
        ShowErrorBox(e.what());
    }
}

void TfrmMain::OnHotkeyPressed() {
    // With no ready card the hotkey does nothing; otherwise it opens the first card's mixer.
    if (discovery_.ReadyCards().empty()) return;
    ShowToolWindow(discovery_.ReadyCards().front(), ToolKind::Mixer);
}

void TfrmMain::ExitProgram() {
    // This guards against running twice, for example a WM_CLOSE followed by WM_ENDSESSION.
    if (exiting_) return;
    exiting_ = true;
    for (TfrmRoot* window : ToolWindows()) CloseToolWindow(window);
    // Setting the flag stops PollDesktop's draining and keeps Run from entering its loop.
    discovery_.QuitRequested = true;
    loop_.quit();
}

// ---- messages

TCardInst* TfrmMain::CardAt(std::int64_t lParam) const {
    // The card is compared by its address only: a number another program sent is never followed.
    for (TCardInst* card : discovery_.ReadyCards()) {
        // The address is only compared, never dereferenced.
        if (static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(card)) == lParam) return card;
    }
    return nullptr;
}

void TfrmMain::HandleMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
    switch (message) {
    case cvdesktop::WM_CLOSE: ExitProgram(); break;
    case WM_METER_TICK: MeterTick(); break;
    case WM_TRAY_NOTIFY: OnTrayNotify(static_cast<int>(lParam)); break;
    case WM_CHECK_CARDS: discovery_.CheckCardStates(); break;
    case WM_SHOW_OUTPUTS:
    case WM_SHOW_MIXER:
    case WM_SHOW_STATUS:
        // An address that matches no ready card is ignored.
        if (TCardInst* card = CardAt(lParam)) {
            const ToolKind kind = message == WM_SHOW_MIXER ? ToolKind::Mixer
                                  : message == WM_SHOW_OUTPUTS ? ToolKind::Outputs
                                                               : ToolKind::Status;
            ShowToolWindow(card, kind);
        }
        break;
    case WM_WINDOWS_MENU: windowsMenu_.popup(QCursor::pos()); break;
    case WM_RESTORE_ONTOP: ApplyStayOnTop(); break;
    case WM_LOAD_SETUP_FILE:
        // The file name would lie in the sender's memory, which no other process can read.
        std::cerr << "corvelmknt: WM_LOAD_SETUP_FILE from another program is not taken (its file name is not "
                     "readable here)"
                  << std::endl;
        break;
    case WM_HOTKEY: OnHotkeyPressed(); break;
    case WM_ENDSESSION:
        // Only a nonzero wParam ends the program; zero is ignored.
        if (wParam != 0) ExitProgram();
        break;
    default: break;
    }
}

void TfrmMain::PollDesktop() {
    // A zero timeout drains every queued message without blocking.
    while (std::optional<cvdesktop::Message> message = cvdesktop::GetMessage(std::chrono::milliseconds(0))) {
        // Messages for other windows are finished without being handled.
        if (message->hwnd == desktopWindow_) HandleMessage(message->message, message->wParam, message->lParam);
        cvdesktop::finishMessage(*message);
        // Draining stops as soon as a handled message has asked the program to quit.
        if (QuitRequested()) break;
    }
}

// ---- boxes and the rest the state check asks for

int TfrmMain::Box(const std::string& text, const std::string& caption, std::uint32_t type) {
    const int answer = cvdesktop::MessageBox(desktopWindow_, text, caption, type);
    // A result of 0 means the box could not be shown, so the text goes to stderr instead.
    if (answer == 0) std::cerr << "corvelmknt: " << caption << ": " << text << std::endl;
    return answer;
}

void TfrmMain::ShowErrorBox(const std::string& text) {
    Box(text, std::string(kApplicationTitle) + kErrorCaptionSuffix, cvdesktop::MB_OK | cvdesktop::MB_ICONERROR);
}

void TfrmMain::ShowInitErrorBox(const std::string& text, const std::string& caption) {
    // Owner 0, since this is used at start-up, possibly before the desktop window exists.
    cvdesktop::MessageBox(0, text, caption, cvdesktop::MB_OK | cvdesktop::MB_ICONERROR);
}

bool TfrmMain::AskFirmwareUpload(const std::string& text) {
    // Only a Yes answer returns true.
    return Box(text, "Error", cvdesktop::MB_YESNO | cvdesktop::MB_ICONERROR) == cvdesktop::IDYES;
}

bool TfrmMain::AskRestart(const std::string& text) {
    return Box(text, kApplicationTitle, cvdesktop::MB_YESNO | cvdesktop::MB_ICONINFORMATION) == cvdesktop::IDYES;
}

DiscoveryHost::UploadResult TfrmMain::UploadFirmware(const std::vector<TCardInst*>&) {
    // UploadFirmwareStandin returns false, so this gives Failed.
    return UploadFirmwareStandin(desktopWindow_) ? UploadResult::Succeeded : UploadResult::Failed;
}

void TfrmMain::RestartWindows() {
    // The shutdown privilege is requested before the reboot request.
    cvshell::AdjustTokenPrivilege(cvshell::SE_SHUTDOWN_NAME, true);
    // A refused reboot request is only logged.
    if (!cvshell::ExitWindowsEx(cvshell::EWX_REBOOT | cvshell::EWX_FORCE, 0)) {
        std::cerr << "corvelmknt: the restart could not be asked for" << std::endl;
    }
}

// This blocks the form's thread; no events run while it sleeps.
void TfrmMain::Wait(std::uint32_t milliseconds) { QThread::msleep(milliseconds); }

}  // namespace cvpanel
