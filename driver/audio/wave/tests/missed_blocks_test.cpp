// Blocks the block service drops unprocessed (its DPC held off past more than two blocks) are heard: the board
// plays those halves of the ring as they stood. The pairs that were moving count exactly those halves, and the
// output capture shows exactly that many stale halves; pairs that were not moving count nothing. The block
// service's interrupt-to-DPC time shows the hold-off.
#include "driver/audio/wave/tests/wave_test_fixture.h"

#include "board/output_capture.h"
#include "driver/core/service/block_statistics.h"

#include <sndfile.h>

#include <cstdint>
#include <cstring>

namespace corvelmk::testing {
namespace {

// For how many halves the card's DPC is held off, and how many blocks that costs: a run takes one pending
// block or two and drops the rest in pairs, so the driver's half stays the board's.
struct HoldOff {
    int interrupts;
    ULONGLONG missed;
};

class MissedBlocksTest : public WaveTest, public ::testing::WithParamInterface<HoldOff> {};

// Every frame carries its own number: the left sample the low 15 bits, the right one the next 15.
constexpr std::uint64_t kFirstFrame = 100000;
std::int16_t Low(std::uint64_t frame) { return static_cast<std::int16_t>(frame & 0x7FFF); }
std::int16_t High(std::uint64_t frame) { return static_cast<std::int16_t>((frame >> 15) & 0x7FFF); }

TEST_P(MissedBlocksTest, DroppedBlocksAreCountedOnTheMovingPairsAndHeardAsStaleHalves) {
    const HoldOff hold = GetParam();
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_RENDER);
    ASSERT_NE(filter, nullptr);
    NTSTATUS status = 0;
    auto pin = CreatePin(*filter, 0, 2, 48000, 2, status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    RenderFeeder feeder(*pin, 4, [](std::uint64_t frame, std::uint8_t* bytes) {
        const std::int16_t samples[2] = {Low(kFirstFrame + frame), High(kFirstFrame + frame)};
        std::memcpy(bytes, samples, sizeof samples);
    });
    feeder.Fill();
    const std::filesystem::path path = dir_ / "out0.wav";
    std::string error;
    auto capture = board_->StartCapture(0, path, 0.3, error);
    ASSERT_NE(capture, nullptr) << error;
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);

    ChannelPair* play = Pair(kPairPlay, "Corvel MK 1-2");
    ChannelPair* idle = Pair(kPairPlay, "Corvel MK 3-4");
    ChannelPair* record = Pair(kPairRecord, "Corvel MK 1-2");
    ASSERT_TRUE(play != nullptr && idle != nullptr && record != nullptr);
    const ULONGLONG cardBefore = Card().dpc.missedBlocks;
    const ULONG half = Card().dmaEngine->ringLength / 2;
    const cvclock::Nanos halfTime = static_cast<cvclock::Nanos>(half) * cvclock::kSecond / 48000;

    auto play_for = [&](cvclock::Nanos time) {
        for (cvclock::Nanos done = 0; done < time; done += cvclock::kMillisecond) {
            Run(cvclock::kMillisecond);
            feeder.Follow();
        }
    };
    play_for(60 * cvclock::kMillisecond);
    EXPECT_EQ(play->missedBlocks, 0u);
    // Just after a block's DPC, the card's DPC is held off as if it were still running on another processor,
    // for that many interrupts and half a block more.
    for (const LONG blocks = Card().dpc.processedBlocks; Card().dpc.processedBlocks == blocks;) {
        Run(10 * cvclock::kMicrosecond);
    }
    InterlockedIncrement(&Card().dpc.running);
    Run(hold.interrupts * halfTime + halfTime / 2);
    InterlockedDecrement(&Card().dpc.running);
    play_for(60 * cvclock::kMillisecond);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    play_for(10 * cvclock::kMillisecond);
    capture.reset();

    const ULONGLONG missed = play->missedBlocks;
    EXPECT_EQ(missed, hold.missed);
    EXPECT_EQ(Card().dpc.missedBlocks - cardBefore, missed);
    EXPECT_EQ(idle->missedBlocks, 0u) << "a pair that was not open";
    EXPECT_EQ(record->missedBlocks, 0u) << "a pair that was not running";
    // The held-off run took its oldest block about as long after its interrupt as the hold-off lasted; the
    // others at once.
    const cvwire::LatencyHistogram& latency = Card().dpc.interruptToDpc;
    EXPECT_GE(latency.maximum, static_cast<std::uint64_t>((hold.interrupts - 1) * halfTime));
    EXPECT_LE(latency.maximum, static_cast<std::uint64_t>(hold.interrupts * halfTime + halfTime / 2));
    EXPECT_LT(latency.Percentile(500), static_cast<std::uint64_t>(halfTime / 10));
    EXPECT_GT(latency.samples, 40u);
    // The counters stay until a reset clears them, and only them.
    const LONG blocks = Card().dpc.processedBlocks;
    ResetBlockStatistics(Card());
    EXPECT_EQ(play->missedBlocks, 0u);
    EXPECT_EQ(Card().dpc.missedBlocks, 0u);
    EXPECT_EQ(Card().dpc.interruptToDpc.samples, 0u);
    EXPECT_EQ(Card().dpc.interruptToDpc.maximum, 0u);
    EXPECT_EQ(Card().dpc.processedBlocks, blocks);

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<std::int32_t> out(static_cast<std::size_t>(info.frames) * info.channels);
    sf_readf_int(file, out.data(), info.frames);
    sf_close(file);
    ASSERT_EQ(info.channels, 2);
    // Frames whose number is not new were heard before: stale halves. Frames jumped over were lost.
    std::uint64_t highest = 0, stale = 0, lost = 0, heard = 0;
    for (std::size_t i = 0; i < out.size() / 2; ++i) {
        const auto low = static_cast<std::uint64_t>(out[2 * i] >> 16) & 0x7FFF;
        const auto high = static_cast<std::uint64_t>(out[2 * i + 1] >> 16) & 0x7FFF;
        const std::uint64_t frame = low | (high << 15);
        if (frame < kFirstFrame) continue;  // silence before and after the stream
        ++heard;
        if (highest != 0 && frame <= highest) {
            ++stale;
            continue;
        }
        if (highest != 0 && frame > highest + 1) lost += frame - highest - 1;
        highest = frame;
    }
    ASSERT_GT(heard, 4800u);
    EXPECT_EQ(stale, missed * half) << "stale frames heard against " << missed << " missed blocks of " << half;
    EXPECT_EQ(lost, 0u) << "the stream goes on after the stale halves, nothing of it skipped";
}

// One and a half halves late costs nothing, two and a half exactly two blocks, four and a half exactly four.
INSTANTIATE_TEST_SUITE_P(HoldOffs, MissedBlocksTest,
                         ::testing::Values(HoldOff{1, 0}, HoldOff{2, 2}, HoldOff{4, 4}),
                         [](const ::testing::TestParamInfo<HoldOff>& param) {
                             return "Missed" + std::to_string(param.param.missed);
                         });

}  // namespace
}  // namespace corvelmk::testing
