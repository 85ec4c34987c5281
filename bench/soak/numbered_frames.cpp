/*
 * Implements the numbered-frame signal. StretchOfPair spaces the pairs' number ranges, and
 * WriteNumberedFrames turns numbers into little-endian stereo bytes. FrameChecker walks the
 * numbers it receives, counting stale, lost, discontinuous and foreign frames. CheckCaptureFile
 * feeds a captured WAV file through one checker.
 */
#include "bench/soak/numbered_frames.h"

#include <sndfile.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace cvsoak {

NumberStretch StretchOfPair(int index, std::uint64_t frames) {
    constexpr int kPairsPerCard = 8;
    // Pairs are spaced by the run's frames, capped at an eighth of the numbers. With 2,880,000
    // frames a pair, pair 3 starts at 8,640,001 and holds 2,880,000 numbers.
    const std::uint64_t spacing = std::min<std::uint64_t>(frames, kNumberLimit / kPairsPerCard);
    return {NumberAfter(kFirstFrame, static_cast<std::uint64_t>(index) * spacing), std::min(frames, kNumberLimit)};
}

// `bytes` must hold 4 * frames bytes, with the low byte of each sample first.
void WriteNumberedFrames(std::uint8_t* bytes, std::uint64_t first, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) {
        const FrameSamples samples = EncodeFrame(NumberAfter(first, i));
        bytes[4 * i] = static_cast<std::uint8_t>(samples.left);
        bytes[4 * i + 1] = static_cast<std::uint8_t>(samples.left >> 8);
        bytes[4 * i + 2] = static_cast<std::uint8_t>(samples.right);
        bytes[4 * i + 3] = static_cast<std::uint8_t>(samples.right >> 8);
    }
}

FrameCheck& FrameCheck::operator+=(const FrameCheck& other) {
    heard += other.heard;
    stale += other.stale;
    lost += other.lost;
    discontinuities += other.discontinuities;
    foreign += other.foreign;
    // Only the first error is kept.
    if (error.empty()) error = other.error;
    return *this;
}

void FrameChecker::Hear(std::uint64_t number) {
    if (number < kFirstFrame) return;
    // A number is foreign when it lies past the stretch, counted across the wrap. With first 1 and
    // count 100, number 150 is 149 frames on, so it is foreign.
    if (FramesBetween(own_.first, number) >= own_.count) {
        ++check_.foreign;
        return;
    }
    ++check_.heard;
    if (previous_ != 0 && number != NumberAfter(previous_, 1)) ++check_.discontinuities;
    previous_ = number;
    if (highest_ == 0) {
        highest_ = number;
        return;
    }
    // Ahead of the highest so far by less than half the numbers: new frames; else one heard before.
    const std::uint64_t ahead = FramesBetween(highest_, number);
    // With highest 10, number 13 counts 2 lost. Hearing 10 again, or 8 (nearly a whole cycle
    // ahead), counts as stale.
    if (ahead == 0 || ahead > kNumberLimit / 2) {
        ++check_.stale;
        return;
    }
    check_.lost += ahead - 1;
    highest_ = number;
}

void FrameChecker::HearBytes(const std::uint8_t* bytes, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto left = static_cast<std::int16_t>(bytes[4 * i] | (bytes[4 * i + 1] << 8));
        const auto right = static_cast<std::int16_t>(bytes[4 * i + 2] | (bytes[4 * i + 3] << 8));
        Hear(DecodeFrame(left, right));
    }
}

FrameCheck CheckCaptureFile(const std::filesystem::path& path, NumberStretch own) {
    SF_INFO info{};
    // sf_close runs on every return, and sf_strerror(nullptr) gives the reason sf_open failed.
    const std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
    FrameCheck failed;
    if (!file) {
        failed.error = "cannot read " + path.string() + ": " + sf_strerror(nullptr);
        return failed;
    }
    if (info.channels != 2) {
        failed.error = path.string() + " has " + std::to_string(info.channels) + " channels, not 2";
        return failed;
    }
    FrameChecker checker(own);
    constexpr sf_count_t kBlock = 8192;
    std::vector<int> block(static_cast<std::size_t>(kBlock) * 2);
    sf_count_t got = 0;
    // libsndfile scales every sample to 32 bits: the 16-bit sample is the top half.
    while ((got = sf_readf_int(file.get(), block.data(), kBlock)) > 0) {
        for (sf_count_t i = 0; i < got; ++i) checker.Hear(DecodeFrame(block[2 * i] >> 16, block[2 * i + 1] >> 16));
    }
    return checker.Result();
}

}  // namespace cvsoak
