/*
 * Implements the request-packet calls a driver makes: allocating and freeing IRPs and MDLs from
 * tagged pool, preparing stack locations, dispatching to a device's major-function routine, and
 * completing a request back up the stack. The stack locations follow the IRP header in the same
 * allocation, and CurrentLocation and Tail.CurrentStackLocation always move together: down in
 * IoCallDriver, up in IoSkipCurrentIrpStackLocation and IoCompleteRequest. A misuse is reported as
 * a broken rule and the call returns without touching the packet. On completion a request the I/O
 * manager made goes to its RequestRecord; any other request fills UserIosb and signals UserEvent.
 */
#include "driver/platform/io/irp.h"

#include "driver/platform/io/io_internal.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/io/request_record.h"
#include "driver/platform/mm/tagged_pool.h"

#include <atomic>
#include <cstring>
#include <string>

using cvkernel::Kernel;
using cvkernel::Rule;

namespace {

constexpr CSHORT kIrpType = 6;
constexpr CSHORT kMdlSize = static_cast<CSHORT>(sizeof(MDL));
// Low twelve bits of an address, for 4096-byte pages: address 0x12345 gives StartVa 0x12000 and
// ByteOffset 0x345.
constexpr std::uintptr_t kPageMask = 4095;

// Location 0 is the lowest device's and sits right after the header; location StackCount - 1 is
// the top device's.
PIO_STACK_LOCATION StackOf(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// A request that went all the way up once has CurrentLocation past StackCount + 1.
bool Completed(const IRP* irp) { return irp->CurrentLocation > irp->StackCount + 1; }

// A cancelled request with SL_INVOKE_ON_CANCEL runs the routine whatever its status; otherwise the
// status picks the success or error flag.
bool RoutineApplies(const IO_STACK_LOCATION& location, const IRP& irp) {
    if (location.CompletionRoutine == nullptr) return false;
    if (irp.Cancel && (location.Control & SL_INVOKE_ON_CANCEL) != 0) return true;
    return NT_SUCCESS(irp.IoStatus.Status) ? (location.Control & SL_INVOKE_ON_SUCCESS) != 0
                                           : (location.Control & SL_INVOKE_ON_ERROR) != 0;
}

// A driver about to fill the next stack location of a packet that has none left would write past it.
bool HasNextLocation(PIRP irp, const char* call) {
    // At CurrentLocation 1 the next location would lie before StackOf(irp), inside the IRP header.
    if (irp->CurrentLocation > 1) return true;
    Kernel::current().rules().report(Rule::RequestMisuse,
                                     std::string(call) + " on a request with no stack location below this one");
    return false;
}

}  // namespace

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    if (!HasNextLocation(irp, "IoCopyCurrentIrpStackLocationToNext")) return;
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Copies everything before CompletionRoutine (major and minor function, parameters, device and
    // file) but not the routine or its context; clearing Control keeps pending and invoke flags
    // from carrying down.
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
    if (!HasNextLocation(irp, "IoSetCompletionRoutine")) return;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    // Starts from zero so flags from an earlier use of this location do not linger.
    next->Control = 0;
    if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, DISPATCH_LEVEL, "IoCallDriver")) return STATUS_INVALID_PARAMETER;
    if (deviceObject == nullptr || irp == nullptr) {
        kernel.rules().report(Rule::RequestMisuse, "IoCallDriver without a device or a request");
        return STATUS_INVALID_PARAMETER;
    }
    // CurrentLocation 1 means the current location is already the lowest, so there is none for
    // this device.
    if (irp->CurrentLocation <= 1 || Completed(irp)) {
        kernel.rules().report(Rule::RequestMisuse, Completed(irp)
                                                       ? "IoCallDriver with a request that has completed already"
                                                       : "IoCallDriver to " + kernel.io().deviceName(deviceObject) +
                                                             " with no stack location left for it");
        return STATUS_INVALID_PARAMETER;
    }
    // A fresh packet with StackCount 2 has CurrentLocation 3; the first call makes it 2 and points
    // at StackOf(irp) + 1, the top location.
    --irp->CurrentLocation;
    --irp->Tail.CurrentStackLocation;
    PIO_STACK_LOCATION location = irp->Tail.CurrentStackLocation;
    location->DeviceObject = deviceObject;
    PDRIVER_OBJECT driver = deviceObject->DriverObject;
    // A device without a driver or an out-of-range major function is refused instead of indexing
    // past the table.
    PDRIVER_DISPATCH dispatch = driver != nullptr && location->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION
                                    ? driver->MajorFunction[location->MajorFunction]
                                    : cvkernel::RefuseRequest;
    return dispatch(deviceObject, irp);
}

