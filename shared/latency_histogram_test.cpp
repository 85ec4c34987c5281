/*
 * Tests the histogram's bucket mapping against bounds and order, then its percentiles, maximum and
 * clearing on a known mix of samples.
 */
#include "shared/latency_histogram.h"

#include <gtest/gtest.h>

#include <memory>

namespace cvwire {
namespace {

// For each value, the bucket must not fall behind the previous one and must fit the array, and its
// lower bound must lie at most one eighth below the value. For example, 1000 has its top bit at
// 512 and sub-bucket (1000 >> 6) & 7 = 7, giving bucket 63 with lower bound 960.
TEST(LatencyHistogram, BucketsCoverEveryValueInOrderWithinAnEighth) {
    int previous = -1;
    for (std::uint64_t value : {0ull, 1ull, 7ull, 8ull, 9ull, 15ull, 16ull, 17ull, 1000ull, 1023ull, 1024ull,
                                123456789ull, 1ull << 40, ~0ull}) {
        const int bucket = LatencyHistogram::BucketOf(value);
        EXPECT_GE(bucket, previous) << value;
        EXPECT_LT(bucket, LatencyHistogram::kBuckets);
        EXPECT_LE(LatencyHistogram::LowerBound(bucket), value) << value;
        EXPECT_LE(value - LatencyHistogram::LowerBound(bucket), LatencyHistogram::LowerBound(bucket) / 8) << value;
        previous = bucket;
    }
}

TEST(LatencyHistogram, PercentilesAndMaximum) {
    auto histogram = std::make_unique<LatencyHistogram>();
    histogram->Clear();
    EXPECT_EQ(histogram->Percentile(500), 0u);
    // 990 samples of 10 µs, 9 of 1 ms, one of 5 ms.
    for (int i = 0; i < 990; ++i) histogram->Record(10'000);
    for (int i = 0; i < 9; ++i) histogram->Record(1'000'000);
    histogram->Record(5'000'000);
    EXPECT_EQ(histogram->samples, 1000u);
    EXPECT_EQ(histogram->maximum, 5'000'000u);
    // Rank 500 falls in the 10 µs bucket, whose lower bound 9216 is within 1250 of 10000.
    EXPECT_NEAR(static_cast<double>(histogram->Percentile(500)), 10'000.0, 1'250.0);
    // Rank 990 is reached exactly at the last sample of the 10 µs bucket.
    EXPECT_NEAR(static_cast<double>(histogram->Percentile(990)), 10'000.0, 1'250.0);
    // Rank 995 needs the 1 ms bucket, whose lower bound is 983040.
    EXPECT_NEAR(static_cast<double>(histogram->Percentile(995)), 1'000'000.0, 125'000.0);
    // Rank 1000 reaches the 5 ms bucket, whose lower bound 4718592 is below the maximum and so is
    // not capped.
    EXPECT_NEAR(static_cast<double>(histogram->Percentile(1000)), 5'000'000.0, 625'000.0);
    histogram->Clear();
    EXPECT_EQ(histogram->samples, 0u);
    EXPECT_EQ(histogram->maximum, 0u);
}

}  // namespace
}  // namespace cvwire
