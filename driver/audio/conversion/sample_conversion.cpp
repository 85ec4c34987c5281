#include "driver/audio/conversion/sample_conversion.h"

#include "driver/core/audio_model/dma_engine.h"
#include "driver/audio/conversion/sample_vectors.h"
#include "driver/audio/conversion/sample_vectors_avx2.h"
#include "driver/audio/conversion/sample_vectors_avx512.h"
#include "driver/audio/conversion/sample_vectors_avx512_octets.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace corvelmk {
namespace {

static_assert(std::endian::native == std::endian::little, "client samples and ring words are little-endian");

// One sample kind: its size in the client buffer and its two conversions. Client samples are read and written
// byte-wise (memcpy), so an odd client address is fine.
struct Sample8 {
    static constexpr LONG kBytes = 1;
    // The card's word is signed: the unsigned 8-bit sample moves up by 128 (bit 24 set from 128 on).
    static ULONG ToWord(const UCHAR* s) { return (static_cast<ULONG>(s[0]) + 128u) << 16; }
    static void FromWord(ULONG word, UCHAR* d) {
        d[0] = static_cast<UCHAR>((static_cast<LONG>(word) >> 16) - 128);
    }
};

struct Sample16 {
    static constexpr LONG kBytes = 2;
    static ULONG ToWord(const UCHAR* s) {
        USHORT v;
        std::memcpy(&v, s, sizeof v);
        return static_cast<ULONG>(v) << 8;
    }
    static void FromWord(ULONG word, UCHAR* d) {
        const auto v = static_cast<USHORT>(word >> 8);
        std::memcpy(d, &v, sizeof v);
    }
};

struct Sample24 {
    static constexpr LONG kBytes = 3;
    static ULONG ToWord(const UCHAR* s) {
        return static_cast<ULONG>(s[0]) | static_cast<ULONG>(s[1]) << 8 | static_cast<ULONG>(s[2]) << 16;
    }
    static void FromWord(ULONG word, UCHAR* d) {
        d[0] = static_cast<UCHAR>(word);
        d[1] = static_cast<UCHAR>(word >> 8);
        d[2] = static_cast<UCHAR>(word >> 16);
    }
};

// 24-bit samples read and written as 32-bit words: the extra byte belongs to the next sample, which is read
// alongside or written afterwards. Never used for a chunk's last frame, whose extra byte could lie past the
// client buffer.
struct Sample24Wide {
    static constexpr LONG kBytes = 3;
    static ULONG ToWord(const UCHAR* s) {
        ULONG v;
        std::memcpy(&v, s, sizeof v);
        return v & 0x00FFFFFFu;
    }
    static void FromWord(ULONG word, UCHAR* d) {
        const ULONG v = word & 0x00FFFFFFu;
        std::memcpy(d, &v, sizeof v);
    }
};

// The codec for all frames of a chunk but the last: the wide one where a sample kind has it.
template <class S>
struct Bulk {
    using Type = S;
};
template <>
struct Bulk<Sample24> {
    using Type = Sample24Wide;
};

struct Sample32 {
    static constexpr LONG kBytes = 4;
    // The card takes 24 bits: the lowest byte of the sample is dropped, without rounding.
    static ULONG ToWord(const UCHAR* s) {
        ULONG v;
        std::memcpy(&v, s, sizeof v);
        return v >> 8;
    }
    static void FromWord(ULONG word, UCHAR* d) {
        const ULONG v = word << 8;
        std::memcpy(d, &v, sizeof v);
    }
};

// The scalar work: frames [from, to) of channels [first, count), frame by frame with the channels inside. It
// finishes what the vector forms leave (the last frames of a chunk, channels past the last group of four) and is
// the whole conversion where there are no vectors.
template <class S>
inline void PlayFrames(ULONG* __restrict ring, const UCHAR* __restrict client, LONG from, LONG to, LONG first,
                       LONG count, ULONG length) {
    for (LONG i = from; i < to; ++i) {
        const UCHAR* in = client + static_cast<SIZE_T>(i) * count * S::kBytes;
        for (LONG j = first; j < count; ++j) ring[static_cast<SIZE_T>(j) * length + i] = S::ToWord(in + j * S::kBytes);
    }
}

template <class S>
inline void PlayMonoFrames(ULONG* __restrict ring, const UCHAR* __restrict client, LONG from, LONG to, LONG count,
                           ULONG length) {
    for (LONG i = from; i < to; ++i) {
        const UCHAR* in = client + static_cast<SIZE_T>(i) * count * S::kBytes;
        for (LONG j = 0; j < count; ++j) {
            const ULONG word = S::ToWord(in + j * S::kBytes);
            ring[static_cast<SIZE_T>(j) * length + i] = word;
            ring[static_cast<SIZE_T>(j + 1) * length + i] = word;
        }
    }
}

template <class S>
inline void CaptureFrames(const ULONG* __restrict ring, UCHAR* __restrict client, LONG from, LONG to, LONG first,
                          LONG count, ULONG length) {
    for (LONG i = from; i < to; ++i) {
        UCHAR* out = client + static_cast<SIZE_T>(i) * count * S::kBytes;
        for (LONG j = first; j < count; ++j) {
            S::FromWord(ring[static_cast<SIZE_T>(j) * length + i], out + j * S::kBytes);
        }
    }
}

// The instruction sets a chunk routine is compiled for, widest last. Which one runs is fixed when the driver is
// loaded (tests may narrow it to cover the narrower forms on any processor).
constexpr int kLevelBase = 0;    // SSE2 where there are vectors at all
constexpr int kLevelAvx2 = 1;    // eight-frame steps
constexpr int kLevelAvx512 = 2;  // sixteen-frame steps on AVX-512 F, BW, VL and VBMI
constexpr int kLevels = 3;

#if defined(CORVELMK_SAMPLE_VECTORS)
namespace sv = sample_vectors;
namespace wide = sample_vectors::avx2;
namespace zmm = sample_vectors::avx512;

// The vector forms of each sample kind: four frames a step, and eight.
template <class S>
struct Vector;
template <>
struct Vector<Sample8> {
    using Type = sv::Words8;
    using Wide = wide::Wide8;
};
template <>
struct Vector<Sample16> {
    using Type = sv::Words16;
    using Wide = wide::Wide16;
};
template <>
struct Vector<Sample24> {
    using Type = sv::Words24;
    using Wide = wide::Wide24;
};
template <>
struct Vector<Sample32> {
    using Type = sv::Words32;
    using Wide = wide::Wide32;
};

int DetectLevel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") == 0) return kLevelBase;
    const bool avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                        __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512vbmi") != 0;
    return avx512 ? kLevelAvx512 : kLevelAvx2;
}
#else
int DetectLevel() { return kLevelBase; }
#define CORVELMK_AVX2
#define CORVELMK_AVX512
#endif

