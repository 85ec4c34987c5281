// SimulatedWaveBackend: a test double standing in for the kernel-streaming backend's wave-cyclic pins; it moves
// no samples to or from any card and has no filters of its own beyond the list it is given.
//
// Each pin behaves as a wave-cyclic pin does: a cyclic buffer in shared memory (a memfd), a position that
// advances at the format's rate in the machine's time while the pin runs (held in pause, reset by stop), and a
// notification every period. What a playback pin's position passes over is "played": kept for the test and,
// with a played folder, appended to "<folder>/card<N>-<name>.raw". A capture pin "records" byte k of its stream
// (counted from the last stop) as k mod 251 into the buffer as its position passes.
//
// The machine's missed blocks on a device's pair are what the test says (MissBlocks), plus, with a played folder,
// the number in "<folder>/card<N>-<name>-<direction>.missed" when that file exists (for a test that drives the
// backend in another process); a pin reports what they grew by since it was opened.
#pragma once

#include "host/audio/audio_backend.h"
#include "os/clock/clock.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace cvaudio {

inline constexpr std::uint32_t kCapturePatternModulus = 251;
// Played bytes kept per device; beyond this a pin stops keeping them (the test double's memory is bounded).
inline constexpr std::size_t kMaxPlayedBytes = 64u << 20;

class SimulatedWaveBackend final : public AudioBackend {
public:
    // `clock` must outlive the backend and every pin.
    SimulatedWaveBackend(cvclock::Clock& clock, std::vector<DeviceInfo> devices,
                         std::filesystem::path playedFolder = {});
    ~SimulatedWaveBackend() override;

    std::vector<DeviceInfo> Devices() override;
    std::optional<PcmFormat> Intersect(const DeviceInfo& device, const PcmFormat& wanted) override;
    std::unique_ptr<AudioPin> Open(const DeviceInfo& device, const PcmFormat& format, const BufferRequest& buffer,
                                   PinNotify notify, std::string& error) override;

    // Bytes played through the playback pins of `name` on `card`, in order, since the backend was made.
    std::vector<std::uint8_t> Played(int card, const std::string& name) const;
    // Pins created and not yet closed.
    std::size_t OpenPins() const;
    // The next Open fails with this message (once).
    void FailNextOpen(std::string why);
    // From now on every pin's buffer is `frames` frames with a notification every `periodFrames`, whatever the
    // client asks for, as the driver's pins have a buffer of their own length (0: as asked).
    void FixBuffer(std::uint32_t frames, std::uint32_t periodFrames);
    // Card `card` goes away: its devices are no longer listed, its pins move and notify no more and are Gone.
    void RemoveCard(int card);
    // The machine misses `blocks` more blocks on the pair of that device.
    void MissBlocks(int card, Direction direction, const std::string& name, std::uint64_t blocks);
    // The file a playback device's bytes go to in `folder`.
    static std::filesystem::path PlayedFile(const std::filesystem::path& folder, int card, const std::string& name);
    // The file whose number adds to the missed blocks of that device's pair, in `folder`.
    static std::filesystem::path MissedFile(const std::filesystem::path& folder, int card, Direction direction,
                                            const std::string& name);

    // Called by pins, with their bytes as they play.
    struct Shared;

private:
    cvclock::Clock& clock_;
    std::vector<DeviceInfo> devices_;
    std::shared_ptr<Shared> shared_;
};

// Two stereo pairs of card 0 ("Corvel MK 1-2": 1-8 ch, 8-32 bit, 8-192 kHz; "Corvel MK 3-4": 1-2 ch, 16-24
// bit, 32-96 kHz), each with a playback and a capture device.
std::vector<DeviceInfo> SimulatedCardDevices();

}  // namespace cvaudio
