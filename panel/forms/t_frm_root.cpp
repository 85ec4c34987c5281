/*
 * Gives each tool window its card binding, stored position, stay-on-top state and snapshots, all
 * written to a registry; without a registry none of this is kept. The constructor stores the
 * design position as the defaults under the component name. Each show that does not come from the
 * window system loads the stored position, and the first one also loads the layout of the window's
 * own snapshot slot. Closing first rebinds the first card, then saves the position under the
 * window name, then schedules deletion; the destructor then saves that slot. The title bar frame
 * reports its on-top button through a callback, and the setup's accept test calls the derived
 * Accepts when invoked.
 */
#include "panel/forms/t_frm_root.h"

#include "panel/core/windows/snapshots.h"
#include "panel/forms/panel_messages.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QShowEvent>

#include <iostream>

namespace cvpanel {

const char* ToolKindName(ToolKind kind) {
    switch (kind) {
    case ToolKind::Mixer: return "Mixer";
    case ToolKind::Outputs: return "Outputs";
    case ToolKind::Status: return "Status";
    }
    // Only reached for a value outside the three enumerators, which gets an empty name.
    return "";
}

TfrmRoot::TfrmRoot(ToolKind windowClass, const char* componentName, const WindowGeometry& design, QWidget* owner,
                   cvreg::Registry* registry)
    : QWidget(owner, Qt::Window),
      windowClass_(windowClass),
      registry_(registry),
      titlebar_([this](bool onTop) { SetStayOnTop(onTop); }),
      setup_([this](const WindowFrame& frame) { return Accepts(frame); }) {
    setObjectName(componentName);
    // Qt's own delete-on-close stays off; closeEvent calls deleteLater itself, after CloseWindow
    // has saved the position.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setup_.Frames = {&titlebar_};
    ApplyGeometry(design);
    if (registry_ == nullptr) return;
    try {
        // Only left and top are stored, under the component name (the tests read DefLeft and
        // DefTop under "frmMixer"); these are what ResetPosition goes back to.
        WindowPlacement(*registry_).SaveDefaults(componentName, design, kGeometryLeft | kGeometryTop);
    } catch (const EConfigError& e) {
        std::cerr << "corvelmknt: " << e.what() << std::endl;
    }
}

TfrmRoot::~TfrmRoot() {
    // Without a card there is no window name or clock mode to file the snapshot under.
    if (registry_ == nullptr || card_ == nullptr) return;
    try {
        SaveSnapshotNr(kWindowSnapshotSlot);
    } catch (const EConfigError& e) {
        std::cerr << "corvelmknt: the " << ToolKindName(windowClass_) << " window's state was not kept: " << e.what()
                  << std::endl;
    }
}

std::string TfrmRoot::PlacementSection() const {
    // With card "B" (index 1) a mixer gives "Mixer#2"; before any card, or for a kind with no
    // window name, the component name such as "frmMixer" is used.
    return setup_.WindowName.empty() ? objectName().toStdString() : setup_.WindowName;
}

void TfrmRoot::SelectCard(TCardInst* card) {
    if (card == nullptr) return;
    card_ = card;
    // Set only once, so CloseWindow can return to the first card however often the card is
    // switched.
    if (firstCard_ == nullptr) firstCard_ = card;
    setup_.ClockMode = card->Hardware->ClockMode;
    setup_.WindowName = WindowNameFor(*card);
    setWindowTitle(QString(ToolKindName(windowClass_)) + " - " + QString::fromStdString(tcif::NameOf(*card->Hardware)));
    // Runs last, so the derived hook sees the new card, window name and clock mode.
    CardSelected();
}

void TfrmRoot::SetStayOnTop(bool onTop) {
    stayOnTop_ = onTop;
    titlebar_.SetOnTopDown(onTop);
    // Changing the flag of a shown window hides it; it is shown again, without moving or activating it.
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop) return;
    const bool shown = isVisible();
    // Set only around this show so the re-show takes no focus; it is cleared afterwards so later
    // shows activate as usual.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (shown) show();
    setAttribute(Qt::WA_ShowWithoutActivating, false);
}

WindowGeometry TfrmRoot::Geometry() const {
    const QRect frame = frameGeometry();
    return WindowGeometry{frame.left(), frame.top(), frame.width(), frame.height(), width(), height(), hints_};
}

void TfrmRoot::ApplyGeometry(const WindowGeometry& geometry) {
    const QRect frame = frameGeometry();
    // Width and height are stored as outer sizes but resize takes the client size, so the current
    // border is subtracted: a frame 500 wide around a 492-wide client gives a border of 8, and a
    // stored width of 500 becomes a client width of 492.
    const int borderWidth = frame.width() - width();
    const int borderHeight = frame.height() - height();
    move(geometry.left, geometry.top);
    // std::max keeps the size at least 1 when a stored size is smaller than the border.
    resize(std::max(1, geometry.width - borderWidth), std::max(1, geometry.height - borderHeight));
    hints_ = geometry.hints;
}

