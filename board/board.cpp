/*
 * Implements the simulated card's entry points around one lock. Register reads and writes look up
 * the register table, go through its handlers, record each access in the trace, and end by driving
 * the interrupt line outside the lock. Setters, clock-bus changes and resets all end in
 * ApplyClock, which passes the clock section's rate to the DMA engine, the SyncBus and the idle
 * ticker. Scheduled events and clock-bus looks first take the event gate, so once the destructor
 * closes it they touch nothing of the card. Every state change sets the line's level in UpdateIrq
 * under the lock, and DeliverLine then drives it with the lock released.
 */
#include "board/board.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace cvboard {

namespace {

// What another card's change to the shared clock lines does to this one: a look at the lines, on the clock's
// dispatch like every other event of the card, so the caller (which may hold its own card's lock) never waits
// for this card's. Touches nothing of a card that has gone.
ClockBus::Listener ClockBusListener(cvclock::Clock& clock, std::function<void()> look) {
    // Queuing the look at clock.now() instead of calling it is what lets the caller return without
    // taking this card's lock.
    return [&clock, look = std::move(look)] { clock.schedule(clock.now(), look); };
}

}  // namespace

Board::Board(BoardDescription description, cvclock::Clock& clock, InterruptLine& line, BusMemory* memory,
             std::shared_ptr<ClockBus> clockBus)
    : description_(description),
      clock_(clock),
      line_(line),
      memory_(memory),
      clockSection_(state_, std::move(clockBus),
                    ClockBusListener(clock, [this, gate = gate_] {
                        // The gate is a shared_ptr copy, so it outlives the board. gate_ is
                        // declared before clockSection_, so it already exists when this lambda
                        // copies it.
                        std::lock_guard hold(gate->mutex);
                        if (gate->open) OnClockBusChanged();
                    })) {
    std::lock_guard lock(mutex_);
    // The constructor does not call DeliverLine: lineDelivered_ starts false, and the line is
    // driven on the next call that delivers.
    ResetLocked();
}

Board::~Board() {
    {
        std::lock_guard hold(gate_->mutex);
        // This is closed first, so no clock event or clock-bus look can reach the board during
        // teardown. An event that is running holds the gate's mutex, so this waits for it to
        // finish.
        gate_->open = false;
    }
    // The card's clock leaves the SyncBus with it.
    clockSection_.LeaveBus();
    bool wasAsserted = false;
    {
        std::lock_guard lock(mutex_);
        idle_.Stop();
        dma_.Reset();
        audio_.AbandonCaptures("the board left the machine before the capture was complete");
        // The level last handed to the line, not state_.line.asserted, decides whether the line
        // must be dropped.
        wasAsserted = lineDelivered_;
        lineDelivered_ = false;
    }
    // A card that leaves the machine stops driving its line.
    if (wasAsserted) line_.SetLevel(false);
}

std::uint32_t Board::Read32(std::uint64_t offset) {
    std::uint32_t value = 0;
    {
        std::lock_guard lock(mutex_);
        // Every read is counted, including rejected ones, before the outcome is decided.
        ++state_.access.reads;
        // This keeps all four bytes inside the window, so kWindowLength - 4 is the last word that
        // can be read. An offset that is both past the end and unaligned is traced as OutOfWindow.
        if (offset > kWindowLength - 4) {
            value = kUndecodedRead;
            RecordAccess(AccessKind::Read, offset, value, AccessOutcome::OutOfWindow, "");
        } else if (offset % 4 != 0) {
            value = kUndecodedRead;
            RecordAccess(AccessKind::Read, offset, value, AccessOutcome::Unaligned, "");
        } else if (const RegisterRow* row = FindRegister(offset)) {
            // The clock section's counters are brought up to this instant, so Peek reports them as
            // of the read.
            clockSection_.Refresh(state_, clock_.now());
            value = Peek(state_, offset);
            RecordAccess(AccessKind::Read, offset, value, AccessOutcome::Ok, row->name);
            // The value was taken by Peek before afterRead runs, so a side effect such as clearing
            // latched status shows on the next read, not this one.
            if (row->afterRead != nullptr) (this->*row->afterRead)(value);
        } else {
            // An aligned offset inside the window with no row answers 0, not kUndecodedRead.
            RecordAccess(AccessKind::Read, offset, value, AccessOutcome::Unassigned, "");
        }
    }
    // A read handler may have changed the level, and the line's receiver may call back into this
    // card, so delivery waits until the lock is released.
    DeliverLine();
    return value;
}

