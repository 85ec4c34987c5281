// Colours as the window definitions give them: one integer laid out 0x00BBGGRR (255 = red, 65280 = lime), the
// form the controls' colour properties and their defaults are written in. One conversion serves every control.
#pragma once

#include <QColor>

namespace cvpanel {

// The named colours the controls use as defaults.
inline constexpr int kDelphiBlack = 0;
inline constexpr int kDelphiRed = 255;
inline constexpr int kDelphiLime = 65280;
inline constexpr int kDelphiGrey = 8421504;
inline constexpr int kDelphiOrange = 33023;
inline constexpr int kDelphiWhite = 16777215;

// 0x00BBGGRR to an opaque QColor. Only the low three bytes carry colour; the high byte is ignored.
inline QColor ColorFromDelphi(int bgr) {
    const auto value = static_cast<unsigned>(bgr);
    return QColor(static_cast<int>(value & 0xFFu), static_cast<int>((value >> 8) & 0xFFu),
                  static_cast<int>((value >> 16) & 0xFFu));
}

// The inverse, for colour properties read back as integers.
inline int DelphiFromColor(const QColor& color) {
    return color.red() | (color.green() << 8) | (color.blue() << 16);
}

}  // namespace cvpanel
