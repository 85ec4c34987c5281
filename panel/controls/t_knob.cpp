#include "panel/controls/t_knob.h"

#include "panel/controls/delphi_color.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace cvpanel {

TKnob::TKnob(QWidget* parent)
    : TPositionControl(std::numeric_limits<std::int32_t>::max(), parent),
      stops_(KnobStopsForLimit(limit_)),
      color_(ColorFromDelphi(kDelphiBlack)),
      mrkColor_(ColorFromDelphi(kDelphiRed)) {
    resize(sizeHint());
    computeBounds();
}

TKnob::~TKnob() = default;

TKnob* TKnob::partner() const { return static_cast<TKnob*>(TPositionControl::partner()); }

void TKnob::finishLoading() {
    // The value starts where the position stands, so reading it before the first change tells the truth.
    // Set directly: finishing set-up is no change a partner or the owner hears of.
    value_ = std::clamp(requirePosToValue(position_), valueAtMin_, valueAtMax_);
    linkValue_ = value_;
    computeBounds();
    updateDisplay();
}

void TKnob::rangeChanged() { placePointer(); }

void TKnob::setPosition(std::int32_t position) {
    const std::int32_t clamped = std::clamp(position, min_, max_);
    if (clamped == position_) return;
    position_ = clamped;
    if (loading()) return;
    if (!settingValue_) {
        FlagScope fromPosition(settingValueFromPosition_);
        setValue(requirePosToValue(position_));
    }
    placePointer();
    updateDisplay();
    fireChange();
}

void TKnob::setValue(double value) {
    rejectNaN(value);
    if (loading()) return;
    FlagScope setting(settingValue_);
    const double clamped = clampIncomingValue(value);
    const double old = value_;
    value_ = clamped;
    if (!settingValueFromPosition_) setPosition(requireValueToPos(clamped));
    followPartner(old, clamped);
}

void TKnob::setLimit(int limit) {
    if (limit < 0 || limit > 99) {
        throw std::invalid_argument("knob Limit must lie in 0..99, not " + std::to_string(limit));
    }
    limit_ = limit;
    stops_ = KnobStopsForLimit(limit);
    placePointer();
}

void TKnob::setColor(const QColor& color) {
    color_ = color;
    update();
}

void TKnob::setMrkColor(const QColor& color) {
    mrkColor_ = color;
    update();
}

void TKnob::setMrkWidth(int width) {
    if (width < 0) throw std::invalid_argument("knob MrkWidth cannot be negative: " + std::to_string(width));
    mrkWidth_ = width;
    update();
}

void TKnob::setMrkCenterOffs(int offset) {
    mrkCenterOffs_ = offset;
    computeBounds();
}

void TKnob::setMrkFrameDistance(int distance) {
    mrkFrameDistance_ = distance;
    computeBounds();
}

void TKnob::setPicture(PicturePainter picture) {
    picture_ = std::move(picture);
    update();
}

void TKnob::computeBounds() {
    centre_ = QPointF(width() / 2.0, height() / 2.0);
    outerRadius_ = width() / 2.0 - mrkFrameDistance_;
    innerRadius_ = mrkCenterOffs_;
    placePointer();
}

void TKnob::placePointer() {
    pointerAngle_ = settingPositionFromAngle_ ? mouseAngle_ : KnobAngleForPosition(stops_, position_, min_, max_);
    const QLine line(KnobPointerPoint(centre_, innerRadius_, pointerAngle_),
                     KnobPointerPoint(centre_, outerRadius_, pointerAngle_));
    // Qt repaints the whole control from its picture, so a moved pointer needs no clean copy of its own.
    if (line != pointerLine_) {
        pointerLine_ = line;
        update();
    }
}

void TKnob::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF area(rect());
    if (picture_) {
        picture_(painter, area, palette());
    } else {
        PaintFallbackKnob(painter, area, color_);
    }
    // No pointer until the knob knows its range.
    if (!loading()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(mrkColor_, mrkWidth_, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(pointerLine_);
    }
    painter.end();
    if (OnPaint) OnPaint(this);
}

void TKnob::resizeEvent(QResizeEvent* event) {
    TPositionControl::resizeEvent(event);
    computeBounds();
}

void TKnob::mousePressEvent(QMouseEvent* event) {
    // A press right after a double click belongs to the double click; it must not move the knob away from the
    // default it was just reset to.
    if (inDoubleClickQuietTime()) return;
    dragging_ = true;
    // The pointer jumps to the mouse, even where the press meets the resting previous angle (straight up).
    followMouse(event->position(), true);
}

void TKnob::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) followMouse(event->position(), false);
}

void TKnob::mouseReleaseEvent(QMouseEvent*) {
    dragging_ = false;
    previousAngle_ = kRestingPreviousAngle;
}

void TKnob::mouseDoubleClickEvent(QMouseEvent* event) {
    resetToDefault();
    // The second press of the double click arrives here too, inside the quiet time.
    mousePressEvent(event);
}

void TKnob::followMouse(QPointF point, bool press) {
    if (loading()) return;
    const double angle = KnobDragAngle(stops_, previousAngle_, KnobMouseAngle(stops_, centre_, point));
    if (angle == previousAngle_ && !press) return;
    previousAngle_ = angle;
    mouseAngle_ = angle;
    FlagScope fromAngle(settingPositionFromAngle_);
    setPosition(KnobPositionForAngle(stops_, angle, min_, max_));
}

}  // namespace cvpanel