void Board::Write32(std::uint64_t offset, std::uint32_t value) {
    {
        std::lock_guard lock(mutex_);
        ++state_.access.writes;
        if (offset > kWindowLength - 4) {
            RecordAccess(AccessKind::Write, offset, value, AccessOutcome::OutOfWindow, "");
        } else if (offset % 4 != 0) {
            RecordAccess(AccessKind::Write, offset, value, AccessOutcome::Unaligned, "");
        } else if (const RegisterRow* row = FindRegister(offset)) {
            // For a read-only row, nothing is stored and neither written nor writes changes.
            if (row->writable == 0) {
                RecordAccess(AccessKind::Write, offset, value, AccessOutcome::ReadOnly, row->name);
            } else {
                RecordAccess(AccessKind::Write, offset, value, AccessOutcome::Ok, row->name);
                // written keeps the raw value the driver wrote, and writes counts writes per
                // register. registers holds only the writable bits merged into the old value.
                state_.written[row->offset / 4] = value;
                ++state_.writes[row->offset / 4];
                std::uint32_t& slot = state_.registers[row->offset / 4];
                const std::uint32_t before = slot;
                // For example, writable 0x0000FF00, before 0x12345678 and value 0xAAAAAAAA give
                // 0x12340078 | 0x0000AA00 = 0x1234AA78.
                slot = (before & ~row->writable) | (value & row->writable);
                // The handler sees the stored bits before and after the merge, not the raw value.
                if (row->write != nullptr) (this->*row->write)(before, slot);
            }
        } else {
            RecordAccess(AccessKind::Write, offset, value, AccessOutcome::Unassigned, "");
        }
    }
    DeliverLine();
}

void Board::Reset() {
    {
        std::lock_guard lock(mutex_);
        ResetLocked();
    }
    DeliverLine();
}

void Board::ResetLocked() {
    // The parts are stopped before state_ is replaced beneath them.
    idle_.Stop();
    dma_.Reset();
    serial_.Reset();
    // These are snapshots of what outlives a reset. BoardState{} wipes everything else, and these
    // are copied back afterwards.
    const DmaState dma = state_.dma;
    const ClockState clock = state_.clock;
    const AudioState audio = state_.audio;
    const LineState line = state_.line;
    const AccessCounts access = state_.access;
    const SerialCounters serial = state_.serial.counters;
    state_ = BoardState{};
    state_.dma = dma;
    state_.audio = audio;  // the world around the card (inputs, captures) does not reset with it
    state_.line = line;  // the line keeps its history; UpdateIrq below gives its new level
    state_.access = access;
    state_.serial.counters = serial;
    // The world's clock lines and a test's fixed clock stay; the counters start again.
    state_.clock.wordClock = clock.wordClock;
    state_.clock.aes = clock.aes;
    state_.clock.tdm = clock.tdm;
    state_.clock.fixed = clock.fixed;
    state_.clock.seed = clock.seed;
    state_.clock.running = clock.running;  // what the engine runs at until ApplyClock below
    // The epoch and period restart at now, so the rate counters count from the reset.
    state_.clock.epoch = clock_.now();
    state_.clock.periodStartedAt = clock_.now();
    for (const RegisterRow& row : Registers()) state_.registers[row.offset / 4] = row.reset;
    state_.pciRevision = description_.revision;
    // The status fault is set again on each reset, after the table's reset values are in place.
    if (description_.faults.statusFault) state_.status.stuck = status::kStuckByFault;
    clockSection_.Refresh(state_, clock_.now());
    ApplyClock();
    // This only computes the level. Reset delivers it, and the constructor leaves it for the next
    // delivery.
    UpdateIrq();
}

void Board::ApplyClock() {
    clockSection_.Refresh(state_, clock_.now());
    const ClockRate rate = clockSection_.SampleClock();
    state_.clock.running = rate;
    // The rate is rounded to whole hertz. StartCapture treats 0 here as a stopped clock.
    state_.dma.sampleRate = rate.RoundedHz();
    dma_.SetClock(rate);  // nothing when the engine runs at it already
    clockSection_.PublishSyncBus();
    // This comes last, because the ticker needs the running rate that was just stored.
    UpdateIdle();
}

