// The signal on one hardware input pair, ready to be sampled by the card: a source of input_source.h with
// what it needs while it plays (a tone's phase, a file's samples and position).
//
// Tone: a sine at half full scale (-6 dBFS), the same on both channels, its phase carried on from one block to
// the next so the wave never jumps; at a new sample rate it keeps its frequency.
// File: read whole when the source is set, so the card never waits for a disk. Its samples are taken as they
// stand at the running rate, whatever rate the file says (a 44.1 kHz file on a 48 kHz card plays faster, as a
// digital source at the wrong rate would). The file plays once; after its last frame the input is silent.
// Cable: what the card's output played in the previous half ring (see audio_path.h); the card fills it in.
#pragma once

#include "board/audio_frames.h"
#include "board/input_source.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace cvboard {

// The tone's amplitude: half of full scale, -6.02 dBFS.
constexpr std::int32_t kToneAmplitude = 1 << 22;
// The longest input file taken, in frames (about three minutes at 48 kHz; 64 MiB held in memory).
constexpr std::uint64_t kMaxInputFileFrames = std::uint64_t{8} << 20;

class InputSignal {
public:
    // Silence, a tone or a cable need nothing; a file is read now. nullptr and `error` when the file cannot be
    // read, is not audio, is empty or is too long.
    static std::unique_ptr<InputSignal> Load(const InputSourceSpec& spec, std::string& error);

    const InputSourceSpec& Spec() const { return spec_; }
    // Frames of a file source, and the rate its header names.
    std::uint64_t FileFrames() const { return samples_.size(); }
    std::uint32_t FileRate() const { return fileRate_; }

    // Fills `out` with the next frames of the signal at `rate` Hz. A cable's frames are the card's to give:
    // here they are silence.
    void Render(std::span<StereoFrame> out, std::uint32_t rate);
    // Silence, or a file played to its end: nothing but silence comes from here on. A cable's frames are the
    // card's, so it is not quiet by itself.
    bool PlaysOnlySilence() const {
        return spec_.kind == InputKind::Silence || (spec_.kind == InputKind::File && position_ >= samples_.size());
    }

private:
    explicit InputSignal(InputSourceSpec spec) : spec_(std::move(spec)) {}
    bool ReadFile(std::string& error);

    InputSourceSpec spec_;
    double phase_ = 0;  // tone: fraction of a cycle, [0, 1)
    StereoBlock samples_;
    std::uint64_t position_ = 0;
    std::uint32_t fileRate_ = 0;
};

}  // namespace cvboard
