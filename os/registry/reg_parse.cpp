/*
 * Turns .reg text into a list of RegOp records without touching the store. parseRegText first
 * brings the encoding to UTF-8; a Parser then splits the text into lines and walks them once. The
 * header must come first, bracketed lines become CreateKey or DeleteKey, and value lines become
 * SetValue or DeleteValue for the most recently created key. The Parser keeps views into the
 * converted text, so that text must outlive it, and hexValue advances the shared line index over
 * continuation lines so that run resumes after them.
 */
#include "os/registry/reg_parse.h"

#include "os/registry/reg_text.h"
#include "os/registry/value_codec.h"

#include <cctype>
#include <optional>

namespace cvreg::detail {

namespace {

// Strips spaces and tabs at both ends and a trailing carriage return, so files with CRLF line
// endings parse like LF ones.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// This is a case-insensitive prefix test, so "DWORD:" and "HEX(" are accepted like their
// lower-case forms.
bool startsWithFolded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Accepts 1 to 8 hex digits, so the result always fits in 32 bits; a sign or a 0x prefix is
// refused. Example: "1A" gives 1*16+10 = 26, and "ffffffff" gives 4294967295.
std::optional<std::uint32_t> parseHexNumber(std::string_view digits) {
    if (digits.empty() || digits.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                    ? c - '0'
                                                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return v;
}

// Converts a UTF-16LE file (with its byte order mark) to UTF-8; strips a UTF-8 byte order mark.
std::optional<std::string> toUtf8(std::string_view raw) {
    // Only the FF FE mark selects UTF-16LE. Text without it is taken as UTF-8 and is not validated
    // here; strings are checked by encodeString and names are checked during import.
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
        raw.remove_prefix(2);
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
        std::optional<std::u16string> wide = bytesToUtf16(bytes);
        return wide ? utf16ToUtf8(*wide) : std::nullopt;
    }
    if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") {
        raw.remove_prefix(3);
    }
    return std::string(raw);
}

class Parser {
public:
    // Lines are split on '\n' only; trim removes the carriage returns later. Text ending in '\n'
    // yields a final empty line and empty text yields one empty line, so the line numbers match
    // the text.
    Parser(std::string_view text, std::vector<RegOp>& ops) : ops_(ops) {
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            lines_.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
            if (end == text.npos) {
                break;
            }
            start = end + 1;
        }
    }

    // `inKey` is true only after a [key] line, so value lines before any key or after a [-key]
    // line are rejected.
    ImportResult run() {
        bool header = false;
        bool inKey = false;
        for (index_ = 0; index_ < lines_.size(); ++index_) {
            std::string_view line = trim(lines_[index_]);
            // Blank lines and ';' comment lines are skipped everywhere, including before the
            // header.
            if (line.empty() || line.front() == ';') {
                continue;
            }
            if (!header) {
                if (line == kRegHeader) {
                    header = true;
                    continue;
                }
                if (line == "REGEDIT4") {
                    return fail("REGEDIT4 files are not supported; expected \"" + std::string(kRegHeader) + "\"");
                }
                return fail("expected \"" + std::string(kRegHeader) + "\"");
            }
            if (line.front() == '[') {
                // With fewer than 3 characters the brackets hold nothing, so "[]" is refused.
                // "[-]" passes here with an empty path, which parseAbsolutePath refuses during
                // import.
                if (line.back() != ']' || line.size() < 3) {
                    return fail("a key line must be [path] or [-path]");
                }
                std::string_view path = line.substr(1, line.size() - 2);
                RegOp op;
                op.line = lineNumber();
                op.kind = path.front() == '-' ? RegOp::Kind::DeleteKey : RegOp::Kind::CreateKey;
                op.path = path.front() == '-' ? path.substr(1) : path;
                inKey = op.kind == RegOp::Kind::CreateKey;
                ops_.push_back(std::move(op));
                continue;
            }
            if (line.front() != '@' && line.front() != '"') {
                return fail("unexpected text; expected [key], \"name\"=data or @=data");
            }
            if (!inKey) {
                return fail("value line outside a key section");
            }
            if (ImportResult r = valueLine(line); !r.ok()) {
                return r;
            }
        }
        if (!header) {
            return importError(Status::InvalidData, 1, "expected \"" + std::string(kRegHeader) + "\"");
        }
        return {};
    }

private:
    int lineNumber() const { return static_cast<int>(index_) + 1; }

    ImportResult fail(const std::string& message) const {
        return importError(Status::InvalidData, lineNumber(), message);
    }

    // Reads a quoted string at `pos` (just after the opening quote); leaves `pos` after the closing quote.
    std::optional<std::string> quoted(std::string_view line, std::size_t& pos, std::string& error) const {
        std::string out;
        while (pos < line.size()) {
            char c = line[pos++];
            if (c == '"') {
                return out;
            }
            if (c == '\\') {
                if (pos >= line.size() || (line[pos] != '\\' && line[pos] != '"')) {
                    error = "unknown escape in a quoted string (only \\\\ and \\\" are allowed)";
                    return std::nullopt;
                }
                c = line[pos++];
            }
            out.push_back(c);
        }
        error = "missing closing quote";
        return std::nullopt;
    }

