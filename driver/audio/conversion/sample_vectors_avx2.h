// The sample conversions on 256-bit vectors (eight frames a step), for processors with AVX2; whether to use them
// is decided once, when the driver's image is loaded. Like the SSE2 forms they return how many
// frames they moved and touch exactly the client bytes of those frames; the caller finishes the rest.
#pragma once

#include "driver/audio/conversion/sample_vectors.h"

#if defined(CORVELMK_SAMPLE_VECTORS)
#define CORVELMK_SAMPLE_VECTORS_AVX2 1

#include <immintrin.h>

#include <type_traits>

#define CORVELMK_AVX2 __attribute__((target("avx2")))

namespace corvelmk::sample_vectors::avx2 {

CORVELMK_AVX2 inline __m256i Load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
CORVELMK_AVX2 inline void Store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
CORVELMK_AVX2 inline __m256i Join(__m128i low, __m128i high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Eight client samples <-> eight ring words.
struct Wide8 {
    using Narrow = Words8;
    // Four samples, for the tiles: the same conversions with the wider instruction set's byte moves.
    CORVELMK_AVX2 static __m128i ToWords4(const UCHAR* p) {
        return _mm_slli_epi32(_mm_add_epi32(_mm_cvtepu8_epi32(Load4(p)), _mm_set1_epi32(128)), 16);
    }
    CORVELMK_AVX2 static void FromWords4(__m128i w, UCHAR* p) {
        const __m128i pick = _mm_setr_epi8(2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        Store4(p, _mm_xor_si128(_mm_shuffle_epi8(w, pick), _mm_set1_epi8(static_cast<char>(0x80))));
    }
    CORVELMK_AVX2 static __m256i ToWords(const UCHAR* p) {
        const __m256i u = _mm256_cvtepu8_epi32(Load8(p));
        return _mm256_slli_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(128)), 16);
    }
    CORVELMK_AVX2 static void FromWords(__m256i w, UCHAR* p) {
        const __m256i pick = _mm256_setr_epi8(2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              2, 6, 10, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i b = _mm256_xor_si256(_mm256_shuffle_epi8(w, pick), _mm256_set1_epi8(static_cast<char>(0x80)));
        Store8(p, _mm_unpacklo_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1)));
    }
};

struct Wide16 {
    using Narrow = Words16;
    CORVELMK_AVX2 static __m128i ToWords4(const UCHAR* p) { return _mm_slli_epi32(_mm_cvtepu16_epi32(Load8(p)), 8); }
    CORVELMK_AVX2 static void FromWords4(__m128i w, UCHAR* p) {
        Store8(p, _mm_shuffle_epi8(w, _mm_setr_epi8(1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1)));
    }
    CORVELMK_AVX2 static __m256i ToWords(const UCHAR* p) {
        return _mm256_slli_epi32(_mm256_cvtepu16_epi32(Load16(p)), 8);
    }
    CORVELMK_AVX2 static void FromWords(__m256i w, UCHAR* p) {
        const __m256i pick = _mm256_setr_epi8(1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1,
                                              1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i halves = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(w, pick), 0x08);
        Store16(p, _mm256_castsi256_si128(halves));
    }
};

