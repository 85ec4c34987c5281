// Captures of streams whose channels come in groups of eight, on AVX-512: the ring's channel areas transposed
// into the client's frames.
//
// Sixteen frames of eight channels a step, every store a whole 64 bytes of the client's frames. Shuffles all run
// on one port, and the two-source byte permute takes two turns of it, so the samples are first packed within
// words by shifts or rotations and bit-wise selects (which run beside the shuffles), and only whole words are
// permuted. The forms lean on the frame being the group (eight channels); wider streams are left to the 256-bit
// forms.
#pragma once

#include "driver/audio/conversion/sample_vectors_avx512_octets.h"

#if defined(CORVELMK_SAMPLE_VECTORS_AVX512)

namespace corvelmk::sample_vectors::avx512 {

// Bit-wise select (ternlog): a ? b : c.
constexpr int kSelect = 0xCA;

CORVELMK_AVX512 inline __m512i CaptureOctetWords(const std::array<int, 16>& idx) {
    return _mm512_loadu_si512(idx.data());
}

// 8-bit: the samples of channels 4h-4h+3 of one frame make one word (byte 2 of each area's word moved to byte
// k of it for channel 4h + k, by shifts and bit-wise selects); one dword permute of the two words of each frame
// then gives eight frames, 64 client bytes. The top bits are inverted last (the -128).
constexpr std::array<int, 16> CaptureOctet8Frames(int m) {
    std::array<int, 16> idx{};
    for (int d = 0; d < 16; ++d) idx[d] = 16 * (d % 2) + 8 * m + d / 2;
    return idx;
}
constexpr std::array<int, 16> kCaptureOctet8Frames[2] = {CaptureOctet8Frames(0), CaptureOctet8Frames(1)};

template <>
CORVELMK_AVX512 inline LONG CaptureOctets<1>(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    if (channels != 8) return 0;
    const __m512i frames[2] = {CaptureOctetWords(kCaptureOctet8Frames[0]),
                               CaptureOctetWords(kCaptureOctet8Frames[1])};
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    const __m512i second = _mm512_set1_epi32(0x0000FF00);
    const __m512i fourth = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
    const __m512i lowHalf = _mm512_set1_epi32(0x0000FFFF);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512i quads[2];
#pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            const ULONG* area = ring + static_cast<SIZE_T>(4 * h) * length + i;
            const __m512i low = _mm512_ternarylogic_epi32(second, ShiftRight8(Load64(area + length)),
                                                          _mm512_maskz_srli_epi32(0xFFFF, Load64(area), 16), kSelect);
            const __m512i high = _mm512_ternarylogic_epi32(fourth, ShiftLeft8(Load64(area + 3 * length)),
                                                           Load64(area + 2 * length), kSelect);
            quads[h] = _mm512_ternarylogic_epi32(lowHalf, low, high, kSelect);
        }
        UCHAR* out = client + 8 * i;
        Store64(out, _mm512_xor_si512(_mm512_permutex2var_epi32(quads[0], frames[0], quads[1]), flip));
        Store64(out + 64, _mm512_xor_si512(_mm512_permutex2var_epi32(quads[0], frames[1], quads[1]), flip));
    }
    return i;
}

// 16-bit: a word holds the samples of a channel pair (bits 8-23 of each area's word, put side by side by two
// shifts and a select). Two permutes of whole words then transpose the four pairs of sixteen frames: the first
// takes eight frames of two pairs, the second four frames of all four pairs, which is 64 client bytes.
constexpr std::array<int, 16> CaptureOctet16Halves(int m) {
    std::array<int, 16> idx{};
    for (int d = 0; d < 16; ++d) idx[d] = 16 * (d / 8) + 8 * m + d % 8;
    return idx;
}
constexpr std::array<int, 16> CaptureOctet16Frames(int s) {
    std::array<int, 16> idx{};
    for (int d = 0; d < 16; ++d) {
        const int f = d / 4;
        const int p = d % 4;
        idx[d] = 16 * (p / 2) + 8 * (p % 2) + 4 * s + f;
    }
    return idx;
}
constexpr std::array<int, 16> kCaptureOctet16Halves[2] = {CaptureOctet16Halves(0), CaptureOctet16Halves(1)};
constexpr std::array<int, 16> kCaptureOctet16Frames[2] = {CaptureOctet16Frames(0), CaptureOctet16Frames(1)};

