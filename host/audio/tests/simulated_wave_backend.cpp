/*
 * Backs each opened pin with a memfd cyclic buffer mapped shared, whose position is computed from
 * the clock's time since the pin last started to run. Whenever the position is read, the pin is
 * paused or a period event fires, the pin first processes the frames the position has passed. For
 * playback it appends them to the shared played store and file; for capture it writes a byte
 * pattern into them. A clock event at each period boundary sends one notification per period
 * ended, and the Liveness record lets that event find out whether its pin still exists. Tests
 * drive the backend through FixBuffer, RemoveCard, FailNextOpen and MissBlocks, all under Shared's
 * one mutex.
 */
#include "host/audio/tests/simulated_wave_backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <tuple>
#include <utility>

namespace cvaudio {

// Held through shared_ptr by the backend and by every pin it opens, so this state lives as long as
// any of them.
struct SimulatedWaveBackend::Shared {
    mutable std::mutex mutex;
    std::filesystem::path folder;
    // Keyed by card and pair name without direction, since only playback pins write here; kept in
    // memory up to kMaxPlayedBytes.
    std::map<std::pair<int, std::string>, std::vector<std::uint8_t>> played;
    std::size_t openPins = 0;
    std::string failNext;
    std::set<int> removed;
    // Zero frames means pins get the client's request; any other value replaces the request whole
    // in Open.
    BufferRequest fixed;
    // Running totals per card, direction and pair; MissBlocks only adds to them.
    std::map<std::tuple<int, Direction, std::string>, std::uint64_t> missed;

    // The machine's missed blocks on the pair of `device`, as the test set them.
    std::uint64_t MissedOf(const DeviceInfo& device) const {
        std::uint64_t blocks = 0;
        {
            // Released before the file read below, so file I/O never happens under the mutex.
            const std::lock_guard hold(mutex);
            const auto found = missed.find({device.card, device.direction, device.name});
            if (found != missed.end()) blocks = found->second;
        }
        // With a folder set, the number in the pair's .missed file is read afresh on each call and
        // added to the test's count.
        if (!folder.empty()) {
            std::ifstream file(MissedFile(folder, device.card, device.direction, device.name));
            std::uint64_t more = 0;
            if (file >> more) blocks += more;
        }
        return blocks;
    }

    bool Removed(int card) const {
        const std::lock_guard hold(mutex);
        return removed.count(card) != 0;
    }

    void Keep(int card, const std::string& name, const std::uint8_t* bytes, std::size_t length) {
        const std::lock_guard hold(mutex);
        std::vector<std::uint8_t>& kept = played[{card, name}];
        // Appends at most the room left under kMaxPlayedBytes; the inner min makes that room 0
        // instead of wrapping once kept is already full.
        kept.insert(kept.end(), bytes, bytes + std::min(length, kMaxPlayedBytes - std::min(kMaxPlayedBytes, kept.size())));
        if (!folder.empty()) {
            // The file gets every byte, uncapped, unlike the in-memory copy.
            std::ofstream file(PlayedFile(folder, card, name), std::ios::binary | std::ios::app);
            file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
        }
    }
};

namespace {

using cvclock::Nanos;

// Whether the pin is still there when its clock event fires: the pin's destructor clears it.
struct Liveness {
    // Also guards the pin's run state fields and serialises clock callbacks against the
    // destructor.
    std::mutex mutex;
    class SimulatedPin* pin = nullptr;
};

class SimulatedPin final : public AudioPin {
public:
    SimulatedPin(cvclock::Clock& clock, const DeviceInfo& device, const PcmFormat& format, std::uint32_t bufferBytes,
                 std::uint32_t periodBytes, PinNotify notify, std::shared_ptr<SimulatedWaveBackend::Shared> shared,
                 int memfd, std::uint8_t* data)
        : clock_(clock), device_(device), format_(format), bufferBytes_(bufferBytes), periodBytes_(periodBytes),
          notify_(std::move(notify)), shared_(std::move(shared)), memfd_(memfd), data_(data),
          live_(std::make_shared<Liveness>()), missedAtOpen_(shared_->MissedOf(device)) {
        live_->pin = this;
    }
    ~SimulatedPin() override {
        {
            // A callback already inside OnPeriod holds this mutex, so the destructor waits for it;
            // a callback that runs later sees a null pin.
            const std::lock_guard hold(live_->mutex);
            live_->pin = nullptr;
            if (event_ != 0) clock_.cancel(event_);
        }
        ::munmap(data_, bufferBytes_);
        ::close(memfd_);
        const std::lock_guard hold(shared_->mutex);
        --shared_->openPins;
    }