struct Wide24 {
    using Narrow = Words24;
    CORVELMK_AVX2 static __m128i ToWords4(const UCHAR* p) {
        const __m128i v = _mm_unpacklo_epi64(Load8(p), Load4(p + 8));
        return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    }
    CORVELMK_AVX2 static void FromWords4(__m128i w, UCHAR* p) {
        const __m128i b = _mm_shuffle_epi8(w, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
        Store8(p, b);
        Store4(p + 8, _mm_srli_si128(b, 8));
    }
    // Samples 0-3 from the first sixteen bytes, samples 4-7 from bytes 8-23: nothing past the 24th byte is read.
    CORVELMK_AVX2 static __m256i ToWords(const UCHAR* p) {
        const __m128i low =
            _mm_shuffle_epi8(Load16(p), _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
        const __m128i high =
            _mm_shuffle_epi8(Load16(p + 8), _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1));
        return Join(low, high);
    }
    // Twelve bytes from each half; the first store's last four bytes are overwritten by the second half's.
    CORVELMK_AVX2 static void FromWords(__m256i w, UCHAR* p) {
        const __m256i pick = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                              0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        const __m256i b = _mm256_shuffle_epi8(w, pick);
        const __m128i high = _mm256_extracti128_si256(b, 1);
        Store16(p, _mm256_castsi256_si128(b));
        Store8(p + 12, high);
        Store4(p + 20, _mm_srli_si128(high, 8));
    }
};

struct Wide32 {
    using Narrow = Words32;
    CORVELMK_AVX2 static __m128i ToWords4(const UCHAR* p) { return Words32::ToWords(p); }
    CORVELMK_AVX2 static void FromWords4(__m128i w, UCHAR* p) { Words32::FromWords(w, p); }
    CORVELMK_AVX2 static __m256i ToWords(const UCHAR* p) { return _mm256_srli_epi32(Load32(p), 8); }
    CORVELMK_AVX2 static void FromWords(__m256i w, UCHAR* p) { Store32(p, _mm256_slli_epi32(w, 8)); }
};

template <class V>
CORVELMK_AVX2 inline LONG PlayMono(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i w = V::ToWords(client + i * V::Narrow::kBytes);
        Store32(ring + i, w);
        Store32(ring + length + i, w);
    }
    return i;
}

// Left and right words of eight frames: in-lane picks, then the 64-bit quarters put in frame order.
template <class V>
CORVELMK_AVX2 inline LONG PlayStereo(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const UCHAR* in = client + 2 * i * V::Narrow::kBytes;
        const __m256 a = _mm256_castsi256_ps(V::ToWords(in));
        const __m256 b = _mm256_castsi256_ps(V::ToWords(in + 8 * V::Narrow::kBytes));
        const __m256i left = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i right = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        Store32(ring + i, _mm256_permute4x64_epi64(left, _MM_SHUFFLE(3, 1, 2, 0)));
        Store32(ring + length + i, _mm256_permute4x64_epi64(right, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    return i;
}

// A stereo 16-bit frame is one 32-bit client word: one byte shuffle each moves the left and the right sample
// into bits 8-23 of their words.
template <>
CORVELMK_AVX2 inline LONG PlayStereo<Wide16>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m256i left = _mm256_setr_epi8(-1, 0, 1, -1, -1, 4, 5, -1, -1, 8, 9, -1, -1, 12, 13, -1,
                                          -1, 0, 1, -1, -1, 4, 5, -1, -1, 8, 9, -1, -1, 12, 13, -1);
    const __m256i right = _mm256_setr_epi8(-1, 2, 3, -1, -1, 6, 7, -1, -1, 10, 11, -1, -1, 14, 15, -1,
                                           -1, 2, 3, -1, -1, 6, 7, -1, -1, 10, 11, -1, -1, 14, 15, -1);
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i v = Load32(client + 4 * i);
        Store32(ring + i, _mm256_shuffle_epi8(v, left));
        Store32(ring + length + i, _mm256_shuffle_epi8(v, right));
    }
    return i;
}

// Two stereo 8-bit frames widen to 16-bit lanes that already sit where the words want them: the left sample
// moves up to bits 16-23, the right one is there already.
template <>
CORVELMK_AVX2 inline LONG PlayStereo<Wide8>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m256i offset = _mm256_set1_epi16(128);
    const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i x = _mm256_add_epi16(_mm256_cvtepu8_epi16(Load16(client + 2 * i)), offset);
        Store32(ring + i, _mm256_slli_epi32(x, 16));
        Store32(ring + length + i, _mm256_and_si256(x, high));
    }
    return i;
}

