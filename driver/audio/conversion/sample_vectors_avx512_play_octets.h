// Play streams whose channels come in groups of eight, on AVX-512: the client's frames transposed into the
// ring's channel areas.
//
// Sixteen frames of eight channels a step. The 8- and 16-bit forms store one channel's sixteen words at a time,
// the 24- and 32-bit forms eight words of a channel (two to a line, one after the other). Shuffles all run on one
// port and two-source byte permutes take it twice, so the transposes lean on the other port: dwords change
// vectors by shifts within 64 bits and blends, and a single-source byte permute does the widening. Loads not on a
// 64-byte boundary cost about twice an aligned one, so no step loads more than its own bytes once. The 8-, 16- and
// 24-bit forms rely on the frame being the group (eight channels) and leave wider streams to the 256-bit forms;
// the 32-bit form also takes wider streams, a group of eight channels at a time.
#pragma once

#include "driver/audio/conversion/sample_vectors_avx512_octets.h"

#if defined(CORVELMK_SAMPLE_VECTORS_AVX512)

namespace corvelmk::sample_vectors::avx512 {

// Where the samples of a step sit while its vectors are rearranged: each of a vector's sixteen dwords named by
// the unit it holds, frame x units per frame + unit (a unit is a 32-bit sample, or two 16-bit ones).
using PlayOctetCells = std::array<int, 16>;
using PlayOctetWords = std::array<int, 16>;

// Sixteen dwords of client frames in memory order from frame `first` on.
constexpr PlayOctetCells PlayOctetRows(int first, int units) {
    PlayOctetCells cells{};
    for (int d = 0; d < 16; ++d) cells[d] = first * units + d;
    return cells;
}
// The exchange by shifts within 64 bits: the even dwords of a and b (b's moved up), or their odd dwords (a's
// moved down).
constexpr PlayOctetCells PlayOctetEvenWords(const PlayOctetCells& a, const PlayOctetCells& b) {
    PlayOctetCells cells{};
    for (int d = 0; d < 16; ++d) cells[d] = d % 2 == 0 ? a[d] : b[d - 1];
    return cells;
}
constexpr PlayOctetCells PlayOctetOddWords(const PlayOctetCells& a, const PlayOctetCells& b) {
    PlayOctetCells cells{};
    for (int d = 0; d < 16; ++d) cells[d] = d % 2 == 0 ? a[d + 1] : b[d];
    return cells;
}
// The 64-bit unpacks: the low (or high) quadword of each 128-bit lane of a, then that of b.
constexpr PlayOctetCells PlayOctetQuads(const PlayOctetCells& a, const PlayOctetCells& b, int high) {
    PlayOctetCells cells{};
    for (int d = 0; d < 16; ++d) {
        const int from = d / 4 * 4 + 2 * high + d % 2;
        cells[d] = (d / 2) % 2 == 0 ? a[from] : b[from];
    }
    return cells;
}
// Where a unit sits in a (0-15) or b (16-31); 32 where it is in neither.
constexpr int PlayOctetFind(const PlayOctetCells& a, const PlayOctetCells& b, int cell) {
    for (int d = 0; d < 16; ++d) {
        if (a[d] == cell) return d;
        if (b[d] == cell) return 16 + d;
    }
    return 32;
}
// The dword permute that puts `want` together from a and b.
constexpr PlayOctetWords PlayOctetGather(const PlayOctetCells& a, const PlayOctetCells& b, const PlayOctetCells& want) {
    PlayOctetWords idx{};
    for (int d = 0; d < 16; ++d) idx[d] = PlayOctetFind(a, b, want[d]);
    return idx;
}
constexpr bool PlayOctetComplete(const PlayOctetWords& idx) {
    for (int at : idx) {
        if (at >= 32) return false;
    }
    return true;
}

// 8-bit: a step is 128 bytes, channels 0-3 and 4-7 of a frame are its even and odd dwords. The exchange puts
// channels 0-3 (or 4-7) of frame f in dword 2f and those of frame f + 8 in dword 2f + 1; one byte permute then
// takes a channel's sixteen samples to byte 2 of their words.
constexpr Bytes64 PlayOctet8Channel(int c) {
    Bytes64 idx{};
    for (int f = 0; f < 16; ++f) idx[4 * f + 2] = static_cast<unsigned char>(8 * (f % 8) + 4 * (f / 8) + c);
    return idx;
}
constexpr Bytes64 kPlayOctet8[4] = {PlayOctet8Channel(0), PlayOctet8Channel(1), PlayOctet8Channel(2),
                                    PlayOctet8Channel(3)};

// 16-bit: a unit is a channel pair of a frame, four to a frame and sixteen to a vector. Even and odd pairs are
// exchanged between the vectors of frames 0-3 and 4-7 (and 8-11 and 12-15), then the 64-bit unpacks leave one
// pair's sixteen frames in each vector.
struct PlayOctet16Plan {
    PlayOctetCells pairs[4];
};
constexpr PlayOctet16Plan MakePlayOctet16Plan() {
    const PlayOctetCells even[2] = {PlayOctetEvenWords(PlayOctetRows(0, 4), PlayOctetRows(4, 4)),
                                    PlayOctetEvenWords(PlayOctetRows(8, 4), PlayOctetRows(12, 4))};
    const PlayOctetCells odd[2] = {PlayOctetOddWords(PlayOctetRows(0, 4), PlayOctetRows(4, 4)),
                                   PlayOctetOddWords(PlayOctetRows(8, 4), PlayOctetRows(12, 4))};
    return {{PlayOctetQuads(even[0], even[1], 0), PlayOctetQuads(odd[0], odd[1], 0),
             PlayOctetQuads(even[0], even[1], 1), PlayOctetQuads(odd[0], odd[1], 1)}};
}
constexpr PlayOctet16Plan kPlayOctet16Plan = MakePlayOctet16Plan();
// Channel 2p + x: its sample of frame f into bytes 1-2 of word f.
constexpr Bytes64 PlayOctet16Channel(int c) {
    Bytes64 idx{};
    const int p = c / 2;
    for (int f = 0; f < 16; ++f) {
        const int at = PlayOctetFind(kPlayOctet16Plan.pairs[p], kPlayOctet16Plan.pairs[p], 4 * f + p);
        for (int b = 0; b < 2; ++b) idx[4 * f + 1 + b] = static_cast<unsigned char>(4 * at + 2 * (c % 2) + b);
    }
    return idx;
}
constexpr Bytes64 kPlayOctet16[8] = {PlayOctet16Channel(0), PlayOctet16Channel(1), PlayOctet16Channel(2),
                                     PlayOctet16Channel(3), PlayOctet16Channel(4), PlayOctet16Channel(5),
                                     PlayOctet16Channel(6), PlayOctet16Channel(7)};
constexpr bool PlayOctet16Complete() {
    for (int p = 0; p < 4; ++p) {
        for (int f = 0; f < 16; ++f) {
            if (PlayOctetFind(kPlayOctet16Plan.pairs[p], kPlayOctet16Plan.pairs[p], 4 * f + p) >= 16) return false;
        }
    }
    return true;
}
static_assert(PlayOctet16Complete(), "each vector holds one pair's sixteen frames");

// A client vector used twice, loaded once: the compiler would otherwise fold the load into both of its users
// and read the client twice.
CORVELMK_AVX512 inline __m512i PlayOctetLoad(const UCHAR* p) {
    __m512i v = Load64(p);
    __asm__("" : "+v"(v));
    return v;
}

// The exchange by shifts within 64 bits, on vectors: the even dwords of a and b (b's moved up), and their odd
// dwords (a's moved down).
CORVELMK_AVX512 inline __m512i PlayOctetEvens(__m512i a, __m512i b) {
    return _mm512_mask_blend_epi32(0xAAAA, a, _mm512_maskz_slli_epi64(0xFF, b, 32));
}
CORVELMK_AVX512 inline __m512i PlayOctetOdds(__m512i a, __m512i b) {
    return _mm512_mask_blend_epi32(0xAAAA, _mm512_maskz_srli_epi64(0xFF, a, 32), b);
}

// 8-bit: two vectors hold the sixteen frames; after the exchange each channel is one byte permute and the +128.
template <>
CORVELMK_AVX512 inline LONG PlayOctets<1>(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    if (channels != 8) return 0;
    __m512i pick[4];
    for (int c = 0; c < 4; ++c) pick[c] = Indexes(kPlayOctet8[c]);
    const __m512i bias = _mm512_set1_epi32(0x00800000);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const UCHAR* in = client + 8 * i;
        const __m512i early = PlayOctetLoad(in);
        const __m512i later = PlayOctetLoad(in + 64);
        const __m512i quads[2] = {PlayOctetEvens(early, later), PlayOctetOdds(early, later)};
        for (int h = 0; h < 2; ++h) {
            for (int c = 0; c < 4; ++c) {
                const __m512i bytes = _mm512_maskz_permutexvar_epi8(kThirdByte, pick[c], quads[h]);
                Store64(ring + static_cast<SIZE_T>(4 * h + c) * length + i, _mm512_add_epi32(bytes, bias));
            }
        }
    }
    return i;
}