const int kDetectedLevel = DetectLevel();
int activeLevel = kDetectedLevel;  // changed only by LimitConversionLevel, never while a stream runs

// Each chunk: the widest vector steps first where there are any, each narrower form on what the wider one left,
// then the scalar rest. kChannels is the stream's channel count when fixed at compile time, 0 when it comes in
// `channels`.
template <class S, LONG kChannels, int kLevel>
[[gnu::always_inline]] inline void PlayChunk(ULONG* __restrict ring, const UCHAR* __restrict client, LONG n,
                                             LONG channels, ULONG length) {
    const LONG count = kChannels != 0 ? kChannels : channels;
    LONG done = 0;
#if defined(CORVELMK_SAMPLE_VECTORS)
    using W = typename Vector<S>::Type;
    using V = typename Vector<S>::Wide;
    const SIZE_T frameBytes = static_cast<SIZE_T>(count) * S::kBytes;
    if (count == 2) {
        if constexpr (kLevel >= kLevelAvx512) {
            return zmm::PlayStereo<S::kBytes>(ring, client, n, length);
        } else if constexpr (kLevel >= kLevelAvx2) {
            done = wide::PlayStereo<V>(ring, client, n, length);
        }
        done += sv::PlayStereo<W>(ring + done, client + done * frameBytes, n - done, length);
    } else if (count >= 4) {
        if constexpr (kLevel >= kLevelAvx512) {
            if (count % 8 == 0) done = zmm::PlayOctets<S::kBytes>(ring, client, n, count, length);
            if (done == n) return;
        }
        if constexpr (kLevel >= kLevelAvx2) {
            ULONG* const r = ring + done;
            const UCHAR* const c = client + done * frameBytes;
            const LONG m = n - done;
            if (std::is_same_v<S, Sample16> && count % 8 == 0) {
                done += wide::PlayOctets16(r, c, m, count, length);
            } else if (std::is_same_v<S, Sample8> && count % 8 == 0) {
                done += wide::PlayOctets8(r, c, m, count, length);
            } else if (std::is_same_v<S, Sample24>) {
                // Its last eight frames by the tiles of exact reads.
                LONG tiles = wide::PlayTiles24(r, c, m, count, length);
                tiles += wide::PlayTiles<V>(r + tiles, c + tiles * frameBytes, m - tiles, count, length);
                done += tiles;
            } else {
                done += wide::PlayTiles<V>(r, c, m, count, length);
            }
        }
        done += sv::PlayTiles<W>(ring + done, client + done * frameBytes, n - done, count, length);
        PlayFrames<S>(ring, client, 0, done, count & ~3, count, length);
    }
#endif
    if (done == n) return;
    PlayFrames<typename Bulk<S>::Type>(ring, client, done, n - 1, 0, count, length);
    PlayFrames<S>(ring, client, n - 1, n, 0, count, length);
}

