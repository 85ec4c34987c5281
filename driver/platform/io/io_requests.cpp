/*
 * Opens files on devices and sends them create, cleanup, close, read, write and device-control
 * requests on a caller's behalf. Each file object sits at the start of a FileBlock that holds the
 * referenced stack top, a count of requests in flight and two packets reserved for cleanup and
 * close. RequestBuilder ties a new IRP to a shared RequestRecord, lays out the buffers by transfer
 * method and sends it to the stack top. RequestRecord::finish collects the result, copies buffered
 * output back, frees the packet, wakes waiters, runs the completion and then lowers the file's
 * count. A file is opened with OpenFile or OpenRelatedFile and given up with CleanupFile then
 * ReleaseFile, or with CloseFile for both.
 */
#include "driver/platform/io/io_requests.h"

#include "driver/platform/ke/dispatcher.h"
#include "driver/platform/base/interlocked.h"
#include "driver/platform/io/io_device.h"
#include "driver/platform/io/io_internal.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/object.h"
#include "driver/platform/mm/pool.h"
#include "driver/platform/io/request_record.h"
#include "driver/platform/rtl/utf16.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace cvkernel {

namespace {

constexpr ULONG kFileObjectTag = PoolTag("File");
constexpr CSHORT kFileObjectType = 5;

// A file object with what the I/O manager keeps about it; the file name's characters follow the record.
struct FileBlock {
    // Must stay the first member, because BlockOf turns a FILE_OBJECT pointer back into its block
    // by a plain cast.
    FILE_OBJECT file;
    Requestor requestor;
    PDEVICE_OBJECT target;  // the top of the stack, referenced for the file's lifetime
    // Requests in flight on the file, and an event that is signalled while there are none: the file object
    // goes only when every request made on it is over. Both change under the lock.
    KSPIN_LOCK lock;
    LONG inFlight;
    KEVENT idle;
    // The cleanup and close requests, allocated with the file: the way out of a file never waits for memory, so
    // the driver always hears a caller leave (and completes what it holds pending for the file).
    PIRP cleanupIrp;
    PIRP closeIrp;
};

FileBlock* BlockOf(PFILE_OBJECT file) { return reinterpret_cast<FileBlock*>(file); }

void RequestStarted(FileBlock& block) {
    KIRQL old = 0;
    KeAcquireSpinLock(&block.lock, &old);
    // Only the step from zero to one clears the event, so WaitIdle blocks from the first request
    // on.
    if (block.inFlight++ == 0) KeClearEvent(&block.idle);
    KeReleaseSpinLock(&block.lock, old);
}

// Called through the record's released hook as the last step of finish, with the block as context.
void RequestOver(PVOID context) {
    auto& block = *static_cast<FileBlock*>(context);
    KIRQL old = 0;
    KeAcquireSpinLock(&block.lock, &old);
    if (--block.inFlight == 0) KeSetEvent(&block.idle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&block.lock, old);
}

// Waits until no request on the file is in flight any more and its last finisher has let go of the block.
void WaitIdle(FileBlock& block) {
    KeWaitForSingleObject(&block.idle, Executive, KernelMode, FALSE, nullptr);
    KIRQL old = 0;
    // Taking and dropping the lock waits out a RequestOver that has set the event but not yet
    // released the lock, so the block may be freed afterwards.
    KeAcquireSpinLock(&block.lock, &old);
    KeReleaseSpinLock(&block.lock, old);
}

class RequestBuilder {
public:
    // `reserved`: a request packet allocated for this request before (taken over), or null for a new one.
    RequestBuilder(PFILE_OBJECT file, UCHAR major, PIRP reserved = nullptr) : file_(file) {
        // Counted in flight before the IRP is even allocated. Every builder must therefore reach
        // send, which finishes the record even when allocation failed; otherwise the count never
        // falls and WaitIdle blocks forever.
        record_ = std::make_shared<RequestRecord>();
        RequestStarted(*BlockOf(file));
        record_->released = RequestOver;
        record_->releasedContext = BlockOf(file);
        irp_ = reserved != nullptr ? reserved : IoAllocateIrp(BlockOf(file)->target->StackSize, FALSE);
        if (irp_ == nullptr) return;
        irp_->RequestorMode = BlockOf(file)->requestor.mode;
        irp_->RequestorProcessId = BlockOf(file)->requestor.processId;
        irp_->Tail.OriginalFileObject = file;
        // The raw pointer lets finish recognise a real packet to free; the record's self reference
        // keeps it alive until then.
        irp_->Request = record_.get();
        // The next location is the one the top driver sees as current once IoCallDriver advances
        // the packet.
        location_ = IoGetNextIrpStackLocation(irp_);
        location_->MajorFunction = major;
        location_->FileObject = file;
    }

