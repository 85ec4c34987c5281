// The card's persistent settings: the configuration block from the card key (defaults, normalised bools, the
// card number's own key), the save of a running card at teardown, the user's switches that are never written,
// the per-channel values with the analog gain they send, and a block from the control panel.
#include "driver/core/settings/card_settings.h"
#include "driver/core/audio_model/clock_sources.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/settings/settings_pair_values.h"
#include "driver/testing/card_rig.h"

#include <optional>

namespace corvelmk::testing {
namespace {

namespace cfg = cvwire::cfg;

// Fixture over CardRig with helpers that read back what the driver left in a card's registry key,
// create that key ahead of a start, and reach the card's context.
class CardSettingsTest : public CardRig {
protected:
    // Returns nullopt when the card key cannot be opened or the value cannot be read as a DWORD,
    // so a test can tell a value that was never written from one written as zero.
    std::optional<std::uint32_t> StoredValue(const RigCard& card, const std::string& name) {
        cvreg::Key key;
        std::uint32_t value = 0;
        if (registry_->openKey(CardKey(card), key) != cvreg::Status::Ok) return std::nullopt;
        if (registry_->getDword(key, name, value) != cvreg::Status::Ok) return std::nullopt;
        return value;
    }
    // The card key exists from the card instance's creation on.
    void CreateCardKey(RigCard& card) {
        cvreg::Key key;
        ASSERT_EQ(registry_->createKey(CardKey(card), cvreg::CreateOptions{}, key), cvreg::Status::Ok);
    }
    // Tests call this only after InitOsIndependent or StartFully; it dereferences the instance's
    // context without a check.
    CardContext& Context(RigCard& card) { return *card.instance.context; }
};

// With nothing stored for the card, the load must give the default block apart from the board
// identity, and the stored copy must match it.
TEST_F(CardSettingsTest, AnEmptyRegistryGivesTheDefaultBlockWithTheBoardIdentity) {
    RigCard& card = AddCard("4448:0A");
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    const cvwire::ConfigBlock& block = Context(card).workingBlock;
    const cvwire::ConfigBlock defaults = cvwire::ConfigBlock::Defaults();
    // Starts past the identity bytes, which come from the board rather than from the defaults; the
    // revision among them is checked on its own below.
    for (std::size_t offset = cfg::kBoardIdentityBytes; offset < cvwire::kConfigBlockSize; offset += 4) {
        EXPECT_EQ(block.wordAt(offset), defaults.wordAt(offset)) << "offset " << offset;
    }
    EXPECT_EQ(block.get(cfg::kDefaultRate), 44100u);
    EXPECT_EQ(block.get(cfg::kRestrictedRateMin), 6000u);
    EXPECT_EQ(block.get(cfg::kRestrictedRateMax), 192000u);
    EXPECT_EQ(block.get(cfg::kDmaNumBlocks), 16u);
    EXPECT_EQ(block.get(cfg::kWcMode), 4u);
    EXPECT_EQ(block.get(cfg::kEdition), 1u);
    EXPECT_EQ(block.get(cfg::kBoardRevision), card.instance.identity.revision);
    EXPECT_EQ(*Context(card).storedBlock, block);
}

// Bool fields load any nonzero stored value as 1 (5, 0xFFFFFFFF, 7 and 9 here), while number
// fields such as DefaultRate, PrefCsrc and WcMode keep the stored value.
TEST_F(CardSettingsTest, StoredValuesAreLoadedAndStoredBoolsBecomeOne) {
    RigCard& card = AddCard("4444:09");
    struct Case {
        const char* name;
        std::uint32_t stored;
        const cvwire::ConfigField& field;
        std::uint32_t loaded;
    };
    const Case cases[] = {
        {"MsgRate", 5, cfg::kMsgRate, 1},
        {"KeepLastRate", 0, cfg::kKeepLastRate, 0},
        {"csrc2_csrcSynced", 0xFFFFFFFF, cfg::kCsrcSynced[2], 1},
        {"AllowSrcUse_Src_0", 0, cfg::kAllowSrcUse[0], 0},
        {"WcTerm", 7, cfg::kWcTerm, 1},
        {"DefaultRate", 48000, cfg::kDefaultRate, 48000},
        {"cnd0_PrefCsrc", 3, cfg::kPrefCsrc, 3},
        {"WcMode", 6, cfg::kWcMode, 6},
        {"DmaLoopback", 9, cfg::kDmaLoopback, 1},
    };
    for (const Case& c : cases) SetCardValue(card, c.name, c.stored);
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    for (const Case& c : cases) EXPECT_EQ(Context(card).workingBlock.get(c.field), c.loaded) << c.name;
    EXPECT_EQ(Context(card).dmaLoopback, 1);
}

// A stored block size that gives no DMA block would leave the card without interrupts, unable to start and so
// unable to take a better value: it is loaded as missing. A size with bits the card ignores still loads as it is.
TEST_F(CardSettingsTest, AStoredBlockSizeOfNoBlockLoadsAsTheDefault) {
    const struct {
        std::uint32_t stored;
        std::uint32_t loaded;
    } cases[] = {{0, 16}, {1, 16}, {0x200, 16}, {0xFFFFFE01, 16}, {2, 2}, {0x21, 0x21}, {0x3FE, 0x3FE}};
    for (const auto& c : cases) {
        // A new card per case, so each load reads only its own card key and value.
        RigCard& card = AddCard("4444:09");
        SetCardValue(card, "DmaNumBlocks", c.stored);
        ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
        EXPECT_EQ(Context(card).workingBlock.get(cfg::kDmaNumBlocks), c.loaded) << "stored " << c.stored;
        EXPECT_EQ(Context(card).dmaNumBlocks, c.loaded) << "stored " << c.stored;
    }
}

// Two cards of one board type get separate card keys: the rate stored for the second card must not
// reach the first.
TEST_F(CardSettingsTest, SettingsFollowTheCardNumber) {
    RigCard& first = AddCard("4444:09");
    RigCard& second = AddCard("4444:09");
    SetCardValue(second, "DefaultRate", 96000);
    ASSERT_EQ(InitOsIndependent(first.instance), STATUS_SUCCESS);
    ASSERT_EQ(InitOsIndependent(second.instance), STATUS_SUCCESS);
    EXPECT_EQ(Context(first).workingBlock.get(cfg::kDefaultRate), 44100u);
    EXPECT_EQ(Context(second).workingBlock.get(cfg::kDefaultRate), 96000u);
}

// Teardown of a card that started saves the whole block: values that were never stored appear with
// their defaults, and MsgRate stored as 5 goes back as 1.
TEST_F(CardSettingsTest, ARunningCardSavesAtTeardownAndNormalisedBoolsGoBackAsOne) {
    RigCard& card = AddCard("4444:09");
    SetCardValue(card, "MsgRate", 5);
    SetCardValue(card, "AcceptAnyRevId", 1);
    // The start is judged by its interrupt result, because teardown saves only for a card that
    // ran.
    ASSERT_EQ(StartFully(card).startInterrupt, 1);
    TearDownCard(card);
    EXPECT_EQ(StoredValue(card, "MsgRate"), 1u);
    EXPECT_EQ(StoredValue(card, "DefaultRate"), 44100u);
    EXPECT_EQ(StoredValue(card, "cnt0_StartStopMode"), 2u);
    EXPECT_EQ(StoredValue(card, "AllowSrcUse_Src_0"), 1u);
    EXPECT_EQ(StoredValue(card, "Corvel MK 1-2_Inp_Volume"), kDefaultPairVolume);
    EXPECT_EQ(StoredValue(card, "Corvel MK 1-2_Inp_Mute"), kDefaultPairMute);
    EXPECT_EQ(StoredValue(card, "Corvel MK 1-2_Out_Source"), static_cast<std::uint32_t>(kDefaultPairSource));
    EXPECT_EQ(StoredValue(card, "Format"), 0u);
    // The user's switches: honoured, never written by the driver.
    EXPECT_EQ(StoredValue(card, "AcceptAnyRevId"), 1u);
    // DmaLoopback was never stored, and the save must not add it.
    EXPECT_EQ(StoredValue(card, "DmaLoopback"), std::nullopt);
    // Words that are not registry values stay out of the key.
    EXPECT_EQ(StoredValue(card, "CardContextWord"), std::nullopt);
    EXPECT_EQ(StoredValue(card, "GsifLatency"), std::nullopt);
}

TEST_F(CardSettingsTest, ACardThatDoesNotRunSavesNothing) {
    // The status-fault board makes the start fail, so this card never runs.
    RigCard& card = AddCard("4444:09+status-fault");
    // The key exists, so values missing at the end show that nothing was written rather than that
    // the key was absent.
    CreateCardKey(card);
    const StartResult result = StartFully(card);
    ASSERT_NE(result.startCard, 1);
    // A direct save is refused with STATUS_INVALID_DEVICE_STATE while the card is not running.
    EXPECT_EQ(SaveCardSettings(Context(card)), STATUS_INVALID_DEVICE_STATE);
    TearDownCard(card);
    EXPECT_EQ(StoredValue(card, "DefaultRate"), std::nullopt);
    EXPECT_EQ(StoredValue(card, "StartApp"), std::nullopt);
}

// No value is set and no key is created for this card, so both the full save and a single DWORD
// write must report failure.
TEST_F(CardSettingsTest, ASaveWithoutItsCardKeyReportsTheFailure) {
    RigCard& card = AddCard("4444:09");
    ASSERT_EQ(StartFully(card).startInterrupt, 1);
    EXPECT_FALSE(NT_SUCCESS(SaveCardSettings(Context(card))));
    EXPECT_FALSE(NT_SUCCESS(WriteCardDword(Context(card), u"StartApp", 0)));
    TearDownCard(card);
}

// ReadCardDword returns the caller's default (77, then 3) when the value is missing or is not a
// DWORD, and returns the stored value once one is written.
TEST_F(CardSettingsTest, ReadAndWriteDwordsOfTheCardKey) {
    RigCard& card = AddCard("4444:09");
    CreateCardKey(card);
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    EXPECT_EQ(ReadCardDword(Context(card), u"Chn_Gain_5", 77), 77u);
    EXPECT_EQ(WriteCardDword(Context(card), u"Chn_Gain_5", 0x4000), STATUS_SUCCESS);
    EXPECT_EQ(ReadCardDword(Context(card), u"Chn_Gain_5", 77), 0x4000u);
    cvreg::Key key;
    ASSERT_EQ(registry_->openKey(CardKey(card), key), cvreg::Status::Ok);
    ASSERT_EQ(registry_->setString(key, "NotADword", "7"), cvreg::Status::Ok);
    EXPECT_EQ(ReadCardDword(Context(card), u"NotADword", 3), 3u);
}

// Volume words pack the left side in the low 16 bits and the right side in the high 16 bits. A set
// mute bit silences that side, so only the left level reaches the converter.
TEST_F(CardSettingsTest, AnalogVolumeAndMuteAreLoadedAndTheUnmutedSideIsSent) {
    RigCard& card = AddCard("4444:09");
    SetCardValue(card, "Corvel MK 1-2_Inp_Volume", 0x20004000);  // left 0x4000, right 0x2000
    SetCardValue(card, "Corvel MK 1-2_Inp_Mute", 0x00010000);    // right muted
    SetCardValue(card, "Corvel MK 1-2_Out_Source", 3);
    SetCardValue(card, "Corvel MK 3-4_Out_Source", 9);
    ASSERT_EQ(StartFully(card).startInterrupt, 1);
    // The first analog record pair is the one whose values are named "Corvel MK 1-2_Inp_...".
    const ChannelPair& analogIn = *Context(card).groups[0].record[0];
    EXPECT_EQ(SettingsOfPair(analogIn).volume, 0x20004000u);
    EXPECT_EQ(SettingsOfPair(analogIn).mute, 0x00010000u);
    // Chip 4 must hold 0x40 in register 4 for the left level 0x4000. Register 5 must hold anything
    // but 0x20, because the right side (0x2000) is muted.
    const auto converter = card.board->Board().State().ChipRegisters(4);
    EXPECT_EQ(converter.values[4], 0x40);
    EXPECT_NE(converter.values[5], 0x20);
    // Output sources go by group: the 1-2 name reaches group 0 and the 3-4 name reaches group 1.
    // Group 3, with nothing stored, keeps the default.
    EXPECT_EQ(SettingsOfPair(*Context(card).groups[0].play[0]).source, 3);
    EXPECT_EQ(SettingsOfPair(*Context(card).groups[1].play[0]).source, 9);
    EXPECT_EQ(SettingsOfPair(*Context(card).groups[3].play[0]).source, kDefaultPairSource);
    TearDownCard(card);
    EXPECT_EQ(StoredValue(card, "Corvel MK 1-2_Inp_Volume"), 0x20004000u);
    EXPECT_EQ(StoredValue(card, "Corvel MK 3-4_Out_Source"), 9u);
}

// One Format value sets the format bit of every play pair in the AES group, and the save takes the
// value from the first pair alone.
TEST_F(CardSettingsTest, TheAesFormatValueReachesEveryAesOutputPairAndIsSavedFromTheFirst) {
    RigCard& card = AddCard("4444:09");
    SetCardValue(card, "Format", 3);
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    ChannelGroup& aes = Context(card).groups[1];
    LoadGroupValues(Context(card), aes);
    ASSERT_GT(aes.playCount, 0);
    for (LONG i = 0; i < aes.playCount; ++i) EXPECT_EQ(aes.play[i]->formatBit, 1) << i;
    // Set by hand so the save runs without a full start; a card that is not running is refused.
    Context(card).hardwareGood = 1;
    Context(card).stateCode = 1;
    // Clearing only the first pair's bit must store Format 0, although the other pairs still hold
    // 1.
    aes.play[0]->formatBit = 0;
    EXPECT_EQ(SaveCardSettings(Context(card)), STATUS_SUCCESS);
    EXPECT_EQ(StoredValue(card, "Format"), 0u);
}

// Mixer values are read from the card key at start and written back at teardown, except the output
// route.
TEST_F(CardSettingsTest, MixerValuesComeFromTheCardKeyAtStartAndGoBackAtTeardown) {
    RigCard& card = AddCard("4444:09");
    SetCardValue(card, "Chn_Gain_5", 0x4000);
    SetCardValue(card, "Chn_Bus_Vol#4_3", 0x2000);
    SetCardValue(card, "Out_Route_2", 7);  // the route is kept as the output pair's "Source", not here
    ASSERT_EQ(StartFully(card).startInterrupt, 1);
    LONG value = 0;
    // Addresses are module, channel, parameter and sub-index. This one is named "Chn_Gain_5" and
    // the next one "Chn_Bus_Vol#4_3".
    ASSERT_EQ(GetMixerParameter(Context(card), {0, 5, 1, 0}, &value), 1);
    EXPECT_EQ(value, 0x4000);
    ASSERT_EQ(GetMixerParameter(Context(card), {0, 3, 2, 4}, &value), 1);
    EXPECT_EQ(value, 0x2000);
    // The output route reads back the pair source default, not the stored 7.
    ASSERT_EQ(GetMixerParameter(Context(card), {2, 2, 0, 0}, &value), 1);
    EXPECT_EQ(value, kDefaultPairSource);
    ASSERT_EQ(SetMixerParameter(Context(card), {1, 6, 0, 0}, 0x1234), 1);
    TearDownCard(card);
    EXPECT_EQ(StoredValue(card, "Sum_Vol_6"), 0x1234u);
    EXPECT_EQ(StoredValue(card, "Chn_Gain_5"), 0x4000u);
    // Never stored by the test, yet the teardown save writes it.
    EXPECT_EQ(StoredValue(card, "Chn_Master_Pan_1"), 0xFFFFu);
    EXPECT_EQ(StoredValue(card, "Out_Route_2"), 7u);  // untouched by the save
    EXPECT_EQ(StoredValue(card, "Chn_AnaGain_0"), std::nullopt);
}

// A block sent from the panel is applied and saved at once while the card runs. The identity
// stays, bools become 1, words without a field are kept, and the user's switches take effect
// without being stored.
TEST_F(CardSettingsTest, ABlockFromThePanelKeepsTheIdentityNormalisesBoolsAndIsSavedWhileRunning) {
    RigCard& card = AddCard("4444:09");
    CreateCardKey(card);
    ASSERT_EQ(StartFully(card).startInterrupt, 1);
    cvwire::ConfigBlock block = Context(card).workingBlock;
    const std::uint32_t revision = block.get(cfg::kBoardRevision);
    block.set(cfg::kBoardRevision, revision + 1);
    block.set(cfg::kSyncBusMaster, 0xFFFFFFFF);
    block.set(cfg::kDefaultRate, 48000);
    block.set(cfg::kCardContextWord, 0x1234);
    block.set(cfg::kAllowSrcUse[0], 0);
    ASSERT_TRUE(block.setWordAt(0x200, 0xCAFE));
    block.set(cfg::kAcceptAnyRevId, 1);
    block.set(cfg::kWcTerm, 0);
    block.set(cfg::kWcMode, 2);
    ApplyConfigBlock(Context(card), block);

    const cvwire::ConfigBlock& applied = *Context(card).storedBlock;
    // The board identity is not taken from the panel, so the revision stays as loaded.
    EXPECT_EQ(applied.get(cfg::kBoardRevision), revision);
    EXPECT_EQ(applied.get(cfg::kSyncBusMaster), 1u);
    EXPECT_EQ(applied.wordAt(0x200), 0xCAFEu);
    EXPECT_EQ(Context(card).contextWord, 0x1234u);
    EXPECT_EQ(Context(card).acceptAnyRevId, 1);
    // The panel's AllowSrcUse[0] shows up on the first record pair of group 1.
    EXPECT_EQ(SettingsOfPair(*Context(card).groups[1].record[0]).allowSrcUse, 0);
    const ClockSource& wordClock = *Context(card).clockSources[kWordClockSource];
    EXPECT_EQ(wordClock.wordClockTermination, 0);
    EXPECT_EQ(wordClock.wordClockMode, 2);
    // These values are checked before teardown, so the save happened when the block was applied.
    EXPECT_EQ(StoredValue(card, "DefaultRate"), 48000u);
    EXPECT_EQ(StoredValue(card, "SyncBusMaster"), 1u);
    EXPECT_EQ(StoredValue(card, "AcceptAnyRevId"), std::nullopt);
    TearDownCard(card);
}

}  // namespace
}  // namespace corvelmk::testing