    const PcmFormat& Format() const override { return format_; }
    std::uint32_t BufferBytes() const override { return bufferBytes_; }
    int BufferFd() const override { return memfd_; }
    std::uint8_t* BufferData() override { return data_; }
    std::uint32_t PeriodBytes() const override { return periodBytes_; }
    PinState State() const override { return state_; }

    // Moves only between adjacent PinState values, one step up or down; any larger jump is refused
    // with a message.
    bool SetState(PinState state, std::string& error) override {
        if (Gone()) {
            error = "the device was removed";
            return false;
        }
        const auto from = static_cast<int>(state_), to = static_cast<int>(state);
        if (to != from + 1 && to != from - 1) {
            error = std::string("no step from ") + PinStateName(state_) + " to " + PinStateName(state);
            return false;
        }
        const std::lock_guard hold(live_->mutex);
        const Nanos now = clock_.now();
        // Leaving Run, it processes frames up to now and freezes the count in framesAtRun_, which
        // FramesAt then returns unchanged.
        if (state_ == PinState::Run) {  // to pause: the position holds where it is
            CatchUpLocked(now);
            framesAtRun_ = FramesAt(now);
            if (event_ != 0) clock_.cancel(event_);
            event_ = 0;
        }
        // Entering Run, it restarts the count at now. FramesAt inside ScheduleLocked still sees
        // the old state here, but that returns framesAtRun_, the same value as running at
        // runSince_.
        if (state == PinState::Run) {
            runSince_ = now;
            ScheduleLocked();
        }
        // Stop rewinds the position, processed and notified counts together, so a later run starts
        // again at frame 0.
        if (state == PinState::Stop) framesAtRun_ = processed_ = notified_ = 0;
        state_ = state;
        return true;
    }

    bool Gone() const override { return shared_->Removed(device_.card); }
    // The simulated pin plays what its position passes: its output is its position.
    std::uint32_t LatencyFrames() const override { return 0; }
    // Subtracts the count seen at open, so earlier blocks are not this pin's. The max keeps the
    // report from decreasing, and a total below the one at open gives 0.
    std::uint64_t MachineMissedBlocks() override {
        const std::uint64_t now = shared_->MissedOf(device_);
        missed_ = std::max(missed_, now > missedAtOpen_ ? now - missedAtOpen_ : 0);
        return missed_;
    }

    // Gives a byte offset into the cyclic buffer. For example, with 4-byte frames and 1920 bytes,
    // frame 500 gives 2000 % 1920 = 80.
    std::uint32_t Position() override {
        const std::lock_guard hold(live_->mutex);
        if (Gone()) return 0;
        const Nanos now = clock_.now();
        CatchUpLocked(now);
        return static_cast<std::uint32_t>((FramesAt(now) * format_.FrameBytes()) % bufferBytes_);
    }

private:
    // Splits elapsed time into whole seconds and a remainder so elapsed times rate cannot
    // overflow. At 48000 Hz, 1.5 s gives 48000 + 24000 = 72000 frames.
    std::uint64_t FramesAt(Nanos now) const {
        if (state_ != PinState::Run) return framesAtRun_;
        const auto elapsed = static_cast<std::uint64_t>(std::max<Nanos>(0, now - runSince_));
        const std::uint64_t second = cvclock::kSecond;
        return framesAtRun_ + elapsed / second * format_.rate + elapsed % second * format_.rate / second;
    }

    // Plays or records what the position has passed since the last call.
    void CatchUpLocked(Nanos now) {
        const std::uint64_t frames = FramesAt(now);
        const std::uint32_t frameBytes = format_.FrameBytes();
        std::vector<std::uint8_t> played;
        for (; processed_ < frames; ++processed_) {
            const std::uint64_t at = processed_ * frameBytes;
            std::uint8_t* frame = data_ + at % bufferBytes_;
            if (device_.direction == Direction::Playback) {
                played.insert(played.end(), frame, frame + frameBytes);
            } else {
                for (std::uint32_t b = 0; b < frameBytes; ++b) {
                    // The pattern follows the absolute byte index since the stop, not the offset
                    // in the buffer.
                    frame[b] = static_cast<std::uint8_t>((at + b) % kCapturePatternModulus);
                }
            }
        }
        // Taken with the liveness mutex held, so the lock order is liveness, then shared.
        if (!played.empty()) shared_->Keep(device_.card, device_.name, played.data(), played.size());
    }