    bool ok() const { return irp_ != nullptr; }
    PIRP irp() { return irp_; }
    PIO_STACK_LOCATION location() { return location_; }
    RequestRecord& record() { return *record_; }

    // A kernel copy of `size` bytes holding the input; the rest zeroed.
    bool systemBuffer(std::size_t size, std::span<const UCHAR> input) {
        // A zero size leaves SystemBuffer null, which finish then neither copies from nor frees.
        if (size == 0) return true;
        auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kSystemBufferTag));
        if (buffer == nullptr) return false;
        std::memset(buffer, 0, size);
        // `input` must not exceed `size`; callers pass the larger of input and output, or the
        // input size. Example: input 4 and output 16 give a 16-byte buffer holding 4 input bytes
        // and 12 zero bytes.
        if (!input.empty()) std::memcpy(buffer, input.data(), input.size());
        irp_->AssociatedIrp.SystemBuffer = buffer;
        return true;
    }

    bool describe(std::vector<UCHAR>& data) {
        if (data.empty()) return true;
        // With the IRP given, the MDL is chained on the IRP, and finish frees that chain; an empty
        // vector needs no MDL.
        return IoAllocateMdl(data.data(), static_cast<ULONG>(data.size()), FALSE, FALSE, irp_) != nullptr;
    }

    // Sends the request; a request that could not be built completes at once with `failure`.
    std::shared_ptr<PendingRequest> send(bool built, Completion onComplete) {
        record_->onComplete = std::move(onComplete);
        if (irp_ == nullptr) {
            // The self reference keeps the record alive until finish drops it, even when the
            // caller discards the returned pointer.
            record_->self = record_;
            // With no packet, the record is finished at once with STATUS_INSUFFICIENT_RESOURCES,
            // which also lowers the file's in-flight count.
            fail(STATUS_INSUFFICIENT_RESOURCES);
            return record_;
        }
        record_->self = record_;
        if (!built) {
            irp_->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
            irp_->CurrentLocation = static_cast<CHAR>(irp_->StackCount + 2);
            // A packet that was allocated but could not be fully built is finished here without
            // reaching a driver; finish frees the buffer and MDLs it already has, and the packet
            // itself.
            record_->finish(irp_);
            return record_;
        }
        IoCallDriver(BlockOf(file_)->target, irp_);
        return record_;
    }

private:
    void fail(NTSTATUS status) {
        // A zeroed stub with a null Request, so finish reads its status but does not free it.
        IRP stub{};
        stub.IoStatus.Status = status;
        record_->finish(&stub);
    }

    PFILE_OBJECT file_;
    std::shared_ptr<RequestRecord> record_;
    PIRP irp_ = nullptr;
    PIO_STACK_LOCATION location_ = nullptr;
};

NTSTATUS SendSimple(PFILE_OBJECT file, UCHAR major, PIRP reserved = nullptr) {
    RequestBuilder builder(file, major, reserved);
    // Waits for the result; a reserved packet passed in is used instead of a new one, and finish
    // frees it.
    return builder.send(true, {})->wait().status;
}

// Frees only the reserved packets still held; one taken by CleanupFile or ReleaseFile was freed
// with its request.
void FreeReserved(FileBlock& block) {
    if (block.cleanupIrp != nullptr) IoFreeIrp(block.cleanupIrp);
    if (block.closeIrp != nullptr) IoFreeIrp(block.closeIrp);
    block.cleanupIrp = block.closeIrp = nullptr;
}

}  // namespace

