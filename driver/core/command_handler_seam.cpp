// The card's read-group and write-group commands come with the control protocol. Until then the command
// handler takes no request and answers "not supported", so the request fails instead of seeming served.
#include "driver/core/handler_registration.h"
#include "driver/core/result_codes.h"

namespace corvelmk {

int CardCommandHandler(CardContext& context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                       ULONG outputLength, ULONG& bytesReturned, BOOLEAN& handled) {
    (void)context;
    (void)code;
    (void)input;
    (void)inputLength;
    (void)output;
    (void)outputLength;
    bytesReturned = 0;
    handled = FALSE;
    return kCardNotSupported;
}

}  // namespace corvelmk
