/*
 * Checks removeIniEntries against mixed line ends, section names that differ in case and spacing,
 * a line of 1 MiB, an embedded NUL and a broken header. Each case carries its name into the
 * failure message.
 */
#include "coinst/ini_file.h"

#include <gtest/gtest.h>

namespace cvmkci {
namespace {

// Matches keys that start with "wave" and whose trimmed value is exactly "cvmkusr.DLL", with case
// counted.
bool namesUserLibrary(std::string_view key, std::string_view value) {
    return key.substr(0, 4) == "wave" && value == "cvmkusr.DLL";
}

TEST(IniFile, OnlyMatchingLinesOfTheSectionGoAndEveryOtherByteStays) {
    const std::string longLine = "wave9=" + std::string(1 << 20, 'x');
    // The NUL sits inside a key and the next line has no '=', so nothing matches and the text must
    // come back unchanged.
    static constexpr char kWithNul[] = "[drivers32]\r\nwave1\0=x\r\nwave1 cvmkusr.DLL\r\n";
    const std::string withNul(kWithNul, sizeof kWithNul - 1);
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
        int removed;
    };
    // In "CR LF" the [boot] entry stays because only drivers32 is searched. In "mixed", " [
    // drivers32 ] " still matches after trimming, and [other] ends the section, so its entry
    // stays.
    const Case cases[] = {
        {"CR LF", "[boot]\r\nwave=cvmkusr.DLL\r\n[drivers32]\r\nwave=mmdrv.dll\r\nwave1 = cvmkusr.DLL \r\nmidi=x\r\n",
         "[boot]\r\nwave=cvmkusr.DLL\r\n[drivers32]\r\nwave=mmdrv.dll\r\nmidi=x\r\n", 1},
        {"LF and no last line end", "[drivers32]\nwave1=cvmkusr.DLL\nwave2=cvmkusr.DLL",
         "[drivers32]\n", 2},
        {"lone CR", "[Drivers32]\rwave1=cvmkusr.DLL\rmidi=a\r", "[Drivers32]\rmidi=a\r", 1},
        {"mixed", " [ drivers32 ] \r\n\nwave1=cvmkusr.DLL\r[other]\nwave1=cvmkusr.DLL\n",
         " [ drivers32 ] \r\n\n[other]\nwave1=cvmkusr.DLL\n", 1},
        {"a line longer than any buffer", "[drivers32]\r\n" + longLine + "\r\nwave1=cvmkusr.DLL",
         "[drivers32]\r\n" + longLine + "\r\n", 1},
        {"no section", "wave1=cvmkusr.DLL\r\n", "wave1=cvmkusr.DLL\r\n", 0},
        {"empty", "", "", 0},
        {"broken header", "[drivers32\r\nwave1=cvmkusr.DLL\r\n", "[drivers32\r\nwave1=cvmkusr.DLL\r\n", 0},
        {"NUL and no equals", withNul, withNul, 0},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(removeIniEntries(text, "drivers32", namesUserLibrary), c.removed) << c.name;
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace cvmkci