    // `pos` starts at 1 to skip the opening quote or the '@'. A line starting with '@' leaves the
    // name empty, which is the name that the @ form writes.
    ImportResult valueLine(std::string_view line) {
        RegOp op;
        op.line = lineNumber();
        std::size_t pos = 1;
        if (line.front() == '"') {
            std::string error;
            std::optional<std::string> name = quoted(line, pos, error);
            if (!name) {
                return fail(error);
            }
            if (name->empty()) {
                return fail("an empty value name is written @");
            }
            op.value.name = std::move(*name);
        }
        std::string_view rest = trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=') {
            return fail("expected = after the value name");
        }
        rest = trim(rest.substr(1));
        // After the '=', a lone "-" asks for the value to be deleted, so no type or data is
        // recorded.
        if (rest == "-") {
            op.kind = RegOp::Kind::DeleteValue;
            ops_.push_back(std::move(op));
            return {};
        }
        op.kind = RegOp::Kind::SetValue;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t at = 1;
            std::string error;
            std::optional<std::string> text = quoted(rest, at, error);
            if (!text) {
                return fail(error);
            }
            // Only blanks may follow the closing quote, so "a"b is refused.
            if (!trim(rest.substr(at)).empty()) {
                return fail("unexpected text after the closing quote");
            }
            std::optional<std::vector<std::uint8_t>> data = encodeString(*text);
            if (!data) {
                return fail("string is not valid UTF-8");
            }
            op.value.type = ValueType::Sz;
            op.value.data = std::move(*data);
        } else if (startsWithFolded(rest, "dword:")) {
            // The line was trimmed only at its ends, so "dword: 1" fails at the space after the
            // colon.
            std::optional<std::uint32_t> v = parseHexNumber(rest.substr(6));
            if (!v) {
                return fail("dword: needs 1 to 8 hex digits");
            }
            op.value.type = ValueType::Dword;
            op.value.data = encodeDword(*v);
        } else if (startsWithFolded(rest, "hex")) {
            if (ImportResult r = hexValue(rest.substr(3), op.value); !r.ok()) {
                return r;
            }
        } else {
            return fail("unknown data format; expected \"text\", dword:, hex:, hex(n): or -");
        }
        ops_.push_back(std::move(op));
        return {};
    }

    // `text` follows "hex": either ":" or "(n):", then bytes, continued over lines ending in a backslash.
    ImportResult hexValue(std::string_view text, Value& value) {
        // Plain hex: means Binary. With hex(n):, any number of up to 8 hex digits is cast to
        // ValueType without any further check.
        value.type = ValueType::Binary;
        if (!text.empty() && text.front() == '(') {
            std::size_t close = text.find(')');
            std::optional<std::uint32_t> type =
                close == text.npos ? std::nullopt : parseHexNumber(text.substr(1, close - 1));
            if (!type) {
                return fail("hex(n): needs a hex type number");
            }
            value.type = static_cast<ValueType>(*type);
            text = text.substr(close + 1);
        }
        if (text.empty() || text.front() != ':') {
            return fail("expected : after hex");
        }
        // Continuation lines are trimmed before they are joined, so their indentation vanishes.
        // index_ moves past them and run continues with the line after the last one. A later
        // bad-byte error reports the current line, which is the last joined line.
        std::string bytes(trim(text.substr(1)));
        int firstLine = lineNumber();
        while (!bytes.empty() && bytes.back() == '\\') {
            bytes.pop_back();
            if (++index_ >= lines_.size()) {
                return importError(Status::InvalidData, firstLine, "hex data continues past the end of the text");
            }
            std::string_view more = trim(lines_[index_]);
            if (more.empty()) {
                return importError(Status::InvalidData, firstLine, "hex data continues onto an empty line");
            }
            bytes += more;
        }
        // Tokens are split on commas and each must be one or two hex digits. A single trailing
        // comma is allowed, an empty token elsewhere is a bad byte, and "hex:" alone gives empty
        // data. Example: "01, ff," yields {0x01, 0xff}.
        std::size_t start = 0;
        while (start < bytes.size()) {
            std::size_t comma = bytes.find(',', start);
            std::string_view token = trim(std::string_view(bytes).substr(start, comma == bytes.npos ? bytes.npos
                                                                                                     : comma - start));
            bool lastToken = comma == bytes.npos;
            if (token.empty() && lastToken) {
                break;  // a trailing comma
            }
            std::optional<std::uint32_t> b = token.size() <= 2 ? parseHexNumber(token) : std::nullopt;
            if (!b) {
                return fail("bad hex byte \"" + std::string(token) + "\"");
            }
            // The check comes before each push, so the data never grows past kMaxValueDataBytes.
            if (value.data.size() >= kMaxValueDataBytes) {
                return fail("value data larger than " + std::to_string(kMaxValueDataBytes) + " bytes");
            }
            value.data.push_back(static_cast<std::uint8_t>(*b));
            if (lastToken) {
                break;
            }
            start = comma + 1;
        }
        return {};
    }

    std::vector<RegOp>& ops_;
    std::vector<std::string_view> lines_;
    std::size_t index_ = 0;
};

}  // namespace

ImportResult importError(Status status, int line, const std::string& message) {
    ImportResult r;
    r.status = status;
    r.line = line;
    r.message = line > 0 ? "line " + std::to_string(line) + ": " + message : message;
    return r;
}

ImportResult parseRegText(std::string_view text, std::vector<RegOp>& ops) {
    // `ops` is cleared first, so it holds only this text's operations, even after an encoding
    // error.
    ops.clear();
    std::optional<std::string> utf8 = toUtf8(text);
    if (!utf8) {
        return importError(Status::InvalidData, 0, "the text is not valid UTF-16");
    }
    return Parser(*utf8, ops).run();
}

}  // namespace cvreg::detail
