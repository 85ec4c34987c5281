// The pictures of the picture buttons and the LED controls. There are no bitmap files: every picture is drawn
// here at the widget's device pixel ratio, so it stays crisp on any screen. Colours come from the palette
// unless the control gives its own (LED colours).
#pragma once

#include <QColor>
#include <QPalette>
#include <QPixmap>
#include <QRect>
#include <QSize>

#include <vector>

class QPainter;

namespace cvpanel {

// The four pictures a picture button can show.
enum class ButtonFace { Up, Down, Over, Disabled };

// A button face of `size` logical pixels: raised when up, lit when hovered, sunken with a lit lamp when down
// (so a display-only button reads as an indicator lamp), flat and pale when disabled.
QPixmap PaintButtonFace(ButtonFace face, QSize size, qreal devicePixelRatio, const QPalette& palette);

// One LED as a shape control draws it: filled with `fill`, outlined in black.
void PaintLed(QPainter& painter, const QRect& rect, const QColor& fill);

// The unlit look of an LED of colour `on`.
QColor DimmedLedColor(const QColor& on);

// A level meter's LED column. LED 0 is the bottom one; each LED is kMeterLedPitch - 1 pixels high with one dark
// pixel row between neighbours and a one-pixel margin around the column.
inline constexpr int kMeterLedPitch = 4;
int MeterLedCount(QSize size);
QRect MeterLedRect(int index, QSize size);
// The whole column with every LED lit (`lit`) or every LED dark; `colours` holds one colour per LED, bottom first.
QPixmap PaintMeterStrip(const std::vector<QColor>& colours, bool lit, QSize size, qreal devicePixelRatio);

}  // namespace cvpanel
