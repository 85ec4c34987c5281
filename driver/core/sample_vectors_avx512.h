// Conversions on AVX-512 (BW, VL and VBMI) for processors that have it; whether to use them is decided once,
// when the driver's image is loaded. Stereo 24- and 32-bit and mono 24-bit streams go sixteen frames a step on
// 512-bit vectors: one two-source permute gathers a whole channel's words (or a whole run of client bytes), where
// the 256-bit forms need four shuffles. Like the other vector forms they return how many frames they moved and
// touch exactly the client bytes of those frames. They are called, never inlined, from the 256-bit chunk
// routines: one call per chunk.
#pragma once

#include "driver/core/sample_vectors_avx2.h"

#if defined(CORVELMK_SAMPLE_VECTORS_AVX2)
#define CORVELMK_SAMPLE_VECTORS_AVX512 1

#include <array>

#define CORVELMK_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))

namespace corvelmk::sample_vectors::avx512 {

using Bytes64 = std::array<unsigned char, 64>;

// Byte indexes into the 128 bytes of two sources (0-63 the first, 64-127 the second).
constexpr Bytes64 kPlay24Left = [] {
    Bytes64 idx{};
    // Client bytes 0-63 are the first source, bytes 32-95 the second: byte s is s, or s + 32 past the first.
    for (int f = 0; f < 16; ++f) {
        for (int c = 0; c < 4; ++c) {
            const int s = 6 * f + (c < 3 ? c : 0);
            idx[4 * f + c] = static_cast<unsigned char>(s < 64 ? s : s + 32);
        }
    }
    return idx;
}();
constexpr Bytes64 kPlay24Right = [] {
    Bytes64 idx{};
    for (int f = 0; f < 16; ++f) {
        for (int c = 0; c < 4; ++c) {
            const int s = 6 * f + 3 + (c < 3 ? c : 0);
            idx[4 * f + c] = static_cast<unsigned char>(s < 64 ? s : s + 32);
        }
    }
    return idx;
}();
// Client byte o of sixteen frames: from the left words (first source) or the right ones (second source).
constexpr Bytes64 Capture24Bytes(int from) {
    Bytes64 idx{};
    for (int k = 0; k < 64; ++k) {
        const int o = from + k;
        if (o >= 96) break;
        const int f = o / 6;
        const int r = o % 6;
        idx[k] = static_cast<unsigned char>(r < 3 ? 4 * f + r : 64 + 4 * f + r - 3);
    }
    return idx;
}
constexpr Bytes64 kCapture24Head = Capture24Bytes(0);
constexpr Bytes64 kCapture24Tail = Capture24Bytes(32);
// Mono: the three bytes of sample f at 3f.
constexpr Bytes64 kMono24 = [] {
    Bytes64 idx{};
    for (int f = 0; f < 16; ++f) {
        for (int c = 0; c < 4; ++c) idx[4 * f + c] = static_cast<unsigned char>(3 * f + (c < 3 ? c : 0));
    }
    return idx;
}();

// The shifts written with an all-ones mask: the unmasked intrinsics start from an undefined vector, which this
// compiler reports as used uninitialized.
CORVELMK_AVX512 inline __m512i ShiftRight8(__m512i v) { return _mm512_maskz_srli_epi32(0xFFFF, v, 8); }
CORVELMK_AVX512 inline __m512i ShiftLeft8(__m512i v) { return _mm512_maskz_slli_epi32(0xFFFF, v, 8); }

CORVELMK_AVX512 inline __m512i Indexes(const Bytes64& idx) { return _mm512_loadu_si512(idx.data()); }

// The fourth byte of every word is zero.
constexpr __mmask64 kLowThreeBytes = 0x7777777777777777ull;

CORVELMK_AVX512 inline LONG PlayStereo24(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m512i left = Indexes(kPlay24Left);
    const __m512i right = Indexes(kPlay24Right);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const UCHAR* in = client + 6 * i;
        const __m512i first = _mm512_loadu_si512(in);
        const __m512i second = _mm512_loadu_si512(in + 32);
        _mm512_storeu_si512(ring + i, _mm512_maskz_permutex2var_epi8(kLowThreeBytes, first, left, second));
        _mm512_storeu_si512(ring + length + i, _mm512_maskz_permutex2var_epi8(kLowThreeBytes, first, right, second));
    }
    return i;
}