// Bytes 1-2 of every word.
constexpr __mmask64 kMiddleBytes = 0x6666666666666666ull;

template <>
CORVELMK_AVX512 inline LONG PlayOctets<2>(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    if (channels != 8) return 0;
    __m512i pick[8];
    for (int c = 0; c < 8; ++c) pick[c] = Indexes(kPlayOctet16[c]);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const UCHAR* in = client + 16 * i;
        __m512i even[2];
        __m512i odd[2];
        for (int j = 0; j < 2; ++j) {
            const __m512i early = PlayOctetLoad(in + 128 * j);
            const __m512i later = PlayOctetLoad(in + 128 * j + 64);
            even[j] = PlayOctetEvens(early, later);
            odd[j] = PlayOctetOdds(early, later);
        }
        const __m512i pairs[4] = {_mm512_maskz_unpacklo_epi64(0xFF, even[0], even[1]),
                                  _mm512_maskz_unpacklo_epi64(0xFF, odd[0], odd[1]),
                                  _mm512_maskz_unpackhi_epi64(0xFF, even[0], even[1]),
                                  _mm512_maskz_unpackhi_epi64(0xFF, odd[0], odd[1])};
        for (int c = 0; c < 8; ++c) {
            Store64(ring + static_cast<SIZE_T>(c) * length + i,
                    _mm512_maskz_permutexvar_epi8(kMiddleBytes, pick[c], pairs[c / 2]));
        }
    }
    return i;
}