void Board::UpdateIdle() {
    // The chunk is half the stored block size in frames. For example, masked bits 4 and a unit of
    // 32 frames give 4 * 32 / 2 = 64 frames.
    std::uint32_t chunk = (state_.Stored(reg::kDmaBlockSize) & kBlockSizeMask) * kFramesPerBlockUnit / 2;
    // A block size of zero falls back to kIdleChunkFrames, so the ticker never moves empty chunks.
    if (chunk == 0) chunk = kIdleChunkFrames;
    idle_.Update(IdleWanted(), state_.clock.running, chunk);
}

bool Board::IdleListened() const { return audio_.HasCaptures() || audio_.InputsSound(); }

// While the engine moves, its halves carry the frames, so the ticker is not wanted then.
bool Board::IdleWanted() const { return IdleListened() && !dma_.Moving(); }

void Board::MoveIdleAudio(std::uint32_t frames) {
    // Like the idle ticker's beat, frames no half carries move only when someone may hear them: inputs, the
    // mixer and its level words then go on.
    if (!IdleListened()) return;
    HalfRing ring;
    ring.busAddress = state_.dma.busAddress;
    // The ring is twice `frames` long, so half 0 is exactly one chunk: a 64-frame chunk becomes a
    // 128-frame ring.
    ring.ringFrames = 2 * frames;
    ring.half = 0;
    ring.run = false;  // nothing plays and nothing is recorded: the outputs carry what the mixer makes of the inputs
    ring.rate = state_.dma.sampleRate;
    ring.idle = true;
    audio_.MoveHalf(ring);
}

void Board::OnClockBusChanged() {
    {
        std::lock_guard lock(mutex_);
        // This runs from the gated look, so the board still exists, and it takes the card's lock
        // like any other entry point.
        ApplyClock();
    }
    DeliverLine();
}

void Board::SetSampleRate(std::uint32_t rate) {
    // The check comes before the lock is taken, so an out-of-range rate throws with nothing
    // changed.
    if (rate < kMinSampleRate || rate > kMaxSampleRate) {
        throw std::invalid_argument("sample rate " + std::to_string(rate) + " Hz is outside " +
                                    std::to_string(kMinSampleRate) + "-" + std::to_string(kMaxSampleRate) +
                                    " Hz");
    }
    {
        std::lock_guard lock(mutex_);
        // ResetLocked copies clock.fixed back, which is why the fixed rate survives a reset.
        state_.clock.fixed = ClockRate::Hz(rate);
        ApplyClock();
    }
    DeliverLine();
}

void Board::ReleaseSampleRate() {
    {
        std::lock_guard lock(mutex_);
        state_.clock.fixed = ClockRate();
        ApplyClock();
    }
    DeliverLine();
}

bool Board::SetClockInput(ClockInput input, const ClockSignal& signal, std::string& error) {
    // A bad signal is rejected before the lock is taken, and error is prefixed with the input's
    // name.
    if (const std::optional<std::string> problem = signal.Problem()) {
        error = std::string(ClockInputName(input)) + ": " + *problem;
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        clockSection_.SetInput(input, signal);
        ApplyClock();
    }
    DeliverLine();
    return true;
}

ClockSignal Board::ClockInputSignal(ClockInput input) const {
    std::lock_guard lock(mutex_);
    return clockSection_.Input(input);
}

void Board::SetClockSeed(std::uint64_t seed) {
    std::lock_guard lock(mutex_);
    // There is no ApplyClock or DeliverLine: the seed affects only the counters' readings, not the
    // running rate.
    state_.clock.seed = seed;
}

std::string Board::ClockSelectionName() const {
    std::lock_guard lock(mutex_);
    return clockSection_.SelectionName();
}

void Board::RaiseStatusEvents(std::uint32_t bits) {
    constexpr std::uint32_t kEvents = status::kEventFlags | status::kEvent13;
    // Any bit outside 0-3 and 13 is rejected. For example, 0x2001 passes, while 0x10 throws and
    // reports 0x00000010.
    if ((bits & ~kEvents) != 0) {
        char message[96];
        std::snprintf(message, sizeof message, "status bits 0x%08X are not event flags (bits 0-3 and 13)",
                      bits & ~kEvents);
        throw std::invalid_argument(message);
    }
    {
        std::lock_guard lock(mutex_);
        RaiseStatus(bits);
    }
    DeliverLine();
}

