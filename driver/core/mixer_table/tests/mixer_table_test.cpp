// The mixer parameter table on a card: addresses and channel maps, every parameter's handler with its refusals,
// what reaches the mixer engine, the registers and chips the special parameters program, TDM claims of outputs,
// and load-all / save-all through the card key.
#include "board/register_map.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/hardware/serial_port.h"
#include "driver/core/settings/settings_pair_values.h"
#include "driver/core/settings/tdm_claims.h"
#include "driver/testing/card_rig.h"

#include <string>
#include <vector>

namespace corvelmk::testing {
namespace {

namespace p = cvwire::mixparam;
using cvwire::MixerAddress;

constexpr LONG kUnity = 0x8000;
constexpr const char* kControlKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control";

class MixerTableTest : public CardRig {
protected:
    void SetUp() override {
        CardRig::SetUp();
        // Without a working base rig there is nothing to build on.
        if (HasFatalFailure()) return;
        // What an installed machine has: the control key above the TDM claims, and the card's key.
        cvreg::Key key;
        ASSERT_EQ(registry_->createKey(kControlKey, cvreg::CreateOptions{}, key), cvreg::Status::Ok);
        card_ = &AddCard("4444:09");
        ASSERT_EQ(registry_->createKey(CardKey(*card_), cvreg::CreateOptions{}, key), cvreg::Status::Ok);
        context_ = Build(*card_);
    }

    void TearDown() override {
        // Every card's table is freed before the pool count is checked, so any table allocation
        // left behind shows up as a block.
        for (auto& card : cards_) {
            if (card->instance.context != nullptr) DestroyMixerTable(*card->instance.context);
        }
        if (kernel_) {
            EXPECT_EQ(K().pool().stats(kTagMixerTable).blocks, 0u);
        }
        CardRig::TearDown();
    }

    // A card context with its mixer table, as the card's construction leaves it.
    CardContext* Build(RigCard& card) {
        EXPECT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
        CardContext* context = card.instance.context;
        // The table is allocated here only when the card's construction made none, so Build never
        // allocates a second one.
        if (context != nullptr && context->mixer == nullptr) {
            EXPECT_TRUE(SetUpMixerTable(*context));
        }
        // Clears the trace, so each test sees only the register and serial writes it causes
        // itself.
        card.board->Board().ClearTrace();
        return context;
    }

    MixerTable& Table() { return *context_->mixer; }
    // The card has no speed layout yet, so the engine keeps what it is handed without writing the card.
    MixerEngine& Engine() { return context_->mixerEngine; }
    const ChannelCoefficients& Coefficients(LONG channel) { return context_->meters.channels[channel].coefficients; }
    std::vector<std::uint8_t> EngineBytes() {
        // A byte copy of the whole engine; comparing two snapshots reveals any write at all.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&Engine());
        return {bytes, bytes + sizeof(MixerEngine)};
    }

    LONG Set(LONG module, LONG channel, LONG parameter, LONG sub, LONG value) {
        return SetMixerParameter(*context_, MixerAddress{module, channel, parameter, sub}, value);
    }
    LONG Get(LONG module, LONG channel, LONG parameter, LONG sub, LONG& value) {
        return GetMixerParameter(*context_, MixerAddress{module, channel, parameter, sub}, &value);
    }
    LONG Stored(LONG module, LONG channel, LONG parameter, LONG sub = 0) {
        return MixerTableValue(Table(), MixerAddress{module, channel, parameter, sub});
    }
    std::uint8_t ChipRegister(std::uint32_t chip, std::uint32_t reg) {
        return card_->board->Board().State().ChipRegisters(chip).values[reg];
    }
    std::vector<std::uint32_t> SerialWrites() { return WritesAt(*card_, cvboard::reg::kSerialPort); }
    std::optional<std::uint32_t> LastWritten(std::uint32_t offset) {
        return card_->board->Board().State().LastWritten(offset);
    }

    // False when either the card key or the value is missing, which the tests use to prove nothing
    // was written.
    bool CardDword(const std::string& name, std::uint32_t& value) {
        cvreg::Key key;
        if (registry_->openKey(CardKey(*card_), key) != cvreg::Status::Ok) return false;
        return registry_->getDword(key, name, value) == cvreg::Status::Ok;
    }

