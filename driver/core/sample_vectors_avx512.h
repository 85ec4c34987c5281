// Conversions on AVX-512 (BW, VL and VBMI) for processors that have it; whether to use them is decided once,
// when the driver's image is loaded. Stereo and mono streams go sixteen frames a step on 512-bit vectors: one
// byte or word permute gathers a whole channel's words (or a whole run of client bytes), where the 256-bit forms
// need several shuffles. Like the other vector forms they return how many frames they moved and touch exactly
// the client bytes of those frames; the narrower forms finish the rest.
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

// Byte indexes that put byte `from` + `step` x k of a source into byte `at` of word k, the other bytes of the
// word zero (an index with its top bit set selects zero in the in-lane shuffle; the permutes take a zero mask).
constexpr Bytes64 SpreadBytes(int at, int from, int step, int count) {
    Bytes64 idx{};
    for (int k = 0; k < 16; ++k) {
        for (int c = 0; c < 4; ++c) idx[4 * k + c] = 0x80;
        for (int c = 0; c < count; ++c) idx[4 * k + at + c] = static_cast<unsigned char>(from + step * k + c);
    }
    return idx;
}
// Stereo 8-bit: the left (even) and right (odd) bytes of sixteen frames into byte 2 of their words.
constexpr Bytes64 kPlay8Left = SpreadBytes(2, 0, 2, 1);
constexpr Bytes64 kPlay8Right = SpreadBytes(2, 1, 2, 1);
// Stereo 16-bit, per 128-bit lane: the low and the high half of each client word into bits 8-23.
constexpr Bytes64 kPlay16Left = [] {
    Bytes64 idx = SpreadBytes(1, 0, 4, 2);
    for (int k = 0; k < 64; ++k) idx[k] = idx[k] == 0x80 ? 0x80 : static_cast<unsigned char>(idx[k] % 16);
    return idx;
}();
// Back: byte 2 of left word k and of right word k (second source) as client bytes 2k and 2k + 1.
constexpr Bytes64 kCapture8 = [] {
    Bytes64 idx{};
    for (int k = 0; k < 16; ++k) {
        idx[2 * k] = static_cast<unsigned char>(4 * k + 2);
        idx[2 * k + 1] = static_cast<unsigned char>(64 + 4 * k + 2);
    }
    return idx;
}();
// Bytes 1-2 of left word k and of right word k as client word k.
constexpr Bytes64 kCapture16 = [] {
    Bytes64 idx{};
    for (int k = 0; k < 16; ++k) {
        idx[4 * k] = static_cast<unsigned char>(4 * k + 1);
        idx[4 * k + 1] = static_cast<unsigned char>(4 * k + 2);
        idx[4 * k + 2] = static_cast<unsigned char>(64 + 4 * k + 1);
        idx[4 * k + 3] = static_cast<unsigned char>(64 + 4 * k + 2);
    }
    return idx;
}();

// The shifts and the in-lane shuffle written with an all-ones mask: the unmasked intrinsics start from an
// undefined vector, which this compiler reports as used uninitialized.
CORVELMK_AVX512 inline __m512i ShiftRight8(__m512i v) { return _mm512_maskz_srli_epi32(0xFFFF, v, 8); }
CORVELMK_AVX512 inline __m512i ShiftLeft8(__m512i v) { return _mm512_maskz_slli_epi32(0xFFFF, v, 8); }
CORVELMK_AVX512 inline __m512i ShiftLeft16(__m512i v) { return _mm512_maskz_slli_epi32(0xFFFF, v, 16); }
CORVELMK_AVX512 inline __m512i Shuffle(__m512i v, __m512i idx) { return _mm512_maskz_shuffle_epi8(~0ull, v, idx); }

CORVELMK_AVX512 inline __m512i Indexes(const Bytes64& idx) { return _mm512_loadu_si512(idx.data()); }
CORVELMK_AVX512 inline __m512i Load64(const void* p) { return _mm512_loadu_si512(p); }
CORVELMK_AVX512 inline void Store64(void* p, __m512i v) { _mm512_storeu_si512(p, v); }

// The fourth byte of every word is zero.
constexpr __mmask64 kLowThreeBytes = 0x7777777777777777ull;
// Only the third byte of every word.
constexpr __mmask64 kThirdByte = 0x4444444444444444ull;

// Sixteen frames a step; kBytes is the client sample size.
template <int kBytes>
CORVELMK_AVX512 LONG PlayStereo(ULONG* ring, const UCHAR* client, LONG n, ULONG length);
template <int kBytes>
CORVELMK_AVX512 LONG PlayMono(ULONG* ring, const UCHAR* client, LONG n, ULONG length);
template <int kBytes>
CORVELMK_AVX512 LONG CaptureStereo(const ULONG* ring, UCHAR* client, LONG n, ULONG length);

// 8-bit: a sample in byte 2 plus 128 there, carried into byte 3.
template <>
CORVELMK_AVX512 inline LONG PlayStereo<1>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m512i left = Indexes(kPlay8Left);
    const __m512i right = Indexes(kPlay8Right);
    const __m512i bias = _mm512_set1_epi32(0x00800000);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i in = _mm512_maskz_loadu_epi8(0xFFFFFFFFull, client + 2 * i);
        Store64(ring + i, _mm512_add_epi32(_mm512_maskz_permutexvar_epi8(kThirdByte, left, in), bias));
        Store64(ring + length + i, _mm512_add_epi32(_mm512_maskz_permutexvar_epi8(kThirdByte, right, in), bias));
    }
    return i;
}

