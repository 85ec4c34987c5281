/*
 * Serves the card's DMA buffer requests. Allocation opens a fresh DMA adapter for the card, takes
 * a common buffer of the asked size from it, maps that buffer into the requesting process and
 * lists it on the card context under two serial ids. Free, read and write then find the buffer by
 * those ids and the process id. The list and the serial counter are shared state guarded by the
 * card's user-buffer mutex, and InitUserBuffers must run before any other call. FreeAllUserBuffers
 * empties the list when the card goes.
 */
#include "driver/core/control/dma_buffer_requests.h"

#include "driver/core/context/card_instance.h"
#include "driver/core/entry/card_services.h"
#include "driver/platform/mm/user_mapping.h"
#include "shared/transfer_records.h"

namespace corvelmk {
namespace {

// One buffer handed out to a caller (non-paged pool, tag "UNIU").
struct UserBuffer {
    // Links the buffer into the card context's list; every path here unlinks it, or never links
    // it, before Release frees it.
    LIST_ENTRY link;
    ULONGLONG mappingRef;  // the ids the record carries
    ULONGLONG adapterRef;
    ULONG processId;       // the process it was mapped into
    ULONGLONG userAddress; // there
    // Each buffer owns its own adapter reference, which Release gives back through PutDmaAdapter.
    PDMA_ADAPTER adapter;
    PVOID kernelAddress;
    // The bus address the card uses, handed to the caller as busAddress.
    PHYSICAL_ADDRESS logical;
    // Byte length of the common buffer: the length freed and the bound every transfer is checked
    // against.
    ULONG size;
};

// Ids carry the card number in their high bits, so no two cards ever hand out the same one.
ULONGLONG NextReference(CardContext& context) {
    // Example: card 0 with serial 6 before the call gives (1 << 40) | 7 = 0x10000000007.
    // Allocation takes two serials per buffer, first for the mapping id and then for the adapter
    // id, always with the buffer mutex held.
    return (static_cast<ULONGLONG>(context.cardNumber + 1) << 40) | ++context.userBufferSerial;
}

void Lock(CardContext& context) {
    KeWaitForSingleObject(&context.userBufferMutex, Executive, KernelMode, FALSE, nullptr);
}

void Unlock(CardContext& context) { KeReleaseMutex(&context.userBufferMutex, FALSE); }

// The listed buffer every reference of `record` names; null when any of them is not this card's.
UserBuffer* FindLocked(CardContext& context, const cvwire::BufferRecord& record) {
    // A linear walk under the buffer mutex. All three fields must match, so the right ids paired
    // with another process id are refused.
    for (LIST_ENTRY* at = context.userBuffers.Flink; at != &context.userBuffers; at = at->Flink) {
        auto* buffer = CONTAINING_RECORD(at, UserBuffer, link);
        if (buffer->mappingRef == record.mappingRef && buffer->adapterRef == record.adapterRef &&
            buffer->processId == record.processRef) {
            return buffer;
        }
    }
    return nullptr;
}

// Freeing the common buffer also ends every process's mapping of it.
void Release(UserBuffer* buffer) {
    // Precondition: the buffer is off the list, so no lookup can reach it while it is being freed.
    buffer->adapter->DmaOperations->FreeCommonBuffer(buffer->adapter, buffer->size, buffer->logical,
                                                     buffer->kernelAddress, FALSE);
    buffer->adapter->DmaOperations->PutDmaAdapter(buffer->adapter);
    ExFreePoolWithTag(buffer, kTagUserBuffer);
}

PDMA_ADAPTER OpenAdapter(const CardContext& context, ULONG size) {
    // The device reference is held only long enough to get the adapter, and is dropped once
    // IoGetDmaAdapter returns.
    PDEVICE_OBJECT pdo = ReferencePhysicalDevice(context.card != nullptr ? context.card->adapterDevice : nullptr);
    if (pdo == nullptr) return nullptr;
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = FALSE;
    // Asks for one contiguous, 32-bit addressable bus-master buffer, which fits the single bus
    // address the record carries.
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = size;
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = IoGetDmaAdapter(pdo, &description, &mapRegisters);
    ObDereferenceObject(pdo);
    return adapter;
}

void WriteRecord(PIRP irp, const cvwire::BufferRecord& record) {
    const auto bytes = cvwire::EncodeBufferRecord(record);
    // Always writes the full fixed-size record; the request table has already checked the system
    // buffer's length.
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, bytes.data(), cvwire::kBufferRecordSize);
    irp->IoStatus.Information = cvwire::kBufferRecordSize;
}

std::optional<cvwire::BufferRecord> RecordOf(PIRP irp) {
    return cvwire::DecodeBufferRecord(
        {static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer), cvwire::kBufferRecordSize});
}

