// Names as Windows compares them: ASCII letters without regard to case, every other byte exactly.
#pragma once

#include <string>
#include <string_view>

namespace cvshell {

inline char foldedAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldedAscii(a[i]) != foldedAscii(b[i])) {
            return false;
        }
    }
    return true;
}

inline std::string lowerCaseAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = foldedAscii(c);
    }
    return out;
}

}  // namespace cvshell
