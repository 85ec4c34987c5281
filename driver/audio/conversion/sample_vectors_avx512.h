// Conversions on AVX-512 (BW, VL and VBMI) for processors that have it; whether to use them is decided once,
// when the driver's image is loaded. Stereo and mono streams go sixteen frames a step on 512-bit vectors, and
// the frames left after the last whole step go through the same step with masked loads and stores, so these
// forms move every frame of a chunk by themselves and touch exactly the client bytes of its frames. The stereo
// loops of whole steps are unrolled to 128 frames: every branch among the steps measurably slows them (256 frames
// as a loop of single steps took 0.7-1.5 ns longer).
// Measured on the processors this runs on: the one-source byte permute, the in-lane byte shuffle and the
// two-source dword permute go at one a cycle, the two-source byte and word permutes at one per two cycles; a
// partly masked store, and a store across two cache lines, cost about twice a plain one. So the steps use the
// former permutes, whole steps load and store without masks, and the 24-bit capture writes whole lines.
#pragma once

#include "driver/audio/conversion/sample_vectors_avx2.h"

#if defined(CORVELMK_SAMPLE_VECTORS_AVX2)
#define CORVELMK_SAMPLE_VECTORS_AVX512 1

#include <array>

#define CORVELMK_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))

namespace corvelmk::sample_vectors::avx512 {

using Bytes64 = std::array<unsigned char, 64>;

// Byte indexes that put bytes `from` + `step` x k .. + count - 1 of a source into bytes `at` .. of word k, the
// other bytes of the word zero where the instruction zeroes a top-bit index (the in-lane shuffle); the permutes
// take a zero mask instead.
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
// Stereo 16-bit, within each 128-bit lane: the low half of each client word into bits 8-23.
constexpr Bytes64 kPlay16Left = [] {
    Bytes64 idx = SpreadBytes(1, 0, 4, 2);
    for (unsigned char& i : idx) i = i == 0x80 ? 0x80 : static_cast<unsigned char>(i % 16);
    return idx;
}();
// Stereo 24-bit, eight frames from each of two loads 32 bytes apart: from the first, the left words of frames
// 0-7 then their right words; from the second, the right words of frames 8-15 then their left words.
constexpr Bytes64 kPlay24First = [] {
    Bytes64 idx{};
    for (int w = 0; w < 16; ++w) {
        for (int c = 0; c < 4; ++c) idx[4 * w + c] = static_cast<unsigned char>(6 * (w % 8) + 3 * (w / 8) + c % 3);
    }
    return idx;
}();
constexpr Bytes64 kPlay24Second = [] {
    Bytes64 idx{};
    for (int w = 0; w < 16; ++w) {
        const int frame = 8 + w % 8;
        for (int c = 0; c < 4; ++c) idx[4 * w + c] = static_cast<unsigned char>(6 * frame + 3 * (1 - w / 8) + c % 3 - 32);
    }
    return idx;
}();
// Mono 24-bit: sample k into word k (the zero mask clears the fourth byte).
constexpr Bytes64 kMono24 = [] {
    Bytes64 idx = SpreadBytes(0, 0, 3, 3);
    for (unsigned char& i : idx) i = i == 0x80 ? 0 : i;
    return idx;
}();
// Capture 8-bit: byte 2 of word k as client byte 2k (left) and 2k + 1 (right), each from its own source.
constexpr Bytes64 kCapture8 = [] {
    Bytes64 idx{};
    for (int j = 0; j < 64; ++j) idx[j] = static_cast<unsigned char>(4 * (j / 2) + 2);
    return idx;
}();
// Capture 24-bit: the 48 client bytes of eight frames from a vector of their left words and their right ones
// (left in words 0-7, or right in words 0-7).
constexpr Bytes64 Capture24Pack(int leftHalf) {
    Bytes64 idx{};
    for (int j = 0; j < 48; ++j) {
        const int half = j % 6 < 3 ? leftHalf : 1 - leftHalf;
        idx[j] = static_cast<unsigned char>(32 * half + 4 * (j / 6) + j % 3);
    }
    return idx;
}
constexpr Bytes64 kCapture24LeftFirst = Capture24Pack(0);
constexpr Bytes64 kCapture24RightFirst = Capture24Pack(1);
// The same for group k (0-3) of eight frames in a run of 32, each byte at its place in the run's three 64-byte
// lines (output byte 48k + j at (48k + j) mod 64); groups 0 and 2 have their left words first, 1 and 3 their
// right words.
constexpr Bytes64 Capture24Line(int k) {
    Bytes64 idx{};
    const Bytes64 pack = Capture24Pack(k % 2);
    for (int j = 0; j < 48; ++j) idx[(48 * k + j) % 64] = pack[j];
    return idx;
}
constexpr Bytes64 kCapture24Lines[4] = {Capture24Line(0), Capture24Line(1), Capture24Line(2), Capture24Line(3)};

// The shifts and the in-lane shuffle written with an all-ones mask: the unmasked intrinsics start from an
// undefined vector, which this compiler reports as used uninitialized.
CORVELMK_AVX512 inline __m512i ShiftRight8(__m512i v) { return _mm512_maskz_srli_epi32(0xFFFF, v, 8); }
CORVELMK_AVX512 inline __m512i ShiftLeft8(__m512i v) { return _mm512_maskz_slli_epi32(0xFFFF, v, 8); }
CORVELMK_AVX512 inline __m512i Shuffle(__m512i v, __m512i idx) { return _mm512_maskz_shuffle_epi8(~0ull, v, idx); }

CORVELMK_AVX512 inline __m512i Indexes(const Bytes64& idx) { return _mm512_loadu_si512(idx.data()); }
CORVELMK_AVX512 inline __m512i Load64(const void* p) { return _mm512_loadu_si512(p); }
CORVELMK_AVX512 inline void Store64(void* p, __m512i v) { _mm512_storeu_si512(p, v); }

// The lowest `count` bits (count 0-64).
constexpr unsigned long long LowBits(LONG count) { return count >= 64 ? ~0ull : (1ull << count) - 1; }

// Stores under a mask of words, bytes or 64-bit words; a plain store where the mask is known to be all ones
// (the whole steps), because a masked store costs more than a plain one here.
[[gnu::always_inline]] CORVELMK_AVX512 inline void StoreWords(void* p, __mmask16 mask, __m512i v) {
    if (__builtin_constant_p(mask) && mask == 0xFFFF) {
        Store64(p, v);
    } else {
        _mm512_mask_storeu_epi32(p, mask, v);
    }
}
[[gnu::always_inline]] CORVELMK_AVX512 inline void StoreBytes(void* p, __mmask64 mask, __m512i v) {
    if (__builtin_constant_p(mask) && mask == ~0ull) {
        Store64(p, v);
    } else {
        _mm512_mask_storeu_epi8(p, mask, v);
    }
}
[[gnu::always_inline]] CORVELMK_AVX512 inline void StoreQuads(void* p, __mmask8 mask, __m512i v) {
    if (__builtin_constant_p(mask) && mask == 0xFF) {
        Store64(p, v);
    } else {
        _mm512_mask_storeu_epi64(p, mask, v);
    }
}

// The fourth byte of every word is zero.
constexpr __mmask64 kLowThreeBytes = 0x7777777777777777ull;
// Only the third byte of every word.
constexpr __mmask64 kThirdByte = 0x4444444444444444ull;
// The even and the odd bytes.
constexpr __mmask64 kEvenBytes = 0x5555555555555555ull;
constexpr __mmask64 kOddBytes = 0xAAAAAAAAAAAAAAAAull;

// Every routine moves frames [0, n) of its chunk; kBytes is the client sample size.
template <int kBytes>
CORVELMK_AVX512 void PlayStereo(ULONG* ring, const UCHAR* client, LONG n, ULONG length);
template <int kBytes>
CORVELMK_AVX512 void CaptureStereo(const ULONG* ring, UCHAR* client, LONG n, ULONG length);

// The frames of the last, partial step (1-15) as a mask of their words.
CORVELMK_AVX512 inline __mmask16 FrameMask(LONG frames) { return static_cast<__mmask16>(LowBits(frames)); }

// 8-bit: a sample in byte 2 plus 128 there, carried into byte 3. A whole step reads 64 client bytes and makes
// 32 frames (a masked load of 32 costs more than it saves); the rest goes sixteen frames at a time under masks.
struct Play8Step {
    __m512i bias;
    [[gnu::always_inline]] CORVELMK_AVX512 void operator()(ULONG* ring, ULONG length, __m512i in, __m512i left,
                                                           __m512i right, __mmask16 frames) const {
        StoreWords(ring, frames, _mm512_add_epi32(_mm512_maskz_permutexvar_epi8(kThirdByte, left, in), bias));
        StoreWords(ring + length, frames, _mm512_add_epi32(_mm512_maskz_permutexvar_epi8(kThirdByte, right, in), bias));
    }
};
template <>
CORVELMK_AVX512 inline void PlayStereo<1>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const Play8Step step{_mm512_set1_epi32(0x00800000)};
    const __m512i left = Indexes(kPlay8Left);
    const __m512i right = Indexes(kPlay8Right);
    const __m512i later = _mm512_set1_epi8(32);
    const __m512i left2 = _mm512_add_epi8(left, later);
    const __m512i right2 = _mm512_add_epi8(right, later);
    LONG i = 0;
#pragma GCC unroll 4
    for (; i + 32 <= n; i += 32) {
        const __m512i in = Load64(client + 2 * i);
        step(ring + i, length, in, left, right, 0xFFFF);
        step(ring + i + 16, length, in, left2, right2, 0xFFFF);
    }
    for (; i < n; i += 16) {
        const LONG frames = n - i < 16 ? n - i : 16;
        step(ring + i, length, _mm512_maskz_loadu_epi8(LowBits(2 * frames), client + 2 * i), left, right,
             FrameMask(frames));
    }
}

