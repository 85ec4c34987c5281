// The card's audio data path: what the DMA engine does with each half ring it completes.
//
// Timing. The engine runs through the ring at the sample clock and raises a block interrupt each time it
// finishes a half. At that boundary, before the interrupt is raised, the path moves the audio of the half just
// finished in one step: it reads every enabled play channel's half from host memory into the playback channels,
// and writes the hardware inputs' samples of that half into every enabled record channel's half. A real card
// streams these words during the half; doing the whole half at its end is the latest moment the hardware could,
// and what the driver relies on either way: when it sees the interrupt, the half the card reports is finished,
// played data there may be overwritten, and recorded data there is complete. The driver refills the other half,
// which the card reads at the end of the next half ring, a full half later.
//
// Channels. The card has sixteen playback channels (play channels 0-15) and sixteen hardware input channels
// (record channels 0-15); enable bits 16-31 name channels it does not have, and move nothing.
//
// Mixing. Per half: the playback channels are read, the hardware inputs rendered, and the on-board mixer
// (mixer/mixer.h) makes the eight outputs of them by the table the driver wrote; the record channels get the
// inputs, the captures and cables the mixer's outputs. While the run bit is clear, or a play channel is not
// enabled, its playback samples are silence; nothing is read from or written to host memory then, but the
// inputs still pass through the mixer, so an input the table sends to an output is heard there (monitoring).
// Frames of the sample clock no half carries (the idle ticker's, clock/idle_ticker.h) move the same way, with
// the run bit clear.
//
// The world. Hardware input pair P carries record channels 2P and 2P + 1 from its InputSignal. A cable from
// output O feeds an input what that output played in the previous half ring: a loop through the card thus
// comes back exactly half a ring (L / 2 frames) later. Captures take each half's output frames from the frame
// of the output at which they began.
//
// Bus errors (an area outside the memory the card may reach, or no memory at all) are counted; the channel's
// half is silence for a read and left alone for a write.
//
// Every call comes with the board's lock held.
#pragma once

#include "board/audio_frames.h"
#include "board/board_state.h"
#include "board/bus_memory.h"
#include "board/input_signal.h"
#include "board/mixer/mixer.h"
#include "board/output_capture.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace cvboard {

// What the engine tells the path about the half it has just finished.
struct HalfRing {
    std::uint64_t busAddress = 0;    // the ring's start
    std::uint32_t ringFrames = 0;    // L: frames per channel area
    std::uint32_t half = 0;          // 0: frames [0, L/2) of every area; 1: [L/2, L)
    bool run = false;                // control bit 0
    std::uint32_t playEnable = 0;    // register 0x0C: bit c enables play channel c
    std::uint32_t recordEnable = 0;  // register 0x08: bit c enables record channel c
    std::uint32_t rate = 0;          // the sample clock, Hz
    bool idle = false;               // frames no half carries: counted apart from the ring's halves
};

class AudioPath {
public:
    AudioPath(AudioState& state, Mixer& mixer, BusMemory* memory);
    AudioPath(const AudioPath&) = delete;
    AudioPath& operator=(const AudioPath&) = delete;

    void MoveHalf(const HalfRing& ring);

    // Puts `signal` on input pair `pair` (0-7); returns the signal it replaces, to be freed outside the lock.
    std::unique_ptr<InputSignal> SetInput(int pair, std::unique_ptr<InputSignal> signal);
    const InputSourceSpec& Input(int pair) const { return Signal(pair).Spec(); }
    const InputSignal& Signal(int pair) const { return *inputs_[static_cast<std::size_t>(pair)]; }

    // The capture hears the output from the next frames moved on, less the first `alreadyPassed` of them: the
    // frames of the half (or idle chunk) under way that the output carried before the capture began.
    void AddCapture(std::shared_ptr<OutputCapture> capture, std::uint64_t alreadyPassed) {
        captures_.push_back({std::move(capture), alreadyPassed});
    }
    bool HasCaptures() const { return !captures_.empty(); }
    // Whether an input may carry anything but silence from now on: a tone, a file not yet played out, or a
    // cable from an output that did not play silence in the last half moved.
    bool InputsSound() const;
    // Ends every capture as failed with `why` and lets go of them.
    void AbandonCaptures(const std::string& why);

    // Frames of output O in the last half ring moved.
    const StereoBlock& LastOutput(int output) const { return previous_[static_cast<std::size_t>(output)]; }

private:
    void ReadPlayback(const HalfRing& ring);
    void RenderInputs(const HalfRing& ring);
    void Mix(std::uint32_t frames);
    void WriteRecord(const HalfRing& ring);
    void FeedCaptures();
    // The bus address of `frame` in ring area `area`.
    static std::uint64_t AreaAddress(const HalfRing& ring, std::uint32_t area);

    AudioState& state_;
    Mixer& mixer_;
    BusMemory* const memory_;
    std::array<std::unique_ptr<InputSignal>, kInputPairs> inputs_;
    struct Listener {
        std::shared_ptr<OutputCapture> capture;
        std::uint64_t skip = 0;  // frames still to pass before the capture's first
    };
    std::vector<Listener> captures_;

    // Buffers of one half, kept between halves so moving audio allocates nothing once they have grown.
    std::vector<std::uint32_t> words_;
    std::array<std::vector<std::int32_t>, kPlaybackChannels> playback_;
    std::array<StereoBlock, kOutputs> outputs_;
    std::array<StereoBlock, kOutputs> previous_;
    std::array<StereoBlock, kInputPairs> inputFrames_;
    // The mixer's planar channels: the inputs taken apart, the outputs before they are put together.
    std::array<std::vector<std::int32_t>, kInputChannels> inputChannels_;
    std::array<std::vector<std::int32_t>, 2 * kOutputs> outputSides_;
};

}  // namespace cvboard
