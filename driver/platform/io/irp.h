// I/O request packets. An IRP carries one request down a device stack: a header (status, buffers, requestor)
// and one stack location per device of the stack. The I/O manager fills the first location; IoCallDriver
// moves to the next location and calls the device's dispatch routine for its major function; a device passes
// the request on (IoSkipCurrentIrpStackLocation or IoCopyCurrentIrpStackLocationToNext, then IoCallDriver) or
// completes it (IoCompleteRequest), which runs the completion routines of the devices above on the way up.
//
// Buffers as the requester sees them:
// - buffered (DO_BUFFERED_IO for read and write, METHOD_BUFFERED control codes): AssociatedIrp.SystemBuffer is
//   a kernel copy, large enough for the input and the output; the input is in it on entry, and on completion
//   the first IoStatus.Information bytes (at most the output length) go back to the caller;
// - direct (DO_DIRECT_IO for read and write, METHOD_IN_DIRECT / METHOD_OUT_DIRECT control codes): the input of
//   a control code is buffered as above; the caller's data buffer is described by MdlAddress and reached
//   through MmGetSystemAddressForMdlSafe;
// - neither: Parameters.DeviceIoControl.Type3InputBuffer and UserBuffer are the caller's own.
#pragma once

#include "driver/platform/io/io_objects.h"
#include "driver/platform/base/list.h"

struct CM_RESOURCE_LIST;

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;  // bytes transferred, for most requests
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// Memory descriptor list: a data buffer of the requester as the kernel reaches it.
struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};
using PMDL = MDL*;

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
constexpr ULONG MdlMappingNoExecute = 0x40000000;

// The kernel address of the buffer an MDL describes; null when it cannot be mapped.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
// An MDL for `length` bytes at `virtualAddress` (pool memory here); with an IRP and not secondary it becomes the
// IRP's MdlAddress. Null when out of memory.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
void MmBuildMdlForNonPagedPool(PMDL mdl);
void IoFreeMdl(PMDL mdl);

// Control codes: device type in bits 16-31, required access in 14-15, function in 2-13, method in 0-1.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) { return code & 3; }
constexpr ULONG DEVICE_TYPE_FROM_CTL_CODE(ULONG code) { return code >> 16; }

using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;
using DRIVER_CANCEL = VOID(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;

// IO_STACK_LOCATION::Control.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            CM_RESOURCE_LIST* AllocatedResources;
            CM_RESOURCE_LIST* AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

namespace cvkernel {
struct RequestRecord;
}

struct IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Index of the current stack location, from StackCount + 1 (none yet) down to 1 (the last).
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    // Filled with IoStatus and signalled when the request has completed.
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    struct {
        PVOID DriverContext[4];  // free for the driver that currently owns the request
        PVOID Thread;
        LIST_ENTRY ListEntry;  // free for the driver that currently owns the request (its queues)
        PIO_STACK_LOCATION CurrentStackLocation;
        PFILE_OBJECT OriginalFileObject;
    } Tail;
    // The process the request comes from (IoGetRequestorProcessId); 0 for requests the kernel makes.
    ULONG RequestorProcessId;
    // The I/O manager's own record of a request it made for a caller; null for IoAllocateIrp requests.
    cvkernel::RequestRecord* Request;
};

constexpr CCHAR IO_NO_INCREMENT = 0;
constexpr CCHAR IO_SOUND_INCREMENT = 8;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.CurrentStackLocation - 1; }
// The device below gets this very stack location (IoCallDriver moves back onto it).
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    ++irp->CurrentLocation;
    ++irp->Tail.CurrentStackLocation;
}
// The device below gets a copy of this location without the completion routine.
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
// Sets the routine that runs when the device below completes the request.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);

// Moves to the next stack location and calls the device's dispatch routine for the location's major function.
// Running out of stack locations is a broken rule (STATUS_INVALID_PARAMETER, the request is not passed).
NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Completes the request: runs the completion routines of the devices above (a routine answering
// STATUS_MORE_PROCESSING_REQUIRED stops the walk and keeps the request), then gives the result back to the
// requester. Completing a request twice or with STATUS_PENDING is a broken rule. At most DISPATCH_LEVEL.
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);

// A request packet with `stackSize` locations, zero-filled, for a driver to build and send itself; free it with
// IoFreeIrp (usually in its completion routine, which then answers STATUS_MORE_PROCESSING_REQUIRED). Null when
// out of memory.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);

// Sets (or with null clears) the routine that cancels the request; returns the previous one.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine);
ULONG IoGetRequestorProcessId(PIRP irp);
