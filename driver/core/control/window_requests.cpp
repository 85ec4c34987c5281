/*
 * Serves two requests on a card's memory windows: one maps the window chosen by index into the
 * requesting process and returns the user address, the other removes such a mapping given that
 * address. Both read their arguments from the request's system buffer and act on the card held by
 * the context.
 */
#include "driver/core/control/window_requests.h"

#include "driver/core/context/card_instance.h"
#include "driver/platform/mm/user_mapping.h"
#include "shared/le.h"
#include "shared/transfer_records.h"

namespace corvelmk {
namespace {

const UCHAR* RequestBytes(PIRP irp) { return static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer); }

}  // namespace

NTSTATUS MapWindowIntoCaller(CardContext& context, PIRP irp) {
    const ULONG index = cvwire::LoadU32(
        std::span<const std::uint8_t, 4>(RequestBytes(irp) + cvwire::kWindowMapIndexOffset, 4));
    const CardInstance* card = context.card;
    // With one window, only index 0 passes; the array bound also guards a count above
    // kMaxMemoryWindows.
    if (card == nullptr || index >= card->memoryWindowCount || index >= static_cast<ULONG>(kMaxMemoryWindows)) {
        return STATUS_INVALID_PARAMETER;
    }
    const MemoryWindow& window = card->memoryWindows[index];
    ULONGLONG userAddress = 0;
    if (window.address == nullptr ||
        !NT_SUCCESS(MmMapIoSpaceIntoProcess(IoGetRequestorProcessId(irp), window.address, window.length,
                                            &userAddress))) {
        return STATUS_UNSUCCESSFUL;
    }
    // The reply overwrites the start of the system buffer, where the request arrived, and
    // Information makes those 8 bytes the output.
    cvwire::StoreU64(std::span<std::uint8_t, 8>(static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer), 8),
                     userAddress);
    irp->IoStatus.Information = sizeof(ULONGLONG);
    return STATUS_SUCCESS;
}

NTSTATUS UnmapWindowFromCaller(CardContext& context, PIRP irp) {
    const ULONGLONG userAddress = cvwire::LoadU64(
        std::span<const std::uint8_t, 8>(RequestBytes(irp) + cvwire::kWindowAddressOffset, 8));
    const CardInstance* card = context.card;
    // Only a mapping of this card's own window, made for this very process, is the caller's to unmap.
    for (ULONG i = 0; card != nullptr && i < card->memoryWindowCount && i < static_cast<ULONG>(kMaxMemoryWindows);
         ++i) {
        const PVOID window = card->memoryWindows[i].address;
        // Windows are tried in turn; the first successful unmap ends the search.
        if (window != nullptr &&
            NT_SUCCESS(MmUnmapIoSpaceFromProcess(IoGetRequestorProcessId(irp), userAddress, window))) {
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

}  // namespace corvelmk