// Channel j's word goes to its own area and to the next one; a later channel overwrites that copy with its own.
template <class S, LONG kChannels, int kLevel>
[[gnu::always_inline]] inline void PlayMonoChunk(ULONG* __restrict ring, const UCHAR* __restrict client, LONG n,
                                                 LONG channels, ULONG length) {
    const LONG count = kChannels != 0 ? kChannels : channels;
    LONG done = 0;
#if defined(CORVELMK_SAMPLE_VECTORS)
    if (count == 1) {
        if constexpr (kLevel >= kLevelAvx512) {
            return zmm::PlayMono<S::kBytes>(ring, client, n, length);
        } else if constexpr (kLevel >= kLevelAvx2) {
            done = wide::PlayMono<typename Vector<S>::Wide>(ring, client, n, length);
        }
        done += sv::PlayMono<typename Vector<S>::Type>(ring + done, client + done * S::kBytes, n - done, length);
    }
#endif
    if (done == n) return;
    PlayMonoFrames<typename Bulk<S>::Type>(ring, client, done, n - 1, count, length);
    PlayMonoFrames<S>(ring, client, n - 1, n, count, length);
}

template <class S, LONG kChannels, int kLevel>
[[gnu::always_inline]] inline void CaptureChunk(ULONG* __restrict ring, UCHAR* __restrict client, LONG n,
                                                LONG channels, ULONG length) {
    const LONG count = kChannels != 0 ? kChannels : channels;
    LONG done = 0;
#if defined(CORVELMK_SAMPLE_VECTORS)
    using W = typename Vector<S>::Type;
    using V = typename Vector<S>::Wide;
    const SIZE_T frameBytes = static_cast<SIZE_T>(count) * S::kBytes;
    if (count == 2) {
        if constexpr (kLevel >= kLevelAvx512) {
            return zmm::CaptureStereo<S::kBytes>(ring, client, n, length);
        } else if constexpr (kLevel >= kLevelAvx2) {
            done = wide::CaptureStereo<V>(ring, client, n, length);
        }
        done += sv::CaptureStereo<W>(ring + done, client + done * frameBytes, n - done, length);
    } else if (count >= 4) {
        if constexpr (kLevel >= kLevelAvx512) {
            if (count % 8 == 0) done = zmm::CaptureOctets<S::kBytes>(ring, client, n, count, length);
            if (done == n) return;
        }
        if constexpr (kLevel >= kLevelAvx2) {
            const ULONG* const r = ring + done;
            UCHAR* const c = client + done * frameBytes;
            const LONG m = n - done;
            if (std::is_same_v<S, Sample16> && count % 8 == 0) {
                done += wide::CaptureOctets16(r, c, m, count, length);
            } else if (std::is_same_v<S, Sample8> && count % 8 == 0) {
                done += wide::CaptureOctets8(r, c, m, count, length);
            } else if (std::is_same_v<S, Sample24> && count % 8 == 0) {
                done += wide::CaptureOctets24(r, c, m, count, length);
            } else {
                done += wide::CaptureTiles<V>(r, c, m, count, length);
            }
        }
        done += sv::CaptureTiles<W>(ring + done, client + done * frameBytes, n - done, count, length);
        CaptureFrames<S>(ring, client, 0, done, count & ~3, count, length);
    }
#endif
    if (done == n) return;
    CaptureFrames<typename Bulk<S>::Type>(ring, client, done, n - 1, 0, count, length);
    CaptureFrames<S>(ring, client, n - 1, n, 0, count, length);
}

