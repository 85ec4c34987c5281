// The card protocol's device control requests, as the card control device and the card interface receive them:
// the direct requests (0xC211E000-0xC211E038) checked against the request table and answered here, and the
// handler codes (0xC211E042-0xC211E066) handed to the handlers the card's context registered.
#pragma once

#include "driver/core/context/card_instance.h"
#include "driver/platform/wdm.h"

namespace corvelmk {

// Answers one device control request of the card (the router completes it). `card` is null for a device that
// has no card behind it; the card's context may not exist yet (then only the interface version and a
// configuration write, which is taken without effect, succeed).
NTSTATUS CardDeviceControl(CardInstance* card, PIRP irp);

// Walks the bucket of a handler code over the handlers `context` registered, newest first, until one takes the
// request. STATUS_SUCCESS when the taking handler (or, if none took it, the last one called) returned 0;
// STATUS_INVALID_PARAMETER otherwise, also when no handler was called at all or the output is not mapped.
// `bytesReturned` is the taking handler's byte count, never more than `outputLength`; 0 when none took it.
NTSTATUS CallRequestHandlers(CardContext* context, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                             ULONG outputLength, ULONG& bytesReturned);

}  // namespace corvelmk