bool Board::SetInputSource(int pair, const InputSourceSpec& spec, std::string& error) {
    if (pair < 0 || pair >= kInputPairs) {
        error = "input pair " + std::to_string(pair) + " is not from 0 to " + std::to_string(kInputPairs - 1);
        return false;
    }
    // The file is loaded before the lock is taken, so a slow read never holds up the card.
    std::unique_ptr<InputSignal> signal = InputSignal::Load(spec, error);
    if (!signal) return false;
    {
        std::lock_guard lock(mutex_);
        // SetInput hands back the replaced signal, which is destroyed when `signal` goes out of
        // scope after the lock is released.
        signal = audio_.SetInput(pair, std::move(signal));
        UpdateIdle();  // an input that sounds keeps the sample clock's beat going without a stream
    }
    return true;  // the signal replaced goes here, outside the lock
}

InputSourceSpec Board::InputSource(int pair) const {
    if (pair < 0 || pair >= kInputPairs) throw std::out_of_range("input pair " + std::to_string(pair));
    std::lock_guard lock(mutex_);
    return audio_.Input(pair);
}

std::optional<Board::InputFileInfo> Board::InputFile(int pair) const {
    if (pair < 0 || pair >= kInputPairs) throw std::out_of_range("input pair " + std::to_string(pair));
    std::lock_guard lock(mutex_);
    const InputSignal& signal = audio_.Signal(pair);
    if (signal.Spec().kind != InputKind::File) return std::nullopt;
    return InputFileInfo{signal.FileFrames(), signal.FileRate()};
}

std::shared_ptr<OutputCapture> Board::StartCapture(int output, const std::filesystem::path& path, double seconds,
                                                   std::string& error) {
    if (output < 0 || output >= kOutputs) {
        error = "output " + std::to_string(output) + " is not from 0 to " + std::to_string(kOutputs - 1);
        return nullptr;
    }
    std::uint32_t rate = 0;
    {
        std::lock_guard lock(mutex_);
        // The rate is read under a short lock, and the lock is released while the file is created.
        rate = state_.dma.sampleRate;
    }
    if (rate == 0) {
        error = "the card's sample clock is stopped: its selected clock source carries no clock it can lock to";
        return nullptr;
    }
    // For example, 0.5 s at 48000 Hz gives 24000 frames. A NaN or infinite length gives 0, which
    // the check below rejects.
    const double frames = std::isfinite(seconds) ? std::round(seconds * rate) : 0;
    // !(seconds > 0) also rejects NaN. frames < 1 rejects lengths that round to no frame at the
    // current rate.
    if (!(seconds > 0) || seconds > kMaxCaptureSeconds || frames < 1) {
        char text[128];
        std::snprintf(text, sizeof text, "a capture lasts from one frame (%.6g s at %u Hz) to %g s", 1.0 / rate, rate,
                      kMaxCaptureSeconds);
        error = text;
        return nullptr;
    }
    std::shared_ptr<OutputCapture> capture =
        OutputCapture::Start(output, path, static_cast<std::uint64_t>(frames), rate, error);
    if (!capture) return nullptr;
    std::lock_guard lock(mutex_);
    // What the output carried before this moment is not the capture's, though it moves with the next frames.
    audio_.AddCapture(capture, dma_.Moving() ? dma_.FramesSinceBoundary() : idle_.FramesSinceTick());
    // A capture now listens, so the idle ticker may start.
    UpdateIdle();
    return capture;
}

StereoBlock Board::LastOutput(int output) const {
    if (output < 0 || output >= kOutputs) throw std::out_of_range("output " + std::to_string(output));
    std::lock_guard lock(mutex_);
    return audio_.LastOutput(output);
}

void Board::MoveAudio(std::uint32_t half) {
    HalfRing ring;
    ring.busAddress = state_.dma.busAddress;
    ring.ringFrames = state_.dma.ringFrames;
    ring.half = half;
    ring.run = state_.dma.run;
    // The enable masks are read at the moment the half moves, so a change to them takes effect
    // from the next half.
    ring.playEnable = state_.Stored(reg::kPlayEnable);
    ring.recordEnable = state_.Stored(reg::kRecordEnable);
    ring.rate = state_.dma.sampleRate;
    audio_.MoveHalf(ring);
}