RequestRecord::RequestRecord() { KeInitializeEvent(&event_, NotificationEvent, FALSE); }

const RequestResult& RequestRecord::wait() {
    // A notification event stays signalled, so repeated waits return at once.
    if (!done()) KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr);
    return result_;
}

void RequestRecord::finish(PIRP irp) {
    Kernel& kernel = Kernel::current();
    result_.status = irp->IoStatus.Status;
    result_.information = irp->IoStatus.Information;
    // Example: with a 16-byte output buffer and 20 bytes reported, the misuse is reported and 16
    // kept, so the copy below stays within the output.
    if (copyBack && result_.information > output.size()) {
        kernel.rules().report(Rule::RequestMisuse, "a request completed with " + std::to_string(result_.information) +
                                                       " bytes returned for an output buffer of " +
                                                       std::to_string(output.size()));
        result_.information = output.size();
    }
    // NT_ERROR excludes only errors, so warning statuses still copy the output back.
    if (copyBack && !NT_ERROR(result_.status) && result_.information != 0 &&
        irp->AssociatedIrp.SystemBuffer != nullptr) {
        std::memcpy(output.data(), irp->AssociatedIrp.SystemBuffer, result_.information);
    }
    // The output moves into the result here, so data the driver wrote through the MDL or
    // UserBuffer also reaches the caller.
    result_.output = std::move(output);
    if (irp->Request != nullptr) {
        if (irp->AssociatedIrp.SystemBuffer != nullptr)
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
        for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
            PMDL next = mdl->Next;
            IoFreeMdl(mdl);
            mdl = next;
        }
        IoFreeIrp(irp);
    }
    // Moved into a local so the record outlives the callbacks below even when nothing else holds
    // it.
    std::shared_ptr<RequestRecord> keep = std::move(self);
    done_ = true;
    KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
    if (onComplete) onComplete(result_);
    // Lowering the in-flight count comes last, after the completion ran, so WaitIdle in
    // ReleaseFile returns only after the completion is over.
    if (released != nullptr) released(releasedContext);
}

namespace {

// Makes the file object for `named` (referenced by the caller, handed over) with the name's bytes, sends the
// create and answers the file or the create's failure (everything given back then).
NTSTATUS CreateFileBlock(PDEVICE_OBJECT named, const void* nameBytes, std::size_t nameLength, PFILE_OBJECT related,
                         const Requestor& requestor, PFILE_OBJECT* file) {
    // Rounds odd byte lengths up to whole characters: 5 bytes give 6, and the zeroed memory
    // supplies the padding byte.
    const std::size_t padded = (nameLength + sizeof(WCHAR) - 1) / sizeof(WCHAR) * sizeof(WCHAR);
    // 0xFFFC keeps padded plus the terminator, which becomes MaximumLength, within a USHORT.
    if (padded > 0xFFFC) {
        ObDereferenceObject(named);
        return STATUS_OBJECT_NAME_INVALID;
    }
    const std::size_t blockBytes = sizeof(FileBlock) + padded + sizeof(WCHAR);
    void* memory = ExAllocatePoolWithTag(NonPagedPool, blockBytes, kFileObjectTag);
    if (memory == nullptr) {
        ObDereferenceObject(named);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(memory, 0, blockBytes);
    // Placement on zeroed pool memory; the name characters and a zero terminator follow the block.
    auto* block = new (memory) FileBlock{};
    auto* characters = reinterpret_cast<PWSTR>(block + 1);
    if (nameLength != 0) std::memcpy(characters, nameBytes, nameLength);
    block->file.Type = kFileObjectType;
    block->file.Size = static_cast<CSHORT>(sizeof(FILE_OBJECT));
    block->file.DeviceObject = named;
    block->file.RelatedFileObject = related;
    block->file.FileName =
        UNICODE_STRING{static_cast<USHORT>(padded), static_cast<USHORT>(padded + sizeof(WCHAR)), characters};
    block->file.ReadAccess = block->file.WriteAccess = TRUE;
    block->requestor = requestor;
    // Requests go to the top of the stack above the named device; both devices stay referenced
    // until the file is released.
    block->target = IoGetAttachedDeviceReference(named);
    KeInitializeSpinLock(&block->lock);
    KeInitializeEvent(&block->idle, NotificationEvent, TRUE);
    block->cleanupIrp = IoAllocateIrp(block->target->StackSize, FALSE);
    block->closeIrp = IoAllocateIrp(block->target->StackSize, FALSE);
    const bool reserved = block->cleanupIrp != nullptr && block->closeIrp != nullptr;

    // The create itself gets a new packet through SendSimple; the two reserved packets are kept
    // for cleanup and close.
    const NTSTATUS status = reserved ? SendSimple(&block->file, IRP_MJ_CREATE) : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        // Waits until the create's finisher has let go of the block before the block is freed.
        WaitIdle(*block);
        FreeReserved(*block);
        ObDereferenceObject(block->target);
        ObDereferenceObject(named);
        ExFreePoolWithTag(block, kFileObjectTag);
        return status;
    }
    // The named device counts the open file in its ReferenceCount until ReleaseFile takes it back.
    InterlockedIncrement(&named->ReferenceCount);
    *file = &block->file;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OpenFile(std::string_view path, const Requestor& requestor, PFILE_OBJECT* file) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "OpenFile")) return STATUS_INVALID_PARAMETER;
    if (file == nullptr) return STATUS_INVALID_PARAMETER;
    *file = nullptr;
    std::string remainder;
    NTSTATUS status = STATUS_SUCCESS;
    // What follows the device part of the path, such as the "\ref" of an interface link, becomes
    // the file name.
    PDEVICE_OBJECT named = kernel.io().referenceDevice(path, &remainder, &status);
    if (named == nullptr) return status;
    std::u16string name;
    if (!Utf8ToUtf16(remainder, name) || name.size() * sizeof(WCHAR) > 0xFFFF) {
        ObDereferenceObject(named);
        return STATUS_OBJECT_NAME_INVALID;
    }
    return CreateFileBlock(named, name.data(), name.size() * sizeof(WCHAR), nullptr, requestor, file);
}

