// Vector forms of the sample conversions, on SSE2 (every x86-64 processor has it). Each helper moves the frames
// it can in whole vectors and returns how many it moved; the scalar conversions in sample_conversion.cpp finish
// the rest, so the arithmetic has one reference. Loads and stores touch exactly the client bytes of the frames
// they move: a client buffer may end right after the last frame.
#pragma once

#if defined(__SSE2__)
#define CORVELMK_SAMPLE_VECTORS 1

#include "driver/core/audio_model/channel_groups.h"

#include <emmintrin.h>

#include <cstring>

namespace corvelmk::sample_vectors {

inline __m128i Load4(const UCHAR* p) {
    int v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}
inline void Store4(UCHAR* p, __m128i v) {
    const int x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, sizeof x);
}
inline __m128i Load8(const UCHAR* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(UCHAR* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Four client samples <-> four ring words, one sample kind each: ToWords reads 4 x kBytes client bytes,
// FromWords writes exactly as many.
struct Words8 {
    static constexpr LONG kBytes = 1;
    static __m128i ToWords(const UCHAR* p) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i u = _mm_unpacklo_epi16(_mm_unpacklo_epi8(Load4(p), zero), zero);
        return _mm_slli_epi32(_mm_add_epi32(u, _mm_set1_epi32(128)), 16);
    }
    // Bits 16-23 with the top bit inverted: (word >> 16) - 128 in its low byte.
    static void FromWords(__m128i w, UCHAR* p) {
        const __m128i b = _mm_xor_si128(_mm_and_si128(_mm_srli_epi32(w, 16), _mm_set1_epi32(0xFF)),
                                        _mm_set1_epi32(0x80));
        const __m128i words = _mm_packs_epi32(b, b);
        Store4(p, _mm_packus_epi16(words, words));
    }
};

struct Words16 {
    static constexpr LONG kBytes = 2;
    static __m128i ToWords(const UCHAR* p) {
        return _mm_srli_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), Load8(p)), 8);
    }
    // Bits 8-23, sign-extended first so the signed pack keeps them as they are.
    static void FromWords(__m128i w, UCHAR* p) {
        const __m128i s = _mm_srai_epi32(_mm_slli_epi32(w, 8), 16);
        Store8(p, _mm_packs_epi32(s, s));
    }
};

struct Words24 {
    static constexpr LONG kBytes = 3;
    // Samples at bytes 0, 3, 6 and 9 of twelve.
    static __m128i ToWords(const UCHAR* p) {
        const __m128i v = _mm_unpacklo_epi64(Load8(p), Load4(p + 8));
        const __m128i s01 = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
        const __m128i s23 = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
        return _mm_and_si128(_mm_unpacklo_epi64(s01, s23), _mm_set1_epi32(0x00FFFFFF));
    }
    // Each 64-bit half packs its two samples into six bytes; the upper six then follow the lower.
    static void FromWords(__m128i w, UCHAR* p) {
        const __m128i m = _mm_and_si128(w, _mm_set1_epi32(0x00FFFFFF));
        const __m128i lowHalves = _mm_and_si128(m, _mm_set_epi32(0, -1, 0, -1));
        const __m128i pairs = _mm_or_si128(lowHalves, _mm_srli_epi64(_mm_xor_si128(m, lowHalves), 8));
        const __m128i bytes = _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
        Store8(p, bytes);
        Store4(p + 8, _mm_srli_si128(bytes, 8));
    }
};

struct Words32 {
    static constexpr LONG kBytes = 4;
    static __m128i ToWords(const UCHAR* p) { return _mm_srli_epi32(Load16(p), 8); }
    static void FromWords(__m128i w, UCHAR* p) { Store16(p, _mm_slli_epi32(w, 8)); }
};

inline void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i ab01 = _mm_unpacklo_epi32(a, b);
    const __m128i cd01 = _mm_unpacklo_epi32(c, d);
    const __m128i ab23 = _mm_unpackhi_epi32(a, b);
    const __m128i cd23 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab01, cd01);
    b = _mm_unpackhi_epi64(ab01, cd01);
    c = _mm_unpacklo_epi64(ab23, cd23);
    d = _mm_unpackhi_epi64(ab23, cd23);
}

// Left and right words of four frames out of two vectors of two frames each.
inline void Deinterleave(__m128i a, __m128i b, __m128i& left, __m128i& right) {
    const __m128 fa = _mm_castsi128_ps(a);
    const __m128 fb = _mm_castsi128_ps(b);
    left = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    right = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
}

