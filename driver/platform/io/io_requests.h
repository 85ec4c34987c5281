// Requests as a caller makes them: open a device by name, link or interface link, send create, read, write,
// device control, cleanup and close, and receive the status, the byte count and the output bytes. The I/O
// manager builds the request packet with the device's buffering (see irp.h), sends it to the top of the
// device's stack and, on completion, copies buffered output back. A request may stay pending in the driver;
// the submit calls return at once with a handle that says when it has completed, the plain calls wait for it
// (in virtual time the wait drives the clock, see scheduler.h).
#pragma once

#include "driver/platform/io/io_objects.h"
#include "driver/platform/io/irp.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvkernel {

struct Requestor {
    ULONG processId = 0;
    KPROCESSOR_MODE mode = UserMode;
};

struct RequestResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    // The caller's output buffer after completion (as long as asked for; its first `information` bytes are
    // what the driver returned).
    std::vector<UCHAR> output;
};

class PendingRequest {
public:
    virtual ~PendingRequest() = default;
    virtual bool done() const = 0;
    // Valid once done().
    virtual const RequestResult& result() const = 0;
    // Waits until the request completes (PASSIVE_LEVEL).
    virtual const RequestResult& wait() = 0;
};

using Completion = std::function<void(const RequestResult&)>;

// Opens the device `path` names; the part after the device's name becomes the file name. PASSIVE_LEVEL.
NTSTATUS OpenFile(std::string_view path, const Requestor& requestor, PFILE_OBJECT* file);
// Opens a file relative to `related` (an object on the same device, e.g. a pin created on a filter): the create
// request carries `related` as RelatedFileObject and `fileName` as the file name, byte for byte (it may hold
// binary data after a text prefix, as a KS pin create does; an odd length is padded with a zero byte).
NTSTATUS OpenRelatedFile(PFILE_OBJECT related, std::span<const UCHAR> fileName, const Requestor& requestor,
                         PFILE_OBJECT* file);
// Cleanup (the last handle is gone), then close (the file object goes); returns the cleanup's status. Their
// request packets are allocated with the file (an open fails when they cannot be), so neither fails for memory
// and the driver always hears the caller leave. Close
// waits until every request made on the file is over: a driver completes or cancels its pending requests at
// cleanup (one that never does makes the close wait for ever, as a process that cannot end on Windows).
NTSTATUS CloseFile(PFILE_OBJECT file);
// Either half on its own, for callers that keep them apart.
NTSTATUS CleanupFile(PFILE_OBJECT file);
void ReleaseFile(PFILE_OBJECT file);

// `output` is the caller's output buffer as it stands before the request (its size is the output length);
// direct codes hand it to the driver, which may read it.
std::shared_ptr<PendingRequest> SubmitDeviceControl(PFILE_OBJECT file, ULONG ioControlCode,
                                                    std::span<const UCHAR> input, std::vector<UCHAR> output,
                                                    Completion onComplete = {});
std::shared_ptr<PendingRequest> SubmitRead(PFILE_OBJECT file, ULONG length, Completion onComplete = {});
std::shared_ptr<PendingRequest> SubmitWrite(PFILE_OBJECT file, std::span<const UCHAR> data, Completion onComplete = {});

RequestResult DeviceControl(PFILE_OBJECT file, ULONG ioControlCode, std::span<const UCHAR> input, ULONG outputLength);
RequestResult Read(PFILE_OBJECT file, ULONG length);
RequestResult Write(PFILE_OBJECT file, std::span<const UCHAR> data);

}  // namespace cvkernel
