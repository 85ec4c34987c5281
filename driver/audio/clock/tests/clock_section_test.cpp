// The clock section on a started card in virtual time: setting rates and the generator word, the measurement's
// rounding and its lock and rate debounce, the rate bands, what a rate change sends to the converters and the
// digital output, the pairs' clock with its held rate, and the fall-back to the internal clock when the source
// of open pairs loses its lock.
#include "board/register_map.h"
#include "board/serial_port_state.h"
#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/clock/clock_configuration.h"
#include "driver/audio/clock/clock_events.h"
#include "driver/audio/clock/clock_measure.h"
#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/clock/clock_switch.h"
#include "driver/audio/pairs/pair_operations.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/core/service/interrupt_service.h"
#include "driver/testing/card_rig.h"

namespace corvelmk::testing {
namespace {

constexpr LONG kAes = 2;

StreamFormat Pcm16(ULONG rate) { return {kFormatTagPcm, 2, rate, 2, 4, 0, 0}; }

class ClockSectionTest : public CardRig {
protected:
    CardContext& Start(const char* description = "4444:09") {
        RigCard& card = AddCard(description);
        EXPECT_EQ(StartFully(card).startInterrupt, kCardGood);
        card_ = &card;
        context_ = card.instance.context;
        return *context_;
    }
    ClockSource& Source(LONG index) { return *context_->clockSources[index]; }
    SyncGroup& Group() { return *context_->syncGroup; }
    // Feeds the source `calls` readings of `frequency`; returns what the last one measured.
    ULONG MeasureTimes(ClockSource& source, ULONG frequency, int calls) {
        ULONG measured = 0;
        for (int i = 0; i < calls; ++i) measured = Measure(source, frequency);
        return measured;
    }
    // The value the board holds as last written at `offset`.
    std::uint32_t Stored(std::uint32_t offset) { return card_->board->Board().State().Stored(offset); }
    const cvboard::ChipRegisterFile& Chip(std::uint32_t select) {
        return card_->board->Board().State().ChipRegisters(select);
    }
    // Holds the engine's periodic measurement off, so only the test feeds the sources.
    void StopMeasuring() { SuspendPeriodicService(card_->instance); }