// 16-bit: one client word per frame; the left half moves up by a byte shuffle, the right half down by a shift.
struct Play16Step {
    __m512i left, bits;
    CORVELMK_AVX512 void operator()(ULONG* ring, ULONG length, __m512i in, __mmask16 frames) const {
        StoreWords(ring, frames, Shuffle(in, left));
        StoreWords(ring + length, frames, _mm512_and_si512(ShiftRight8(in), bits));
    }
};
template <>
CORVELMK_AVX512 inline void PlayStereo<2>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const Play16Step step{Indexes(kPlay16Left), _mm512_set1_epi32(0x00FFFF00)};
    LONG i = 0;
#pragma GCC unroll 8
    for (; i + 16 <= n; i += 16) step(ring + i, length, Load64(client + 4 * i), 0xFFFF);
    if (i < n) step(ring + i, length, _mm512_maskz_loadu_epi32(FrameMask(n - i), client + 4 * i), FrameMask(n - i));
}

// 24-bit: one byte permute per load gives eight frames' left words and their right words (the right ones first
// from the second load); a blend puts the left words of all sixteen frames together, a shuffle of 128-bit lanes
// the right ones (writing the two 256-bit halves as they are would cost as much: a store of a vector's upper
// half takes a shuffle slot too).
struct Play24Step {
    __m512i first, second;
    [[gnu::always_inline]] CORVELMK_AVX512 void operator()(ULONG* ring, ULONG length, __m512i low, __m512i high,
                                                           __mmask16 frames) const {
        const __m512i a = _mm512_maskz_permutexvar_epi8(kLowThreeBytes, first, low);
        const __m512i b = _mm512_maskz_permutexvar_epi8(kLowThreeBytes, second, high);
        StoreWords(ring, frames, _mm512_mask_blend_epi32(0xFF00, a, b));
        StoreWords(ring + length, frames, _mm512_maskz_shuffle_i64x2(0xFF, a, b, 0x4E));
    }
};
template <>
CORVELMK_AVX512 inline void PlayStereo<3>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const Play24Step step{Indexes(kPlay24First), Indexes(kPlay24Second)};
    LONG i = 0;
