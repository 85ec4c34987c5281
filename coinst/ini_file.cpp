/*
 * Rewrites ini text in a single pass. Each line is copied along with its own line end unless it is
 * a matching entry of the wanted section. Every section header turns removal on or off for the
 * lines that follow it.
 */
#include "coinst/ini_file.h"

#include "coinst/text.h"

namespace cvmkci {

int removeIniEntries(std::string& text, std::string_view section,
                     const std::function<bool(std::string_view, std::string_view)>& remove) {
    std::string out;
    out.reserve(text.size());
    bool inSection = false;
    int removed = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // A line ends at the first CR or LF, and a CR LF pair counts as one ending. So "a\r\nb"
        // gives the lines "a" and "b", and a lone CR still ends a line.
        std::size_t end = text.find_first_of("\r\n", at);
        std::size_t next = end;
        if (end == std::string::npos) {
            end = next = text.size();
        } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
            next = end + 2;
        } else {
            next = end + 1;
        }
        const std::string_view line(text.data() + at, end - at);
        // Includes the line end, so kept lines come back byte for byte and a removed line takes
        // its ending with it.
        const std::string_view whole(text.data() + at, next - at);
        const std::string content = trimmed(line);
        bool drop = false;
        if (!content.empty() && content.front() == '[') {
            const std::size_t close = content.find(']');
            // Every header line resets inSection; a header without ']' turns it off, so
            // "[drivers32" on its own removes nothing below it.
            inSection = close != std::string::npos &&
                        equalIgnoringCase(trimmed(std::string_view(content).substr(1, close - 1)), section);
        } else if (inSection) {
            // Lines without '=' are kept, whatever the callback would say.
            const std::size_t equals = content.find('=');
            if (equals != std::string::npos &&
                remove(trimmed(std::string_view(content).substr(0, equals)),
                       trimmed(std::string_view(content).substr(equals + 1)))) {
                drop = true;
                ++removed;
            }
        }
        if (!drop) {
            out.append(whole);
        }
        at = next;
    }
    text = std::move(out);
    return removed;
}

}  // namespace cvmkci