// One channel's samples into its own area and the next one.
template <class W>
LONG PlayMono(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i w = W::ToWords(client + i * W::kBytes);
        Store16(ring + i, w);
        Store16(ring + length + i, w);
    }
    return i;
}

template <>
inline LONG PlayMono<Words16>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m128i zero = _mm_setzero_si128();
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = Load16(client + 2 * i);
        const __m128i lo = _mm_srli_epi32(_mm_unpacklo_epi16(zero, v), 8);
        const __m128i hi = _mm_srli_epi32(_mm_unpackhi_epi16(zero, v), 8);
        Store16(ring + i, lo);
        Store16(ring + i + 4, hi);
        Store16(ring + length + i, lo);
        Store16(ring + length + i + 4, hi);
    }
    return i;
}

template <class W>
LONG PlayStereo(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        const UCHAR* in = client + 2 * i * W::kBytes;
        __m128i left, right;
        Deinterleave(W::ToWords(in), W::ToWords(in + 4 * W::kBytes), left, right);
        Store16(ring + i, left);
        Store16(ring + length + i, right);
    }
    return i;
}

// A stereo 16-bit frame is one 32-bit client word: the left sample moves up, the right one down, into bits 8-23.
template <>
inline LONG PlayStereo<Words16>(ULONG* ring, const UCHAR* client, LONG n, ULONG length) {
    const __m128i bits = _mm_set1_epi32(0x00FFFF00);
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i v = Load16(client + 4 * i);
        Store16(ring + i, _mm_srli_epi32(_mm_slli_epi32(v, 16), 8));
        Store16(ring + length + i, _mm_and_si128(_mm_srli_epi32(v, 8), bits));
    }
    return i;
}

template <class W>
LONG CaptureStereo(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i left = Load16(ring + i);
        const __m128i right = Load16(ring + length + i);
        UCHAR* out = client + 2 * i * W::kBytes;
        W::FromWords(_mm_unpacklo_epi32(left, right), out);
        W::FromWords(_mm_unpackhi_epi32(left, right), out + 4 * W::kBytes);
    }
    return i;
}

// Bits 8-23 of the left word as the low half of the client word, those of the right word as its high half.
template <>
inline LONG CaptureStereo<Words16>(const ULONG* ring, UCHAR* client, LONG n, ULONG length) {
    const __m128i low = _mm_set1_epi32(0x0000FFFF);
    const __m128i high = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i left = _mm_and_si128(_mm_srli_epi32(Load16(ring + i), 8), low);
        const __m128i right = _mm_and_si128(_mm_slli_epi32(Load16(ring + length + i), 8), high);
        Store16(client + 4 * i, _mm_or_si128(left, right));
    }
    return i;
}

// Streams of four channels or more: tiles of four frames by four channels, transposed between the client's
// frame order and the ring's channel areas. Channels past the last whole group of four are left to the caller.
template <class W>
LONG PlayTiles(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels) * W::kBytes;
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        const UCHAR* in = client + i * frameBytes;
        for (LONG j = 0; j + 4 <= channels; j += 4) {
            const UCHAR* at = in + j * W::kBytes;
            __m128i a = W::ToWords(at);
            __m128i b = W::ToWords(at + frameBytes);
            __m128i c = W::ToWords(at + 2 * frameBytes);
            __m128i d = W::ToWords(at + 3 * frameBytes);
            Transpose(a, b, c, d);
            ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            Store16(area, a);
            Store16(area + length, b);
            Store16(area + 2 * length, c);
            Store16(area + 3 * length, d);
        }
    }
    return i;
}

template <class W>
LONG CaptureTiles(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    const SIZE_T frameBytes = static_cast<SIZE_T>(channels) * W::kBytes;
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        UCHAR* out = client + i * frameBytes;
        for (LONG j = 0; j + 4 <= channels; j += 4) {
            const ULONG* area = ring + static_cast<SIZE_T>(j) * length + i;
            __m128i a = Load16(area);
            __m128i b = Load16(area + length);
            __m128i c = Load16(area + 2 * length);
            __m128i d = Load16(area + 3 * length);
            Transpose(a, b, c, d);
            UCHAR* at = out + j * W::kBytes;
            W::FromWords(a, at);
            W::FromWords(b, at + frameBytes);
            W::FromWords(c, at + 2 * frameBytes);
            W::FromWords(d, at + 3 * frameBytes);
        }
    }
    return i;
}

}  // namespace corvelmk::sample_vectors

#endif  // __SSE2__
