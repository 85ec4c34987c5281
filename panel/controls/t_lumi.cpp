/*
 * Paints one LED filled with its on or off colour, converted from a 0x00BBGGRR integer; each
 * setter repaints only when its change alters what is shown.
 */
#include "panel/controls/t_lumi.h"

#include "panel/controls/picture_painter.h"

#include <QPainter>

namespace cvpanel {

TLumi::TLumi(QWidget* parent) : QWidget(parent) {
    resize(16, 6);
    // The LED paints every pixel it owns.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TLumi::setColorOn(int color) {
    if (color == colorOn_) return;
    colorOn_ = color;
    // Only the colour in use is visible, so an unlit LED skips the repaint.
    if (on_) update();
}

void TLumi::setColorOff(int color) {
    if (color == colorOff_) return;
    colorOff_ = color;
    if (!on_) update();
}

void TLumi::setOn(bool on) {
    if (on == on_) return;
    on_ = on;
    update();
}

void TLumi::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PaintLed(painter, rect(), ColorFromDelphi(on_ ? colorOn_ : colorOff_));
}

}  // namespace cvpanel