// 32-bit and 24-bit: each permute of the last stage makes eight frames of two channels, which go out as two
// 256-bit stores, so a transpose takes two stages, not three. The two stores that fill one 64-byte line of an
// area follow each other, so the processor writes them together.
//
// The output of a last-stage permute: eight frames (0-7 as numbered in its sources) of channel `low` in words
// 0-7 and of channel `high` in words 8-15, as cells (frame x 8 + channel).
constexpr PlayOctetCells PlayOctetPair(int low, int high) {
    PlayOctetCells cells{};
    for (int d = 0; d < 16; ++d) cells[d] = 8 * (d % 8) + (d < 8 ? low : high);
    return cells;
}
// The cells of frames 0-7 moved on by four frames (the second source of a last-stage permute).
constexpr PlayOctetCells PlayOctetLater(const PlayOctetCells& cells) {
    PlayOctetCells later{};
    for (int d = 0; d < 16; ++d) later[d] = cells[d] + 32;
    return later;
}

// 32-bit: two frames a vector as loaded. The exchange by shifts takes the even (or odd) channels of two such
// vectors, frames 4k-4k+3, the samples shifted down a byte on the way (the conversion); a permute of the
// vectors of frames 0-3 and 4-7 then gives channels s + 4x and s + 4x + 2 (s even or odd), frames 0-7, and the
// same permute of frames 8-15 their next eight frames.
constexpr PlayOctetCells PlayOctetQuad32(int s) {
    const PlayOctetCells a = PlayOctetRows(0, 8);
    const PlayOctetCells b = PlayOctetRows(2, 8);
    return s == 0 ? PlayOctetEvenWords(a, b) : PlayOctetOddWords(a, b);
}
constexpr PlayOctetWords PlayOctet32Gather(int s, int x) {
    return PlayOctetGather(PlayOctetQuad32(s), PlayOctetLater(PlayOctetQuad32(s)),
                           PlayOctetPair(s + 4 * x, s + 4 * x + 2));
}
constexpr PlayOctetWords kPlayOctet32Gather[2][2] = {{PlayOctet32Gather(0, 0), PlayOctet32Gather(0, 1)},
                                                     {PlayOctet32Gather(1, 0), PlayOctet32Gather(1, 1)}};
