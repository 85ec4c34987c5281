#include "panel/controls/t_pic_button.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

namespace cvpanel {

TPicButton::TPicButton(QWidget* parent) : QWidget(parent) {
    resize(32, 32);
    // Hover is noticed on mouse moves without a pressed button too.
    setMouseTracking(true);
}

TPicButton::~TPicButton() = default;

void TPicButton::loaded() {
    loading_ = false;
    showStatePicture();
}

void TPicButton::setDown(bool down) {
    // The flag breaks the loop between two linked partners and between a button and its radio group.
    if (changingState_ || down == down_) return;
    changingState_ = true;
    down_ = down;
    showStatePicture();
    enforceRadioGroup();
    // A push button reports its click when it comes back up; toggles report every change.
    const bool fire = style_ != pbsTaster || !down_;
    if (fire && OnClick) OnClick(this);
    if (partner_ && linkButton_ && linkButton_->down()) partner_->setDown(down_);
    changingState_ = false;
}

void TPicButton::setButtonStyle(TPicButtonStyle style) {
    style_ = style;
    if (style_ == pbsRadio) enforceRadioGroup();
}

void TPicButton::setGroupIndex(int groupIndex) {
    groupIndex_ = groupIndex;
    if (style_ == pbsRadio && groupIndex_ != 0) enforceRadioGroup();
}

void TPicButton::setPicture(ButtonFace face, const QPixmap& picture) {
    PictureSlot& target = slot(face);
    target.drawn = false;
    target.picture = picture;
    showStatePicture();
}

void TPicButton::showStatePicture() {
    if (!isEnabled()) {
        showFace(ButtonFace::Disabled);
    } else if (down_) {
        showFace(ButtonFace::Down);
    } else if (hovering_ && !slot(ButtonFace::Over).empty()) {
        showFace(ButtonFace::Over);
    } else {
        showFace(ButtonFace::Up);
    }
}

void TPicButton::showFace(ButtonFace face) {
    const PictureSlot& source = slot(face);
    if (source.empty()) return;  // an empty picture leaves the current image
    shownFace_ = face;
    shownPicture_ = source.drawn ? QPixmap() : source.picture;
    update();
}

void TPicButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!shownPicture_.isNull()) {
        // Like an image control: the picture at the top left, at its own size.
        painter.drawPixmap(0, 0, shownPicture_);
        return;
    }
    painter.drawPixmap(0, 0, PaintButtonFace(shownFace_, size(), devicePixelRatioF(), palette()));
}

void TPicButton::press() {
    switch (style_) {
    case pbsTaster: setDown(true); break;
    case pbsRaster: setDown(!down_); break;
    case pbsRadio: setDown(allowAllUp_ ? !down_ : true); break;
    }
}

// The second press of a double click reaches this too (QWidget's double-click handler passes it on), so a
// toggle clicked twice quickly changes twice.
void TPicButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || displayOnly_) return;
    press();
}

void TPicButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || displayOnly_) return;
    if (style_ == pbsTaster) setDown(false);
}

void TPicButton::mouseMoveEvent(QMouseEvent*) {
    if (displayOnly_ || hovering_) return;
    hovering_ = true;
    // Only one button of a window looks hovered.
    if (QWidget* owner = window()) {
        for (TPicButton* other : owner->findChildren<TPicButton*>()) {
            if (other != this) other->endHover();
        }
    }
    if (isEnabled()) showStatePicture();
}

void TPicButton::leaveEvent(QEvent* event) {
    // The windows here get no mouse moves of their own to end the hover with, so leaving the button ends it.
    if (hovering_) endHover();
    QWidget::leaveEvent(event);
}

void TPicButton::endHover() {
    if (OnMouseMoveEnd) OnMouseMoveEnd(this);
    if (!hovering_) return;
    hovering_ = false;
    showStatePicture();
}

void TPicButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) showStatePicture();
    QWidget::changeEvent(event);
}

QList<TPicButton*> TPicButton::radioGroup() const {
    QList<TPicButton*> group;
    // Group 0 is the radio buttons sharing this parent; other groups span the window, which owns the buttons.
    QWidget* scope = groupIndex_ == 0 ? parentWidget() : window();
    if (scope == nullptr || scope == this) return group;
    const auto options = groupIndex_ == 0 ? Qt::FindDirectChildrenOnly : Qt::FindChildrenRecursively;
    for (TPicButton* other : scope->findChildren<TPicButton*>(QString(), options)) {
        if (other != this && other->style_ == pbsRadio && other->groupIndex_ == groupIndex_) group.append(other);
    }
    return group;
}

void TPicButton::enforceRadioGroup() {
    // Only a button that is down pushes the others up; a button going up leaves its group alone.
    if (style_ != pbsRadio || !down_) return;
    for (TPicButton* other : radioGroup()) {
        if (!other->down_) continue;
        // Silently: no OnClick and no partner for the button pushed up.
        other->down_ = false;
        other->showStatePicture();
    }
}

}  // namespace cvpanel
