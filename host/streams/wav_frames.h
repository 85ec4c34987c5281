// WAV files as stream clients' sources and sinks, through libsndfile: integer PCM of 8, 16, 24 or 32 bits and
// 1 to 8 channels, turned into the client frames of the same width and back without changing a sample.
#pragma once

#include "host/streams/frame_io.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace cvstream {

// The most channels a stream may carry: the four play pairs of the TDM group.
constexpr std::uint32_t kMaxStreamChannels = 8;

// A client format of `channels` channels of `bits`-bit PCM at `rate` Hz.
corvelmk::StreamFormat PcmFormat(std::uint32_t channels, std::uint32_t bits, std::uint32_t rate);

// Client samples of `bytesPerSample` bytes, to and from the left-justified 32-bit values libsndfile reads and
// writes (an 8-bit client sample is unsigned, as in WAV files).
void EncodeSamples(const int* values, std::size_t count, std::uint32_t bytesPerSample, std::uint8_t* out);
void DecodeSamples(const std::uint8_t* bytes, std::size_t count, std::uint32_t bytesPerSample, int* out);

class WavFileSource final : public FrameSource {
public:
    // nullptr and `error` for a file that cannot be read or is not integer PCM WAV of 8-32 bits, 1-8 channels.
    static std::unique_ptr<WavFileSource> Open(const std::filesystem::path& path, std::string& error);
    ~WavFileSource() override;

    const corvelmk::StreamFormat& Format() const override { return format_; }
    std::int64_t Read(std::uint8_t* bytes, std::uint32_t frames, std::string& error) override;
    std::uint64_t Frames() const { return frames_; }

private:
    struct File;
    WavFileSource(std::unique_ptr<File> file, const corvelmk::StreamFormat& format, std::uint64_t frames);

    std::unique_ptr<File> file_;
    corvelmk::StreamFormat format_;
    std::uint64_t frames_;
    std::vector<int> values_;
};

class WavFileSink final : public FrameSink {
public:
    // Creates `path` (replacing a file there) for `format`'s channels, width and rate. nullptr and `error` when
    // it cannot be created.
    static std::unique_ptr<WavFileSink> Create(const std::filesystem::path& path,
                                               const corvelmk::StreamFormat& format, std::string& error);
    ~WavFileSink() override;

    bool Write(const std::uint8_t* bytes, std::uint32_t frames, std::string& error) override;
    bool Finish(std::string& error) override;

private:
    struct File;
    WavFileSink(std::unique_ptr<File> file, const corvelmk::StreamFormat& format, std::filesystem::path path);

    std::unique_ptr<File> file_;
    corvelmk::StreamFormat format_;
    std::filesystem::path path_;
    std::vector<int> values_;
};

}  // namespace cvstream