static_assert(PlayOctetComplete(kPlayOctet32Gather[0][0]) && PlayOctetComplete(kPlayOctet32Gather[0][1]) &&
                  PlayOctetComplete(kPlayOctet32Gather[1][0]) && PlayOctetComplete(kPlayOctet32Gather[1][1]),
              "every channel's eight frames are gathered");

CORVELMK_AVX512 inline __m512i PlayOctetIndexes(const PlayOctetWords& idx) { return Load64(idx.data()); }

// One last-stage permute of frames 0-7 and one of frames 8-15: channel `low` (words 0-7 of each) and channel
// `high` (words 8-15) as four 256-bit stores, the two halves of each area's line one after the other.
CORVELMK_AVX512 inline void PlayOctetStorePair(ULONG* low, ULONG* high, __m512i early, __m512i later) {
    avx2::Store32(low, _mm512_maskz_extracti64x4_epi64(0xF, early, 0));
    avx2::Store32(low + 8, _mm512_maskz_extracti64x4_epi64(0xF, later, 0));
    avx2::Store32(high, _mm512_maskz_extracti64x4_epi64(0xF, early, 1));
    avx2::Store32(high + 8, _mm512_maskz_extracti64x4_epi64(0xF, later, 1));
}

// The even dwords of a and b, b's moved up, each shifted down a byte: b's by a 64-bit multiply by 2^24 (which
// leaves the top byte of the upper half clear), a's by a masked shift over it. The odd ones: a's moved down 40
// bits, b's shifted in place.
CORVELMK_AVX512 inline __m512i PlayOctetEven32(__m512i a, __m512i b) {
    return _mm512_mask_srli_epi32(_mm512_maskz_mul_epu32(0xFF, b, _mm512_set1_epi64(1 << 24)), 0x5555, a, 8);
}
CORVELMK_AVX512 inline __m512i PlayOctetOdd32(__m512i a, __m512i b) {
    return _mm512_mask_srli_epi32(_mm512_maskz_srli_epi64(0xFF, a, 40), 0xAAAA, b, 8);
}