template <class V>
CORVELMK_AVX2 inline LONG CaptureStereo(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i left = Load32(ring + i);
        const __m256i right = Load32(ring + length + i);
        const __m256i low = _mm256_unpacklo_epi32(left, right);   // frames 0, 1 | 4, 5
        const __m256i high = _mm256_unpackhi_epi32(left, right);  // frames 2, 3 | 6, 7
        UCHAR* out = client + 2 * i * V::Narrow::kBytes;
        V::FromWords(_mm256_permute2x128_si256(low, high, 0x20), out);
        V::FromWords(_mm256_permute2x128_si256(low, high, 0x31), out + 8 * V::Narrow::kBytes);
    }
    return i;
}

template <>
CORVELMK_AVX2 inline LONG CaptureStereo<Wide16>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const __m256i low = _mm256_set1_epi32(0x0000FFFF);
    const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i left = _mm256_and_si256(_mm256_srli_epi32(Load32(ring + i), 8), low);
        const __m256i right = _mm256_and_si256(_mm256_slli_epi32(Load32(ring + length + i), 8), high);
        Store32(client + 4 * i, _mm256_or_si256(left, right));
    }
    return i;
}

// Eight stereo 8-bit frames: each frame's two client bytes in the low half of a 32-bit lane.
CORVELMK_AVX2 inline __m256i StereoBytes(const ULONG* left, ULONG length) {
    const __m256i l = _mm256_and_si256(_mm256_srli_epi32(Load32(left), 16), _mm256_set1_epi32(0x00FF));
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(Load32(left + length), 8), _mm256_set1_epi32(0xFF00));
    return _mm256_xor_si256(_mm256_or_si256(l, r), _mm256_set1_epi32(0x8080));
}

// Sixteen stereo 8-bit frames: the byte pairs of two halves packed into one store.
template <>
CORVELMK_AVX2 inline LONG CaptureStereo<Wide8>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i packed = _mm256_packus_epi32(StereoBytes(ring + i, length), StereoBytes(ring + i + 8, length));
        Store32(client + 2 * i, _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    return i;
}

CORVELMK_AVX2 inline void Transpose(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    const __m256i ab01 = _mm256_unpacklo_epi32(a, b);
    const __m256i cd01 = _mm256_unpacklo_epi32(c, d);
    const __m256i ab23 = _mm256_unpackhi_epi32(a, b);
    const __m256i cd23 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(ab01, cd01);
    b = _mm256_unpackhi_epi64(ab01, cd01);
    c = _mm256_unpacklo_epi64(ab23, cd23);
    d = _mm256_unpackhi_epi64(ab23, cd23);
}

// Tiles of eight frames by four channels: frames f and f + 4 share a vector, so the in-lane transpose leaves
// each channel's eight words in frame order.
template <class V>
CORVELMK_AVX2 inline LONG PlayTiles(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    using W = typename V::Narrow;
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels) * W::kBytes;
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const UCHAR* in = client + i * frameBytes;
        for (LONG j = 0; j + 4 <= channels; j += 4) {
            const UCHAR* at = in + j * W::kBytes;
            const UCHAR* later = at + 4 * frameBytes;
            __m256i a = Join(V::ToWords4(at), V::ToWords4(later));
            __m256i b = Join(V::ToWords4(at + frameBytes), V::ToWords4(later + frameBytes));
            __m256i c = Join(V::ToWords4(at + 2 * frameBytes), V::ToWords4(later + 2 * frameBytes));
            __m256i d = Join(V::ToWords4(at + 3 * frameBytes), V::ToWords4(later + 3 * frameBytes));
            Transpose(a, b, c, d);
            ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            Store32(area, a);
            Store32(area + length, b);
            Store32(area + 2 * length, c);
            Store32(area + 3 * length, d);
        }
    }
    return i;
}

