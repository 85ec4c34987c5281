// DMA buffers that callers allocate through the card (0xC211E024), copy into and out of (0xC211E032,
// 0xC211E02E) and free (0xC211E028). Each buffer is a common buffer of its own adapter, mapped into the
// process that asked for it.
//
// The card keeps a list of the buffers it handed out, so that every request naming a buffer can be checked: the
// references in a buffer record are ids the card made up (never kernel addresses, which user mode must not
// learn), a record whose references are not on this card's list is refused with STATUS_INVALID_PARAMETER, and a
// transfer must lie inside the buffer. The list also lets the card free what callers left behind when it goes.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/platform/wdm.h"

namespace corvelmk {

constexpr ULONG kTagUserBuffer = PoolTag("UNIU");

// The empty list; called while the context is built, before anything can reach it.
void InitUserBuffers(CardContext& context);

// The requests, with their lengths already checked against the request table. `irp` carries the system buffer
// (the record) and, for the transfers, the caller's data buffer as its MDL.
NTSTATUS AllocateUserBuffer(CardContext& context, PIRP irp);
NTSTATUS FreeUserBuffer(CardContext& context, PIRP irp);
NTSTATUS ReadUserBuffer(CardContext& context, PIRP irp);
NTSTATUS WriteUserBuffer(CardContext& context, PIRP irp);

// Frees every buffer still listed, with its mappings and adapter (the card is going). PASSIVE_LEVEL.
void FreeAllUserBuffers(CardContext& context);

}  // namespace corvelmk
