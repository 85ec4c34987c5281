// The card's meter block requests (0xC211E052-0xC211E05E): the 1736-byte block in and out, checked here; the
// request runs under the card's mixer mutex, which the periodic level update also holds.
#pragma once

#include "driver/core/control/handler_registration.h"

namespace corvelmk {

constexpr ULONG kMeterUnsupportedCode = 0xC211E052;
constexpr ULONG kMeterReleaseCode = 0xC211E056;
constexpr ULONG kMeterReadCode = 0xC211E05A;
constexpr ULONG kMeterSubscribeCode = 0xC211E05E;

// A request handler routine (handler_registration.h). An input or output of any length but 1736 bytes is not
// taken. 0xC211E052 is handled with result -9 in the response; the others release, read or refresh the card's
// meter subscriptions (driver/audio/mixer) and answer with the whole block.
int MeterRequestHandler(CardContext& context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                        ULONG outputLength, ULONG& bytesReturned, BOOLEAN& handled);

// One of the four codes.
bool IsMeterRequestCode(ULONG code);

// Registers MeterRequestHandler for the four codes.
NTSTATUS RegisterMeterRequestHandlers(CardContext& context);

}  // namespace corvelmk
