// Play streams whose channels come in groups of eight, on AVX-512: the client's frames transposed into the
// ring's channel areas.
//
// Sixteen frames of eight channels a step, and every store one channel's sixteen words. Shuffles all run on one
// port and two-source byte permutes take it twice, so the transposes lean on the other port: dwords change
// vectors by shifts within 64 bits and blends, and a single-source byte permute does the widening. Loads not on a
// 64-byte boundary cost about twice an aligned one, so no step loads more than its own bytes once. The 8-, 16- and
// 24-bit forms rely on the frame being the group (eight channels) and leave wider streams to the 256-bit forms;
// the 32-bit form also takes wider streams, a group of eight channels at a time.
#pragma once

#include "driver/core/sample_vectors_avx512_octets.h"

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

// 32-bit (and 24-bit once widened): two frames a vector as loaded. The exchange by shifts takes the even (or
// odd) channels of two such vectors (32-bit samples shifted down a byte on the way, the conversion); the 64-bit
// unpacks then pair the vectors of frames 0-7 and of frames 8-15, and one dword permute gathers a channel's
// sixteen frames. The unpacks leave their sources intact, so only the last step needs a register copy.
struct PlayOctet32Plan {
    PlayOctetWords channels[2][2][2];  // [s][x][t]: channel s + 2x + 4t
};
constexpr PlayOctet32Plan MakePlayOctet32Plan() {
    PlayOctet32Plan plan{};
    for (int s = 0; s < 2; ++s) {
        PlayOctetCells quads[4];  // frames 4k-4k+3, channels s, s + 2, s + 4, s + 6
        for (int k = 0; k < 4; ++k) {
            const PlayOctetCells a = PlayOctetRows(4 * k, 8);
            const PlayOctetCells b = PlayOctetRows(4 * k + 2, 8);
            quads[k] = s == 0 ? PlayOctetEvenWords(a, b) : PlayOctetOddWords(a, b);
        }
        for (int x = 0; x < 2; ++x) {
            const PlayOctetCells early = PlayOctetQuads(quads[0], quads[1], x);
            const PlayOctetCells later = PlayOctetQuads(quads[2], quads[3], x);
            for (int t = 0; t < 2; ++t) {
                PlayOctetCells channel{};
                for (int f = 0; f < 16; ++f) channel[f] = 8 * f + s + 2 * x + 4 * t;
                plan.channels[s][x][t] = PlayOctetGather(early, later, channel);
            }
        }
    }
    return plan;
}
constexpr PlayOctet32Plan kPlayOctet32Plan = MakePlayOctet32Plan();
constexpr bool PlayOctet32Complete() {
    for (const auto& bySlot : kPlayOctet32Plan.channels) {
        for (const auto& byHalf : bySlot) {
            for (const PlayOctetWords& idx : byHalf) {
                if (!PlayOctetComplete(idx)) return false;
            }
        }
    }
    return true;
}
static_assert(PlayOctet32Complete(), "every channel's sixteen frames are gathered");

CORVELMK_AVX512 inline __m512i PlayOctetIndexes(const PlayOctetWords& idx) { return Load64(idx.data()); }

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

// The even dwords of a and b, b's moved up, each shifted down a byte: b's by a 64-bit multiply by 2^24 (which
// leaves the top byte of the upper half clear), a's by a masked shift over it. The odd ones: a's moved down 40
// bits, b's shifted in place.
CORVELMK_AVX512 inline __m512i PlayOctetEven32(__m512i a, __m512i b) {
    return _mm512_mask_srli_epi32(_mm512_maskz_mul_epu32(0xFF, b, _mm512_set1_epi64(1 << 24)), 0x5555, a, 8);
}
CORVELMK_AVX512 inline __m512i PlayOctetOdd32(__m512i a, __m512i b) {
    return _mm512_mask_srli_epi32(_mm512_maskz_srli_epi64(0xFF, a, 40), 0xAAAA, b, 8);
}

