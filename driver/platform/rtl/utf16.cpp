/*
 * Converts between UTF-16 and UTF-8 one code point at a time. Surrogate pairs are joined into a
 * single code point before encoding and split again when decoding. Both directions clear out first
 * and return false at the first unpaired surrogate, bad lead or continuation byte, truncated
 * sequence, encoded surrogate or value above 0x10FFFF. On failure, out keeps whatever was
 * converted before that point.
 */
#include "driver/platform/rtl/utf16.h"

namespace cvkernel {

namespace {

// Chooses 1, 2, 3 or 4 bytes by the code point's range. The lead byte carries the top bits, and
// each following byte carries six bits under a 10 marker.
void AppendUtf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool Utf16ToUtf8(std::u16string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (IsHighSurrogate(unit)) {
            if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) return false;
            // Joins the pair into one code point. Example: D83C DFB5 gives 0x10000 + (0x3C << 10)
            // + 0x3B5 = 0x1F3B5.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00);
        } else if (IsLowSurrogate(unit)) {
            return false;
        }
        AppendUtf8(unit, out);
    }
    return true;
}

bool Utf8ToUtf16(std::string_view text, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        // The last continuation byte would sit at index i + extra, which must lie inside the text.
        if (i + static_cast<std::size_t>(extra) >= text.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        i += static_cast<std::size_t>(extra) + 1;
        // Rejects code points that UTF-16 cannot hold as a single unit or a valid pair.
        if (code > 0x10FFFF || IsHighSurrogate(code) || IsLowSurrogate(code)) return false;
        if (code >= 0x10000) {
            // Splits into a pair. Example: 0x1F3B5 - 0x10000 = 0xF3B5, which gives the high unit
            // D83C and the low unit DFB5.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return true;
}

}  // namespace cvkernel
