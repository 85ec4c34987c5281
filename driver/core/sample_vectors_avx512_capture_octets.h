// Captures of streams whose channels come in groups of eight, on AVX-512: the ring's channel areas transposed
// into the client's frames.
#pragma once

#include "driver/core/sample_vectors_avx512_octets.h"

#if defined(CORVELMK_SAMPLE_VECTORS_AVX512)

namespace corvelmk::sample_vectors::avx512 {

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
template <>
CORVELMK_AVX512 inline LONG CaptureOctets<3>(const ULONG* ring, UCHAR* client, LONG n, LONG channels, ULONG length) {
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