template <>
CORVELMK_AVX512 inline LONG CaptureOctets<2>(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    if (channels != 8) return 0;
    const __m512i halves[2] = {CaptureOctetWords(kCaptureOctet16Halves[0]),
                               CaptureOctetWords(kCaptureOctet16Halves[1])};
    const __m512i frames[2] = {CaptureOctetWords(kCaptureOctet16Frames[0]),
                               CaptureOctetWords(kCaptureOctet16Frames[1])};
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512i pairs[4];
#pragma GCC unroll 8
        for (int p = 0; p < 4; ++p) {
            const ULONG* area = ring + static_cast<SIZE_T>(2 * p) * length + i;
            pairs[p] = _mm512_ternarylogic_epi32(high, ShiftLeft8(Load64(area + length)), ShiftRight8(Load64(area)),
                                                 kSelect);
        }
        UCHAR* out = client + 16 * i;
#pragma GCC unroll 8
        for (int m = 0; m < 2; ++m) {
            const __m512i low = _mm512_permutex2var_epi32(pairs[0], halves[m], pairs[1]);
            const __m512i upper = _mm512_permutex2var_epi32(pairs[2], halves[m], pairs[3]);
            Store64(out + 128 * m, _mm512_permutex2var_epi32(low, frames[0], upper));
            Store64(out + 128 * m + 64, _mm512_permutex2var_epi32(low, frames[1], upper));
        }
    }
    return i;
}

// 24-bit: the four channels of a half frame packed into three words (a rotation or shift and a bit-wise select
// each), so a frame is six words: three vectors of sixteen words for channels 0-3, three for 4-7. Word e of the
// k-th store of a step is the packed word e + k modulo 3 (16 is 1 modulo 3), so one permute of the two vectors
// of that word, for the eight frames of three stores, puts every word where one of those stores takes it; each
// store is then two blends of three such vectors.
struct CaptureOctet24Spread {
    std::array<int, 16> idx[2][3];  // [frames 0-7, 8-15][packed word]
    __mmask16 take[6][3];           // [store][packed word]: the store's words from that vector
};
constexpr CaptureOctet24Spread kCaptureOctet24 = [] {
    CaptureOctet24Spread spread{};
    for (int k = 0; k < 6; ++k) {
        for (int e = 0; e < 16; ++e) {
            const int word = 16 * k + e;  // of the step's 96
            const int f = word / 6;
            const int h = word % 6 / 3;
            const int j = word % 3;
            spread.idx[k / 3][j][e] = 16 * h + f;
            spread.take[k][j] = static_cast<__mmask16>(spread.take[k][j] | 1u << e);
        }
    }
    return spread;
}();

template <>
CORVELMK_AVX512 inline LONG CaptureOctets<3>(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    if (channels != 8) return 0;
    __m512i spread[2][3];
#pragma GCC unroll 8
    for (int w = 0; w < 2; ++w) {
#pragma GCC unroll 8
        for (int j = 0; j < 3; ++j) spread[w][j] = CaptureOctetWords(kCaptureOctet24.idx[w][j]);
    }
    const __m512i fourth = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
    const __m512i highHalf = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    const __m512i highThree = _mm512_set1_epi32(static_cast<int>(0xFFFFFF00u));
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512i packed[2][3];
#pragma GCC unroll 8
        for (int h = 0; h < 2; ++h) {
            // Samples a, b, c, d: a | b << 24, b >> 8 | c << 16, c >> 16 | d << 8; b and c are rotated once for
            // both of their places (the select keeps only the bytes it needs).
            const ULONG* area = ring + static_cast<SIZE_T>(4 * h) * length + i;
            const __m512i b = _mm512_maskz_rol_epi32(0xFFFF, Load64(area + length), 24);
            const __m512i c = _mm512_maskz_rol_epi32(0xFFFF, Load64(area + 2 * length), 16);
            packed[h][0] = _mm512_ternarylogic_epi32(fourth, b, Load64(area), kSelect);
            packed[h][1] = _mm512_ternarylogic_epi32(highHalf, c, b, kSelect);
            packed[h][2] = _mm512_ternarylogic_epi32(highThree, ShiftLeft8(Load64(area + 3 * length)), c, kSelect);
        }
        UCHAR* out = client + 24 * i;
#pragma GCC unroll 8
        for (int w = 0; w < 2; ++w) {
            __m512i words[3];
#pragma GCC unroll 8
            for (int j = 0; j < 3; ++j) {
                words[j] = _mm512_permutex2var_epi32(packed[0][j], spread[w][j], packed[1][j]);
            }
#pragma GCC unroll 8
            for (int q = 0; q < 3; ++q) {
                const int k = 3 * w + q;
                const __m512i two = _mm512_mask_blend_epi32(kCaptureOctet24.take[k][1], words[0], words[1]);
                Store64(out + 64 * k, _mm512_mask_blend_epi32(kCaptureOctet24.take[k][2], two, words[2]));
            }
        }
    }
    return i;
}

