// The mixer engine on a started card: which table entries each parameter change writes and with what words, the
// layouts of the three speeds, output routes with mix owners and the clock use of their source, and the forced
// mutes of the sync-bus channels. Entry writes are read back from the card's register trace.
#include "board/register_map.h"
#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/settings/settings_pair_values.h"
#include "driver/testing/card_rig.h"

#include <map>
#include <vector>

namespace corvelmk::testing {
namespace {

namespace p = cvwire::mixparam;
using cvwire::MixerAddress;

constexpr LONG kUnity = 0x8000;

struct EntryWrite {
    std::uint32_t entry, coefficient, route;
    bool operator==(const EntryWrite&) const = default;
};

class MixerEngineTest : public CardRig {
protected:
    void SetUp() override {
        CardRig::SetUp();
        if (HasFatalFailure()) return;
        card_ = &AddCard("4444:09");
        ASSERT_EQ(StartFully(*card_).startInterrupt, kCardGood);
        context_ = card_->instance.context;
        card_->board->Board().ClearTrace();
    }

    MixerEngine& Engine() { return context_->mixerEngine; }
    LONG RowEntries() { return 24 * 2 * (Engine().lastMix + 1); }
    // A clock mode's speed, as a change of "ClockMode" brings it.
    void Configure(ULONG position) {
        ConfigureMixer(*context_, position);
        card_->board->Board().ClearTrace();
    }
    LONG Set(LONG module, LONG channel, LONG parameter, LONG sub, LONG value) {
        return SetMixerParameter(*context_, MixerAddress{module, channel, parameter, sub}, value);
    }
    // The entries written through 0xB0/0xB4/0xB8 since the last look, in order.
    std::vector<EntryWrite> EntryWrites() {
        std::vector<EntryWrite> writes;
        std::uint32_t index = 0, coefficient = 0;
        for (const cvboard::TraceEntry& access : card_->board->Board().Trace()) {
            if (access.kind != cvboard::AccessKind::Write) continue;
            if (access.offset == cvboard::reg::kMixerIndex) index = access.value;
            if (access.offset == cvboard::reg::kMixerCoefficient) coefficient = access.value;
            if (access.offset == cvboard::reg::kMixerRoute) writes.push_back({index++ & 0xFF, coefficient, access.value});
        }
        card_->board->Board().ClearTrace();
        return writes;
    }
    std::vector<std::uint32_t> EntriesOf(const std::vector<EntryWrite>& writes) {
        std::vector<std::uint32_t> entries;
        for (const EntryWrite& w : writes) entries.push_back(w.entry);
        return entries;
    }
    ChannelPair& Play(int group, int index) { return *context_->groups[group].play[index]; }
    ChannelPair& Record(int group, int index) { return *context_->groups[group].record[index]; }

