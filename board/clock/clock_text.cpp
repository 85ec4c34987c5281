/*
 * Produces a multi-line, human-readable report of one board's clock section from a single snapshot
 * of its state. The report covers the running sample clock and its source, or why it is stopped.
 * It then gives the generator word and its rate, the selection, both counters with their decoded
 * readings, the band, mode and termination bits, the SyncBus master flag, and what each line
 * carries. Register values come from the snapshot's stored words, and counter values come from its
 * live fields.
 */
#include "board/clock/clock_text.h"

#include "board/clock/clock_registers.h"

#include <cinttypes>
#include <cstdio>

namespace cvboard {
namespace {

const char* FrequencyInputName(std::uint32_t input) {
    switch (input) {
    case clockreg::kFrequencyInputSyncBus:
        return "SyncBus";
    case clockreg::kFrequencyInputAes:
        return "AES input";
    case clockreg::kFrequencyInputWordClock:
        return "word clock";
    default:
        // Any value other than the three known inputs is shown as selecting nothing.
        return "nothing";
    }
}

const char* PeriodInputName(std::uint32_t input) {
    switch (input) {
    case clockreg::kPeriodInputGenerator:
        return "internal generator";
    case clockreg::kPeriodInputWordClock:
        return "word clock";
    case clockreg::kPeriodInputTdm:
        return "TDM bus";
    default:
        return "nothing";
    }
}

// The counters' readings decoded the way the card's documentation gives them.
std::uint32_t FrequencyHz(std::uint32_t count) { return (count * 4000) >> 8; }
std::uint32_t PeriodHz(std::uint32_t count) {
    // An empty count and a saturated, all-ones count both mean no usable reading.
    if (count == 0 || count == clockreg::kPeriodCountMask) return 0;
    // Divides with round-to-nearest in integers by adding half the divisor, (count + 1) / 2,
    // before dividing, then scales the quotient back up by 100.
    return static_cast<std::uint32_t>(100 * ((clockreg::kPeriodReferenceHz / 100 + (count + 1) / 2) / (count + 1)));
}

}  // namespace

std::string FormatClock(const Board& board) {
    // Takes one copy of the state, so every line of the report describes the same moment.
    const BoardState state = board.State();
    const ClockState& clock = state.clock;
    const std::string selection = board.ClockSelectionName();
    char line[256];
    std::string text;

    text += "sample clock: " + clock.running.Text() + (clock.running.Running() ? " Hz" : "");
    // A fixed test clock is checked first because it overrides the selection; only otherwise does
    // the report name the selected source or say why it is stopped.
    if (clock.fixed.Running()) {
        text += " (fixed by a test)\n";
    } else if (clock.running.Running()) {
        text += " from the " + selection + "\n";
    } else {
        text += ": the " + selection + " carries no clock the PLL locks to\n";
    }

    const std::uint32_t word = state.Stored(reg::kGenerator);
    // The rate is rebuilt from the stored word, not from the running clock, so it shows the
    // generator even when another source is selected.
    const ClockRate generator(std::uint64_t{word} * clockreg::kGeneratorReferenceHz, clockreg::kGeneratorAccumulator);
    std::snprintf(line, sizeof line, "generator: word %u (0x%08X), %s%s\n", word, word, generator.Text().c_str(),
                  generator.Running() ? " Hz" : "");
    text += line;
    std::snprintf(line, sizeof line, "selection: 0x%08X %s\n", state.Stored(reg::kClockSelect), selection.c_str());
    text += line;

    const std::uint32_t frequencyInput = state.Stored(reg::kFrequencyInput);
    std::snprintf(line, sizeof line, "frequency counter: input %u (%s), count %u = %u Hz\n", frequencyInput,
                  FrequencyInputName(frequencyInput), clock.frequencyCount, FrequencyHz(clock.frequencyCount));
    text += line;
    const std::uint32_t periodInput = state.Stored(reg::kPeriodInput);
    const std::uint32_t periodCount = clock.periodValue & clockreg::kPeriodCountMask;
    std::snprintf(line, sizeof line, "period counter: input %u (%s), count %u = %u Hz%s\n", periodInput,
                  PeriodInputName(periodInput), periodCount, PeriodHz(periodCount),
                  (clock.periodValue & clockreg::kPeriodNewReading) != 0 ? ", new reading" : "");
    text += line;

    std::snprintf(line, sizeof line, "rate band: %u\nclock mode: %u\nword-clock termination: %s\n",
                  state.Stored(reg::kRateBand) & clockreg::kRateBandMask,
                  state.Stored(reg::kClockMode) & clockreg::kClockModeSpeedMask,
                  (state.Stored(reg::kWordClock) & clockreg::kWordClockTermination) != 0 ? "on" : "off");
    text += line;
    const bool master = (state.Stored(reg::kBusFlags) & clockreg::kBusFlagSyncBusMaster) != 0;
    text += std::string("SyncBus master: ") + (master ? "yes" : "no") + ", the bus " +
            (clock.syncBusCarried ? "carries a clock" : "carries nothing") + "\n";

    text += "wordclock: " + clock.wordClock.ToString() + "\n";
    text += "aes: " + clock.aes.ToString() + "\n";
    text += "tdm: " + clock.tdm.ToString() + " (the machine's TDM bus)\n";
    // The SyncBus rate is another card's clock as this card sees it; "off" when no card drives
    // one.
    text += "syncbus: " + (clock.syncBus.Running() ? clock.syncBus.Text() + " Hz (another card's clock)" : "off") + "\n";
    return text;
}

}  // namespace cvboard