#pragma GCC unroll 8
    for (; i + 16 <= n; i += 16) step(ring + i, length, Load64(client + 6 * i), Load64(client + 6 * i + 32), 0xFFFF);
    if (i < n) {
        const LONG bytes = 6 * (n - i);
        const UCHAR* in = client + 6 * i;
        step(ring + i, length, _mm512_maskz_loadu_epi8(LowBits(bytes), in),
             _mm512_maskz_loadu_epi8(bytes > 32 ? LowBits(bytes - 32) : 0, in + 32), FrameMask(n - i));
    }
}

// 32-bit: frames 0-7 in the first load, 8-15 in the second; the left samples are the even words of the pair.
struct Play32Step {
    __m512i even, odd;
    CORVELMK_AVX512 void operator()(ULONG* ring, ULONG length, __m512i low, __m512i high, __mmask16 frames) const {
        low = ShiftRight8(low);
        high = ShiftRight8(high);
        StoreWords(ring, frames, _mm512_permutex2var_epi32(low, even, high));
        StoreWords(ring + length, frames, _mm512_permutex2var_epi32(low, odd, high));
    }
};
template <>
CORVELMK_AVX512 inline void PlayStereo<4>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const Play32Step step{_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30),
                          _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31)};
    LONG i = 0;
#pragma GCC unroll 8
    for (; i + 16 <= n; i += 16) step(ring + i, length, Load64(client + 8 * i), Load64(client + 8 * i + 64), 0xFFFF);
    if (i < n) {
        const __mmask16 frames = FrameMask(n - i);
        const UCHAR* in = client + 8 * i;
        step(ring + i, length, _mm512_maskz_loadu_epi64(static_cast<__mmask8>(frames), in),
             _mm512_maskz_loadu_epi64(static_cast<__mmask8>(frames >> 8), in + 64), frames);
    }
}

