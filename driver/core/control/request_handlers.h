// The driver-wide registry of request handlers for the ten handler codes 0xC211E042-0xC211E066: one bucket
// (a chain of handlers, newest first) per code. The array exists from driver entry until unload; the card
// contexts register their handlers in it.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct RequestHandler;

constexpr int kHandlerBuckets = 10;
constexpr ULONG kFirstHandlerCode = 0xC211E042;
constexpr ULONG kLastHandlerCode = 0xC211E066;
constexpr ULONG kTagHandlerBuckets = PoolTag("PHDL");

// The bucket array, null before entry and after unload.
extern RequestHandler** g_handlerBuckets;

// The bucket of a handler code: ((code >> 2) & 0x7FF) - 16; -1 for a code outside the handler range.
int HandlerBucketOf(ULONG code);

// Allocates the zeroed array (STATUS_NO_MEMORY when there is no memory); a second call changes nothing.
NTSTATUS AllocateHandlerBuckets();
void FreeHandlerBuckets();

}  // namespace corvelmk