NTSTATUS OpenRelatedFile(PFILE_OBJECT related, std::span<const UCHAR> fileName, const Requestor& requestor,
                         PFILE_OBJECT* file) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "OpenRelatedFile")) return STATUS_INVALID_PARAMETER;
    if (file == nullptr || related == nullptr) return STATUS_INVALID_PARAMETER;
    *file = nullptr;
    PDEVICE_OBJECT named = related->DeviceObject;
    // CreateFileBlock takes over one reference on the named device, so the related file's own
    // reference stays untouched.
    ObReferenceObject(named);
    // The file name is passed as raw bytes; an odd count is padded to whole characters.
    return CreateFileBlock(named, fileName.data(), fileName.size(), related, requestor, file);
}

NTSTATUS CleanupFile(PFILE_OBJECT file) {
    // A second cleanup (a caller that keeps the halves apart and repeats one) allocates its own packet.
    PIRP reserved = std::exchange(BlockOf(file)->cleanupIrp, nullptr);
    return SendSimple(file, IRP_MJ_CLEANUP, reserved);
}

void ReleaseFile(PFILE_OBJECT file) {
    FileBlock* block = BlockOf(file);
    // Close comes when nothing else refers to the file: requests still pending must finish first (a driver
    // completes or cancels them at cleanup).
    WaitIdle(*block);
    // Uses the reserved close packet, so closing needs no allocation; its status is not returned.
    SendSimple(file, IRP_MJ_CLOSE, std::exchange(block->closeIrp, nullptr));
    WaitIdle(*block);
    FreeReserved(*block);
    PDEVICE_OBJECT named = file->DeviceObject;
    InterlockedDecrement(&named->ReferenceCount);
    ObDereferenceObject(block->target);
    ObDereferenceObject(named);
    ExFreePoolWithTag(block, kFileObjectTag);
}

NTSTATUS CloseFile(PFILE_OBJECT file) {
    const NTSTATUS status = CleanupFile(file);
    // The file is released even when cleanup failed; the cleanup status is what is returned.
    ReleaseFile(file);
    return status;
}

