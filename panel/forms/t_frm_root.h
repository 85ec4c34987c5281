// TfrmRoot: the base of every tool window (mixer, outputs, status). It binds the window to one card at a time,
// keeps its position in the user's registry (under its window name, or its component name when it has none),
// its stay-on-top state in the title bar frame, saves and loads itself into setup files and snapshot slots
// through its frames (core/windows), and writes snapshot 255 when it goes. The strips and their controls are
// the later windows' own.
#pragma once

#include "os/registry/registry.h"
#include "panel/core/cards/t_card_inst.h"
#include "panel/core/config/t_config.h"
#include "panel/core/windows/titlebar_frame.h"
#include "panel/core/windows/window_placement.h"
#include "panel/core/windows/window_setup.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cvpanel {

enum class ToolKind { Mixer, Outputs, Status };

const char* ToolKindName(ToolKind kind);  // "Mixer", "Outputs", "Status"

class TfrmRoot : public QWidget {
    Q_OBJECT
public:
    // `componentName` names the form ("frmMixer"); `design` is where it stands before anything is stored.
    // Without a registry nothing is kept.
    TfrmRoot(ToolKind windowClass, const char* componentName, const WindowGeometry& design, QWidget* owner,
             cvreg::Registry* registry);
    // Writes snapshot 255 (a failure is said on standard error).
    ~TfrmRoot() override;

    ToolKind WindowClass() const { return windowClass_; }
    TCardInst* Card() const { return card_; }
    TCardInst* FirstCard() const { return firstCard_; }
    const std::string& WindowName() const { return setup_.WindowName; }
    std::int32_t ClockMode() const { return setup_.ClockMode; }
    // The registry section of the window's position: its window name, or its component name.
    std::string PlacementSection() const;

    void SetCardList(std::vector<TCardInst*> cards) { cards_ = std::move(cards); }
    const std::vector<TCardInst*>& CardList() const { return cards_; }
    // Binds the window to `card`: its window name and clock mode follow the card.
    void SelectCard(TCardInst* card);
    void SetClockMode(std::int32_t mode) { setup_.ClockMode = mode; }
    void SetMeterInterval(int milliseconds) { meterInterval_ = milliseconds; }
    int MeterInterval() const { return meterInterval_; }
    void SetStayOnTop(bool onTop);
    bool StayOnTop() const { return stayOnTop_; }
    TitlebarFrame& TitleBar() { return titlebar_; }

    // What showing the window does (also run for a window made without being shown): its stored position and,
    // the first time, the layout of snapshot 255.
    void ShowTimeInit();
    bool ShownOnce() const { return shownOnce_; }
    // The window's buttons reach the main form by its messages, with the window's card as lParam
    // (WM_WINDOWS_MENU, WM_SHOW_OUTPUTS, WM_SHOW_MIXER, WM_SHOW_STATUS, WM_MIC_CONTROL); `post` queues them.
    using PostToOwner = std::function<void(std::uint32_t message, std::int64_t lParam)>;
    void SetPostToOwner(PostToOwner post) { postToOwner_ = std::move(post); }
    void SetupClick();
    void btnOutputsClick();
    void btnMixerClick();
    void btnStatusClick();
    void btnMicControlClick();

    // Closing: back to the first card, then the position saved. The caller frees the window.
    void CloseWindow();
    void ResetPosition();

    // Raise EConfigError as the store does.
    void SaveToSetup(TConfig& config) { setup_.SaveToSetup(config); }
    void LoadFromSetup(TConfig& config) { setup_.LoadFromSetup(config); }
    void SaveSnapshotNr(int slot);
    bool LoadSnapShotNr(int slot);
    bool LoadLayoutSnapShotNr(int slot);

    WindowGeometry Geometry() const;
    void ApplyGeometry(const WindowGeometry& geometry);

protected:
    // The window name for a card ("Mixer#1"); empty for a window that has none.
    virtual std::string WindowNameFor(const TCardInst& card) const = 0;
    // Whether a strip takes part in value loads.
    virtual bool Accepts(const WindowFrame& frame) const = 0;
    virtual void CardSelected() {}

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Report(const std::string& what, const std::vector<std::string>& problems) const;
    void Post(std::uint32_t message) const;

    ToolKind windowClass_;
    cvreg::Registry* registry_;
    TCardInst* card_ = nullptr;
    TCardInst* firstCard_ = nullptr;
    std::vector<TCardInst*> cards_;
    PostToOwner postToOwner_;
    TitlebarFrame titlebar_;
    WindowSetup setup_;
    int meterInterval_ = 40;
    bool stayOnTop_ = false;
    bool shownOnce_ = false;
    bool hints_ = true;
};

}  // namespace cvpanel