// The chunk bodies as types, so that the frame loop can take one as a template argument.
#define CORVELMK_CHUNK_BODY(Name, ChunkBody)                                                                      \
    struct Name {                                                                                               \
        template <class S, LONG kChannels, int kLevel>                                                          \
        [[gnu::always_inline]] static void Run(ULONG* __restrict ring, UCHAR* __restrict client, LONG n,        \
                                               LONG channels, ULONG length) {                                   \
            ChunkBody<S, kChannels, kLevel>(ring, client, n, channels, length);                                  \
        }                                                                                                       \
    };
CORVELMK_CHUNK_BODY(PlayBody, PlayChunk)
CORVELMK_CHUNK_BODY(PlayMonoBody, PlayMonoChunk)
CORVELMK_CHUNK_BODY(CaptureBody, CaptureChunk)
#undef CORVELMK_CHUNK_BODY

// A call that ends at or before the end of the area (most do): one chunk, the ring position wrapping to the ring
// start when the chunk reaches the end.
template <class Body, class S, LONG kChannels, int kLevel>
[[gnu::always_inline]] inline void OneChunk(ChannelPair& pair, PUCHAR* client, LONG frames, LONG channels,
                                            ULONG length) {
    const SIZE_T frameBytes = static_cast<SIZE_T>(kChannels != 0 ? kChannels : channels) * S::kBytes;
    PUCHAR at = *client;
    PULONG position = pair.ringPosition;
    const LONG toWrap = pair.framesToWrap;
    // The ring position is the pump's own: set before the frames move, so that only the client position has
    // to be kept across the conversion.
    const bool wraps = frames == toWrap;
    pair.ringPosition = wraps ? pair.ringStart : position + frames;
    pair.framesToWrap = wraps ? static_cast<LONG>(length) : toWrap - frames;
    PUCHAR const end = at + static_cast<SIZE_T>(frames) * frameBytes;
    Body::template Run<S, kChannels, kLevel>(position, at, frames, channels, length);
    // Positions are read while the pump runs: one aligned store, never a half-written pointer.
    __atomic_store_n(client, end, __ATOMIC_RELEASE);
}

// The common frame loop: chunks up to the end of the area, wrapping the ring position exactly there.
template <class Body, class S, LONG kChannels, int kLevel>
[[gnu::always_inline]] inline void FrameLoop(ChannelPair& pair, PUCHAR* client, LONG frames, LONG channels,
                                             ULONG length) {
    if (frames <= pair.framesToWrap) {
        return OneChunk<Body, S, kChannels, kLevel>(pair, client, frames, channels, length);
    }
    const SIZE_T frameBytes = static_cast<SIZE_T>(kChannels != 0 ? kChannels : channels) * S::kBytes;
    PUCHAR at = *client;
    PULONG position = pair.ringPosition;
    LONG toWrap = pair.framesToWrap;
    while (frames > 0) {
        const LONG chunk = toWrap < frames ? toWrap : frames;
        Body::template Run<S, kChannels, kLevel>(position, at, chunk, channels, length);
        at += static_cast<SIZE_T>(chunk) * frameBytes;
        frames -= chunk;
        if (chunk == toWrap) {
            position = pair.ringStart;
            toWrap = static_cast<LONG>(length);
        } else {
            position += chunk;
            toWrap -= chunk;
        }
    }
    pair.ringPosition = position;
    pair.framesToWrap = toWrap;
    // Positions are read while the pump runs: one aligned store, never a half-written pointer.
    __atomic_store_n(client, at, __ATOMIC_RELEASE);
}