    RigCard* card_ = nullptr;
    CardContext* context_ = nullptr;
};

TEST(ClockArithmetic, GeneratorWordsCounterReadingsAndRounding) {
    EXPECT_EQ(GeneratorWord(48000), 161061u);
    EXPECT_EQ(GeneratorWord(44100), 147975u);
    EXPECT_EQ(GeneratorWord(192000), 644245u);
    // The frequency method reads 15.625 Hz per count, rounded to 50 Hz.
    EXPECT_EQ(FrequencyFromCount(3072), 48000u);
    EXPECT_EQ(FrequencyFromCount(2822), 44100u);  // 44093.75 -> 44100
    // The period method: 1.6e8 / (c + 1) Hz in hundreds; nothing for a stuck or overflowed counter.
    EXPECT_EQ(FrequencyFromPeriod(3332), 48000u);
    EXPECT_EQ(FrequencyFromPeriod(0), 0u);
    EXPECT_EQ(FrequencyFromPeriod(0xFFFF), 0u);
    const struct {
        ULONG frequency;
        ULONG rounded;
    } cases[] = {{47980, 48000}, {96010, 96000}, {22049, 22050}, {11030, 11025}, {176500, 176400}, {130001, 130000}};
    for (const auto& c : cases) EXPECT_EQ(RoundedRate(c.frequency), c.rounded) << c.frequency;
}

TEST(ClockArithmetic, RateBandsByClockMode) {
    const struct {
        ULONG mode;
        ULONG rate;
        LONG code;
    } cases[] = {{1, 7000, 4},   {1, 6999, -1},  {1, 192000, 0}, {1, 48000, 2}, {2, 48000, 1}, {2, 96000, 0},
                 {2, 3499, -1},  {3, 48000, 0},  {3, 1800, 4},   {4, 1, 0},     {5, 300000, 0}, {9, 48000, -1}};
    for (const auto& c : cases) EXPECT_EQ(RateBandCode(c.mode, c.rate), c.code) << c.mode << " " << c.rate;
}

TEST_F(ClockSectionTest, SetRateProgramsTheGeneratorOnceAndOnlyInsideTheWindow) {
    Start();
    ClockSource& internal = Source(kInternalClockSource);
    // The start set the default rate.
    EXPECT_EQ(Stored(cvboard::reg::kGenerator), GeneratorWord(44100));
    EXPECT_EQ(SetRate(internal, 48000), kRateTaken);
    EXPECT_EQ(Stored(cvboard::reg::kGenerator), 161061u);
    EXPECT_EQ(internal.setRate, 48000u);
    EXPECT_NE(internal.status & kClockRateChangeMark, 0u);
    // The same rate again, and rates outside the 96 kHz mode's internal window, change nothing.
    for (const ULONG rate : {48000u, 4799u, 164001u}) EXPECT_EQ(SetRate(internal, rate), kRateNotTaken) << rate;
    EXPECT_EQ(Stored(cvboard::reg::kGenerator), 161061u);
    EXPECT_EQ(internal.setRate, 48000u);
    // An external source only remembers its rate.
    EXPECT_EQ(SetRate(Source(kAes), 96000), kRateTaken);
    EXPECT_EQ(Source(kAes).requestedRate, 96000u);
    EXPECT_EQ(Stored(cvboard::reg::kGenerator), 161061u);
}

TEST_F(ClockSectionTest, AMeasuredSourceLocksAfterElevenReadingsAndTakesARateOnTheThirdEqualOne) {
    Start();
    StopMeasuring();
    ClockSource& aes = Source(kAes);
    ASSERT_EQ(aes.measured, 1);
    EXPECT_EQ(MeasureTimes(aes, 47980, 10), 0u);
    EXPECT_EQ(aes.lockState, kClockNotLocked);
    // The eleventh reading inside the window locks; the rate needs three equal rounded readings.
    EXPECT_EQ(MeasureTimes(aes, 47980, 1), 0u);
    EXPECT_EQ(aes.lockState, kClockLocked);
    EXPECT_EQ(MeasureTimes(aes, 47980, 1), 0u);
    EXPECT_EQ(MeasureTimes(aes, 47980, 1), 48000u);
    EXPECT_EQ(CurrentRate(aes), 48000u);
    // A new rate interrupted by another reading starts its count again.
    EXPECT_EQ(MeasureTimes(aes, 96010, 2), 48000u);
    EXPECT_EQ(MeasureTimes(aes, 48000, 1), 48000u);
    EXPECT_EQ(MeasureTimes(aes, 96010, 2), 48000u);
    EXPECT_EQ(MeasureTimes(aes, 96010, 1), 96000u);
    // Out of the window: the lock goes on the eleventh reading, and an unlocked source reports no rate.
    (void)MeasureTimes(aes, 500000, 10);
    EXPECT_EQ(aes.lockState, kClockLocked);
    EXPECT_EQ(MeasureTimes(aes, 500000, 1), 0u);
    EXPECT_EQ(aes.lockState, kClockNotLocked);
    EXPECT_EQ(CurrentRate(aes), 0u);
}

TEST_F(ClockSectionTest, ASourceFlappingEveryReadingNeverChangesItsLock) {
    Start();
    StopMeasuring();
    ClockSource& aes = Source(kAes);
    for (int i = 0; i < 200; ++i) (void)Measure(aes, i % 2 == 0 ? 48000 : 0);
    EXPECT_EQ(aes.lockState, kClockNotLocked);
    (void)MeasureTimes(aes, 48000, 11);
    ASSERT_EQ(aes.lockState, kClockLocked);
    for (int i = 0; i < 200; ++i) (void)Measure(aes, i % 2 == 0 ? 0 : 48000);
    EXPECT_EQ(aes.lockState, kClockLocked);
}

TEST_F(ClockSectionTest, TheWordClockMultipliesItsReadingByItsMode) {
    Start();
    ClockSource& wordClock = Source(kWordClockSource);
    const struct {
        LONG mode;
        ULONG reading;
        ULONG frequency;
    } cases[] = {{1, 12000, 48000}, {2, 24000, 48000}, {3, 48000, 48000}, {4, 44100, 44100},
                 {5, 48000, 96000}, {6, 48000, 192000}, {0, 48000, 0},    {7, 48000, 0}};
    for (const auto& c : cases) {
        wordClock.wordClockMode = c.mode;
        EXPECT_EQ(SourceFrequency(wordClock, c.reading), c.frequency) << "mode " << c.mode;
    }
    EXPECT_EQ(SourceFrequency(Source(kAes), 24000), 24000u);
}

TEST_F(ClockSectionTest, ARateChangeSetsTheConverterSpeedTheChannelStatusAndTheBand) {
    Start();
    const struct {
        ULONG rate;
        std::uint8_t speed;
        std::uint8_t byte0;  // channel-status bits 6-7
        std::uint8_t byte4;  // channel-status bits 3-6
        std::uint32_t band;  // clock mode 2
    } cases[] = {{44100, 64, 64, 0, 1}, {96000, 69, 0, 16, 0}, {22050, 64, 0, 72, 2}, {48000, 64, 128, 0, 1},
                 {32000, 64, 192, 0, 1}};
    for (const auto& c : cases) {
        GroupEvent(Group(), kClockEventRate, c.rate);
        EXPECT_EQ(Chip(cvboard::chip::kConverter).values[kConverterSpeedRegister], c.speed) << c.rate;
        // The transmitter holds channel-status byte n bit-reversed at register 32 + n.
        const auto statusByte = [&](int n) { return cvboard::ReverseBits(Chip(cvboard::chip::kTransmitter).values[32 + n]); };
        EXPECT_EQ(statusByte(0) & kStatusByte0Mask, c.byte0) << c.rate;
        EXPECT_EQ(statusByte(4) & kStatusByte4Mask, c.byte4) << c.rate;
        EXPECT_EQ(Stored(cvboard::reg::kRateBand) & 0x7, c.band) << c.rate;
    }
    // The other bits of the status bytes stay as the group's start set them (byte 0: 65 with its low bit).
    EXPECT_EQ(cvboard::ReverseBits(Chip(cvboard::chip::kTransmitter).values[32]) & 0x3F, 65 & 0x3F);
    const UserNotice* last = UserNoticeAt(context_->notices, context_->notices.count - 1 -
                                                                 (context_->notices.count > kUserNoticesKept
                                                                      ? context_->notices.count - kUserNoticesKept
                                                                      : 0));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->code, kNoticeRate);
    EXPECT_EQ(last->value, 32000u);
}

TEST_F(ClockSectionTest, ABandOutsideTheModeLeavesTheRegister) {
    Start();
    context_->clock.clockMode = 1;
    SetSpeedBand(*context_, 7000);
    EXPECT_EQ(Stored(cvboard::reg::kRateBand) & 0x7, 4u);
    SetSpeedBand(*context_, 6999);
    EXPECT_EQ(Stored(cvboard::reg::kRateBand) & 0x7, 4u);
    SetSpeedBand(*context_, 48000);
    EXPECT_EQ(Stored(cvboard::reg::kRateBand) & 0x7, 2u);
}

TEST_F(ClockSectionTest, ASecondPairAskingAnotherRateGetsTheHeldRate) {
    Start();
    ChannelPair& first = *context_->groups[0].play[0];
    ChannelPair& second = *context_->groups[3].play[0];
    ULONG rate = 48000;
    LONG code = 0;
    ASSERT_EQ(OpenPair(first, Pcm16(48000), rate, code), 1);
    ASSERT_EQ(code, 1);
    EXPECT_EQ(Stored(cvboard::reg::kGenerator), GeneratorWord(48000));
    rate = 44100;
    EXPECT_EQ(OpenPair(second, Pcm16(44100), rate, code), 0);
    EXPECT_EQ(code, kPairRateHeld);
    EXPECT_EQ(rate, 48000u);
    // The same rate is taken; once both are closed the source goes back to the default rate.
    rate = 48000;
    EXPECT_EQ(OpenPair(second, Pcm16(48000), rate, code), 1);
    EXPECT_EQ(Source(kInternalClockSource).users, 2);
    EXPECT_EQ(Group().users, 2);
    EXPECT_EQ(ClosePair(first), 1);
    EXPECT_EQ(ClosePair(second), 1);
    EXPECT_EQ(Group().users, 0);
    EXPECT_EQ(Group().idle, 1);
    EXPECT_EQ(Source(kInternalClockSource).users, 0);
}

TEST_F(ClockSectionTest, WaitRateGivesUpAfterThreeHundredMillisecondsOfVirtualTime) {
    Start();
    ClockSource& aes = Source(kAes);  // nothing on the AES input: it never locks
    ASSERT_EQ(SetRate(aes, 48000), kRateTaken);
    const cvclock::Nanos before = K().now();
    EXPECT_EQ(WaitRate(aes), 0u);
    const cvclock::Nanos waited = K().now() - before;
    EXPECT_GE(waited, 300 * cvclock::kMillisecond);
    EXPECT_LT(waited, 310 * cvclock::kMillisecond);
}

TEST_F(ClockSectionTest, LossOfLockFallsBackToTheInternalClockAtThePairsRate) {
    Start();
    StopMeasuring();
    ClockSource& aes = Source(kAes);
    (void)MeasureTimes(aes, 48000, 13);
    ASSERT_EQ(aes.lockState, kClockLocked);
    SwitchSource(Group(), kAes, TRUE);
    ASSERT_EQ(Group().currentSource, kAes);
    EXPECT_EQ(RegisterSlotShadow(*context_, kSlotClockSelect) & kClockSelectMask, 4u);  // the AES select code
    ChannelPair& pair = *context_->groups[0].play[0];
    ULONG rate = 48000;
    LONG code = 0;
    ASSERT_EQ(OpenPair(pair, Pcm16(48000), rate, code), 1);
    ASSERT_EQ(aes.users, 1);
    ASSERT_EQ(aes.requestedRate, 48000u);
    ASSERT_EQ(Stored(cvboard::reg::kGenerator), GeneratorWord(44100));  // the internal clock stays at its default

    (void)MeasureTimes(aes, 0, 11);
    EXPECT_EQ(aes.lockState, kClockNotLocked);
    EXPECT_EQ(RegisterSlotShadow(*context_, kSlotClockSelect) & kClockSelectMask, 1u);  // the internal select code
    EXPECT_EQ(SelectedClockSource(*context_), kInternalClockSource);
    EXPECT_EQ(Stored(cvboard::reg::kGenerator), GeneratorWord(48000));
    // The pair still counts on its source; when the source locks again the card goes back to it.
    EXPECT_EQ(Group().currentSource, kAes);
    (void)MeasureTimes(aes, 48000, 11);
    EXPECT_EQ(SelectedClockSource(*context_), kAes);
    EXPECT_EQ(ClosePair(pair), 1);
}

TEST_F(ClockSectionTest, ASettingsBlockNeverTurnsAWindowRound) {
    Start();
    const struct {
        ULONG mode;
        ULONG restrictedMin;
        ULONG restrictedMax;
        ULONG internalMin;
        ULONG internalMax;
    } cases[] = {
        {1, 48000, 96000, 48000, 96000},   // inside: narrowed
        {2, 200000, 9000, 4800, 9000},     // a minimum outside is ignored; the maximum inside is taken
        {3, 96000, 100, 2400, 82000},      // both outside the 48 kHz mode's window
        {9, 1000, 2000000, 2400, 82000},   // an unknown mode keeps the windows
    };
    for (const auto& c : cases) {
        context_->clock.clockMode = c.mode;
        context_->clock.restrictedMinimum = c.restrictedMin;
        context_->clock.restrictedMaximum = c.restrictedMax;
        ApplyClockMode(*context_);
        const ClockSource& internal = Source(kInternalClockSource);
        EXPECT_EQ(internal.minimumRate, c.internalMin) << "mode " << c.mode;
        EXPECT_EQ(internal.maximumRate, c.internalMax) << "mode " << c.mode;
        for (const ClockSource* source : context_->clockSources) EXPECT_LE(source->minimumRate, source->maximumRate);
    }
}

TEST_F(ClockSectionTest, ThePreferenceThatCountsFollowsTheSwitchMode) {
    Start();
    Group().preferredSource = 2;
    const struct {
        LONG switchMode;
        LONG syncBusMaster;
        LONG preference;
        LONG effective;
    } cases[] = {
        {0, 0, 3, kNoPreference}, {1, 0, 3, 3}, {1, 0, kNoPreference, kNoPreference}, {2, 0, kNoPreference, 2},
        {2, 0, 1, 1},             {5, 0, 3, 0}, {1, 1, 3, kNoPreference},             {2, 1, 3, kNoPreference},
    };
    for (const auto& c : cases) {
        Group().switchMode = c.switchMode;
        context_->clock.syncBusMaster = c.syncBusMaster;
        EXPECT_EQ(EffectivePreference(Group(), c.preference), c.effective)
            << "switch mode " << c.switchMode << " master " << c.syncBusMaster << " preference " << c.preference;
    }
}

// A pair whose preference names another source moves an idle group there; with the group in use it is refused
// (-62), and switch mode 2 refuses any source but the preferred one.
TEST_F(ClockSectionTest, APreferenceMovesAnIdleGroupAndIsRefusedABusyOne) {
    Start();
    StopMeasuring();
    (void)MeasureTimes(Source(kAes), 48000, 13);
    ChannelPair& analog = *context_->groups[0].play[0];     // no preference
    ChannelPair& aesInput = *context_->groups[1].record[0];  // prefers the internal clock
    ChannelPair& mixer = *context_->groups[3].record[0];     // prefers the SyncBus
    Group().switchMode = 1;
    ULONG rate = 48000;
    LONG code = 0;
    ASSERT_EQ(OpenPair(analog, Pcm16(48000), rate, code), 1);
    rate = 48000;
    EXPECT_EQ(OpenPair(mixer, Pcm16(48000), rate, code), 0);
    EXPECT_EQ(code, kPairClockUnavailable);
    EXPECT_EQ(Group().currentSource, kInternalClockSource);
    EXPECT_EQ(ClosePair(analog), 1);
    // Idle now: the SyncBus preference moves the group (its selection waits for the bus to lock).
    rate = 48000;
    ASSERT_EQ(OpenPair(mixer, Pcm16(48000), rate, code), 1);
    EXPECT_EQ(Group().currentSource, kSyncBusSource);
    EXPECT_EQ(Source(kSyncBusSource).users, 1);
    EXPECT_EQ(Group().preferenceUsers, 1);
    EXPECT_EQ(Group().noPreference, 0);
    EXPECT_EQ(ClosePair(mixer), 1);
    EXPECT_EQ(Group().idle, 1);
    EXPECT_EQ(Group().noPreference, 1);

    // Switch mode 2: only the preferred source (the internal clock) may be taken.
    Group().switchMode = 2;
    Group().preferredSource = kInternalClockSource;
    rate = 48000;
    EXPECT_EQ(OpenPair(mixer, Pcm16(48000), rate, code), 0);
    EXPECT_EQ(code, kPairClockUnavailable);
    rate = 48000;
    EXPECT_EQ(OpenPair(aesInput, Pcm16(48000), rate, code), 1) << code;
    EXPECT_EQ(Group().currentSource, kInternalClockSource);
    EXPECT_EQ(ClosePair(aesInput), 1);
}

TEST_F(ClockSectionTest, BorrowersHoldTheGroupUntilTheyAreReleased) {
    Start();
    Group().switchMode = 1;
    // The outputs fed by their own play pairs borrow the clock without a preference from the start.
    const LONG outputs = Group().borrowUsers;
    EXPECT_EQ(Group().idle, 1);
    ASSERT_EQ(UseSource(Group(), kAes), 1);
    EXPECT_EQ(Group().currentSource, kAes);
    EXPECT_EQ(Group().borrowUsers, outputs + 1);
    EXPECT_EQ(Group().idle, 0);
    // Held by a borrower, the group does not move for another preference.
    EXPECT_EQ(UseSource(Group(), kTdmBusSource), 0);
    EXPECT_EQ(UseSource(Group(), kNoPreference), 1);
    EXPECT_EQ(Group().borrowUsers, outputs + 2);
    ReleaseSource(Group(), kNoPreference);
    EXPECT_EQ(Group().idle, 0);
    ReleaseSource(Group(), kAes);
    EXPECT_EQ(Group().borrowUsers, outputs);
    EXPECT_EQ(Group().idle, 1);
    EXPECT_EQ(UseSource(Group(), kTdmBusSource), 1);
    EXPECT_EQ(Group().currentSource, kTdmBusSource);
    ReleaseSource(Group(), kTdmBusSource);
}

// Settings that leave no usable clock at the start (the internal source watched, so not yet locked, and the
// preferred word clock in no mode) still start the card: the first service runs it from its own generator.
TEST_F(ClockSectionTest, ACardStartsWhateverClockItsSettingsPrefer) {
    RigCard& card = AddCard("4444:09");
    SetCardValue(card, "csrc0_csrcSynced", 1);
    SetCardValue(card, "csrc1_csrcSynced", 0);
    SetCardValue(card, "cnd0_PrefCsrc", 1);
    SetCardValue(card, "WcMode", 256);
    EXPECT_EQ(StartFully(card).startInterrupt, kCardGood);
}

// A SyncBus master keeps "SyncBusClock" on the source its group switches to, in the block it reads back and in
// the settings it saves alike.
TEST_F(ClockSectionTest, ASyncBusMastersClockSettingFollowsItsSourceEverywhere) {
    Start();
    cvreg::Key key;
    ASSERT_EQ(registry_->createKey(CardKey(*card_), cvreg::CreateOptions{}, key), cvreg::Status::Ok);
    cvwire::ConfigBlock block = context_->workingBlock;
    block.set(cvwire::cfg::kSyncBusMaster, 1);
    block.set(cvwire::cfg::kSyncBusClock, 1536000);
    block.set(cvwire::cfg::kPrefCsrc, kAes);
    block.set(cvwire::cfg::kClockSwitchMode, 0);
    ApplyConfigBlock(*context_, block);
    EXPECT_EQ(Group().currentSource, kAes);
    EXPECT_EQ(context_->storedBlock->get(cvwire::cfg::kSyncBusClock), static_cast<ULONG>(kAes));
    EXPECT_EQ(context_->workingBlock.get(cvwire::cfg::kSyncBusClock), static_cast<ULONG>(kAes));
    std::uint32_t saved = 0;
    ASSERT_EQ(registry_->getDword(key, "SyncBusClock", saved), cvreg::Status::Ok);
    EXPECT_EQ(saved, static_cast<std::uint32_t>(kAes));
}

}  // namespace
}  // namespace corvelmk::testing
