// The handler codes: the bucket of the code is walked over the handlers of the request's own card. Another
// card's handlers share the bucket but never answer for this card.
#include "driver/core/control/card_requests.h"

#include "driver/core/control/handler_registration.h"
#include "driver/core/context/result_codes.h"

namespace corvelmk {

NTSTATUS CallRequestHandlers(CardContext* context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                             ULONG outputLength, ULONG& bytesReturned) {
    bytesReturned = 0;
    const int bucket = HandlerBucketOf(code);
    if (context == nullptr || bucket < 0 || g_handlerBuckets == nullptr || output == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // No handler called at all (the card's context has none for the code) fails like a handler that refused.
    int value = kCardBadArgument;
    for (const RequestHandler* handler = g_handlerBuckets[bucket]; handler != nullptr; handler = handler->next) {
        if (handler->card != context || handler->code != code) continue;
        ULONG bytes = 0;
        BOOLEAN handled = FALSE;
        value = handler->routine(*context, code, input, inputLength, output, outputLength, bytes, handled);
        if (handled) {
            // A handler never reports more than the caller's buffer holds.
            bytesReturned = bytes <= outputLength ? bytes : outputLength;
            break;
        }
    }
    return value == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

}  // namespace corvelmk