template <class V>
CORVELMK_AVX2 inline LONG CaptureTiles(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    using W = typename V::Narrow;
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels) * W::kBytes;
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        UCHAR* out = client + i * frameBytes;
        for (LONG j = 0; j + 4 <= channels; j += 4) {
            const ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            __m256i a = Load32(area);
            __m256i b = Load32(area + length);
            __m256i c = Load32(area + 2 * length);
            __m256i d = Load32(area + 3 * length);
            UCHAR* at = out + j * W::kBytes;
            UCHAR* later = at + 4 * frameBytes;
            if constexpr (std::is_same_v<V, Wide32>) {
                // Shifted before the transpose, four shifts instead of eight, and each half stored straight
                // from its vector (an upper-half store needs no shuffle).
                a = _mm256_slli_epi32(a, 8);
                b = _mm256_slli_epi32(b, 8);
                c = _mm256_slli_epi32(c, 8);
                d = _mm256_slli_epi32(d, 8);
                Transpose(a, b, c, d);
                const __m256i rows[4] = {a, b, c, d};
                for (int k = 0; k < 4; ++k) {
                    Store16(at + k * frameBytes, _mm256_castsi256_si128(rows[k]));
                    Store16(later + k * frameBytes, _mm256_extracti128_si256(rows[k], 1));
                }
                continue;
            }
            Transpose(a, b, c, d);
            V::FromWords4(_mm256_castsi256_si128(a), at);
            V::FromWords4(_mm256_castsi256_si128(b), at + frameBytes);
            V::FromWords4(_mm256_castsi256_si128(c), at + 2 * frameBytes);
            V::FromWords4(_mm256_castsi256_si128(d), at + 3 * frameBytes);
            V::FromWords4(_mm256_extracti128_si256(a, 1), later);
            V::FromWords4(_mm256_extracti128_si256(b, 1), later + frameBytes);
            V::FromWords4(_mm256_extracti128_si256(c, 1), later + 2 * frameBytes);
            V::FromWords4(_mm256_extracti128_si256(d, 1), later + 3 * frameBytes);
        }
    }
    return i;
}

// 16-bit streams with channels in groups of eight: a group of one frame is sixteen bytes, four channel pairs of
// one 32-bit word each. The pairs are transposed as words (frames f and f + 4 sharing a vector, as in the tiles
// above), then one byte shuffle each moves the left and the right sample of a pair into its channel's words.
CORVELMK_AVX2 inline LONG PlayOctets16(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    const __m256i left = _mm256_setr_epi8(-1, 0, 1, -1, -1, 4, 5, -1, -1, 8, 9, -1, -1, 12, 13, -1,
                                          -1, 0, 1, -1, -1, 4, 5, -1, -1, 8, 9, -1, -1, 12, 13, -1);
    const __m256i right = _mm256_setr_epi8(-1, 2, 3, -1, -1, 6, 7, -1, -1, 10, 11, -1, -1, 14, 15, -1,
                                           -1, 2, 3, -1, -1, 6, 7, -1, -1, 10, 11, -1, -1, 14, 15, -1);
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels) * 2;
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const UCHAR* in = client + i * frameBytes;
        for (LONG j = 0; j + 8 <= channels; j += 8) {
            const UCHAR* at = in + j * 2;
            const UCHAR* later = at + 4 * frameBytes;
            __m256i a = Join(Load16(at), Load16(later));
            __m256i b = Join(Load16(at + frameBytes), Load16(later + frameBytes));
            __m256i c = Join(Load16(at + 2 * frameBytes), Load16(later + 2 * frameBytes));
            __m256i d = Join(Load16(at + 3 * frameBytes), Load16(later + 3 * frameBytes));
            Transpose(a, b, c, d);
            ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            const __m256i pairs[4] = {a, b, c, d};
            for (int k = 0; k < 4; ++k) {
                Store32(area + 2 * k * length, _mm256_shuffle_epi8(pairs[k], left));
                Store32(area + (2 * k + 1) * length, _mm256_shuffle_epi8(pairs[k], right));
            }
        }
    }
    return i;
}

