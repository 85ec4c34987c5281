/*
 * Implements the vertical fader: the position is kept as a fraction of the range, the fraction
 * sets the thumb's offset along its travel, and dragging the thumb turns a pixel offset back into
 * a fraction. Both routes meet in applyFraction, which sets position_ and then calls setValue with
 * the mapped value under settingValueFromPosition_. setValue calls setPosition only when that flag
 * is clear, so each change goes round the loop once. The thumb is a sibling widget held through a
 * guarded pointer; placeThumb puts it back in place after every geometry, visibility, parent or
 * range change, and event routes those Qt events to it.
 */
#include "panel/controls/t_slider.h"

#include "panel/controls/control_errors.h"
#include "panel/controls/delphi_color.h"
#include "panel/core/rounding.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace cvpanel {

// The thumb: a small widget beside the slider in the same parent, painted from the slider's picture, handing
// every mouse event to the slider.
class TSliderThumb : public QWidget {
public:
    explicit TSliderThumb(TSlider* slider, QWidget* parent) : QWidget(parent), slider_(slider) {
        // The thumb paints every pixel of its rectangle, so Qt need not clear its background
        // first.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The slider may already be destroyed; the guarded pointer then reads null.
        if (slider_ == nullptr) return;
        QPainter painter(this);
        if (slider_->btnPicture_) {
            slider_->btnPicture_(painter, QRectF(rect()), palette());
        } else {
            PaintPlainThumb(painter, QRectF(rect()), palette());
        }
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (slider_ != nullptr) slider_->thumbPressed(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (slider_ != nullptr) slider_->thumbMoved(event);
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        if (slider_ != nullptr) slider_->thumbReleased();
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (slider_ != nullptr) slider_->thumbDoubleClicked(event);
    }

private:
    QPointer<TSlider> slider_;
};

namespace {

void RequireNotNegative(int value, const char* property) {
    if (value < 0) {
        throw std::invalid_argument(std::string("slider ") + property + " cannot be negative: " +
                                    std::to_string(value));
    }
}

}  // namespace

TSlider::TSlider(QWidget* parent) : TPositionControl(100, parent), color_(ColorFromDelphi(kDelphiBlack)) {
    // The groove is always 4 pixels wide, whatever a layout or a definition asks for.
    setFixedWidth(kGrooveWidth);
    // The same 149 pixels as sizeHint.
    resize(kGrooveWidth, 149);
    // Without a parent this does nothing, and the thumb is made on a later ParentChange.
    adoptThumb();
}

// The thumb is a child of the parent, not of the slider, so the slider deletes it itself; if the
// parent already did, the guarded pointer is null and the delete does nothing.
TSlider::~TSlider() { delete thumb_; }

TSlider* TSlider::partner() const { return static_cast<TSlider*>(TPositionControl::partner()); }

QWidget* TSlider::thumb() const { return thumb_; }

void TSlider::finishLoading() {
    // Set directly: finishing set-up is no change a partner or the owner hears of.
    fraction_ = (static_cast<double>(position_) - min_) / (static_cast<double>(max_) - min_);
    // Clamped into the range measured at the two ends, like any other incoming value.
    value_ = std::clamp(requirePosToValue(position_), valueAtMin_, valueAtMax_);
    linkValue_ = value_;
    // Both run again now that loading is over, because placeThumb keeps the thumb hidden while
    // loading.
    adoptThumb();
    placeThumb();
    updateDisplay();
}

void TSlider::rangeChanged() {
    fraction_ = (static_cast<double>(position_) - min_) / (static_cast<double>(max_) - min_);
    placeThumb();
}

void TSlider::applyFraction(double fraction) {
    if (loading()) return;
    // Written as a negated range test so that NaN fails it too.
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        throw ERangeError("Wert für Position liegt außerhalb von Min und Max");
    }
    fraction_ = fraction;
    // Example: Min 0, Max 100, fraction 0.33 gives 33.
    position_ = RoundToInt32((static_cast<double>(max_) - min_) * fraction + min_);
    placeThumb();
    // Inside setValue the value is already stored, and calling it again would loop back here.
    if (!settingValue_) {
        FlagScope fromPosition(settingValueFromPosition_);
        // The flag keeps setValue from moving the position back through OnRequireValueToPos, which
        // could round to a neighbouring position.
        setValue(requirePosToValue(position_));
    }
}

void TSlider::setPosition(std::int32_t position) {
    position_ = std::clamp(position, min_, max_);
    // Max stays above Min, so the range is never empty.
    applyFraction((static_cast<double>(position_) - min_) / (static_cast<double>(max_) - min_));
}

