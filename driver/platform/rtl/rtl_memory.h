// The kernel's memory helpers, so driver code needs no C library header.
#pragma once

#include "driver/platform/base/types.h"

#include <cstring>

inline void RtlZeroMemory(PVOID destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlFillMemory(PVOID destination, SIZE_T length, UCHAR fill) { std::memset(destination, fill, length); }
inline void RtlCopyMemory(PVOID destination, const void* source, SIZE_T length) {
    std::memcpy(destination, source, length);
}
// Overlapping ranges are allowed.
inline void RtlMoveMemory(PVOID destination, const void* source, SIZE_T length) {
    std::memmove(destination, source, length);
}
// Number of leading bytes that are equal.
inline SIZE_T RtlCompareMemory(const void* first, const void* second, SIZE_T length) {
    const auto* a = static_cast<const UCHAR*>(first);
    const auto* b = static_cast<const UCHAR*>(second);
    SIZE_T same = 0;
    while (same < length && a[same] == b[same]) ++same;
    return same;
}