    // The next period's end, in the machine's time.
    void ScheduleLocked() {
        const std::uint64_t period = periodBytes_ / format_.FrameBytes();
        // The next multiple of the period strictly after the current frame; with a period of 120
        // at frame 250, that is 360.
        const std::uint64_t boundary = (FramesAt(clock_.now()) / period + 1) * period;
        // The first nanosecond at which FramesAt reaches the boundary.
        const std::uint64_t frames = boundary - framesAtRun_, second = cvclock::kSecond;
        // Rounds frames*second/rate up, split like FramesAt. For example, 360 frames at 48000 Hz
        // gives 7,500,000 ns, and rounding up ensures FramesAt is not one frame short at that
        // time.
        const std::uint64_t wait = frames / format_.rate * second + (frames % format_.rate * second + format_.rate - 1) / format_.rate;
        const Nanos at = runSince_ + static_cast<Nanos>(wait);
        // Captures the Liveness record, not the pin, so the event stays valid after the pin is
        // destroyed.
        event_ = clock_.schedule(at, [live = live_] {
            const std::lock_guard hold(live->mutex);
            if (live->pin != nullptr) live->pin->OnPeriod();
        });
    }

    // The clock event at a period's end; the liveness lock is held.
    void OnPeriod() {
        // This event has fired, so there is nothing left for SetState or the destructor to cancel.
        event_ = 0;
        if (state_ != PinState::Run || Gone()) return;
        const Nanos now = clock_.now();
        CatchUpLocked(now);
        // The next event is scheduled before the notifications are sent.
        ScheduleLocked();
        // One notification per period ended, also when the event came late.
        const std::uint64_t periods = FramesAt(now) / (periodBytes_ / format_.FrameBytes());
        for (; notified_ < periods; ++notified_) notify_();
    }

    cvclock::Clock& clock_;
    const DeviceInfo device_;
    const PcmFormat format_;
    const std::uint32_t bufferBytes_, periodBytes_;
    const PinNotify notify_;
    const std::shared_ptr<SimulatedWaveBackend::Shared> shared_;
    const int memfd_;
    std::uint8_t* const data_;
    const std::shared_ptr<Liveness> live_;
    const std::uint64_t missedAtOpen_;  // the pair's missed blocks when the pin was opened
    std::uint64_t missed_ = 0;          // since then, as last reported

