#include "os/registry/value_codec.h"

#include <gtest/gtest.h>

namespace cvreg {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ValueCodec, StringsAreUtf16LeWithOneTerminator) {
    struct Case {
        std::string text;
        Bytes data;
    };
    const Case cases[] = {
        {"", {0, 0}},
        {"Corvel MK", {'C', 0, 'o', 0, 'r', 0, 'v', 0, 'e', 0, 'l', 0, ' ', 0, 'M', 0, 'K', 0, 0, 0}},
        {"\xC3\xA4", {0xE4, 0, 0, 0}},                          // U+00E4
        {"\xE2\x82\xAC", {0xAC, 0x20, 0, 0}},                   // U+20AC, three UTF-8 bytes
        {"\xF0\x9F\x8E\xB5", {0x3C, 0xD8, 0xB5, 0xDF, 0, 0}},  // U+1F3B5, a surrogate pair
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeString(c.text), c.data) << c.text;
        EXPECT_EQ(decodeString(c.data), c.text) << c.text;
    }
    // "Corvel MK" is 20 bytes with its terminator, as the driver's DisplayName.
    EXPECT_EQ(encodeString("Corvel MK")->size(), 20u);
}

TEST(ValueCodec, RejectsMalformedText) {
    const std::string badUtf8[] = {"\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", std::string("a\0b", 3)};
    for (const std::string& s : badUtf8) {
        EXPECT_FALSE(encodeString(s)) << testing::PrintToString(s);
    }
    EXPECT_FALSE(decodeString(Bytes{'a', 0, 'b'})) << "odd length";
    EXPECT_FALSE(decodeString(Bytes{0x00, 0xD8, 'a', 0})) << "unpaired high surrogate";
    EXPECT_FALSE(decodeString(Bytes{0x00, 0xDC})) << "lone low surrogate";
}

TEST(ValueCodec, DecodeStopsAtFirstNulAndToleratesMissingTerminator) {
    EXPECT_EQ(decodeString(Bytes{'a', 0, 0, 0, 'b', 0, 0, 0}), "a");
    EXPECT_EQ(decodeString(Bytes{'a', 0, 'b', 0}), "ab");
    EXPECT_EQ(decodeString(Bytes{}), "");
}

TEST(ValueCodec, MultiStrings) {
    const Bytes two = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
    EXPECT_EQ(encodeMultiString({"a", "b"}), two);
    EXPECT_EQ(decodeMultiString(two), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(encodeMultiString({}), (Bytes{0, 0}));
    EXPECT_EQ(decodeMultiString(Bytes{0, 0}), std::vector<std::string>{});
    EXPECT_FALSE(encodeMultiString({"a", ""})) << "an empty string would end the list";
    // Data written by sloppy writers: no final list terminator, or none at all.
    EXPECT_EQ(decodeMultiString(Bytes{'a', 0, 0, 0}), std::vector<std::string>{"a"});
    EXPECT_EQ(decodeMultiString(Bytes{'a', 0}), std::vector<std::string>{"a"});
}

TEST(ValueCodec, NumbersAreLittleEndian) {
    EXPECT_EQ(encodeDword(0xC211E046), (Bytes{0x46, 0xE0, 0x11, 0xC2}));
    EXPECT_EQ(encodeQword(0x0102030405060708ull), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(ValueCodec, Utf16LengthCountsWindowsCharacters) {
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("\xC3\xA4"), 1u);
    EXPECT_EQ(utf16Length("\xF0\x9F\x8E\xB5"), 2u);
    EXPECT_FALSE(utf16Length("\xFF"));
}

}  // namespace
}  // namespace cvreg