void IoCompleteRequest(PIRP irp, CCHAR) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, DISPATCH_LEVEL, "IoCompleteRequest")) return;
    if (irp == nullptr) {
        kernel.rules().report(Rule::RequestMisuse, "IoCompleteRequest without a request");
        return;
    }
    if (Completed(irp)) {
        kernel.rules().report(Rule::RequestMisuse, "IoCompleteRequest on a request that has completed already");
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        kernel.rules().report(Rule::RequestMisuse, "IoCompleteRequest with STATUS_PENDING");
        return;
    }
    // Up the stack: each location's completion routine belongs to the device above it.
    for (PIO_STACK_LOCATION location = irp->Tail.CurrentStackLocation; irp->CurrentLocation <= irp->StackCount;
         location = irp->Tail.CurrentStackLocation) {
        // Read before moving up, because it is the flag of the location being left.
        irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        ++irp->CurrentLocation;
        ++irp->Tail.CurrentStackLocation;
        const bool top = irp->CurrentLocation > irp->StackCount;
        if (RoutineApplies(*location, *irp)) {
            PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
            PVOID context = location->Context;
            // The routine in this location was set by the device one location up; for the top
            // location there is no such device, hence null.
            PDEVICE_OBJECT above = top ? nullptr : irp->Tail.CurrentStackLocation->DeviceObject;
            std::memset(location, 0, sizeof *location);
            // The walk stops and the routine's owner keeps the packet; it may already have freed
            // it, so nothing here touches the IRP afterwards.
            if (routine(above, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else {
            // With no routine to see PendingReturned, the pending mark is passed up to the
            // location now current.
            if (irp->PendingReturned && !top) IoMarkIrpPending(irp);
            std::memset(location, 0, sizeof *location);
        }
    }
    // Past the top: the request is the requester's again.
    ++irp->CurrentLocation;
    if (cvkernel::RequestRecord* request = irp->Request) {
        // A request the I/O manager made ends here; its record, not UserIosb or UserEvent, takes
        // the result.
        request->finish(irp);
        return;
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    if (irp->UserEvent != nullptr) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, DISPATCH_LEVEL, "IoAllocateIrp")) return nullptr;
    // CCHAR is signed, so negative sizes are refused too.
    if (stackSize < 1) return nullptr;
    const std::size_t size = sizeof(IRP) + static_cast<std::size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(kernel.pool().allocate(false, false, size, cvkernel::kIrpTag));
    if (irp == nullptr) return nullptr;
    std::memset(irp, 0, size);
    irp->Type = kIrpType;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = stackSize;
    // One past the last location, so the first IoCallDriver lands on the top location,
    // StackOf(irp) + stackSize - 1.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.CurrentStackLocation = StackOf(irp) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
    return irp;
}

void IoFreeIrp(PIRP irp) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, DISPATCH_LEVEL, "IoFreeIrp")) return;
    kernel.pool().free(irp, cvkernel::kIrpTag);
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
    // The atomic exchange lets a cancel path and the driver race on this field; each gets a
    // different previous value, so only one of them sees the routine.
    return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).exchange(cancelRoutine);
}

ULONG IoGetRequestorProcessId(PIRP irp) { return irp->RequestorProcessId; }

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, DISPATCH_LEVEL, "IoAllocateMdl")) return nullptr;
    auto* mdl = static_cast<PMDL>(kernel.pool().allocate(false, false, sizeof(MDL), cvkernel::kMdlTag));
    if (mdl == nullptr) return nullptr;
    std::memset(mdl, 0, sizeof *mdl);
    const auto address = reinterpret_cast<std::uintptr_t>(virtualAddress);
    mdl->Size = kMdlSize;
    // Pool memory is already addressable, so the buffer's own address serves as its system
    // address.
    mdl->MappedSystemVa = virtualAddress;
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~kPageMask);
    mdl->ByteOffset = static_cast<ULONG>(address & kPageMask);
    mdl->ByteCount = length;
    if (irp != nullptr) {
        // A non-secondary MDL replaces any MdlAddress already there; a secondary one is appended
        // to the end of the Next chain.
        if (!secondaryBuffer || irp->MdlAddress == nullptr) {
            irp->MdlAddress = mdl;
        } else {
            PMDL last = irp->MdlAddress;
            while (last->Next != nullptr) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL; }

void IoFreeMdl(PMDL mdl) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, DISPATCH_LEVEL, "IoFreeMdl")) return;
    kernel.pool().free(mdl, cvkernel::kMdlTag);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
    Kernel& kernel = Kernel::current();
    // The I/O manager can be set to make mappings fail, so drivers meet the null result.
    if (mdl == nullptr || kernel.io().mdlMappingFails()) return nullptr;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}
