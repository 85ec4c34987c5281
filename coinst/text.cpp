/*
 * Text helpers for ASCII only. Case folding changes only A to Z and a to z, so case-insensitive
 * comparisons ignore case for those letters alone, and bytes above 127 pass through unchanged.
 */
#include "coinst/text.h"

#include <algorithm>

namespace cvmkci {

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::string upperCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return out;
}

std::string trimmed(std::string_view text) {
    // The unsigned cast keeps bytes of 128 and up from counting as blank, which they would as
    // negative signed chars.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // The size check comes first, so a text shorter than the prefix is false without any
    // comparison.
    return text.size() >= prefix.size() && lowerCase(text.substr(0, prefix.size())) == lowerCase(prefix);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lowerCase(a) == lowerCase(b);
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return lowerCase(text).find(lowerCase(part)) != std::string::npos;
}

// Example: "100%% of %s" with "x" gives "100% of x". A '%' at the very end has no next character
// and is copied as it is.
std::string formatText(std::string_view text, std::string_view argument) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            out += argument;
            ++i;
        } else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace cvmkci
