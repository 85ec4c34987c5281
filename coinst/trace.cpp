#include "coinst/trace.h"

#include "os/shell/system.h"

namespace cvmkci {

void trace(std::string_view step) {
    // A trace that cannot be written loses nothing the installer needs: the steps' results travel on their own.
    cvshell::appendLog("cvmkci", "CORVELMK: " + std::string(step));
}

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
