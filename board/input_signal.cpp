/*
 * Builds what one input pair plays and keeps it while it plays. Load makes the signal, and for a
 * file source it calls ReadFile, which reads the whole file through OpenUserFile and libsndfile
 * into samples_ as stereo frames of 24-bit values. Render then fills each block it is asked for,
 * from whichever source the spec names. A tone carries phase_ from one call to the next. A file
 * advances position_ and gives silence once position_ reaches the end of samples_. When a file
 * cannot be read, Load gives nullptr with error set, so Render only ever sees a fully read signal.
 */
#include "board/input_signal.h"

#include "board/sound_file_text.h"
#include "board/user_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace cvboard {
namespace {

// Each read buffer holds this many frames times the file's channel count; for a stereo file that
// is 8192 values.
constexpr sf_count_t kReadChunkFrames = 4096;

// Full scale of a 24-bit sample for float files: -1.0 to just under +1.0.
constexpr double kFloatScale = 8388608.0;

// Only the FLOAT and DOUBLE subtypes go through FromFloat; every other subtype, the 8-bit ones
// included, is read as int.
bool IsFloatFile(int format) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

// Lets the unique_ptr in ReadFile call sf_close on every early return as well as at the end.
struct SndFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// A sample that is not a number (a float file may hold any bit pattern) is silence; infinities clamp.
std::int32_t FromFloat(double value) {
    if (std::isnan(value)) return 0;
    // Rounds to the nearest step: 0.5 gives 4194304, and 1.5 gives 12582912, which the clamp below
    // brings down to kSampleMax.
    const double scaled = std::nearbyint(value * kFloatScale);
    return static_cast<std::int32_t>(std::clamp(scaled, static_cast<double>(kSampleMin),
                                                static_cast<double>(kSampleMax)));
}

}  // namespace

// Silence, tone and cable sources hold nothing to read, so only a file can make Load fail.
std::unique_ptr<InputSignal> InputSignal::Load(const InputSourceSpec& spec, std::string& error) {
    std::unique_ptr<InputSignal> signal(new InputSignal(spec));
    if (spec.kind == InputKind::File && !signal->ReadFile(error)) return nullptr;
    return signal;
}

bool InputSignal::ReadFile(std::string& error) {
    SF_INFO info{};
    // On failure, error keeps what OpenUserFile wrote into it.
    const int fd = OpenUserFile(spec_.path, UserFileMode::Read, error);
    if (fd < 0) return false;
    // SF_TRUE tells libsndfile to close the descriptor when the file is closed.
    std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
    if (!file) {
        // With a null handle, sf_error reports why the last open failed.
        error = "cannot read " + spec_.path + ": " + SoundFileProblem(sf_error(nullptr), sf_strerror(nullptr));
        return false;
    }
    // A header with no channels or no frames is refused before any buffer is sized from it.
    if (info.channels < 1 || info.frames <= 0) {
        error = spec_.path + " holds no audio frames";
        return false;
    }
    // Checked before reserve, so a header that claims a huge length cannot force a huge
    // allocation.
    if (static_cast<std::uint64_t>(info.frames) > kMaxInputFileFrames) {
        error = spec_.path + " is longer than " + std::to_string(kMaxInputFileFrames) + " frames";
        return false;
    }
    // A mono file feeds both channels; of more channels the first two are taken.
    const auto channels = static_cast<std::size_t>(info.channels);
    const bool isFloat = IsFloatFile(info.format);
    // One frame per file frame: reserving them all keeps push_back from reallocating while the
    // file is read.
    samples_.reserve(static_cast<std::size_t>(info.frames));
    std::vector<int> ints;
    std::vector<double> doubles;
    while (true) {
        sf_count_t got = 0;
        if (isFloat) {
            doubles.resize(static_cast<std::size_t>(kReadChunkFrames) * channels);
            got = sf_readf_double(file.get(), doubles.data(), kReadChunkFrames);
        } else {
            ints.resize(static_cast<std::size_t>(kReadChunkFrames) * channels);
            got = sf_readf_int(file.get(), ints.data(), kReadChunkFrames);
        }
        // Zero frames ends the loop both at end of file and on a read error; sf_error below tells
        // the two apart.
        if (got <= 0) break;
        for (std::size_t f = 0; f < static_cast<std::size_t>(got); ++f) {
            const std::size_t first = f * channels;
            // For a mono file both indices point at channel 0; past the second channel, every
            // other channel is skipped.
            const std::size_t second = channels > 1 ? first + 1 : first;
            StereoFrame frame;
            if (isFloat) {
                frame = {FromFloat(doubles[first]), FromFloat(doubles[second])};
            } else {
                // Integer files come as 32-bit values with the file's sample in the top bits: an 8-, 16- or
                // 24-bit sample keeps every bit, a 32-bit one keeps its top 24.
                frame = {ints[first] >> 8, ints[second] >> 8};
            }
            samples_.push_back(frame);
        }
    }
    // An error in the middle of the file refuses the whole file, even though some frames were
    // already read.
    if (const int code = sf_error(file.get()); code != SF_ERR_NO_ERROR) {
        error = "cannot read " + spec_.path + ": " + SoundFileProblem(code, sf_error_number(code));
        return false;
    }
    // The header may promise frames that none of the reads actually delivered.
    if (samples_.empty()) {
        error = spec_.path + " holds no audio frames";
        return false;
    }
    // A negative rate in the header is stored as 0.
    fileRate_ = static_cast<std::uint32_t>(std::max(info.samplerate, 0));
    return true;
}

// Only the tone uses rate. A file plays its samples at whatever rate the card runs.
void InputSignal::Render(std::span<StereoFrame> out, std::uint32_t rate) {
    switch (spec_.kind) {
    case InputKind::Silence:
    case InputKind::Cable:
        std::fill(out.begin(), out.end(), StereoFrame{});
        return;
    case InputKind::Tone: {
        // The step is the fraction of a cycle per frame: 440 Hz at 48000 Hz gives about 0.00917.
        const double step = spec_.toneHz / static_cast<double>(rate);
        for (StereoFrame& frame : out) {
            const auto sample =
                static_cast<std::int32_t>(std::lround(kToneAmplitude * std::sin(2 * std::numbers::pi * phase_)));
            frame = {sample, sample};
            phase_ += step;
            // Keeps the phase in [0, 1), so it never grows large enough to lose precision over a
            // long run.
            phase_ -= std::floor(phase_);
        }
        return;
    }
    case InputKind::File:
        for (StereoFrame& frame : out) {
            // Once position_ reaches the end it stops advancing, so PlaysOnlySilence stays true
            // from then on.
            frame = position_ < samples_.size() ? samples_[position_++] : StereoFrame{};
        }
        return;
    }
}

}  // namespace cvboard