// The last-stage permutes of the 32-bit form, kept in registers for the whole chunk.
struct PlayOctet32Permutes {
    __m512i gather[2][2];
};
CORVELMK_AVX512 inline PlayOctet32Permutes LoadPlayOctet32Permutes() {
    PlayOctet32Permutes permutes;
    for (int s = 0; s < 2; ++s) {
        for (int x = 0; x < 2; ++x) permutes.gather[s][x] = PlayOctetIndexes(kPlayOctet32Gather[s][x]);
    }
    return permutes;
}
// quads[s][k]: the even (s 0) or odd (s 1) channels of frames 4k-4k+3, laid out as the exchange leaves them.
CORVELMK_AVX512 inline void PlayOctetStore32(const PlayOctet32Permutes& permutes, const __m512i (&quads)[2][4],
                                             ULONG* ring, ULONG length) {
    for (int s = 0; s < 2; ++s) {
        for (int x = 0; x < 2; ++x) {
            const __m512i gather = permutes.gather[s][x];
            ULONG* low = ring + static_cast<SIZE_T>(s + 4 * x) * length;
            PlayOctetStorePair(low, low + 2 * static_cast<SIZE_T>(length),
                               _mm512_permutex2var_epi32(quads[s][0], gather, quads[s][1]),
                               _mm512_permutex2var_epi32(quads[s][2], gather, quads[s][3]));
        }
    }
}

// 24-bit: two frames (48 bytes) widened to words by one byte permute, which also places them: channels 0-3 in
// words 0-7 for even pairs of frames and in words 8-15 for odd ones, channels 4-7 in the other half. A blend of
// two pairs then holds channels 0-3 of four frames, the opposite blend channels 4-7, and a permute of two such
// vectors gives eight frames of two channels. The last pair of a step is read from a load that ends with the
// step, 16 bytes earlier.
constexpr int PlayOctet24Word(int parity, int channel, int frame) {
    return 8 * ((channel / 4) ^ parity) + 2 * (channel % 4) + frame;
}
constexpr Bytes64 PlayOctet24Widen(int parity, int skip) {
    Bytes64 idx{};
    for (int c = 0; c < 8; ++c) {
        for (int f = 0; f < 2; ++f) {
            const int d = PlayOctet24Word(parity, c, f);
            for (int b = 0; b < 3; ++b) idx[4 * d + b] = static_cast<unsigned char>(skip + 24 * f + 3 * c + b);
        }
    }
    return idx;
}
constexpr Bytes64 kPlayOctet24Widen[2] = {PlayOctet24Widen(0, 0), PlayOctet24Widen(1, 0)};
constexpr Bytes64 kPlayOctet24WidenLast = PlayOctet24Widen(1, 16);
// Channels 4g-4g+3 of frames 0-3: the words 0-7 of one pair and 8-15 of the other, as the blends take them.
constexpr PlayOctetCells PlayOctet24Quad(int g) {
    PlayOctetCells cells{};
    for (int c = 0; c < 8; ++c) {
        for (int f = 0; f < 4; ++f) {
            const int parity = f / 2;
            const int d = PlayOctet24Word(parity, c, f % 2);
            if ((d < 8) == (parity == g)) cells[d] = 8 * f + c;
        }
    }
    return cells;
}
constexpr PlayOctetWords PlayOctet24Gather(int g, int p) {
    return PlayOctetGather(PlayOctet24Quad(g), PlayOctetLater(PlayOctet24Quad(g)),
                           PlayOctetPair(4 * g + 2 * p, 4 * g + 2 * p + 1));
}
constexpr PlayOctetWords kPlayOctet24Gather[2][2] = {{PlayOctet24Gather(0, 0), PlayOctet24Gather(0, 1)},
                                                     {PlayOctet24Gather(1, 0), PlayOctet24Gather(1, 1)}};
static_assert(PlayOctetComplete(kPlayOctet24Gather[0][0]) && PlayOctetComplete(kPlayOctet24Gather[0][1]) &&
                  PlayOctetComplete(kPlayOctet24Gather[1][0]) && PlayOctetComplete(kPlayOctet24Gather[1][1]),
              "every channel's eight frames are gathered");

