// The pictures of the knob and the fader. There are no bitmap files: the knob face, the fader groove and the
// fader thumb are painted with vectors into whatever the control paints on, so they are crisp at any device
// pixel ratio. Colours follow the palette where the control gives none.
#pragma once

#include <QColor>
#include <QPalette>
#include <QPixmap>
#include <QRectF>

#include <functional>

class QPainter;

namespace cvpanel {

// A control's picture: paints itself into `rect` (logical pixels) with the control's palette.
using PicturePainter = std::function<void(QPainter& painter, const QRectF& rect, const QPalette& palette)>;

// An owner's bitmap as a picture, scaled smoothly into the control; a null pixmap gives no picture (empty).
PicturePainter PixmapPicture(const QPixmap& pixmap);

// The program's knob: a shaded disc with a rim, lit from the top left.
void PaintKnobFace(QPainter& painter, const QRectF& rect, const QPalette& palette);
// The knob without a picture: a white rectangle and a disc in `color`.
void PaintFallbackKnob(QPainter& painter, const QRectF& rect, const QColor& color);

// The fader groove: a slot in `color` with a sunken edge.
void PaintFaderGroove(QPainter& painter, const QRectF& rect, const QColor& color, const QPalette& palette);
// The program's fader cap: a ridged cap with a bright centre line.
void PaintFaderThumb(QPainter& painter, const QRectF& rect, const QPalette& palette);
// The thumb without a picture: a single-bordered panel in the button face colour with a lowered line across its
// middle (top (height - 4) div 2, width - 5 pixels long).
void PaintPlainThumb(QPainter& painter, const QRectF& rect, const QPalette& palette);

}  // namespace cvpanel
