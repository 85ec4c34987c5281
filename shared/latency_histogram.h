// A fixed histogram of latencies in nanoseconds, cheap enough for an interrupt or DPC path (one increment, no
// allocation, no lock: a reader that sees a count in flight is off by one sample) and fine enough for p50/p99:
// eight buckets per power of two, so a percentile reads to within 12.5 %. The maximum is kept exactly.
#pragma once

#include <cstdint>

namespace cvwire {

struct LatencyHistogram {
    static constexpr int kSubBuckets = 8;  // per power of two
    static constexpr int kBuckets = 64 * kSubBuckets;

    std::uint32_t counts[kBuckets];
    std::uint64_t samples;
    std::uint64_t maximum;

    // Bucket of `nanos`: values below 8 have one bucket each, then eight per doubling.
    static constexpr int BucketOf(std::uint64_t nanos) {
        if (nanos < kSubBuckets) return static_cast<int>(nanos);
        int log = 63;
        while ((nanos >> log) == 0) --log;
        const int sub = static_cast<int>((nanos >> (log - 3)) & (kSubBuckets - 1));
        return (log - 2) * kSubBuckets + sub;
    }
    // The smallest value a bucket holds.
    static constexpr std::uint64_t LowerBound(int bucket) {
        if (bucket < kSubBuckets) return static_cast<std::uint64_t>(bucket);
        const int log = bucket / kSubBuckets + 2;
        const std::uint64_t sub = static_cast<std::uint64_t>(bucket % kSubBuckets);
        return (std::uint64_t{1} << log) | (sub << (log - 3));
    }

    void Record(std::uint64_t nanos) {
        ++counts[BucketOf(nanos)];
        ++samples;
        if (nanos > maximum) maximum = nanos;
    }
    bool operator==(const LatencyHistogram&) const = default;

    // Adds another histogram's samples to this one.
    void Add(const LatencyHistogram& other) {
        for (int bucket = 0; bucket < kBuckets; ++bucket) counts[bucket] += other.counts[bucket];
        samples += other.samples;
        if (other.maximum > maximum) maximum = other.maximum;
    }
    void Clear() {
        for (std::uint32_t& count : counts) count = 0;
        samples = 0;
        maximum = 0;
    }
    // The value below which `permille` thousandths of the samples lie (the bucket's lower bound, never above the
    // maximum); 0 with no samples.
    std::uint64_t Percentile(int permille) const {
        if (samples == 0) return 0;
        const std::uint64_t rank = (samples * static_cast<std::uint64_t>(permille) + 999) / 1000;
        std::uint64_t seen = 0;
        for (int bucket = 0; bucket < kBuckets; ++bucket) {
            seen += counts[bucket];
            if (seen >= rank && seen != 0) {
                const std::uint64_t value = LowerBound(bucket);
                return value < maximum ? value : maximum;
            }
        }
        return maximum;
    }
};

static_assert(LatencyHistogram::BucketOf(~std::uint64_t{0}) < LatencyHistogram::kBuckets);

}  // namespace cvwire