// (Wider 24-bit streams gain nothing here over the 256-bit tiles: the frame pairs would need a load and an insert
// each.)
template <>
CORVELMK_AVX512 inline LONG PlayOctets<3>(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    if (channels != 8) return 0;
    const __m512i widen[2] = {Indexes(kPlayOctet24Widen[0]), Indexes(kPlayOctet24Widen[1])};
    const __m512i widenLast = Indexes(kPlayOctet24WidenLast);
    __m512i gather[2][2];
    for (int g = 0; g < 2; ++g) {
        for (int p = 0; p < 2; ++p) gather[g][p] = PlayOctetIndexes(kPlayOctet24Gather[g][p]);
    }
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const UCHAR* in = client + 24 * i;
        __m512i quads[2][4];  // [channels 0-3 or 4-7][frames 4k-4k+3]
        for (int k = 0; k < 4; ++k) {
            const __m512i even = _mm512_maskz_permutexvar_epi8(kLowThreeBytes, widen[0], Load64(in + 96 * k));
            const __m512i odd = k < 3 ? _mm512_maskz_permutexvar_epi8(kLowThreeBytes, widen[1], Load64(in + 96 * k + 48))
                                      : _mm512_maskz_permutexvar_epi8(kLowThreeBytes, widenLast, Load64(in + 96 * k + 32));
            quads[0][k] = _mm512_mask_blend_epi32(0xFF00, even, odd);
            quads[1][k] = _mm512_mask_blend_epi32(0xFF00, odd, even);
        }
        for (int g = 0; g < 2; ++g) {
            for (int p = 0; p < 2; ++p) {
                ULONG* low = ring + static_cast<SIZE_T>(4 * g + 2 * p) * length + i;
                PlayOctetStorePair(low, low + length, _mm512_permutex2var_epi32(quads[g][0], gather[g][p], quads[g][1]),
                                   _mm512_permutex2var_epi32(quads[g][2], gather[g][p], quads[g][3]));
            }
        }
    }
    return i;
}

// Two frames of one group of eight 32-bit channels as one vector, the frame stride apart (streams wider than
// eight channels): two 32-byte loads, exactly the group's bytes.
CORVELMK_AVX512 inline __m512i PlayOctetFramePair32(const UCHAR* p, SIZE_T stride) {
    return _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(avx2::Load32(p)), avx2::Load32(p + stride), 1);
}

template <>
CORVELMK_AVX512 inline LONG PlayOctets<4>(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    if (channels <= 0 || channels % 8 != 0) return 0;
    const PlayOctet32Permutes permutes = LoadPlayOctet32Permutes();
    LONG i = 0;
    if (channels == 8) {
        for (; i + 16 <= n; i += 16) {
            const UCHAR* in = client + 32 * i;
            __m512i quads[2][4];
            for (int k = 0; k < 4; ++k) {
                const __m512i a = PlayOctetLoad(in + 128 * k);
                const __m512i b = PlayOctetLoad(in + 128 * k + 64);
                quads[0][k] = PlayOctetEven32(a, b);
                quads[1][k] = PlayOctetOdd32(a, b);
            }
            PlayOctetStore32(permutes, quads, ring + i, length);
        }
        return i;
    }
    const SIZE_T stride = static_cast<SIZE_T>(channels) * 4;
    for (; i + 16 <= n; i += 16) {
        for (LONG j = 0; j + 8 <= channels; j += 8) {
            const UCHAR* in = client + i * stride + 4 * j;
            __m512i quads[2][4];
            for (int k = 0; k < 4; ++k) {
                const __m512i a = PlayOctetFramePair32(in + 4 * k * stride, stride);
                const __m512i b = PlayOctetFramePair32(in + (4 * k + 2) * stride, stride);
                quads[0][k] = PlayOctetEven32(a, b);
                quads[1][k] = PlayOctetOdd32(a, b);
            }
            PlayOctetStore32(permutes, quads, ring + static_cast<SIZE_T>(j) * length + i, length);
        }
    }
    return i;
}

}  // namespace corvelmk::sample_vectors::avx512

#endif
