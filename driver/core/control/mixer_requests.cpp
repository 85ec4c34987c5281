/*
 * Answers the two mixer parameter codes for a card. The handler takes any get or set whose output
 * is exactly one response and decodes the input into a mixer address, plus a value for a set. It
 * validates that address and runs the table's get or set under the mixer mutex. Every request it
 * takes is answered with an encoded result and value, even when decoding fails.
 */
#include "driver/core/control/mixer_requests.h"

#include "driver/core/context/card_context.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/context/result_codes.h"
#include "shared/mixer_param.h"

namespace corvelmk {
namespace {

// Runs one parameter operation with the card's mixer mutex held: requests, periodic work and the meter
// requests share the table and the engine.
template <typename Operation>
LONG UnderMixerMutex(CardContext& context, Operation&& operation) {
    KeWaitForSingleObject(&context.mixerMutex, Executive, KernelMode, FALSE, nullptr);
    const LONG result = operation();
    KeReleaseMutex(&context.mixerMutex, FALSE);
    return result;
}

cvwire::ParamResponse Answer(CardContext& context, ULONG code, const UCHAR* input, ULONG inputLength) {
    // Starts as kCardBadArgument with value 0, which is exactly what a failed decode or an invalid
    // address returns.
    cvwire::ParamResponse response{kCardBadArgument, 0};
    // A null input becomes an empty span whatever its length claims, so the decoders refuse it.
    const std::span<const std::uint8_t> bytes(input, input != nullptr ? inputLength : 0);
    if (code == kMixerGetCode) {
        const std::optional<cvwire::MixerAddress> address = cvwire::DecodeParamGet(bytes);
        if (!address || !cvwire::IsValidMixerAddress(*address)) return response;
        LONG value = 0;
        response.result = UnderMixerMutex(context, [&] { return GetMixerParameter(context, *address, &value); });
        // The value is reported only on kCardGood; any other result leaves it at 0.
        if (response.result == kCardGood) response.value = value;
        return response;
    }
    // Any code other than get is treated as a set, because the handler has already limited the
    // code to these two.
    const std::optional<cvwire::ParamSetRequest> request = cvwire::DecodeParamSet(bytes);
    if (!request || !cvwire::IsValidMixerAddress(request->address)) return response;
    response.result =
        UnderMixerMutex(context, [&] { return SetMixerParameter(context, request->address, request->value); });
    return response;
}

}  // namespace

int MixerRequestHandler(CardContext& context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                        ULONG outputLength, ULONG& bytesReturned, BOOLEAN& handled) {
    bytesReturned = 0;
    handled = FALSE;
    if ((code != kMixerGetCode && code != kMixerSetCode) || output == nullptr ||
        outputLength != cvwire::kParamResponseSize) {
        // Returns 0 with handled left FALSE, which leaves the request for the next handler in the
        // bucket.
        return 0;
    }
    handled = TRUE;
    const cvwire::ParamResponse response = Answer(context, code, static_cast<const UCHAR*>(input), inputLength);
    const cvwire::ParamResponseBytes bytes = cvwire::EncodeParamResponse(response);
    RtlCopyMemory(output, bytes.data(), bytes.size());
    bytesReturned = cvwire::kParamResponseSize;
    return 0;
}

NTSTATUS RegisterMixerRequestHandlers(CardContext& context) {
    for (const ULONG code : {kMixerGetCode, kMixerSetCode}) {
        const NTSTATUS status = RegisterRequestHandler(context, code, MixerRequestHandler);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace corvelmk
