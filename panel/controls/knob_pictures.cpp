/*
 * Paints the knob and fader pictures with vectors, sized from the target rectangle so they scale
 * with the control. Each function wraps its work in save() and restore(), so the caller's pen,
 * brush and render hints are unchanged afterwards. PixmapPicture turns a bitmap into the same
 * callable that TKnob invokes. An empty callable makes TKnob paint PaintFallbackKnob instead.
 */
#include "panel/controls/knob_pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>

namespace cvpanel {

PicturePainter PixmapPicture(const QPixmap& pixmap) {
    if (pixmap.isNull()) return {};
    // The lambda holds its own QPixmap by value. The whole pixmap is scaled into rect regardless
    // of its aspect ratio.
    return [pixmap](QPainter& painter, const QRectF& rect, const QPalette&) {
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(rect, pixmap, QRectF(pixmap.rect()));
        painter.restore();
    };
}

void PaintKnobFace(QPainter& painter, const QRectF& rect, const QPalette& palette) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The disc is the largest centred square in rect, so a non-square control still shows a round
    // knob. The rim is a fourteenth of the side but at least one pixel: side 28 gives rim 2.
    const qreal side = std::min(rect.width(), rect.height());
    const QRectF disc(rect.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
    const qreal rim = std::max<qreal>(1.0, side / 14.0);

    // The rim: a darker ring, lighter towards the top left.
    QLinearGradient rimShade(disc.topLeft(), disc.bottomRight());
    rimShade.setColorAt(0.0, palette.color(QPalette::Light));
    rimShade.setColorAt(1.0, palette.color(QPalette::Shadow));
    painter.setPen(Qt::NoPen);
    painter.setBrush(rimShade);
    // Inset by half a pixel so the antialiased edge stays inside the disc.
    painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));

    // The cap: a radial shade of the button colour.
    const QRectF cap = disc.adjusted(rim, rim, -rim, -rim);
    const QColor face = palette.color(QPalette::Button);
    // The focus sits a fifth of the cap up and to the left of centre, the bright spot of top-left
    // lighting.
    QRadialGradient capShade(cap.center() - QPointF(cap.width() / 5, cap.height() / 5), cap.width() * 0.75);
    capShade.setColorAt(0.0, face.lighter(125));
    capShade.setColorAt(1.0, face.darker(140));
    painter.setBrush(capShade);
    painter.setPen(QPen(palette.color(QPalette::Dark), std::max<qreal>(0.5, rim / 3)));
    painter.drawEllipse(cap);
    painter.restore();
}

void PaintFallbackKnob(QPainter& painter, const QRectF& rect, const QColor& color) {
    painter.save();
    // Unlike the face, this fills the whole rect and draws an ellipse in it, so a non-square
    // control shows an oval.
    painter.fillRect(rect, Qt::white);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(rect);
    painter.restore();
}

void PaintFaderGroove(QPainter& painter, const QRectF& rect, const QColor& color, const QPalette& palette) {
    painter.save();
    painter.fillRect(rect, color);
    // Sunken: dark on the left, light on the right; the slot stays visible on a dark background too.
    painter.setPen(QPen(palette.color(QPalette::Dark), 1.0));
    // The half-pixel offset centres each one-pixel line on the edge column, so it covers that
    // column instead of straddling two.
    painter.drawLine(QPointF(rect.left() + 0.5, rect.top()), QPointF(rect.left() + 0.5, rect.bottom()));
    painter.setPen(QPen(palette.color(QPalette::Light), 1.0));
    painter.drawLine(QPointF(rect.right() - 0.5, rect.top()), QPointF(rect.right() - 0.5, rect.bottom()));
    painter.restore();
}

void PaintFaderThumb(QPainter& painter, const QRectF& rect, const QPalette& palette) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient shade(body.topLeft(), body.bottomLeft());
    const QColor face = palette.color(QPalette::Button);
    shade.setColorAt(0.0, face.lighter(130));
    shade.setColorAt(0.45, face);
    // The close stops at 0.45 and 0.55 make an abrupt step in shade across the middle of the cap.
    shade.setColorAt(0.55, face.darker(115));
    shade.setColorAt(1.0, face.darker(150));
    painter.setPen(QPen(palette.color(QPalette::Shadow), 1.0));
    painter.setBrush(shade);
    const qreal corner = std::min(body.width(), body.height()) / 6.0;
    painter.drawRoundedRect(body, corner, corner);

    // Ridges above and below the centre line for grip, then the centre line that marks the fader's value.
    const qreal inset = body.width() / 6.0;
    painter.setPen(QPen(palette.color(QPalette::Dark), 1.0));
    for (const qreal f : {0.22, 0.34, 0.66, 0.78}) {
        const qreal y = body.top() + body.height() * f;
        painter.drawLine(QPointF(body.left() + inset, y), QPointF(body.right() - inset, y));
    }
    painter.setPen(QPen(palette.color(QPalette::HighlightedText), std::max<qreal>(1.0, body.height() / 10.0)));
    const qreal middle = body.center().y();
    painter.drawLine(QPointF(body.left() + 1.0, middle), QPointF(body.right() - 1.0, middle));
    painter.restore();
}

void PaintPlainThumb(QPainter& painter, const QRectF& rect, const QPalette& palette) {
    painter.save();
    painter.fillRect(rect, palette.color(QPalette::Button));
    painter.setPen(QPen(palette.color(QPalette::Shadow), 1.0));
    painter.drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    // The lowered line: a dark row over a light row, inside the border.
    const int height = static_cast<int>(rect.height());
    const int width = static_cast<int>(rect.width());
    const qreal top = rect.top() + 1 + (height - 4) / 2;
    const qreal left = rect.left() + 3;
    const qreal length = width - 5;
    // A control five pixels wide or less gets no line.
    if (length > 0) {
        // FlatCap keeps the line exactly `length` long; a square cap would add half the pen width
        // at each end.
        painter.setPen(QPen(palette.color(QPalette::Dark), 1.0, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(QPointF(left, top + 0.5), QPointF(left + length, top + 0.5));
        painter.setPen(QPen(palette.color(QPalette::Light), 1.0, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(QPointF(left, top + 1.5), QPointF(left + length, top + 1.5));
    }
    painter.restore();
}

}  // namespace cvpanel