// Copies between the caller's data buffer and the named buffer, inside the buffer only.
NTSTATUS Transfer(CardContext& context, PIRP irp, bool toCaller) {
    const std::optional<cvwire::TransferRecord> record = cvwire::DecodeTransferRecord(
        {static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer), cvwire::kTransferRecordSize});
    if (!record) return STATUS_INVALID_PARAMETER;
    const ULONG outputLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    Lock(context);
    UserBuffer* buffer = FindLocked(context, record->buffer);
    NTSTATUS status = STATUS_SUCCESS;
    // In 64 bits: offset + length cannot wrap.
    if (buffer == nullptr || ULONGLONG{record->offset} + record->length > buffer->size) {
        status = STATUS_INVALID_PARAMETER;
    } else if (outputLength < record->length) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (record->length > 0) {
        auto* data = irp->MdlAddress != nullptr
                         ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                         : nullptr;
        if (data == nullptr) {
            status = STATUS_NO_MEMORY;
        } else {
            // The copy runs with the mutex held, so FreeUserBuffer cannot unlink and free the
            // buffer partway through it.
            PUCHAR inBuffer = static_cast<PUCHAR>(buffer->kernelAddress) + record->offset;
            if (toCaller) {
                RtlCopyMemory(data, inBuffer, record->length);
            } else {
                RtlCopyMemory(inBuffer, data, record->length);
            }
        }
    }
    Unlock(context);
    // Only a read sets the bytes returned.
    if (NT_SUCCESS(status) && toCaller) irp->IoStatus.Information = record->length;
    return status;
}

}  // namespace

// Must run before any request or FreeAllUserBuffers touches the list or the mutex.
void InitUserBuffers(CardContext& context) {
    InitializeListHead(&context.userBuffers);
    KeInitializeMutex(&context.userBufferMutex, 0);
}

NTSTATUS AllocateUserBuffer(CardContext& context, PIRP irp) {
    std::optional<cvwire::BufferRecord> record = RecordOf(irp);
    if (!record) return STATUS_INVALID_PARAMETER;
    const ULONG processId = IoGetRequestorProcessId(irp);
    PDMA_ADAPTER adapter = OpenAdapter(context, record->size);
    // Each failure below undoes exactly the steps already done, in reverse order.
    if (adapter == nullptr) return STATUS_NO_MEMORY;
    const DMA_OPERATIONS* operations = adapter->DmaOperations;
    if (operations->AllocateCommonBuffer == nullptr || operations->FreeCommonBuffer == nullptr) {
        operations->PutDmaAdapter(adapter);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    auto* buffer = static_cast<UserBuffer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UserBuffer), kTagUserBuffer));
    if (buffer == nullptr) {
        operations->PutDmaAdapter(adapter);
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(buffer, sizeof(UserBuffer));
    buffer->adapter = adapter;
    buffer->size = record->size;
    buffer->processId = processId;
    // A size of zero allocates nothing, so it fails below as STATUS_NO_MEMORY.
    buffer->kernelAddress =
        record->size > 0 ? operations->AllocateCommonBuffer(adapter, record->size, &buffer->logical, FALSE) : nullptr;
    if (buffer->kernelAddress == nullptr) {
        operations->PutDmaAdapter(adapter);
        ExFreePoolWithTag(buffer, kTagUserBuffer);
        return STATUS_NO_MEMORY;
    }
    if (!NT_SUCCESS(MmMapCommonBufferIntoProcess(processId, buffer->kernelAddress, buffer->size,
                                                 &buffer->userAddress))) {
        // The common buffer exists by now, so Release frees it together with the adapter and the
        // pool record.
        Release(buffer);
        return STATUS_NO_MEMORY;
    }
    // Ids are assigned and the buffer is listed only after mapping has succeeded, so no request
    // can name a half-built buffer.
    Lock(context);
    buffer->mappingRef = NextReference(context);
    buffer->adapterRef = NextReference(context);
    InsertTailList(&context.userBuffers, &buffer->link);
    Unlock(context);

    // The caller's record goes back with the mapped address, the bus address, both ids and its
    // process id; its other fields are returned as they were sent.
    record->userAddress = buffer->userAddress;
    record->busAddress = static_cast<ULONGLONG>(buffer->logical.QuadPart);
    record->adapterRef = buffer->adapterRef;
    record->mappingRef = buffer->mappingRef;
    record->processRef = processId;
    WriteRecord(irp, *record);
    return STATUS_SUCCESS;
}

NTSTATUS FreeUserBuffer(CardContext& context, PIRP irp) {
    const std::optional<cvwire::BufferRecord> record = RecordOf(irp);
    if (!record) return STATUS_INVALID_PARAMETER;
    Lock(context);
    UserBuffer* buffer = FindLocked(context, *record);
    // Unlinked under the mutex, so a later transfer or a second free with the same ids finds
    // nothing.
    if (buffer != nullptr) RemoveEntryList(&buffer->link);
    Unlock(context);
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    // The mapper's own mapping is unmapped by name; any other goes with the buffer.
    if (record->userAddress != 0 && record->userAddress == buffer->userAddress &&
        IoGetRequestorProcessId(irp) == buffer->processId) {
        (void)MmUnmapCommonBufferFromProcess(buffer->processId, buffer->userAddress, buffer->kernelAddress);
    }
    Release(buffer);
    return STATUS_SUCCESS;
}

NTSTATUS ReadUserBuffer(CardContext& context, PIRP irp) { return Transfer(context, irp, true); }

NTSTATUS WriteUserBuffer(CardContext& context, PIRP irp) { return Transfer(context, irp, false); }

void FreeAllUserBuffers(CardContext& context) {
    // A context whose construction stopped before the list existed has nothing listed.
    if (context.userBuffers.Flink == nullptr) return;
    // Releases from the head until the list is empty; with nothing allocated, the loop never runs.
    while (!IsListEmpty(&context.userBuffers)) {
        Release(CONTAINING_RECORD(RemoveHeadList(&context.userBuffers), UserBuffer, link));
    }
}

}  // namespace corvelmk
