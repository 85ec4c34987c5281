// Pool memory: every block carries a four-character tag, by which the kernel accounts for it, reports what is
// still allocated, and can be told to fail allocations (see TaggedPool).
#pragma once

#include "driver/platform/base/types.h"

enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
};

// The tag of the four characters as they appear in memory and in the pool report ("PDRV", "PCI ").
constexpr ULONG PoolTag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// Null when out of memory (or when a fault is injected). Non-paged pool up to DISPATCH_LEVEL, paged pool below
// it. The contents are not initialised.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
// Freeing a block twice, a pointer the pool never gave out, or with another tag is a broken rule.
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);
