/*
 * Handles the four meter codes for a card. The handler checks the code and the exact block sizes
 * and presets the response's result word. It then runs the release, read or subscribe operation
 * with the card's mixer mutex held and answers with the whole block. Registration puts this same
 * handler under each of the four codes.
 */
#include "driver/core/control/meter_requests.h"

#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/context/card_context.h"
#include "driver/core/context/result_codes.h"
#include "shared/meter_block.h"

namespace corvelmk {
namespace {

constexpr ULONG kMeterCodes[] = {kMeterUnsupportedCode, kMeterReleaseCode, kMeterReadCode, kMeterSubscribeCode};

void PutResult(PVOID output, LONG result) {
    // The result is stored little-endian, byte by byte, at its block offset; for example, a result
    // of -10 is written as F6 FF FF FF.
    auto* bytes = static_cast<PUCHAR>(output) + cvwire::kMeterResultOffset;
    const ULONG word = static_cast<ULONG>(result);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<UCHAR>(word >> (8 * i));
}

}  // namespace

bool IsMeterRequestCode(ULONG code) {
    for (const ULONG meterCode : kMeterCodes) {
        if (code == meterCode) return true;
    }
    return false;
}

int MeterRequestHandler(CardContext& context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                        ULONG outputLength, ULONG& bytesReturned, BOOLEAN& handled) {
    bytesReturned = 0;
    handled = FALSE;
    // A request of the wrong size is left unhandled with kCardBadArgument returned, so no handler
    // answers it.
    if (!IsMeterRequestCode(code) || input == nullptr || output == nullptr || inputLength != cvwire::kMeterBlockSize ||
        outputLength != cvwire::kMeterBlockSize) {
        return kCardBadArgument;
    }
    // The response starts out as kCardBadArgument and keeps it unless the operation writes its own
    // result.
    PutResult(output, kCardBadArgument);
    auto* in = static_cast<PUCHAR>(input);
    auto* out = static_cast<PUCHAR>(output);
    KeWaitForSingleObject(&context.mixerMutex, Executive, KernelMode, FALSE, nullptr);
    switch (code) {
        case kMeterReleaseCode:
            ReleaseMeters(context, in, out);
            break;
        case kMeterReadCode:
            ReadMeters(context, in, out);
            break;
        case kMeterSubscribeCode:
            RefreshMeters(context, in, out);
            break;
        // Only kMeterUnsupportedCode gets here, since every other code was turned away above.
        default:
            PutResult(output, kCardNotSupported);
            break;
    }
    KeReleaseMutex(&context.mixerMutex, FALSE);
    handled = TRUE;
    bytesReturned = cvwire::kMeterBlockSize;
    return 0;
}

NTSTATUS RegisterMeterRequestHandlers(CardContext& context) {
    for (const ULONG code : kMeterCodes) {
        const NTSTATUS status = RegisterRequestHandler(context, code, MeterRequestHandler);
        // A failure stops registration with the earlier codes still registered;
        // UnregisterRequestHandlers removes them along with the card's other handlers.
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace corvelmk
