// One simulated Corvel MK card: its register window with the read and write side effects of the FPGA, the DMA
// engine's timing on the machine's clock, the on-board mixer between the channels and the outputs, the serial
// control port with its three devices, and its interrupt line.
//
// Registers are described by one table (offset, name, reset value, writable bits, read and write handlers)
// behind one generic access routine; a reset walks the table. A read's value comes from a handler without side
// effects, so tools can look at the card without disturbing it; the read's side effects come from another. Every
// handler that changes an interrupt source ends in UpdateIrq, the one place that computes the line's level.
// Whatever the driver does, the card answers sensibly and traces it; it never crashes.
//
// Acknowledgement: the interrupt routine only reads the status register, so the read is the acknowledgement. A
// status read returns the latched cause and event bits and clears them, which drops the line.
//
// Threads: every entry point may be called from any thread. The card's state is guarded by one lock, which is
// never held while the interrupt line is driven, because the receiver of the line may run the interrupt routine
// on the spot and read the card again.
#pragma once

#include "board/access_trace.h"
#include "board/audio_path.h"
#include "board/board_description.h"
#include "board/board_services.h"
#include "board/board_state.h"
#include "board/bus_memory.h"
#include "board/clock/clock_bus.h"
#include "board/clock/clock_section.h"
#include "board/clock/clock_signal.h"
#include "board/clock/idle_ticker.h"
#include "board/dma_engine.h"
#include "board/input_source.h"
#include "board/interrupt_line.h"
#include "board/mixer/mixer.h"
#include "board/output_capture.h"
#include "board/serial_port.h"
#include "os/clock/clock.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "os/realtime/inheriting_mutex.h"
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace cvboard {

// How many register accesses the trace keeps.
constexpr std::size_t kTraceCapacity = 4096;

class Board final : private BoardServices {
public:
    // `memory` is the host memory the DMA engine will reach; it may be null until the data path needs it.
    // `clockBus` holds the clock lines the card shares with the other cards of its machine (the TDM bus and the
    // SyncBus); without one the card has lines of its own.
    Board(BoardDescription description, cvclock::Clock& clock, InterruptLine& line, BusMemory* memory = nullptr,
          std::shared_ptr<ClockBus> clockBus = nullptr);
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The register window. `offset` is in bytes from the window's start; anything outside the window or not
    // 32-bit aligned reads 0xFFFFFFFF and is not written.
    std::uint32_t Read32(std::uint64_t offset);
    void Write32(std::uint64_t offset, std::uint32_t value);

    // Power-up state: every register from the table, the engine stopped, the line deasserted.
    void Reset();

    // The world around the card.
    // Fixes the sample clock at exactly `rate` Hz whatever the clock section selects, as a test of the data path
    // wants it; it survives a reset. std::invalid_argument outside [kMinSampleRate, kMaxSampleRate], and
    // nothing changes. The card's own clock (generator, selection, inputs) takes over again with
    // ReleaseSampleRate.
    void SetSampleRate(std::uint32_t rate);
    void ReleaseSampleRate();

    // What a clock line into the card carries (clock/clock_signal.h); the TDM bus is the machine's, shared by
    // every card on the clock bus. False and `error` (naming the line and the reason) for a signal out of
    // bounds; nothing changes then.
    bool SetClockInput(ClockInput input, const ClockSignal& signal, std::string& error);
    ClockSignal ClockInputSignal(ClockInput input) const;
    // The seed of the rate counters' jitter; the same seed gives the same readings.
    void SetClockSeed(std::uint64_t seed);
    // Latches status event flags (bits 0-3 and 13) as the card's logic would; std::invalid_argument for any
    // other bit, and nothing changes. They reach the driver with the next interrupt it claims.
    void RaiseStatusEvents(std::uint32_t bits);

    // What hardware input pair `pair` (0-7) carries; see input_signal.h. A file is read before the card's lock
    // is taken, so the card never waits for it. False and `error` for a pair out of range or a file that cannot
    // be taken; the input keeps its source then.
    bool SetInputSource(int pair, const InputSourceSpec& spec, std::string& error);
    // std::out_of_range for a pair outside 0-7.
    InputSourceSpec InputSource(int pair) const;
    // The frames of a file source and the rate its header names; nothing for other sources. The card plays a
    // file's samples at its own running rate, whatever the file says.
    struct InputFileInfo {
        std::uint64_t frames = 0;
        std::uint32_t rate = 0;
    };
    std::optional<InputFileInfo> InputFile(int pair) const;

    // Records output `output` (0-7) for `seconds` of sample time at the running rate into the 24-bit WAV file
    // `path`, from the output's frame at this moment on: every frame the mixer gives it after, in order, whether
    // the engine runs, starts, stops or runs no ring (playback is silence then, inputs the table sends to the
    // output are not). nullptr and `error` for an output out of range, a length that is not between one frame
    // and kMaxCaptureSeconds, or a file that cannot be created.
    std::shared_ptr<OutputCapture> StartCapture(int output, const std::filesystem::path& path, double seconds,
                                                std::string& error);
    // The frames the mixer gave output `output` in the last half ring (or idle chunk) that moved;
    // std::out_of_range outside 0-7.
    StereoBlock LastOutput(int output) const;

    const BoardDescription& Description() const { return description_; }
    // The hardware ID with the revision the card currently reports.
    std::string HardwareId() const;
    BusMemory* Memory() const { return memory_; }

    // Copies for inspection; the clock section's counters as a read would see them now.
    BoardState State() const;
    // Clears the per-pair counts of halves missed (the statistics' reset).
    void ResetMissedHalves();
    // What the selection register names, in words (clock/clock_section.h).
    std::string ClockSelectionName() const;
    std::vector<TraceEntry> Trace() const;
    // The frames of the serial control port, well formed or not, oldest first.
    std::vector<FrameRecord> SerialFrames() const;
    // Forgets the access trace and the frame log.
    void ClearTrace();

    // The name of the register at `offset`, or nullptr when none lies there.
    static const char* RegisterName(std::uint64_t offset);
    // What a read at `offset` would answer on a card in `state`, without the read's side effects.
    static std::uint32_t Peek(const BoardState& state, std::uint64_t offset);

private:
    // One row of the register table. `peek` gives a read's value (the stored bits when null), `afterRead` its
    // side effects; write handlers run after the writable bits have been stored.
    struct RegisterRow {
        std::uint32_t offset;
        const char* name;
        std::uint32_t reset;
        std::uint32_t writable;
        std::uint32_t (*peek)(const BoardState& state, std::uint32_t stored);
        void (Board::*afterRead)(std::uint32_t value);
        void (Board::*write)(std::uint32_t before, std::uint32_t after);
    };
    static std::span<const RegisterRow> Registers();
    static const RegisterRow* FindRegister(std::uint64_t offset);

    // Values and side effects, by register.
    static std::uint32_t PeekStatus(const BoardState& state, std::uint32_t stored);
    static std::uint32_t PeekControl(const BoardState& state, std::uint32_t stored);
    static std::uint32_t PeekFrequencyCounter(const BoardState& state, std::uint32_t stored);
    static std::uint32_t PeekLevelData(const BoardState& state, std::uint32_t stored);
    static std::uint32_t PeekPeriodCounter(const BoardState& state, std::uint32_t stored);
    static std::uint32_t PeekBusState(const BoardState& state, std::uint32_t stored);
    void AcknowledgeStatus(std::uint32_t value);
    void ControlRead(std::uint32_t value);
    void LevelDataRead(std::uint32_t value);
    void PeriodCounterRead(std::uint32_t value);
    void WriteBufferAddress(std::uint32_t before, std::uint32_t after);
    void WriteControl(std::uint32_t before, std::uint32_t after);
    void WriteSerialPort(std::uint32_t before, std::uint32_t after);
    void WriteClock(std::uint32_t before, std::uint32_t after);
    void WritePeriodInput(std::uint32_t before, std::uint32_t after);
    void WriteMixerIndex(std::uint32_t before, std::uint32_t after);
    void WriteMixerCoefficient(std::uint32_t before, std::uint32_t after);
    void WriteMixerRoute(std::uint32_t before, std::uint32_t after);

    // BoardServices, for the card's parts; called with mutex_ held.
    cvclock::Nanos Now() const override { return clock_.now(); }
    cvclock::EventId ScheduleAt(cvclock::Nanos at, std::function<void()> fn) override;
    void Cancel(cvclock::EventId id) override { clock_.cancel(id); }
    void RaiseStatus(std::uint32_t bits) override;
    void ClearStatus(std::uint32_t bits) override;
    void MoveAudio(std::uint32_t half) override;
    void HalvesMissed(std::uint64_t halves) override;
    void EngineChanged() override { UpdateIdle(); }
    void MoveIdleAudio(std::uint32_t frames) override;
    bool IdleWanted() const override;

    void ResetLocked();
    // After anything that may move the sample clock: the clock section's answer goes to the DMA engine, the
    // idle ticker and the SyncBus. mutex_ held.
    void ApplyClock();
    // Starts or stops the idle ticker as the engine, the captures and the inputs need it. mutex_ held.
    void UpdateIdle();
    // Someone may hear frames no half carries: a capture listens, or an input sounds through the mixer into
    // the outputs and level words.
    bool IdleListened() const;
    // Another card changed the machine's clock lines.
    void OnClockBusChanged();
    void RecordAccess(AccessKind kind, std::uint64_t offset, std::uint32_t value, AccessOutcome outcome,
                      const char* name);
    // Recomputes the line's level from every interrupt source; mutex_ held. The level reaches the line in
    // DeliverLine, after the lock is released.
    void UpdateIrq();
    void DeliverLine();

    // Clock events hold this gate while they run; the destructor closes it, so an event that is already on its
    // way when the board goes away finds it closed. Recursive: an event may advance a virtual clock that runs
    // the next event of the same board on the same thread.
    struct EventGate {
        cvrealtime::RecursiveInheritingMutex mutex;
        bool open = true;
    };

    const BoardDescription description_;
    cvclock::Clock& clock_;
    InterruptLine& line_;
    BusMemory* const memory_;
    std::shared_ptr<EventGate> gate_ = std::make_shared<EventGate>();

    // Shared by the clock's real-time thread (the card's events) and the machine's request threads.
    mutable cvrealtime::InheritingMutex mutex_;
    BoardState state_;
    AccessTrace trace_{kTraceCapacity};
    DmaEngine dma_{state_.dma, *this, description_.faults.noDma};
    SerialPort serial_{state_.serial, *this};
    Mixer mixer_{state_.mixer};
    AudioPath audio_{state_.audio, mixer_, memory_};
    ClockSection clockSection_;
    IdleTicker idle_{*this};
    // The thread that is driving the line right now, and the level the line was last given.
    std::thread::id deliverer_;
    bool lineDelivered_ = false;
};

}  // namespace cvboard