// And back: bits 8-23 of a left and a right word make one pair word, four pairs are transposed into frames.
CORVELMK_AVX2 inline LONG CaptureOctets16(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    const __m256i low = _mm256_set1_epi32(0x0000FFFF);
    const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels) * 2;
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        UCHAR* out = client + i * frameBytes;
        for (LONG j = 0; j + 8 <= channels; j += 8) {
            const ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            __m256i pairs[4];
            for (int k = 0; k < 4; ++k) {
                const __m256i l = _mm256_and_si256(_mm256_srli_epi32(Load32(area + 2 * k * length), 8), low);
                const __m256i r = _mm256_and_si256(_mm256_slli_epi32(Load32(area + (2 * k + 1) * length), 8), high);
                pairs[k] = _mm256_or_si256(l, r);
            }
            Transpose(pairs[0], pairs[1], pairs[2], pairs[3]);
            UCHAR* at = out + j * 2;
            UCHAR* later = at + 4 * frameBytes;
            for (int k = 0; k < 4; ++k) {
                Store16(at + k * frameBytes, _mm256_castsi256_si128(pairs[k]));
                Store16(later + k * frameBytes, _mm256_extracti128_si256(pairs[k], 1));
            }
        }
    }
    return i;
}

// The eight bytes of a frame's group of eight 8-bit samples, and those of the next frame's.
inline __m128i TwoFrames(const UCHAR* at, SIZE_T frameBytes) {
    return _mm_unpacklo_epi64(Load8(at), Load8(at + frameBytes));
}

// 8-bit streams with channels in groups of eight: the group of one frame is two 32-bit words of four samples.
// Eight frames give each word's eight values in one vector; one byte shuffle per channel puts its sample in bits
// 16-23, and adding 128 there is the +128 of the conversion.
CORVELMK_AVX2 inline LONG PlayOctets8(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    const __m256i offset = _mm256_set1_epi32(128 << 16);
    const __m256i firstByte = _mm256_setr_epi8(-1, -1, 0, -1, -1, -1, 4, -1, -1, -1, 8, -1, -1, -1, 12, -1,
                                               -1, -1, 0, -1, -1, -1, 4, -1, -1, -1, 8, -1, -1, -1, 12, -1);
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels);
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const UCHAR* in = client + i * frameBytes;
        for (LONG j = 0; j + 8 <= channels; j += 8) {
            const UCHAR* at = in + j;
            const __m256 a = _mm256_castsi256_ps(
                Join(TwoFrames(at, frameBytes), TwoFrames(at + 4 * frameBytes, frameBytes)));  // frames 0, 1 | 4, 5
            const __m256 b = _mm256_castsi256_ps(
                Join(TwoFrames(at + 2 * frameBytes, frameBytes), TwoFrames(at + 6 * frameBytes, frameBytes)));
            const __m256i words[2] = {_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                      _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)))};
            ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            for (int w = 0; w < 2; ++w) {
                for (int k = 0; k < 4; ++k) {
                    // Byte k of each word to byte 2, the others zero.
                    const __m256i pick = _mm256_add_epi8(firstByte, _mm256_set1_epi32(k << 16));
                    Store32(area + (4 * w + k) * length, _mm256_add_epi32(_mm256_shuffle_epi8(words[w], pick), offset));
                }
            }
        }
    }
    return i;
}

