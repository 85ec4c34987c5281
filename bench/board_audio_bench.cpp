// The card's data path per half ring, which runs under the card's lock before each block interrupt: every play
// and record channel enabled and the mixer running the driver's 48 kHz table, at the default ring of 256 frames
// and the longest one. Beside it, copying the same bytes, what a half ring costs at the least. Items are frames;
// samples_per_second counts every enabled channel's sample (16 play and 16 record channels a frame).
#include "board/audio_test_rig.h"
#include "board/mixer/mixer_test_tables.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using cvboard::testing::AudioRig;

constexpr double kSamplesPerFrame = 32;  // every play and record channel of the ring

void CountSamples(benchmark::State& state, std::uint64_t frames) {
    state.counters["samples_per_second"] =
        benchmark::Counter(static_cast<double>(frames) * kSamplesPerFrame, benchmark::Counter::kIsRate);
}

void BM_HalfRingEveryChannel(benchmark::State& state) {
    const auto blockSize = static_cast<std::uint32_t>(state.range(0));
    AudioRig rig(blockSize);
    std::string error;
    for (int pair = 0; pair < cvboard::kInputPairs; ++pair) {
        rig.board.SetInputSource(pair, *cvboard::InputSourceSpec::Parse(pair % 2 ? "tone:1000" : "cable:1").source,
                                 error);
    }
    cvboard::testing::WriteMixerTable(rig.board, cvboard::testing::DriverLayoutTable(8));
    rig.Start(0xFFFF, 0xFFFF);
    for (auto _ : state) rig.RunHalves(1);
    const std::uint64_t frames = rig.ringFrames / 2;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
    CountSamples(state, state.iterations() * frames);
    state.counters["bus_errors"] = static_cast<double>(rig.board.State().audio.busErrors);
}
BENCHMARK(BM_HalfRingEveryChannel)->Arg(16)->Arg(0x1FE);

void BM_CopyOfTheSameWords(benchmark::State& state) {
    const std::size_t words = 32 * 16 * static_cast<std::size_t>(state.range(0)) / 2;  // 32 channel halves
    std::vector<std::uint32_t> from(words, 0x123456), to(words);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), words * 4);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 16 * state.range(0) / 2));
    CountSamples(state, state.iterations() * 16 * static_cast<std::uint64_t>(state.range(0)) / 2);
}
BENCHMARK(BM_CopyOfTheSameWords)->Arg(16)->Arg(0x1FE);

}  // namespace