// 16-bit: one client word per frame; the left half moves up by a byte shuffle, the right half down by a shift.
template <>
CORVELMK_AVX512 inline LONG PlayStereo<2>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m512i left = Indexes(kPlay16Left);
    const __m512i bits = _mm512_set1_epi32(0x00FFFF00);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i in = Load64(client + 4 * i);
        Store64(ring + i, Shuffle(in, left));
        Store64(ring + length + i, _mm512_and_si512(ShiftRight8(in), bits));
    }
    return i;
}

template <>
CORVELMK_AVX512 inline LONG PlayStereo<3>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m512i left = Indexes(kPlay24Left);
    const __m512i right = Indexes(kPlay24Right);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const UCHAR* in = client + 6 * i;
        const __m512i first = Load64(in);
        const __m512i second = Load64(in + 32);
        Store64(ring + i, _mm512_maskz_permutex2var_epi8(kLowThreeBytes, first, left, second));
        Store64(ring + length + i, _mm512_maskz_permutex2var_epi8(kLowThreeBytes, first, right, second));
    }
    return i;
}

// Frames 0-7 in the first source, 8-15 in the second: the left samples are the even words of the pair.
template <>
CORVELMK_AVX512 inline LONG PlayStereo<4>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const UCHAR* in = client + 8 * i;
        const __m512i first = ShiftRight8(Load64(in));
        const __m512i second = ShiftRight8(Load64(in + 64));
        Store64(ring + i, _mm512_permutex2var_epi32(first, even, second));
        Store64(ring + length + i, _mm512_permutex2var_epi32(first, odd, second));
    }
    return i;
}

template <>
CORVELMK_AVX512 inline LONG PlayMono<1>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m512i bias = _mm512_set1_epi32(128);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i words = ShiftLeft16(_mm512_add_epi32(_mm512_maskz_cvtepu8_epi32(0xFFFF, sample_vectors::Load16(client + i)), bias));
        Store64(ring + i, words);
        Store64(ring + length + i, words);
    }
    return i;
}

template <>
CORVELMK_AVX512 inline LONG PlayMono<2>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i words = ShiftLeft8(_mm512_maskz_cvtepu16_epi32(0xFFFF, avx2::Load32(client + 2 * i)));
        Store64(ring + i, words);
        Store64(ring + length + i, words);
    }
    return i;
}

// Sixteen mono samples are 48 bytes: the masked load reads exactly those (a masked-off byte is never touched).
template <>
CORVELMK_AVX512 inline LONG PlayMono<3>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m512i pick = Indexes(kMono24);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i in = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, client + 3 * i);
        const __m512i words = _mm512_maskz_permutexvar_epi8(kLowThreeBytes, pick, in);
        Store64(ring + i, words);
        Store64(ring + length + i, words);
    }
    return i;
}

template <>
CORVELMK_AVX512 inline LONG PlayMono<4>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i words = ShiftRight8(Load64(client + 4 * i));
        Store64(ring + i, words);
        Store64(ring + length + i, words);
    }
    return i;
}

// Sixteen frames are 32 bytes: the low half of one two-source byte permute, top bits inverted (the -128),
// written by a masked store.
template <>
CORVELMK_AVX512 inline LONG CaptureStereo<1>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const __m512i pick = Indexes(kCapture8);
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i bytes = _mm512_permutex2var_epi8(Load64(ring + i), pick, Load64(ring + length + i));
        _mm512_mask_storeu_epi8(client + 2 * i, 0xFFFFFFFFull, _mm512_xor_si512(bytes, flip));
    }
    return i;
}

template <>
CORVELMK_AVX512 inline LONG CaptureStereo<2>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const __m512i pick = Indexes(kCapture16);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        Store64(client + 4 * i, _mm512_permutex2var_epi8(Load64(ring + i), pick, Load64(ring + length + i)));
    }
    return i;
}

template <>
CORVELMK_AVX512 inline LONG CaptureStereo<3>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const __m512i head = Indexes(kCapture24Head);
    const __m512i tail = Indexes(kCapture24Tail);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i left = Load64(ring + i);
        const __m512i right = Load64(ring + length + i);
        UCHAR* out = client + 6 * i;
        // Bytes 32-95, then 0-63 over them: two whole stores, nothing written past the sixteenth frame.
        Store64(out + 32, _mm512_permutex2var_epi8(left, tail, right));
        Store64(out, _mm512_permutex2var_epi8(left, head, right));
    }
    return i;
}

// Client words of frames 0-7 take left word k and right word k in turn, frames 8-15 the same from word 8 on.
template <>
CORVELMK_AVX512 inline LONG CaptureStereo<4>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i left = ShiftLeft8(Load64(ring + i));
        const __m512i right = ShiftLeft8(Load64(ring + length + i));
        UCHAR* out = client + 8 * i;
        Store64(out, _mm512_permutex2var_epi32(left, low, right));
        Store64(out + 64, _mm512_permutex2var_epi32(left, high, right));
    }
    return i;
}

}  // namespace corvelmk::sample_vectors::avx512

#endif
