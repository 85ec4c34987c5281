// A card started the way the driver starts it, on a fake bus with one common buffer, for the data path's tests:
// an interrupt routine that reads the status like the driver's, and helpers to fill play areas and read record
// areas by channel and frame.
#pragma once

#include "board/board.h"
#include "board/recording_line.h"
#include "os/clock/virtual_clock.h"

#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

namespace cvboard::testing {

// Host memory with one buffer at `base`; every area the card touches is remembered.
class FakeBus final : public BusMemory {
public:
    FakeBus(std::uint64_t base, std::size_t bytes) : base_(base), bytes_(bytes) {}

    bool Read(std::uint64_t address, std::span<std::byte> out) override {
        if (!Inside(address, out.size())) return false;
        std::memcpy(out.data(), bytes_.data() + (address - base_), out.size());
        reads.insert(address);
        return true;
    }
    bool Write(std::uint64_t address, std::span<const std::byte> data) override {
        if (!Inside(address, data.size())) return false;
        std::memcpy(bytes_.data() + (address - base_), data.data(), data.size());
        writes.insert(address);
        return true;
    }

    std::uint32_t Word(std::uint64_t address) const {
        if (!Inside(address, 4)) throw std::out_of_range("fake bus word");
        std::uint32_t word = 0;
        std::memcpy(&word, bytes_.data() + (address - base_), 4);
        return word;
    }
    void SetWord(std::uint64_t address, std::uint32_t word) {
        if (!Inside(address, 4)) throw std::out_of_range("fake bus word");
        std::memcpy(bytes_.data() + (address - base_), &word, 4);
    }

    std::set<std::uint64_t> reads;   // start addresses of every range read
    std::set<std::uint64_t> writes;  // ... and written

private:
    bool Inside(std::uint64_t address, std::size_t size) const {
        return address >= base_ && address - base_ <= bytes_.size() && size <= bytes_.size() - (address - base_);
    }
    std::uint64_t base_;
    std::vector<std::byte> bytes_;
};

class AudioRig {
public:
    static constexpr std::uint32_t kBusAddress = 0x00100000;

    // A ring of 16 x `blockSize` frames; the buffer holds all 64 areas unless `bufferBytes` says otherwise.
    explicit AudioRig(std::uint32_t blockSize, std::uint32_t rate = 48000, std::size_t bufferBytes = 0)
        : ringFrames(16 * blockSize),
          bus(kBusAddress, bufferBytes != 0 ? bufferBytes : std::size_t{64} * ringFrames * 4),
          board(BoardDescription{}, clock, line, &bus) {
        board.SetSampleRate(rate);
        line.onAssert = [this] {
            const std::uint32_t status = board.Read32(reg::kStatus);
            if ((status & status::kBlock) != 0 && onBlock) onBlock((status & status::kHalf) != 0 ? 1u : 0u);
        };
        board.Write32(reg::kDmaBlockSize, blockSize);
        board.Write32(reg::kDmaBufferAddress, kBusAddress);
    }

    // DMA enable and run, then time up to the start interrupt.
    void Start(std::uint32_t playEnable, std::uint32_t recordEnable) {
        board.Write32(reg::kPlayEnable, playEnable);
        board.Write32(reg::kRecordEnable, recordEnable);
        clock.advanceBy(kDmaSpinUpDelay);
        board.Write32(reg::kControl, control::kDmaEnable | control::kRun);
        clock.advanceBy(kStartInterruptDelay);
        if (board.State().dma.startInterrupts != 1) throw std::logic_error("the rig's engine did not start");
    }

    // The mixer's plainest table: output o carries playback channels 2o (left) and 2o + 1 (right) unchanged.
    void RouteOutputsDirect() {
        board.Write32(reg::kMixerIndex, 0);
        for (int side = 0; side < 2 * kOutputs; ++side) {
            board.Write32(reg::kMixerCoefficient, mixerword::kUnity);
            board.Write32(reg::kMixerRoute,
                          mixerword::Route(mixerword::kKindPlayback, side, mixerword::OutputByte(side)));
        }
    }

    // Time up to the end of the next `halves` half rings, each a block interrupt.
    void RunHalves(std::uint64_t halves) {
        const std::uint64_t target = board.State().dma.halves + halves;
        while (board.State().dma.halves < target) {
            if (!clock.runNext()) throw std::logic_error("the rig's engine stopped");
        }
    }

    std::uint64_t Address(std::uint32_t area, std::uint32_t frame) const {
        return kBusAddress + 4 * (std::uint64_t{area} * ringFrames + frame);
    }
    void SetPlayWord(int channel, std::uint32_t frame, std::uint32_t word) {
        bus.SetWord(Address(kPlayAreaBase + static_cast<std::uint32_t>(channel), frame), word);
    }
    std::uint32_t RecordWord(int channel, std::uint32_t frame) const {
        return bus.Word(Address(static_cast<std::uint32_t>(channel), frame));
    }

    const std::uint32_t ringFrames;
    cvclock::VirtualClock clock;
    RecordingLine line{clock};
    FakeBus bus;
    Board board;
    // The driver's block service: runs with the half the card reports as finished.
    std::function<void(std::uint32_t half)> onBlock;
};

}  // namespace cvboard::testing
