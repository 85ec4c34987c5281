// Text helpers of the co-installer, free of any system: names compared as Windows compares them, trimming, and
// the store texts' one formatting rule.
#pragma once

#include <string>
#include <string_view>

namespace cvmkci {

// ASCII case folding; trimming takes every character up to blank (control characters too) off both ends.
std::string lowerCase(std::string_view text);
std::string upperCase(std::string_view text);
std::string trimmed(std::string_view text);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool equalIgnoringCase(std::string_view a, std::string_view b);
bool containsIgnoringCase(std::string_view text, std::string_view part);

// `text` with every "%s" replaced by `argument` and "%%" by "%"; any other '%' stays as it is. The texts come
// from the registry, so they are never used as a format string.
std::string formatText(std::string_view text, std::string_view argument);

}  // namespace cvmkci
