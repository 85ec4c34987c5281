/*
 * Matches numFmt against one regular expression and unescapes the literal text on either side. It
 * then passes the width and precision to printf and swaps in the locale's decimal separator. A
 * format that fails to parse is replaced by kDefaultNumFmt.
 */
#include "panel/controls/number_format.h"

#include <QRegularExpression>

#include <optional>

namespace cvpanel {
namespace {

struct ParsedFormat {
    QString before;
    QString after;
    bool leftAlign = false;
    int width = 0;
    // Six digits and no width are printf's own defaults when the format gives none.
    int precision = 6;
};

// Literal text may hold "%%" and no other '%'.
std::optional<QString> Unescape(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'%') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == u'%') {
            out += u'%';
            ++i;
        } else {
            // A lone '%' in literal text rejects the whole format: "50%%" gives "50%", while "a%b"
            // gives nothing.
            return std::nullopt;
        }
    }
    return out;
}

std::optional<ParsedFormat> Parse(const QString& numFmt) {
    // The conversion is the first '%' that is not part of "%%".
    static const QRegularExpression conversion(
        QStringLiteral("^((?:[^%]|%%)*)%(-?)([1-9]\\d?)?(?:\\.(\\d{1,2}))?f(.*)$"));
    // The width has no leading zero, so the '0' flag never matches. "%3.0f dB" gives before "",
    // width 3, precision 0 and after " dB".
    const QRegularExpressionMatch match = conversion.match(numFmt);
    if (!match.hasMatch()) return std::nullopt;
    ParsedFormat parsed;
    const auto before = Unescape(match.captured(1));
    const auto after = Unescape(match.captured(5));
    if (!before || !after) return std::nullopt;
    parsed.before = *before;
    parsed.after = *after;
    parsed.leftAlign = !match.captured(2).isEmpty();
    if (match.hasCaptured(3) && !match.captured(3).isEmpty()) parsed.width = match.captured(3).toInt();
    if (match.hasCaptured(4) && !match.captured(4).isEmpty()) parsed.precision = match.captured(4).toInt();
    return parsed;
}

}  // namespace

bool IsUsableNumFmt(const QString& numFmt) { return Parse(numFmt).has_value(); }

QString FormatNumber(const QString& numFmt, double number, const QLocale& locale) {
    std::optional<ParsedFormat> parsed = Parse(numFmt);
    if (!parsed) parsed = Parse(QString::fromLatin1(kDefaultNumFmt));
    // printf writes the digits (in the C locale, so '.' and no grouping); the locale supplies the separator.
    QString digits = QString::asprintf(parsed->leftAlign ? "%-*.*f" : "%*.*f", parsed->width, parsed->precision,
                                       number);
    const qsizetype point = digits.indexOf(u'.');
    // The only '.' is the one printf wrote. "%5.1f" of 3.5 gives "  3.5", which a German locale
    // turns into "  3,5".
    if (point >= 0) digits.replace(point, 1, locale.decimalPoint());
    return parsed->before + digits + parsed->after;
}

}  // namespace cvpanel
