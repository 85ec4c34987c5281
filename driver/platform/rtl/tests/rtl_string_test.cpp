/*
 * Exercises the counted-string calls and the UTF-8/UTF-16 conversions against small fixed buffers.
 * The tests check byte lengths, terminators, refusals that leave the destination unchanged, number
 * parsing edge cases and case folding. A VirtualKernel supplies the pool, so the allocating
 * conversion can be checked by counting blocks under kRtlStringTag before and after the free.
 */
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/rtl/utf16.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

#include <string>

namespace cvkernel {
namespace {

using testing::VirtualKernel;

// Builds the expected text from Length alone, so it ignores any terminator and any bytes past the
// counted text.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

TEST(RtlString, InitCountsBytesWithoutTheTerminator) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"card0");
    // Five WCHARs give 10 bytes, and the terminator adds 2 to MaximumLength.
    EXPECT_EQ(s.Length, 10);
    EXPECT_EQ(s.MaximumLength, 12);
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);
    constexpr UNICODE_STRING constant = RTL_CONSTANT_STRING(u"\\parameters");
    EXPECT_EQ(constant.Length, 22);
    EXPECT_EQ(constant.MaximumLength, 24);
}

// Building "<key path>\card<n>" in a fixed buffer, the way the driver builds its key paths.
TEST(RtlString, AppendBuildsPathsAndRefusesWhatDoesNotFit) {
    // 14 WCHARs are 28 bytes. "\params\card7" takes 13 characters, or 26 bytes, leaving exactly
    // one WCHAR for the terminator.
    WCHAR storage[14];
    UNICODE_STRING path{0, sizeof storage, storage};
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"\\params"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"\\card"), STATUS_SUCCESS);
    WCHAR digitStorage[4];
    UNICODE_STRING digits{0, sizeof digitStorage, digitStorage};
    // "7" is one digit, or 2 bytes, well within digitStorage's 8.
    EXPECT_EQ(RtlIntegerToUnicodeString(7, 10, &digits), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&path, &digits), STATUS_SUCCESS);
    EXPECT_EQ(Text(path), u"\\params\\card7");
    EXPECT_EQ(storage[path.Length / 2], 0) << "terminated while there is room";
    // Three more characters do not fit in 14: nothing changes.
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"xyz"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(path), u"\\params\\card7");
}

TEST(RtlString, IntegerConversionsBothWays) {
    WCHAR storage[8];
    UNICODE_STRING s{0, sizeof storage, storage};
    EXPECT_EQ(RtlIntegerToUnicodeString(0xC211, 16, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"C211");
    // Base 3 is outside 2, 8, 10 and 16, so it is rejected before any digit is produced.
    EXPECT_EQ(RtlIntegerToUnicodeString(5, 3, &s), STATUS_INVALID_PARAMETER);
    UNICODE_STRING tiny{0, 4, storage};
    // "123" needs 6 bytes and tiny allows only 4.
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &tiny), STATUS_BUFFER_OVERFLOW);

    struct Case {
        const char16_t* text;
        ULONG base;
        ULONG value;
    };
    // "0x1F" with base 0 switches to base 16 and skips the prefix, giving 31. In "12ab" the a has
    // digit value 10, which is not below base 10, so parsing stops at 12.
    for (const Case& c : {Case{u"  42", 10, 42}, Case{u"0x1F", 0, 31}, Case{u"-3", 10, 0xFFFFFFFD},
                          Case{u"0b101", 0, 5}, Case{u"12ab", 10, 12}, Case{u"ff", 16, 255}}) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, c.text);
        ULONG value = 0;
        EXPECT_EQ(RtlUnicodeStringToInteger(&text, c.base, &value), STATUS_SUCCESS);
        // The failure message narrows each code unit to char, which is readable for these ASCII
        // inputs.
        EXPECT_EQ(value, c.value) << std::string(c.text, c.text + text.Length / 2);
    }
}

TEST(RtlString, CompareFoldsAsciiCaseOnRequest) {
    UNICODE_STRING a;
    UNICODE_STRING b;
    RtlInitUnicodeString(&a, u"\\Registry\\Machine");
    RtlInitUnicodeString(&b, u"\\REGISTRY\\machine");
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    UNICODE_STRING shorter;
    RtlInitUnicodeString(&shorter, u"\\Registry");
    // The first 9 characters match, so the result comes from the length difference, 17 against 9.
    EXPECT_GT(RtlCompareUnicodeString(&a, &shorter, TRUE), 0);
    EXPECT_LT(RtlCompareUnicodeString(&shorter, &a, TRUE), 0);
}

TEST(RtlString, AnsiToUnicodeAllocatesFromThePool) {
    VirtualKernel kernel;
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "Corvel MK");
    UNICODE_STRING wide{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(wide), u"Corvel MK");
    // The conversion made exactly one block under the string tag, and freeing it brings the count
    // back to zero.
    EXPECT_EQ(kernel->pool().stats(kRtlStringTag).blocks, 1u);
    RtlFreeUnicodeString(&wide);
    EXPECT_EQ(kernel->pool().stats(kRtlStringTag).blocks, 0u);
    EXPECT_EQ(wide.Buffer, nullptr);

    WCHAR small[4];
    UNICODE_STRING fixed{0, sizeof small, small};
    // 9 characters need 18 bytes, but small holds only 8.
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&fixed, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
}

TEST(Utf16, RoundTripsAndRejectsBrokenText) {
    std::string utf8;
    // The u-string holds one letter outside ASCII and one character that needs a surrogate pair.
    // In UTF-8 they become two-byte and four-byte sequences.
    ASSERT_TRUE(Utf16ToUtf8(u"K\u00e4rtchen \U0001F3B5", utf8));
    EXPECT_EQ(utf8, "K\xC3\xA4rtchen \xF0\x9F\x8E\xB5");
    std::u16string back;
    ASSERT_TRUE(Utf8ToUtf16(utf8, back));
    EXPECT_EQ(back, u"K\u00e4rtchen \U0001F3B5");
    // A lone high surrogate with nothing after it cannot be paired.
    EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)), utf8)) << "unpaired surrogate";
    // This lead byte announces one continuation byte, but the text ends first.
    EXPECT_FALSE(Utf8ToUtf16("\xC3", back)) << "truncated sequence";
    // 0xFF matches none of the lead-byte patterns.
    EXPECT_FALSE(Utf8ToUtf16("\xFF", back));
}

}  // namespace
}  // namespace cvkernel
