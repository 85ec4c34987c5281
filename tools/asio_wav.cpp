/*
 * Reads a whole WAV file for `asio play`: the path is opened through the board's user-file call,
 * libsndfile takes over the descriptor, and the container, sample type, channel count and length
 * are checked in that order. All frames are then read as 32-bit integers and turned into
 * interleaved stereo 24-bit samples. Each refusal returns nullopt with a message in `error`.
 */
#include "tools/asio_wav.h"

#include "board/user_file.h"

#include <sndfile.h>

#include <memory>

namespace cvtools {
namespace {

// Lets the unique_ptr call sf_close on every return once the open has succeeded.
struct SoundCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

}  // namespace

std::optional<PlayFile> LoadPlayFile(const std::string& path, std::string& error) {
    const int fd = cvboard::OpenUserFile(path, cvboard::UserFileMode::Read, error);
    if (fd < 0) return std::nullopt;
    SF_INFO info{};
    // libsndfile owns the descriptor from here, also when it cannot read the file.
    std::unique_ptr<SNDFILE, SoundCloser> sound(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
    if (!sound) {
        // No handle exists after a failed open, so the error is asked for with nullptr.
        error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return std::nullopt;
    }
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) ||
        (sub != SF_FORMAT_PCM_U8 && sub != SF_FORMAT_PCM_16 && sub != SF_FORMAT_PCM_24)) {
        error = path + " is not an integer PCM WAV file of 8, 16 or 24 bits (the low-latency path carries 24-bit "
                       "samples)";
        return std::nullopt;
    }
    if (info.channels < 1 || info.channels > 2) {
        error = path + " has " + std::to_string(info.channels) + " channels; a play pair takes 1 or 2";
        return std::nullopt;
    }
    if (info.frames <= 0) {
        error = path + " holds no audio";
        return std::nullopt;
    }
    // The cast is sound only because `frames <= 0` was refused just above.
    if (static_cast<std::uint64_t>(info.frames) > kMaxPlayFrames) {
        error = path + " is longer than " + std::to_string(kMaxPlayFrames) + " frames";
        return std::nullopt;
    }
    PlayFile file;
    file.rate = static_cast<std::uint32_t>(info.samplerate);
    file.channels = static_cast<std::uint32_t>(info.channels);
    // Holds frames × channels values, at most kMaxPlayFrames × 2.
    std::vector<int> values(static_cast<std::size_t>(info.frames) * file.channels);
    if (sf_readf_int(sound.get(), values.data(), info.frames) != info.frames) {
        error = "cannot read " + path + ": " + sf_strerror(sound.get());
        return std::nullopt;
    }
    // libsndfile gives left-justified 32-bit values; the low 8 bits of a 24-bit file are 0.
    file.samples.reserve(2 * static_cast<std::size_t>(info.frames));
    for (std::size_t frame = 0; frame < static_cast<std::size_t>(info.frames); ++frame) {
        const int left = values[frame * file.channels];
        // With one channel, `channels - 1` is 0, so `right` reads the same value as `left` and a
        // mono file plays on both sides; with two, it is index frame × 2 + 1.
        const int right = values[frame * file.channels + file.channels - 1];
        // The arithmetic shift keeps the sign: a 16-bit sample 0x1234 arrives as 0x12340000 and is
        // stored as 0x123400.
        file.samples.push_back(left >> 8);
        file.samples.push_back(right >> 8);
    }
    return file;
}

}  // namespace cvtools