    RigCard* card_ = nullptr;
    CardContext* context_ = nullptr;
};

TEST_F(MixerTableTest, LogicalChannelsMapOntoTheEnginesChannels) {
    const struct {
        LONG module, channel, expected;
    } cases[] = {
        {0, 0, 8},   {0, 3, 11},  {0, 4, 0},   {0, 11, 7}, {0, 12, 16}, {0, 19, 23}, {0, 20, -1}, {0, -1, -1},
        {1, 0, 0},   {1, 7, 7},   {1, 8, -1},  {2, 0, 0},  {2, 1, 1},   {2, 2, 4},   {2, 5, 7},   {2, 6, -1},
        {3, 0, -1},
    };
    // Module 0 maps 0-3 to 8-11, 4-11 to 0-7 and 12-19 to 16-23; module 1 is the identity; module
    // 2 follows the output table (2 to 4, 5 to 7); channel -1, channels past the module's end and
    // module 3 give -1.
    for (const auto& c : cases)
        EXPECT_EQ(MapMixerChannel(c.module, c.channel), c.expected) << c.module << "." << c.channel;
}

TEST_F(MixerTableTest, AFreshTableHoldsZerosWhileDefaultsComeFromTheHandlers) {
    LONG value = -1;
    // A zeroed table answers 0 for a plain parameter, even where its default is unity.
    EXPECT_EQ(Get(0, 5, p::kChnGain, 0, value), kCardGood);
    EXPECT_EQ(value, 0);
    const struct {
        MixerAddress address;
        LONG expected;
    } defaults[] = {
        {{0, 4, p::kChnMasterPan, 0}, 0},       {{0, 5, p::kChnMasterPan, 0}, 0xFFFF},
        {{0, 0, p::kChnGainRange, 0}, 2},       {{0, 7, p::kChnGain, 0}, kUnity},
        {{0, 7, p::kChnBusVol, 3}, 0},          {{1, 6, p::kSumVol, 0}, kUnity},
        {{2, 3, p::kOutRoute, 0}, 20},          {{2, 3, p::kOutVolRight, 0}, kUnity},
        {{0, 1, p::kChnAnaGain, 0}, kUnity},
    };
    // Defaults depend on the channel: even channels pan hard left (0), odd ones hard right
    // (0xFFFF), while gains and volumes default to unity and routes to 20.
    for (const auto& d : defaults) {
        EXPECT_EQ(MixerDefaultValue(*context_, d.address), d.expected)
            << d.address.module << "." << d.address.channel << "." << d.address.parameter;
    }
}

TEST_F(MixerTableTest, InvalidAddressesAreRefusedAndChangeNothing) {
    // Each address breaks one bound: sum parameter 1, channels 20 and -1, bus 6, a second gain
    // sub-index, output 6, output parameter 7, module 3, and sub-index -1.
    const MixerAddress bad[] = {
        {1, 0, 1, 0}, {0, 20, p::kChnGain, 0}, {0, -1, p::kChnGain, 0}, {0, 0, p::kChnBusVol, 6},
        {0, 0, p::kChnGain, 1}, {2, 6, p::kOutMute, 0}, {2, 0, 7, 0}, {3, 0, 0, 0}, {0, 0, p::kChnBusPre, -1},
    };
    const std::vector<std::uint8_t> engineBefore = EngineBytes();
    for (const MixerAddress& a : bad) {
        LONG value = 77;
        EXPECT_EQ(GetMixerParameter(*context_, a, &value), kCardBadArgument);
        // A refused Get leaves the caller's variable untouched.
        EXPECT_EQ(value, 77);
        EXPECT_EQ(SetMixerParameter(*context_, a, 5), kCardBadArgument);
    }
    // Neither the refused Gets nor the refused Sets reach the engine or the serial port.
    EXPECT_EQ(EngineBytes(), engineBefore);
    EXPECT_TRUE(SerialWrites().empty());
}

TEST_F(MixerTableTest, ChannelParametersReachTheEngineAndRecomputeTheCoefficients) {
    ASSERT_EQ(Set(0, 5, p::kChnMasterVol, 0, kUnity), kCardGood);
    ASSERT_EQ(Set(0, 5, p::kChnMasterPan, 0, 0), kCardGood);
    ASSERT_EQ(Set(0, 5, p::kChnBusVol, 2, kUnity), kCardGood);
    ASSERT_EQ(Set(0, 5, p::kChnGain, 0, 0x4000), kCardGood);

    const MixerInputRecord& input = Engine().inputs[1];  // logical channel 5 is engine input 1
    EXPECT_EQ(input.gain, 0x4000);
    EXPECT_EQ(input.masterVolume, kUnity);
    EXPECT_EQ(input.pan, 0);
    EXPECT_EQ(input.bus[2].volume, kUnity);
    // Engine input 9 is logical channel 1 (9 - 8).
    EXPECT_EQ(Engine().inputs[9].gain, 0);  // logical channel 5 reached no other input

    const ChannelCoefficients& c = Coefficients(5);
    // Pan 0 is hard left, so left = gain 0.5 x master 1 x 1000 = 500 and right is 0; the unity
    // post send on bus 2 also gives 500.
    EXPECT_EQ(c.masterLeft, 500);
    EXPECT_EQ(c.masterRight, 0);
    EXPECT_EQ(c.bus[2], 500);
    EXPECT_DOUBLE_EQ(context_->meters.channels[5].gain, 0.5);
    EXPECT_DOUBLE_EQ(context_->meters.channels[5].panRight, 0.0);
    LONG value = 0;
    EXPECT_EQ(Get(0, 5, p::kChnGain, 0, value), kCardGood);
    EXPECT_EQ(value, 0x4000);
}

TEST_F(MixerTableTest, APreSendOfAMutedChannelKeepsItsCoefficient) {
    Set(0, 6, p::kChnGain, 0, kUnity);
    Set(0, 6, p::kChnMasterVol, 0, kUnity);
    Set(0, 6, p::kChnBusVol, 2, 0x4000);
    Set(0, 6, p::kChnBusVol, 3, 0x4000);
    ASSERT_EQ(Set(0, 6, p::kChnMute, 0, 1), kCardGood);
    // A mute zeroes post sends.
    EXPECT_EQ(Coefficients(6).bus[2], 0);
    ASSERT_EQ(Set(0, 6, p::kChnBusPre, 2, 1), kCardGood);
    // Switching bus 2 to pre restores 0x4000 of unity gain, 500, while bus 3 stays post and muted
    // and the master stays muted.
    EXPECT_EQ(Coefficients(6).bus[2], 500);
    EXPECT_EQ(Coefficients(6).bus[3], 0);
    EXPECT_EQ(Coefficients(6).masterLeft, 0);
    // Engine input 2 is logical channel 6.
    EXPECT_EQ(Engine().inputs[2].bus[2].pre, 1);
}

TEST_F(MixerTableTest, HandlersRefuseWhatTheirParameterCannotTakeAndKeepTheOldValue) {
    const struct {
        const char* what;
        MixerAddress address;
        LONG value;
    } cases[] = {
        {"gain range 4", {0, 0, p::kChnGainRange, 0}, 4},
        {"gain range -1", {0, 0, p::kChnGainRange, 0}, -1},
        {"gain range of channel 1", {0, 1, p::kChnGainRange, 0}, 1},
        {"input select 2", {0, 2, p::kChnInpSel, 0}, 2},
        {"analog gain above 16 bits", {0, 0, p::kChnAnaGain, 0}, 0x10000},
        {"analog gain negative", {0, 1, p::kChnAnaGain, 0}, -1},
        {"level range 3", {2, 0, p::kOutLevelRange, 0}, 3},
        {"level range of output 1", {2, 1, p::kOutLevelRange, 0}, 1},
        {"format of output 0", {2, 0, p::kOutFormat, 0}, 1},
        {"format of output 2", {2, 2, p::kOutFormat, 0}, 1},
        {"route 23", {2, 2, p::kOutRoute, 0}, 23},
        {"route -1", {2, 2, p::kOutRoute, 0}, -1},
    };
    const ULONG volumeBefore = SettingsOfPair(*context_->groups[0].record[0]).volume;
    const std::vector<std::uint8_t> engineBefore = EngineBytes();
    // The cases pin the accepted ranges: gain range up to 3, level range up to 2, route up to 22,
    // analog gain 0 to below 0x10000; the gain range exists only on channel 0, the level range
    // only on output 0, and the format only on output 1.
    for (const auto& c : cases) {
        EXPECT_EQ(SetMixerParameter(*context_, c.address, c.value), kCardBadArgument) << c.what;
        // The zeroed entry stays 0, so the table never holds a value the handler refused.
        EXPECT_EQ(MixerTableValue(Table(), c.address), 0) << c.what;
    }
    EXPECT_EQ(EngineBytes(), engineBefore);
    EXPECT_TRUE(SerialWrites().empty());
    EXPECT_FALSE(LastWritten(cvboard::reg::kAnalogRanges).has_value());
    // A refused route leaves the play pair's source as it was.
    EXPECT_EQ(SettingsOfPair(*context_->groups[0].record[0]).volume, volumeBefore);
    EXPECT_EQ(SettingsOfPair(*context_->groups[3].play[0]).source, kSourceSelf);
}

TEST_F(MixerTableTest, InputSelectSendsAReceiverFrameOnlyForChannel2) {
    const std::vector<std::uint8_t> engineBefore = EngineBytes();
    ASSERT_EQ(Set(0, 3, p::kChnInpSel, 0, 1), kCardGood);
    EXPECT_TRUE(SerialWrites().empty());
    // Channel 3's input select is only stored; no frame goes out.
    EXPECT_EQ(Stored(0, 3, p::kChnInpSel), 1);
    ASSERT_EQ(Set(0, 2, p::kChnInpSel, 0, 1), kCardGood);
    // Only channel 2 drives register 4 of this chip: 0x88 for select 1, 0x80 for select 0.
    EXPECT_EQ(ChipRegister(kChipSelect8, 4), 0x88);
    ASSERT_EQ(Set(0, 2, p::kChnInpSel, 0, 0), kCardGood);
    EXPECT_EQ(ChipRegister(kChipSelect8, 4), 0x80);
    EXPECT_EQ(Stored(0, 2, p::kChnInpSel), 0);
    EXPECT_EQ(EngineBytes(), engineBefore);  // the table keeps the input select; the engine has no use for it
}

TEST_F(MixerTableTest, GainAndLevelRangesShareRegister0x98) {
    const struct {
        MixerAddress address;
        LONG value;
        std::uint32_t register98;
    } steps[] = {
        {{2, 0, p::kOutLevelRange, 0}, 2, 0x8}, {{0, 0, p::kChnGainRange, 0}, 3, 0xB},
        {{0, 0, p::kChnGainRange, 0}, 0, 0x8}, {{2, 0, p::kOutLevelRange, 0}, 1, 0x4},
        {{0, 0, p::kChnGainRange, 0}, 2, 0x6}, {{2, 0, p::kOutLevelRange, 0}, 0, 0x2},
    };
    for (const auto& s : steps) {
        ASSERT_EQ(SetMixerParameter(*context_, s.address, s.value), kCardGood);
        // Register 0x98 holds the gain range in bits 0-1 and the level range from bit 2, and each
        // write keeps the other field: level 2 with gain 0 is 0x8, gain 3 then gives 0xB, and
        // level 1 with gain 2 gives 0x6.
        EXPECT_EQ(LastWritten(cvboard::reg::kAnalogRanges), s.register98);
        EXPECT_EQ(MixerTableValue(Table(), s.address), s.value);
    }
}

TEST_F(MixerTableTest, OutputFormatGoesThroughTheTransmitterCache) {
    ChannelPair& aes = *context_->groups[1].play[0];
    ASSERT_EQ(Set(2, 1, p::kOutFormat, 0, 3), kCardGood);
    // Both 3 and 1 give format bit 1, and the table stores the 3 unchanged.
    EXPECT_EQ(aes.formatBit, 1);
    EXPECT_EQ(ChipRegister(kChipSelect16, kChip16CachedRegisterBase), ReverseBits(0x02));
    EXPECT_EQ(Stored(2, 1, p::kOutFormat), 3);
    const std::size_t framesBefore = SerialWrites().size();
    ASSERT_EQ(Set(2, 1, p::kOutFormat, 0, 1), kCardGood);  // same bit: the cache sends nothing
    EXPECT_EQ(SerialWrites().size(), framesBefore);
    ASSERT_EQ(Set(2, 1, p::kOutFormat, 0, 0), kCardGood);
    EXPECT_EQ(aes.formatBit, 0);
    EXPECT_EQ(ChipRegister(kChipSelect16, kChip16CachedRegisterBase), 0);
}

TEST_F(MixerTableTest, AnalogGainIsTheInputPairsVolumeWordSentForUnmutedSides) {
    PairSettings& analog = SettingsOfPair(*context_->groups[0].record[0]);
    analog.volume = 0;
    analog.mute = 0;
    ASSERT_EQ(Set(0, 0, p::kChnAnaGain, 0, 0x4000), kCardGood);
    ASSERT_EQ(Set(0, 1, p::kChnAnaGain, 0, 0x2000), kCardGood);
    // Channel 0's gain fills the low 16 bits of the analog record pair's volume and channel 1's
    // the high 16 bits, so 0x4000 and 0x2000 give 0x20004000; each side also goes to chip register
    // 4 or 5.
    EXPECT_EQ(analog.volume, 0x20004000u);
    EXPECT_EQ(ChipRegister(kChipSelect4, 4), 0x40);
    EXPECT_EQ(ChipRegister(kChipSelect4, 5), 0x20);
    LONG value = 0;
    EXPECT_EQ(Get(0, 1, p::kChnAnaGain, 0, value), kCardGood);
    EXPECT_EQ(value, 0x2000);

    analog.mute = 0x1;  // left muted: only the right gain goes out
    ASSERT_EQ(Set(0, 0, p::kChnAnaGain, 0, 0x5000), kCardGood);
    // The new left gain reaches the pair's volume, but the muted side's chip register keeps its
    // old value.
    EXPECT_EQ(ChipRegister(kChipSelect4, 4), 0x40);
    EXPECT_EQ(Get(0, 0, p::kChnAnaGain, 0, value), kCardGood);
    // Get reads the pair, so it answers the new gain although the chip never received it.
    EXPECT_EQ(value, 0x5000);
    EXPECT_EQ(Stored(0, 0, p::kChnAnaGain), 0);  // kept in the pair, not the table

    ASSERT_EQ(Set(0, 4, p::kChnAnaGain, 0, 0x1234), kCardGood);  // other channels: a plain value
    EXPECT_EQ(Stored(0, 4, p::kChnAnaGain), 0x1234);
    EXPECT_EQ(analog.volume, 0x20005000u);
}

TEST_F(MixerTableTest, TheSoloCountChangesOnlyOnZeroNonZeroTransitions) {
    const struct {
        LONG channel, value, count;
    } steps[] = {{3, 1, 1}, {3, 5, 1}, {9, 1, 2}, {3, 0, 1}, {3, 0, 1}, {9, 0, 0}};
    for (const auto& s : steps) {
        ASSERT_EQ(Set(0, s.channel, p::kChnSolo, 0, s.value), kCardGood);
        // The count moves only when a channel's solo switches between zero and non-zero: 1 to 5 on
        // channel 3 and a repeated 0 leave it unchanged.
        EXPECT_EQ(Table().soloCount, s.count) << s.channel << " <- " << s.value;
    }
}

TEST_F(MixerTableTest, ForcedMutesOnlyStoreTheMuteSetting) {
    // Channel 12 is a sync-bus channel whose forced flag lives in its meter record; output 3's
    // forced flag lives in the table.
    context_->meters.channels[12].force = 1;
    Table().outputForced[3] = 1;
    const std::vector<std::uint8_t> engineBefore = EngineBytes();
    ASSERT_EQ(Set(0, 12, p::kChnMute, 0, 1), kCardGood);
    ASSERT_EQ(Set(2, 3, p::kOutMute, 0, 1), kCardGood);
    EXPECT_EQ(Stored(0, 12, p::kChnMute), 1);
    EXPECT_EQ(Stored(2, 3, p::kOutMute), 1);
    EXPECT_EQ(EngineBytes(), engineBefore);

    ASSERT_EQ(Set(0, 13, p::kChnMute, 0, 1), kCardGood);
    ASSERT_EQ(Set(2, 4, p::kOutMute, 0, 1), kCardGood);
    // Unforced, channel 13 and output 4 reach the engine: logical 13 is engine input 17 (13 + 4),
    // and output 4 is engine output 6.
    EXPECT_EQ(Engine().inputs[17].mute, 1);  // logical channel 13
    EXPECT_EQ(Engine().outputs[6].mute, 1);  // parameter output 4
    EXPECT_EQ(context_->meters.channels[13].mute, 1);
}

TEST_F(MixerTableTest, RoutesAreThePlayPairsSourceAndBusSourcesForceTheOutputMute) {
    ASSERT_EQ(Set(2, 2, p::kOutRoute, 0, 13), kCardGood);
    LONG value = 0;
    EXPECT_EQ(Get(2, 2, p::kOutRoute, 0, value), kCardGood);
    EXPECT_EQ(value, 13);
    EXPECT_EQ(SettingsOfPair(*context_->groups[3].play[0]).source, 13);
    // Route 13 names a sync-bus source (12-15), so the output counts as bus-fed; with busApplied
    // still 0 it is forced mute.
    EXPECT_EQ(Table().outputFedFromBus[2], 1);
    EXPECT_EQ(Table().outputForced[2], 1);  // the sync-bus channels are muted until the bus plays
    EXPECT_EQ(Engine().outputs[4].route, 13);  // parameter output 2 is engine output 4
    EXPECT_EQ(Engine().outputs[4].mute, 1);

    Set(2, 2, p::kOutMute, 0, 1);  // only stored while forced
    ASSERT_EQ(Set(2, 2, p::kOutRoute, 0, 20), kCardGood);  // the pair itself: source id 4
    EXPECT_EQ(Engine().outputs[4].route, 4);
    EXPECT_EQ(Engine().outputs[4].mute, 1);  // unforced, the stored mute holds
    EXPECT_EQ(Table().outputForced[2], 0);
    EXPECT_EQ(Table().outputFedFromBus[2], 0);
    Set(2, 2, p::kOutMute, 0, 0);
    EXPECT_EQ(Engine().outputs[4].mute, 0);

    context_->clock.busApplied = 1;  // the sync-bus channels play
    ASSERT_EQ(Set(2, 5, p::kOutRoute, 0, 15), kCardGood);
    // Once the bus is applied, a bus-fed route no longer forces the mute.
    EXPECT_EQ(Table().outputFedFromBus[5], 1);
    EXPECT_EQ(Table().outputForced[5], 0);
    ASSERT_EQ(Set(2, 1, p::kOutRoute, 0, 22), kCardGood);
    // Route 22 on output 1 is accepted, yet the table holds -1 for it.
    EXPECT_EQ(Stored(2, 1, p::kOutRoute), -1);
}

TEST_F(MixerTableTest, SumVolumesHandOverTheirCoefficient) {
    ASSERT_EQ(Set(1, 2, p::kSumVol, 0, 0x4000), kCardGood);
    // 0x4000 is half of unity, giving 500 thousandths; the engine gets the raw volume for sum 2
    // alone.
    EXPECT_EQ(Table().sumCoefficients[2], 500);
    EXPECT_EQ(Engine().sumVolumes[2], 0x4000);
    EXPECT_EQ(Engine().sumVolumes[3], 0);
}

TEST_F(MixerTableTest, OutputsOnTheTdmBusClaimTheirTwoChannels) {
    RigCard& other = AddCard("4444:09");
    CardContext* otherContext = Build(other);
    ASSERT_NE(otherContext, nullptr);
    ASSERT_EQ(ClaimTdmChannel(*otherContext, 0), kTdmClaimDone);
    // The other card now holds TDM channels 0 and 5.
    ASSERT_EQ(ClaimTdmChannel(*otherContext, 5), kTdmClaimDone);

    // Output 2's pair needs channels 0 and 1; channel 0 belongs to the other card, so the claim
    // fails and nothing is stored.
    EXPECT_EQ(Set(2, 2, p::kOutTdmOnBus, 0, 1), kTdmClaimOtherCard);
    EXPECT_EQ(Stored(2, 2, p::kOutTdmOnBus), 0);
    EXPECT_EQ(Set(2, 4, p::kOutTdmOnBus, 0, 1), kTdmClaimOtherCard);  // channel 4 free, 5 not: 4 is given back
    EXPECT_EQ(context_->tdmClaimMask, 0u);

    ASSERT_EQ(Set(2, 3, p::kOutTdmOnBus, 0, 1), kCardGood);
    // Output 3 claims channels 2 and 3, bits 2 and 3 of the mask (0xC), and the same mask goes to
    // the claim register.
    EXPECT_EQ(context_->tdmClaimMask, 0xCu);
    EXPECT_EQ(LastWritten(cvboard::reg::kTdmClaim), 0xCu);
    EXPECT_EQ(Stored(2, 3, p::kOutTdmOnBus), 1);
    // Channel 2 is now this card's, so the other card's claim fails.
    EXPECT_EQ(ClaimTdmChannel(*otherContext, 2), kTdmClaimOtherCard);

    ASSERT_EQ(Set(2, 3, p::kOutTdmOnBus, 0, 0), kCardGood);
    EXPECT_EQ(context_->tdmClaimMask, 0u);
    EXPECT_EQ(Stored(2, 3, p::kOutTdmOnBus), 0);
    // After the release the other card can claim channel 2.
    EXPECT_EQ(ClaimTdmChannel(*otherContext, 2), kTdmClaimDone);
}

TEST_F(MixerTableTest, AnOutputOffTheBusLeavesChannelsItSharesWithAnotherOutput) {
    ASSERT_EQ(Set(2, 0, p::kOutTdmOnBus, 0, 1), kCardGood);  // the analog output: TDM channels 0 and 1
    EXPECT_EQ(context_->tdmClaimMask, 0x3u);
    ASSERT_EQ(Set(2, 2, p::kOutTdmOnBus, 0, 0), kCardGood);  // the first TDM output was never on the bus
    EXPECT_EQ(context_->tdmClaimMask, 0x3u);
    ASSERT_EQ(Set(2, 0, p::kOutTdmOnBus, 0, 0), kCardGood);
    // Only clearing the output that made the claim releases the shared channels.
    EXPECT_EQ(context_->tdmClaimMask, 0u);
}

TEST_F(MixerTableTest, SaveAllWritesEveryValueNotKeptElsewhereAndLoadAllBringsThemBack) {
    ASSERT_EQ(Set(0, 3, p::kChnBusVol, 4, 0x1234), kCardGood);
    ASSERT_EQ(Set(0, 5, p::kChnMasterVol, 0, kUnity), kCardGood);
    ASSERT_EQ(Set(0, 5, p::kChnGain, 0, 0x4000), kCardGood);
    ASSERT_EQ(Set(0, 0, p::kChnGainRange, 0, 3), kCardGood);
    ASSERT_EQ(Set(0, 9, p::kChnAnaGain, 0, 0x777), kCardGood);
    ASSERT_EQ(Set(1, 6, p::kSumVol, 0, 0x2000), kCardGood);
    ASSERT_EQ(Set(2, 3, p::kOutVolLeft, 0, 0x3000), kCardGood);
    ASSERT_EQ(Set(2, 1, p::kOutFormat, 0, 1), kCardGood);
    // The rest of the fresh table holds zeros, so channel 6's gain is saved as 0, not as its unity
    // default.
    ASSERT_EQ(SaveAllMixerValues(*context_), STATUS_SUCCESS);

    const struct {
        const char* name;
        std::uint32_t value;
    } saved[] = {
        {"Chn_Bus_Vol#4_3", 0x1234}, {"Chn_Gain_5", 0x4000},   {"Chn_Gain_Range_0", 3}, {"Chn_AnaGain_9", 0x777},
        {"Sum_Vol_6", 0x2000},       {"Out_Vol_Left_3", 0x3000}, {"Out_Format_1", 1},   {"Chn_Gain_6", 0},
    };
    for (const auto& s : saved) {
        std::uint32_t value = 0;
        ASSERT_TRUE(CardDword(s.name, value)) << s.name;
        EXPECT_EQ(value, s.value) << s.name;
    }
    std::uint32_t unused = 0;
    // Analog gains 0-1 and all routes are persisted elsewhere and must have no mixer value in the
    // card key.
    for (const char* elsewhere : {"Chn_AnaGain_0", "Chn_AnaGain_1", "Out_Route_0", "Out_Route_5"})
        EXPECT_FALSE(CardDword(elsewhere, unused)) << elsewhere;

    cvreg::Key key;
    ASSERT_EQ(registry_->openKey(CardKey(*card_), key), cvreg::Status::Ok);
    std::size_t mixerValues = 0;
    cvreg::Value entry;
    for (std::uint32_t i = 0; registry_->enumValue(key, i, entry) == cvreg::Status::Ok; ++i) {
        const std::string name = entry.name;
        // A value name is the parameter name, an optional '#' and sub-index, then '_' and the
        // channel: "Chn_Bus_Vol#4_3" gives the stem "Chn_Bus_Vol".
        std::string stem = name.substr(0, name.rfind('_'));
        stem = stem.substr(0, stem.find('#'));
        if (cvwire::FindMixerParamByName(stem) != nullptr) ++mixerValues;
    }
    EXPECT_EQ(mixerValues, 450u - 2u - 6u);  // all addresses but analog gain 0-1 and the six routes

    // A fresh table on the same card key.
    DestroyMixerTable(*context_);
    // A new table starts at zeros, so every value checked below must come from the card key.
    ASSERT_TRUE(SetUpMixerTable(*context_));
    ASSERT_EQ(LoadAllMixerValues(*context_), kCardGood);
    EXPECT_EQ(Stored(0, 3, p::kChnBusVol, 4), 0x1234);
    EXPECT_EQ(Stored(0, 5, p::kChnGain), 0x4000);
    EXPECT_EQ(Stored(0, 0, p::kChnGainRange), 3);
    EXPECT_EQ(Stored(1, 6, p::kSumVol), 0x2000);
    EXPECT_EQ(Stored(2, 3, p::kOutVolLeft), 0x3000);
    EXPECT_EQ(Stored(2, 1, p::kOutFormat), 1);
    EXPECT_EQ(Stored(0, 6, p::kChnGain), 0);
    EXPECT_EQ(Coefficients(5).masterLeft, 500);  // the saved pan 0 (hard left), not the default
    EXPECT_EQ(Coefficients(5).masterRight, 0);
}

TEST_F(MixerTableTest, LoadAllFromAnEmptyKeyGivesEveryDefault) {
    // An empty key leaves every address at its handler's default.
    ASSERT_EQ(LoadAllMixerValues(*context_), kCardGood);
    EXPECT_EQ(Stored(0, 5, p::kChnMasterPan), 0xFFFF);
    EXPECT_EQ(Stored(0, 4, p::kChnMasterPan), 0);
    EXPECT_EQ(Stored(0, 0, p::kChnGainRange), 2);
    EXPECT_EQ(Stored(0, 9, p::kChnGain), kUnity);
    EXPECT_EQ(Stored(0, 2, p::kChnAnaGain), kUnity);
    EXPECT_EQ(Stored(0, 0, p::kChnAnaGain), 0);  // kept in the analog pair, never loaded as a mixer value
    EXPECT_EQ(Stored(1, 7, p::kSumVol), kUnity);
    EXPECT_EQ(Stored(2, 5, p::kOutVolRight), kUnity);
    EXPECT_EQ(Stored(2, 0, p::kOutRoute), 0);  // the pair's "Source" sets routes, not this load
    // Gain range 2 with level range 0 gives 0x2 in register 0x98.
    EXPECT_EQ(LastWritten(cvboard::reg::kAnalogRanges), 0x2u);
    // Channel 0 at its default gain, master and pan 0 (hard left) yields 1000 on the left.
    EXPECT_EQ(Coefficients(0).masterLeft, 1000);
    EXPECT_EQ(Coefficients(1).masterLeft, 0);  // odd channels start hard right
    EXPECT_EQ(Coefficients(1).masterRight, 1000);
    EXPECT_EQ(Table().sumCoefficients[0], 1000);
}

TEST_F(MixerTableTest, WithoutAStoredOutputFormatTheAesPairKeepsTheFormatItLoaded) {
    context_->groups[1].play[0]->formatBit = 1;  // from the pair's "Format" value
    // Output 1's default follows the AES pair's format bit; output 0's does not.
    EXPECT_EQ(MixerDefaultValue(*context_, {2, 1, p::kOutFormat, 0}), 1);
    EXPECT_EQ(MixerDefaultValue(*context_, {2, 0, p::kOutFormat, 0}), 0);
    // With no stored value, the load sets that default, so the bit stays 1.
    ASSERT_EQ(LoadAllMixerValues(*context_), kCardGood);
    EXPECT_EQ(context_->groups[1].play[0]->formatBit, 1);
    EXPECT_EQ(Stored(2, 1, p::kOutFormat), 1);

    SetCardValue(*card_, "Out_Format_1", 0);
    // A stored 0 overrides the pair's bit.
    ASSERT_EQ(LoadAllMixerValues(*context_), kCardGood);
    EXPECT_EQ(context_->groups[1].play[0]->formatBit, 0);
}

TEST_F(MixerTableTest, AStoredValueItsHandlerRefusesLoadsAsTheDefault) {
    SetCardValue(*card_, "Chn_Gain_Range_0", 7);
    SetCardValue(*card_, "Chn_Bus_Vol#4_3", 0x4321);
    // Gain range 7 is refused and reset to its default 2, and that refusal becomes the load's
    // result; the other stored value still loads.
    EXPECT_EQ(LoadAllMixerValues(*context_), kCardBadArgument);
    EXPECT_EQ(Stored(0, 0, p::kChnGainRange), 2);
    EXPECT_EQ(Stored(0, 3, p::kChnBusVol, 4), 0x4321);
}

TEST_F(MixerTableTest, WithoutATableEveryEntryAnswersNoContext) {
    DestroyMixerTable(*context_);
    LONG value = 0;
    EXPECT_EQ(GetMixerParameter(*context_, {0, 0, p::kChnGain, 0}, &value), kCardNoContext);
    EXPECT_EQ(SetMixerParameter(*context_, {0, 0, p::kChnGain, 0}, 1), kCardNoContext);
    EXPECT_EQ(LoadAllMixerValues(*context_), kCardNoContext);
    // The save reports the missing table as its NTSTATUS counterpart.
    EXPECT_EQ(SaveAllMixerValues(*context_), STATUS_INVALID_DEVICE_STATE);
}

}  // namespace
}  // namespace corvelmk::testing