// Eight words of the area at `area` and eight of the area four channels on, the same frames.
CORVELMK_AVX512 inline __m512i CaptureOctetHalves(const ULONG* area, ULONG length) {
    const __m512i low = _mm512_castsi256_si512(avx2::Load32(area));
    return _mm512_maskz_inserti64x4(0xFF, low, avx2::Load32(area + 4 * length), 1);
}

// 32-bit: eight frames of channel c and of channel c + 4 in one vector (two 256-bit loads), shifted up a byte;
// a permute of two of those gives four frames of four channels, a permute of two of those two whole frames.
constexpr std::array<int, 16> CaptureOctet32Quads(int s) {
    std::array<int, 16> idx{};
    for (int e = 0; e < 16; ++e) {
        const int j = e / 4;
        idx[e] = 16 * (j & 1) + 8 * (j >> 1) + 4 * s + e % 4;
    }
    return idx;
}
constexpr std::array<int, 16> CaptureOctet32Frames(int u) {
    std::array<int, 16> idx{};
    for (int d = 0; d < 16; ++d) {
        const int f = d / 8;
        const int ch = d % 8;
        idx[d] = 16 * (ch % 4 / 2) + 4 * ((ch & 1) + 2 * (ch / 4)) + 2 * u + f;
    }
    return idx;
}
constexpr std::array<int, 16> kCaptureOctet32Quads[2] = {CaptureOctet32Quads(0), CaptureOctet32Quads(1)};
constexpr std::array<int, 16> kCaptureOctet32Frames[2] = {CaptureOctet32Frames(0), CaptureOctet32Frames(1)};

template <>
CORVELMK_AVX512 inline LONG CaptureOctets<4>(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
    if (channels != 8) return 0;
    const __m512i quads[2] = {CaptureOctetWords(kCaptureOctet32Quads[0]), CaptureOctetWords(kCaptureOctet32Quads[1])};
    const __m512i frames[2] = {CaptureOctetWords(kCaptureOctet32Frames[0]),
                               CaptureOctetWords(kCaptureOctet32Frames[1])};
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        UCHAR* out = client + 32 * i;
#pragma GCC unroll 8
        for (int m = 0; m < 2; ++m) {
            __m512i halves[4];
#pragma GCC unroll 8
            for (int c = 0; c < 4; ++c) {
                const ULONG* area = ring + static_cast<SIZE_T>(c) * length + i + 8 * m;
                halves[c] = ShiftLeft8(CaptureOctetHalves(area, length));
            }
#pragma GCC unroll 8
            for (int s = 0; s < 2; ++s) {
                const __m512i even = _mm512_permutex2var_epi32(halves[0], quads[s], halves[1]);
                const __m512i odd = _mm512_permutex2var_epi32(halves[2], quads[s], halves[3]);
                Store64(out + 256 * m + 128 * s, _mm512_permutex2var_epi32(even, frames[0], odd));
                Store64(out + 256 * m + 128 * s + 64, _mm512_permutex2var_epi32(even, frames[1], odd));
            }
        }
    }
    return i;
}

}  // namespace corvelmk::sample_vectors::avx512

#endif
