// The card's register table and the side effects of its registers.
#include "board/board.h"

#include <array>

namespace cvboard {
namespace {

constexpr std::uint32_t kAll = 0xFFFFFFFF;

}  // namespace

std::span<const Board::RegisterRow> Board::Registers() {
    // Registers without handlers are plain storage until the part of the card behind them is modelled.
    static constexpr RegisterRow kTable[] = {
        {reg::kStatus, "status", 0, 0, &Board::ReadStatus, nullptr},
        {reg::kDmaBufferAddress, "dma buffer address", 0, kAll, nullptr, &Board::WriteBufferAddress},
        {reg::kRecordEnable, "record enable", 0, kAll, nullptr, nullptr},
        {reg::kPlayEnable, "play enable", 0, kAll, nullptr, nullptr},
        {reg::kDmaBlockSize, "dma block size", 0, kBlockSizeMask, nullptr, nullptr},
        {reg::kClockMode, "clock mode", 0, kAll, nullptr, nullptr},
        {reg::kControl, "control", 0, control::kWritable, &Board::ReadControl, &Board::WriteControl},
        {reg::kGenerator, "internal generator", 0, kAll, nullptr, nullptr},
        {reg::kRateBand, "rate band", 0, kAll, nullptr, nullptr},
        {reg::kClockSelect, "clock select", 0, kAll, nullptr, nullptr},
        {reg::kSerialPort, "serial control port", 0, kAll, nullptr, nullptr},
        {reg::kAnalogRanges, "analog ranges", 0, kAll, nullptr, nullptr},
        {reg::kFirmwarePort, "firmware port", 0, kAll, nullptr, nullptr},
        {reg::kWordClock, "word clock", 0, kAll, nullptr, nullptr},
        {reg::kFrequencyInput, "frequency counter input", 0, kAll, nullptr, nullptr},
        {reg::kAesMasks, "aes masks", 0, kAll, nullptr, nullptr},
        {reg::kModeFlags, "mode flags", 0, kAll, nullptr, nullptr},
        {reg::kMixerIndex, "mixer index", 0, kAll, nullptr, nullptr},
        {reg::kMixerCoefficient, "mixer coefficient", 0, kAll, nullptr, nullptr},
        {reg::kMixerRoute, "mixer route", 0, kAll, nullptr, nullptr},
        {reg::kLevelIndex, "level index", 0, kAll, nullptr, nullptr},
        {reg::kTdmClaim, "tdm claim", 0, kAll, nullptr, nullptr},
        {reg::kBusFlags, "bus flags", 0, kAll, nullptr, nullptr},
        {reg::kPeriodInput, "period counter input", 0, kAll, nullptr, nullptr},
        {reg::kSpare, "spare", 0, kAll, nullptr, nullptr},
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

std::uint32_t Board::ReadStatus(std::uint32_t /*stored*/) {
    const StatusState& status = state_.status;
    std::uint32_t value = status.stuck | status.latched;
    if (state_.dma.spunUp) value |= status::kDmaStarted;
    if (state_.dma.half != 0) value |= status::kHalf;
    // The read is the acknowledgement: what it reported is cleared and the line recomputed.
    state_.status.latched &= ~status::kClearedByRead;
    UpdateIrq();
    return value;
}

std::uint32_t Board::ReadControl(std::uint32_t stored) {
    return (stored & control::kWritable) | (state_.firmwareReadback ? control::kFirmwareReadback : 0);
}

void Board::WriteBufferAddress(std::uint32_t /*before*/, std::uint32_t after) { dma_.ProgramBuffer(after); }

void Board::WriteControl(std::uint32_t before, std::uint32_t after) {
    dma_.SetRun((after & control::kRun) != 0);
    const bool wasEnabled = (before & control::kDmaEnable) != 0;
    const bool enabled = (after & control::kDmaEnable) != 0;
    if (enabled && !wasEnabled) dma_.Enable(state_.Stored(reg::kDmaBlockSize));
    if (!enabled && wasEnabled) dma_.Disable();
}

}  // namespace cvboard