// And back: byte 2 of each channel's words, with its top bit inverted, goes to its place in the frame's two
// words of four samples; the two words of eight frames are then put back in frame order.
CORVELMK_AVX2 inline LONG CaptureOctets8(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels);
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        UCHAR* out = client + i * frameBytes;
        for (LONG j = 0; j + 8 <= channels; j += 8) {
            const ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            __m256i words[2];
            for (int w = 0; w < 2; ++w) {
                // Bits 16-23 of channel k's words move to byte k of the frame's word.
                const __m256i byte = _mm256_set1_epi32(0xFF);
                const ULONG* first = area + 4 * w * length;
                __m256i word = _mm256_and_si256(_mm256_srli_epi32(Load32(first), 16), byte);
                word = _mm256_or_si256(word, _mm256_and_si256(_mm256_srli_epi32(Load32(first + length), 8),
                                                              _mm256_slli_epi32(byte, 8)));
                word = _mm256_or_si256(word, _mm256_and_si256(Load32(first + 2 * length), _mm256_slli_epi32(byte, 16)));
                word = _mm256_or_si256(word, _mm256_and_si256(_mm256_slli_epi32(Load32(first + 3 * length), 8),
                                                              _mm256_slli_epi32(byte, 24)));
                words[w] = _mm256_xor_si256(word, flip);
            }
            const __m256i even = _mm256_unpacklo_epi32(words[0], words[1]);  // frames 0, 1 | 4, 5
            const __m256i odd = _mm256_unpackhi_epi32(words[0], words[1]);   // frames 2, 3 | 6, 7
            const __m128i halves[4] = {_mm256_castsi256_si128(even), _mm256_castsi256_si128(odd),
                                       _mm256_extracti128_si256(even, 1), _mm256_extracti128_si256(odd, 1)};
            UCHAR* at = out + j;
            for (int h = 0; h < 4; ++h) {
                Store8(at + 2 * h * frameBytes, halves[h]);
                Store8(at + (2 * h + 1) * frameBytes, _mm_unpackhi_epi64(halves[h], halves[h]));
            }
        }
    }
    return i;
}

// Stereo 24-bit frames straight from their bytes: four frames are 24 bytes, read as bytes 0-15 and 8-23, and
// each of the left and right words gathers its three bytes from one of the two.
template <>
CORVELMK_AVX2 inline LONG PlayStereo<Wide24>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m256i leftFirst = _mm256_setr_epi8(0, 1, 2, -1, 6, 7, 8, -1, 12, 13, 14, -1, -1, -1, -1, -1,
                                               0, 1, 2, -1, 6, 7, 8, -1, 12, 13, 14, -1, -1, -1, -1, -1);
    const __m256i leftSecond = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 10, 11, 12, -1,
                                                -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 10, 11, 12, -1);
    const __m256i rightFirst = _mm256_setr_epi8(3, 4, 5, -1, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                3, 4, 5, -1, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i rightSecond = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 7, 8, 9, -1, 13, 14, 15, -1,
                                                 -1, -1, -1, -1, -1, -1, -1, -1, 7, 8, 9, -1, 13, 14, 15, -1);
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const UCHAR* in = client + 6 * i;
        const __m256i first = Join(Load16(in), Load16(in + 24));
        const __m256i second = Join(Load16(in + 8), Load16(in + 32));
        Store32(ring + i,
                _mm256_or_si256(_mm256_shuffle_epi8(first, leftFirst), _mm256_shuffle_epi8(second, leftSecond)));
        Store32(ring + length + i,
                _mm256_or_si256(_mm256_shuffle_epi8(first, rightFirst), _mm256_shuffle_epi8(second, rightSecond)));
    }
    return i;
}

// And back: the 24 bytes of four frames as their first sixteen and their last eight, each put together from
// the left and the right words.
template <>
CORVELMK_AVX2 inline LONG CaptureStereo<Wide24>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const __m256i headLeft = _mm256_setr_epi8(0, 1, 2, -1, -1, -1, 4, 5, 6, -1, -1, -1, 8, 9, 10, -1,
                                              0, 1, 2, -1, -1, -1, 4, 5, 6, -1, -1, -1, 8, 9, 10, -1);
    const __m256i headRight = _mm256_setr_epi8(-1, -1, -1, 0, 1, 2, -1, -1, -1, 4, 5, 6, -1, -1, -1, 8,
                                               -1, -1, -1, 0, 1, 2, -1, -1, -1, 4, 5, 6, -1, -1, -1, 8);
    const __m256i tailLeft = _mm256_setr_epi8(-1, -1, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i tailRight = _mm256_setr_epi8(9, 10, -1, -1, -1, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1,
                                               9, 10, -1, -1, -1, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i left = Load32(ring + i);
        const __m256i right = Load32(ring + length + i);
        const __m256i head =
            _mm256_or_si256(_mm256_shuffle_epi8(left, headLeft), _mm256_shuffle_epi8(right, headRight));
        const __m256i tail =
            _mm256_or_si256(_mm256_shuffle_epi8(left, tailLeft), _mm256_shuffle_epi8(right, tailRight));
        UCHAR* out = client + 6 * i;
        Store16(out, _mm256_castsi256_si128(head));
        Store8(out + 16, _mm256_castsi256_si128(tail));
        Store16(out + 24, _mm256_extracti128_si256(head, 1));
        Store8(out + 40, _mm256_extracti128_si256(tail, 1));
    }
    return i;
}