// The dword permutes shared by the 24- and 32-bit forms, kept in registers for the whole chunk.
struct PlayOctetPermutes {
    __m512i channels[2][2][2];
};
CORVELMK_AVX512 inline PlayOctetPermutes LoadPlayOctetPermutes() {
    PlayOctetPermutes permutes;
    for (int s = 0; s < 2; ++s) {
        for (int x = 0; x < 2; ++x) {
            for (int t = 0; t < 2; ++t) {
                permutes.channels[s][x][t] = PlayOctetIndexes(kPlayOctet32Plan.channels[s][x][t]);
            }
        }
    }
    return permutes;
}
// quads[s][k]: the even (s 0) or odd (s 1) channels of frames 4k-4k+3 as words, laid out as the plan says.
CORVELMK_AVX512 inline void PlayOctetStore(const PlayOctetPermutes& permutes, const __m512i (&quads)[2][4],
                                           ULONG* ring, ULONG length) {
    for (int s = 0; s < 2; ++s) {
        for (int x = 0; x < 2; ++x) {
            const __m512i early = x == 0 ? _mm512_maskz_unpacklo_epi64(0xFF, quads[s][0], quads[s][1])
                                         : _mm512_maskz_unpackhi_epi64(0xFF, quads[s][0], quads[s][1]);
            const __m512i later = x == 0 ? _mm512_maskz_unpacklo_epi64(0xFF, quads[s][2], quads[s][3])
                                         : _mm512_maskz_unpackhi_epi64(0xFF, quads[s][2], quads[s][3]);
            for (int t = 0; t < 2; ++t) {
                Store64(ring + static_cast<SIZE_T>(s + 2 * x + 4 * t) * length,
                        _mm512_permutex2var_epi32(early, permutes.channels[s][x][t], later));
            }
        }
    }
}

// 24-bit: two frames (48 bytes) widened to words by one byte permute; the last pair of a step from a load that
// ends with the step, 16 bytes earlier. Then the exchange by shifts and the permutes of the 32-bit form.
constexpr Bytes64 PlayOctet24Widen(int skip) {
    Bytes64 idx{};
    for (int d = 0; d < 16; ++d) {
        for (int b = 0; b < 3; ++b) idx[4 * d + b] = static_cast<unsigned char>(skip + 3 * d + b);
    }
    return idx;
}
constexpr Bytes64 kPlayOctet24Widen = PlayOctet24Widen(0);
constexpr Bytes64 kPlayOctet24WidenLast = PlayOctet24Widen(16);

// (Wider 24-bit streams gain nothing here over the 256-bit tiles: the frame pairs would need a load and an insert
// each.)
template <>
CORVELMK_AVX512 inline LONG PlayOctets<3>(ULONG* ring, const UCHAR* client, LONG n, LONG channels, ULONG length) {
    if (channels != 8) return 0;
    const PlayOctetPermutes permutes = LoadPlayOctetPermutes();
    const __m512i widen = Indexes(kPlayOctet24Widen);
    const __m512i widenLast = Indexes(kPlayOctet24WidenLast);
    LONG i = 0;
    for (; i + 16 <= n; i += 16) {
        const UCHAR* in = client + 24 * i;
        __m512i rows[8];
        for (int r = 0; r < 7; ++r) rows[r] = _mm512_maskz_permutexvar_epi8(kLowThreeBytes, widen, Load64(in + 48 * r));
        rows[7] = _mm512_maskz_permutexvar_epi8(kLowThreeBytes, widenLast, Load64(in + 48 * 7 - 16));
        __m512i quads[2][4];
        for (int k = 0; k < 4; ++k) {
            quads[0][k] = PlayOctetEvens(rows[2 * k], rows[2 * k + 1]);
            quads[1][k] = PlayOctetOdds(rows[2 * k], rows[2 * k + 1]);
        }
        PlayOctetStore(permutes, quads, ring + i, length);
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
    const PlayOctetPermutes permutes = LoadPlayOctetPermutes();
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
            PlayOctetStore(permutes, quads, ring + i, length);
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
            PlayOctetStore(permutes, quads, ring + static_cast<SIZE_T>(j) * length + i, length);
        }
    }
    return i;
}

}  // namespace corvelmk::sample_vectors::avx512

#endif