    // Under the liveness lock.
    PinState state_ = PinState::Stop;
    std::uint64_t framesAtRun_ = 0;  // frames moved since the stop, when the pin last began to run
    // The machine time of the last entry into Run, the origin of FramesAt.
    Nanos runSince_ = 0;
    std::uint64_t processed_ = 0;    // frames played or recorded
    std::uint64_t notified_ = 0;     // periods notified since the stop
    // Zero means no event is scheduled.
    cvclock::EventId event_ = 0;
};

}  // namespace

SimulatedWaveBackend::SimulatedWaveBackend(cvclock::Clock& clock, std::vector<DeviceInfo> devices,
                                           std::filesystem::path playedFolder)
    : clock_(clock), devices_(std::move(devices)), shared_(std::make_shared<Shared>()) {
    shared_->folder = std::move(playedFolder);
}

SimulatedWaveBackend::~SimulatedWaveBackend() = default;

std::vector<DeviceInfo> SimulatedWaveBackend::Devices() {
    std::vector<DeviceInfo> present;
    for (const DeviceInfo& device : devices_) {
        if (!shared_->Removed(device.card)) present.push_back(device);
    }
    return present;
}

// Applies only to pins opened after the call; frames of 0 turns it off.
void SimulatedWaveBackend::FixBuffer(std::uint32_t frames, std::uint32_t periodFrames) {
    const std::lock_guard hold(shared_->mutex);
    shared_->fixed = {frames, periodFrames};
}

void SimulatedWaveBackend::RemoveCard(int card) {
    const std::lock_guard hold(shared_->mutex);
    shared_->removed.insert(card);
}

// Does not narrow the format: the result is exactly the wanted format or nothing.
std::optional<PcmFormat> SimulatedWaveBackend::Intersect(const DeviceInfo& device, const PcmFormat& wanted) {
    if (!device.Accepts(wanted)) return std::nullopt;
    return wanted;
}

std::unique_ptr<AudioPin> SimulatedWaveBackend::Open(const DeviceInfo& device, const PcmFormat& format,
                                                     const BufferRequest& buffer, PinNotify notify,
                                                     std::string& error) {
    {
        const std::lock_guard hold(shared_->mutex);
        if (!shared_->failNext.empty()) {
            // The exchange empties failNext, so the reason fails just one Open.
            error = std::exchange(shared_->failNext, "");
            return nullptr;
        }
    }
    BufferRequest given = buffer;
    {
        const std::lock_guard hold(shared_->mutex);
        // The fixed buffer replaces both the length and the period.
        if (shared_->fixed.frames != 0) given = shared_->fixed;
    }
    const std::uint32_t bufferBytes = given.frames * format.FrameBytes();
    const int fd = ::memfd_create("corvelmk-pin", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, bufferBytes) != 0) {
        error = std::string("no memory for the cyclic buffer: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    void* data = ::mmap(nullptr, bufferBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        error = std::string("cannot map the cyclic buffer: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    {
        const std::lock_guard hold(shared_->mutex);
        // Counted only once the buffer is mapped, so failed opens leave the count unchanged.
        ++shared_->openPins;
    }
    return std::make_unique<SimulatedPin>(clock_, device, format, bufferBytes, given.periodFrames * format.FrameBytes(),
                                          std::move(notify), shared_, fd, static_cast<std::uint8_t*>(data));
}

std::vector<std::uint8_t> SimulatedWaveBackend::Played(int card, const std::string& name) const {
    const std::lock_guard hold(shared_->mutex);
    const auto it = shared_->played.find({card, name});
    // Returns a copy of the capped in-memory store, empty for a pair that never played.
    return it == shared_->played.end() ? std::vector<std::uint8_t>{} : it->second;
}

std::size_t SimulatedWaveBackend::OpenPins() const {
    const std::lock_guard hold(shared_->mutex);
    return shared_->openPins;
}

void SimulatedWaveBackend::FailNextOpen(std::string why) {
    const std::lock_guard hold(shared_->mutex);
    shared_->failNext = std::move(why);
}

void SimulatedWaveBackend::MissBlocks(int card, Direction direction, const std::string& name, std::uint64_t blocks) {
    const std::lock_guard hold(shared_->mutex);
    shared_->missed[{card, direction, name}] += blocks;
}

std::filesystem::path SimulatedWaveBackend::MissedFile(const std::filesystem::path& folder, int card,
                                                       Direction direction, const std::string& name) {
    // Spaces become underscores, so pair "Corvel MK 1-2" on card 0 maps to
    // card0-Corvel_MK_1-2-<DirectionName>.missed.
    std::string file = "card" + std::to_string(card) + "-" + name + "-" + DirectionName(direction) + ".missed";
    std::replace(file.begin(), file.end(), ' ', '_');
    return folder / file;
}

std::filesystem::path SimulatedWaveBackend::PlayedFile(const std::filesystem::path& folder, int card,
                                                       const std::string& name) {
    // No direction in the name, since only playback pins write this file.
    std::string file = "card" + std::to_string(card) + "-" + name + ".raw";
    std::replace(file.begin(), file.end(), ' ', '_');
    return folder / file;
}

std::vector<DeviceInfo> SimulatedCardDevices() {
    // Pair 1-2 offers the wide range in both directions, and pair 3-4 the narrow one; both are on
    // card 0.
    const FormatRange wide{1, 8, 8, 32, 8000, 192000};
    const FormatRange narrow{1, 2, 16, 24, 32000, 96000};
    return {{0, "Corvel MK 1-2", Direction::Playback, {wide}}, {0, "Corvel MK 1-2", Direction::Capture, {wide}},
            {0, "Corvel MK 3-4", Direction::Playback, {narrow}}, {0, "Corvel MK 3-4", Direction::Capture, {narrow}}};
}

}  // namespace cvaudio
