// The audio path's speed: every conversion routine moving one ring's worth of frames for a stereo pair and for
// an 8-channel stream, each beside a memcpy of the same number of ring bytes (goal: at most twice the memcpy),
// and the pump of one block with all fourteen pairs of a card running at L = 256. Counters report ns per frame.
#include "driver/core/context/card_context.h"
#include "driver/audio/pairs/pump.h"
#include "driver/audio/pairs/pair_operations.h"
#include "driver/audio/conversion/sample_conversion.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <vector>

namespace corvelmk {
namespace {

constexpr LONG kRingLength = 256;
constexpr LONG kRingAreas = 1024;  // 1 MiB of 256-word areas

struct Routine {
    const char* name;
    PairConvertRoutine convert;
    LONG direction;
    ULONG bytes;
};

const Routine kRoutines[] = {
    {"Play8", Play8, kPairPlay, 1},        {"Play16", Play16, kPairPlay, 2},
    {"Play24", Play24, kPairPlay, 3},      {"Play32", Play32, kPairPlay, 4},
    {"PlayMono8", PlayMono8, kPairPlay, 1}, {"PlayMono16", PlayMono16, kPairPlay, 2},
    {"PlayMono24", PlayMono24, kPairPlay, 3}, {"PlayMono32", PlayMono32, kPairPlay, 4},
    {"Capture8", Capture8, kPairRecord, 1}, {"Capture16", Capture16, kPairRecord, 2},
    {"Capture24", Capture24, kPairRecord, 3}, {"Capture32", Capture32, kPairRecord, 4},
};


// Where the client's bytes sit against the ring decides how often the processor takes a load for one of the
// stores still in flight (same address bits 0-11). A malloc'd buffer lands wherever it lands, so a single
// placement measures luck; every run therefore goes through the same eight placements of the client within a
// 4 KiB page, in turn, against page-aligned ring areas, and the memcpy floor copies from those same placements.
constexpr SIZE_T kPage = 4096;
constexpr SIZE_T kPlacements[] = {0, 576, 1152, 1728, 2304, 2880, 3456, 4032};
constexpr SIZE_T kPlacementCount = sizeof kPlacements / sizeof kPlacements[0];

// A page-aligned block of memory filled with one byte.
struct PageBuffer {
    explicit PageBuffer(SIZE_T bytes, UCHAR fill)
        : data(static_cast<UCHAR*>(std::aligned_alloc(kPage, (bytes + kPage - 1) / kPage * kPage))) {
        if (data == nullptr) throw std::bad_alloc();
        std::memset(data, fill, bytes);
    }
    ~PageBuffer() { std::free(data); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    UCHAR* data;
};

void CountFrames(benchmark::State& state, LONG channels) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRingLength * channels * 4);
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRingLength,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One ring of frames through the routine; the ring areas of the stream's channels are the bytes moved.
void BM_Convert(benchmark::State& state, const Routine& routine, LONG channels) {
    const bool mono = std::string(routine.name).find("Mono") != std::string::npos;
    const LONG streamChannels = mono ? 1 : channels;
    const SIZE_T clientBytes = static_cast<SIZE_T>(kRingLength) * streamChannels * routine.bytes;
    PageBuffer ring(static_cast<SIZE_T>(kRingLength) * 16 * sizeof(ULONG), 0);
    PageBuffer client(clientBytes + kPage, 0x5A);
    DmaEngine engine{};
    engine.ringLength = kRingLength;
    ChannelPair pair{};
    pair.engine = &engine;
    pair.direction = routine.direction;
    pair.streamChannels = streamChannels;
    pair.ringStart = reinterpret_cast<PULONG>(ring.data);
    // A call of one whole ring ends where it started: the routine wraps the position back to the ring start,
    // so the timed calls need no reset. One call first makes sure of it.
    pair.ringPosition = pair.ringStart;
    pair.framesToWrap = kRingLength;
    PUCHAR first = client.data;
    routine.convert(pair, &first, kRingLength);
    if (pair.ringPosition != pair.ringStart || pair.framesToWrap != kRingLength) {
        state.SkipWithError("a call of one whole ring did not wrap to the ring start");
        return;
    }
    SIZE_T turn = 0;
    for (auto _ : state) {
        // The frames the pump asks for, as it sets them before it converts (the routine counts them down).
        pair.framesPending = kRingLength;
        PUCHAR at = client.data + kPlacements[turn++ % kPlacementCount];
        routine.convert(pair, &at, kRingLength);
        benchmark::DoNotOptimize(at);
        benchmark::ClobberMemory();
    }
    CountFrames(state, channels);
}

// The floor: the same ring bytes copied, from the same client placements into a page-aligned ring.
void BM_Memcpy(benchmark::State& state, LONG channels) {
    const SIZE_T bytes = static_cast<SIZE_T>(kRingLength) * channels * 4;
    PageBuffer from(bytes + kPage, 0x5A);
    PageBuffer to(bytes, 0);
    SIZE_T turn = 0;
    for (auto _ : state) {
        std::memcpy(to.data, from.data + kPlacements[turn++ % kPlacementCount], bytes);
        benchmark::DoNotOptimize(to.data);
        benchmark::ClobberMemory();
    }
    CountFrames(state, channels);
}

// A card's fourteen pairs, all open, ready and running with 16-bit stereo streams, in a running engine.
struct PumpCard {
    std::unique_ptr<CardContext> context = std::make_unique<CardContext>();
    DmaEngine engine{};
    ChannelPair pairs[kCardPairs]{};
    std::vector<ULONG> ring = std::vector<ULONG>(static_cast<size_t>(kRingLength) * kRingAreas);
    std::vector<std::vector<UCHAR>> clients;

