// Conversions on AVX-512 for streams whose channels come in groups of eight (8, 16, ... channels): the client's
// frames are transposed into the ring's channel areas and back. Like the other vector forms they return how many
// frames they moved and touch exactly the client bytes of those frames; a sample size without a form of its own
// here moves none and leaves the stream to the 256-bit forms.
#pragma once

#include "driver/audio/conversion/sample_vectors_avx512.h"

#if defined(CORVELMK_SAMPLE_VECTORS_AVX512)

namespace corvelmk::sample_vectors::avx512 {

template <int kBytes>
CORVELMK_AVX512 inline LONG PlayOctets(ULONG*, const UCHAR*, LONG, LONG, ULONG) {
    return 0;
}
template <int kBytes>
CORVELMK_AVX512 inline LONG CaptureOctets(const ULONG*, UCHAR*, LONG, LONG, ULONG) {
    return 0;
}

}  // namespace corvelmk::sample_vectors::avx512

#include "driver/audio/conversion/sample_vectors_avx512_play_octets.h"
#include "driver/audio/conversion/sample_vectors_avx512_capture_octets.h"

#endif