void TfrmRoot::Report(const std::string& what, const std::vector<std::string>& problems) const {
    for (const std::string& problem : problems) std::cerr << "corvelmknt: " << what << ": " << problem << std::endl;
}

void TfrmRoot::ShowTimeInit() {
    // Read before shownOnce_ is set, so the snapshot layout below is applied only on the first
    // show.
    const bool first = !shownOnce_;
    shownOnce_ = true;
    if (registry_ == nullptr) return;
    try {
        WindowPlacement placement(*registry_);
        // The current geometry is passed in along with the section, and whatever Load returns is
        // applied.
        ApplyGeometry(placement.Load(PlacementSection(), Geometry(), kWindowGeometry));
        Report("the position of " + PlacementSection(), placement.Problems());
        if (first) LoadLayoutSnapShotNr(kWindowSnapshotSlot);
    } catch (const EConfigError& e) {
        std::cerr << "corvelmknt: " << e.what() << std::endl;
    }
}

void TfrmRoot::showEvent(QShowEvent* event) {
    // A window the window system shows again (restored from minimised) keeps where it stands.
    if (!event->spontaneous()) ShowTimeInit();
    QWidget::showEvent(event);
}

void TfrmRoot::Post(std::uint32_t message) const {
    // The card pointer itself is the lParam (0 before any card). Nothing is sent when no handler
    // is set, and the main form ignores addresses that are not its cards.
    if (postToOwner_) postToOwner_(message, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(card_)));
}

void TfrmRoot::SetupClick() {
    QCoreApplication::processEvents();
    Post(WM_WINDOWS_MENU);
}
void TfrmRoot::btnOutputsClick() { Post(WM_SHOW_OUTPUTS); }
void TfrmRoot::btnMixerClick() { Post(WM_SHOW_MIXER); }
void TfrmRoot::btnStatusClick() { Post(WM_SHOW_STATUS); }
void TfrmRoot::btnMicControlClick() { Post(WM_MIC_CONTROL); }

void TfrmRoot::CloseWindow() {
    // Returning to the first card makes both the position saved below and the destructor's
    // snapshot go to the first card's window name, not the one switched to.
    if (firstCard_ != nullptr && firstCard_ != card_) SelectCard(firstCard_);
    if (registry_ == nullptr) return;
    try {
        WindowPlacement(*registry_).Save(PlacementSection(), Geometry(), kWindowGeometry);
    } catch (const EConfigError& e) {
        std::cerr << "corvelmknt: the position of " << PlacementSection() << " was not kept: " << e.what() << std::endl;
    }
}

void TfrmRoot::closeEvent(QCloseEvent* event) {
    // Closed by the user or the window system: the window goes as the main form would close it.
    CloseWindow();
    event->accept();
    // The destructor runs later, from the event loop, and writes the snapshot there.
    deleteLater();
}

void TfrmRoot::ResetPosition() {
    // Unlike the other registry paths this one has no try block, so whatever WindowPlacement
    // raises reaches the caller.
    if (registry_ == nullptr) return;
    WindowPlacement placement(*registry_);
    // The component name is passed as well, because the design defaults were saved under it by the
    // constructor.
    ApplyGeometry(placement.ResetPosition(PlacementSection(), objectName().toStdString(), Geometry()));
    Report("the design position of " + objectName().toStdString(), placement.Problems());
}

void TfrmRoot::SaveSnapshotNr(int slot) {
    if (registry_ != nullptr) cvpanel::SaveSnapshotNr(*registry_, setup_, slot);
}

bool TfrmRoot::LoadSnapShotNr(int slot) {
    if (registry_ == nullptr) return false;
    std::vector<std::string> problems;
    // Returns false when the slot holds nothing; the tests show slot 13, never saved, changing no
    // state.
    const bool loaded = cvpanel::LoadSnapShotNr(*registry_, setup_, slot, &problems);
    Report("snapshot " + std::to_string(slot) + " of " + PlacementSection(), problems);
    return loaded;
}

bool TfrmRoot::LoadLayoutSnapShotNr(int slot) {
    if (registry_ == nullptr) return false;
    std::vector<std::string> problems;
    // Same flow as LoadSnapShotNr but through the layout loader; ShowTimeInit uses this one for
    // the window's own slot.
    const bool loaded = cvpanel::LoadLayoutSnapShotNr(*registry_, setup_, slot, &problems);
    Report("snapshot " + std::to_string(slot) + " of " + PlacementSection(), problems);
    return loaded;
}

}  // namespace cvpanel
