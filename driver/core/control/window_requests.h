// The card's register window mapped into a caller (0xC211E034) and unmapped again (0xC211E038). The mapping
// belongs to the calling process; it goes when the process unmaps it, when the process exits, or when the
// card's window itself is unmapped at teardown.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/platform/wdm.h"

namespace corvelmk {

// Lengths already checked against the request table; the system buffer holds the 8-byte request.
NTSTATUS MapWindowIntoCaller(CardContext& context, PIRP irp);
NTSTATUS UnmapWindowFromCaller(CardContext& context, PIRP irp);

}  // namespace corvelmk