// Four 24-bit samples from each of two places, read as sixteen bytes each, as words.
CORVELMK_AVX2 inline __m256i SpreadSamples24(const UCHAR* low, const UCHAR* high, __m256i spread) {
    return _mm256_shuffle_epi8(Join(Load16(low), Load16(high)), spread);
}

// 24-bit streams of four channels or more: each group of four samples (twelve bytes) is read as sixteen, so the
// last eight frames of a chunk are left to the caller, whose reads stop at the chunk's end.
CORVELMK_AVX2 inline LONG PlayTiles24(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                            0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels) * 3;
    LONG i = 0;
    for (; i + 8 < n; i += 8) {
        const UCHAR* in = client + i * frameBytes;
        for (LONG j = 0; j + 4 <= channels; j += 4) {
            const UCHAR* at = in + j * 3;
            __m256i a = SpreadSamples24(at, at + 4 * frameBytes, spread);
            __m256i b = SpreadSamples24(at + frameBytes, at + 5 * frameBytes, spread);
            __m256i c = SpreadSamples24(at + 2 * frameBytes, at + 6 * frameBytes, spread);
            __m256i d = SpreadSamples24(at + 3 * frameBytes, at + 7 * frameBytes, spread);
            Transpose(a, b, c, d);
            ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            Store32(area, a);
            Store32(area + length, b);
            Store32(area + 2 * length, c);
            Store32(area + 3 * length, d);
        }
    }
    return i;
}

// Captured 24-bit streams with channels in groups of eight: after the two tiles of a group are transposed, the
// 24 bytes of one frame are written as sixteen and eight, not as four pieces.
CORVELMK_AVX2 inline LONG CaptureOctets24(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    const __m256i pick = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels) * 3;
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        UCHAR* out = client + i * frameBytes;
        for (LONG j = 0; j + 8 <= channels; j += 8) {
            const ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            __m256i first[4];
            __m256i second[4];
            for (int k = 0; k < 4; ++k) {
                first[k] = Load32(area + k * length);
                second[k] = Load32(area + (4 + k) * length);
            }
            Transpose(first[0], first[1], first[2], first[3]);
            Transpose(second[0], second[1], second[2], second[3]);
            UCHAR* at = out + j * 3;
            for (int k = 0; k < 4; ++k) {
                const __m256i low = _mm256_shuffle_epi8(first[k], pick);
                const __m256i high = _mm256_shuffle_epi8(second[k], pick);
                const __m256i head = _mm256_or_si256(low, _mm256_bslli_epi128(high, 12));
                const __m256i tail = _mm256_bsrli_epi128(high, 4);
                UCHAR* frame = at + k * frameBytes;
                UCHAR* later = frame + 4 * frameBytes;
                Store16(frame, _mm256_castsi256_si128(head));
                Store8(frame + 16, _mm256_castsi256_si128(tail));
                Store16(later, _mm256_extracti128_si256(head, 1));
                Store8(later + 16, _mm256_extracti128_si256(tail, 1));
            }
        }
    }
    return i;
}

}  // namespace corvelmk::sample_vectors::avx2

#endif  // CORVELMK_SAMPLE_VECTORS