    PumpCard() {
        CardContext& c = *context;
        c.dmaEngine = &engine;
        engine.card = &c;
        engine.ringLength = kRingLength;
        engine.mode = 2;
        engine.state = kEngineRunning;
        static constexpr LONG kBase[kChannelGroups] = {0, 2, 4, 8};
        static constexpr LONG kRecord[kChannelGroups] = {1, 1, 0, 4};
        static constexpr LONG kPlay[kChannelGroups] = {1, 1, 2, 4};
        int next = 0;
        for (int g = 0; g < kChannelGroups; ++g) {
            ChannelGroup& group = c.groups[g];
            group.started = 1;
            for (LONG i = 0; i < kRecord[g]; ++i) group.record[group.recordCount++] = Set(pairs[next++], kPairRecord, kBase[g] + 2 * i);
            for (LONG i = 0; i < kPlay[g]; ++i) group.play[group.playCount++] = Set(pairs[next++], kPairPlay, kBase[g] + 2 * i);
        }
    }
    ChannelPair* Set(ChannelPair& pair, LONG direction, LONG channel) {
        pair.card = context.get();
        pair.engine = &engine;
        pair.direction = direction;
        pair.channel = channel;
        pair.dmaChannel = direction == kPairPlay ? kPlayDmaChannelBase + channel : channel;
        pair.ringStart = ring.data() + static_cast<size_t>(pair.dmaChannel) * kRingLength;
        pair.ringPosition = pair.ringStart;
        pair.silencePosition = pair.ringStart;
        pair.framesToWrap = kRingLength;
        pair.open = pair.ready = pair.running = 1;
        pair.streamChannels = 2;
        pair.clientBlockAlign = 4;
        pair.silence = SilenceRing;
        pair.convert = direction == kPairPlay ? Play16 : Capture16;
        pair.pump = direction == kPairPlay ? PlayPump : RecordPump;
        // 60 ms at 48 kHz, as the stream's cyclic buffer.
        auto& buffer = clients.emplace_back(2880 * 4, 0x11);
        pair.clientBase = buffer.data();
        pair.clientPointer = buffer.data();
        pair.clientSize = static_cast<ULONG>(buffer.size());
        return &pair;
    }
};

// One block's pump: half a ring for each of the fourteen pairs. ns_per_frame is per frame of one pair.
void BM_PumpAllPairs(benchmark::State& state) {
    PumpCard card;
    CardContext& context = *card.context;
    for (auto _ : state) {
        context.irq.currentHalf ^= 1;
        PumpBlock(context);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * (kRingLength / 2) * kCardPairs,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RegisterAll() {
    for (LONG channels : {2, 8}) {
        const std::string suffix = channels == 2 ? "/stereo" : "/8ch";
        benchmark::RegisterBenchmark(("Memcpy" + suffix).c_str(), BM_Memcpy, channels);
        for (const Routine& routine : kRoutines) {
            // A mono stream always fills the pair's two areas.
            if (channels != 2 && std::string(routine.name).find("Mono") != std::string::npos) continue;
            benchmark::RegisterBenchmark((std::string(routine.name) + suffix).c_str(), BM_Convert, routine, channels);
        }
    }
    benchmark::RegisterBenchmark("PumpAllPairs/L256", BM_PumpAllPairs);
}

const int kRegistered = (RegisterAll(), 0);

}  // namespace
}  // namespace corvelmk