// Mono: sixteen words from sixteen samples, written to the pair's two areas. Whole steps read exactly their
// samples with plain loads (16, 32 or 64 bytes; 24-bit ones 64 bytes while at least 64 are left), the rest
// under a mask.
CORVELMK_AVX512 inline void StoreBoth(ULONG* ring, ULONG length, __m512i words, __mmask16 frames) {
    StoreWords(ring, frames, words);
    StoreWords(ring + length, frames, words);
}
// kWhole: all sixteen samples (and, for 24 bits, the next sixteen bytes) may be read.
template <int kBytes, bool kWhole>
[[gnu::always_inline]] CORVELMK_AVX512 inline __m512i MonoWords(const UCHAR* p, LONG frames) {
    const __mmask16 mask = kWhole ? 0xFFFF : FrameMask(frames);
    if constexpr (kBytes == 1) {
        const __m128i in = kWhole ? Load16(p) : _mm_maskz_loadu_epi8(mask, p);
        const __m512i words = _mm512_add_epi32(_mm512_maskz_cvtepu8_epi32(0xFFFF, in), _mm512_set1_epi32(128));
        return _mm512_maskz_slli_epi32(0xFFFF, words, 16);
    } else if constexpr (kBytes == 2) {
        const __m256i in = kWhole ? avx2::Load32(p) : _mm256_maskz_loadu_epi16(mask, p);
        return ShiftLeft8(_mm512_maskz_cvtepu16_epi32(0xFFFF, in));
    } else if constexpr (kBytes == 3) {
        const __m512i in = kWhole ? Load64(p) : _mm512_maskz_loadu_epi8(LowBits(3 * frames), p);
        return _mm512_maskz_permutexvar_epi8(kLowThreeBytes, Indexes(kMono24), in);
    } else {
        return ShiftRight8(kWhole ? Load64(p) : _mm512_maskz_loadu_epi32(mask, p));
    }
}
template <int kBytes>
CORVELMK_AVX512 inline void PlayMono(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    // A whole 24-bit step reads 64 bytes for its 48.
    constexpr LONG kReach = kBytes == 3 ? 22 : 16;
    LONG i = 0;
    for (; i + kReach <= n; i += 16) StoreBoth(ring + i, length, MonoWords<kBytes, true>(client + kBytes * i, 16), 0xFFFF);
    for (; i < n; i += 16) {
        const LONG frames = n - i < 16 ? n - i : 16;
        StoreBoth(ring + i, length, MonoWords<kBytes, false>(client + kBytes * i, frames), FrameMask(frames));
    }
}
// Capture: the left and right words of sixteen frames (of fewer in the last step, read under a mask so that no
// word past the chunk is touched) into their client bytes.
template <class Step>
CORVELMK_AVX512 inline void CaptureFrames(const Step& step, const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
#pragma GCC unroll 8
    for (; i + 16 <= n; i += 16) step(client + Step::kFrameBytes * i, Load64(ring + i), Load64(ring + length + i), 16);
    if (i < n) {
        const __mmask16 frames = FrameMask(n - i);
        step(client + Step::kFrameBytes * i, _mm512_maskz_loadu_epi32(frames, ring + i),
             _mm512_maskz_loadu_epi32(frames, ring + length + i), n - i);
    }
}

