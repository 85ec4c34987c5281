// Registry value names of the per-channel and mixer values.
#include "driver/core/settings/value_names.h"

#include <gtest/gtest.h>

#include <string>

namespace corvelmk::testing {
namespace {

// Copies UTF-16 units one to one into chars, up to the terminator or kValueNameChars; the names
// here are ASCII.
std::string Narrow(const ValueName& name) {
    std::string text;
    for (int i = 0; i < kValueNameChars && name.text[i] != 0; ++i) text += static_cast<char>(name.text[i]);
    return text;
}

// The expected names fit a first channel number of card×12 + channel + 1, so card 7, channel 10
// gives 7×12+10+1 = 95, named "95-96".
TEST(ValueNamesTest, PairValueNamesCarryThePairNameDirectionAndItem) {
    struct Case {
        LONG card, channel, direction;
        const char* item;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, kPairRecord, kPairItemVolume, "Corvel MK 1-2_Inp_Volume"},
        {1, 0, kPairRecord, kPairItemVolume, "Corvel MK 13-14_Inp_Volume"},
        {1, 0, kPairRecord, kPairItemMute, "Corvel MK 13-14_Inp_Mute"},
        {7, 10, kPairPlay, kPairItemSource, "Corvel MK 95-96_Out_Source"},
    };
    for (const Case& c : cases) {
        ChannelPair pair{};
        pair.direction = c.direction;
        FormatPairName(c.card, c.channel, pair.name);
        ValueName name;
        ASSERT_TRUE(PairValueName(pair, c.item, name));
        EXPECT_EQ(Narrow(name), c.expected);
    }
}

// "#sub" comes from the parameter having several sub-indexes, not from a nonzero value: Bus_Pre
// shows "#0".
TEST(ValueNamesTest, MixerValueNamesAddTheSubIndexOnlyWhereThereAreSeveral) {
    struct Case {
        LONG module, channel, parameter, sub;
        const char* expected;
    };
    const Case cases[] = {
        {0, 3, 2, 4, "Chn_Bus_Vol#4_3"},
        {0, 19, 3, 0, "Chn_Bus_Pre#0_19"},
        {0, 5, 1, 0, "Chn_Gain_5"},
        {1, 7, 0, 0, "Sum_Vol_7"},
        {2, 5, 6, 0, "Out_Format_5"},
    };
    for (const Case& c : cases) {
        ValueName name;
        ASSERT_TRUE(MixerValueName(c.module, c.channel, c.parameter, c.sub, name));
        EXPECT_EQ(Narrow(name), c.expected);
    }
}

TEST(ValueNamesTest, AddressesThatNameNoValueGiveNoName) {
    // These addresses are rejected: module 3; channel 20 or -1; a sub-index on a parameter without
    // several; sub-index 6; parameter 1 of module 1; channel 6 or parameter 7 of module 2.
    const LONG invalid[][4] = {{3, 0, 0, 0}, {0, 20, 0, 0}, {0, -1, 1, 0}, {0, 0, 1, 1},
                               {0, 0, 2, 6}, {1, 0, 1, 0},  {2, 6, 0, 0},  {2, 0, 7, 0}};
    for (const auto& a : invalid) {
        ValueName name;
        // Preset so the test proves that a refusal still clears the name.
        name.text[0] = u'x';
        EXPECT_FALSE(MixerValueName(a[0], a[1], a[2], a[3], name)) << a[0] << "." << a[1] << "." << a[2];
        EXPECT_EQ(name.text[0], 0);
    }
}

TEST(ValueNamesTest, ANameThatDoesNotFitIsRefusedEmpty) {
    char longText[200];
    for (char& c : longText) c = 'a';
    longText[199] = 0;
    ValueName name;
    EXPECT_FALSE(AsciiValueName(longText, 199, name));
    EXPECT_EQ(name.text[0], 0);
    // kValueNameChars - 1 characters fit because the last slot holds the terminator.
    EXPECT_TRUE(AsciiValueName(longText, kValueNameChars - 1, name));
}

}  // namespace
}  // namespace corvelmk::testing
