// Frames held in memory for the tests that stream without files: a source of a known ramp and a sink that
// only counts what it was given.
#pragma once

#include "host/streams/frame_io.h"
#include "host/streams/wav_frames.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace cvstream::testing {

// `frames` stereo 16-bit frames at `rate`, each sample its frame number, so a gap or a repeat would show.
class RampSource final : public FrameSource {
public:
    RampSource(std::uint64_t frames, std::uint32_t rate) : format_(PcmFormat(2, 16, rate)), frames_(frames) {}
    const corvelmk::StreamFormat& Format() const override { return format_; }
    std::int64_t Read(std::uint8_t* bytes, std::uint32_t frames, std::string&) override {
        std::uint32_t given = 0;
        for (; given < frames && next_ < frames_; ++given, ++next_) {
            const auto sample = static_cast<std::uint16_t>(next_ + 1);
            for (int c = 0; c < 2; ++c) std::memcpy(bytes + given * 4 + c * 2, &sample, 2);
        }
        return given;
    }

private:
    corvelmk::StreamFormat format_;
    std::uint64_t frames_ = 0;
    std::uint64_t next_ = 0;
};

class CountingSink final : public FrameSink {
public:
    bool Write(const std::uint8_t*, std::uint32_t frames, std::string&) override {
        frames_ += frames;
        return true;
    }
    bool Finish(std::string&) override { return true; }
    std::uint64_t frames_ = 0;
};

}  // namespace cvstream::testing
