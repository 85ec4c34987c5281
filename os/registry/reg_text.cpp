#include "os/registry/reg_text.h"

#include "os/registry/value_codec.h"

#include <cstdio>
#include <optional>

namespace cvreg::detail {

namespace {

// A REG_SZ is written as a quoted string only when it reads back to the same bytes: one terminating NUL, no
// NUL before it, valid UTF-16 and nothing that would break the line. Anything else is written as hex(1).
std::optional<std::string> plainString(const std::vector<std::uint8_t>& data) {
    std::optional<std::u16string> wide = bytesToUtf16(data);
    if (!wide || wide->empty() || wide->back() != u'\0') {
        return std::nullopt;
    }
    wide->pop_back();
    for (char16_t c : *wide) {
        if (c < 0x20 && c != u'\t') {
            return std::nullopt;
        }
    }
    return utf16ToUtf8(*wide);
}

void appendHex(std::string& out, const std::vector<std::uint8_t>& data) {
    std::size_t lineStart = out.rfind('\n');
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    bool byteOnLine = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        bool last = i + 1 == data.size();
        char piece[4];
        std::snprintf(piece, sizeof piece, last ? "%02x" : "%02x,", data[i]);
        std::size_t needed = last ? 2 : 4;  // "xx" at the end, "xx," plus room for a continuation backslash
        if (byteOnLine && out.size() - lineStart + needed > kRegLineWidth) {
            out += "\\\n";
            lineStart = out.size();
            out += kRegContinuationIndent;
        }
        out += piece;
        byteOnLine = true;
    }
}

}  // namespace

std::string escapeRegString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string formatValueLine(const Value& value) {
    std::string out = value.name.empty() ? "@=" : "\"" + escapeRegString(value.name) + "\"=";
    if (value.type == ValueType::Sz) {
        if (std::optional<std::string> text = plainString(value.data)) {
            return out + "\"" + escapeRegString(*text) + "\"";
        }
    }
    if (value.type == ValueType::Dword && value.data.size() == 4) {
        char digits[16];
        std::uint32_t v = static_cast<std::uint32_t>(value.data[0]) | static_cast<std::uint32_t>(value.data[1]) << 8 |
                          static_cast<std::uint32_t>(value.data[2]) << 16 |
                          static_cast<std::uint32_t>(value.data[3]) << 24;
        std::snprintf(digits, sizeof digits, "%08x", v);
        return out + "dword:" + digits;
    }
    if (value.type == ValueType::Binary) {
        out += "hex:";
    } else {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
        out += prefix;
    }
    appendHex(out, value.data);
    return out;
}

}  // namespace cvreg::detail