void TSlider::setValue(double value) {
    rejectNaN(value);
    if (loading()) return;
    FlagScope setting(settingValue_);
    const double clamped = clampIncomingValue(value);
    // An equal value after the clamp changes nothing: no display, no event and no partner step.
    if (clamped == value_) return;
    const double old = value_;
    value_ = clamped;
    // When the position drives the change, it is already set.
    if (!settingValueFromPosition_) setPosition(requireValueToPos(clamped));
    updateDisplay();
    fireChange();
    // The partner step comes last, after this control's owner has heard of the change.
    followPartner(old, clamped);
}

void TSlider::setBtnHeight(int height) {
    RequireNotNegative(height, "BtnHeight");
    btnHeight_ = height;
    placeThumb();
}

void TSlider::setBtnWidth(int width) {
    RequireNotNegative(width, "BtnWidth");
    btnWidth_ = width;
    placeThumb();
}

void TSlider::setBtnPicture(PicturePainter picture) {
    btnPicture_ = std::move(picture);
    // Only the thumb shows the picture, so only it repaints.
    if (thumb_ != nullptr) thumb_->update();
}

void TSlider::setMoveRestriction(int pixels) {
    RequireNotNegative(pixels, "MoveRestriction");
    moveRestriction_ = pixels;
    placeThumb();
}

void TSlider::setColor(const QColor& color) {
    color_ = color;
    update();
}

void TSlider::adoptThumb() {
    QWidget* parent = parentWidget();
    // With nowhere to put the thumb, it waits for ParentChange.
    if (parent == nullptr) return;
    if (thumb_ == nullptr) {
        thumb_ = new TSliderThumb(this, parent);
    } else if (thumb_->parentWidget() != parent) {
        thumb_->setParent(parent);
    }
    placeThumb();
}

void TSlider::placeThumb() {
    // Example: height 149 and MoveRestriction 4 give travel 141; a slider shorter than twice the
    // restriction has travel 0.
    travel_ = std::max(0, height() - 2 * moveRestriction_);
    // Example: travel 141 and fraction 0.25 give 35.25, so offset 35.
    thumbOffset_ = RoundToInt32(travel_ * fraction_);
    if (thumb_ == nullptr) return;
    // In the parent's coordinates, where slider and thumb both live; the thumb is centred across
    // the groove.
    const int left = x() + width() / 2 - btnWidth_ / 2;
    // Offset 0 puts the thumb's centre MoveRestriction above the bottom; offset equal to travel
    // puts it MoveRestriction below the top.
    const int top = y() + height() - btnHeight_ / 2 - thumbOffset_ - moveRestriction_;
    thumb_->setGeometry(left, top, btnWidth_, btnHeight_);
    // Shown once set-up is done, and only with the slider.
    const bool shown = !loading() && !isHidden();
    if (shown) {
        thumb_->show();
        thumb_->raise();
    } else {
        thumb_->hide();
    }
}

bool TSlider::event(QEvent* event) {
    // The base handles the event first, so the geometry is current when the thumb is placed.
    const bool handled = TPositionControl::event(event);
    switch (event->type()) {
    case QEvent::ParentChange: adoptThumb(); break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide: placeThumb(); break;
    default: break;
    }
    return handled;
}

void TSlider::setVisible(bool visible) {
    TPositionControl::setVisible(visible);
    placeThumb();
}

void TSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PaintFaderGroove(painter, QRectF(rect()), color_, palette());
}

void TSlider::mouseDoubleClickEvent(QMouseEvent*) { resetToDefault(); }

void TSlider::thumbPressed(QMouseEvent* event) {
    // A press inside the quiet time after a double click starts no drag.
    if (loading() || inDoubleClickQuietTime()) return;
    dragging_ = true;
    // Only the grab point is kept: a press alone does not move the thumb.
    grabY_ = qRound(event->position().y());
}

void TSlider::thumbMoved(QMouseEvent* event) {
    if (!dragging_) return;
    const int y = qRound(event->position().y());
    // y grows downward while the offset grows upward, hence the subtraction. The event's y is in
    // thumb coordinates and the thumb moves with each step, so each move is measured from the
    // thumb's new place; thumbOffset 35 and a mouse 10 pixels above the grab point give 45.
    const int offset = std::clamp(thumbOffset_ - (y - grabY_), 0, travel_);
    // Zero travel would divide by zero, so the fraction is 0.
    applyFraction(travel_ == 0 ? 0.0 : static_cast<double>(offset) / travel_);
}

void TSlider::thumbReleased() { dragging_ = false; }

void TSlider::thumbDoubleClicked(QMouseEvent* event) {
    resetToDefault();
    // The second press of the double click arrives here too, inside the quiet time.
    thumbPressed(event);
}

}  // namespace cvpanel