// 8-bit: byte 2 of each word to its client byte, top bit inverted (the -128).
struct Capture8Step {
    static constexpr LONG kFrameBytes = 2;
    __m512i pick, flip;
    CORVELMK_AVX512 void operator()(UCHAR* out, __m512i left, __m512i right, LONG frames) const {
        const __m512i bytes =
            _mm512_mask_permutexvar_epi8(_mm512_maskz_permutexvar_epi8(kEvenBytes, pick, left), kOddBytes, pick, right);
        _mm512_mask_storeu_epi8(out, LowBits(2 * frames), _mm512_xor_si512(bytes, flip));
    }
};
// 32 frames are one whole 64-byte line: the bytes of their four vectors are merged into one by masked permutes
// (the indexes repeat every 32 bytes) and written with one plain store.
template <>
CORVELMK_AVX512 inline void CaptureStereo<1>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    constexpr __mmask64 kLowHalf = 0x00000000FFFFFFFFull;
    const __m512i pick = Indexes(kCapture8);
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    LONG i = 0;
#pragma GCC unroll 4
    for (; i + 32 <= n; i += 32) {
        const ULONG* left = ring + i;
        const ULONG* right = ring + length + i;
        __m512i bytes = _mm512_maskz_permutexvar_epi8(kEvenBytes & kLowHalf, pick, Load64(left));
        bytes = _mm512_mask_permutexvar_epi8(bytes, kOddBytes & kLowHalf, pick, Load64(right));
        bytes = _mm512_mask_permutexvar_epi8(bytes, kEvenBytes & ~kLowHalf, pick, Load64(left + 16));
        bytes = _mm512_mask_permutexvar_epi8(bytes, kOddBytes & ~kLowHalf, pick, Load64(right + 16));
        Store64(client + 2 * i, _mm512_xor_si512(bytes, flip));
    }
    CaptureFrames(Capture8Step{pick, flip}, ring + i, client + 2 * i, n - i, length);
}

// 16-bit: bits 8-23 of the left word down into the low half, of the right word up into the high half.
struct Capture16Step {
    static constexpr LONG kFrameBytes = 4;
    CORVELMK_AVX512 void operator()(UCHAR* out, __m512i left, __m512i right, LONG frames) const {
        const __m512i words = _mm512_mask_blend_epi16(0xAAAAAAAAu, ShiftRight8(left), ShiftLeft8(right));
        StoreWords(out, FrameMask(frames), words);
    }
};
template <>
CORVELMK_AVX512 inline void CaptureStereo<2>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    CaptureFrames(Capture16Step{}, ring, client, n, length);
}