// The frame loop of one channel count on one instruction set, compiled for it: a function of its own, so that
// the common stereo loop stays small (no spills, no stack realignment for the forms it never runs).
template <class Body, class S, LONG kChannels, int kLevel>
struct Loop {
    [[gnu::noinline]] static void Run(ChannelPair& pair, PUCHAR* client, LONG frames, LONG channels, ULONG length) {
        FrameLoop<Body, S, kChannels, kLevelBase>(pair, client, frames, channels, length);
    }
};
template <class Body, class S, LONG kChannels>
struct Loop<Body, S, kChannels, kLevelAvx2> {
    [[gnu::noinline]] CORVELMK_AVX2 static void Run(ChannelPair& pair, PUCHAR* client, LONG frames, LONG channels,
                                                    ULONG length) {
        FrameLoop<Body, S, kChannels, kLevelAvx2>(pair, client, frames, channels, length);
    }
};
template <class Body, class S, LONG kChannels>
struct Loop<Body, S, kChannels, kLevelAvx512> {
    [[gnu::noinline]] CORVELMK_AVX512 static void Run(ChannelPair& pair, PUCHAR* client, LONG frames, LONG channels,
                                                      ULONG length) {
        FrameLoop<Body, S, kChannels, kLevelAvx512>(pair, client, frames, channels, length);
    }
};

// A routine on one instruction set: the checks, then the frame loop of the stream's channel count, the common
// counts with a constant stride.
template <class Body, class S, int kLevel>
[[gnu::always_inline]] inline void Convert(ChannelPair& pair, PUCHAR* client, LONG frames) {
    pair.framesPending -= frames;
    const ULONG length = pair.engine != nullptr ? pair.engine->ringLength : 0;
    const LONG channels = pair.streamChannels;
    if (pair.ringStart == nullptr || length == 0 || channels <= 0 || frames <= 0) return;
    // Stereo first, by a plain branch, and a stereo call within the area right here: the common case pays for
    // no jump table and no further call.
    if (channels == 2) {
        if (frames <= pair.framesToWrap) return OneChunk<Body, S, 2, kLevel>(pair, client, frames, channels, length);
        return Loop<Body, S, 2, kLevel>::Run(pair, client, frames, channels, length);
    }
    switch (channels) {
    case 1: return Loop<Body, S, 1, kLevel>::Run(pair, client, frames, channels, length);
    case 4: return Loop<Body, S, 4, kLevel>::Run(pair, client, frames, channels, length);
    case 6: return Loop<Body, S, 6, kLevel>::Run(pair, client, frames, channels, length);
    case 8: return Loop<Body, S, 8, kLevel>::Run(pair, client, frames, channels, length);
    default: return Loop<Body, S, 0, kLevel>::Run(pair, client, frames, channels, length);
    }
}

// Each routine once per instruction set, compiled for it. Flattened, so that the vector routine of a stereo call
// within the area runs in the routine's own body (the frame loops of the other counts stay functions of their
// own).
template <class Body, class S>
[[gnu::flatten]] void ConvertBase(ChannelPair& pair, PUCHAR* client, LONG frames) {
    Convert<Body, S, kLevelBase>(pair, client, frames);
}
template <class Body, class S>
[[gnu::flatten]] CORVELMK_AVX2 void ConvertAvx2(ChannelPair& pair, PUCHAR* client, LONG frames) {
    Convert<Body, S, kLevelAvx2>(pair, client, frames);
}
template <class Body, class S>
[[gnu::flatten]] CORVELMK_AVX512 void ConvertAvx512(ChannelPair& pair, PUCHAR* client, LONG frames) {
    Convert<Body, S, kLevelAvx512>(pair, client, frames);
}
template <class Body, class S>
constexpr PairConvertRoutine kConvert[kLevels] = {ConvertBase<Body, S>, ConvertAvx2<Body, S>,
                                                  ConvertAvx512<Body, S>};

}  // namespace

