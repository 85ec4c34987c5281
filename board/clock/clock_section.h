// The card's clock section: which clock the selection register names, what the two rate counters read, and the
// card's place on the machine's shared clock lines. Register meanings are in clock_registers.h.
//
// The section decides; the board applies: after every change that may move the sample clock (a generator word,
// a selection, an input, the bus) the board asks SampleClock() and hands the answer to its DMA engine and
// its idle ticker. Every call comes with the board's lock held.
#pragma once

#include "board/board_state.h"
#include "board/clock/clock_bus.h"

#include <memory>

namespace cvboard {

// The rates the card's PLL locks to; a source outside them stops the sample clock.
constexpr std::uint32_t kMinLockHz = kMinSampleRate;
constexpr std::uint32_t kMaxLockHz = kMaxSampleRate;

class ClockSection {
public:
    // Joins `bus`; `listener` hears of every change another card makes to it (clock_bus.h).
    ClockSection(BoardState& state, std::shared_ptr<ClockBus> bus, ClockBus::Listener listener);
    ~ClockSection();
    ClockSection(const ClockSection&) = delete;
    ClockSection& operator=(const ClockSection&) = delete;

    // Leaves the bus (at once; the destructor does it otherwise).
    void LeaveBus();

    // The sample clock as the section runs it now: the fixed test clock, or the selected source when it
    // carries a clock the PLL locks to; stopped otherwise.
    ClockRate SampleClock() const;
    // The clock the selection register names, before the PLL's range is applied.
    ClockRate SelectedSource() const;
    // What the selection names, in words: "internal generator", "word clock x2", "AES input", "TDM bus",
    // "SyncBus", or "nothing (0x0B)".
    std::string SelectionName() const;

    // The generator's clock at the stored word.
    ClockRate Generator() const;
    // What the counters' inputs carry (clock_registers.h); stopped for an input that selects nothing.
    ClockRate FrequencyInputSignal() const;
    ClockRate PeriodInputSignal() const;

    // Brings the view of the machine's lines and the counters' live values in `state` (the card's own, or a
    // copy of it) up to `now`.
    void Refresh(BoardState& state, cvclock::Nanos now) const;

    // 0xC8 written: the period counter starts again on its input.
    void RestartPeriodCounter(cvclock::Nanos now);
    // 0x94 read (after Refresh): the new-reading bit is cleared.
    void PeriodCounterRead();

    // The card's own line or the machine's TDM bus.
    void SetInput(ClockInput input, const ClockSignal& signal);
    ClockSignal Input(ClockInput input) const;

    // Drives the running sample clock onto the SyncBus while the master bit is set, and stops driving
    // otherwise.
    void PublishSyncBus();

private:
    static ClockRate Generator(const BoardState& state);
    static ClockRate FrequencyInputSignal(const BoardState& state);
    static ClockRate PeriodInputSignal(const BoardState& state);

    BoardState& state_;
    std::shared_ptr<ClockBus> bus_;
    int member_ = 0;
};

}  // namespace cvboard
