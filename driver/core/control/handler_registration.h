// Request handlers of a card context in the driver-wide handler buckets (codes 0xC211E042-0xC211E066): each
// registration is a small pool record put at the head of its code's bucket, removed when the context goes.
#pragma once

#include "driver/core/control/request_handlers.h"
#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;

constexpr ULONG kTagRequestHandler = PoolTag("UNIR");

// (card context, code, input, input length, output, output length, out bytes returned, out handled) -> 0 for
// no error. A handler that does not take the request leaves `handled` FALSE for the next one in the bucket.
using RequestHandlerRoutine = int (*)(CardContext& context, ULONG code, PVOID input, ULONG inputLength,
                                      PVOID output, ULONG outputLength, ULONG& bytesReturned, BOOLEAN& handled);

struct RequestHandler {
    RequestHandler* next;
    CardContext* card;
    ULONG code;
    RequestHandlerRoutine routine;
};

// Registers `routine` of the card for `code`. STATUS_INVALID_PARAMETER for a code outside the handler range or
// before the buckets exist, STATUS_NO_MEMORY when the record cannot be allocated.
NTSTATUS RegisterRequestHandler(CardContext& context, ULONG code, RequestHandlerRoutine routine);
// Removes and frees every handler of the card from every bucket.
void UnregisterRequestHandlers(CardContext& context);
// Handlers of the card now registered (for the teardown's checks).
LONG RegisteredHandlerCount(const CardContext& context);

// The command handler of the card protocol (read and write group of 0xC211E04A/E04E/E062/E066).
int CardCommandHandler(CardContext& context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                       ULONG outputLength, ULONG& bytesReturned, BOOLEAN& handled);

}  // namespace corvelmk
