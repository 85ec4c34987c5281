// The number label's formats: printf-style "%[-][width][.precision]f" with text around it ("%.1f", "%3.0f",
// "%.0f", "%f dB"), written with the decimal separator of the given locale and no digit grouping. Halves round
// away from zero ("%.0f" of 2.5 is "3"), as the window definitions were written for.
#pragma once

#include <QLocale>
#include <QString>

namespace cvpanel {

inline constexpr const char* kDefaultNumFmt = "%f";

// `number` written as `numFmt` says. A format that is not one "f" conversion with optional "-" flag, width and
// precision (two digits at most each) and "%%" escapes around it is written as "%f" instead, so a label never
// shows a broken format. Infinities are the caller's business ("off").
QString FormatNumber(const QString& numFmt, double number, const QLocale& locale);

// True when `numFmt` is a format FormatNumber uses as given.
bool IsUsableNumFmt(const QString& numFmt);

}  // namespace cvpanel
