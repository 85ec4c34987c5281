// The card's mixer parameter requests (0xC211E042 get, 0xC211E046 set): the request layout is checked here, the
// parameter operation runs under the card's mixer mutex.
#pragma once

#include "driver/core/control/handler_registration.h"

namespace corvelmk {

constexpr ULONG kMixerGetCode = 0xC211E042;
constexpr ULONG kMixerSetCode = 0xC211E046;

// A request handler routine (handler_registration.h). An output of any length but 8 bytes is not taken; once it
// is, the request is handled and the response holds the result (-10 for an input of the wrong length or an
// invalid address) and the value of a get (0 for a set).
int MixerRequestHandler(CardContext& context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                        ULONG outputLength, ULONG& bytesReturned, BOOLEAN& handled);

// Registers MixerRequestHandler for both codes.
NTSTATUS RegisterMixerRequestHandlers(CardContext& context);

}  // namespace corvelmk
