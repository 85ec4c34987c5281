/*
 * Draws button faces and meter strips into new transparent pixmaps at the given device pixel
 * ratio, and LEDs straight onto a caller's painter. PaintButtonFace picks a fill, a bevel
 * direction and a lamp style from the ButtonFace value. MeterLedCount and MeterLedRect define one
 * layout, which PaintMeterStrip and callers placing single LEDs share.
 */
#include "panel/controls/picture_painter.h"

#include <QPainter>

#include <algorithm>

namespace cvpanel {
namespace {

QPixmap BlankPixmap(QSize size, qreal devicePixelRatio) {
    // An empty or negative size is widened to 1×1 logical pixels before scaling by the ratio.
    const QSize logical = size.expandedTo(QSize(1, 1));
    QPixmap pixmap(logical * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// A two-colour bevel around `rect`: `topLeft` on the upper and left edges, `bottomRight` on the others.
void PaintBevel(QPainter& painter, const QRectF& rect, const QColor& topLeft, const QColor& bottomRight,
                qreal width) {
    // Flat caps stop each edge at the corner. The bottom-right colour is drawn last, so it covers
    // the top-right and bottom-left corners.
    painter.setPen(QPen(topLeft, width, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(rect.bottomLeft(), rect.topLeft());
    painter.drawLine(rect.topLeft(), rect.topRight());
    painter.setPen(QPen(bottomRight, width, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(rect.topRight(), rect.bottomRight());
    painter.drawLine(rect.bottomRight(), rect.bottomLeft());
}

}  // namespace

QPixmap PaintButtonFace(ButtonFace face, QSize size, qreal devicePixelRatio, const QPalette& palette) {
    QPixmap pixmap = BlankPixmap(size, devicePixelRatio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The body leaves a one-pixel margin for the outline drawn along the pixmap edge.
    const QRectF body = QRectF(QPointF(0, 0), QSizeF(pixmap.deviceIndependentSize())).adjusted(1, 1, -1, -1);
    // A 32×32 face gives a 30×30 body and a bevel of 30 / 16 = 1.875. The edge is inset by half
    // that, so the pen stays inside the body.
    const qreal bevel = std::max<qreal>(1.0, std::min(body.width(), body.height()) / 16.0);
    const QRectF edge = body.adjusted(bevel / 2, bevel / 2, -bevel / 2, -bevel / 2);

    QColor fill = palette.color(QPalette::Active, QPalette::Button);
    switch (face) {
    case ButtonFace::Up: break;
    case ButtonFace::Over: fill = fill.lighter(115); break;
    case ButtonFace::Down: fill = fill.darker(115); break;
    case ButtonFace::Disabled: fill = palette.color(QPalette::Disabled, QPalette::Button); break;
    }
    painter.fillRect(body, fill);
    // The hover look: the outline and the lamp ring take the highlight colour.
    const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
    painter.setPen(QPen(face == ButtonFace::Over ? highlight : palette.color(QPalette::Shadow), 1.0));
    painter.drawRect(QRectF(0.5, 0.5, pixmap.deviceIndependentSize().width() - 1.0,
                            pixmap.deviceIndependentSize().height() - 1.0));

    const QColor light = palette.color(QPalette::Light);
    const QColor dark = palette.color(QPalette::Dark);
    // Swapping the colours sinks the face when down. A disabled face gets no bevel and looks flat.
    if (face == ButtonFace::Down) {
        PaintBevel(painter, edge, dark, light, bevel);
    } else if (face != ButtonFace::Disabled) {
        PaintBevel(painter, edge, light, dark, bevel);
    }

    // The lamp in the middle: lit in the highlight colour when down, hollow otherwise.
    const qreal lampSize = std::min(body.width(), body.height()) * 0.4;
    const QRectF lamp(body.center() - QPointF(lampSize / 2, lampSize / 2), QSizeF(lampSize, lampSize));
    const QPalette::ColorGroup group = face == ButtonFace::Disabled ? QPalette::Disabled : QPalette::Active;
    painter.setPen(QPen(face == ButtonFace::Over ? highlight : palette.color(group, QPalette::Dark),
                        std::max<qreal>(1.0, bevel / 2)));
    painter.setBrush(face == ButtonFace::Down ? highlight : palette.color(group, QPalette::Base));
    painter.drawEllipse(lamp);
    return pixmap;
}

void PaintLed(QPainter& painter, const QRect& rect, const QColor& fill) {
    if (rect.width() <= 0 || rect.height() <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(rect, fill);
    // The outline sits on the outermost pixel row of the rectangle, inside it.
    painter.setPen(QPen(Qt::black, 0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
    painter.restore();
}

QColor DimmedLedColor(const QColor& on) {
    // Dark enough to read as off, still showing which colour the LED lights in.
    return QColor(on.red() * 3 / 10, on.green() * 3 / 10, on.blue() * 3 / 10);
}

// One row is reserved as a margin: height 41 gives (41 - 1) / 4 = 10 LEDs.
int MeterLedCount(QSize size) { return std::max(0, (size.height() - 1) / kMeterLedPitch); }

QRect MeterLedRect(int index, QSize size) {
    // LED 0 covers rows height-4 to height-2, leaving the bottom row dark. Each following LED sits
    // four rows higher, and with the count above, row 0 stays dark as well.
    const int top = size.height() - (index + 1) * kMeterLedPitch;
    return QRect(1, top, std::max(0, size.width() - 2), kMeterLedPitch - 1);
}

QPixmap PaintMeterStrip(const std::vector<QColor>& colours, bool lit, QSize size, qreal devicePixelRatio) {
    QPixmap pixmap = BlankPixmap(size, devicePixelRatio);
    pixmap.fill(Qt::black);
    QPainter painter(&pixmap);
    // Extra colours are ignored, and LEDs without a colour stay black.
    const int count = std::min<int>(MeterLedCount(size), static_cast<int>(colours.size()));
    for (int i = 0; i < count; ++i) {
        const QColor colour = lit ? colours[static_cast<size_t>(i)] : DimmedLedColor(colours[static_cast<size_t>(i)]);
        painter.fillRect(MeterLedRect(i, size), colour);
    }
    return pixmap;
}

}  // namespace cvpanel
