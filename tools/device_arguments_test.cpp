// The command-line words of the device commands: what counts as a number, a word, a card and a device.
#include "tools/device_arguments.h"

#include <gtest/gtest.h>

namespace {

// Each text is checked against both parsers. The two agree except when a minus leads, which only
// Word accepts and turns into the wrapped 32-bit bits.
TEST(DeviceArgumentsTest, NumbersAndWordsAreDecimalOrHexAndFitThirtyTwoBits) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> number;
        std::optional<std::uint32_t> word;
    } cases[] = {
        {"0", 0u, 0u},
        {"010", 10u, 10u},  // not octal
        {"0x10", 16u, 16u},
        {"0XfF", 255u, 255u},
        {"4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"0xFFFFFFFF", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"4294967296", std::nullopt, std::nullopt},
        {"-1", std::nullopt, 0xFFFFFFFFu},
        {"-0x80000000", std::nullopt, 0x80000000u},
        {"-2147483649", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt},
        {"0x-1", std::nullopt, std::nullopt},
        {"0x+1", std::nullopt, std::nullopt},
        {"12ab", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // The text is quoted in failure messages so that blank and empty cases stay visible.
    for (const auto& c : cases) {
        EXPECT_EQ(cvtools::Number(c.text), c.number) << '"' << c.text << '"';
        EXPECT_EQ(cvtools::Word(c.text), c.word) << '"' << c.text << '"';
    }
}

TEST(DeviceArgumentsTest, CardsAreZeroToSevenAndNameTheirControlDevice) {
    EXPECT_EQ(cvtools::CardNumber("0"), 0u);
    EXPECT_EQ(cvtools::CardNumber("7"), 7u);
    // "07" fails on length alone, and "1 " shows that a trailing blank is not trimmed.
    for (const char* bad : {"8", "-1", "07", "", "x", "1 "}) EXPECT_EQ(cvtools::CardNumber(bad), std::nullopt) << bad;
    EXPECT_EQ(cvtools::CardControlDevicePath(3), "\\DosDevices\\corvelmkCrd003");
    EXPECT_EQ(cvtools::DevicePath("card:7"), "card:7");
    EXPECT_EQ(cvtools::DevicePath("card:8"), std::nullopt);
    EXPECT_EQ(cvtools::DevicePath("corvelmkSys000"), "\\DosDevices\\corvelmkSys000");
    // A separator in a bare name rejects it instead of letting it be prefixed.
    EXPECT_EQ(cvtools::DevicePath("a/b"), std::nullopt);
}

}  // namespace
