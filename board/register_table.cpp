// The card's register table and the side effects of its registers.
#include "board/board.h"
#include "board/clock/clock_registers.h"
#include "board/mixer/mixer_registers.h"

#include <array>

namespace cvboard {
namespace {

constexpr std::uint32_t kAll = 0xFFFFFFFF;

}  // namespace

std::span<const Board::RegisterRow> Board::Registers() {
    // Registers without handlers are plain storage until the part of the card behind them is modelled.
    static constexpr RegisterRow kTable[] = {
        {reg::kStatus, "status", 0, 0, &Board::PeekStatus, &Board::AcknowledgeStatus, nullptr},
        {reg::kDmaBufferAddress, "dma buffer address", 0, kAll, nullptr, nullptr, &Board::WriteBufferAddress},
        {reg::kRecordEnable, "record enable", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kPlayEnable, "play enable", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kDmaBlockSize, "dma block size", 0, kBlockSizeMask, nullptr, nullptr, nullptr},
        {reg::kClockMode, "clock mode", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kControl, "control", 0, control::kWritable, &Board::PeekControl, &Board::ControlRead,
         &Board::WriteControl},
        {reg::kGenerator, "internal generator", clockreg::kPowerOnGeneratorWord, kAll, &Board::PeekFrequencyCounter,
         nullptr, &Board::WriteClock},
        {reg::kRateBand, "rate band", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kClockSelect, "clock select", clockreg::kPowerOnSelection, kAll, &Board::PeekLevelData,
         &Board::LevelDataRead, &Board::WriteClock},
        {reg::kSerialPort, "serial control port", 0, kAll, &Board::PeekPeriodCounter, &Board::PeriodCounterRead,
         &Board::WriteSerialPort},
        {reg::kAnalogRanges, "analog ranges", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kFirmwarePort, "firmware port", 0, kAll, &Board::PeekBusState, nullptr, nullptr},
        {reg::kWordClock, "word clock", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kFrequencyInput, "frequency counter input", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kAesMasks, "aes masks", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kModeFlags, "mode flags", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kMixerIndex, "mixer index", 0, kAll, nullptr, nullptr, &Board::WriteMixerIndex},
        {reg::kMixerCoefficient, "mixer coefficient", 0, kAll, nullptr, nullptr, &Board::WriteMixerCoefficient},
        {reg::kMixerRoute, "mixer route", 0, kAll, nullptr, nullptr, &Board::WriteMixerRoute},
        {reg::kLevelIndex, "level index", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kTdmClaim, "tdm claim", 0, kAll, nullptr, nullptr, nullptr},
        {reg::kBusFlags, "bus flags", 0, kAll, nullptr, nullptr, &Board::WriteClock},
        {reg::kPeriodInput, "period counter input", 0, kAll, nullptr, nullptr, &Board::WritePeriodInput},
        {reg::kSpare, "spare", 0, kAll, nullptr, nullptr, nullptr},
    };
    return kTable;
}

const Board::RegisterRow* Board::FindRegister(std::uint64_t offset) {
    // Index by word so that every access finds its row at once.
    static const std::array<const RegisterRow*, kWindowWords> kByWord = [] {
        std::array<const RegisterRow*, kWindowWords> byWord{};
        for (const RegisterRow& row : Registers()) byWord[row.offset / 4] = &row;
        return byWord;
    }();
    if (offset >= kWindowLength || offset % 4 != 0) return nullptr;
    return kByWord[offset / 4];
}

const char* Board::RegisterName(std::uint64_t offset) {
    const RegisterRow* row = FindRegister(offset);
    return row != nullptr ? row->name : nullptr;
}

std::uint32_t Board::Peek(const BoardState& state, std::uint64_t offset) {
    if (offset > kWindowLength - 4 || offset % 4 != 0) return kUndecodedRead;
    const RegisterRow* row = FindRegister(offset);
    if (row == nullptr) return 0;
    const std::uint32_t stored = state.Stored(row->offset);
    return row->peek != nullptr ? row->peek(state, stored) : stored;
}

std::uint32_t Board::PeekStatus(const BoardState& state, std::uint32_t /*stored*/) {
    std::uint32_t value = state.status.stuck | state.status.latched;
    if (state.dma.spunUp) value |= status::kDmaStarted;
    if (state.dma.half != 0) value |= status::kHalf;
    return value;
}

void Board::AcknowledgeStatus(std::uint32_t /*value*/) {
    // The read is the acknowledgement: what it reported is cleared and the line recomputed.
    state_.status.latched &= ~status::kClearedByRead;
    UpdateIrq();
}

std::uint32_t Board::PeekControl(const BoardState& state, std::uint32_t stored) {
    return (stored & control::kWritable) | (state.firmwareReadback ? control::kFirmwareReadback : 0) |
           PeekClipFlags(state.mixer);
}

void Board::ControlRead(std::uint32_t /*value*/) { ClearClipFlags(state_.mixer); }

void Board::WriteBufferAddress(std::uint32_t /*before*/, std::uint32_t after) { dma_.ProgramBuffer(after); }

void Board::WriteControl(std::uint32_t before, std::uint32_t after) {
    dma_.SetRun((after & control::kRun) != 0);
    const bool wasEnabled = (before & control::kDmaEnable) != 0;
    const bool enabled = (after & control::kDmaEnable) != 0;
    if (enabled && !wasEnabled) dma_.Enable(state_.Stored(reg::kDmaBlockSize));
    if (!enabled && wasEnabled) dma_.Disable();
}


void Board::WriteSerialPort(std::uint32_t /*before*/, std::uint32_t after) { serial_.Write(after); }

// Reads of the clock section (clock/clock_registers.h): live values that Refresh brought up to the read's time.
std::uint32_t Board::PeekFrequencyCounter(const BoardState& state, std::uint32_t /*stored*/) {
    return state.clock.frequencyCount & clockreg::kFrequencyCountMask;
}

std::uint32_t Board::PeekPeriodCounter(const BoardState& state, std::uint32_t /*stored*/) {
    return state.clock.periodValue;
}

void Board::PeriodCounterRead(std::uint32_t /*value*/) { clockSection_.PeriodCounterRead(); }

std::uint32_t Board::PeekBusState(const BoardState& state, std::uint32_t /*stored*/) {
    return state.clock.syncBusCarried ? clockreg::kBusStateSyncBusClock : 0;
}

// The on-board mixer (mixer/mixer_words.h): the level word 0xBC selects, cleared by its read, and the table's
// write protocol. The mixer takes a changed table with the next frames it mixes.
std::uint32_t Board::PeekLevelData(const BoardState& state, std::uint32_t /*stored*/) {
    return PeekLevelWord(state.mixer, state.Stored(reg::kLevelIndex));
}

void Board::LevelDataRead(std::uint32_t /*value*/) { ClearLevelWord(state_.mixer, state_.Stored(reg::kLevelIndex)); }

void Board::WriteMixerIndex(std::uint32_t /*before*/, std::uint32_t after) {
    cvboard::WriteMixerIndex(state_.mixer, after);
}

void Board::WriteMixerCoefficient(std::uint32_t /*before*/, std::uint32_t after) {
    cvboard::WriteMixerCoefficient(state_.mixer, after);
}

void Board::WriteMixerRoute(std::uint32_t /*before*/, std::uint32_t after) {
    cvboard::WriteMixerRoute(state_.mixer, after);
}

// The generator word, the selection or the master bit changed: the sample clock may have moved.
void Board::WriteClock(std::uint32_t before, std::uint32_t after) {
    if (before != after) ApplyClock();
}

void Board::WritePeriodInput(std::uint32_t /*before*/, std::uint32_t /*after*/) {
    clockSection_.RestartPeriodCounter(clock_.now());
}

}  // namespace cvboard
