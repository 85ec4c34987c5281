// Device memory windows. A card's registers sit at a physical address range that the host backs with a
// register target (see register_target.h). MmMapIoSpace hands out a kernel-virtual range for part of such a
// range; the register accessors translate an address of a mapped range back to the target and an offset. The
// range is reserved address space that cannot be touched directly, so a plain dereference faults at once
// instead of reading something plausible. An access outside every mapped range is a broken rule (it reads
// 0xFFFFFFFF and writes nothing), as is unmapping something that was not mapped.
#pragma once

#include "driver/platform/base/types.h"

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// Null when the range is not wholly inside one range the host registered, or is empty. At most DISPATCH_LEVEL.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType);
// `numberOfBytes` must be the length that was mapped. At most DISPATCH_LEVEL.
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);

// 32-bit register accesses; any level (interrupt routines use them).
ULONG READ_REGISTER_ULONG(volatile ULONG* registerAddress);
void WRITE_REGISTER_ULONG(volatile ULONG* registerAddress, ULONG value);
