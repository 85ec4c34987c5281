// The Asio device's requests: create and close of a client file with its queue of pending reads, reads that
// wait for the next buffer switch, the commands carried by device-control requests, and cleanup, which closes
// what the file's client left open.
#include "driver/core/asio/asio_internal.h"
#include "driver/core/asio/asio_protocol.h"

namespace corvelmk {
namespace {

constexpr ULONG kCommandFunctionFirst = 0x800;
constexpr ULONG kFunctionMask = 0xFFF;
constexpr ULONG kReadHeaderBytes = 16;
// Every command's input that the driver reads lies in its first 488 bytes (a unit of every pair of eight
// cards); the rest of a longer input is not looked at.
constexpr ULONG kInputCopyBytes = 512;

// The file's context when it is one of the device's listed contexts.
AsioFile* FileContextOf(PFILE_OBJECT file) {
    if (file == nullptr || file->FsContext == nullptr) return nullptr;
    AsioFile* found = nullptr;
    LockConfig();
    for (LIST_ENTRY* at = g_asio->files.Flink; at != &g_asio->files && found == nullptr; at = at->Flink) {
        AsioFile* context = CONTAINING_RECORD(at, AsioFile, link);
        if (context == file->FsContext && context->file == file) found = context;
    }
    UnlockConfig();
    return found;
}

NTSTATUS Create(PFILE_OBJECT file) {
    if (file == nullptr) return STATUS_INVALID_PARAMETER;
    auto* context = static_cast<AsioFile*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AsioFile), kTagAsioFile));
    if (context == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(context, sizeof(AsioFile));
    context->file = file;
    InitPendingReads(context->reads);
    LockConfig();
    InsertTailList(&g_asio->files, &context->link);
    UnlockConfig();
    file->FsContext = context;
    return STATUS_SUCCESS;
}

NTSTATUS Read(PIRP irp, AsioFile* context) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (context == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (length < kReadHeaderBytes) return STATUS_BUFFER_TOO_SMALL;
    if (irp->AssociatedIrp.SystemBuffer == nullptr) return STATUS_INVALID_PARAMETER;
    InsertPendingRead(context->reads, irp, length - kReadHeaderBytes);
    return STATUS_PENDING;
}

// The output buffer of a command: the system buffer for buffered codes, the caller's mapped buffer for direct
// ones. Codes of method neither would hand over raw caller addresses and get no buffer.
UCHAR* OutputOf(PIRP irp, ULONG code, ULONG outputLength) {
    if (outputLength == 0) return nullptr;
    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED: return static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            return irp->MdlAddress != nullptr
                       ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                       : nullptr;
        default: return nullptr;
    }
}

NTSTATUS DeviceControl(PIRP irp, PFILE_OBJECT file, AsioFile* context) {
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG function = (code >> 2) & kFunctionMask;
    if (context == nullptr) return STATUS_INVALID_DEVICE_STATE;
    AsioCall call{};
    // Below 0x800 the difference wraps to a number above 28: an unknown command.
    call.command = function - kCommandFunctionFirst;
    call.processId = IoGetRequestorProcessId(irp);
    call.file = file;
    call.fileContext = context;
    // The input is copied first: a buffered code's output overwrites it in the same buffer.
    UCHAR input[kInputCopyBytes];
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const auto* system = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    call.inLength = inputLength < kInputCopyBytes ? inputLength : kInputCopyBytes;
    if (call.inLength > 0 && system == nullptr) return AsioResultStatus(kAsioNoOutput);
    if (call.inLength > 0) RtlCopyMemory(input, system, call.inLength);
    call.in = input;
    call.outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    call.out = OutputOf(irp, code, call.outLength);
    if (call.out == nullptr) call.outLength = 0;
    LockConfig();
    const ULONG result = RunAsioCommand(call);
    UnlockConfig();
    irp->IoStatus.Information = call.bytes;
    return AsioResultStatus(result);
}

// Every client the file still has is closed, whichever process it names: the file is going.
void Cleanup(PFILE_OBJECT file, AsioFile* context) {
    LockConfig();
    for (LIST_ENTRY* at = g_asio->clients.Flink; at != &g_asio->clients;) {
        AsioClient* client = CONTAINING_RECORD(at, AsioClient, link);
        at = at->Flink;
        if (client->file == file) CloseClient(client);
    }
    UnlockConfig();
    if (context != nullptr) CancelPendingReads(context->reads);
}

void Close(PFILE_OBJECT file, AsioFile* context) {
    if (context == nullptr) return;
    // A close without its cleanup must not leave a client pointing at the context freed here.
    Cleanup(file, context);
    LockConfig();
    RemoveEntryList(&context->link);
    UnlockConfig();
    file->FsContext = nullptr;
    ExFreePoolWithTag(context, kTagAsioFile);
}

}  // namespace

NTSTATUS AsioProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor) {
    (void)device;
    (void)descriptor;
    if (g_asio == nullptr || g_driver == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE: return Create(file);
        case IRP_MJ_READ: return Read(irp, FileContextOf(file));
        case IRP_MJ_DEVICE_CONTROL: return DeviceControl(irp, file, FileContextOf(file));
        case IRP_MJ_CLEANUP:
            Cleanup(file, FileContextOf(file));
            return STATUS_SUCCESS;
        case IRP_MJ_CLOSE:
            Close(file, FileContextOf(file));
            return STATUS_SUCCESS;
        default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace corvelmk
