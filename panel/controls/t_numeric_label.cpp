/*
 * Shows a number as a label caption in a chosen format, and lets a double click open a line edit
 * laid over the label; the edit's text is parsed and passed to the bound knob or fader. The label
 * owns the editor and decides each outcome, while the edit box forwards Enter, Escape and focus
 * loss to commitEdit or cancelEdit. The editing flag is set by openEditor and cleared by both
 * outcomes, so a focus loss cannot commit twice or after a cancel. The editor's colours switch
 * between the label's palette and the error colours.
 */
#include "panel/controls/t_numeric_label.h"

#include "panel/controls/control_errors.h"
#include "panel/controls/delphi_color.h"
#include "panel/controls/number_format.h"
#include "panel/controls/t_knob.h"
#include "panel/controls/t_position_control.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLocale>

#include <cmath>

namespace cvpanel {
namespace {

// The editor in the label's colours, or in the error colours.
void PaintEditor(QLineEdit& editor, const QLabel& label, bool error) {
    QPalette palette = editor.palette();
    // Error colours replace the label's; both the active and inactive groups are set so the
    // colours hold whether or not the window is active.
    const QColor base = error ? ColorFromDelphi(kDelphiRed) : label.palette().color(QPalette::Window);
    const QColor text = error ? ColorFromDelphi(kDelphiBlack) : label.palette().color(QPalette::WindowText);
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::Text, text);
    }
    editor.setPalette(palette);
}

}  // namespace

TNumericLabel::TNumericLabel(QWidget* parent) : QLabel(parent), numFmt_(QString::fromLatin1(kDefaultNumFmt)) {
    showCaption();
}

// The editor may be a child of the label's parent rather than the label, so the label deletes it;
// the QPointer reads null if it is already gone.
TNumericLabel::~TNumericLabel() { delete editor_; }

void TNumericLabel::setNumber(double number) {
    number_ = number;
    showCaption();
}

void TNumericLabel::setNumFmt(const QString& numFmt) {
    numFmt_ = numFmt;
    showCaption();
}

void TNumericLabel::showCaption() {
    setText(std::isinf(number_) ? QStringLiteral("off") : FormatNumber(numFmt_, number_, QLocale()));
}

TPositionControl* TNumericLabel::control() const { return control_; }

void TNumericLabel::setControl(QWidget* control) {
    auto* positionControl = qobject_cast<TPositionControl*>(control);
    // A null control clears the binding; anything else that is not a position control throws
    // before control_ changes.
    if (control != nullptr && positionControl == nullptr) {
        throw EInvalidOperation("Control for NumericLabel must be TKnob or TSlider");
    }
    control_ = positionControl;
    if (positionControl != nullptr && positionControl->display() == nullptr) positionControl->setDisplay(this);
}

void TNumericLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    QLabel::mouseDoubleClickEvent(event);
    openEditor();
}

void TNumericLabel::openEditor() {
    if (editor_ == nullptr) {
        // Laid over the label in its parent, so it can take the label's place exactly.
        QWidget* host = parentWidget() != nullptr ? parentWidget() : this;
        editor_ = new TKnobEdit(this, host);
        editor_->setFrame(false);
        editor_->setFont(font());
        editor_->setAlignment(alignment());
        editor_->setAutoFillBackground(true);
        if (auto* knob = qobject_cast<TKnob*>(control_.data())) editor_->setKnob(knob);
    }
    placeEditor();
    PaintEditor(*editor_, *this, false);
    editor_->setText(text());
    editor_->beginEdit();
    editor_->show();
    editor_->raise();
    editor_->setFocus(Qt::OtherFocusReason);
}

void TNumericLabel::placeEditor() {
    // A child of the label covers its rect; an editor in the parent takes the label's geometry,
    // which is already in the parent's coordinates.
    if (editor_ != nullptr) editor_->setGeometry(editor_->parentWidget() == this ? rect() : geometry());
}

void TNumericLabel::moveEvent(QMoveEvent* event) {
    QLabel::moveEvent(event);
    placeEditor();
}

void TNumericLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    placeEditor();
}

void TNumericLabel::commitEdit() {
    if (editor_ == nullptr || !editor_->editing()) return;
    bool ok = false;
    // In a locale with a decimal comma, " 1,5 " gives 1.5.
    const double value = QLocale().toDouble(editor_->text().trimmed(), &ok);
    // Infinities and NaN are no numbers a control can take, whatever the locale's parser makes of the text.
    if (!ok || !std::isfinite(value)) {
        PaintEditor(*editor_, *this, true);
        editor_->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Ending the edit before hiding means the focus loss that hide causes finds editing_ false and
    // does not commit again.
    editor_->endEdit();
    if (control_ != nullptr) control_->setValue(value);
    editor_->hide();
}

void TNumericLabel::cancelEdit() {
    if (editor_ == nullptr) return;
    // As in commitEdit, the edit ends first so the focus loss from hiding does not commit a
    // cancelled edit.
    editor_->endEdit();
    editor_->hide();
}

void TNumericLabel::restoreEditorColours() {
    if (editor_ != nullptr) PaintEditor(*editor_, *this, false);
}

TKnobEdit::TKnobEdit(TNumericLabel* label, QWidget* parent) : QLineEdit(parent), label_(label) {}

TKnob* TKnobEdit::knob() const { return knob_; }
void TKnobEdit::setKnob(TKnob* knob) { knob_ = knob; }

bool TKnobEdit::IsAcceptedText(const QString& text) {
    for (const QChar c : text) {
        // The backspace character counts as accepted text.
        const bool accepted = (c >= u'0' && c <= u'9') || c == u',' || c == u'-' || c == u'.' || c == u'\b';
        if (!accepted) return false;
    }
    return true;
}

void TKnobEdit::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (label_ != nullptr) label_->commitEdit();
        return;
    case Qt::Key_Escape:
        if (label_ != nullptr) label_->cancelEdit();
        return;
    default: break;
    }
    // Any other key clears an error look, so the box turns back from red as soon as the user
    // types.
    if (label_ != nullptr) label_->restoreEditorColours();
    // Keys without text (arrows, Home, Delete) edit as usual; text keys only bring what a number is made of.
    if (!event->text().isEmpty() && event->key() != Qt::Key_Backspace && event->key() != Qt::Key_Delete &&
        !IsAcceptedText(event->text())) {
        // Accepting the event without passing it on drops the character.
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TKnobEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (editing_ && label_ != nullptr) label_->commitEdit();
}

}  // namespace cvpanel
