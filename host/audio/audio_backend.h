// The audio stack's one way down to the wave filters. A backend enumerates the audio devices (the render and
// capture pins of the filters in KSCATEGORY_AUDIO), intersects a wanted format with a pin's data ranges, and
// creates pins. Everything above (the stack's socket, its sessions, the client library, the ALSA plugin) knows
// only this interface, so a kernel-streaming backend slots in beside the simulated one of the tests.
//
// Threads: the stack makes every backend and pin call under one lock, from its sessions' threads. A pin's
// notification comes from whatever context the port notifies in (a DPC); it must return at once.
#pragma once

#include "host/audio/audio_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvaudio {

// Kernel streaming's pin states. A pin moves one step at a time: Stop <-> Acquire <-> Pause <-> Run; the stack
// walks the steps in between. Stop resets the position to 0.
enum class PinState : std::uint32_t { Stop = 0, Acquire = 1, Pause = 2, Run = 3 };
const char* PinStateName(PinState state);

// The buffer a client asks for; a backend gives at least `frames` when it can, and notifies every
// `periodFrames` (or as close as the port's notification count allows).
struct BufferRequest {
    std::uint32_t frames = 0;
    std::uint32_t periodFrames = 0;
};

// A created pin: its cyclic buffer and its state. Closing it (its destructor) stops it, frees the buffer and
// ends its notifications: none runs once the destructor has returned.
class AudioPin {
public:
    virtual ~AudioPin() = default;

    virtual const PcmFormat& Format() const = 0;
    // The cyclic buffer: its length, a memory file that can be handed to another process (the pin's own), and
    // the machine's mapping of it.
    virtual std::uint32_t BufferBytes() const = 0;
    virtual int BufferFd() const = 0;
    virtual std::uint8_t* BufferData() = 0;
    // Bytes between two notifications.
    virtual std::uint32_t PeriodBytes() const = 0;

    // One step of the state machine; false and `error` for a step the pin refused.
    virtual bool SetState(PinState state, std::string& error) = 0;
    virtual PinState State() const = 0;
    // The play or record position: the byte offset in the cyclic buffer the hardware has reached.
    virtual std::uint32_t Position() = 0;
    // Whether the pin's device has gone under it (its card was removed): the pin moves and notifies no more,
    // and only closing it is left. Known from the pin's last request (a position, a state step).
    virtual bool Gone() const = 0;
    // How many frames the output lags the position (a playback pin's frames taken but not yet played out): a
    // drain waits that much beyond its last frame.
    virtual std::uint32_t LatencyFrames() const = 0;
    // The blocks the machine missed on the pin's channel pair since the pin was opened (the driver's block service
    // dropped them while the pair moved frames): each one a gap the client could not help. It never goes back,
    // also when the machine's own counters are cleared; a pin whose card has gone keeps what it had.
    virtual std::uint64_t MachineMissedBlocks() = 0;
};

// Called once per period the pin has moved (twice when two periods ended before the port could notify), in the
// port's notification context: it must not block. The stack counts these calls to know how many times the
// position went round the buffer.
using PinNotify = std::function<void()>;

class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // Every pin of every audio filter, one device per filter and direction.
    virtual std::vector<DeviceInfo> Devices() = 0;
    // The format the pin of `device` would take for `wanted` (the data-range intersection): `wanted` itself when
    // a data range accepts it, nothing when none does.
    virtual std::optional<PcmFormat> Intersect(const DeviceInfo& device, const PcmFormat& wanted) = 0;
    // Creates the device's pin with `format` and its cyclic buffer, in Stop; nullptr and `error` when the
    // filter refused. `notify` runs from then until the pin is closed.
    virtual std::unique_ptr<AudioPin> Open(const DeviceInfo& device, const PcmFormat& format,
                                           const BufferRequest& buffer, PinNotify notify, std::string& error) = 0;
};

}  // namespace cvaudio
