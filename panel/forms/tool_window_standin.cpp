#include "panel/forms/tool_window_standin.h"

#include <QLabel>
#include <QVBoxLayout>

namespace cvpanel {

const char* ToolKindName(ToolKind kind) {
    switch (kind) {
    case ToolKind::Mixer: return "Mixer";
    case ToolKind::Outputs: return "Outputs";
    case ToolKind::Status: return "Status";
    }
    return "";
}

ToolWindowStandin::ToolWindowStandin(ToolKind kind, TCardInst* card, QWidget* owner)
    : QWidget(owner, Qt::Window), kind_(kind), card_(card) {
    setObjectName(QString(ToolKindName(kind)) + "#" + QString::number(card->Hardware->CardIndex + 1));
    setWindowTitle(QString(ToolKindName(kind)) + " - " + QString::fromStdString(tcif::NameOf(*card->Hardware)));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(windowTitle(), this));
    setAttribute(Qt::WA_DeleteOnClose, false);
}

void ToolWindowStandin::SetStayOnTop(bool onTop) {
    onTop_ = onTop;
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (shown) show();
}

}  // namespace cvpanel
