// The I/O manager's record of a request it makes for a caller (io_requests.h): the caller's buffers, the
// kernel copies handed to the driver, and the result once the request has completed.
#pragma once

#include "driver/platform/io/io_requests.h"
#include "driver/platform/mm/pool.h"
#include "driver/platform/ke/sync.h"

#include <atomic>
#include <memory>
#include <vector>

namespace cvkernel {

constexpr ULONG kIrpTag = PoolTag("Irp ");
constexpr ULONG kMdlTag = PoolTag("Mdl ");
constexpr ULONG kSystemBufferTag = PoolTag("IoSb");

struct RequestRecord final : PendingRequest {
    RequestRecord();

    bool done() const override { return done_.load(); }
    const RequestResult& result() const override { return result_; }
    const RequestResult& wait() override;

    // Runs when the request has completed its way up the stack: copies buffered output back, frees the
    // kernel copies and the packet, signals waiters and calls the completion callback.
    void finish(PIRP irp);

    std::vector<UCHAR> input;   // the caller's input (METHOD_NEITHER hands it over as it is)
    std::vector<UCHAR> output;  // the caller's output buffer; direct requests map it
    bool copyBack = false;      // buffered output: copy from the system buffer at completion
    Completion onComplete;
    // Told when the request is over, as the last thing finish() does (the file it was made on counts the
    // requests in flight, so that its close waits for them).
    void (*released)(PVOID context) = nullptr;
    PVOID releasedContext = nullptr;
    // Keeps the record alive while the request is in flight.
    std::shared_ptr<RequestRecord> self;

private:
    KEVENT event_;
    std::atomic<bool> done_{false};
    RequestResult result_;
};

}  // namespace cvkernel
