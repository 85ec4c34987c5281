// The card's on-board mixer alone: one second of audio at 48, 96 and 192 kHz through the driver's table of that
// rate (8, 4 and 2 rows of 24 entries and 16 output entries fed by the rows' mix results, every entry with a
// coefficient of its own), in halves of the default ring, every source sounding. Beside it, copying the same
// bytes (every source and output channel once). "x_realtime" is seconds of audio mixed per second of CPU.
#include "board/mixer/mixer.h"
#include "board/mixer/mixer_test_tables.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace cvboard;

constexpr std::size_t kHalfFrames = 128;  // the default ring of 256 frames
constexpr std::size_t kSources = 2 * mixerword::kChannels;

// Every source channel sounding, at about a quarter of full scale, different on every channel and frame.
std::vector<std::vector<std::int32_t>> Sources() {
    std::vector<std::vector<std::int32_t>> sources(kSources, std::vector<std::int32_t>(kHalfFrames));
    std::uint32_t x = 12345;
    for (auto& channel : sources) {
        for (std::int32_t& sample : channel) {
            x = x * 1664525u + 1013904223u;
            sample = static_cast<std::int32_t>(x >> 8) % (1 << 21);
        }
    }
    return sources;
}

void BM_MixerOneSecond(benchmark::State& state) {
    const auto rate = static_cast<std::size_t>(state.range(0));
    MixerState mixerState;
    mixerState.table = testing::DriverLayoutTable(static_cast<int>(state.range(1)));
    Mixer mixer(mixerState);
    const std::vector<std::vector<std::int32_t>> sources = Sources();
    std::vector<std::vector<std::int32_t>> outputs(mixerword::kOutputSides, std::vector<std::int32_t>(kHalfFrames));
    MixerBlock block;
    block.frames = kHalfFrames;
    for (std::size_t c = 0; c < mixerword::kChannels; ++c) {
        block.playback[c] = sources[c].data();
        block.inputs[c] = sources[mixerword::kChannels + c].data();
        block.outputs[c] = outputs[c].data();
    }
    for (auto _ : state) {
        for (std::size_t done = 0; done < rate; done += kHalfFrames) {
            mixer.Run(block);
            benchmark::DoNotOptimize(outputs.front().data());
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rows"] = static_cast<double>(mixer.Plan().rows.size());
}
BENCHMARK(BM_MixerOneSecond)->Args({48000, 8})->Args({96000, 4})->Args({192000, 2})->Unit(benchmark::kMillisecond);

void BM_CopyOfTheSameBytes(benchmark::State& state) {
    const auto rate = static_cast<std::size_t>(state.range(0));
    const std::size_t words = (kSources + mixerword::kOutputSides) * kHalfFrames;
    std::vector<std::int32_t> from(words, 0x123456);
    std::vector<std::int32_t> to(words);
    for (auto _ : state) {
        for (std::size_t done = 0; done < rate; done += kHalfFrames) {
            std::memcpy(to.data(), from.data(), words * sizeof(std::int32_t));
            benchmark::DoNotOptimize(to.data());
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CopyOfTheSameBytes)->Arg(48000)->Arg(96000)->Arg(192000)->Unit(benchmark::kMillisecond);

}  // namespace
