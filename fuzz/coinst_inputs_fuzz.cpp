// The co-installer's inputs from the installed system: ini files (any bytes, any line ends) edited by the
// removal, and the setup program's texts from the registry. Each input is used as an ini file and as a text.
#include "coinst/ini_file.h"
#include "coinst/text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool legacyLine(std::string_view key, std::string_view value) {
    return (cvmkci::startsWithIgnoringCase(key, "wave") || cvmkci::startsWithIgnoringCase(key, "midi")) &&
           (cvmkci::equalIgnoringCase(value, "cvmkusr.DLL") || cvmkci::equalIgnoringCase(value, "cvmkmid.DLL"));
}

bool libraryName(std::string_view key, std::string_view) {
    return cvmkci::equalIgnoringCase(key, "cvmkusr.DLL") || cvmkci::equalIgnoringCase(key, "cvmkmid.DLL");
}

void checkIni(const std::string& input, std::string_view section,
              bool (*remove)(std::string_view, std::string_view)) {
    std::string text = input;
    const int removed = cvmkci::removeIniEntries(text, section, remove);
    require(removed >= 0 && text.size() <= input.size());
    require(removed > 0 || text == input);
    // Whatever matched went the first time: a second pass finds nothing.
    std::string again = text;
    require(cvmkci::removeIniEntries(again, section, remove) == 0 && again == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkIni(input, "drivers32", legacyLine);
    checkIni(input, "drivers.desc", libraryName);

    const std::string formatted = cvmkci::formatText(input, "\r\n");
    require(formatted.size() <= 2 * input.size());
    if (input.find('%') == std::string::npos) {
        require(formatted == input);
    }
    const std::string trimmed = cvmkci::trimmed(input);
    require(cvmkci::trimmed(trimmed) == trimmed && trimmed.size() <= input.size());
    return 0;
}
