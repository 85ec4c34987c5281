// A WAV file for `corvelmk asio play`, read whole through libsndfile as the stream commands read theirs: integer
// PCM of 8, 16 or 24 bits (the ring carries 24-bit samples, so these go through unchanged), one or two channels
// (one plays on both sides), at most kMaxPlayFrames frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvtools {

// About three minutes at 48 kHz; 64 MiB held.
inline constexpr std::uint64_t kMaxPlayFrames = std::uint64_t{8} << 20;

struct PlayFile {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::vector<std::int32_t> samples;  // 24-bit samples, left and right interleaved
    std::size_t Frames() const { return samples.size() / 2; }
};

// nullopt and `error` (naming the file and what does not fit) for anything else.
std::optional<PlayFile> LoadPlayFile(const std::string& path, std::string& error);

}  // namespace cvtools
