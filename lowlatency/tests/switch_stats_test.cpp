// The switch counter: skipped blocks from the sample position, late callbacks against the next block's due
// time, and the latency from the driver's stamp only when that stamp is on this system's clock.
#include "lowlatency/switch_stats.h"

#include <gtest/gtest.h>

namespace cvasio {
namespace {

constexpr std::uint32_t kFrames = 48;
constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kPeriod = 1'000'000;  // 48 frames at 48 kHz
constexpr std::int64_t kBase = 50'000'000'000;

TEST(SwitchCounter, SkippedBlocksLateCallbacksAndLatency) {
    SwitchCounter counter;
    // Block n is stamped at kBase + n periods; its callback begins 20 us later and takes 100 us.
    const auto block = [&](std::uint64_t n, std::int64_t delay = 20'000, std::int64_t takes = 100'000) {
        const std::int64_t stamp = kBase + static_cast<std::int64_t>(n) * kPeriod;
        counter.Count(n * kFrames, static_cast<std::uint64_t>(stamp), kFrames, kRate, stamp + delay,
                      stamp + delay + takes);
    };
    block(1);
    block(2);
    block(5);                       // blocks 3 and 4 never came
    block(6, 40'000, kPeriod);      // returned after block 7 was due
    block(7, 900'000);
    const SwitchStats stats = counter.Summary();
    EXPECT_EQ(stats.switches, 5u);
    EXPECT_EQ(stats.missed, 2u);
    EXPECT_EQ(stats.late, 1u);
    ASSERT_TRUE(stats.latency);
    EXPECT_EQ(stats.latency->p50, 20'000);
    EXPECT_EQ(stats.latency->max, 900'000);
}

TEST(SwitchCounter, StampsOffThisClockGiveNoLatency) {
    SwitchCounter counter;
    // A machine in virtual time stamps from its own zero.
    counter.Count(kFrames, 1'000'000, kFrames, kRate, kBase, kBase + 10'000);
    counter.Count(2 * kFrames, 2'000'000, kFrames, kRate, kBase + kPeriod, kBase + 3 * kPeriod);
    const SwitchStats stats = counter.Summary();
    EXPECT_FALSE(stats.latency);
    EXPECT_NE(stats.latencyNote.find("not on this system's clock"), std::string::npos);
    EXPECT_EQ(stats.late, 1u);  // the second ran for two blocks
}

}  // namespace
}  // namespace cvasio