// 24-bit: eight frames' left and right words side by side in one vector (a 256-bit half inserted straight from
// the ring, which the load ports do), each vector's 48 client bytes gathered by one byte permute. The first
// store's last sixteen bytes are overwritten by the second; a whole step's second store writes sixteen bytes
// past its frames, which the next step overwrites, so it is masked to its frames unless three more follow.
CORVELMK_AVX512 inline void Capture24Whole(const __m512i& leftFirst, const __m512i& rightFirst, UCHAR* out,
                                           const ULONG* left, const ULONG* right, bool last) {
    const __m512i words = Load64(left);
    const __m512i early = _mm512_maskz_inserti64x4(0xFF, words, avx2::Load32(right), 1);
    const __m512i late = _mm512_maskz_inserti64x4(0xFF, words, avx2::Load32(right + 8), 0);
    Store64(out, _mm512_maskz_permutexvar_epi8(~0ull, leftFirst, early));
    const __m512i second = _mm512_maskz_permutexvar_epi8(~0ull, rightFirst, late);
    if (last) {
        _mm512_mask_storeu_epi8(out + 48, LowBits(48), second);
    } else {
        Store64(out + 48, second);
    }
}
CORVELMK_AVX512 inline void Capture24Part(const __m512i& leftFirst, const __m512i& rightFirst, UCHAR* out,
                                          const ULONG* left, const ULONG* right, LONG frames) {
    const __mmask16 mask = FrameMask(frames);
    const __m512i words = _mm512_maskz_loadu_epi32(mask, left);
    const __m512i early = _mm512_maskz_inserti64x4(0xFF, words, _mm256_maskz_loadu_epi32(static_cast<__mmask8>(mask), right), 1);
    const __m512i late = _mm512_maskz_inserti64x4(0xFF, words, _mm256_maskz_loadu_epi32(static_cast<__mmask8>(mask >> 8), right + 8), 0);
    const LONG bytes = 6 * frames;
    _mm512_mask_storeu_epi8(out, LowBits(bytes < 48 ? bytes : 48), _mm512_maskz_permutexvar_epi8(~0ull, leftFirst, early));
    if (bytes > 48) _mm512_mask_storeu_epi8(out + 48, LowBits(bytes - 48), _mm512_maskz_permutexvar_epi8(~0ull, rightFirst, late));
}
// 32 frames are three whole 64-byte lines: their four groups of eight frames are gathered each at its place in
// the lines and blended, so every line is written once and, where the client is aligned, without a split.
struct Capture24Run {
    __m512i line[4];
    CORVELMK_AVX512 void operator()(UCHAR* out, const ULONG* left, const ULONG* right) const {
        const __m512i early = Load64(left);
        const __m512i late = Load64(left + 16);
        const __m512i p0 = _mm512_maskz_permutexvar_epi8(
            ~0ull, line[0], _mm512_maskz_inserti64x4(0xFF, early, avx2::Load32(right), 1));
        const __m512i p1 = _mm512_maskz_permutexvar_epi8(
            ~0ull, line[1], _mm512_maskz_inserti64x4(0xFF, early, avx2::Load32(right + 8), 0));
        const __m512i p2 = _mm512_maskz_permutexvar_epi8(
            ~0ull, line[2], _mm512_maskz_inserti64x4(0xFF, late, avx2::Load32(right + 16), 1));
        const __m512i p3 = _mm512_maskz_permutexvar_epi8(
            ~0ull, line[3], _mm512_maskz_inserti64x4(0xFF, late, avx2::Load32(right + 24), 0));
        Store64(out, _mm512_mask_blend_epi8(0xFFFF000000000000ull, p0, p1));
        Store64(out + 64, _mm512_mask_blend_epi8(0xFFFFFFFF00000000ull, p1, p2));
        Store64(out + 128, _mm512_mask_blend_epi8(0xFFFFFFFFFFFF0000ull, p2, p3));
    }
};
template <>
CORVELMK_AVX512 inline void CaptureStereo<3>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const Capture24Run run{{Indexes(kCapture24Lines[0]), Indexes(kCapture24Lines[1]), Indexes(kCapture24Lines[2]),
                            Indexes(kCapture24Lines[3])}};
    LONG i = 0;
#pragma GCC unroll 4
    for (; i + 32 <= n; i += 32) run(client + 6 * i, ring + i, ring + length + i);
    const __m512i leftFirst = Indexes(kCapture24LeftFirst);
    const __m512i rightFirst = Indexes(kCapture24RightFirst);
    for (; i + 16 <= n; i += 16) {
        Capture24Whole(leftFirst, rightFirst, client + 6 * i, ring + i, ring + length + i, i + 19 > n);
    }
    if (i < n) Capture24Part(leftFirst, rightFirst, client + 6 * i, ring + i, ring + length + i, n - i);
}

// 32-bit: client words of frames 0-7 take left word k and right word k in turn, frames 8-15 the same from
// word 8 on.
struct Capture32Step {
    static constexpr LONG kFrameBytes = 8;
    __m512i low, high;
    CORVELMK_AVX512 void operator()(UCHAR* out, __m512i left, __m512i right, LONG frames) const {
        left = ShiftLeft8(left);
        right = ShiftLeft8(right);
        const __mmask16 mask = FrameMask(frames);
        StoreQuads(out, static_cast<__mmask8>(mask), _mm512_permutex2var_epi32(left, low, right));
        StoreQuads(out + 64, static_cast<__mmask8>(mask >> 8), _mm512_permutex2var_epi32(left, high, right));
    }
};
template <>
CORVELMK_AVX512 inline void CaptureStereo<4>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const Capture32Step step{_mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23),
                             _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31)};
    CaptureFrames(step, ring, client, n, length);
}

}  // namespace corvelmk::sample_vectors::avx512

#endif
