/*
 * Keeps a card context's request handlers in the driver-wide buckets. Registration pushes a pool
 * record onto the head of the code's bucket, so the newest handler of a code comes first, while
 * unregistering and counting walk all ten buckets and pick records by card pointer.
 */
#include "driver/core/control/handler_registration.h"

namespace corvelmk {

NTSTATUS RegisterRequestHandler(CardContext& context, ULONG code, RequestHandlerRoutine routine) {
    const int bucket = HandlerBucketOf(code);
    if (bucket < 0 || g_handlerBuckets == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
    auto* handler =
        static_cast<RequestHandler*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RequestHandler), kTagRequestHandler));
    if (handler == nullptr) return STATUS_NO_MEMORY;
    handler->card = &context;
    handler->code = code;
    handler->routine = routine;
    // Head insertion means a later registration for the same code is reached before earlier ones,
    // whichever card made it.
    handler->next = g_handlerBuckets[bucket];
    g_handlerBuckets[bucket] = handler;
    return STATUS_SUCCESS;
}

void UnregisterRequestHandlers(CardContext& context) {
    if (g_handlerBuckets == nullptr) return;
    for (int bucket = 0; bucket < kHandlerBuckets; ++bucket) {
        // `link` points at the pointer leading to the current record, so unlinking the bucket head
        // and unlinking a middle record are the same step.
        RequestHandler** link = &g_handlerBuckets[bucket];
        while (*link != nullptr) {
            RequestHandler* handler = *link;
            if (handler->card == &context) {
                *link = handler->next;
                ExFreePoolWithTag(handler, kTagRequestHandler);
            } else {
                link = &handler->next;
            }
        }
    }
}

LONG RegisteredHandlerCount(const CardContext& context) {
    if (g_handlerBuckets == nullptr) return 0;
    LONG count = 0;
    for (int bucket = 0; bucket < kHandlerBuckets; ++bucket) {
        for (const RequestHandler* h = g_handlerBuckets[bucket]; h != nullptr; h = h->next) {
            if (h->card == &context) ++count;
        }
    }
    return count;
}

}  // namespace corvelmk