std::shared_ptr<PendingRequest> SubmitDeviceControl(PFILE_OBJECT file, ULONG ioControlCode,
                                                    std::span<const UCHAR> input, std::vector<UCHAR> output,
                                                    Completion onComplete) {
    RequestBuilder builder(file, IRP_MJ_DEVICE_CONTROL);
    RequestRecord& record = builder.record();
    record.input.assign(input.begin(), input.end());
    record.output = std::move(output);
    bool built = builder.ok();
    if (built) {
        auto& parameters = builder.location()->Parameters.DeviceIoControl;
        parameters.IoControlCode = ioControlCode;
        parameters.InputBufferLength = static_cast<ULONG>(record.input.size());
        parameters.OutputBufferLength = static_cast<ULONG>(record.output.size());
        // Buffered uses one system buffer the size of the larger side, copied back into the output
        // at finish. Direct puts the input in a system buffer and an MDL over the output vector.
        // Neither hands the driver pointers into the record's own vectors, which live as long as
        // the request.
        switch (METHOD_FROM_CTL_CODE(ioControlCode)) {
        case METHOD_BUFFERED:
            record.copyBack = true;
            built = builder.systemBuffer(std::max(record.input.size(), record.output.size()), record.input);
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            built = builder.systemBuffer(record.input.size(), record.input) && builder.describe(record.output);
            break;
        default:
            parameters.Type3InputBuffer = record.input.empty() ? nullptr : record.input.data();
            builder.irp()->UserBuffer = record.output.empty() ? nullptr : record.output.data();
            break;
        }
    }
    return builder.send(built, std::move(onComplete));
}

std::shared_ptr<PendingRequest> SubmitRead(PFILE_OBJECT file, ULONG length, Completion onComplete) {
    RequestBuilder builder(file, IRP_MJ_READ);
    RequestRecord& record = builder.record();
    record.output.assign(length, 0);
    bool built = builder.ok();
    if (built) {
        builder.location()->Parameters.Read.Length = length;
        // Read and write choose their method from the flags of the stack top, not from a control
        // code.
        const ULONG flags = BlockOf(file)->target->Flags;
        if ((flags & DO_BUFFERED_IO) != 0) {
            record.copyBack = true;
            built = builder.systemBuffer(length, {});
        } else if ((flags & DO_DIRECT_IO) != 0) {
            built = builder.describe(record.output);
        } else {
            builder.irp()->UserBuffer = record.output.empty() ? nullptr : record.output.data();
        }
    }
    return builder.send(built, std::move(onComplete));
}

std::shared_ptr<PendingRequest> SubmitWrite(PFILE_OBJECT file, std::span<const UCHAR> data, Completion onComplete) {
    RequestBuilder builder(file, IRP_MJ_WRITE);
    RequestRecord& record = builder.record();
    record.input.assign(data.begin(), data.end());
    bool built = builder.ok();
    if (built) {
        builder.location()->Parameters.Write.Length = static_cast<ULONG>(data.size());
        const ULONG flags = BlockOf(file)->target->Flags;
        if ((flags & DO_BUFFERED_IO) != 0) {
            // Writes set no copyBack: only the status and count come back.
            built = builder.systemBuffer(record.input.size(), record.input);
        } else if ((flags & DO_DIRECT_IO) != 0) {
            built = builder.describe(record.input);
        } else {
            builder.irp()->UserBuffer = record.input.empty() ? nullptr : record.input.data();
        }
    }
    return builder.send(built, std::move(onComplete));
}

RequestResult DeviceControl(PFILE_OBJECT file, ULONG ioControlCode, std::span<const UCHAR> input, ULONG outputLength) {
    // Synchronous wrappers: each sends the request and waits for its result.
    return SubmitDeviceControl(file, ioControlCode, input, std::vector<UCHAR>(outputLength, 0))->wait();
}

RequestResult Read(PFILE_OBJECT file, ULONG length) { return SubmitRead(file, length)->wait(); }

RequestResult Write(PFILE_OBJECT file, std::span<const UCHAR> data) { return SubmitWrite(file, data)->wait(); }

}  // namespace cvkernel
