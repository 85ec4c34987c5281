/*
 * Pool calls. Allocation turns the pool type into paged and cache-aligned flags, checks the tag
 * and the level, and then asks the kernel's TaggedPool. Both free calls share one helper, which
 * checks the level and looks for live kernel objects in the block before the pool frees it.
 */
#include "driver/platform/mm/pool.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/mm/tagged_pool.h"

#include <string>

using cvkernel::Kernel;
using cvkernel::Rule;

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
    Kernel& kernel = Kernel::current();
    bool paged = false;
    bool cacheAligned = false;
    switch (poolType) {
    case NonPagedPool:
    // MustSucceed is served like plain non-paged pool, so it can still return null.
    case NonPagedPoolMustSucceed:
    case NonPagedPoolNx: break;
    case NonPagedPoolCacheAligned: cacheAligned = true; break;
    case PagedPool: paged = true; break;
    case PagedPoolCacheAligned: paged = cacheAligned = true; break;
    default:
        kernel.rules().report(Rule::BadParameter, "ExAllocatePoolWithTag with pool type " + std::to_string(poolType));
        return nullptr;
    }
    if (tag == 0) {
        kernel.rules().report(Rule::PoolBadTag, "ExAllocatePoolWithTag with tag 0");
        return nullptr;
    }
    const KIRQL irql = kernel.currentThread().irql;
    // This runs before the generic level check, so a paged request above DISPATCH_LEVEL is
    // reported as PageableAtDispatch, not LevelTooHigh. A non-paged request at exactly
    // DISPATCH_LEVEL passes both checks.
    if (paged && irql >= DISPATCH_LEVEL) {
        kernel.rules().report(Rule::PageableAtDispatch,
                              "paged pool allocation at level " + std::to_string(irql));
        return nullptr;
    }
    if (irql > DISPATCH_LEVEL) {
        kernel.rules().report(Rule::LevelTooHigh, "pool allocation at level " + std::to_string(irql));
        return nullptr;
    }
    return kernel.pool().allocate(paged, cacheAligned, numberOfBytes, tag);
}

namespace {

void FreeBlock(PVOID block, std::optional<ULONG> tag, const char* call) {
    Kernel& kernel = Kernel::current();
    const KIRQL irql = kernel.currentThread().irql;
    if (irql > DISPATCH_LEVEL) {
        kernel.rules().report(Rule::LevelTooHigh, std::string(call) + " at level " + std::to_string(irql));
        return;
    }
    // Only a block that will really be freed is checked for live kernel objects inside it.
    const auto live = kernel.pool().find(block);
    // This condition is the one under which the pool's free succeeds: a live block, with no tag or
    // the matching tag. Otherwise the pool reports the broken rule itself and nothing is checked
    // here.
    if (live && (!tag || *tag == live->tag)) kernel.checkFreedRange(block, live->size);
    kernel.pool().free(block, tag);
}

}  // namespace

void ExFreePoolWithTag(PVOID block, ULONG tag) { FreeBlock(block, tag, "ExFreePoolWithTag"); }

void ExFreePool(PVOID block) { FreeBlock(block, std::nullopt, "ExFreePool"); }
