/*
 * Owns the driver-wide handler bucket array: a null pointer until it is allocated, a zeroed array
 * of ten chain heads afterwards, and null again once freed.
 */
#include "driver/core/control/request_handlers.h"

namespace corvelmk {

RequestHandler** g_handlerBuckets = nullptr;

int HandlerBucketOf(ULONG code) {
    if (code < kFirstHandlerCode || code > kLastHandlerCode) return -1;
    // Example: 0xC211E042 gives 16 - 16 = bucket 0, and 0xC211E066 gives 25 - 16 = bucket 9; codes
    // step by 4.
    const int bucket = static_cast<int>((code >> 2) & 0x7FF) - 16;
    return bucket >= 0 && bucket < kHandlerBuckets ? bucket : -1;
}

NTSTATUS AllocateHandlerBuckets() {
    if (g_handlerBuckets != nullptr) return STATUS_SUCCESS;
    const SIZE_T bytes = kHandlerBuckets * sizeof(RequestHandler*);
    auto* buckets = static_cast<RequestHandler**>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTagHandlerBuckets));
    if (buckets == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(buckets, bytes);
    g_handlerBuckets = buckets;
    return STATUS_SUCCESS;
}

void FreeHandlerBuckets() {
    // Frees the array only; nulling the pointer makes RegisterRequestHandler refuse until a new
    // allocation.
    if (g_handlerBuckets == nullptr) return;
    ExFreePoolWithTag(g_handlerBuckets, kTagHandlerBuckets);
    g_handlerBuckets = nullptr;
}

}  // namespace corvelmk