void Board::HalvesMissed(std::uint64_t halves) {
    if (!state_.dma.run) return;
    const std::uint32_t play = state_.Stored(reg::kPlayEnable);
    const std::uint32_t record = state_.Stored(reg::kRecordEnable);
    for (std::size_t pair = 0; pair < kChannelPairs; ++pair) {
        // Pair p covers bits 2p and 2p+1: pair 2 is 0x30. Either bit enabled counts the pair as
        // missing halves.
        const std::uint32_t bits = 3u << (2 * pair);
        if ((play & bits) != 0) state_.audio.playPairMissed[pair] += halves;
        if ((record & bits) != 0) state_.audio.recordPairMissed[pair] += halves;
    }
}

void Board::ResetMissedHalves() {
    std::lock_guard lock(mutex_);
    state_.audio.playPairMissed.fill(0);
    state_.audio.recordPairMissed.fill(0);
}

std::string Board::HardwareId() const {
    std::lock_guard lock(mutex_);
    return PciHardwareId(description_.device, state_.pciRevision);
}

BoardState Board::State() const {
    std::lock_guard lock(mutex_);
    BoardState copy = state_;
    // The refresh works on the copy, so a const inspection never moves the stored counters.
    clockSection_.Refresh(copy, clock_.now());
    return copy;
}

std::vector<TraceEntry> Board::Trace() const {
    std::lock_guard lock(mutex_);
    return trace_.Entries();
}

std::vector<FrameRecord> Board::SerialFrames() const {
    std::lock_guard lock(mutex_);
    return serial_.Frames();
}

void Board::ClearTrace() {
    std::lock_guard lock(mutex_);
    trace_.Clear();
    serial_.ClearFrames();
}

cvclock::EventId Board::ScheduleAt(cvclock::Nanos at, std::function<void()> fn) {
    return clock_.schedule(at, [this, gate = gate_, fn = std::move(fn)] {
        // The gate is held through fn and the delivery, so the destructor cannot close it partway
        // through an event.
        std::lock_guard hold(gate->mutex);
        if (!gate->open) return;
        {
            std::lock_guard lock(mutex_);
            fn();
        }
        DeliverLine();
    });
}

void Board::RaiseStatus(std::uint32_t bits) {
    state_.status.latched |= bits;
    UpdateIrq();
}

void Board::ClearStatus(std::uint32_t bits) {
    state_.status.latched &= ~bits;
    UpdateIrq();
}

void Board::RecordAccess(AccessKind kind, std::uint64_t offset, std::uint32_t value, AccessOutcome outcome,
                         const char* name) {
    // Any outcome other than Ok counts as rejected, including reads of unassigned offsets.
    if (outcome != AccessOutcome::Ok) ++state_.access.rejected;
    trace_.Record({clock_.now(), kind, offset, value, outcome, name});
}

void Board::UpdateIrq() {
    std::uint32_t causes = state_.status.latched & status::kLineCauses;
    // The no-irq fault loses every interrupt after the start interrupt.
    if (description_.faults.noIrq) causes &= ~status::kBlock;
    const bool asserted = causes != 0;
    // assertions counts only rising edges, not every recomputation that leaves the line asserted.
    if (asserted && !state_.line.asserted) ++state_.line.assertions;
    state_.line.asserted = asserted;
}

void Board::DeliverLine() {
    std::unique_lock lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    // Another thread is driving the line: it re-reads the level before it lets go, so it delivers ours too.
    if (deliverer_ != std::thread::id{} && deliverer_ != self) return;
    // Only the outermost call on this thread clears deliverer_. A nested call from inside SetLevel
    // leaves ownership with it.
    const bool outermost = deliverer_ == std::thread::id{};
    deliverer_ = self;
    // The receiver may run the interrupt routine inside SetLevel, which reads the card and comes back here on
    // this thread: that nested call delivers the new level at once, as a level-triggered line must.
    while (lineDelivered_ != state_.line.asserted) {
        const bool level = state_.line.asserted;
        lineDelivered_ = level;
        lock.unlock();
        line_.SetLevel(level);
        lock.lock();
    }
    if (outermost) deliverer_ = std::thread::id{};
}

}  // namespace cvboard
