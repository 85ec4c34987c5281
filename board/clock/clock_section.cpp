/*
 * Derives the card's clock rates from the stored clock registers and the inputs held in
 * BoardState, and shares the TDM and SyncBus through a ClockBus. SelectedSource decodes the 0x90
 * selection, and SampleClock applies the fixed rate and the lock range. Refresh rebuilds both
 * counter values for a given time. RestartPeriodCounter and PeriodCounterRead mark register events
 * that Refresh uses to set and clear the new-reading bit. A member id of 0 means the section is
 * off any bus, and the bus calls then fall back to local state.
 */
#include "board/clock/clock_section.h"

#include "board/clock/clock_registers.h"
#include "board/clock/rate_counters.h"

#include <cstdio>

namespace cvboard {

ClockSection::ClockSection(BoardState& state, std::shared_ptr<ClockBus> bus, ClockBus::Listener listener)
    : state_(state), bus_(bus ? std::move(bus) : std::make_shared<ClockBus>()) {
    member_ = bus_->Join(std::move(listener));
}

ClockSection::~ClockSection() { LeaveBus(); }

void ClockSection::LeaveBus() {
    // Resetting to 0 makes a second call, such as the destructor's after an explicit LeaveBus, do
    // nothing.
    if (member_ == 0) return;
    bus_->Leave(member_);
    member_ = 0;
}

ClockRate ClockSection::Generator(const BoardState& state) {
    const std::uint32_t word = state.Stored(reg::kGenerator);
    return ClockRate(std::uint64_t{word} * clockreg::kGeneratorReferenceHz, clockreg::kGeneratorAccumulator);
}

ClockRate ClockSection::Generator() const { return Generator(state_); }

ClockRate ClockSection::SelectedSource() const {
    const std::uint32_t selection = state_.Stored(reg::kClockSelect);
    const std::uint32_t code = selection & clockreg::kSelectCodeMask;
    // Bit 4 overrides the code: 0x13 selects the SyncBus, while 0x11 names nothing even though
    // code 1 alone is the generator.
    if ((selection & clockreg::kSelectSyncBus) != 0) {
        return code == clockreg::kSelectSyncBusCode ? state_.clock.syncBus : ClockRate();
    }
    if ((code & clockreg::kSelectWordClockBit) != 0) {
        const std::uint32_t multiplier = clockreg::WordClockMultiplier(code);
        // Code 13 on a 48000 Hz word clock gives 96000 Hz. Codes 11 and 15 have multiplier 0 and
        // give a stopped rate.
        return multiplier != 0 ? state_.clock.wordClock.Rate().Times(multiplier) : ClockRate();
    }
    switch (code) {
    case clockreg::kSelectInternal:
        return Generator();
    case clockreg::kSelectAes:
        return state_.clock.aes.Rate();
    case clockreg::kSelectTdm:
        return state_.clock.tdm.Rate();
    default:
        return {};
    }
}

std::string ClockSection::SelectionName() const {
    const std::uint32_t selection = state_.Stored(reg::kClockSelect);
    const std::uint32_t code = selection & clockreg::kSelectCodeMask;
    char nothing[48];
    // Only the code and the SyncBus bit are shown: a selection of 0x2B prints "nothing (0x0B)".
    std::snprintf(nothing, sizeof nothing, "nothing (0x%02X)", selection & (clockreg::kSelectCodeMask | clockreg::kSelectSyncBus));
    if ((selection & clockreg::kSelectSyncBus) != 0) return code == clockreg::kSelectSyncBusCode ? "SyncBus" : nothing;
    if ((code & clockreg::kSelectWordClockBit) != 0) {
        const std::uint32_t multiplier = clockreg::WordClockMultiplier(code);
        return multiplier != 0 ? "word clock x" + std::to_string(multiplier) : std::string(nothing);
    }
    switch (code) {
    case clockreg::kSelectInternal:
        return "internal generator";
    case clockreg::kSelectAes:
        return "AES input";
    case clockreg::kSelectTdm:
        return "TDM bus";
    default:
        return nothing;
    }
}

ClockRate ClockSection::SampleClock() const {
    // A running fixed rate bypasses both the selection and the lock range.
    if (state_.clock.fixed.Running()) return state_.clock.fixed;
    const ClockRate source = SelectedSource();
    // A stopped source, or one outside the lock range, gives a stopped sample clock.
    if (!source.Running() || source.Below(kMinLockHz) || source.Above(kMaxLockHz)) return {};
    return source;
}

ClockRate ClockSection::FrequencyInputSignal(const BoardState& state) {
    switch (state.Stored(reg::kFrequencyInput)) {
    case clockreg::kFrequencyInputSyncBus:
        return state.clock.syncBus;
    case clockreg::kFrequencyInputAes:
        return state.clock.aes.Rate();
    case clockreg::kFrequencyInputWordClock:
        return state.clock.wordClock.Rate();
    default:
        return {};
    }
}

ClockRate ClockSection::PeriodInputSignal(const BoardState& state) {
    switch (state.Stored(reg::kPeriodInput)) {
    case clockreg::kPeriodInputGenerator:
        return Generator(state);
    case clockreg::kPeriodInputWordClock:
        return state.clock.wordClock.Rate();
    case clockreg::kPeriodInputTdm:
        return state.clock.tdm.Rate();
    default:
        return {};
    }
}

ClockRate ClockSection::FrequencyInputSignal() const { return FrequencyInputSignal(state_); }
ClockRate ClockSection::PeriodInputSignal() const { return PeriodInputSignal(state_); }

void ClockSection::Refresh(BoardState& state, cvclock::Nanos now) const {
    ClockState& clock = state.clock;
    // Bus values are copied in only while on a bus; otherwise the local ones stand.
    if (member_ != 0) {
        clock.tdm = bus_->Tdm();
        clock.syncBus = bus_->SyncBusFor(member_);
        clock.syncBusCarried = bus_->SyncBusCarried();
    }
    const cvclock::Nanos sincePowerUp = now - clock.epoch;
    // Whole gates since power-up, none for zero or negative elapsed time. The count comes from the
    // last complete gate: at 130 ms there are 2 gates, so gate index 1, and before 64 ms the count
    // is 0.
    const auto gates = static_cast<std::uint64_t>(sincePowerUp > 0 ? sincePowerUp / clockreg::kFrequencyGateNanos : 0);
    const std::uint32_t frequencyInput = state.Stored(reg::kFrequencyInput);
    clock.frequencyCount =
        gates == 0 ? 0 : FrequencyCount(FrequencyInputSignal(state), gates - 1, clock.seed, frequencyInput);

    const ClockRate periodSignal = PeriodInputSignal(state);
    const std::uint32_t periodInput = state.Stored(reg::kPeriodInput);
    clock.periodReadings = PeriodReadings(periodSignal, now - clock.periodStartedAt);
    // With no reading completed since the last restart, the value repeats the count of the last
    // read.
    const std::uint32_t count = clock.periodReadings == 0
                                    ? clock.periodLastRead
                                    : PeriodCount(periodSignal, clock.periodReadings, clock.seed, periodInput);
    // Bit 16 is set only while more readings have completed than the last read of 0x94 had seen.
    clock.periodValue = count | (clock.periodReadings > clock.periodReadingsRead ? clockreg::kPeriodNewReading : 0);
}

void ClockSection::RestartPeriodCounter(cvclock::Nanos now) {
    // Zeroing both counts clears the new-reading bit until the chosen input completes a period.
    state_.clock.periodStartedAt = now;
    state_.clock.periodReadingsRead = 0;
    state_.clock.periodReadings = 0;
}

void ClockSection::PeriodCounterRead() {
    // Keeps the count as read, which Refresh shows again after a restart until a new reading
    // completes.
    state_.clock.periodReadingsRead = state_.clock.periodReadings;
    state_.clock.periodLastRead = state_.clock.periodValue & clockreg::kPeriodCountMask;
}

void ClockSection::SetInput(ClockInput input, const ClockSignal& signal) {
    switch (input) {
    case ClockInput::WordClock:
        state_.clock.wordClock = signal;
        return;
    case ClockInput::Aes:
        state_.clock.aes = signal;
        return;
    case ClockInput::Tdm:
        state_.clock.tdm = signal;
        // The TDM signal also goes onto the bus, where the other members hear of it and Input
        // reads it back.
        if (member_ != 0) bus_->SetTdm(signal, member_);
        return;
    }
}

ClockSignal ClockSection::Input(ClockInput input) const {
    switch (input) {
    case ClockInput::WordClock:
        return state_.clock.wordClock;
    case ClockInput::Aes:
        return state_.clock.aes;
    case ClockInput::Tdm:
        return member_ != 0 ? bus_->Tdm() : state_.clock.tdm;
    }
    return {};
}

void ClockSection::PublishSyncBus() {
    if (member_ == 0) return;
    const bool master = (state_.Stored(reg::kBusFlags) & clockreg::kBusFlagSyncBusMaster) != 0;
    // Not being master, or having a stopped clock, withdraws the card from the SyncBus; Drive
    // ignores a repeated value.
    bus_->Drive(member_, master ? state_.clock.running : ClockRate());
}

}  // namespace cvboard
