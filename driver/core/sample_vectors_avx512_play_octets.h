// Play streams whose channels come in groups of eight, on AVX-512: the client's frames transposed into the
// ring's channel areas.
#pragma once

#include "driver/core/sample_vectors_avx512_octets.h"

#if defined(CORVELMK_SAMPLE_VECTORS_AVX512)

namespace corvelmk::sample_vectors::avx512 {

}  // namespace corvelmk::sample_vectors::avx512

#endif