void Play8(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<PlayBody, Sample8>[activeLevel](pair, client, frames); }
void Play16(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<PlayBody, Sample16>[activeLevel](pair, client, frames); }
void Play24(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<PlayBody, Sample24>[activeLevel](pair, client, frames); }
void Play32(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<PlayBody, Sample32>[activeLevel](pair, client, frames); }
void PlayMono8(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<PlayMonoBody, Sample8>[activeLevel](pair, client, frames); }
void PlayMono16(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<PlayMonoBody, Sample16>[activeLevel](pair, client, frames); }
void PlayMono24(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<PlayMonoBody, Sample24>[activeLevel](pair, client, frames); }
void PlayMono32(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<PlayMonoBody, Sample32>[activeLevel](pair, client, frames); }
void Capture8(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<CaptureBody, Sample8>[activeLevel](pair, client, frames); }
void Capture16(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<CaptureBody, Sample16>[activeLevel](pair, client, frames); }
void Capture24(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<CaptureBody, Sample24>[activeLevel](pair, client, frames); }
void Capture32(ChannelPair& pair, PUCHAR* client, LONG frames) { kConvert<CaptureBody, Sample32>[activeLevel](pair, client, frames); }

void SilenceRing(ChannelPair& pair, PULONG* at, LONG frames) {
    const ULONG length = pair.engine != nullptr ? pair.engine->ringLength : 0;
    PULONG start = pair.ringStart;
    if (start == nullptr || length == 0) return;
    // A mono stream fills both channels of the pair, so both are silenced.
    const LONG channels = pair.streamChannels > 2 ? pair.streamChannels : 2;
    PULONG q = *at;
    // A pointer outside the area (never set, or left from another ring length) starts over at the ring start.
    if (q < start || q >= start + length) q = start;
    while (frames > 0) {
        const LONG toEnd = static_cast<LONG>(length - static_cast<ULONG>(q - start));
        const LONG m = toEnd < frames ? toEnd : frames;
        frames -= m;
        for (LONG j = 0; j < channels; ++j) {
            RtlZeroMemory(q + static_cast<SIZE_T>(j) * length, static_cast<SIZE_T>(m) * sizeof(ULONG));
        }
        q = m == toEnd ? start : q + m;
    }
    *at = q;
}

int LimitConversionLevel(int level) {
    activeLevel = level < kLevelBase ? kLevelBase : level < kDetectedLevel ? level : kDetectedLevel;
    return activeLevel;
}

PairConvertRoutine ConversionFor(LONG direction, ULONG channels, ULONG bytesPerSample) {
    static constexpr PairConvertRoutine kPlay[] = {Play8, Play16, Play24, Play32};
    static constexpr PairConvertRoutine kPlayMono[] = {PlayMono8, PlayMono16, PlayMono24, PlayMono32};
    static constexpr PairConvertRoutine kCapture[] = {Capture8, Capture16, Capture24, Capture32};
    if (bytesPerSample < 1 || bytesPerSample > 4 || channels == 0) return nullptr;
    const ULONG i = bytesPerSample - 1;
    if (direction != kPairPlay) return kCapture[i];
    return channels == 1 ? kPlayMono[i] : kPlay[i];
}

BOOLEAN SelectConversion(ChannelPair& pair, const StreamFormat& format) {
    pair.convert = ConversionFor(pair.direction, format.channels, format.bytesPerSample);
    return pair.convert != nullptr ? TRUE : FALSE;
}

}  // namespace corvelmk
