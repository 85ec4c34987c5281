// Text for an ALSA configuration that loads the plugin: a string in the configuration's quotes.
// Header only, so a program that writes such a configuration needs nothing of the plugin linked.
#pragma once

#include <string>

namespace cvalsa {

// `text` quoted for an ALSA configuration, its quotes and backslashes escaped.
inline std::string ConfigQuoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace cvalsa