CORVELMK_AVX512 inline LONG CaptureStereo24(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const __m512i head = Indexes(kCapture24Head);
    const __m512i tail = Indexes(kCapture24Tail);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i left = _mm512_loadu_si512(ring + i);
        const __m512i right = _mm512_loadu_si512(ring + length + i);
        UCHAR* out = client + 6 * i;
        // Bytes 32-95, then 0-63 over them: two whole stores, nothing written past the sixteenth frame.
        _mm512_storeu_si512(out + 32, _mm512_permutex2var_epi8(left, tail, right));
        _mm512_storeu_si512(out, _mm512_permutex2var_epi8(left, head, right));
    }
    return i;
}

// Sixteen mono samples are 48 bytes: the masked load reads exactly those (a masked-off byte is never touched).
CORVELMK_AVX512 inline LONG PlayMono24(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m512i pick = Indexes(kMono24);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i in = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, client + 3 * i);
        const __m512i words = _mm512_maskz_permutexvar_epi8(kLowThreeBytes, pick, in);
        _mm512_storeu_si512(ring + i, words);
        _mm512_storeu_si512(ring + length + i, words);
    }
    return i;
}

// Frames 0-7 in the first source, 8-15 in the second: the left samples are the even words of the pair.
CORVELMK_AVX512 inline LONG PlayStereo32(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const UCHAR* in = client + 8 * i;
        const __m512i first = ShiftRight8(_mm512_loadu_si512(in));
        const __m512i second = ShiftRight8(_mm512_loadu_si512(in + 64));
        _mm512_storeu_si512(ring + i, _mm512_permutex2var_epi32(first, even, second));
        _mm512_storeu_si512(ring + length + i, _mm512_permutex2var_epi32(first, odd, second));
    }
    return i;
}

// Client words of frames 0-7 take left word k and right word k in turn, frames 8-15 the same from word 8 on.
CORVELMK_AVX512 inline LONG CaptureStereo32(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i left = ShiftLeft8(_mm512_loadu_si512(ring + i));
        const __m512i right = ShiftLeft8(_mm512_loadu_si512(ring + length + i));
        UCHAR* out = client + 8 * i;
        _mm512_storeu_si512(out, _mm512_permutex2var_epi32(left, low, right));
        _mm512_storeu_si512(out + 64, _mm512_permutex2var_epi32(left, high, right));
    }
    return i;
}

using Bytes32 = std::array<unsigned char, 32>;

// A frame of eight 24-bit channels from two transposed rows (channels 0-3 and 4-7 of frames f and f + 4, one
// per 128-bit half): the three low bytes of each word, in channel order; `half` 0 picks frame f, 1 frame f + 4.
constexpr Bytes32 Octet24Bytes(int half) {
    Bytes32 idx{};
    for (int o = 0; o < 24; ++o) {
        const int c = o / 3;
        idx[o] = static_cast<unsigned char>((c < 4 ? 0 : 32) + 16 * half + 4 * (c % 4) + o % 3);
    }
    return idx;
}
constexpr Bytes32 kOctet24Early = Octet24Bytes(0);
constexpr Bytes32 kOctet24Later = Octet24Bytes(1);

// 24-bit captures with channels in groups of eight: the words transposed as in the 256-bit form, then each
// frame's 24 bytes gathered by one two-source byte permute and written by one 24-byte masked store.
CORVELMK_AVX512 inline LONG CaptureOctets24(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    const __m256i early = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kOctet24Early.data()));
    const __m256i later = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kOctet24Later.data()));
    constexpr __mmask32 kFrameBytes = 0x00FFFFFFu;
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels) * 3;
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        UCHAR* out = client + i * frameBytes;
        for (LONG j = 0; j + 8 <= channels; j += 8) {
            const ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            __m256i first[4];
            __m256i second[4];
            for (int k = 0; k < 4; ++k) {
                first[k] = avx2::Load32(area + k * length);
                second[k] = avx2::Load32(area + (4 + k) * length);
            }
            avx2::Transpose(first[0], first[1], first[2], first[3]);
            avx2::Transpose(second[0], second[1], second[2], second[3]);
            UCHAR* at = out + j * 3;
            for (int k = 0; k < 4; ++k) {
                _mm256_mask_storeu_epi8(at + k * frameBytes, kFrameBytes,
                                        _mm256_permutex2var_epi8(first[k], early, second[k]));
                _mm256_mask_storeu_epi8(at + (4 + k) * frameBytes, kFrameBytes,
                                        _mm256_permutex2var_epi8(first[k], later, second[k]));
            }
        }
    }
    return i;
}

}  // namespace corvelmk::sample_vectors::avx512

#endif
