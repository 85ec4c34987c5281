#include "os/registry/value_codec.h"

namespace cvreg {

namespace {

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes one code point at `i`; returns false on any malformed, overlong or surrogate sequence.
bool nextCodePoint(std::string_view text, std::size_t& i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t extra = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    if (i + extra >= text.size()) {  // sequence cut short
        return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        if (!isContinuation(byte(i + k))) {
            return false;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
    }
    i += extra + 1;
    return true;
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        if (!nextCodePoint(text, i, cp)) {
            return std::nullopt;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::vector<std::uint8_t> utf16ToBytes(std::u16string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

std::optional<std::u16string> bytesToUtf16(std::span<const std::uint8_t> data) {
    if (data.size() % 2 != 0) {
        return std::nullopt;
    }
    std::u16string out;
    out.reserve(data.size() / 2);
    for (std::size_t i = 0; i < data.size(); i += 2) {
        out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> encodeString(std::string_view text) {
    if (text.find('\0') != text.npos) {
        return std::nullopt;  // would end the string early for every reader
    }
    std::optional<std::u16string> wide = utf8ToUtf16(text);
    if (!wide) {
        return std::nullopt;
    }
    wide->push_back(u'\0');
    return utf16ToBytes(*wide);
}

std::optional<std::string> decodeString(std::span<const std::uint8_t> data) {
    std::optional<std::u16string> wide = bytesToUtf16(data);
    if (!wide) {
        return std::nullopt;
    }
    if (std::size_t nul = wide->find(u'\0'); nul != std::u16string::npos) {
        wide->resize(nul);
    }
    return utf16ToUtf8(*wide);
}

std::optional<std::vector<std::uint8_t>> encodeMultiString(const std::vector<std::string>& strings) {
    std::u16string wide;
    for (const std::string& s : strings) {
        if (s.empty() || s.find('\0') != s.npos) {
            return std::nullopt;
        }
        std::optional<std::u16string> part = utf8ToUtf16(s);
        if (!part) {
            return std::nullopt;
        }
        wide += *part;
        wide.push_back(u'\0');
    }
    wide.push_back(u'\0');
    return utf16ToBytes(wide);
}

std::optional<std::vector<std::string>> decodeMultiString(std::span<const std::uint8_t> data) {
    std::optional<std::u16string> wide = bytesToUtf16(data);
    if (!wide) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < wide->size()) {
        std::size_t end = wide->find(u'\0', start);
        if (end == start) {
            break;  // the empty string that ends the list
        }
        std::u16string_view part = std::u16string_view(*wide).substr(start, end == wide->npos ? wide->npos : end - start);
        std::optional<std::string> text = utf16ToUtf8(part);
        if (!text) {
            return std::nullopt;
        }
        out.push_back(std::move(*text));
        if (end == wide->npos) {
            break;  // missing terminators are tolerated
        }
        start = end + 1;
    }
    return out;
}

std::vector<std::uint8_t> encodeDword(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<std::uint8_t> encodeQword(std::uint64_t value) {
    std::vector<std::uint8_t> out(8);
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return out;
}

std::optional<std::size_t> utf16Length(std::string_view text) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        if (!nextCodePoint(text, i, cp)) {
            return std::nullopt;
        }
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

}  // namespace cvreg
