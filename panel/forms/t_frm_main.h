// TfrmMain: the main form, never shown. It binds to the core interface through its window-free half
// (CardDiscovery), owns the notification-area icon with its popup menu (the template menu copied, one submenu per
// ready card on top), the windows menu, every tool window, the stay-on-top state, the system hotkey of the setup
// file, and the message interface through which other programs reach the panel: a desktop window of class
// "TfrmMain" titled "Corvel MK" whose messages are taken every few milliseconds.
#pragma once

#include "os/desktop/windows.h"
#include "os/registry/registry.h"
#include "panel/core/cards/card_discovery.h"
#include "panel/core/config/t_config.h"
#include "panel/forms/panel_messages.h"
#include "panel/forms/t_frm_root.h"
#include "panel/forms/tray_icon.h"
#include "panel/forms/x11_hotkey.h"

#include <QEventLoop>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace cvpanel {

// The Tag of the card submenus and of the stay-on-top entries.
inline constexpr int kCardEntryTag = 0x7EFEFEFE;
inline constexpr int kOnTopTag = -1;

class TfrmMain : public QWidget, public DiscoveryHost {
    Q_OBJECT
public:
    struct Options {
        CoreInterfaceCalls core = CoreInterfaceCalls::Library();
        // The prefix's registry: stay-on-top state and the popup setting (nothing is remembered without one).
        cvreg::Registry* registry = nullptr;
        // The Windows system folder of the prefix, where the default setup lies.
        std::filesystem::path systemDir;
        // A real notification area when the desktop has one (tests use the fallback window).
        bool allowTray = true;
    };

    explicit TfrmMain(Options options);
    // Shutdown: the stay-on-top state saved, meters released, the core interface ended.
    ~TfrmMain() override;

    // Start step 4: binding, menus, the card lists, the default setup. QuitRequested when the program ends.
    void Create();
    // Steps 5 to 8: pending messages, the card state check, the icon and the message loop.
    void Run();
    bool QuitRequested() const { return discovery_.QuitRequested; }

    CardDiscovery& Discovery() { return discovery_; }
    QMenu* Popup() { return &popup_; }
    QMenu* WindowsPopup() { return &windowsMenu_; }
    QMenu* TemplateMenu() { return &template_; }
    TrayIcon& Tray() { return tray_; }
    cvdesktop::Hwnd DesktopWindow() const { return desktopWindow_; }
    X11Hotkey& Hotkey() { return hotkey_; }
    bool StayOnTopChecked() const;

    // The message interface (the desktop's messages and the tool windows' posts).
    void HandleMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);
    void OnTrayNotify(int mouseMessage);
    // The card's window of that kind, made (hidden unless brought to the front) when there is none; a window
    // that fails while it is made is freed and the error passed on. Null when the card went while pending
    // messages were processed.
    TfrmRoot* OpenToolWindow(TCardInst* card, ToolKind kind, bool bringToFront);
    std::vector<TfrmRoot*> ToolWindows() const;
    // Closes the window (it keeps its position) and frees it.
    void CloseToolWindow(TfrmRoot* window);
    // Every ready card's windows load themselves from the file / save themselves into it (windows made for
    // this are closed again, also on failure). Raise EConfigError with the reason; a file that cannot be read
    // changes nothing, and a save that cannot be written leaves the old file as it was.
    void LoadSetup(const std::filesystem::path& file);
    void SaveSetup(const std::filesystem::path& file);
    void ToggleStayOnTop();
    void ResetWindowPositions();
    void OnHotkeyPressed();
    void ExitProgram();

    // DiscoveryHost
    void ShowErrorBox(const std::string& text) override;
    void ShowInitErrorBox(const std::string& text, const std::string& caption) override;
    bool AskFirmwareUpload(const std::string& text) override;
    bool AskRestart(const std::string& text) override;
    UploadResult UploadFirmware(const std::vector<TCardInst*>& cards) override;
    void DiscardSettingsDialog() override {}
    void RestartWindows() override;
    void Exit() override { ExitProgram(); }
    void Wait(std::uint32_t milliseconds) override;
    void ReadyCardsChanged() override;
    void CloseToolWindowsOf(TCardInst& card) override;

private:
    void SetupMenus();
    void CopyMenu(const QMenu& from, QMenu& to);
    void RebuildCardMenu();
    void ShowPopupMenu();
    void Settings();
    void About();
    void LoadSetupCommand();
    void SaveSetupCommand();
    void ApplyStayOnTop();
    void ReadStayOnTop();
    void SaveStayOnTop();
    void ReadHotkeyFrom(TConfig& config);
    // The mixer and outputs windows a setup needs and no card has open, made hidden; closed again afterwards.
    std::vector<QPointer<TfrmRoot>> OpenWindowsForSetup();
    void CloseWindowsForSetup(const std::vector<QPointer<TfrmRoot>>& windows);
    bool IsReady(const TCardInst* card) const;
    // The menus' and messages' way to a window: an error is shown, not passed on.
    void ShowToolWindow(TCardInst* card, ToolKind kind);
    void PollDesktop();
    void MeterTick();
    TCardInst* CardAt(std::int64_t lParam) const;
    int Box(const std::string& text, const std::string& caption, std::uint32_t type);
    QAction* AddRow(QMenu& menu, const QString& caption, int tag, void (TfrmMain::*handler)());

    Options options_;
    CardDiscovery discovery_;
    QMenu template_;
    QMenu popup_;
    QMenu windowsMenu_;
    QAction* onTop_ = nullptr;
    std::map<const QAction*, void (TfrmMain::*)()> handlers_;  // the template's click handlers
    bool showPopupMenu_ = true;
    bool settingsOpen_ = false;
    bool exiting_ = false;
    TrayIcon tray_;
    X11Hotkey hotkey_;
    std::vector<QPointer<TfrmRoot>> toolWindows_;
    QTimer meterTimer_;
    QTimer desktopPoll_;
    cvdesktop::Hwnd desktopWindow_ = 0;
    QEventLoop loop_;
};

}  // namespace cvpanel
