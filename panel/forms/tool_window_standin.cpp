/*
 * Provides the widget that takes the place of the mixer, outputs and status tool windows: a
 * TfrmRoot given a per-kind component name and starting geometry, holding one label. The label
 * shows the window title whenever a card is selected, and each card gets a window name built from
 * the kind and the card's hardware index, except the status window, which gets none.
 */
#include "panel/forms/tool_window_standin.h"

#include "panel/core/config/setup_file.h"

#include <QLabel>
#include <QVBoxLayout>

namespace cvpanel {

namespace {

// Name handed to TfrmRoot as the component name; any kind outside the three listed gets an empty
// string.
const char* ComponentName(ToolKind kind) {
    switch (kind) {
    case ToolKind::Mixer: return "frmMixer";
    case ToolKind::Outputs: return "frmOutputs";
    case ToolKind::Status: return "frmStates";
    }
    return "";
}

// Where each window stands before anything is stored.
WindowGeometry DesignGeometry(ToolKind kind) {
    switch (kind) {
    case ToolKind::Mixer: return {40, 40, 800, 420, 800, 420, true};
    case ToolKind::Outputs: return {80, 480, 640, 320, 640, 320, true};
    case ToolKind::Status: return {880, 40, 260, 300, 260, 300, true};
    }
    // Kinds not in the switch start from a default-constructed WindowGeometry.
    return {};
}

}  // namespace

// The layout is parented to the window, so the label it holds is the single QLabel child that
// CardSelected looks up.
ToolWindowStandin::ToolWindowStandin(ToolKind kind, QWidget* owner, cvreg::Registry* registry)
    : TfrmRoot(kind, ComponentName(kind), DesignGeometry(kind), owner, registry) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(this));
}

std::string ToolWindowStandin::WindowNameFor(const TCardInst& card) const {
    // The status window gets an empty name, so it has one window for all cards rather than one per
    // card.
    if (WindowClass() == ToolKind::Status) return "";
    return cvpanel::WindowName(ToolKindName(WindowClass()), card.Hardware->CardIndex);
}

void ToolWindowStandin::CardSelected() {
    // findChild returns the first QLabel child, the one created in the constructor; the null check
    // keeps a window without it from crashing.
    if (auto* label = findChild<QLabel*>()) label->setText(windowTitle());
}

}  // namespace cvpanel