    RigCard* card_ = nullptr;
    CardContext* context_ = nullptr;
};

TEST_F(MixerEngineTest, TheStartedCardIsLaidOutForItsClockModeWithEveryValueApplied) {
    EXPECT_EQ(Engine().position, 2);  // clock mode 2, 96 kHz
    EXPECT_EQ(Engine().lastBus, 1);
    // Row words: playback channel 3 in every row, hardware input 0 at input 8, the row end at input 23.
    EXPECT_EQ(Engine().routes[3], 0x3400);
    EXPECT_EQ(Engine().routes[24 * 3 + 8], 0x0F00);
    EXPECT_EQ(Engine().routes[47], 0xFF02);  // master right's row end: no owner yet
    // The outputs are fed by their own play pairs at unity.
    EXPECT_EQ(Engine().routes[96 + 15], 0x040B);   // output 0 left: playback channel 0
    EXPECT_EQ(Engine().routes[96 + 14], 0x141B);
    EXPECT_EQ(Engine().routes[96 + 15 - 8], 0x848B);  // engine output 4: playback channels 8/9
    EXPECT_EQ(Engine().coefficients[96 + 15], 8192u);
    // Default gains at unity, pans hard left and right: playback channel 0 is logical channel 4, even.
    EXPECT_EQ(Engine().coefficients[0], 8192u);
    EXPECT_EQ(Engine().coefficients[24], 0u);
    EXPECT_EQ(Engine().coefficients[24 + 1], 8192u);
}

// The clock mode's speed lays the table out: a card whose settings say 48 kHz mode starts with every bus.
using MixerLayoutTest = CardRig;

TEST_F(MixerLayoutTest, ACardInThe48kHzClockModeStartsWithEveryBus) {
    RigCard& card = AddCard("4444:09");
    SetCardValue(card, "ClockMode", 3);
    ASSERT_EQ(StartFully(card).startInterrupt, kCardGood);
    const MixerEngine& engine = card.instance.context->mixerEngine;
    EXPECT_EQ(engine.position, 3);
    EXPECT_EQ(engine.lastBus, 5);
    EXPECT_EQ(engine.routes[192 + 15], 0x040B);  // output 0 on its play pair, after the eight rows
}

TEST_F(MixerEngineTest, AChangeWritesOnlyTheEntriesItAffects) {
    struct Case {
        const char* what;
        ULONG position;
        MixerAddress address;
        LONG value;
        std::vector<std::uint32_t> entries;
    };
    const Case cases[] = {
        {"gain of channel 5 at 192 kHz", 1, {0, 5, p::kChnGain, 0}, 0x4000, {1, 25}},
        {"bus 0 volume at 192 kHz", 1, {0, 5, p::kChnBusVol, 0}, kUnity, {}},
        {"gain of channel 5 at 96 kHz", 2, {0, 5, p::kChnGain, 0}, 0x4000, {49, 73, 1, 25}},
        {"bus 4 of input 3 at 48 kHz", 3, {0, 7, p::kChnBusVol, 4}, kUnity, {147}},
        {"bus pre of input 3 at 48 kHz", 3, {0, 7, p::kChnBusPre, 4}, 1, {147}},
        {"bus 5 sum at 48 kHz", 3, {1, 7, p::kSumVol, 0}, 0x4000, {}},
        {"output 1 right volume at 96 kHz", 2, {2, 1, p::kOutVolRight, 0}, 0x4000, {96 + 12}},
        {"output 2 mute at 96 kHz", 2, {2, 2, p::kOutMute, 0}, 1, {96 + 7, 96 + 6}},
    };
    for (const Case& c : cases) {
        Configure(c.position);
        ASSERT_EQ(Set(c.address.module, c.address.channel, c.address.parameter, c.address.subIndex, c.value),
                  kCardGood)
            << c.what;
        const std::vector<std::uint32_t> entries = EntriesOf(EntryWrites());
        if (std::string(c.what) == "bus 5 sum at 48 kHz") {
            EXPECT_EQ(entries.size(), 24u) << c.what;  // the bus's row, one entry per input
            for (std::uint32_t e : entries) EXPECT_EQ(e / 24, 7u) << c.what;
        } else {
            EXPECT_EQ(entries, c.entries) << c.what;
        }
    }
}

TEST_F(MixerEngineTest, ABusValueKeptAtAPositionWithoutTheBusTakesEffectAtOneWithIt) {
    Configure(1);
    ASSERT_EQ(Set(1, 2, p::kSumVol, 0, kUnity), kCardGood);
    ASSERT_EQ(Set(0, 5, p::kChnBusVol, 0, 0x4000), kCardGood);
    EXPECT_TRUE(EntryWrites().empty());
    Configure(3);
    EXPECT_EQ(Engine().coefficients[1 + 48], 4096u);  // bus 0 of engine input 1 at half
}

TEST_F(MixerEngineTest, MasterCoefficientsFollowThePan) {
    Configure(3);
    for (LONG sum : {0, 1}) ASSERT_EQ(Set(1, sum, p::kSumVol, 0, kUnity), kCardGood);
    const struct {
        LONG pan;
        std::uint32_t left, right;
    } cases[] = {{0x8000, 8192, 8192}, {0, 8192, 0}, {0xFFFF, 0, 8192}, {0xC000, 4096, 8192}};
    for (const auto& c : cases) {
        ASSERT_EQ(Set(0, 4, p::kChnMasterPan, 0, c.pan), kCardGood);  // logical channel 4: engine input 0
        EXPECT_EQ(Engine().coefficients[0], c.left) << c.pan;
        EXPECT_EQ(Engine().coefficients[24], c.right) << c.pan;
    }
    ASSERT_EQ(Set(2, 0, p::kOutVolLeft, 0, kUnity), kCardGood);
    EXPECT_EQ(Engine().coefficients[192 + 15], 8192u);
    ASSERT_EQ(Set(2, 0, p::kOutMute, 0, 1), kCardGood);
    EXPECT_EQ(Engine().coefficients[192 + 15], 0u);
    EXPECT_EQ(Engine().coefficients[192 + 14], 0u);
}

TEST_F(MixerEngineTest, SoloSilencesTheOtherInputsOnTheMasterOnly) {
    Configure(3);
    ASSERT_EQ(Set(0, 12, p::kChnBusVol, 0, kUnity), kCardGood);  // engine input 16, bus 0
    ASSERT_EQ(Set(0, 4, p::kChnSolo, 0, 1), kCardGood);
    EXPECT_EQ(Engine().soloActive, 1);
    EXPECT_EQ(Engine().coefficients[0], 8192u);
    EXPECT_EQ(Engine().coefficients[16], 0u);
    EXPECT_NE(Engine().coefficients[16 + 48], 0u);
    ASSERT_EQ(Set(0, 4, p::kChnSolo, 0, 0), kCardGood);
    EXPECT_EQ(Engine().soloActive, 0);
}

TEST_F(MixerEngineTest, RoutesWriteTheOutputsWordsAndLeaveTheirCoefficients) {
    struct Case {
        const char* what;
        ULONG position;
        LONG output;  // parameter output
        LONG source;
        std::vector<EntryWrite> writes;
    };
    const Case cases[] = {
        {"output 0 from record pair 8 at 192 kHz", 1, 0, 8, {{63, 8192, 0x0F0B}, {62, 8192, 0x1F1B}}},
        {"output 5 from play pair 3 at 48 kHz", 3, 5, 3, {{193, 8192, 0x64EB}, {192, 8192, 0x74FB}}},
        {"output 1 from nothing at 96 kHz", 2, 1, 22, {{109, 8192, 0xE42B}, {108, 8192, 0xF43B}}},
    };
    for (const Case& c : cases) {
        Configure(c.position);
        for (LONG output = 0; output < 6; ++output) Set(2, output, p::kOutRoute, 0, 20);  // direct, no mixes
        EntryWrites();
        ASSERT_EQ(SetOutputSource(*OutputPair(*context_, c.output), c.source), kCardGood) << c.what;
        // The output's two words; besides them only the row ends of the mixes nobody owns are rewritten.
        std::vector<EntryWrite> outputs;
        for (const EntryWrite& w : EntryWrites()) {
            if (w.entry >= static_cast<std::uint32_t>(RowEntries())) {
                outputs.push_back(w);
            } else {
                EXPECT_EQ(w.entry % 24, 23u) << c.what;
                EXPECT_EQ(w.route, 0xFF02u) << c.what;
            }
        }
        EXPECT_EQ(outputs, c.writes) << c.what;
    }
}

TEST_F(MixerEngineTest, TheFirstOutputOnAMixOwnsItAndHandsItOn) {
    Configure(2);
    ASSERT_EQ(Set(2, 2, p::kOutRoute, 0, 17), kCardGood);
    ASSERT_EQ(Set(2, 3, p::kOutRoute, 0, 17), kCardGood);
    EXPECT_EQ(Engine().mixOwners[1], 4);
    const std::map<int, std::uint16_t> owned = {
        {71, 0xFF8F}, {95, 0xFF9F}, {103, 0x828B}, {102, 0x929B}, {101, 0x82AB}, {100, 0x92BB}};
    for (const auto& [entry, word] : owned) EXPECT_EQ(Engine().routes[entry], word) << entry;
    EXPECT_EQ(Engine().routes[23], 0xFF02);  // the master mix has no owner

    ASSERT_EQ(Set(2, 2, p::kOutRoute, 0, 20), kCardGood);
    EXPECT_EQ(Engine().mixOwners[1], 5);
    const std::map<int, std::uint16_t> handedOn = {{71, 0xFFAF}, {95, 0xFFBF}, {101, 0xA2AB}, {100, 0xB2BB}};
    for (const auto& [entry, word] : handedOn) EXPECT_EQ(Engine().routes[entry], word) << entry;
    EXPECT_EQ(Engine().routes[103], 0x848B);  // output 4 back on its own play pair

    // A mix the position does not have is ignored by the engine, yet the pair keeps the setting.
    Configure(1);
    ASSERT_EQ(Set(2, 4, p::kOutRoute, 0, 18), kCardGood);
    EXPECT_EQ(SettingsOfPair(Play(3, 2)).source, 18);
    EXPECT_NE(Engine().outputs[6].route, 18);
}

TEST_F(MixerEngineTest, OutputSourcesTakeTheirPairsClock) {
    EXPECT_EQ(SetOutputSource(Record(0, 0), 0), kCardNotSupported);
    EXPECT_EQ(SetOutputSource(Play(0, 0), 23), kCardBadArgument);
    EXPECT_EQ(SetOutputSource(Play(0, 0), -1), kCardBadArgument);
    EXPECT_EQ(SetOutputSource(Play(2, 0), 0), kCardBadArgument);  // group 2 feeds no output of its own

    SyncGroup& group = *context_->syncGroup;
    const LONG borrowers = group.borrowUsers;
    // The TDM record pairs prefer the SyncBus; with switch mode 2 and the internal clock preferred they cannot
    // have it, yet the output is routed.
    group.switchMode = 2;
    group.preferredSource = 0;
    ChannelPair& tdmOut1 = Play(3, 1);
    ASSERT_EQ(SetOutputSource(tdmOut1, 21), kCardGood);
    EXPECT_EQ(tdmOut1.currentInput, kSourceNoInput);
    EXPECT_EQ(Engine().outputs[5].route, 13);
    EXPECT_EQ(Engine().routes[96 + 15 - 10], 0xAFAB);  // hardware inputs 10/11 to engine output 5
    EXPECT_EQ(SettingsOfPair(tdmOut1).source, 21);
    EXPECT_EQ(group.borrowUsers, borrowers - 1);  // its own pair's use given back, nothing new taken

    // Sources 10 and 11 have no pair: routed to hardware inputs 4/5 and 6/7, no clock use.
    ASSERT_EQ(SetOutputSource(tdmOut1, 10), kCardGood);
    EXPECT_EQ(Engine().routes[96 + 15 - 10], 0x4FAB);
    EXPECT_EQ(tdmOut1.currentInput, kSourceNoInput);

    // A pair whose clock can be used: the analog input.
    group.switchMode = 1;
    ASSERT_EQ(SetOutputSource(tdmOut1, 8), kCardGood);
    EXPECT_EQ(tdmOut1.currentInput, 8);
    EXPECT_EQ(group.borrowUsers, borrowers);
    // A mix keeps the clock use until the next pair source.
    ASSERT_EQ(SetOutputSource(tdmOut1, 16), kCardGood);
    EXPECT_EQ(tdmOut1.currentInput, 8);
    EXPECT_EQ(group.borrowUsers, borrowers);
    ASSERT_EQ(SetOutputSource(tdmOut1, 20), kCardGood);
    EXPECT_EQ(tdmOut1.currentInput, 5);
    EXPECT_EQ(group.borrowUsers, borrowers);
}

TEST_F(MixerEngineTest, TheBusMuteEndsWithTheChannelsOwnMuteSettings) {
    Configure(3);
    ASSERT_EQ(Set(0, 13, p::kChnMute, 0, 1), kCardGood);
    ASSERT_EQ(Set(2, 3, p::kOutRoute, 0, 14), kCardGood);  // engine output 5 fed from the bus
    ForceMuteBus(*context_, 1);
    for (LONG input = 16; input < 24; ++input) EXPECT_EQ(Engine().inputs[input].mute, 1) << input;
    EXPECT_EQ(Engine().outputs[5].mute, 1);
    ASSERT_EQ(Set(0, 14, p::kChnMute, 0, 1), kCardGood);  // only stored while forced
    ASSERT_EQ(Set(0, 14, p::kChnMute, 0, 0), kCardGood);
    EXPECT_EQ(Engine().inputs[18].mute, 1);

    ForceMuteBus(*context_, 0);
    for (LONG input = 16; input < 24; ++input) EXPECT_EQ(Engine().inputs[input].mute, input == 17 ? 1 : 0) << input;
    EXPECT_EQ(Engine().outputs[5].mute, 0);
    EXPECT_EQ(context_->meters.channels[13].mute, 1);
    EXPECT_EQ(context_->meters.channels[12].force, 0);
}

TEST_F(MixerEngineTest, AClockModeChangeRestoresRoutesAndVolumes) {
    ASSERT_EQ(Set(2, 2, p::kOutRoute, 0, 16), kCardGood);
    ASSERT_EQ(Set(2, 2, p::kOutVolLeft, 0, 0x4000), kCardGood);
    ASSERT_EQ(Set(0, 4, p::kChnGain, 0, 0x4000), kCardGood);
    Configure(3);
    EXPECT_EQ(Engine().mixOwners[0], 4);
    EXPECT_EQ(Engine().routes[23], 0xFF8F);
    EXPECT_EQ(Engine().routes[192 + 15 - 8], 0x828B);
    EXPECT_EQ(Engine().coefficients[192 + 15 - 8], 4096u);
    EXPECT_EQ(Engine().coefficients[0], 4096u);
    EXPECT_EQ(Engine().routes[192 + 15], 0x040B);  // output 0 still on its play pair
}

}  // namespace
}  // namespace corvelmk::testing
